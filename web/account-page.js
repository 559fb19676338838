// The Account page: the affiliate summary of the signed-in user (from the maker's partner service,
// passed through unaltered by `get_partner_summary`) and the support diagnostic that the user
// reviews and copies. Runs on the page's script thread; mounted once by the workspace. Nothing is
// sent anywhere while signed out, and the diagnostic leaves the page only when the user copies it.
// Texts from the partner service are always set as text, never as markup.
import { SITE_ORIGIN } from './settings.js?v=hub-036';

export const ACCOUNT_FAILED = 'Could not load your account. Check your connection and try again.';
const SIGNED_OUT_IDENTITY = 'Sign in to manage your account.';
const SIGNED_OUT_LINE = 'Sign in to see your referral link, promotional codes and commission totals.';
const COPIED = 'Copied to clipboard.';
const COPY_REFUSED = 'Copy was unavailable. Select and copy the text instead.';
const DIAGNOSTIC_FOOTNOTE =
  'Includes versions and latest installation results. Credentials are excluded; folder paths are optional. Nothing is sent automatically.';

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/**
 * The partner summary as the page keeps it: an answer that is not an object becomes the page's
 * error record, and an `error` that is not text (or is empty) reads as the page's own sentence.
 */
export function partnerRecord(answer) {
  if (!isRecord(answer)) return { error: ACCOUNT_FAILED };
  if (answer.error === undefined || answer.error === null) return answer;
  return { ...answer, error: typeof answer.error === 'string' && answer.error !== '' ? answer.error : ACCOUNT_FAILED };
}

/** The referral link of a summary, or null unless `refSlug` is non-empty text. */
export function referralLink(summary, origin = SITE_ORIGIN) {
  const slug = summary?.refSlug;
  return typeof slug === 'string' && slug !== '' ? `${origin}/?ref=${encodeURIComponent(slug)}` : null;
}

/** The promotional codes of a summary: only its text entries, in order. */
export function promotionCodes(summary) {
  return Array.isArray(summary?.codes) ? summary.codes.filter((code) => typeof code === 'string') : [];
}

/** A commission amount in US cents shown as dollars in the given locale; anything not a finite number counts as 0. */
export function dollars(cents, locale) {
  const value = typeof cents === 'number' && Number.isFinite(cents) ? cents : 0;
  return new Intl.NumberFormat(locale, { style: 'currency', currency: 'USD' }).format(value / 100);
}

/** The title, line and website button of a summary whose user is not yet an affiliate. */
export function applicationState(summary) {
  if (summary?.pending === true) return { title: 'Application under review', line: 'Your application is awaiting review.', button: null };
  if (summary?.accepted === true) {
    return {
      title: 'Finish affiliate setup',
      line: 'Your application was accepted. Complete payout setup on your account page.',
      button: 'Finish setup ↗',
    };
  }
  return {
    title: 'Affiliate program',
    line: 'Share Ostrevan with your audience. Apply through your account to join the affiliate program.',
    button: 'Apply on website ↗',
  };
}

/** What the Account page is drawn from: the access token and the slugs of all library rows. */
export function accountSignature(token, rows) {
  return JSON.stringify([token ?? null, (Array.isArray(rows) ? rows : []).map((row) => row?.slug ?? null)]);
}

/**
 * Mounts the Account page. Options: `document`, `invoke`, `getSession`, `signIn` (opens the sign-in
 * dialog with a continuation), `signOut`, `refresh` (the workspace's re-draw), `plugins`, `openUrl`,
 * `toast`, `diagnostics` (builds the support summary, given whether folder paths are included),
 * `shown` (whether the Account page is the one shown), `clipboard` and `locale`. Answers `render`,
 * `forget` (drops the partner summary) and `stale` (whether the signature changed since the last drawing).
 */
export function mountAccountPage(options = {}) {
  const doc = options.document ?? document;
  const invoke = options.invoke;
  const getSession = typeof options.getSession === 'function' ? options.getSession : () => null;
  const signIn = typeof options.signIn === 'function' ? options.signIn : () => {};
  const signOut = typeof options.signOut === 'function' ? options.signOut : () => Promise.resolve();
  const refresh = typeof options.refresh === 'function' ? options.refresh : () => {};
  const plugins = typeof options.plugins === 'function' ? options.plugins : () => [];
  const openUrl = typeof options.openUrl === 'function' ? options.openUrl : () => {};
  const toast = typeof options.toast === 'function' ? options.toast : () => {};
  const diagnostics = typeof options.diagnostics === 'function' ? options.diagnostics : () => ({});
  const shown = typeof options.shown === 'function' ? options.shown : () => false;
  const origin = options.siteOrigin ?? SITE_ORIGIN;
  const $ = (id) => doc.getElementById(id);

  let accountTab = 'affiliate';
  let partnerData = null;
  let loadedToken = null;
  let accountRequest = 0;
  // Requests in flight, by command and token, with the newest drawing that waits for each.
  const pendingAccount = new Map();
  let renderedAccount = null;
  let withPaths = false;

  const token = () => {
    const value = getSession()?.access_token;
    return typeof value === 'string' && value !== '' ? value : null;
  };

  const element = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const button = (text, onClick, className = 'b ghost') => {
    const node = element('button', className, text);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  };
  const card = (title, ...lines) => {
    const node = element('section', 'surface');
    node.append(element('h2', '', title));
    for (const line of lines) node.append(element('p', '', line));
    return node;
  };

  async function copy(text) {
    try {
      const clipboard = options.clipboard ?? doc.defaultView?.navigator?.clipboard;
      if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('no clipboard');
      await clipboard.writeText(text);
      toast(COPIED);
    } catch {
      toast(COPY_REFUSED);
    }
  }

  /**
   * Loads the partner summary for a token; one request per token at a time. A second ask while one
   * is in flight sends nothing but lets the answer draw for the newer drawing (a sign-out and a
   * sign-in back to the same user would otherwise leave the page loading).
   */
  async function fetchAccount(forToken) {
    const key = `get_partner_summary ${forToken}`;
    const asked = pendingAccount.has(key);
    pendingAccount.set(key, accountRequest);
    if (asked) return;
    let summary;
    try {
      summary = partnerRecord(await invoke('get_partner_summary', { token: forToken }));
    } catch {
      summary = { error: ACCOUNT_FAILED };
    }
    const request = pendingAccount.get(key);
    pendingAccount.delete(key);
    if (token() !== forToken) return;
    partnerData = summary;
    if (request === accountRequest && shown() && accountTab === 'affiliate') render();
  }

  function supportCard() {
    const node = card('Support', 'Review the diagnostic summary before copying it into a support request.');
    const option = element('label', 'diagnostic-option');
    const box = element('input');
    box.type = 'checkbox';
    box.checked = withPaths;
    option.append(box, ' Include installation folder paths');
    const preview = element('pre', 'diagnostic-preview');
    preview.tabIndex = 0;
    const fill = () => {
      preview.textContent = JSON.stringify(diagnostics(withPaths), null, 2);
    };
    box.addEventListener('change', () => {
      withPaths = box.checked;
      fill();
    });
    fill();
    node.append(option, preview, button('Copy reviewed diagnostics', () => void copy(preview.textContent)), element('p', 'footnote', DIAGNOSTIC_FOOTNOTE));
    return node;
  }

  function affiliateCard(current) {
    if (current === null) {
      const node = card('Your account, here in the Hub', SIGNED_OUT_LINE);
      node.append(button('Sign in', () => signIn(render), 'b primary'));
      return [node];
    }
    if (partnerData === null) {
      void fetchAccount(current);
      return [card('Affiliate', 'Loading your affiliate information…')];
    }
    if (partnerData.error !== undefined && partnerData.error !== null) {
      const node = card('Affiliate information unavailable', partnerData.error);
      node.append(
        button('Try again', () => {
          partnerData = null;
          render();
        }),
      );
      return [node];
    }
    if (partnerData.partner !== true) {
      const state = applicationState(partnerData);
      const node = card(state.title, state.line);
      if (state.button) node.append(button(state.button, () => openUrl(`${origin}/account`)));
      return [node];
    }
    const node = card('Your affiliate links', 'Copy your referral link or assigned promotional codes.');
    const link = referralLink(partnerData, origin);
    if (link !== null) node.append(element('p', 'selectable referral-link', link), button('Copy referral link', () => void copy(link)));
    for (const code of promotionCodes(partnerData)) {
      const row = element('div', 'access-row');
      row.append(element('span', 'selectable', code), button('Copy code', () => void copy(code)));
      node.append(row);
    }
    const grid = element('div', 'stat-grid');
    for (const [label, key] of [
      ['Pending', 'pendingCents'],
      ['Approved', 'approvedCents'],
      ['Paid', 'paidCents'],
    ]) {
      const stat = element('div', 'stat');
      stat.append(element('span', 'label muted', label), element('span', 'value', dollars(partnerData[key], options.locale)));
      grid.append(stat);
    }
    node.append(grid, element('p', 'footnote', 'Commission totals in USD. Payout and agreement changes are managed by Ostrevan.'));
    return [node];
  }

  /** Draws the Account page from the session and the kept summary. */
  function render() {
    const current = token();
    if (current !== loadedToken) {
      partnerData = null;
      loadedToken = current;
      accountRequest += 1;
    }
    renderedAccount = accountSignature(current, plugins());
    const session = getSession();
    const identity = $('accountIdentity');
    if (identity) identity.textContent = current !== null && typeof session?.email === 'string' ? session.email : SIGNED_OUT_IDENTITY;
    const sessionButton = $('accountSession');
    if (sessionButton) {
      sessionButton.hidden = false;
      sessionButton.textContent = current !== null ? 'Sign out' : 'Sign in';
    }
    for (const tab of doc.querySelectorAll('[data-account]')) {
      const on = tab.dataset.account === accountTab;
      tab.classList.toggle('active', on);
      tab.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    const content = $('accountContent');
    if (!content) return;
    content.replaceChildren(...(accountTab === 'support' ? [supportCard()] : affiliateCard(current)));
  }

  for (const tab of doc.querySelectorAll('[data-account]')) {
    tab.addEventListener('click', () => {
      accountTab = tab.dataset.account === 'support' ? 'support' : 'affiliate';
      render();
    });
  }
  $('accountSession')?.addEventListener('click', () => {
    if (token() !== null) {
      void Promise.resolve(signOut()).then(refresh, refresh);
    } else {
      signIn(render);
    }
  });

  return {
    render,
    forget() {
      partnerData = null;
    },
    stale: () => accountSignature(token(), plugins()) !== renderedAccount,
  };
}
