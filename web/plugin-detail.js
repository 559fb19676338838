// The plugin detail dialog (`#pluginDetail`) that every plugin list opens: the row's artwork,
// versions, known issues, release notes, installed copies and its one next step. Mounted by the
// workspace module; runs on the page's script thread. It starts no plugin operation itself: the
// install button hands the row to `install` (sign-in, then the wizard), and the folder button calls
// `open_plugin_location`. Every text of a row is set as text.

import { appendKnownIssues } from './known-issues.js?v=hub-036';

export const PER_USER_NOTE =
  'This copy is in your per-user folder. If your DAW does not list it, enable its VST3 custom folder and select the location shown above.';
export const RESCAN_NOTE = 'After installation, reopen or rescan plugins in your DAW. Existing projects retain their plugin instances.';
const BETA_NOTE = 'Beta release. This plugin keeps its identity when it graduates to the main catalog.';
const FINISHED_NOTE = 'Finished release in the main catalog.';
const PLATFORM_NAMES = { mac: 'macOS', win: 'Windows', linux: 'Linux' };
// The per-user VST3 folder, as Windows writes it and as it lies inside a Wine prefix.
const PER_USER_FOLDERS = ['\\programs\\common\\vst3\\', '/programs/common/vst3/'];

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error ?? '');
}

const textOf = (value) => (typeof value === 'string' ? value : '');
const texts = (value) => (Array.isArray(value) ? value.filter((entry) => typeof entry === 'string') : []);

/** Whether a copy lies in the per-user VST3 folder (any letter case). */
export function inPerUserFolder(path) {
  const lower = String(path).toLowerCase();
  return PER_USER_FOLDERS.some((folder) => lower.includes(folder));
}

/** The install button of a row ({label, mode, className}), or null when the dialog offers none. */
export function detailAction(row) {
  if (row.install_warning) return null;
  if (row.phase === 'beta' && row.available === false) return null;
  if (row.installed && row.update) return { label: 'Update', mode: 'install', className: 'b update' };
  if (row.installed) return { label: 'Repair', mode: 'repair', className: 'b ghost' };
  return { label: 'Install', mode: 'install', className: 'b primary' };
}

/**
 * Binds the dialog. Options: `document`, `invoke`, `toast`, `busy` (the page's busy rule),
 * `install` (a row and a mode), `go` (a page), `isMac`, `artwork` (a slug's image address).
 * Answers { show(row), refresh() }.
 */
export function mountPluginDetail(options = {}) {
  const doc = options.document ?? document;
  const $ = (id) => doc.getElementById(id);
  const invoke = options.invoke;
  const toast = typeof options.toast === 'function' ? options.toast : () => {};
  const busy = typeof options.busy === 'function' ? options.busy : () => false;
  const install = typeof options.install === 'function' ? options.install : () => {};
  const go = typeof options.go === 'function' ? options.go : () => {};
  const artwork = typeof options.artwork === 'function' ? options.artwork : (slug) => `assets/art/${encodeURIComponent(slug)}.png`;
  const isMac = options.isMac === true;
  let installButton = null;

  const el = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const button = (label, className, run) => {
    const node = el('button', className, label);
    node.type = 'button';
    node.addEventListener('click', run);
    return node;
  };
  const close = () => {
    const dialog = $('pluginDetail');
    if (dialog?.open) dialog.close();
  };

  function heading(row) {
    const art = el('img', 'detail-art');
    art.alt = '';
    art.src = artwork(String(row.slug ?? ''));
    const title = el('h2', '', textOf(row.name));
    title.id = 'detailTitle';
    const pill = row.update ? 'Update available' : row.installed ? 'Installed' : 'Available to install';
    let versions = `Available version: ${textOf(row.update) || textOf(row.ver)}`;
    if (row.installed) versions += ` · Installed: ${textOf(row.ver)}`;
    return [art, title, el('p', 'detail-blurb', textOf(row.blurb)), el('span', 'pill', pill), el('p', 'detail-versions', versions)];
  }

  function releaseFacts(row, content) {
    content.append(el('p', 'footnote', row.phase === 'beta' ? BETA_NOTE : FINISHED_NOTE));
    appendKnownIssues(content, row.slug);
    const notes = textOf(row.notes);
    if (notes !== '') content.append(el('h3', '', 'Release notes'), el('p', 'detail-notes', notes));
    const formats = texts(row.beta_formats);
    if (formats.length > 0) content.append(el('p', 'detail-formats', `Formats: ${formats.map((f) => f.toUpperCase()).join(' · ')}`));
    const platforms = texts(row.platforms);
    if (platforms.length > 0) {
      content.append(el('p', 'detail-platforms', `Platforms: ${platforms.map((p) => PLATFORM_NAMES[p] ?? p).join(' · ')}`));
    }
    content.append(el('p', 'footnote', RESCAN_NOTE));
  }

  function installedCopies(row, content) {
    const paths = Array.isArray(row.install_locations) ? row.install_locations.map(String) : [];
    if (paths.length === 0) return;
    content.append(el('h3', '', 'Installed copies'));
    for (const path of paths) content.append(el('p', 'selectable detail-path', path));
    const open = button('Open VST3 folder', 'b ghost', () => {
      Promise.resolve()
        .then(() => invoke('open_plugin_location', { slug: row.slug }))
        .catch((error) => toast(errorText(error)));
    });
    content.append(open);
    if (!isMac && paths.some(inPerUserFolder)) content.append(el('p', 'footnote', PER_USER_NOTE));
  }

  function nextStep(row, content) {
    if (row.install_warning) {
      content.append(
        el('p', 'install-warning', String(row.install_warning)),
        button('Review install settings', 'b ghost', () => {
          close();
          go('settings');
        }),
      );
      return;
    }
    const action = detailAction(row);
    if (!action) return;
    installButton = button(action.label, `${action.className} detail-install`, () => {
      if (busy()) return;
      close();
      install(row, action.mode);
    });
    installButton.disabled = busy();
    content.append(installButton);
  }

  /** Fills the dialog for a row and opens it (a second call only replaces the content). */
  function show(row) {
    const dialog = $('pluginDetail');
    const content = $('detailContent');
    if (!dialog || !content || !row || typeof row !== 'object') return;
    installButton = null;
    const fresh = doc.createDocumentFragment();
    fresh.append(...heading(row));
    releaseFacts(row, fresh);
    installedCopies(row, fresh);
    nextStep(row, fresh);
    content.replaceChildren(fresh);
    if (!dialog.open) dialog.showModal();
  }

  /** Follows the busy rule while the dialog stays open. */
  function refresh() {
    if (installButton) installButton.disabled = busy();
  }

  return { show, refresh };
}
