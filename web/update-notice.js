// The post-update notice: at the first start of a Hub version, a dialog says what changed. The
// pending receipt (written just before an install) carries the notes of the version being
// installed; the acknowledgement remembers the last version whose notice was closed. Every storage
// access swallows its failure, so a blocked storage never stops the start; the notice then simply
// shows again next time. The notice waits its turn: it opens only once no other modal dialog is
// open and no view holds the turn (the setup checklist of a first start comes first).

import { createModalTurn } from './modal-turn.js?v=hub-036';

export const updateNoticeKeys = Object.freeze({
  ack: 'ostrevan_hub_update_ack',
  pending: 'ostrevan_hub_pending_update',
});

/** Built-in release notes per version; lines are separated by line breaks. */
export const releaseNotes = Object.freeze({
  '0.3.7': [
    'Plugin cleanup in Tools: find duplicate copies, historical names and installation locations.',
    'Review identical duplicates before moving them to reversible quarantine.',
    'Known issues now appear beside affected plugins and can be updated remotely.',
  ].join('\n'),
  '0.3.6': [
    'One Windows approval covers an install or update batch.',
    'Fixed Windows installation error 10035.',
    'Update summaries stay open until you close them.',
  ].join('\n'),
});

const FALLBACK_NOTES = 'This Hub version is installed. Open Settings to check for future updates.';

const text = (value) => (typeof value === 'string' ? value : '');

/**
 * The notice to show for the running `version`, given the stored acknowledgement and receipt, or
 * null. A receipt counts only when it names this version as its target.
 */
export function updateNoticeFor(version, ack, pending) {
  const running = text(version);
  const acknowledged = text(ack);
  if (running === '' || running === acknowledged) return null;
  const receipt = pending && typeof pending === 'object' && text(pending.to) === running ? pending : null;
  const from = receipt && text(receipt.from) !== '' ? text(receipt.from) : acknowledged !== '' ? acknowledged : null;
  const notes =
    receipt && text(receipt.notes) !== ''
      ? text(receipt.notes)
      : Object.prototype.hasOwnProperty.call(releaseNotes, running)
        ? releaseNotes[running]
        : FALLBACK_NOTES;
  return {
    version: running,
    from,
    title: receipt || acknowledged !== '' ? 'Hub updated' : 'What’s new',
    notes,
  };
}

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/**
 * Mounts the notice. `show(version)` opens it once per page load when there is something to say,
 * as soon as the page's modal turn (`turn`, see modal-turn.js) is free; `prepare(state)` stores the
 * receipt before an install; `failed()` removes it again.
 */
export function mountUpdateNotice(options = {}) {
  const doc = options.document ?? globalThis.document;
  const storage = 'storage' in options ? options.storage : defaultStorage();
  const turn = options.turn ?? createModalTurn(doc);
  let shownFor = null;

  const read = (key) => {
    try {
      return storage ? storage.getItem(key) : null;
    } catch {
      return null;
    }
  };
  const write = (key, value) => {
    try {
      storage?.setItem(key, value);
    } catch {
      // nothing to keep it in: the notice shows again next time
    }
  };
  const remove = (key) => {
    try {
      storage?.removeItem(key);
    } catch {
      // as above
    }
  };
  const readReceipt = () => {
    const raw = read(updateNoticeKeys.pending);
    if (typeof raw !== 'string') return null;
    try {
      const parsed = JSON.parse(raw);
      return parsed && typeof parsed === 'object' ? parsed : null;
    } catch {
      return null;
    }
  };

  function acknowledge(dialog, version) {
    write(updateNoticeKeys.ack, version);
    const receipt = readReceipt();
    if (receipt && text(receipt.to) === version) remove(updateNoticeKeys.pending);
    if (dialog.open) dialog.close();
    dialog.remove();
  }

  function show(version) {
    if (!doc || version === shownFor) return;
    const notice = updateNoticeFor(version, read(updateNoticeKeys.ack), readReceipt());
    if (!notice) return;
    shownFor = version;
    turn.whenFree(() => open(notice));
  }

  function open(notice) {
    const dialog = doc.createElement('dialog');
    dialog.className = 'hub-update-notice';
    dialog.setAttribute('aria-labelledby', 'hubNoticeTitle');
    const add = (parent, tag, className, content) => {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (content !== undefined) node.textContent = content;
      parent.append(node);
      return node;
    };
    add(dialog, 'p', 'eyebrow', 'OSTREVAN HUB');
    add(dialog, 'h1', '', notice.title).id = 'hubNoticeTitle';
    add(dialog, 'p', 'hub-notice-version', notice.from ? `v${notice.from} → v${notice.version}` : `Version ${notice.version}`);
    add(dialog, 'p', 'hub-notice-notes', notice.notes);
    const footer = add(dialog, 'div', 'hub-notice-footer');
    add(footer, 'span', '', 'Close when you’re finished reading.');
    const close = add(footer, 'button', 'b primary', 'Close');
    close.type = 'button';
    close.addEventListener('click', () => acknowledge(dialog, notice.version));
    // Escape acknowledges exactly as Close does; it never closes without storing.
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      acknowledge(dialog, notice.version);
    });
    doc.body.append(dialog);
    if (typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    else dialog.setAttribute('open', '');
    // The notice opens at its top: focusing Close (showModal does it too) scrolls long notes to
    // the button at their foot.
    close.focus({ preventScroll: true });
    dialog.scrollTop = 0;
  }

  function prepare(state) {
    write(
      updateNoticeKeys.pending,
      JSON.stringify({ from: text(state?.current_version), to: text(state?.version), notes: text(state?.notes) }),
    );
  }

  function failed() {
    remove(updateNoticeKeys.pending);
  }

  return { show, prepare, failed };
}
