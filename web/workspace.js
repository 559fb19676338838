// The workspace module: page navigation for the whole page (rail entries, `data-go` elements and
// the account button) and the pages that are not the plugin library. Mounted once by main.js;
// runs on the page's script thread. It never calls a plugin operation itself: installs reach it
// only through the `install` function it is given.

const SHARED_PANES = { updates: 'plugins' };

/**
 * Binds the navigation and answers the workspace operations. `doc` defaults to the page's
 * document; the other inputs are the page functions listed in main.js.
 */
export function mountWorkspace(options = {}) {
  const doc = options.document ?? document;
  const navigateLibrary = typeof options.navigateLibrary === 'function' ? options.navigateLibrary : () => {};
  let page = 'home';

  /** Shows the page: marks its rail entry, shows its pane and hands it to the library side. */
  function go(target) {
    const next = typeof target === 'string' && target !== '' ? target : 'home';
    page = next;
    const account = doc.getElementById('acct');
    if (account) {
      if (next === 'account') account.setAttribute('aria-current', 'page');
      else account.removeAttribute('aria-current');
    }
    for (const entry of doc.querySelectorAll('.navi')) {
      const on = entry.dataset.tab === next;
      entry.classList.toggle('active', on);
      if (on) entry.setAttribute('aria-current', 'page');
      else entry.removeAttribute('aria-current');
    }
    const paneId = `tab-${SHARED_PANES[next] ?? next}`;
    for (const pane of doc.querySelectorAll('.pane')) pane.classList.toggle('active', pane.id === paneId);
    navigateLibrary(next);
  }

  for (const entry of doc.querySelectorAll('.navi')) {
    entry.addEventListener('click', () => go(entry.dataset.tab));
  }
  doc.getElementById('acct')?.addEventListener('click', () => go('account'));
  // Delegated, so that `data-go` elements drawn later by any page navigate too.
  doc.addEventListener('click', (event) => {
    const origin = event.target instanceof Element ? event.target.closest('[data-go]') : null;
    if (origin && !origin.closest('.navi')) go(origin.getAttribute('data-go'));
  });

  return {
    go,
    page: () => page,
    // The page drawings below arrive with the Betas, Account, Tools and Settings pages.
    refresh() {},
    showPlugin() {},
    refreshAccess() {},
    refreshPreferences() {},
  };
}
