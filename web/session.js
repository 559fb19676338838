// The account session of the page: the stored record, the gate `requireAuth`, the sign-in dialog
// (password and Google), sign-out, the renewals at start and on focus, and the account button.
// Mounted once by main.js with what it needs, so its rules run under Node with fakes. Runs on the
// page's script thread; overlapping answers are ordered by checks on the stored record, never by
// locks. Texts from commands are always set as text.
//
// NOTE: the record (its refresh token included) lives in the web view's local storage, as the
// stored data of earlier versions and the rest of the page expect; sign-out is local only.

export const SESSION_KEY = 'ostv_session';
export const SIGNING_IN = 'Signing in…';
export const OPENING_GOOGLE = 'Opening Google sign-in in your browser…';
export const GOOGLE_ON_WEBSITE = 'Sign in with Google on the website.';
export const CONTINUE_WITH_GOOGLE = 'Continue with Google';
// While a Google sign-in waits for the browser (the Hub gives it up to 3 minutes), its button says so,
// and a sign-in dialog opened meanwhile tells why the button is disabled.
export const GOOGLE_WAITING = 'Waiting for your browser…';
export const GOOGLE_STILL_WAITING =
  'An earlier Google sign-in is still waiting for your browser. Finish it there, or try again once it stops waiting (up to 3 minutes).';
export const PREVIEW_NOT_SET_UP = 'Sign-in is not set up for this preview.';
export const SIGN_IN_FAILED = 'Sign in failed';

const SIGN_OUT_PATTERNS = ['refresh token', 'invalid', 'validation_failed', 'expired', 'bad_jwt', '401', '400'];
const PUBLISHABLE_KEY = /^sb_publishable_[A-Za-z0-9_]{31}$/;

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

/** Whether a renewal failure at start ends the session: an account refusal, not a lost network. */
export function renewalSignsOut(message) {
  const text = errorText(message).toLowerCase();
  if (text.includes('network')) return false;
  return SIGN_OUT_PATTERNS.some((pattern) => text.includes(pattern));
}

/** Whether the preview can post a password sign-in: an https address and a well-formed key. */
export function previewSignInReady(settings) {
  const url = textOf(settings?.accountUrl);
  let https = false;
  try {
    https = new URL(url).protocol === 'https:' && !url.endsWith('/');
  } catch {
    https = false;
  }
  return https && PUBLISHABLE_KEY.test(textOf(settings?.accountKey));
}

/**
 * Mounts the session. Options: `invoke`, `isDesktop`, `storage` (local-storage like, or null),
 * `document` (or null under Node), `openUrl`, `settings` ({ siteOrigin, accountUrl, accountKey }),
 * `fetch` (the preview's sign-in), `load` (the catalog load, awaited after a sign-in), `onSignedOut`
 * (drops the beta rows), `renderLibrary`, `workspace` (a getter of the workspace operations),
 * `setTimer`, `sheets` (the page's sheet layer, modal-sheet.js) and `turn` (the page's modal turn,
 * modal-turn.js).
 *
 * After a sign-in the session holds the turn from the moment the dialog closes until the action
 * that waited for the sign-in has run: the library reloads in between, and no dialog that waits
 * its turn may open in that gap, above or below what the action opens.
 */
export function mountSession(options = {}) {
  const invoke = options.invoke;
  const isDesktop = options.isDesktop === true;
  const storage = options.storage ?? null;
  const doc = options.document ?? null;
  const openUrl = options.openUrl ?? (() => false);
  const settings = options.settings ?? {};
  const fetchFn = options.fetch ?? (typeof fetch === 'function' ? fetch : null);
  const load = options.load ?? (() => Promise.resolve());
  const onSignedOut = options.onSignedOut ?? (() => {});
  const renderLibrary = options.renderLibrary ?? (() => {});
  const workspace = options.workspace ?? (() => null);
  const setTimer = options.setTimer ?? setTimeout;
  const sheets = options.sheets ?? {
    open: (sheet) => void (sheet.hidden = false),
    close: (sheet) => void (sheet.hidden = true),
  };
  const turn = options.turn ?? { hold() {}, release() {} };

  let pendingAfterAuth = null;
  let pendingDismiss = null;
  let handOvers = 0;
  // Counts every sign-in and sign-out: an answer or an action that began under an older count
  // belongs to a session that has ended.
  let sessionChanges = 0;
  // Set while auth_signin waits: Enter then sends nothing, as the disabled button does.
  let passwordWaiting = false;
  // Set while auth_google waits for the user's browser.
  let googleWaiting = false;
  // The one renewal in flight (start or focus), shared so that a rotated refresh token is sent once.
  let renewal = null;

  const $ = (id) => (doc ? doc.getElementById(id) : null);

  function getSession() {
    try {
      const text = storage?.getItem(SESSION_KEY);
      if (typeof text !== 'string') return null;
      const record = JSON.parse(text);
      if (!record || typeof record !== 'object') return null;
      const { access_token: access, refresh_token: refresh, email } = record;
      if (typeof access !== 'string' || typeof refresh !== 'string' || typeof email !== 'string') return null;
      return { access_token: access, refresh_token: refresh, email };
    } catch {
      return null;
    }
  }

  function setSession(record) {
    try {
      if (record) {
        storage?.setItem(
          SESSION_KEY,
          JSON.stringify({
            access_token: textOf(record.access_token),
            refresh_token: textOf(record.refresh_token),
            email: textOf(record.email),
          }),
        );
      } else {
        storage?.removeItem(SESSION_KEY);
      }
    } catch {
      // Storage refused: the page runs on, signed out at the next read.
    }
  }

  function isAuthed() {
    const session = getSession();
    return session !== null && session.access_token !== '';
  }

  function renderAccountButton() {
    const button = $('acct');
    if (button) {
      const session = isAuthed() ? getSession() : null;
      button.replaceChildren();
      const avatar = doc.createElement('span');
      avatar.className = session ? 'av on' : 'av';
      avatar.setAttribute('aria-hidden', 'true');
      const label = doc.createElement('span');
      label.className = 'al';
      label.append(doc.createTextNode(session ? session.email : 'Account'));
      const line = doc.createElement('small');
      line.textContent = session ? 'Manage account' : 'Sign in & access';
      label.append(line);
      button.append(avatar, label);
    }
    workspace()?.refresh?.();
  }

  function setMessage(text) {
    const line = $('aMsg');
    if (line) line.textContent = text;
  }

  /**
   * Opens the sign-in dialog; `action` runs after a successful sign-in, `dismissed` when the dialog
   * closes without one (or another sign-in request takes its place).
   */
  function openAuth(action, dismissed) {
    const replaced = pendingDismiss;
    pendingAfterAuth = typeof action === 'function' ? action : null;
    pendingDismiss = typeof dismissed === 'function' ? dismissed : null;
    replaced?.();
    setMessage(googleWaiting ? GOOGLE_STILL_WAITING : '');
    const email = $('aEmail');
    const password = $('aPass');
    if (email) email.value = '';
    if (password) password.value = '';
    const modal = $('authModal');
    if (modal) sheets.open(modal);
    setTimer(() => $('aEmail')?.focus(), 30);
  }

  function closeAuth() {
    const dismissed = pendingDismiss;
    pendingDismiss = null;
    pendingAfterAuth = null;
    const modal = $('authModal');
    if (modal) sheets.close(modal);
    dismissed?.();
  }

  /**
   * Runs `action` at once while signed in; otherwise opens the sign-in dialog, and after a
   * successful sign-in and the library's reload runs `resumed` (the action itself when not given),
   * which finds the page as the user has left it meanwhile. It runs only for the session that the
   * sign-in began and only when the user opened no dialog, sheet or wizard of their own meanwhile.
   */
  function requireAuth(action, resumed = action) {
    if (isAuthed()) return action();
    openAuth((handOver) => {
      if (handOver?.current() !== false) return resumed();
      return undefined;
    });
    return undefined;
  }

  /** Stores the record of a successful sign-in; the session that was (if any) has ended. */
  function beginSession(record) {
    sessionChanges += 1;
    setSession(record);
  }

  async function afterSignIn() {
    const next = pendingAfterAuth;
    // Signed in: the continuation follows, so the request was not dismissed.
    pendingDismiss = null;
    // A name of its own: a Google answer may land while an earlier sign-in's action still waits.
    const holder = `sign-in ${++handOvers}`;
    turn.hold(holder);
    const began = sessionChanges;
    let watch = null;
    try {
      closeAuth();
      // From here on the user may act on the page: what they open is their later choice.
      watch = turn.watchOpenings?.() ?? null;
      renderAccountButton();
      await load();
      const handOver = { current: () => began === sessionChanges && isAuthed() && !(watch?.opened() ?? false) };
      if (next) next(handOver);
    } finally {
      watch?.stop();
      turn.release(holder);
    }
  }

  async function previewSignIn(email, password) {
    if (!previewSignInReady(settings) || !fetchFn) throw new Error(PREVIEW_NOT_SET_UP);
    const response = await fetchFn(`${settings.accountUrl}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: settings.accountKey, 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password }),
    });
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (!response.ok) {
      const reason = [body?.error_description, body?.msg, body?.error].find((v) => typeof v === 'string' && v !== '');
      throw new Error(reason ?? SIGN_IN_FAILED);
    }
    if (typeof body?.access_token !== 'string' || body.access_token === '') throw new Error(SIGN_IN_FAILED);
    return body;
  }

  async function doSignIn() {
    if (passwordWaiting) return;
    const email = textOf($('aEmail')?.value).trim();
    const password = textOf($('aPass')?.value);
    if (email === '' || password === '') return;
    const go = $('aGo');
    if (go) go.disabled = true;
    passwordWaiting = true;
    setMessage(SIGNING_IN);
    const began = sessionChanges;
    try {
      const answer = isDesktop
        ? await invoke('auth_signin', { email, password })
        : await previewSignIn(email, password);
      // Another sign-in (or a sign-out) came first: this answer is late and changes nothing.
      if (began !== sessionChanges) return;
      const answered = isDesktop ? answer?.email : answer?.user?.email;
      beginSession({
        access_token: answer?.access_token,
        refresh_token: answer?.refresh_token,
        email: textOf(answered) || email,
      });
      await afterSignIn();
    } catch (error) {
      if (began === sessionChanges) setMessage(errorText(error));
    } finally {
      passwordWaiting = false;
      if (go) go.disabled = false;
    }
  }

  async function googleSignIn() {
    const siteOrigin = textOf(settings.siteOrigin);
    if (!isDesktop) {
      await openUrl(`${siteOrigin}/account`);
      setMessage(GOOGLE_ON_WEBSITE);
      return;
    }
    const button = $('aGoogle');
    const label = $('aGoogleLabel');
    if (button) button.disabled = true;
    if (label) label.textContent = GOOGLE_WAITING;
    googleWaiting = true;
    setMessage(OPENING_GOOGLE);
    const began = sessionChanges;
    try {
      const answer = await invoke('auth_google', {});
      // A password sign-in succeeded while the browser was waited for: it stays the session.
      if (began !== sessionChanges) return;
      beginSession({ access_token: answer?.access_token, refresh_token: answer?.refresh_token, email: answer?.email });
      await afterSignIn();
    } catch (error) {
      if (began === sessionChanges) setMessage(errorText(error));
    } finally {
      googleWaiting = false;
      if (button) button.disabled = false;
      if (label) label.textContent = CONTINUE_WITH_GOOGLE;
    }
  }

  async function signOut() {
    // Counted before the wait, so that nothing waiting for the old session runs in it.
    sessionChanges += 1;
    if (isDesktop) {
      try {
        await invoke('clear_beta_credentials', {});
      } catch {
        // The page signs out all the same.
      }
    }
    setSession(null);
    onSignedOut();
    renderAccountButton();
    renderLibrary();
  }

  /**
   * One renewal with the stored refresh token. Writes only while the stored record still holds the
   * token it sent, so a sign-out or a newer sign-in during the wait is never undone. `signOutOnRefusal`
   * is the start renewal's rule. Answers when done; never rejects.
   */
  async function renew(signOutOnRefusal) {
    const sent = getSession();
    if (!isDesktop || !sent || sent.refresh_token === '' || sent.access_token === '') return;
    try {
      const answer = await invoke('auth_refresh', { token: sent.refresh_token });
      if (getSession()?.refresh_token !== sent.refresh_token) return;
      const refresh = textOf(answer?.refresh_token);
      setSession({
        access_token: answer?.access_token,
        refresh_token: refresh !== '' ? refresh : sent.refresh_token,
        email: textOf(answer?.email) || sent.email,
      });
      renderAccountButton();
    } catch (error) {
      if (!signOutOnRefusal || !renewalSignsOut(error)) return;
      if (getSession()?.refresh_token !== sent.refresh_token) return;
      setSession(null);
      renderAccountButton();
    }
  }

  function shared(signOutOnRefusal) {
    if (renewal) return null;
    renewal = renew(signOutOnRefusal).finally(() => {
      renewal = null;
    });
    return renewal;
  }

  /** The renewal at start; the first catalog load waits for it. */
  function renewAtStart() {
    return shared(true) ?? renewal ?? Promise.resolve();
  }

  /** The renewal on focus: dropped while signed out or while a renewal runs. */
  async function renewOnFocus() {
    if (!isAuthed() || renewal) return;
    await shared(false);
    renderLibrary();
    workspace()?.refreshAccess?.();
  }

  function bind() {
    $('aClose')?.addEventListener('click', closeAuth);
    $('aGo')?.addEventListener('click', () => void doSignIn());
    $('aPass')?.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') void doSignIn();
    });
    $('aSignup')?.addEventListener('click', () => void openUrl(`${textOf(settings.siteOrigin)}/account?mode=signup`));
    $('aGoogle')?.addEventListener('click', () => void googleSignIn());
    if (typeof window !== 'undefined' && doc) {
      window.addEventListener('focus', () => void renewOnFocus());
      doc.addEventListener('visibilitychange', () => {
        if (doc.visibilityState === 'visible') void renewOnFocus();
      });
    }
  }

  bind();

  return {
    getSession,
    setSession,
    isAuthed,
    requireAuth,
    openAuth,
    closeAuth,
    signOut,
    doSignIn,
    googleSignIn,
    renderAccountButton,
    renewAtStart,
    renewOnFocus,
  };
}
