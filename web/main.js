// Entry module of the Hub's page. Owns the bridge to the native side (or the browser preview back
// end when the page runs in a plain browser), the page-wide state (`DATA`, `QUEUE`, the busy
// rule), toasts and announcements, the install-queue client with its activity panel, and the
// start-up order. Runs on the web view's single script thread; overlapping answers are ordered by
// revisions and flags, never by locks. Text that comes from a command or a document is always set
// as text, never parsed as markup.

import { createPreviewBackend } from './preview-backend.js?v=hub-036';
import {
  UP_TO_DATE,
  acceptsSnapshot,
  bulkAction,
  isPending,
  latestFailures,
  queueBusy,
  queueSummary,
} from './queue-state.js?v=hub-036';
import { COLLECTION_LOADING, mountHubLayout, nodeCache, placeChildren } from './hub-layout.js?v=hub-036';
import { diagnosticSummary, includeInBulkInstall, includeInLibrary, matchesLibrary, productRecord, withRecord } from './hub-ui-model.js?v=hub-036';
import { mountSession } from './session.js?v=hub-036';
import { SITE_ORIGIN, settings } from './settings.js?v=hub-036';
import { mountWorkspace } from './workspace.js?v=hub-036';
import { mountPluginCleanup } from './plugin-cleanup.js?v=hub-036';
import { issueSummary, issuesFor, updateKnownIssues } from './known-issues.js?v=hub-036';
import { mountHubUpdates } from './hub-updates.js?v=hub-036';
import { mountDesktopSettings } from './desktop-settings.js?v=hub-036';
import { createModalTurn, modalOpen } from './modal-turn.js?v=hub-036';
import { createSheetLayer, keepAboveDialogs } from './modal-sheet.js?v=hub-036';

// ---------------------------------------------------------------------------------------------
// Sentences and settings

export const PREVIEW_BANNER = 'Browser preview · installation actions are simulated';
export const CONNECT_FAILED = 'Could not connect to install activity. ';
export const CONNECTION_NEEDS_ATTENTION = 'Connection needs attention';
export const ADDRESS_REFUSED = 'Only web, e-mail and telephone addresses can be opened.';
export const CATALOG_FAILED =
  'Could not refresh the catalog. Check your connection and retry. Any displayed release information may be out of date.';
export const CATALOG_UNAVAILABLE = 'Catalog unavailable. Check your connection and try again.';
export const TOAST_MS = 4000;
export const DISMISSED_KEY = 'ostv_dismissed_msgs';
const ART_VERSION = 'art-20261027';

/** The demo catalog that the browser preview installs into. */
export const DEMO_PLUGINS = [
  { slug: 'TALVIRON', name: 'TALVIRON', ver: '1.0.0', installed: false, blurb: 'Stereo widener that opens the sides without losing the centre.' },
  { slug: 'BXLM', name: 'BXLM', ver: '0.1.0', installed: false, blurb: 'Spectral valley carver for crowded mixes.' },
  { slug: 'PLVQ', name: 'PLVQ', ver: '0.1.0', installed: true, update: '0.2.0', blurb: 'Channel EQ and gain stager for every track.' },
  { slug: 'FLWMT', name: 'FLWMT', ver: '0.1.0', installed: false, blurb: 'One-knob pullback for the bar before the drop.' },
  { slug: 'KRNQ', name: 'KRNQ', ver: '1.0.0', installed: false, blurb: 'Clipper with its whole character on one dial.' },
  { slug: 'ZVRNK', name: 'ZVRNK', ver: '0.1.0', installed: false, blurb: 'One-knob glue and thickness for the master bus.' },
].map((row) => ({ ...row, install_locations: row.installed ? ['~/.vst3/Ostrevan/PLVQ.vst3'] : [] }));

// ---------------------------------------------------------------------------------------------
// Helpers shared with the unit tests (no DOM access at evaluation)

/** The sentence of a failed call: desktop calls reject with plain text, the preview with Errors. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);
const WEB_SCHEMES = new Set(['http:', 'https:']);

/** The address in normal form when it is absolute and web, e-mail or telephone; else null. */
export function openableAddress(address) {
  if (typeof address !== 'string' || address.trim() === '') return null;
  try {
    const url = new URL(address.trim());
    return OPENABLE_SCHEMES.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

/** The address in normal form when it is an absolute web address (http or https); else null. */
export function webAddress(address) {
  const href = openableAddress(address);
  return href && WEB_SCHEMES.has(new URL(href).protocol) ? href : null;
}

// Announcement toasts have no timer: a long document is cut here so that it cannot bury the page.
export const MAX_ANNOUNCEMENTS = 10;
const BOM = '\uFEFF';

const CLASS_NAME = /^-?[A-Za-z_][A-Za-z0-9_-]*$/;

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

/**
 * Toasts and announcements, built on the given document and container so that the rules run
 * under Node with a small fake document as well as in the page. `storage` is a local-storage
 * like object (or null), `openUrl` opens an action's address, `now` returns epoch milliseconds.
 */
export function createNotices({ document: doc, container, storage = null, openUrl = () => {}, now = Date.now, setTimer = setTimeout, clearTimer = clearTimeout }) {
  function make(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function readDismissed() {
    try {
      const list = JSON.parse(storage?.getItem(DISMISSED_KEY) ?? '[]');
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  function dismiss(id) {
    const list = readDismissed();
    if (!list.includes(id)) list.push(id);
    try {
      storage?.setItem(DISMISSED_KEY, JSON.stringify(list));
    } catch {
      // A full or blocked storage only means the message may show again next start.
    }
  }

  /** Appends a short notice that closes itself after TOAST_MS or when its ✕ is pressed. */
  function toast(message) {
    const node = make('div', 'toast');
    const head = make('div', 'th');
    const close = make('button', 'tx', '✕');
    close.type = 'button';
    head.append(make('div', 'tt', String(message ?? '')), close);
    node.append(head);
    const timer = setTimer(() => node.remove(), TOAST_MS);
    close.addEventListener('click', () => {
      clearTimer(timer);
      node.remove();
    });
    container.append(node);
    return node;
  }

  function shouldShow(message, dismissed) {
    if (!message || typeof message !== 'object') return false;
    if (typeof message.id !== 'string' || message.id === '') return false;
    if (dismissed.includes(message.id)) return false;
    if (message.expires !== undefined && message.expires !== null) {
      const at = typeof message.expires === 'string' ? Date.parse(message.expires) : Number.NaN;
      if (!Number.isNaN(at) && at <= now()) return false; // an unreadable date does not hide
    }
    return true;
  }

  function messageToast(message) {
    const node = make('div', 'toast');
    // An announcement waits to be dismissed: it never covers a dialog (see keepAboveDialogs).
    node.dataset.announcement = '';
    if (typeof message.type === 'string' && CLASS_NAME.test(message.type)) node.classList.add(message.type);
    const head = make('div', 'th');
    const close = make('button', 'tx', '✕');
    close.type = 'button';
    close.title = 'Dismiss';
    close.addEventListener('click', () => {
      dismiss(message.id);
      node.remove();
    });
    head.append(make('div', 'tt', textOf(message.title)), close);
    node.append(head);
    const body = textOf(message.body);
    if (body !== '') node.append(make('div', 'tb', body));
    // The document is unsigned: its one link opens only when it is an absolute web address.
    const action = message.action;
    const href = action && typeof action === 'object' && textOf(action.label) !== '' ? webAddress(action.url) : null;
    if (href) {
      const row = make('div', 'ta');
      const button = make('button', '', action.label);
      button.type = 'button';
      button.addEventListener('click', () => {
        openUrl(href);
        dismiss(message.id);
        node.remove();
      });
      row.append(button);
      node.append(row);
    }
    return node;
  }

  /**
   * Shows the announcements of a document (its JSON text, one leading byte-order mark skipped;
   * an empty text counts as "{}"), at most MAX_ANNOUNCEMENTS of them, in list order. Answers how
   * many toasts were added. Each message is built in its own guard, so one malformed entry never
   * stops the ones after it.
   */
  function showMessages(text) {
    let parsed;
    try {
      const body = typeof text === 'string' && text.startsWith(BOM) ? text.slice(BOM.length) : text;
      parsed = typeof body === 'string' ? JSON.parse(body === '' ? '{}' : body) : body;
    } catch {
      return 0;
    }
    const messages = parsed && typeof parsed === 'object' && Array.isArray(parsed.messages) ? parsed.messages : [];
    const dismissed = readDismissed();
    let shown = 0;
    for (const message of messages) {
      if (shown >= MAX_ANNOUNCEMENTS) break;
      try {
        if (!shouldShow(message, dismissed)) continue;
        container.append(messageToast(message));
        shown += 1;
      } catch {
        // Skip this one; the others still show.
      }
    }
    return shown;
  }

  return { toast, showMessages, readDismissed };
}

// ---------------------------------------------------------------------------------------------
// Library and wizard rules (pure, shared with the unit tests)

export const UPDATES_EMPTY = 'All caught up. No plugin updates available.';
// Until the first library answer the list pages and the bulk button claim nothing about the plugins.
export const BULK_LOADING = 'Loading library…';
export const BULK_UNAVAILABLE = 'Catalog unavailable';
export const NO_MATCHES = 'No matching plugins.';
export const UPDATE_DESCRIPTION = 'A newer build is ready. Review the plugin details before updating.';
export const COMPATIBILITY_ONLY =
  'The combined GRANVEK plugin is for existing installations. Choose its individual plugins instead.';
/** The toast of a wizard that closed because the library's row no longer offers its operation. */
export function wizardRowChanged(name) {
  return `${name || 'This plugin'} changed in the library while its window was open, so nothing was queued. Check its row and try again.`;
}
export const LOCATION_UNAVAILABLE = 'Install location is unavailable';
export const LOCATION_UNREADABLE = 'Unable to read install location';
export const LOCATION_READING = 'Reading install location…';
// Polkit asks only when the machine-wide folder is not writable, hence "may".
export const APPROVAL_SUFFIX = ' — your system may ask you to approve this installation.';

const isBeta = (row) => row?.phase === 'beta';

/** "v{ver}", then " · Build update" or " → v{update}". */
export function versionText(row) {
  let text = `v${row.ver ?? ''}`;
  if (row.build_update) text += ' · Build update';
  else if (row.update) text += ` → v${row.update}`;
  return text;
}

// The order of names, as String.prototype.localeCompare gives it, without building a collator per pair.
const NAME_ORDER = new Intl.Collator();

/**
 * The rows a list page shows, in order. `view`: `page` ("plugins" or "updates"), `segment`,
 * `query`, `sort`, `kind`, `collection`. The Updates page lists only rows with an update; the sort
 * and both filters chosen on My plugins still apply there, though it hides their controls.
 */
export function listedRows(rows, view = {}) {
  const updatesPage = view.page === 'updates';
  const options = { query: view.query ?? '', kind: view.kind ?? 'all', collection: view.collection ?? 'all' };
  const segment = view.segment ?? 'all';
  const listed = (Array.isArray(rows) ? rows : []).filter(
    (row) =>
      (!updatesPage || row.update) &&
      matchesLibrary(withRecord(row), options) &&
      (segment !== 'installed' || row.installed) &&
      (segment !== 'updates' || row.update),
  );
  const byName = (a, b) => NAME_ORDER.compare(String(a.name ?? ''), String(b.name ?? ''));
  const first = view.sort === 'updates' ? (row) => Boolean(row.update) : view.sort === 'installed' ? (row) => Boolean(row.installed) : null;
  return listed.sort((a, b) => (first && first(a) !== first(b) ? (first(a) ? -1 : 1) : byName(a, b)));
}

/** The Updates page's note when the Type and Collection filters chosen on My plugins hide its rows. */
export function filteredUpdatesNote(count) {
  return count === 1
    ? '1 update is hidden by the filters chosen on My plugins.'
    : `${count} updates are hidden by the filters chosen on My plugins.`;
}

/**
 * The empty note of a list page that lists no row: `text`, and `hiddenByFilters`, the number of
 * updates that the Type and Collection filters hide on the Updates page (whose controls it hides).
 * "All caught up" only when no row has an update; a search that hides them reads as no match.
 */
export function emptyNote(rows, view = {}) {
  if (view.page !== 'updates') return { text: NO_MATCHES, hiddenByFilters: 0 };
  const unfiltered = listedRows(rows, { ...view, kind: 'all', collection: 'all' }).length;
  if (unfiltered > 0) return { text: filteredUpdatesNote(unfiltered), hiddenByFilters: unfiltered };
  const updates = (Array.isArray(rows) ? rows : []).some((row) => row.update);
  return { text: updates ? NO_MATCHES : UPDATES_EMPTY, hiddenByFilters: 0 };
}

/**
 * The action area of a row: `note` (the "Check folders" mark with its tooltip), `mark`
 * ("Installed"), `button` (text, class, what it does: "install", "details") and `menu` (the "⋯").
 */
export function actionArea(row) {
  if (isBeta(row) && row.available !== true) {
    return [{ type: 'button', text: row.installed ? 'Details' : 'Platform unavailable', className: 'b ghost', does: 'details' }];
  }
  if (row.install_warning) {
    return [
      { type: 'note', text: 'Check folders', className: 'install-warning', title: String(row.install_warning) },
      { type: 'button', text: 'Details', className: 'b ghost', does: 'details' },
    ];
  }
  if (!row.installed) return [{ type: 'button', text: 'Install', className: 'b primary', does: 'install' }];
  if (row.update) return [{ type: 'button', text: 'Update', className: 'b update', does: 'install' }, { type: 'menu' }];
  return [{ type: 'mark', text: 'Installed', className: 'ok' }, { type: 'menu' }];
}

/**
 * Whether a row's action area still offers a wizard mode: its Install or Update button for
 * "install", its "⋯" menu for "repair" and "uninstall".
 */
export function rowOffers(row, mode) {
  const items = actionArea(row);
  return mode === 'install' ? items.some((item) => item.does === 'install') : items.some((item) => item.type === 'menu');
}

export function statusLine(rows) {
  const installed = rows.filter((row) => row.installed).length;
  const updates = rows.filter((row) => row.update).length;
  let line = `${rows.length} plugins  ·  ${installed} installed`;
  if (updates > 0) line += `  ·  ${updates} ${updates === 1 ? 'update' : 'updates'}`;
  return line;
}

export function statusRight(rows, error) {
  if (error) return 'catalog unavailable';
  if (rows.some((row) => !row.installed)) return 'not all installed';
  if (rows.some((row) => row.update)) return 'updates available';
  return 'up to date';
}

export function resultCount(n) {
  return `${n} matching ${n === 1 ? 'plugin' : 'plugins'}`;
}

/** The formats the platform can take: never "au" off macOS. */
function platformFormats(list, mac) {
  return (Array.isArray(list) ? list : []).filter((format) => format === 'vst3' || (mac && format === 'au'));
}

/** The formats a bulk request carries for a row; empty when the row can take none of them. */
export function bulkFormats(row, defaultFormats, mac = false) {
  const defaults = platformFormats(defaultFormats, mac);
  const offered = Array.isArray(row.beta_formats) ? platformFormats(row.beta_formats, mac) : null;
  if (!offered) return defaults;
  const chosen = defaults.filter((format) => offered.includes(format));
  return chosen.length > 0 ? chosen : offered;
}

/**
 * Rows the bulk button may act on: admitted for bulk work, not a beta without a build here, no
 * install warning, and at least one format to send (a row without one would make the engine
 * refuse the whole batch).
 */
export function bulkEligible(rows, defaultFormats, mac = false) {
  return (Array.isArray(rows) ? rows : []).filter(
    (row) =>
      includeInBulkInstall(productRecord(row.slug), row) &&
      !(isBeta(row) && row.available === false) &&
      !row.install_warning &&
      bulkFormats(row, defaultFormats, mac).length > 0,
  );
}

/** The rows that the bulk button's label counts on a page. */
export function bulkCounted(rows, page, defaultFormats, mac = false) {
  const eligible = bulkEligible(rows, defaultFormats, mac);
  return page === 'updates' ? eligible.filter((row) => row.update) : eligible;
}

/** The request record of a row, an action and formats. */
export function installRequest(p, action, formats) {
  const uninstall = action === 'uninstall';
  const beta = isBeta(p) && !uninstall;
  return {
    slug: p.slug,
    name: p.name,
    action,
    formats: uninstall ? [] : [...formats],
    version: uninstall ? null : (p.update || p.ver || null),
    beta_release: beta ? (p.release_id ?? null) : null,
    beta_sha256: beta ? (p.beta_sha256 ?? null) : null,
  };
}

/** The requests of one bulk press, in library order. */
export function bulkRequests(rows, page, defaultFormats, mac = false) {
  return bulkEligible(rows, defaultFormats, mac)
    .filter((row) => (page === 'updates' ? row.update : !row.installed || row.update))
    .map((row) => installRequest(row, row.update ? 'update' : 'install', bulkFormats(row, defaultFormats, mac)));
}

/** The wizard's texts for a row and a mode. */
export function wizardTexts(row, mode, mac = false) {
  const name = row.name ?? '';
  if (mode === 'uninstall') {
    const formats = mac ? 'VST3 and Audio Unit' : 'VST3';
    return {
      title: `Uninstall ${name}`,
      sub: 'Remove from your plugin folders',
      confirm: `Remove ${name}? This deletes its ${formats} from your plugin folders. Your projects can still reference it once you reinstall.`,
    };
  }
  const repair = mode === 'repair';
  let sub;
  if (repair) sub = `Re-download and reinstall v${row.update || row.ver}`;
  else if (row.update) sub = `Update to v${row.update}`;
  else sub = `Version ${row.ver}`;
  let go = repair ? 'Repair' : row.update ? 'Update' : 'Install';
  if (isBeta(row)) {
    sub = `Beta · ${sub}`;
    if (Number(row.beta_revision) > 1) sub += ` · Build revision ${row.beta_revision}`;
    go += ' beta';
  }
  return { title: `${repair ? 'Repair' : 'Install'} ${name}`, sub, go };
}

/** The wizard's format boxes for a row. */
export function wizardFormats(row, defaultFormats, mac = false) {
  const supported = Array.isArray(row.beta_formats) ? [...row.beta_formats] : mac ? ['vst3', 'au'] : ['vst3'];
  const preferred = (Array.isArray(defaultFormats) ? defaultFormats : []).filter((f) => supported.includes(f));
  const chosen = preferred.length > 0 ? preferred : supported;
  return {
    vst3Checked: chosen.includes('vst3'),
    vst3Disabled: !supported.includes('vst3'),
    auChecked: mac && chosen.includes('au'),
    auShown: mac && supported.includes('au'),
  };
}

/** The wizard's location line. */
export function locationLine(location) {
  let line = String(location.path ?? '');
  if (location.migrating_from) line += ' — moves the existing copy here after verification';
  else if (location.existing) line += '  (existing copy)';
  else if (!location.custom) line += '  (default)';
  if (location.requires_approval) line += APPROVAL_SUFFIX;
  return line;
}

/** The rows of a library load that the library admits. */
export function admittedRows(rows) {
  return rows.filter((row) => row && typeof row === 'object' && includeInLibrary(productRecord(row.slug), row));
}

/** The library after a beta answer: its stable rows, then the new beta rows not already listed. */
export function mergeBetaRows(rows, betaPlugins) {
  const stable = rows.filter((row) => row.phase !== 'beta');
  const slugs = new Set(stable.map((row) => row.slug));
  const betas = (Array.isArray(betaPlugins) ? betaPlugins : []).filter(
    (row) => row && typeof row === 'object' && !slugs.has(row.slug) && includeInLibrary(productRecord(row.slug), row),
  );
  return [...stable, ...betas];
}

/** A CSS url() of a path: quoted, with the characters that could end it encoded. */
export function cssUrl(path) {
  return `url("${String(path).replace(/["\\\n\r]/g, (c) => encodeURIComponent(c))}")`;
}

// ---------------------------------------------------------------------------------------------
// Mode and bridge (decided once, when this module is evaluated)

const inBrowser = typeof window !== 'undefined' && typeof document !== 'undefined';
const BRIDGE = inBrowser && window.__HUB__ && typeof window.__HUB__ === 'object' ? window.__HUB__ : null;
export const isDesktop = BRIDGE !== null;
const platformText = inBrowser ? String(navigator.userAgentData?.platform ?? navigator.platform ?? '').toLowerCase() : '';
const isMac = platformText.includes('mac');

function previewStorage() {
  try {
    return window.localStorage;
  } catch {
    return null; // storage blocked: the preview simply does not persist
  }
}

const backend =
  inBrowser && !isDesktop
    ? createPreviewBackend({
        plugins: DEMO_PLUGINS,
        storage: previewStorage(),
        platform: isMac ? 'mac' : platformText.includes('linux') ? 'linux' : 'win',
      })
    : null;

/** Calls a command: the native side in desktop mode, the preview back end otherwise. */
function invoke(command, args = {}) {
  if (isDesktop) {
    try {
      return Promise.resolve(BRIDGE.core.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  return backend.invoke(command, args);
}

/** Subscribes to an event; null when no subscription is offered in this mode. */
function listenFunction() {
  if (isDesktop) {
    const events = BRIDGE.event;
    return events && typeof events.listen === 'function' ? (name, handler) => events.listen(name, handler) : null;
  }
  return backend ? (name, handler) => backend.listen(name, handler) : null;
}

/**
 * Opens a web, e-mail or telephone address outside the page. In desktop mode only the shell's
 * opener is used, so an address never replaces or opens inside the web view; in the preview the
 * browser opens a new window. Anything else is refused with a toast. Answers whether it opened.
 */
async function openUrl(address) {
  const href = openableAddress(address);
  if (!href) {
    toast(ADDRESS_REFUSED);
    return false;
  }
  if (isDesktop) {
    const opener = BRIDGE.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      toast(ADDRESS_REFUSED);
      return false;
    }
    try {
      await opener.openUrl(href);
      return true;
    } catch (error) {
      toast(errorText(error));
      return false;
    }
  }
  window.open(href, '_blank', 'noopener,noreferrer');
  return true;
}

// ---------------------------------------------------------------------------------------------
// Page-wide state

let DATA = [];
let QUEUE = { revision: -1, jobs: [], notice: null };
let queueReady = false;
let queueMutationPending = false;
let locationPending = false;
let hubUpdating = false;
let queueError = '';
let queueUnlisten = null;
let queuePoll = null;
const queueNodes = new Map();
let activityExpanded = false;
let libraryError = '';
let libraryLoaded = false;
// The empty note of a load that admitted no row, in place of the page's own.
let libraryEmptyNote = '';
let libraryRefreshing = false;
let libraryLoads = 0;
// The newest library load in flight or ended (a promise that never rejects).
let newestLoad = null;
let betaRequests = 0;
let libraryPage = 'home';
let librarySegment = 'all';
let librarySearch = '';
let librarySort = 'name';
let libraryKind = 'all';
let libraryCollection = 'all';
let defaultFormats = isMac ? ['vst3', 'au'] : ['vst3'];
// The row and mode of the last opened wizard, and whether its install location is ready.
let wiz = null;
let locationReady = false;
let locationReads = 0;
let workspace = null;
let hubLayout = null;
let notices = null;
// The page's sheets (the wizard and the sign-in dialog), modal to the keyboard; made at start.
let sheets = null;

/** The page's busy rule: no plugin, folder or Hub operation may start while it holds. */
function operationsDisabled() {
  return !queueReady || queueBusy(QUEUE) || queueMutationPending || locationPending || hubUpdating;
}

/** The Hub-updating part of the busy rule; a change re-draws the library and the activity panel. */
function setUpdating(on) {
  const next = on === true;
  if (next === hubUpdating) return;
  hubUpdating = next;
  render();
  renderQueue();
}

/** The folder-change part of the busy rule (a Settings folder change holds it). */
function setLocationPending(on) {
  const next = on === true;
  if (next === locationPending) return;
  locationPending = next;
  render();
  renderQueue();
}

function toast(message) {
  return notices ? notices.toast(message) : null;
}

/** The artwork of a product: its display record's image, else the bundled picture by slug. */
function productArtwork(slug) {
  return productRecord(slug)?.image ?? `assets/art/${encodeURIComponent(String(slug ?? ''))}.png?v=${ART_VERSION}`;
}

// The account session (session.js), mounted at start.
let session = null;
// Bumped at every sign-out: a beta-library answer that began before it is dropped.
let betaLoadGeneration = 0;

function getSession() {
  return session ? session.getSession() : null;
}

/**
 * Runs an action that needs an account, after the sign-in dialog when signed out. What runs after a
 * sign-in (`resumed`, else the action) is dropped when the user has opened a modal dialog, a sheet
 * or a wizard while the library reloaded: the user's later choice wins.
 */
function requireAuth(action, resumed = action) {
  return session ? session.requireAuth(action, () => (modalOpen(document) ? undefined : resumed())) : undefined;
}

/** Asks for sign-in, then opens the wizard; after a sign-in, for the row as the reloaded library holds it. */
function installThroughSignIn(row, mode) {
  return requireAuth(
    () => openWizard(row, mode),
    () => resumeWizard(row, mode),
  );
}

/** Ends the session (the workspace's sign-out). */
function signOut() {
  return session ? session.signOut() : Promise.resolve();
}

/** The support summary of the Account page, with or without the installation folders. */
function diagnostics(locations) {
  const shown = ($('appVer')?.textContent ?? '').replace(/^v/, '');
  return diagnosticSummary({
    version: shown !== '' ? shown : 'Browser preview',
    platform: navigator.platform,
    plugins: DATA,
    jobs: QUEUE.jobs,
    preview: !isDesktop,
    locations: locations === true,
  });
}

/** Sign-out drops the beta rows at once and invalidates a beta load in flight. */
function dropBetaRows() {
  betaLoadGeneration += 1;
  DATA = DATA.filter((row) => row.phase !== 'beta');
}

const $ = (id) => document.getElementById(id);

function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Library: load, list pages, row menu and status line

function libraryView() {
  return { page: libraryPage, segment: librarySegment, query: librarySearch, sort: librarySort, kind: libraryKind, collection: libraryCollection };
}

// The "⋯" button of the open row menu, which takes the focus back when the menu closes from the keyboard.
let menuButton = null;

/**
 * Removes the open row menu; with `refocus`, the focus goes back to its "⋯" button. Answers the
 * slug of the menu's row when the menu held the focus (which is then left for the caller to
 * place), else null.
 */
function closeMenu({ refocus = false } = {}) {
  const menu = document.getElementById('rowMenu');
  const button = menuButton;
  menuButton = null;
  button?.setAttribute('aria-expanded', 'false');
  const held = Boolean(menu?.contains(document.activeElement));
  if (refocus && button?.isConnected) button.focus();
  menu?.remove();
  return held && !refocus ? (button?.closest('.row')?.dataset.slug ?? '') : null;
}

/** The queue client's re-render: the row menu closes first, and a focus it held goes to its row. */
function renderWithoutMenu() {
  const slug = closeMenu();
  render();
  if (slug !== null) keepFocus(() => rowFocusTarget(slug, 'menu'));
}

function showPlugin(row) {
  workspace?.showPlugin(row);
}

function menuItem(text, className, run) {
  const item = element('button', className, text);
  item.type = 'button';
  item.tabIndex = -1;
  item.setAttribute('role', 'menuitem');
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    // The focus is back on "⋯" before the choice runs, so a wizard it opens returns it there.
    closeMenu({ refocus: true });
    run();
  });
  return item;
}

/**
 * The row menu's keys, as a menu button's: the arrows, Home and End move between its items;
 * Escape closes it and gives the focus back to "⋯"; Tab closes it and goes on from "⋯".
 */
function onMenuKey(event) {
  const items = [...event.currentTarget.querySelectorAll('[role="menuitem"]')];
  const at = items.indexOf(document.activeElement);
  const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 };
  if (event.key in moves) {
    event.preventDefault();
    items[(moves[event.key] + items.length) % items.length]?.focus();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeMenu({ refocus: true });
  } else if (event.key === 'Tab') {
    // The browser's own move follows, from "⋯" rather than from the end of the page.
    closeMenu({ refocus: true });
  }
}

async function openPluginFolder(row) {
  try {
    await invoke('open_plugin_location', { slug: row.slug });
  } catch (error) {
    toast(errorText(error));
  }
}

/** Opens the row menu under (or, near the window's bottom, above) its button. */
function openMenu(row, button) {
  closeMenu();
  if (operationsDisabled()) return;
  const menu = element('div', 'menu');
  menu.id = 'rowMenu';
  menu.setAttribute('role', 'menu');
  menu.append(menuItem('Repair', '', () => installThroughSignIn(row, 'repair')));
  if (row.installed) menu.append(menuItem('Open VST3 folder', '', () => void openPluginFolder(row)));
  menu.append(element('div', 'sep'));
  menu.append(menuItem('Uninstall', 'danger', () => openWizard(row, 'uninstall')));
  menu.setAttribute('aria-label', `Manage ${row.name ?? ''}`);
  menu.addEventListener('keydown', onMenuKey);
  menu.style.position = 'fixed';
  menu.style.visibility = 'hidden';
  document.body.append(menu);
  const anchor = button.getBoundingClientRect();
  const size = menu.getBoundingClientRect();
  const left = Math.max(8, anchor.right - size.width);
  let top = anchor.bottom + 5;
  if (top + size.height > window.innerHeight - 8) top = Math.max(8, anchor.top - 5 - size.height);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.style.visibility = '';
  menuButton = button;
  button.setAttribute('aria-expanded', 'true');
  menu.querySelector('[role="menuitem"]').focus();
}

function actionNodes(row) {
  const disabled = operationsDisabled();
  const nodes = [];
  for (const item of actionArea(row)) {
    if (item.type === 'note') {
      const note = element('span', item.className, item.text);
      note.title = item.title;
      nodes.push(note);
    } else if (item.type === 'mark') {
      nodes.push(element('span', item.className, item.text));
    } else if (item.type === 'menu') {
      const more = element('button', 'more', '⋯');
      more.type = 'button';
      more.setAttribute('aria-label', `Manage ${row.name ?? ''}`);
      more.setAttribute('aria-haspopup', 'menu');
      more.setAttribute('aria-expanded', 'false');
      more.disabled = disabled;
      more.addEventListener('click', (event) => {
        event.stopPropagation();
        openMenu(row, more);
      });
      nodes.push(more);
    } else {
      const button = element('button', item.className, item.text);
      button.type = 'button';
      button.disabled = disabled;
      button.addEventListener('click', () => {
        if (item.does === 'details') showPlugin(row);
        else installThroughSignIn(row, 'install');
      });
      nodes.push(button);
    }
  }
  return nodes;
}

function rowNode(row) {
  const node = element('div', 'row');
  node.dataset.slug = String(row.slug ?? '');
  const art = element('div', 'art');
  art.style.backgroundImage = cssUrl(productArtwork(row.slug));
  const meta = element('div', 'meta');
  meta.tabIndex = 0;
  meta.setAttribute('role', 'button');
  meta.setAttribute('aria-label', `View ${row.name ?? ''} details`);
  const first = element('div', 'r1');
  first.append(element('span', 'name', textOf(row.name)), element('span', 'ver', versionText(row)));
  if (row.phase === 'beta') first.append(element('span', 'beta-badge', 'Beta'));
  for (const issue of issuesFor(row.slug)) {
    const pill = element('span', 'pill plugin-issue-label', issue.status);
    pill.title = issueSummary(issue);
    first.append(pill);
  }
  meta.append(first, element('div', 'desc', textOf(row.blurb)));
  if (libraryPage === 'updates') meta.append(element('p', 'update-description', textOf(row.notes) || UPDATE_DESCRIPTION));
  const paths = Array.isArray(row.install_locations) ? row.install_locations.map(String) : [];
  if (paths.length > 0) {
    const line = element('div', 'installed-path', paths.join(' · '));
    line.title = paths.join(' · ');
    meta.append(line);
  }
  meta.addEventListener('click', () => showPlugin(row));
  meta.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      showPlugin(row);
    }
  });
  const act = element('div', 'act');
  act.append(...actionNodes(row));
  node.append(art, meta, act);
  return node;
}

// Row nodes by slug: a render redraws only the rows whose data, page or busy state changed (a
// keystroke in the filter mostly moves or drops drawn rows), and keeps focus on a kept row.
const rowNodes = nodeCache();

function renderList() {
  const list = $('plugList');
  if (!list) return;
  const rows = listedRows(DATA, libraryView());
  const disabled = operationsDisabled();
  placeChildren(
    list,
    rows.map((row) => rowNodes.node(String(row.slug ?? ''), [row, libraryPage, disabled, issuesFor(row.slug)], () => rowNode(row))),
  );
  rowNodes.prune(new Set(DATA.map((row) => String(row.slug ?? ''))));
  setText($('libraryResultCount'), resultCount(rows.length));
  const empty = $('empty');
  const shown = rows.length > 0 ? { text: '', hiddenByFilters: 0 } : emptyNote(DATA, libraryView());
  let note = shown.text;
  let offerClear = shown.hiddenByFilters > 0;
  if (libraryError || libraryEmptyNote || !libraryLoaded) {
    // A failed load's sentence is the library notice's, shown once; before the first answer the
    // note only says that the collection is loading.
    note = libraryError ? '' : libraryEmptyNote || COLLECTION_LOADING;
    offerClear = false;
  }
  empty.hidden = rows.length > 0 || note === '';
  setText(empty, note);
  $('emptyAction').hidden = !offerClear;
}

/** Clears the Type and Collection filters (the Updates page's empty note offers it). */
function clearLibraryFilters() {
  libraryKind = 'all';
  libraryCollection = 'all';
  $('kindFilter').value = 'all';
  $('collectionFilter').value = 'all';
  render();
  // The button is gone with the note: the focus goes on to the first row.
  document.querySelector('#plugList .row .meta')?.focus();
}

function status() {
  setText($('navPlugCount'), libraryLoaded ? String(DATA.length) : '');
  const updates = DATA.filter((row) => row.update).length;
  setText($('navUpdateCount'), updates > 0 ? String(updates) : '');
  setText($('status'), libraryLoaded ? statusLine(DATA) : '—');
  setText($('statusR'), libraryLoaded || libraryError ? statusRight(DATA, libraryError) : '');
  const notice = $('libraryNotice');
  if (notice) {
    setText(notice, libraryError);
    notice.hidden = libraryError === '';
  }
  const bulkButton = $('bulk');
  if (bulkButton) {
    const action = bulkAction(bulkCounted(DATA, libraryPage, defaultFormats, isMac), operationsDisabled);
    let label = action.label;
    let disabled = action.disabled;
    if (!queueReady) label = 'Connecting…';
    else if (hubUpdating) label = 'Hub updating…';
    else if (!libraryLoaded && !libraryError) {
      label = BULK_LOADING;
      disabled = true;
    } else if (libraryError && action.label === UP_TO_DATE) {
      // Nothing to act on while the catalog cannot be read: no claim that the plugins are current.
      label = BULK_UNAVAILABLE;
    }
    setText(bulkButton, label);
    bulkButton.disabled = disabled;
  }
}

/** Renders the list, the workspace, Overview and Discover, then the status line. */
function render() {
  renderList();
  workspace?.refresh();
  hubLayout?.render();
  status();
  followWizardRow();
}

/** Merges the beta rows of the signed-in user into the library; a failure leaves it as it is. */
async function loadBetaLibrary() {
  betaRequests += 1;
  const request = betaRequests;
  const token = getSession()?.access_token ?? null;
  if (!token) return;
  try {
    const answer = await invoke('get_beta_catalog', { token });
    if (request !== betaRequests || (getSession()?.access_token ?? null) !== token) return;
    DATA = mergeBetaRows(DATA, answer?.plugins);
    render();
  } catch {
    // The library without betas stays usable.
  }
}

/**
 * Loads the library. Loads overlap (a refresh while the queue turns idle, or while a sign-in's
 * reload runs): only the newest one's answer is applied, and every load resolves once the newest
 * has ended, so what waits for a load acts on the newest library.
 */
function load() {
  libraryLoads += 1;
  const mine = loadRows(libraryLoads);
  newestLoad = mine;
  return newestLibrary(mine);
}

async function newestLibrary(mine) {
  let waited = mine;
  await waited;
  while (newestLoad !== waited) {
    waited = newestLoad;
    await waited;
  }
}

async function loadRows(request) {
  try {
    const rows = await invoke('list_plugins');
    if (request !== libraryLoads) return;
    if (!Array.isArray(rows) || (isDesktop && rows.length === 0)) throw new Error(CATALOG_FAILED);
    DATA = admittedRows(rows);
    libraryError = '';
    libraryLoaded = true;
    libraryEmptyNote = isDesktop && DATA.length === 0 ? CATALOG_UNAVAILABLE : '';
    render();
    void loadBetaLibrary();
  } catch {
    if (request !== libraryLoads) return;
    libraryError = CATALOG_FAILED;
    render();
  }
}

async function refreshLibrary() {
  const button = $('refreshLibrary');
  if (libraryRefreshing) return;
  libraryRefreshing = true;
  button.disabled = true;
  try {
    await load();
    workspace?.refreshAccess();
  } finally {
    libraryRefreshing = false;
    button.disabled = false;
  }
}

function navigateLibrary(page) {
  libraryPage = page;
  $('tab-plugins')?.classList.toggle('updates-view', page === 'updates');
  if (page !== 'plugins' && page !== 'updates') {
    hubLayout?.render();
    status();
    return;
  }
  librarySegment = 'all';
  for (const button of document.querySelectorAll('#filter [data-f]')) button.classList.toggle('active', button.dataset.f === 'all');
  librarySearch = '';
  const search = $('search');
  if (search) search.value = '';
  setText($('libraryTitle'), page === 'updates' ? 'Updates' : 'My plugins');
  setText($('libraryIntro'), page === 'updates' ? 'Keep your collection current.' : 'Your collection, ready for the next session.');
  render();
}

function bindLibrary() {
  $('search').addEventListener('input', (event) => {
    librarySearch = event.target.value.trim().toLowerCase();
    render();
  });
  for (const button of document.querySelectorAll('#filter [data-f]')) {
    button.addEventListener('click', () => {
      librarySegment = button.dataset.f;
      for (const other of document.querySelectorAll('#filter [data-f]')) other.classList.toggle('active', other === button);
      render();
    });
  }
  const select = (id, store) =>
    $(id).addEventListener('change', (event) => {
      store(event.target.value);
      render();
    });
  select('sortPlugins', (value) => (librarySort = value));
  select('kindFilter', (value) => (libraryKind = value));
  select('collectionFilter', (value) => (libraryCollection = value));
  $('refreshLibrary').addEventListener('click', () => void refreshLibrary());
  $('tab-plugins').addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('[data-clear-filters]')) clearLibraryFilters();
  });
  $('bulk').addEventListener('click', () => requireAuth(() => void bulk()));
  // The next click anywhere, or Escape, closes an open row menu.
  document.addEventListener('click', () => closeMenu());
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeMenu();
  });
  $('detailClose')?.addEventListener('click', () => $('pluginDetail')?.close());
}

/** Queues every missing plugin and every update (on the Updates page, every update) as one batch. */
async function bulk() {
  if (operationsDisabled()) return;
  const requests = bulkRequests(DATA, libraryPage, defaultFormats, isMac);
  if (requests.length === 0) return;
  await queueCommand('enqueue_install_jobs', { requests });
}

// ---------------------------------------------------------------------------------------------
// Install wizard

function showWizardStep(id) {
  for (const step of document.querySelectorAll('#modal .step')) step.hidden = step.id !== id;
}

function setLocationControls() {
  const busy = operationsDisabled();
  $('mChangeLoc').disabled = busy;
  $('mResetLoc').disabled = busy;
  $('optGo').disabled = busy || !locationReady;
}

// Reads the plugin's install location into the sheet; answers whether it is ready. A reading
// that a newer one replaced leaves the sheet to the newer one.
async function readLocation() {
  const reading = ++locationReads;
  locationReady = false;
  $('optGo').disabled = true;
  setText($('mLoc'), LOCATION_READING);
  try {
    const slug = wiz?.row.slug;
    const location = isDesktop ? await invoke('get_plugin_install_location', { slug }) : await invoke('get_install_location');
    if (!location || typeof location !== 'object' || !location.path) throw new Error(LOCATION_UNAVAILABLE);
    if (reading !== locationReads) return false;
    setText($('mLoc'), locationLine(location));
    $('mResetLoc').hidden = location.custom !== true;
    locationReady = true;
  } catch (error) {
    if (reading !== locationReads) return false;
    setText($('mLoc'), LOCATION_UNREADABLE);
    toast(errorText(error));
  }
  return locationReady;
}

async function refreshLoc() {
  locationPending = true;
  try {
    return await readLocation();
  } finally {
    locationPending = false;
    setLocationControls();
    renderQueue();
  }
}

/** "Change…" and "Reset to default": the folder changes, then the plugin's location is read again. */
async function changeLocation(command) {
  if (operationsDisabled() || !wiz) return;
  locationPending = true;
  setLocationControls();
  try {
    const answer = await invoke(command);
    if (command === 'reset_install_location' || answer !== null) await readLocation();
  } catch (error) {
    toast(errorText(error));
  } finally {
    locationPending = false;
    setLocationControls();
    renderQueue();
  }
}

async function openWizardFolder() {
  if (!wiz) return;
  try {
    if (wiz.row.installed) await invoke('open_plugin_location', { slug: wiz.row.slug });
    else await invoke('open_install_location');
  } catch (error) {
    toast(errorText(error));
  }
}

/** Whether an element is drawn and may take the focus. */
function focusable(node) {
  return Boolean(node?.isConnected) && !node.disabled && !node.inert && node.getClientRects().length > 0;
}

/** The heading of the page shown (the list's heading on My plugins and Updates), made focusable. */
function paneHeading() {
  const pane = document.querySelector('.pane.active');
  const heading = pane ? document.getElementById(pane.getAttribute('aria-labelledby') ?? '') : null;
  if (heading && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  return heading;
}

/**
 * Where the focus goes when what held it for a row is gone (a render rebuilt the row, or it left
 * the list): the row's action button, else its "⋯" (for a menu's choice, "⋯" first), else, when
 * neither can take it (disabled, or the row not drawn), the heading of the page shown.
 */
function rowFocusTarget(slug, mode = 'install') {
  const node = [...document.querySelectorAll('#plugList .row')].find((candidate) => candidate.dataset.slug === String(slug ?? ''));
  const buttons = node ? [node.querySelector('.act .b'), node.querySelector('.act .more')] : [];
  if (mode !== 'install') buttons.reverse();
  return [...buttons, paneHeading()].find(focusable) ?? null;
}

/** Moves the focus to `target()` only when it has fallen to the page's body. */
function keepFocus(target) {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  target()?.focus();
}

/**
 * The wizard that waited for a sign-in, once the library has reloaded: for the row as the new
 * library holds it, and only while that row still offers the operation. An Install that finds the
 * plugin installed with an update opens as that update; one that finds it installed and current,
 * or the row gone, opens nothing and leaves the focus on the row (or the list). Answers whether it
 * opened.
 */
function resumeWizard(row, mode) {
  const current = DATA.find((candidate) => candidate.slug === row?.slug);
  if (current && rowOffers(current, mode) && openWizard(current, mode)) return true;
  keepFocus(() => rowFocusTarget(row?.slug, mode));
  return false;
}

/** What the wizard shows and would queue for a row: it changes when the row's offer does. */
function wizardOffer(row, mode) {
  const action = mode === 'uninstall' ? 'uninstall' : mode === 'repair' ? 'repair' : row.update ? 'update' : 'install';
  return JSON.stringify([wizardTexts(row, mode, isMac), installRequest(row, action, []), row.beta_formats ?? null, Boolean(row.installed)]);
}

/** The wizard's texts and format boxes for its row. */
function showWizardRow(row, mode) {
  const texts = wizardTexts(row, mode, isMac);
  setText($('mTitle'), texts.title);
  setText($('mSub'), texts.sub);
  if (mode === 'uninstall') {
    setText($('mConfirm'), texts.confirm);
    return;
  }
  setText($('optGo'), texts.go);
  const formats = wizardFormats(row, defaultFormats, isMac);
  $('fVST3').checked = formats.vst3Checked;
  $('fVST3').disabled = formats.vst3Disabled;
  $('fAU').checked = formats.auChecked;
  $('fAUrow').hidden = !formats.auShown;
}

/**
 * An open wizard follows its row through every render: when the library's row now offers another
 * action or version, the wizard shows that one; when the row no longer offers the operation (or is
 * gone), the wizard closes with a sentence. Answers whether the wizard is open on a current row.
 */
function followWizardRow() {
  if (!wiz?.tracked || !sheets?.isOpen($('modal'))) return Boolean(wiz);
  const current = DATA.find((candidate) => candidate.slug === wiz.row.slug);
  if (!current || !rowOffers(current, wiz.mode)) {
    const name = textOf(current?.name) || textOf(wiz.row.name);
    wiz = null;
    closeWizard();
    toast(wizardRowChanged(name));
    return false;
  }
  const offer = wizardOffer(current, wiz.mode);
  if (current === wiz.row && offer === wiz.offer) return true;
  const formatsChanged = JSON.stringify(current.beta_formats ?? null) !== JSON.stringify(wiz.row.beta_formats ?? null);
  const location = Boolean(current.installed) !== Boolean(wiz.row.installed);
  wiz = { ...wiz, row: current, offer };
  if (formatsChanged || wiz.mode === 'uninstall') {
    showWizardRow(current, wiz.mode);
  } else {
    // The user's format choice stands; the title, subtitle and button follow the row.
    const texts = wizardTexts(current, wiz.mode, isMac);
    setText($('mTitle'), texts.title);
    setText($('mSub'), texts.sub);
    setText($('optGo'), texts.go);
  }
  // An install that became an update finds its copy now: the location line says where it is.
  if (location && wiz.mode !== 'uninstall') void refreshLoc();
  return true;
}

/**
 * Opens the wizard for a library row in mode "install" (an update when the row has one),
 * "repair" or "uninstall". It never opens beneath or over another modal dialog or sheet, nor
 * replaces a wizard that is open. Answers whether it opened.
 */
function openWizard(row, mode = 'install') {
  if (!row || typeof row !== 'object') return false;
  if (!includeInLibrary(productRecord(row.slug), row)) {
    toast(COMPATIBILITY_ONLY);
    return false;
  }
  if (operationsDisabled() || modalOpen(document)) return false;
  closeMenu();
  // A library row that offers the operation is followed while the wizard is open; any other (a
  // Betas page entry the library does not list, a retry) is taken as it was given.
  const tracked = DATA.some((candidate) => candidate.slug === row.slug) && rowOffers(row, mode);
  wiz = { row, mode, tracked, offer: wizardOffer(row, mode) };
  $('mArt').style.backgroundImage = cssUrl(productArtwork(row.slug));
  showWizardRow(row, mode);
  if (mode === 'uninstall') {
    showWizardStep('stepConfirm');
  } else {
    locationReady = false;
    void refreshLoc();
    showWizardStep('stepOpts');
  }
  const opener = document.activeElement;
  sheets.open($('modal'), {
    returnTo: () => (focusable(opener) && opener !== document.body ? opener : rowFocusTarget(row.slug, mode)),
  });
  $('mClose').focus();
  return true;
}

function closeWizard() {
  sheets.close($('modal'));
}

/** One enqueue from the sheet; a refusal also toasts, since the sheet covers the panel's notice. */
async function enqueueFromWizard(request) {
  const sent = await queueCommand('enqueue_install_jobs', { requests: [request] });
  if (sent) closeWizard();
  else if (queueError) toast(queueError);
}

function confirmInstall() {
  if (operationsDisabled() || !wiz || !locationReady || !followWizardRow()) return;
  const formats = [];
  if ($('fVST3').checked && !$('fVST3').disabled) formats.push('vst3');
  if (isMac && $('fAU').checked) formats.push('au');
  if (formats.length === 0) return;
  const { row, mode } = wiz;
  const action = mode === 'repair' ? 'repair' : row.update ? 'update' : 'install';
  void enqueueFromWizard(installRequest(row, action, formats));
}

function confirmUninstall() {
  if (operationsDisabled() || !wiz || !followWizardRow()) return;
  void enqueueFromWizard(installRequest(wiz.row, 'uninstall', []));
}

function bindWizard() {
  $('mClose').addEventListener('click', closeWizard);
  for (const button of document.querySelectorAll('#modal [data-close]')) button.addEventListener('click', closeWizard);
  $('mChangeLoc').addEventListener('click', () => void changeLocation('pick_install_location'));
  $('mResetLoc').addEventListener('click', () => void changeLocation('reset_install_location'));
  $('mOpenLoc').addEventListener('click', () => void openWizardFolder());
  $('optGo').addEventListener('click', confirmInstall);
  $('uninGo').addEventListener('click', confirmUninstall);
}

// ---------------------------------------------------------------------------------------------
// Queue client and activity panel

function sanitizeSnapshot(snapshot) {
  return {
    revision: snapshot.revision,
    jobs: snapshot.jobs.filter((job) => job && typeof job === 'object'),
    notice: typeof snapshot.notice === 'string' && snapshot.notice !== '' ? snapshot.notice : null,
  };
}

/** Accepts a snapshot that is not older than the one shown, and follows it everywhere. */
function applyQueue(next) {
  if (!acceptsSnapshot(QUEUE, next)) return;
  const snapshot = sanitizeSnapshot(next);
  const wasBusy = queueBusy(QUEUE);
  const wasDisabled = operationsDisabled();
  const hadSnapshot = queueReady;
  let rowChanged = false;
  if (hadSnapshot) {
    const before = new Map(QUEUE.jobs.map((job) => [job.id, job.status]));
    for (const job of snapshot.jobs) {
      if (job.status !== 'succeeded' || before.get(job.id) === 'succeeded') continue;
      const row = DATA.find((candidate) => candidate.slug === job.slug);
      if (!row) continue;
      row.installed = job.action !== 'uninstall';
      if (job.version) row.ver = job.version;
      else if (row.update) row.ver = row.update;
      delete row.update;
      rowChanged = true;
    }
  }
  QUEUE = snapshot;
  queueReady = true;
  renderQueue();
  if (wasDisabled !== operationsDisabled() || !hadSnapshot || rowChanged) {
    renderWithoutMenu();
  } else {
    status();
  }
  if (wasBusy && !queueBusy(QUEUE)) {
    void load();
    workspace?.refreshAccess();
  }
}

const ACTION_LABELS = { install: 'Install', update: 'Update', repair: 'Repair', uninstall: 'Uninstall' };

function jobNodes(job) {
  const row = element('div', 'queue-job');
  row.setAttribute('role', 'listitem');
  const art = element('div', 'queue-art');
  art.style.backgroundImage = cssUrl(productArtwork(job.slug));
  const text = element('div', 'queue-text');
  const head = element('div', 'queue-title');
  const name = element('span', 'queue-name');
  const action = element('span', 'queue-action');
  head.append(name, action);
  const destination = element('div', 'queue-destination');
  const detail = element('div', 'queue-detail');
  const track = element('div', 'queue-track');
  track.setAttribute('role', 'progressbar');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', '100');
  const fill = element('div', 'queue-fill');
  track.append(fill);
  text.append(head, destination, detail, track);
  const phase = element('div', 'queue-phase');
  const retry = element('button', 'lbtn job-retry', 'Review & retry');
  retry.type = 'button';
  retry.hidden = true;
  retry.addEventListener('click', () => reviewAndRetry(job.id));
  row.append(art, text, phase, retry);
  return { row, name, action, destination, detail, track, fill, phase, retry };
}

function reviewAndRetry(id) {
  if (operationsDisabled()) return;
  const job = QUEUE.jobs.find((candidate) => candidate.id === id);
  const row = job ? DATA.find((candidate) => candidate.slug === job.slug) : null;
  if (!job || !row) return;
  const mode = job.action === 'repair' ? 'repair' : job.action === 'uninstall' ? 'uninstall' : 'install';
  installThroughSignIn(row, mode);
}

function updateJob(nodes, job) {
  const name = textOf(job.name);
  const pct = Math.max(0, Math.min(100, Number(job.pct) || 0));
  nodes.row.dataset.status = textOf(job.status);
  setText(nodes.name, name);
  let action = ACTION_LABELS[job.action] ?? textOf(job.action);
  if (job.version && job.action !== 'uninstall') action += ` · v${job.version}`;
  setText(nodes.action, action);
  setText(nodes.destination, textOf(job.destination));
  setText(nodes.detail, textOf(job.detail));
  const pending = isPending(job);
  nodes.track.hidden = !pending;
  const label = `${name} installation progress`;
  if (nodes.track.getAttribute('aria-label') !== label) nodes.track.setAttribute('aria-label', label);
  if (nodes.track.getAttribute('aria-valuenow') !== String(pct)) nodes.track.setAttribute('aria-valuenow', String(pct));
  const width = `${pct}%`;
  if (nodes.fill.style.width !== width) nodes.fill.style.width = width;
  let phase = textOf(job.phase);
  if (job.status === 'succeeded' && job.action !== 'uninstall') {
    phase = isDesktop ? 'Verified installed' : 'Simulated install complete';
  } else if (job.status === 'running') {
    phase += ` · ${pct}%`;
  }
  setText(nodes.phase, phase);
  nodes.retry.hidden = job.status !== 'failed';
  nodes.retry.disabled = operationsDisabled();
}

function renderQueue() {
  const panel = $('installActivity');
  if (!panel) return;
  const jobs = QUEUE.jobs;
  const visible = jobs.length > 0 || QUEUE.notice !== null || queueError !== '';
  panel.hidden = !visible;
  document.querySelector('.main')?.classList.toggle('has-activity', visible);

  const running = jobs.find((job) => job.status === 'running');
  let summary;
  if (running) summary = `${textOf(running.name)} · ${textOf(running.phase)} · ${Number(running.pct) || 0}%`;
  else if (queueError) summary = CONNECTION_NEEDS_ATTENTION;
  else summary = queueSummary(QUEUE);
  setText($('queueSummary'), summary);

  panel.classList.toggle('expanded', activityExpanded);
  $('queueList').hidden = !activityExpanded;
  $('activityToggle').setAttribute('aria-expanded', String(activityExpanded));
  setText($('activityChevron'), activityExpanded ? 'Close ↓' : 'Details ↑');

  const noticeText = queueError || QUEUE.notice || '';
  setText($('queueNotice'), noticeText);
  $('queueNotice').hidden = noticeText === '';

  const stop = $('queueStop');
  stop.hidden = !jobs.some((job) => job.status === 'queued');
  setText(stop, running ? 'Stop after current' : 'Cancel pending');
  stop.disabled = queueMutationPending;
  const retry = $('queueRetry');
  retry.hidden = latestFailures(jobs).length === 0;
  retry.disabled = operationsDisabled();
  const clear = $('queueClear');
  clear.hidden = !jobs.some((job) => !isPending(job));
  clear.disabled = queueMutationPending;
  $('queueReconnect').hidden = queueReady;

  const list = $('queueList');
  const ids = new Set(jobs.map((job) => job.id));
  for (const [id, nodes] of queueNodes) {
    if (!ids.has(id)) {
      nodes.row.remove();
      queueNodes.delete(id);
    }
  }
  for (const job of jobs) {
    let nodes = queueNodes.get(job.id);
    if (!nodes) {
      nodes = jobNodes(job);
      queueNodes.set(job.id, nodes);
      list.append(nodes.row);
    }
    updateJob(nodes, job);
  }

  workspace?.refresh();
  // The wizard owns the confirm button: it also waits for a ready install location.
  if ($('modal')) setLocationControls();
}

/** Sends one queue command; answers false when one is already in flight or the call failed. */
async function queueCommand(command, args = {}) {
  const call = { ...args };
  if (command === 'enqueue_install_jobs' || command === 'retry_failed_installs') {
    call.token = getSession()?.access_token ?? null;
  }
  if (queueMutationPending) return false;
  queueMutationPending = true;
  queueError = '';
  renderWithoutMenu();
  renderQueue();
  try {
    applyQueue(await invoke(command, call));
    return true;
  } catch (error) {
    queueError = errorText(error);
    return false;
  } finally {
    queueMutationPending = false;
    render();
    renderQueue();
  }
}

/** Subscribes to the queue (or polls when no subscription exists) and reads it once. */
async function initQueue() {
  queueError = '';
  try {
    if (!queueUnlisten && !queuePoll) {
      const listen = listenFunction();
      if (listen) {
        queueUnlisten = await listen('install-queue', (event) => applyQueue(event?.payload));
      } else {
        queuePoll = setInterval(() => {
          invoke('get_install_queue').then(applyQueue, () => {});
        }, 1000);
      }
    }
    applyQueue(await invoke('get_install_queue'));
  } catch (error) {
    queueError = CONNECT_FAILED + errorText(error);
    renderQueue();
    status();
  }
}

function collapseActivity() {
  activityExpanded = false;
  renderQueue();
  $('activityToggle')?.focus();
}

function bindActivity() {
  $('activityToggle').addEventListener('click', () => {
    activityExpanded = !activityExpanded;
    renderQueue();
  });
  $('queueStop').addEventListener('click', () => void queueCommand('cancel_pending_installs'));
  $('queueRetry').addEventListener('click', () => {
    const retry = () => void queueCommand('retry_failed_installs');
    if (latestFailures(QUEUE.jobs).some((job) => job.action !== 'uninstall')) requireAuth(retry);
    else retry();
  });
  $('queueClear').addEventListener('click', () => void queueCommand('clear_install_history'));
  $('queueReconnect').addEventListener('click', () => void initQueue());
}

function bindActivityShortcuts() {
  $('homeActivity')?.addEventListener('click', () => {
    activityExpanded = true;
    renderQueue();
    if (!$('installActivity').hidden) $('activityToggle').focus();
  });
  // Escape collapses the panel only while nothing covers it: behind a dialog or sheet it acts on that alone.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && activityExpanded && !modalOpen(document)) collapseActivity();
  });
}

// ---------------------------------------------------------------------------------------------
// Discover: products without a row, and the two promotion cards

function openProduct(entry) {
  workspace?.go('betas');
  const search = $('betaSearch');
  if (!search) return;
  search.value = textOf(entry?.name);
  search.dispatchEvent(new Event('input', { bubbles: true }));
}

function showVanTrel() {
  const dialog = $('pluginDetail');
  const title = element('h1', '', 'VanTrel');
  title.id = 'detailTitle';
  $('detailContent').replaceChildren(
    element('div', 'upcoming-wordmark', 'VANTREL'),
    title,
    element('span', 'pill', 'Coming soon'),
    element('p', '', 'Analog character, shaped by your machine.'),
    element('p', '', 'In development at Ostrevan. Release details will appear here when they’re ready.'),
  );
  if (!dialog.open) dialog.showModal();
}

function promotionRow(className, art, name, badge, description, action) {
  const row = element(className === 'locked' ? 'div' : 'article', `row ${className}`);
  const meta = element('div', 'meta');
  const first = element('div', 'r1');
  first.append(element('span', 'name', name), badge);
  meta.append(first, element('div', 'desc', description));
  const act = element('div', 'act');
  act.append(action);
  row.append(art, meta, act);
  return row;
}

function promotionCards() {
  const mark = element('div', 'art upcoming-mark', 'VT');
  mark.setAttribute('aria-hidden', 'true');
  const learn = element('button', 'b ghost', 'Learn more');
  learn.type = 'button';
  learn.addEventListener('click', showVanTrel);
  const browse = element('button', 'b buy', 'Browse the Kit ↗');
  browse.type = 'button';
  browse.addEventListener('click', () => void openUrl(`${SITE_ORIGIN}/kit`));
  return [
    promotionRow('coming-soon-product', mark, 'VanTrel', element('span', 'pill', 'Coming soon'), 'Analog character, shaped by your machine.', learn),
    promotionRow('locked', element('div', 'art kit'), 'Ostrevan UI Kit', element('span', 'ver', 'from $39'), 'Plugin GUI components + native sprites to build your own plugins', browse),
  ];
}

// ---------------------------------------------------------------------------------------------
// Version line and announcements (desktop mode only)

function showVersion() {
  if (!isDesktop || !BRIDGE.app || typeof BRIDGE.app.getVersion !== 'function') return;
  Promise.resolve()
    .then(() => BRIDGE.app.getVersion())
    .then(
      (version) => setText($('appVer'), `v${version}`),
      () => {},
    );
}

/** The maker's known issues replace the built-in ones when their document passes; else nothing changes. */
function loadKnownIssues() {
  if (!isDesktop) return;
  invoke('fetch_known_issues').then(
    (text) => {
      if (updateKnownIssues(text)) render();
    },
    () => {},
  );
}

function loadMessages() {
  if (!isDesktop) return;
  invoke('fetch_messages').then(
    (text) => notices.showMessages(text),
    () => {},
  );
}

// ---------------------------------------------------------------------------------------------
// Start-up

function start() {
  notices = createNotices({ document, container: $('toasts'), storage: previewStorage(), openUrl });
  bindActivity();
  bindWizard();
  bindLibrary();
  if (!isDesktop) {
    const banner = $('previewModeBanner');
    setText(banner, PREVIEW_BANNER);
    banner.hidden = false;
  }
  sheets = createSheetLayer(document);
  keepAboveDialogs(document, $('toasts'), '[data-announcement]');
  // One modal at a time: the first-start checklist takes its turn before the post-update notice,
  // and a sign-in's action before either.
  const turn = createModalTurn(document);
  session = mountSession({
    invoke,
    isDesktop,
    storage: previewStorage(),
    document,
    openUrl,
    settings,
    load,
    onSignedOut: dropBetaRows,
    renderLibrary: render,
    workspace: () => workspace,
    sheets,
    turn,
  });
  mountPluginCleanup({ invoke, busy: operationsDisabled, onChanged: load, plugins: () => DATA, openPlugin: (row) => workspace?.showPlugin(row) });
  loadKnownIssues();
  workspace = mountWorkspace({
    invoke,
    getSession,
    signIn: (next, dismissed) => session.openAuth(next, dismissed),
    signOut,
    plugins: () => DATA,
    openUrl,
    toast,
    busy: operationsDisabled,
    isMac,
    onFormats: (formats) => {
      if (Array.isArray(formats) && formats.length > 0) defaultFormats = [...formats];
    },
    install: installThroughSignIn,
    artwork: productArtwork,
    issuesFor,
    navigateLibrary,
    setLocationPending,
    isDesktop,
    diagnostics,
    turn,
  });
  hubLayout = mountHubLayout({
    plugins: () => DATA,
    jobs: () => QUEUE.jobs,
    artwork: productArtwork,
    openPlugin: showPlugin,
    openProduct,
    navigate: (page) => workspace.go(page),
    refresh: () => $('refreshLibrary').click(),
    error: () => libraryError,
    promotions: promotionCards,
  });
  bindActivityShortcuts();
  hubLayout.render();
  void initQueue();
  session.renderAccountButton();
  showVersion();
  loadMessages();
  mountHubUpdates({ invoke, listen: listenFunction(), isDesktop, busy: operationsDisabled, setUpdating, toast, turn });
  mountDesktopSettings({ invoke, isDesktop, busy: operationsDisabled, toast });
  // The first catalog load follows the start renewal, so it already carries the renewed session.
  void session.renewAtStart().then(load);
}

if (inBrowser) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}

// The page's own operations, for the modules that arrive later and for the page tests (which
// import this same module instance by its URL).
export { invoke, openUrl, toast, operationsDisabled, queueCommand, productArtwork, openWizard, getSession, requireAuth, signOut, betaLoadGeneration };
