// The Hub updates card: the controller that checks for and installs the Hub's own update, and the
// card that shows its states. One check at a time and none during an install; `hub-update` events
// are shown as they arrive, a call's own result last. While an install runs the page's Hub-updating
// flag holds, so no plugin operation can start; the back end enforces the same interlock.

import { mountUpdateNotice } from './update-notice.js';

export const CHECK_INTERVAL_MS = 21_600_000;
export const FOCUS_RECHECK_MS = 3_600_000;

const CHECKING_DETAIL = 'Checking for Hub updates…';
const CHECK_FAILED = 'Could not check for Hub updates. Check your connection and try again.';
const BUSY_REFUSAL = 'Wait for plugin activity to finish before updating the Hub.';
const PREVIEW_DETAIL = 'Hub updates are available in the desktop app. Browser preview does not install updates.';
const UPDATING_PHASES = new Set(['downloading', 'installing', 'restarting']);
const LOCKED_PHASES = new Set(['checking', 'downloading', 'installing', 'restarting']);

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error ?? '');
}

/**
 * The update controller. `onState` receives a copy of every accepted state; `onBusy` is called with
 * true while an install of this controller runs (and false after it); `busy` is the page's busy rule.
 */
export function createUpdateController(options = {}) {
  const invoke = options.invoke;
  const busy = typeof options.busy === 'function' ? options.busy : () => false;
  const onState = typeof options.onState === 'function' ? options.onState : () => {};
  const onBusy = typeof options.onBusy === 'function' ? options.onBusy : () => {};
  let state = { phase: 'idle', detail: 'Check for Hub updates.' };
  let checking = false;
  let installing = false;

  function accept(next) {
    state = { ...(next ?? {}) };
    onState({ ...state });
    return { ...state };
  }

  async function check() {
    if (checking || installing) return { ...state };
    checking = true;
    accept({ ...state, phase: 'checking', detail: CHECKING_DETAIL });
    const before = { ...state };
    let next;
    try {
      next = await invoke('check_hub_update');
    } catch {
      next = { ...before, phase: 'error', detail: CHECK_FAILED };
    }
    // The flag drops before the result is shown, so the card unlocks only once this call is over:
    // the state event of a check can arrive before the call's own answer.
    checking = false;
    return accept(next);
  }

  async function install() {
    if (installing) return { ...state };
    if (busy()) throw new Error(BUSY_REFUSAL);
    installing = true;
    onBusy(true);
    try {
      return accept(await invoke('install_hub_update'));
    } catch (error) {
      const sentence = errorText(error);
      accept({ ...state, phase: 'error', detail: sentence });
      // The back end's sentence itself: only the page's own refusal reads "Error: …".
      throw sentence;
    } finally {
      installing = false;
      onBusy(false);
    }
  }

  return {
    get state() {
      return { ...state };
    },
    /** True while a check call of this controller is outstanding. */
    get checking() {
      return checking;
    },
    accept,
    check,
    install,
  };
}

/**
 * Wires the card, the post-update notice and the listeners, and returns the controller. In the
 * browser preview the card only says that updates belong to the desktop app.
 */
export function mountHubUpdates(options = {}) {
  const doc = options.document ?? globalThis.document;
  const win = options.window ?? globalThis.window;
  const invoke = options.invoke;
  const isDesktop = options.isDesktop === true;
  const setUpdating = typeof options.setUpdating === 'function' ? options.setUpdating : () => {};
  const toast = typeof options.toast === 'function' ? options.toast : () => {};
  const listen = typeof options.listen === 'function' ? options.listen : null;
  const now = options.now ?? (() => Date.now());
  const setTimer = options.setInterval ?? ((fn, ms) => setInterval(fn, ms));
  const formatTime = options.formatTime ?? ((seconds) => new Date(seconds * 1000).toLocaleString());
  const $ = (id) => doc.getElementById(id);
  const notice = isDesktop
    ? mountUpdateNotice({
        document: doc,
        ...(options.storage !== undefined ? { storage: options.storage } : {}),
        ...(options.turn !== undefined ? { turn: options.turn } : {}),
      })
    : null;
  let lastSettledAt = 0;
  let installPressed = false;

  function show(state) {
    const phase = state.phase;
    setUpdating(installPressed || UPDATING_PHASES.has(phase));
    const status = $('hubUpdateStatus');
    if (status) status.textContent = state.detail ?? '';
    const current = typeof state.current_version === 'string' && state.current_version !== '' ? state.current_version : null;
    const running = $('hubRunningVersion');
    if (running) running.textContent = current ? `v${current}` : '—';
    if (current) {
      const rail = $('appVer');
      if (rail) rail.textContent = `v${current}`;
      notice?.show(current);
    }
    const checked = $('hubUpdateChecked');
    if (checked) {
      checked.textContent =
        typeof state.checked_at === 'number' ? `Last checked ${formatTime(state.checked_at)}` : 'Not checked this session';
    }
    const notes = $('hubUpdateNotes');
    if (notes) {
      const text = typeof state.notes === 'string' ? state.notes : '';
      notes.textContent = text;
      notes.hidden = text === '';
    }
    const installButton = $('hubUpdateInstall');
    const checkButton = $('hubUpdateCheck');
    const version = typeof state.version === 'string' && state.version !== '' ? state.version : null;
    if (installButton) {
      installButton.hidden = !version;
      installButton.textContent = version ? `Install Hub v${version}` : 'Install update';
    }
    // A check of this page still waiting for its answer keeps the card locked, whatever an event says:
    // a second check pressed meanwhile would be dropped.
    const locked = !isDesktop || LOCKED_PHASES.has(phase) || controller.checking;
    if (installButton) installButton.disabled = locked;
    if (checkButton) checkButton.disabled = locked;
    const progress = $('hubUpdateProgress');
    if (progress) {
      progress.hidden = phase !== 'downloading';
      if (phase === 'downloading' && typeof state.total === 'number' && state.total > 0) {
        progress.max = state.total;
        progress.value = typeof state.downloaded === 'number' ? state.downloaded : 0;
      } else {
        progress.removeAttribute('value');
      }
    }
    if (phase !== 'checking') lastSettledAt = now();
  }

  const controller = createUpdateController({
    invoke,
    busy: options.busy,
    onState: show,
    onBusy: (on) => {
      installPressed = on;
      setUpdating(on || UPDATING_PHASES.has(controller.state.phase));
    },
  });

  async function pressInstall() {
    notice?.prepare(controller.state);
    try {
      await controller.install();
    } catch (error) {
      notice?.failed();
      toast(error instanceof Error ? String(error) : errorText(error));
    }
  }

  $('hubUpdateCheck')?.addEventListener('click', () => void controller.check());
  $('hubUpdateInstall')?.addEventListener('click', () => void pressInstall());

  if (!isDesktop) {
    controller.accept({ phase: 'preview', detail: PREVIEW_DETAIL });
    return controller;
  }

  if (listen) {
    const subscribe = (name, handler) => {
      try {
        Promise.resolve(listen(name, handler)).catch(() => {});
      } catch {
        // a listener that cannot be registered is ignored
      }
    };
    // Each handler receives the event record {event, payload}.
    subscribe('hub-update', (event) => controller.accept(event?.payload));
    subscribe('hub-check-update', () => void controller.check());
    subscribe('desktop-warning', (event) => {
      const payload = event?.payload;
      toast(typeof payload === 'string' ? payload : String(payload ?? ''));
    });
  }

  Promise.resolve()
    .then(() => invoke('get_hub_update'))
    .then(
      (state) => controller.accept(state),
      () => {},
    )
    .finally(() => void controller.check());
  setTimer(() => void controller.check(), CHECK_INTERVAL_MS);
  win?.addEventListener('focus', () => {
    if (now() - lastSettledAt > FOCUS_RECHECK_MS) void controller.check();
  });
  return controller;
}
