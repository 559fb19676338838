// One modal at a time. A view that will open a modal dialog soon, or has handed the user over to
// another one and expects them back (the setup checklist while its sign-in runs), holds the turn;
// a view that may wait (the post-update notice) asks to be called when nobody holds it and no modal
// dialog or sheet is open. Runs on the page's script thread.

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
 * The page's turn. `hold(name)` and `release(name)` mark a view as holding it; `whenFree(callback)`
 * calls the callback once the turn is free, synchronously when it is free already. Waiters are
 * called one by one, each after checking again, so one that opens a dialog keeps the next waiting.
 */
export function createModalTurn(doc = globalThis.document) {
  const holders = new Set();
  const waiters = [];
  const Observer = globalThis.MutationObserver;
  let observer = null;

  const free = () => holders.size === 0 && !modalOpen(doc);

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
    while (waiters.length > 0 && free()) waiters.shift()();
    watch(waiters.length > 0);
  }

  return {
    hold(name) {
      holders.add(name);
    },
    release(name) {
      if (holders.delete(name)) settle();
    },
    whenFree(callback) {
      waiters.push(callback);
      settle();
    },
  };
}
