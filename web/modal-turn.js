// One modal at a time. A view that will open a modal dialog soon, or has handed the user over to
// another one and expects them back (the setup checklist while its sign-in runs, the session from
// a sign-in until the action that waited for it has run), holds the turn; a view that may wait
// (the setup checklist, the post-update notice) asks to be called when nobody else holds it and no
// modal dialog or sheet is open. Runs on the page's script thread.

/** Whether a modal `dialog` or a shown `.modal` sheet covers the page. */
export function modalOpen(doc) {
  if (typeof doc?.querySelectorAll !== 'function') return false;
  for (const dialog of doc.querySelectorAll('dialog')) {
    if (!dialog.open) continue;
    try {
      if (dialog.matches(':modal')) return true;
    } catch {
      return true;
    }
  }
  for (const sheet of doc.querySelectorAll('.modal')) if (!sheet.hidden) return true;
  return false;
}

/**
 * Notes every modal that opens from now on: a `dialog` that gains `open`, a `.modal` sheet that
 * loses `hidden`. `opened()` answers whether one did, even one that has closed again, or whether
 * one is open now; `stop()` ends the watch.
 */
export function watchOpenings(doc) {
  const Observer = globalThis.MutationObserver;
  let seen = false;
  const note = (records) => {
    for (const record of records) {
      const node = record.target;
      if (record.attributeName === 'open' && node.localName === 'dialog' && record.oldValue === null) seen = true;
      if (record.attributeName === 'hidden' && node.classList?.contains('modal') && record.oldValue !== null) seen = true;
    }
  };
  let observer = null;
  if (Observer && doc?.documentElement) {
    observer = new Observer(note);
    observer.observe(doc.documentElement, { subtree: true, attributes: true, attributeFilter: ['open', 'hidden'], attributeOldValue: true });
  }
  return {
    opened() {
      if (observer) note(observer.takeRecords());
      return seen || modalOpen(doc);
    },
    stop() {
      observer?.disconnect();
      observer = null;
    },
  };
}

/**
 * The page's turn. `hold(name)` and `release(name)` mark a view as holding it;
 * `whenFree(callback, own)` calls the callback once no view but `own` holds the turn and no modal
 * is open, synchronously when that holds already. Waiters are called one by one, the earliest
 * that may go first, each after checking again, so one that opens a dialog keeps the next waiting.
 */
export function createModalTurn(doc = globalThis.document) {
  const holders = new Set();
  const waiters = [];
  const Observer = globalThis.MutationObserver;
  let observer = null;

  const free = (own) => (holders.size === 0 || (holders.size === 1 && holders.has(own))) && !modalOpen(doc);

  function watch(on) {
    if (!Observer || !doc?.documentElement) return;
    if (on && !observer) {
      observer = new Observer(() => settle());
      observer.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open', 'hidden'] });
    } else if (!on && observer) {
      observer.disconnect();
      observer = null;
    }
  }

  function settle() {
    // The first waiter that may go goes; the rest are checked again after it, from the start.
    for (let i = 0; i < waiters.length; ) {
      if (free(waiters[i].own)) {
        const [waiter] = waiters.splice(i, 1);
        waiter.callback();
        i = 0;
      } else {
        i += 1;
      }
    }
    watch(waiters.length > 0);
  }

  return {
    hold(name) {
      holders.add(name);
    },
    release(name) {
      if (holders.delete(name)) settle();
    },
    whenFree(callback, own) {
      waiters.push({ callback, own });
      settle();
    },
    watchOpenings: () => watchOpenings(doc),
  };
}
