// The workspace module: page navigation for the whole page (rail entries, `data-go` elements and
// the account button) and the pages that are not the plugin library. Mounted once by main.js;
// runs on the page's script thread. It never calls a plugin operation itself: installs reach it
// only through the `install` function it is given. The Betas page is drawn by betas-page.js.

import { mountBetasPage } from './betas-page.js?v=hub-036';
import { mountPluginDetail } from './plugin-detail.js?v=hub-036';
import { mountAccountPage } from './account-page.js?v=hub-036';
import { mountSetupChecklist, setupCompleted } from './setup-checklist.js?v=hub-036';
import { companionTools } from './tool-catalog.js?v=hub-036';
import { renderCompanionTools, renderSensorReadings } from './tools-page.js?v=hub-036';

const SHARED_PANES = { updates: 'plugins' };

export const SENSOR_POLL_MS = 1500;
const SERVICE_LABELS = { off: 'Off', starting: 'Starting', running: 'Running', unavailable: 'Unavailable', error: 'Needs attention' };
const KEEP_ONE_FORMAT = 'Keep at least one plugin format selected.';
const LOAD_FAILED = 'Could not load settings. Reopen Settings to try again.';
const PREFERENCES_SAVED = 'Preferences saved.';
const LOCATION_SAVED = 'Install location saved. Existing files have not been moved.';

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error ?? '');
}

/** The label of a sensor-service status; an unknown status reads "Off". */
export function serviceLabel(status) {
  return Object.prototype.hasOwnProperty.call(SERVICE_LABELS, status) ? SERVICE_LABELS[status] : 'Off';
}

/**
 * Binds the navigation and answers the workspace operations. `doc` defaults to the page's
 * document; the other inputs are the page functions listed in main.js.
 */
export function mountWorkspace(options = {}) {
  const doc = options.document ?? document;
  const navigateLibrary = typeof options.navigateLibrary === 'function' ? options.navigateLibrary : () => {};
  const invoke = typeof options.invoke === 'function' ? options.invoke : () => Promise.reject(new Error('no back end'));
  const busy = typeof options.busy === 'function' ? options.busy : () => false;
  const toast = typeof options.toast === 'function' ? options.toast : () => {};
  const onFormats = typeof options.onFormats === 'function' ? options.onFormats : () => {};
  // Holds the page's busy rule while a folder changes, so nothing is queued against a changing folder.
  const setLocationPending = typeof options.setLocationPending === 'function' ? options.setLocationPending : () => {};
  const win = options.window ?? globalThis.window;
  const $ = (id) => doc.getElementById(id);
  const getSession = typeof options.getSession === 'function' ? options.getSession : () => null;
  const signIn = typeof options.signIn === 'function' ? options.signIn : () => {};
  let page = 'home';
  // Settings: the last hub preferences, the sensor state, and whether a save or folder change runs.
  let preferences = null;
  let service = null;
  let preferenceBusy = false;
  // The Betas page; known issues arrive through `issuesFor` (none without it).
  const betas = mountBetasPage({
    document: doc,
    invoke,
    getSession: options.getSession,
    signIn: options.signIn,
    busy,
    install: options.install,
    navigate: (target) => go(target),
    plugins: options.plugins,
    issuesFor: options.issuesFor,
    shown: () => page === 'betas',
  });

  const settingsSay = (text) => {
    const line = $('settingsFeedback');
    if (line) line.textContent = text;
  };

  /** Renders a sensor-service state into the Settings switch, the status lines and the rail tag. */
  function showService(state) {
    service = state && typeof state === 'object' ? state : null;
    const label = serviceLabel(service?.status);
    for (const id of ['serviceTag', 'toolsServiceState']) {
      const node = $(id);
      if (node) node.textContent = label;
    }
    const toggle = $('vantrelEnabled');
    if (toggle) toggle.checked = service?.enabled === true;
    const detail = typeof service?.detail === 'string' && service.detail !== '' ? service.detail : 'No sensors are being read.';
    for (const id of ['serviceDetail', 'serviceSettingsDetail']) {
      const node = $(id);
      if (node) node.textContent = detail;
    }
    renderSensorReadings(doc, $('sensorReadings'), service);
    syncBusy();
  }

  /** The disabled state of the Settings controls and the beta install buttons. */
  function syncBusy() {
    const held = busy() || preferenceBusy;
    for (const id of ['settingsPick', 'settingsReset', 'defaultVst3', 'defaultAu']) {
      const node = $(id);
      if (node) node.disabled = held;
    }
    const toggle = $('vantrelEnabled');
    if (toggle) toggle.disabled = service?.supported !== true || preferenceBusy;
    betas.syncButtons();
  }

  function showFormats(formats) {
    const vst3 = $('defaultVst3');
    if (vst3) vst3.checked = Array.isArray(formats) && formats.includes('vst3');
  }

  /** Reads the hub preferences and the install folder into the Settings page. */
  async function loadPreferences() {
    try {
      const loaded = await invoke('get_hub_preferences');
      preferences = loaded;
      onFormats(loaded?.formats);
      showFormats(loaded?.formats);
      showService(loaded?.service);
      const where = await invoke('get_install_location');
      const line = $('settingsLocation');
      if (line) line.textContent = `${where?.path ?? ''}${where?.custom === true ? '' : ' (default)'}`;
      const reset = $('settingsReset');
      if (reset) reset.hidden = where?.custom !== true;
    } catch (error) {
      settingsSay(errorText(error) || LOAD_FAILED);
      syncBusy();
      return false;
    }
    syncBusy();
    return true;
  }

  async function savePreferences(formats, vantrelEnabled) {
    if (preferenceBusy) return;
    preferenceBusy = true;
    syncBusy();
    try {
      const saved = await invoke('set_hub_preferences', { formats, vantrelEnabled });
      preferences = saved;
      onFormats(saved?.formats);
      showService(saved?.service);
      settingsSay(PREFERENCES_SAVED);
    } catch (error) {
      settingsSay(errorText(error));
      if (preferences) {
        showFormats(preferences.formats);
        showService(preferences.service);
      }
    } finally {
      preferenceBusy = false;
      syncBusy();
    }
  }

  /** "Change" (pick_install_location) and "Use default" (reset_install_location). */
  async function location(command) {
    if (busy() || preferenceBusy) return;
    preferenceBusy = true;
    setLocationPending(true);
    syncBusy();
    try {
      const answer = await invoke(command);
      if (command === 'pick_install_location' && answer === null) return;
      // The saved sentence only after a good reload; a failed reload keeps its own sentence.
      if (await loadPreferences()) settingsSay(LOCATION_SAVED);
    } catch (error) {
      settingsSay(errorText(error));
    } finally {
      preferenceBusy = false;
      setLocationPending(false);
      syncBusy();
    }
  }

  function bindSettings() {
    $('defaultVst3')?.addEventListener('change', (event) => {
      const formats = $('defaultVst3')?.checked ? ['vst3'] : [];
      if (formats.length === 0) {
        settingsSay(KEEP_ONE_FORMAT);
        event.target.checked = true;
        return;
      }
      void savePreferences(formats, service?.enabled === true);
    });
    $('vantrelEnabled')?.addEventListener('change', (event) => {
      const formats = Array.isArray(preferences?.formats) && preferences.formats.length > 0 ? preferences.formats : ['vst3'];
      void savePreferences(formats, event.target.checked === true);
    });
    $('settingsPick')?.addEventListener('click', () => void location('pick_install_location'));
    $('settingsReset')?.addEventListener('click', () => void location('reset_install_location'));
    $('settingsOpen')?.addEventListener('click', () => {
      invoke('open_install_location').catch((error) => toast(errorText(error)));
    });
  }

  // The sensor poll: only while Tools or Settings is shown; ended when the page goes away for good.
  // Each call takes a number, so that a late answer never replaces the state of a newer one.
  function startSensorPoll() {
    const setTimer = options.setInterval ?? ((fn, ms) => setInterval(fn, ms));
    const clearTimer = options.clearInterval ?? ((id) => clearInterval(id));
    let pollRequest = 0;
    let pollShown = 0;
    const timer = setTimer(() => {
      if (page !== 'tools' && page !== 'settings') return;
      const request = ++pollRequest;
      invoke('get_vantrel_service').then(
        (state) => {
          if (request < pollShown) return;
          pollShown = request;
          showService(state);
        },
        () => {},
      );
    }, SENSOR_POLL_MS);
    win?.addEventListener?.('pagehide', (event) => {
      if (!event || event.persisted !== true) clearTimer(timer);
    });
  }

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
    if (next === 'settings' || next === 'tools') void loadPreferences();
    if (next === 'betas') void betas.render();
    if (next === 'account') accountPage.render();
  }

  const accountPage = mountAccountPage({
    document: doc,
    invoke,
    getSession,
    signIn,
    signOut: options.signOut,
    refresh: () => refresh(),
    plugins: options.plugins,
    openUrl: options.openUrl,
    toast,
    diagnostics: options.diagnostics,
    shown: () => page === 'account',
  });
  // Local storage, read on each use: even reaching it can throw where the web view blocks it.
  const storage = () => options.storage ?? win.localStorage;
  const setupStorage = {
    getItem: (key) => storage().getItem(key),
    setItem: (key, value) => storage().setItem(key, value),
  };
  const setup = mountSetupChecklist({
    document: doc,
    storage: setupStorage,
    getSession,
    signIn,
    loadPreferences,
    preferencesRead: () => preferences !== null,
    formats: () => preferences?.formats,
    go,
    turn: options.turn,
  });

  const detail = mountPluginDetail({ ...options, document: doc, invoke, toast, busy, go });

  /**
   * The re-draw after a library or activity render: the busy rule (beta buttons and Settings
   * controls), then the Betas or Account page when what it was drawn from changed.
   */
  function refresh() {
    syncBusy();
    detail.refresh();
    betas.refresh();
    if (page === 'account' && accountPage.stale()) accountPage.render();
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

  // A newer known-issues list: the Betas page forgets what it was drawn from.
  doc.addEventListener('known-issues-updated', () => {
    betas.forget();
    if (page === 'betas') void betas.render();
  });

  bindSettings();
  $('openSetup')?.addEventListener('click', () => void setup.showSetup());
  renderCompanionTools({ document: doc, container: $('companionTools'), catalog: options.companionTools ?? companionTools, openUrl: options.openUrl ?? (() => {}) });
  renderSensorReadings(doc, $('sensorReadings'), null);
  startSensorPoll();
  // The first desktop start greets the user with the setup checklist (which reads the preferences itself).
  if (options.isDesktop === true && !setupCompleted(setupStorage)) void setup.showSetup();
  else void loadPreferences();

  return {
    go,
    page: () => page,
    refresh,
    showPlugin: (row) => detail.show(row),
    refreshAccess() {
      accountPage.forget();
      if (page === 'account') accountPage.render();
      if (page === 'betas') void betas.render();
    },
    showSetup: () => setup.showSetup(),
    refreshPreferences: loadPreferences,
    showService,
    syncBusy,
  };
}
