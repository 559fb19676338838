// The Desktop behaviour card: start at login, start in the tray, keep running in the tray. The back
// end owns the login entry and the settings file; the card shows what it answered and sends all
// three boxes at once, one save at a time. The boxes stay locked until the first read has
// answered, so that the markup's unticked boxes are never sent over the saved choices. Without a
// tray the two tray choices are sent as off: the back end refuses them on, and a saved "on" left
// from a start with a tray would otherwise make every change, "Start at login" too, fail.

const PREVIEW_TEXT = 'Desktop preferences are available in the installed Hub.';
const READY_TEXT = 'Startup and background behavior are optional.';
const NO_TRAY_TEXT = 'Tray icon unavailable; the Hub will stay visible.';
const READ_FAILED_PREFIX = 'Could not read desktop preferences. ';
const SAVED_TEXT = 'Desktop preferences saved.';

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error ?? '');
}

/** Wires the three boxes; returns a small handle whose `state()` the tests read. */
export function mountDesktopSettings(options = {}) {
  const doc = options.document ?? globalThis.document;
  const invoke = options.invoke;
  const isDesktop = options.isDesktop === true;
  const $ = (id) => doc.getElementById(id);
  const boxes = { login: $('startAtLogin'), minimized: $('startMinimized'), tray: $('closeToTray') };
  let prefs = null;
  let pending = false;
  let readFailed = false;

  const say = (text) => {
    const line = $('desktopFeedback');
    if (line) line.textContent = text;
  };

  function render() {
    const locked = !isDesktop || pending || readFailed || prefs === null;
    const noTray = prefs ? prefs.tray_available !== true : false;
    if (boxes.login) boxes.login.disabled = locked;
    if (boxes.minimized) boxes.minimized.disabled = locked || noTray;
    if (boxes.tray) boxes.tray.disabled = locked || noTray;
    if (prefs) {
      if (boxes.login) boxes.login.checked = prefs.start_at_login === true;
      if (boxes.minimized) boxes.minimized.checked = prefs.start_minimized === true;
      if (boxes.tray) boxes.tray.checked = prefs.close_to_tray === true;
    }
  }

  async function change() {
    if (pending || prefs === null) return;
    pending = true;
    const tray = prefs?.tray_available === true;
    const wanted = {
      startAtLogin: boxes.login?.checked === true,
      startMinimized: tray && boxes.minimized?.checked === true,
      closeToTray: tray && boxes.tray?.checked === true,
    };
    render();
    try {
      prefs = await invoke('set_desktop_preferences', wanted);
      say(SAVED_TEXT);
    } catch (error) {
      say(errorText(error));
    } finally {
      pending = false;
      render();
    }
  }

  for (const box of Object.values(boxes)) box?.addEventListener('change', () => void change());

  const ready = (async () => {
    render();
    if (!isDesktop) {
      say(PREVIEW_TEXT);
      return;
    }
    try {
      prefs = await invoke('get_desktop_preferences');
      render();
      say(prefs.tray_available === true ? READY_TEXT : NO_TRAY_TEXT);
    } catch (error) {
      readFailed = true;
      render();
      say(READ_FAILED_PREFIX + errorText(error));
    }
  })();

  return { ready, state: () => ({ prefs, pending }) };
}
