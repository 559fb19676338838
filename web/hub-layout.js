// Overview and Discover: the start page with its figures, featured plugin, collections and recent
// activity, and the searchable catalog of every product. Both are rebuilt from the library rows,
// the jobs of the last queue snapshot and the display records at every library render and
// navigation; they show and navigate, and start no operation. Texts are always set as text.

import { betaProducts } from './beta-products.js?v=hub-036';
import { latestOperations, productRecord } from './hub-ui-model.js?v=hub-036';

export const collections = Object.freeze([
  { key: 'ostrevan-lull', name: 'Ostrevan Lull', description: 'Space, atmosphere and harmony.', slugs: ['MORVANTE', 'BELTRISON', 'NIMBERGAST'], accent: '#9db9ee' },
  { key: 'veldra', name: 'VELDRA Series', description: 'Low end with a point of view.', slugs: ['DUNVAREST', 'KAVLUN', 'QMX7ZA'], accent: '#c2a2e7' },
  { key: 'granvek', name: 'GRANVEK', description: 'Character, colour and controlled chaos.', slugs: ['FENNIMORA', 'WISPERON', 'RUNDAVEL'], accent: '#e4ad79' },
  { key: 'labs', name: 'Ostrevan Lab', description: 'Build your sound from the source.', slugs: ['OSTREVANLAB'], accent: '#a4bac9' },
]);

const PREOSTREVAN = 'preOSTREVAN';
const upper = (value) => (typeof value === 'string' ? value.toUpperCase() : '');
const isMorvante = (row) => upper(row.slug) === 'MORVANTE';

/**
 * The Overview figures: every row, the rows with an update, the installed rows, the rows ready to
 * install, the featured row, and the recent operations (the latest job of each plugin, ordered by
 * where that job stands in the list, last first, at most three).
 */
export function dashboardState(rows = [], jobs = []) {
  const all = Array.isArray(rows) ? rows : [];
  const updates = all.filter((row) => row.update);
  const list = Array.isArray(jobs) ? jobs : [];
  const recent = latestOperations(list)
    .map((job) => ({ job, at: list.lastIndexOf(job) }))
    .sort((a, b) => b.at - a.at)
    .slice(0, 3)
    .map(({ job }) => job);
  const morvante = all.find(isMorvante);
  const featured = (morvante?.update ? morvante : null) ?? updates[0] ?? morvante ?? all[0] ?? null;
  return {
    rows: all,
    updates,
    installed: all.filter((row) => row.installed),
    ready: all.filter((row) => !row.installed && row.available !== false && !row.install_warning),
    featured,
    recent,
  };
}

/**
 * The Discover entries: one per display record that is not the combined compatibility product,
 * with its release row when the catalog has one; then one per row without a display record.
 */
export function discoverEntries(rows = [], records = betaProducts) {
  const all = Array.isArray(rows) ? rows : [];
  const entries = records
    .filter((record) => record.distributionRole !== 'compatibility')
    .map((record) => {
      const aliases = new Set(record.aliases.map(upper));
      return { ...record, slug: record.aliases[0], release: all.find((row) => aliases.has(upper(row.slug))) ?? null };
    });
  for (const row of all) {
    if (productRecord(row.slug, records)) continue;
    entries.push({ ...row, description: row.blurb, collection: PREOSTREVAN, collectionKey: 'preostrevan', release: row });
  }
  return entries;
}

/** Whether a Discover entry passes the collection and the search text (only present values). */
export function discoverMatches(entry, { query = '', collection = 'all' } = {}) {
  if (collection !== 'all' && collection !== entry.collectionKey) return false;
  if (query === '') return true;
  const text = [entry.name, entry.description, entry.collection]
    .filter((value) => typeof value === 'string' && value !== '')
    .join(' ')
    .toLowerCase();
  return text.includes(query);
}

const RECENT_STATES = { succeeded: 'Completed', failed: 'Needs attention', running: 'In progress', queued: 'Queued', cancelled: 'Cancelled' };

export function recentState(job) {
  return RECENT_STATES[job.status] ?? String(job.phase ?? '');
}

/** What the Overview and the list pages say until the library has answered. */
export const COLLECTION_LOADING = 'Loading your collection…';

export function homeStatusText(rows, updates, error) {
  if (error) return error;
  if (rows.length === 0) return COLLECTION_LOADING;
  if (updates.length === 0) return 'Your installed collection is up to date.';
  return updates.length === 1 ? '1 plugin update is ready to review.' : `${updates.length} plugin updates are ready to review.`;
}

/**
 * Makes `nodes` the children of `parent`, in order, moving only the nodes that are out of place
 * and removing the rest: nodes kept where they stand are neither re-inserted nor re-styled.
 */
export function placeChildren(parent, nodes) {
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

/**
 * A cache of drawn nodes by key (a slug), each with the text of what it was drawn from: `node`
 * answers the cached node while that text is unchanged, else draws it again. A key asked twice in
 * one pass gets a fresh node the second time (a node has one place); `prune` drops the keys that
 * are no longer wanted.
 */
export function nodeCache() {
  const drawn = new Map();
  let used = new Set();
  return {
    node(key, source, draw) {
      const text = JSON.stringify(source);
      const cached = drawn.get(key);
      if (used.has(key)) return draw();
      used.add(key);
      if (cached && cached.text === text) return cached.node;
      const node = draw();
      drawn.set(key, { text, node });
      return node;
    },
    /** Ends a pass: forgets the keys outside `keep` (every key when it is omitted). */
    prune(keep) {
      for (const key of drawn.keys()) if (!keep?.has(key)) drawn.delete(key);
      used = new Set();
    },
  };
}

/** Binds Overview and Discover to the page; answers { render }. */
export function mountHubLayout(options) {
  const doc = options.document ?? document;
  const $ = (id) => doc.getElementById(id);
  const records = options.metadata ?? betaProducts;
  const plugins = () => (typeof options.plugins === 'function' ? options.plugins() : []) ?? [];
  const jobs = () => (typeof options.jobs === 'function' ? options.jobs() : []) ?? [];
  const error = () => (typeof options.error === 'function' ? options.error() : '') ?? '';
  const artwork = options.artwork ?? (() => '');
  const navigate = options.navigate ?? (() => {});
  let discoverQuery = '';
  let discoverCollection = 'all';
  // Discover cards by slug, redrawn only when their entry changes; the promotions, drawn once.
  const cards = nodeCache();
  let promotionNodes = null;
  // What the last render drew from: a render of the same rows, jobs and error changes nothing.
  let drawnFrom = null;
  // Discover is drawn only while its pane shows: at start it would build a card per product that
  // nobody sees yet. A render while it is hidden leaves it to be drawn when it is shown.
  let discoverStale = true;
  const discoverShown = () => {
    const pane = $('tab-discover');
    return !pane || pane.classList.contains('active');
  };

  function make(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(className, text, onClick) {
    const node = make('button', className, text);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  }

  function image(name, src) {
    const img = make('img');
    img.alt = `${name} interface`;
    img.loading = 'lazy';
    img.decoding = 'async';
    img.src = src;
    return img;
  }

  const imageOf = (item) => productRecord(item.slug, records)?.image ?? artwork(item.slug);

  function renderFeature(state) {
    const card = $('homeFeature');
    const row = state.featured;
    if (!row) {
      card.replaceChildren(make('p', 'home-feature-empty', 'Connecting to your collection…'));
      return;
    }
    const record = productRecord(row.slug, records);
    const name = String(row.name ?? '');
    const open = () => options.openPlugin?.(row);
    const art = button('home-feature-art', undefined, open);
    art.setAttribute('aria-label', `View ${name} details`);
    art.append(image(name, imageOf(row)));
    const body = make('div', 'home-feature-body');
    body.append(
      make('p', 'eyebrow', row.update ? 'READY TO UPDATE' : 'IN YOUR COLLECTION'),
      make('h2', '', name),
      make('p', '', record?.description || row.blurb || 'Explore this plugin in your library.'),
      button('b primary', row.update ? 'Review update →' : 'View plugin →', open),
    );
    card.replaceChildren(art, body);
  }

  function renderNext(state) {
    const updates = state.updates.length > 0;
    const link = button('home-text-link', updates ? 'Review updates →' : 'Open my plugins →', () => navigate(updates ? 'updates' : 'plugins'));
    $('homeNext').replaceChildren(
      make('p', 'eyebrow', 'YOUR WORKSPACE'),
      make('h2', '', updates ? 'Review before updating.' : 'Your session, organised.'),
      make(
        'p',
        '',
        updates
          ? 'Read what changed, then update when your session is saved.'
          : 'Find your instruments and effects, manage access, and get back to your session.',
      ),
      link,
    );
  }

  function openCollection(key) {
    navigate('discover');
    discoverCollection = key;
    const select = $('discoverCollection');
    if (select) select.value = key;
    renderDiscover();
  }

  function renderCollections() {
    const cards = collections.map((collection) => {
      const card = button('collection-card', undefined, () => openCollection(collection.key));
      card.style.setProperty('--pack-accent', collection.accent);
      const strip = make('div', 'collection-art');
      for (const slug of collection.slugs) {
        const record = productRecord(slug, records);
        if (record) strip.append(image(record.name, record.image));
      }
      card.append(strip, make('span', 'collection-label', `${collection.name} ↗`), make('p', '', collection.description));
      return card;
    });
    $('homeCollections').replaceChildren(...cards);
  }

  function renderRecent(state) {
    const list = $('homeRecent');
    if (state.recent.length === 0) {
      list.replaceChildren(make('p', 'muted', 'Your installs and updates will appear here.'));
      return;
    }
    list.replaceChildren(
      ...state.recent.map((job) => {
        const line = make('div', 'home-recent-row');
        line.append(make('span', 'recent-name', String(job.name ?? '')), make('span', 'recent-state', recentState(job)));
        return line;
      }),
    );
  }

  function discoverCard(entry) {
    const name = String(entry.name ?? '');
    const release = entry.release;
    const open = () => (release ? options.openPlugin?.(release) : options.openProduct?.(entry));
    const card = make('article', 'discovery-card');
    card.dataset.slug = String(entry.slug ?? '');
    const art = button('discovery-art', undefined, open);
    art.setAttribute('aria-label', `View ${name} details`);
    art.append(image(name, entry.image ?? artwork(entry.slug)));
    const body = make('div', 'discovery-body');
    const meta = make('p', 'discovery-meta');
    meta.append(
      make('span', '', entry.collection || PREOSTREVAN),
      make('span', '', !release || release.phase === 'beta' ? 'Beta' : 'Plugin'),
    );
    body.append(meta, make('h3', '', name), make('p', '', String(entry.description || entry.blurb || '')));
    const footer = make('div', 'discovery-footer');
    const state = release?.installed ? 'In your library' : release ? 'Available to install' : 'Explore this plugin';
    footer.append(make('span', 'muted', state), button('b ghost', 'Details →', open));
    card.append(art, body, footer);
    return card;
  }

  function renderDiscover() {
    discoverStale = false;
    const entries = discoverEntries(plugins(), records);
    const shown = entries.filter((entry) => discoverMatches(entry, { query: discoverQuery, collection: discoverCollection }));
    placeChildren(
      $('discoverGrid'),
      shown.map((entry) => cards.node(String(entry.slug ?? ''), entry, () => discoverCard(entry))),
    );
    cards.prune(new Set(entries.map((entry) => String(entry.slug ?? ''))));
    $('discoverCount').textContent = `${shown.length} ${shown.length === 1 ? 'plugin' : 'plugins'}`;
    $('discoverEmpty').hidden = shown.length > 0;
    const promotions = $('discoverPromotions');
    promotionNodes ??= typeof options.promotions === 'function' ? options.promotions() : [];
    placeChildren(promotions, promotionNodes);
    promotions.hidden = discoverQuery !== '' || discoverCollection !== 'all';
  }

  function render() {
    const from = JSON.stringify([plugins(), jobs(), error()]);
    if (from !== drawnFrom) {
      drawnFrom = from;
      discoverStale = true;
      renderOverview();
    }
    if (discoverStale && discoverShown()) renderDiscover();
  }

  function renderOverview() {
    const state = dashboardState(plugins(), jobs());
    const figures = [
      ['homeInstalled', state.installed.length],
      ['homeUpdates', state.updates.length],
      ['homeReady', state.ready.length],
    ];
    for (const [id, count] of figures) {
      const number = $(id)?.querySelector('.stat-num');
      if (number) number.textContent = state.rows.length === 0 ? '—' : String(count);
    }
    $('homeStatus').textContent = homeStatusText(state.rows, state.updates, error());
    renderFeature(state);
    renderNext(state);
    renderCollections();
    const activity = $('homeActivity');
    if (activity) activity.disabled = jobs().length === 0;
    renderRecent(state);
  }

  for (const target of doc.querySelectorAll('[data-home-go]')) {
    target.addEventListener('click', () => navigate(target.getAttribute('data-home-go')));
  }
  $('homeRefresh')?.addEventListener('click', () => options.refresh?.());
  $('discoverSearch')?.addEventListener('input', (event) => {
    discoverQuery = event.target.value.trim().toLowerCase();
    renderDiscover();
  });
  $('discoverCollection')?.addEventListener('change', (event) => {
    discoverCollection = event.target.value;
    renderDiscover();
  });

  return { render };
}
