// Entry module of the Hub's page. Owns the bridge to the native side (or the browser preview back
// end when the page runs in a plain browser), the page-wide state (`DATA`, `QUEUE`, the busy
// rule), toasts and announcements, the install-queue client with its activity panel, and the
// start-up order. Runs on the web view's single script thread; overlapping answers are ordered by
// revisions and flags, never by locks. Text that comes from a command or a document is always set
// as text, never parsed as markup.

import { createPreviewBackend } from './preview-backend.js?v=hub-036';
import {
  acceptsSnapshot,
  bulkAction,
  isPending,
  latestFailures,
  queueBusy,
  queueSummary,
} from './queue-state.js?v=hub-036';
import { mountWorkspace } from './workspace.js?v=hub-036';
import { mountHubUpdates } from './hub-updates.js?v=hub-036';
import { mountDesktopSettings } from './desktop-settings.js?v=hub-036';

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
    const action = message.action;
    if (action && typeof action === 'object' && textOf(action.label) !== '' && textOf(action.url) !== '') {
      const row = make('div', 'ta');
      const button = make('button', '', action.label);
      button.type = 'button';
      button.addEventListener('click', () => {
        openUrl(action.url);
        dismiss(message.id);
        node.remove();
      });
      row.append(button);
      node.append(row);
    }
    return node;
  }

  /**
   * Shows the announcements of a document (its JSON text; an empty text counts as "{}").
   * Answers how many toasts were added. Each message is built in its own guard, so one
   * malformed entry never stops the ones after it.
   */
  function showMessages(text) {
    let parsed;
    try {
      parsed = typeof text === 'string' ? JSON.parse(text === '' ? '{}' : text) : text;
    } catch {
      return 0;
    }
    const messages = parsed && typeof parsed === 'object' && Array.isArray(parsed.messages) ? parsed.messages : [];
    const dismissed = readDismissed();
    let shown = 0;
    for (const message of messages) {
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
let libraryPage = 'home';
let defaultFormats = isMac ? ['vst3', 'au'] : ['vst3'];
let workspace = null;
// Opens the install wizard for a row and a mode; set when the wizard is mounted.
let openWizard = null;
let notices = null;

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
  return `assets/art/${encodeURIComponent(String(slug ?? ''))}.png?v=${ART_VERSION}`;
}

// The session belongs to the sign-in page; until it lands nobody is signed in.
function getSession() {
  return null;
}

/** Runs an action that needs an account; without the sign-in dialog it runs at once, tokenless. */
function requireAuth(action) {
  return action();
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
// Library side: the load, the status line and the page switch that the queue client drives

function closeMenu() {
  document.getElementById('rowMenu')?.remove();
}

function eligibleRows() {
  return DATA.filter((row) => !(row.phase === 'beta' && row.available === false) && !row.install_warning);
}

function status() {
  const updates = DATA.filter((row) => row.update).length;
  const installed = DATA.filter((row) => row.installed).length;
  setText($('navPlugCount'), libraryLoaded ? String(DATA.length) : '');
  setText($('navUpdateCount'), updates > 0 ? String(updates) : '');
  let line = `${DATA.length} plugins  ·  ${installed} installed`;
  if (updates > 0) line += `  ·  ${updates} ${updates === 1 ? 'update' : 'updates'}`;
  setText($('status'), libraryLoaded ? line : '—');
  let right = 'up to date';
  if (libraryError) right = 'catalog unavailable';
  else if (DATA.some((row) => !row.installed)) right = 'not all installed';
  else if (updates > 0) right = 'updates available';
  setText($('statusR'), right);
  const notice = $('libraryNotice');
  if (notice) {
    setText(notice, libraryError);
    notice.hidden = libraryError === '';
  }
  const bulkButton = $('bulk');
  if (bulkButton) {
    const rows = libraryPage === 'updates' ? eligibleRows().filter((row) => row.update) : eligibleRows();
    const action = bulkAction(rows, operationsDisabled);
    let label = action.label;
    if (!queueReady) label = 'Connecting…';
    else if (hubUpdating) label = 'Hub updating…';
    setText(bulkButton, label);
    bulkButton.disabled = action.disabled;
  }
}

function render() {
  status();
  workspace?.refresh();
}

async function load() {
  try {
    const rows = await invoke('list_plugins');
    if (!Array.isArray(rows) || (isDesktop && rows.length === 0)) throw new Error(CATALOG_FAILED);
    DATA = rows.filter((row) => row && typeof row === 'object');
    libraryError = '';
    libraryLoaded = true;
    render();
    const empty = $('empty');
    if (isDesktop && DATA.length === 0 && empty) setText(empty, CATALOG_UNAVAILABLE);
  } catch {
    libraryError = CATALOG_FAILED;
    render();
    setText($('empty'), CATALOG_FAILED);
  }
}

function navigateLibrary(page) {
  libraryPage = page;
  $('tab-plugins')?.classList.toggle('updates-view', page === 'updates');
  if (page === 'plugins' || page === 'updates') {
    setText($('libraryTitle'), page === 'updates' ? 'Updates' : 'My plugins');
    setText($('libraryIntro'), page === 'updates' ? 'Keep your collection current.' : 'Your collection, ready for the next session.');
  }
  status();
}

/** Queues every missing plugin and every update as one batch. */
async function bulk() {
  if (operationsDisabled()) return;
  const targets = eligibleRows().filter((row) => (libraryPage === 'updates' ? row.update : !row.installed || row.update));
  if (targets.length === 0) return;
  const requests = targets.map((row) => {
    const offered = Array.isArray(row.beta_formats) ? row.beta_formats : null;
    let formats = offered ? defaultFormats.filter((f) => offered.includes(f)) : [...defaultFormats];
    if (formats.length === 0 && offered) formats = [...offered];
    const beta = row.phase === 'beta';
    return {
      slug: row.slug,
      name: row.name,
      action: row.update ? 'update' : 'install',
      formats,
      version: row.update || row.ver || null,
      beta_release: beta ? row.release_id ?? null : null,
      beta_sha256: beta ? row.beta_sha256 ?? null : null,
    };
  });
  await queueCommand('enqueue_install_jobs', { requests });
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
    closeMenu();
    render();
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
  art.style.backgroundImage = `url("${productArtwork(job.slug)}")`;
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
  requireAuth(() => {
    if (typeof openWizard === 'function') openWizard(row, mode);
  });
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
  for (const id of ['mChangeLoc', 'mResetLoc', 'optGo']) {
    const control = $(id);
    if (control) control.disabled = operationsDisabled();
  }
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
  closeMenu();
  render();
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
  $('bulk')?.addEventListener('click', () => requireAuth(() => void bulk()));
}

function bindActivityShortcuts() {
  $('homeActivity')?.addEventListener('click', () => {
    activityExpanded = true;
    renderQueue();
    if (!$('installActivity').hidden) $('activityToggle').focus();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && activityExpanded) collapseActivity();
  });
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
  if (!isDesktop) {
    const banner = $('previewModeBanner');
    setText(banner, PREVIEW_BANNER);
    banner.hidden = false;
  }
  workspace = mountWorkspace({
    invoke,
    getSession,
    signIn: (next) => requireAuth(() => next?.()),
    signOut: () => {},
    plugins: () => DATA,
    openUrl,
    toast,
    busy: operationsDisabled,
    isMac,
    onFormats: (formats) => {
      if (Array.isArray(formats) && formats.length > 0) defaultFormats = [...formats];
    },
    install: (row, mode) =>
      requireAuth(() => {
        if (typeof openWizard === 'function') openWizard(row, mode);
      }),
    navigateLibrary,
    setLocationPending,
  });
  bindActivityShortcuts();
  render();
  void initQueue();
  showVersion();
  loadMessages();
  mountHubUpdates({ invoke, listen: listenFunction(), isDesktop, busy: operationsDisabled, setUpdating, toast });
  mountDesktopSettings({ invoke, isDesktop, busy: operationsDisabled, toast });
  void load();
}

if (inBrowser) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}

// The page's own operations, for the modules that arrive later and for the page tests (which
// import this same module instance by its URL).
export { invoke, openUrl, toast, operationsDisabled, queueCommand, productArtwork };
