// The plugin-cleanup card of the Tools page: scans the plugin folders through the back end, shows
// each copy with its finding, and offers the two reviewed actions (quarantine one identical
// duplicate, restore a saved copy) in modal dialogs. Mounted once by main.js before the workspace;
// runs on the page's script thread. Files are only ever changed by the back end's commands, and
// only after the user ticked the DAW confirmation. The known-issues card follows the cleanup card.

import { mountKnownIssuesCard } from './known-issues.js?v=hub-036';

export const INTRO = 'Scan for old names, duplicate copies and leftover installations. Nothing moves during a scan.';
export const SCANNING = 'Inspecting folders and comparing plugin files…';
export const CHANGED =
  'Plugin files changed. Reopen your DAW and rescan if needed. Your backup can be restored below.';
export const NONE_TO_REVIEW = 'No duplicates or historical names need review in the scanned folders.';
export const FOOTNOTE =
  'Only Ostrevan plugins in standard folders and your selected VST3 folder are inspected. AU and VST3 are separate formats, not duplicates.';
export const CONFIRM = 'My DAW is closed. I understand I may need to rescan plugins.';

const SINGLE = 'Single copy';

/** The other entries that hold exactly the same copy: same slug, format and fingerprint. */
export function identicalPeers(entry, entries) {
  if (!entry || !entry.fingerprint) return [];
  return (entries ?? []).filter(
    (other) =>
      other &&
      other.id !== entry.id &&
      other.slug === entry.slug &&
      other.format === entry.format &&
      other.fingerprint === entry.fingerprint,
  );
}

// The first three dot-separated decimal numbers of a version text, or null.
function threeNumbers(version) {
  const match = typeof version === 'string' ? /^(\d+)\.(\d+)\.(\d+)/.exec(version) : null;
  return match ? match.slice(1, 4).map(Number) : null;
}

function isOlder(version, available) {
  const mine = threeNumbers(version);
  const theirs = threeNumbers(available);
  if (!mine || !theirs) return false;
  for (let i = 0; i < 3; i += 1) {
    if (mine[i] !== theirs[i]) return mine[i] < theirs[i];
  }
  return false;
}

/** The available version of a slug: its library row's `update` when present, else its `ver`. */
export function availableVersion(rows, slug) {
  const row = (Array.isArray(rows) ? rows : []).find((candidate) => candidate && candidate.slug === slug);
  if (!row) return undefined;
  return row.update ?? row.ver;
}

/** The finding ({label, detail}) of one entry among all entries of a scan. */
export function finding(entry, entries, available) {
  if (entry.problem) return { label: 'Could not verify', detail: entry.problem };
  if (identicalPeers(entry, entries).length > 0) {
    return {
      label: 'Identical duplicate',
      detail: 'File contents match another copy. Keep one and quarantine the other.',
    };
  }
  if ((entries ?? []).some((other) => other && other.id !== entry.id && other.slug === entry.slug && other.format === entry.format)) {
    return {
      label: 'Different builds · review',
      detail: 'These copies differ. They may use different plugin identities; the Hub will not remove them automatically.',
    };
  }
  if (entry.legacy_name) {
    return {
      label: 'Historical name · review',
      detail: 'This name differs from the current release. Older projects may still need it.',
    };
  }
  if (isOlder(entry.version, available)) {
    return {
      label: 'Older version',
      detail: `Version ${available} is available. Review the update and select this plugin format; it is not a duplicate.`,
    };
  }
  return { label: SINGLE, detail: 'No duplicate of this plugin format was found in the scanned folders.' };
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/**
 * Builds the cleanup card, then the known-issues card, inside `pluginMaintenance` (nothing when it is missing). `invoke` calls a
 * command, `busy` is the page's busy rule, `onChanged` reloads the library, `plugins` gives the
 * library rows, `openPlugin` (optional) opens a row's detail dialog.
 */
export function mountPluginCleanup(options = {}) {
  const doc = options.document ?? document;
  const host = doc.getElementById('pluginMaintenance');
  if (!host) return null;
  const invoke = options.invoke;
  const busy = typeof options.busy === 'function' ? options.busy : () => false;
  const onChanged = typeof options.onChanged === 'function' ? options.onChanged : () => {};
  const plugins = typeof options.plugins === 'function' ? options.plugins : () => [];
  const openPlugin = typeof options.openPlugin === 'function' ? options.openPlugin : null;
  const state = { scan: null, working: false, notice: '', error: '' };

  const el = (tag, attrs = {}, text) => {
    const node = doc.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) {
      if (key === 'class') node.className = value;
      else node.setAttribute(key, value);
    }
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const ghost = (label) => el('button', { type: 'button', class: 'b ghost' }, label);

  const card = el('section', { class: 'surface cleanup-tool', 'aria-labelledby': 'cleanupTitle' });
  const heading = el('div', { class: 'section-line' });
  const titles = el('div');
  titles.append(el('p', { class: 'eyebrow' }, 'LIBRARY CARE'), el('h2', { id: 'cleanupTitle' }, 'Plugin cleanup'));
  const scanButton = ghost('Scan plugin folders');
  scanButton.id = 'cleanupScan';
  heading.append(titles, scanButton);
  const status = el('p', { role: 'status', id: 'cleanupStatus' }, INTRO);
  const results = el('div', { class: 'cleanup-results', id: 'cleanupResults' });
  card.append(heading, status, el('p', { class: 'footnote' }, FOOTNOTE), results);
  host.append(card);
  mountKnownIssuesCard(host);

  const rowOf = (slug) => plugins().find((row) => row && row.slug === slug) ?? null;
  const availableOf = (slug) => availableVersion(plugins(), slug);

  async function scan() {
    if (state.working || busy()) return;
    state.working = true;
    state.error = '';
    state.notice = '';
    scanButton.disabled = true;
    status.textContent = SCANNING;
    status.classList.remove('install-warning');
    results.setAttribute('aria-busy', 'true');
    try {
      state.scan = await invoke('scan_plugin_cleanup');
    } catch (error) {
      state.error = errorText(error);
    }
    state.working = false;
    scanButton.disabled = false;
    results.removeAttribute('aria-busy');
    render();
  }

  async function reveal(entry) {
    try {
      await invoke('reveal_cleanup_copy', { id: entry.id });
    } catch (error) {
      state.error = errorText(error);
      render();
    }
  }

  function drawEntry(entry, entries) {
    const found = finding(entry, entries, availableOf(entry.slug));
    const item = el('article', { class: 'cleanup-copy' });
    const line = el('div', { class: 'section-line' });
    line.append(el('h3', {}, entry.slug), el('span', { class: 'pill' }, found.label));
    const version = entry.version === null || entry.version === undefined ? 'Version unavailable' : `v${entry.version}`;
    const format = entry.format === 'component' ? 'AU' : 'VST3';
    item.append(line, el('p', { class: 'muted' }, `${version} · ${format}`), el('p', { class: 'cleanup-path' }, entry.path));
    item.append(el('p', { class: 'footnote' }, found.detail));
    const actions = el('div', { class: 'cleanup-buttons' });
    const row = rowOf(entry.slug);
    if (row && row.update && openPlugin) {
      const review = ghost('Review update');
      review.disabled = busy();
      review.addEventListener('click', () => openPlugin(row));
      actions.append(review);
    }
    const show = ghost('Show in folder');
    show.addEventListener('click', () => reveal(entry));
    actions.append(show);
    const peers = identicalPeers(entry, entries);
    if (peers.length > 0) {
      const review = ghost('Review duplicate');
      review.disabled = state.working || busy();
      review.addEventListener('click', () => openQuarantine(entry, peers));
      actions.append(review);
    }
    item.append(actions);
    return item;
  }

  function render() {
    const current = state.scan;
    const shown = state.error || state.notice;
    if (shown) status.textContent = shown;
    else if (current) status.textContent = `${current.entries.length} plugin copies found in ${current.folders.length} folders.`;
    else status.textContent = INTRO;
    status.classList.toggle('install-warning', Boolean(state.error));
    results.replaceChildren();
    if (!current) return;
    const entries = current.entries ?? [];
    const filter = el('label', { class: 'cleanup-filter' }, 'Show ');
    const select = el('select', { id: 'cleanupFilter' });
    select.append(el('option', { value: 'review' }, 'Needs review'), el('option', { value: 'all' }, 'All copies'));
    select.value = 'review';
    filter.append(select);
    const list = el('div', { class: 'cleanup-list' });
    const drawList = () => {
      const all = select.value === 'all';
      const visible = entries.filter((entry) => all || finding(entry, entries, availableOf(entry.slug)).label !== SINGLE);
      list.replaceChildren(...visible.map((entry) => drawEntry(entry, entries)));
      if (visible.length === 0) list.append(el('p', { class: 'cleanup-empty' }, NONE_TO_REVIEW));
    };
    select.addEventListener('change', drawList);
    drawList();
    results.append(filter, list);
    const scope = el('details', { class: 'cleanup-scope' });
    scope.append(el('summary', {}, 'Scanned folders'));
    for (const folder of current.folders ?? []) scope.append(el('p', { class: 'cleanup-path' }, folder));
    for (const warning of current.warnings ?? []) scope.append(el('p', { class: 'install-warning' }, warning));
    results.append(scope);
    const warnings = current.warnings ?? [];
    if (warnings.length > 0) {
      results.append(
        el('p', { class: 'install-warning' }, `${warnings.length} folder(s) could not be fully inspected. See Scanned folders.`),
      );
    }
    const backups = current.backups ?? [];
    if (backups.length > 0) {
      const history = el('details', { class: 'cleanup-history', open: '' });
      history.append(el('summary', {}, `Saved copies · ${backups.length}`));
      for (const backup of backups) {
        const block = el('div', { class: 'cleanup-copy' });
        const restore = ghost('Review restore');
        restore.disabled = state.working || busy();
        restore.addEventListener('click', () => openRestore(backup));
        block.append(el('h3', {}, backup.slug), el('p', { class: 'cleanup-path' }, backup.original), restore);
        history.append(block);
      }
      results.append(history);
    }
  }

  // One modal review dialog: `body` fills it above the confirmation block; `run` is its command.
  function openDialog(title, body, commitLabel, run) {
    const dialog = el('dialog', { class: 'cleanup-review', 'aria-labelledby': 'cleanupReviewTitle' });
    dialog.append(el('h2', { id: 'cleanupReviewTitle' }, title));
    body(dialog);
    // The controls of the dialog's own body (the copy to keep): held with the rest while running.
    const bodyControls = [...dialog.querySelectorAll('button, input, select, textarea')];
    const confirm = el('label', { class: 'cleanup-confirm' });
    const tick = el('input', { type: 'checkbox' });
    confirm.append(tick, doc.createTextNode(` ${CONFIRM}`));
    const line = el('p', { role: 'status', class: 'cleanup-dialog-status' });
    const actions = el('div', { class: 'cleanup-actions' });
    const cancel = ghost('Cancel');
    const commit = ghost(commitLabel);
    commit.disabled = true;
    actions.append(cancel, commit);
    dialog.append(confirm, line, actions);
    let running = false;
    const holdEscape = (event) => {
      if (running && event.key === 'Escape') event.preventDefault();
    };
    const remove = () => {
      doc.removeEventListener('keydown', holdEscape, true);
      dialog.remove();
    };
    const close = () => {
      if (dialog.open) dialog.close();
      remove();
    };
    tick.addEventListener('change', () => {
      commit.disabled = !tick.checked || busy();
    });
    cancel.addEventListener('click', () => {
      if (!running) close();
    });
    dialog.addEventListener('cancel', (event) => {
      if (running) event.preventDefault();
    });
    // The browser lets a second Escape close a dialog whose cancel event was refused, unless the
    // key itself is refused: while the command runs the dialog must stay to show its outcome. The
    // focus may be anywhere then (the pressed button is disabled), so the page's keys are watched.
    doc.addEventListener('keydown', holdEscape, true);
    dialog.addEventListener('close', remove);
    commit.addEventListener('click', async () => {
      if (!tick.checked || state.working || busy()) return;
      state.working = true;
      running = true;
      commit.disabled = true;
      cancel.disabled = true;
      tick.disabled = true;
      for (const control of bodyControls) control.disabled = true;
      try {
        await run();
        close();
        try {
          state.scan = await invoke('scan_plugin_cleanup');
          state.notice = CHANGED;
        } catch (error) {
          state.error = `Files changed, but the refresh failed: ${errorText(error)} Scan again to review.`;
        }
        onChanged();
      } catch (error) {
        line.textContent = errorText(error);
      }
      state.working = false;
      running = false;
      cancel.disabled = false;
      tick.disabled = false;
      for (const control of bodyControls) control.disabled = false;
      commit.disabled = !tick.checked;
      render();
    });
    doc.body.append(dialog);
    dialog.showModal();
    return dialog;
  }

  function openQuarantine(entry, peers) {
    let keep = null;
    openDialog(
      'Keep one copy. Save the other.',
      (dialog) => {
        dialog.append(
          el(
            'p',
            {},
            'The selected copy will be moved outside plugin scan folders into the Hub’s quarantine. Nothing is permanently deleted.',
          ),
          el('h3', {}, 'Quarantine'),
          el('p', { class: 'cleanup-path' }, entry.path),
          el('h3', {}, 'Keep active'),
        );
        keep = el('select', { 'aria-label': 'Copy to keep active' });
        for (const peer of peers) keep.append(el('option', { value: peer.id }, peer.path));
        keep.value = peers[0].id;
        dialog.append(
          keep,
          el('p', { class: 'footnote' }, 'Protected Windows folders request Windows approval for this selected copy. The Hub itself stays unelevated.'),
          el('p', { class: 'footnote' }, 'Old projects can depend on a particular path or plugin identity. Restore the quarantined copy if a project cannot find it.'),
        );
      },
      'Quarantine duplicate',
      () => invoke('quarantine_plugin_copy', { id: entry.id, keepId: keep.value, fingerprint: entry.fingerprint, dawClosed: true }),
    );
  }

  function openRestore(backup) {
    openDialog(
      'Restore this plugin copy?',
      (dialog) => {
        dialog.append(
          el('p', { class: 'cleanup-path' }, backup.original),
          el('p', {}, 'The copy returns to its original path. An existing plugin there will never be overwritten.'),
        );
      },
      'Restore copy',
      () => invoke('restore_plugin_copy', { id: backup.id, dawClosed: true }),
    );
  }

  scanButton.addEventListener('click', scan);
  return { scan, render, state: () => ({ ...state }) };
}
