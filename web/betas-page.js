// The Betas page: the early-access releases the user's account can install, the user's beta access
// grants, and the products still awaiting a release, drawn from `get_beta_access` and
// `get_beta_catalog` (both called with the session's access token) and the product display records.
// The pure choices come first and are exported for the unit tests; `mountBetasPage` draws them. It
// runs on the page's script thread; installs reach it only through the `install` function it is given.
// Texts from commands and records are always set as text.

import { betaProducts } from './beta-products.js?v=hub-036';
import { betaGrantForProduct, includeInLibrary, matchesLibrary, releaseState } from './hub-ui-model.js?v=hub-036';

export const BETA_MESSAGES = Object.freeze({
  signedOut: ['Your next session starts here.', 'Sign in to see the beta releases available through your invitations or membership.'],
  checking: ['Checking your beta access…', 'Looking up your invitations and current releases.'],
  notConfigured: ['Private beta access', 'Invitations and downloads will appear here when beta access opens.'],
  catalogFailed: ['Could not load beta releases', 'Check your connection and refresh. Your installed plugins are unchanged.'],
  grantsActive: ['Your invitations are active', 'Published downloads for your account will appear below.'],
  noAccess: ['Private beta access', 'Beta releases are available through an invitation or eligible membership.'],
});
const RELEASES_NOTE = 'Your access is checked again when an installation starts.';
const DEFAULT_ACCENT = '#afc6f2';
const PLATFORM_NAMES = { mac: 'macOS', win: 'Windows', linux: 'Linux' };

const upper = (value) => (typeof value === 'string' ? value.toUpperCase() : '');
const list = (value) => (Array.isArray(value) ? value : []);
const present = (value) => value !== undefined && value !== null && value !== '';

/**
 * The message block after both answers, first case that applies: `configured` (access read),
 * `catalogFailed`, the number of releases and of grants. Answers [title, line].
 */
export function betaMessage({ configured = false, catalogFailed = false, releases = 0, grants = 0 } = {}) {
  if (!configured) return BETA_MESSAGES.notConfigured;
  if (catalogFailed) return BETA_MESSAGES.catalogFailed;
  if (releases > 0) return [releases === 1 ? '1 beta is available' : `${releases} betas are available`, RELEASES_NOTE];
  if (grants > 0) return BETA_MESSAGES.grantsActive;
  return BETA_MESSAGES.noAccess;
}

/** Whether a release's slug is one of the product's aliases (both sides in capitals). */
export function releaseMatches(product, release) {
  const slug = upper(release?.slug);
  return slug !== '' && list(product?.aliases).some((alias) => upper(alias) === slug);
}

/** The card product of a release that matches no display record. */
export function releaseProduct(release) {
  return { name: release?.name ?? release?.slug ?? '', description: release?.blurb, aliases: [String(release?.slug ?? '')] };
}

/** The version a release offers: its `update`, else `version`, else `ver` (none when all are missing). */
export function offeredVersion(release) {
  for (const field of ['update', 'version', 'ver']) if (present(release?.[field])) return String(release[field]);
  return null;
}

/** The card's version line: "v{version}", with " · revision {n}" above 1; "Beta" without a version. */
export function versionLine(release) {
  const version = offeredVersion(release);
  if (version === null) return 'Beta';
  const revision = Number(release?.beta_revision);
  return revision > 1 ? `v${version} · revision ${revision}` : `v${version}`;
}

/** The platforms a release lists, by their names, joined by " · "; empty when it lists none. */
export function platformsLine(platforms) {
  return list(platforms)
    .map((platform) => PLATFORM_NAMES[platform] ?? String(platform))
    .join(' · ');
}

/**
 * The action button of a release: `text`, the wizard `mode` and whether it is `blocked` (never
 * enabled, whatever the busy rule says).
 */
export function betaAction(release) {
  const installed = release?.installed === true;
  const hasUpdate = present(release?.update);
  let text = 'Install beta';
  if (release?.available === false) text = 'Unavailable on this platform';
  else if (installed && hasUpdate) text = 'Update beta';
  else if (installed) text = 'Repair beta';
  return {
    text,
    mode: installed && !hasUpdate ? 'repair' : 'install',
    blocked: release?.available === false || present(release?.install_warning),
  };
}

/** An ISO time as a date in the page's time zone; null when it cannot be read. */
export function localDate(value, locale = undefined) {
  if (!present(value)) return null;
  const when = new Date(value);
  if (Number.isNaN(when.getTime())) return null;
  return when.toLocaleDateString(locale);
}

/** The access line of a grant: where it comes from, and " · Until {date}" when it ends. */
export function grantLabel(grant, locale = undefined) {
  const source = grant?.source === 'admin' ? 'Admin invitation' : grant?.source === 'patreon' ? 'Membership access' : 'Beta invitation';
  const until = localDate(grant?.expires_at, locale);
  return until === null ? source : `${source} · Until ${until}`;
}

/** The label at the card's top: the combined product, a release, or neither. */
export function cardLabel(product, release) {
  if (product?.distributionRole === 'compatibility') return 'Compatibility';
  return release ? 'Beta release' : 'Private beta';
}

/** The eyebrow of a card: the collection in capitals, " · " and the category ("EARLY ACCESS" by default). */
export function cardEyebrow(product) {
  const category = present(product?.category) ? product.category : 'EARLY ACCESS';
  return present(product?.collection) ? `${upper(product.collection)} · ${category}` : category;
}

/** The line of a card without a release. */
export function availabilityLine(product, grant) {
  if (present(product?.availabilityNote)) return product.availabilityNote;
  return grant ? 'Your download will appear here when the release is published.' : 'Available releases appear here when your account has access.';
}

/**
 * The placeholder lineup (signed out, or while waiting): every visible record, without release,
 * grant or known access; the combined product is left out.
 */
export function placeholderCards(filters = {}, products = betaProducts) {
  return products
    .filter((product) => includeInLibrary(product, null) && matchesLibrary(product, filters))
    .map((product) => ({ product, release: null, accessKnown: false }));
}

/**
 * The lineup after both answers: `cards` (each a product, its release or none, and whether access
 * is known) and the `graduated` entries. `access` is the grants answer ({configured, grants}); `catalog`
 * the catalog answer, or null when it failed.
 */
export function betaLineup({ access = null, catalog = null, filters = {}, products = betaProducts } = {}) {
  const releases = list(catalog?.plugins).filter((release) => release && typeof release === 'object');
  const graduated = list(catalog?.graduated).filter((entry) => entry && typeof entry === 'object');
  const graduatedSlugs = new Set(graduated.map((entry) => upper(entry.slug)).filter((slug) => slug !== ''));
  const productKnown = access?.configured === true && catalog !== null;
  const cards = [];
  for (const product of products) {
    if (list(product.aliases).some((alias) => graduatedSlugs.has(upper(alias)))) continue;
    const release = releases.find((candidate) => releaseMatches(product, candidate)) ?? null;
    // The record alone decides: its own name and description, never those of the release it has.
    if (!matchesLibrary(product, filters)) continue;
    cards.push({ product, release, accessKnown: productKnown });
  }
  for (const release of releases) {
    if (products.some((product) => releaseMatches(product, release))) continue;
    if (!matchesLibrary(release, filters)) continue;
    const product = releaseProduct(release);
    cards.push({ product, release, accessKnown: true });
  }
  return { cards, graduated, releases };
}

/** What the Betas page was drawn from: the access token and the release-relevant fields of each row. */
export function betasSignature(token, rows) {
  return JSON.stringify([
    token ?? '',
    list(rows).map((row) => [row?.slug, row?.installed === true, row?.ver ?? null, row?.update ?? null, row?.install_warning ?? null]),
  ]);
}

/** The known issues of a slug, as given; a missing or failing source gives none. */
function knownIssues(issuesFor, slug) {
  try {
    return list(issuesFor(slug)).filter((issue) => issue && typeof issue === 'object');
  } catch {
    return [];
  }
}

/**
 * Mounts the Betas page on `#betaAccessContent` and its filters. Options: `document`, `invoke`,
 * `getSession`, `signIn` (the sign-in dialog with a continuation), `busy`, `install(row, mode)`,
 * `navigate(page)`, `plugins()` (the library rows), `issuesFor(slug)` (known issues; none by
 * default), `shown()` (whether the Betas page is the page shown).
 * Answers `render`, `refresh`, `forget` and `syncButtons`.
 */
export function mountBetasPage(options = {}) {
  const doc = options.document ?? document;
  const invoke = typeof options.invoke === 'function' ? options.invoke : () => Promise.reject(new Error('no back end'));
  const getSession = typeof options.getSession === 'function' ? options.getSession : () => null;
  const signIn = typeof options.signIn === 'function' ? options.signIn : () => {};
  const busy = typeof options.busy === 'function' ? options.busy : () => false;
  const install = typeof options.install === 'function' ? options.install : () => {};
  const navigate = typeof options.navigate === 'function' ? options.navigate : () => {};
  const plugins = typeof options.plugins === 'function' ? options.plugins : () => [];
  const issuesFor = typeof options.issuesFor === 'function' ? options.issuesFor : () => [];
  const shown = typeof options.shown === 'function' ? options.shown : () => false;
  const $ = (id) => doc.getElementById(id);
  // A counter that invalidates the answers of older drawings, and what the page was last drawn from.
  let betaRequest = 0;
  let renderedBetaSignature = null;

  const token = () => {
    const access = getSession()?.access_token;
    return typeof access === 'string' ? access : '';
  };

  function make(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function button(className, text, onClick) {
    const node = make('button', className, text);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  }

  function filters() {
    return {
      query: $('betaSearch')?.value ?? '',
      kind: $('betaKind')?.value ?? 'all',
      collection: $('betaCollection')?.value ?? 'all',
    };
  }

  /** Every beta action button: a blocked one is disabled, the others follow the busy rule. */
  function syncButtons() {
    const held = busy();
    for (const node of doc.querySelectorAll('.beta-install-action')) node.disabled = held || node.dataset.blocked === 'true';
  }

  function actionButton(release, before = () => {}) {
    const action = betaAction(release);
    const node = button(action.blocked ? 'b beta-install-action' : 'b primary beta-install-action', action.text, () => {
      if (action.blocked || busy()) return;
      before();
      install(release, action.mode);
    });
    if (action.blocked) node.dataset.blocked = 'true';
    node.disabled = action.blocked || busy();
    return node;
  }

  function issueBlocks(slug) {
    return knownIssues(issuesFor, slug).map((issue) => {
      const block = make('details', 'beta-notes plugin-issue');
      block.append(make('summary', 'issue-title', `${issue.title ?? ''} · ${issue.status ?? ''}`));
      const platforms = list(issue.platforms).join(' · ');
      if (platforms !== '') block.append(make('p', 'issue-platforms', platforms));
      if (present(issue.detail)) block.append(make('p', 'issue-detail', issue.detail));
      return block;
    });
  }

  function notesBlock(notes) {
    const block = make('details', 'beta-notes');
    block.append(make('summary', '', 'Release notes'), make('p', 'beta-notes-text', notes));
    return block;
  }

  /** One card: a product, its release or none, the grants, and whether access is known. */
  function betaCard(product, release, grants, accessKnown) {
    const grant = betaGrantForProduct(product, grants);
    const state = releaseState(product, release, grant, accessKnown);
    const card = make('article', 'beta-product');
    card.dataset.releaseState = state.tone;
    card.style.setProperty('--beta-accent', present(product.accent) ? product.accent : DEFAULT_ACCENT);

    const top = make('div', 'beta-product-top');
    const identity = make('div', 'beta-card-identity');
    identity.append(make('p', 'beta-eyebrow', cardEyebrow(product)), make('h2', 'beta-name', product.name ?? ''));
    top.append(identity, make('span', 'beta-label', cardLabel(product, release)));
    card.append(top);

    if (present(product.image)) {
      const art = button('beta-artwork', null, () => showBetaArtwork(product, release, grant, accessKnown));
      art.setAttribute('aria-label', `Enlarge ${product.name} interface`);
      const image = make('img');
      image.alt = `${product.name} · ${product.imageCaption ?? ''}`;
      image.loading = 'lazy';
      image.src = product.image;
      const caption = make('span', 'beta-art-caption');
      caption.append(make('span', '', product.imageCaption ?? ''), make('span', 'beta-art-open', 'View interface ↗'));
      art.append(image, caption);
      card.append(art);
    }

    const body = make('div', 'beta-product-body');
    const description = present(product.description) ? product.description : present(release?.blurb) ? release.blurb : 'Explore this early access plugin.';
    body.append(make('p', 'beta-description', description));
    if (release) {
      const line = make('p', 'beta-product-state');
      line.append(make('span', 'beta-version', versionLine(release)), make('span', 'beta-state', state.label));
      body.append(line);
      const platforms = platformsLine(release.platforms);
      if (platforms !== '') body.append(make('p', 'beta-platforms', platforms));
      body.append(...issueBlocks(release.slug));
      if (present(release.notes)) body.append(notesBlock(release.notes));
      if (present(release.install_warning)) body.append(make('p', 'install-warning', release.install_warning));
      body.append(actionButton(release));
    } else {
      body.append(make('p', 'beta-state', state.label), make('p', 'beta-availability', availabilityLine(product, grant)));
    }
    if (grant) body.append(make('p', 'beta-access-source', grantLabel(grant)));
    card.append(body);
    return card;
  }

  /** The artwork viewer: one modal dialog, created on first use, its details rebuilt on each opening. */
  function showBetaArtwork(product, release = null, grant = null, accessKnown = false) {
    let viewer = $('betaArtworkViewer');
    if (!viewer) {
      viewer = make('dialog', 'beta-art-viewer');
      viewer.id = 'betaArtworkViewer';
      viewer.setAttribute('aria-labelledby', 'betaArtworkTitle');
      const head = make('header', 'beta-art-head');
      const title = make('h2', 'beta-art-title');
      title.id = 'betaArtworkTitle';
      const close = button('b ghost beta-art-close', 'Close ✕', () => viewer.close());
      close.setAttribute('aria-label', 'Close interface preview');
      head.append(title, close);
      const figure = make('figure', 'beta-art-figure');
      figure.append(make('img', 'beta-art-image'), make('figcaption', 'beta-art-caption'));
      viewer.append(head, figure, make('div', 'beta-art-details'));
      // A click on the backdrop lands on the dialog itself, outside its content box.
      viewer.addEventListener('click', (event) => {
        if (event.target !== viewer) return;
        const box = viewer.getBoundingClientRect();
        const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        if (!inside) viewer.close();
      });
      doc.body.append(viewer);
    }
    viewer.querySelector('.beta-art-title').textContent = product.name ?? '';
    const image = viewer.querySelector('.beta-art-image');
    image.alt = `${product.name} interface`;
    if (present(product.image)) image.src = product.image;
    else image.removeAttribute('src');
    viewer.querySelector('figcaption').textContent = product.imageCaption ?? '';

    const details = viewer.querySelector('.beta-art-details');
    details.replaceChildren();
    const state = releaseState(product, release, grant, accessKnown);
    const description = present(product.description) ? product.description : release?.blurb;
    if (present(description)) details.append(make('p', 'beta-description', description));
    details.append(make('span', 'pill beta-state', state.label));
    if (release) {
      const version = offeredVersion(release);
      if (version !== null) details.append(make('p', 'beta-version', `Available version: ${version}`));
      const platforms = platformsLine(release.platforms);
      if (platforms !== '') details.append(make('p', 'beta-platforms', `Platforms: ${platforms}`));
      details.append(...issueBlocks(release.slug));
      if (present(release.notes)) {
        details.append(make('h3', 'beta-notes-title', 'Release notes'), make('p', 'beta-notes beta-notes-text', release.notes));
      }
      for (const path of list(release.install_locations)) details.append(make('code', 'beta-install-path', path));
      if (present(release.install_warning)) details.append(make('p', 'install-warning', release.install_warning));
      if (release.available !== false && !present(release.install_warning)) {
        details.append(actionButton(release, () => viewer.close()));
      }
    } else {
      details.append(
        make('p', 'beta-availability', present(product.availabilityNote) ? product.availabilityNote : 'Downloads appear when a release is published and your account has access.'),
      );
    }
    if (!viewer.open) viewer.showModal();
    return viewer;
  }

  function message(panel, [title, line]) {
    const block = make('div', 'beta-access-message');
    block.append(make('strong', '', title), make('p', '', line));
    panel.prepend(block);
  }

  function grid(cards, grants) {
    const node = make('div', 'beta-grid');
    for (const { product, release, accessKnown } of cards) node.append(betaCard(product, release, grants, accessKnown));
    return node;
  }

  /** The placeholder grid: every visible record, nothing known yet. */
  function drawBetaProducts(region) {
    region.append(grid(placeholderCards(filters()), []));
  }

  /** Draws the page: signed out at once, signed in after both answers. */
  async function renderBetaAccess() {
    const region = $('betaAccessContent');
    if (!region) return;
    renderedBetaSignature = betasSignature(token(), plugins());
    const request = ++betaRequest;
    region.replaceChildren();
    region.setAttribute('aria-busy', 'false');
    const panel = make('section', 'beta-access-panel');
    panel.setAttribute('aria-label', 'Beta access');
    region.append(panel);

    const sent = token();
    if (sent === '') {
      message(panel, BETA_MESSAGES.signedOut);
      panel.append(button('b primary', 'Sign in', () => signIn(() => void renderBetaAccess())));
      drawBetaProducts(region);
      return;
    }
    message(panel, BETA_MESSAGES.checking);
    drawBetaProducts(region);
    region.setAttribute('aria-busy', 'true');
    const [accessAnswer, catalogAnswer] = await Promise.allSettled([
      invoke('get_beta_access', { token: sent }),
      invoke('get_beta_catalog', { token: sent }),
    ]);
    if (request !== betaRequest) return;
    region.setAttribute('aria-busy', 'false');
    if (token() !== sent) return;

    const access = accessAnswer.status === 'fulfilled' && accessAnswer.value && typeof accessAnswer.value === 'object' ? accessAnswer.value : { configured: false, grants: [] };
    const grants = list(access.grants);
    const catalog = catalogAnswer.status === 'fulfilled' && catalogAnswer.value && typeof catalogAnswer.value === 'object' ? catalogAnswer.value : null;
    const lineup = betaLineup({ access, catalog, filters: filters() });

    region.replaceChildren();
    const done = make('section', 'beta-access-panel');
    done.setAttribute('aria-label', 'Beta access');
    done.append(button('b ghost', 'Refresh access', () => void renderBetaAccess()));
    message(done, betaMessage({ configured: access.configured === true, catalogFailed: catalog === null, releases: lineup.releases.length, grants: grants.length }));
    region.append(done, grid(lineup.cards, grants));
    for (const entry of lineup.graduated) {
      const card = make('section', 'surface beta-graduated');
      card.append(
        make('h3', 'title', `${entry.name ?? entry.slug ?? ''} is now released`),
        make('p', '', `Version ${entry.version ?? ''} is available in the main catalog.`),
        button('b ghost', 'View in Discover', () => navigate('discover')),
      );
      region.append(card);
    }
  }

  for (const id of ['betaSearch', 'betaKind', 'betaCollection']) {
    $(id)?.addEventListener(id === 'betaSearch' ? 'input' : 'change', () => void renderBetaAccess());
  }

  return {
    render: renderBetaAccess,
    /** Re-draws when shown and the rows or the session changed since the last drawing. */
    refresh() {
      if (shown() && betasSignature(token(), plugins()) !== renderedBetaSignature) void renderBetaAccess();
    },
    /** Forgets what the page was drawn from, so the next `refresh` draws it again. */
    forget() {
      renderedBetaSignature = null;
    },
    syncButtons,
    showBetaArtwork,
    betaCard,
  };
}
