// View-model functions over library rows, display records and queue jobs: kind and collection,
// the library search, library and bulk membership, the beta state label, the choice among beta
// grants, the latest operation per plugin and the diagnostic summary. Pure: no bridge, no DOM.

import { betaProducts } from './beta-products.js?v=hub-036';

const upper = (value) => (typeof value === 'string' ? value.toUpperCase() : '');
const idOf = (item) => upper(item?.slug ?? item?.key);

// Alias indexes of frozen record lists (the display records are one): the library looks up every
// row's record at each render, so a lookup must not walk every record's aliases.
const aliasIndexes = new WeakMap();

function aliasIndex(records) {
  let index = aliasIndexes.get(records);
  if (!index) {
    index = new Map();
    for (const record of records) {
      for (const alias of record.aliases) if (!index.has(upper(alias))) index.set(upper(alias), record);
    }
    aliasIndexes.set(records, index);
  }
  return index;
}

/** The display record whose aliases hold the slug (compared in upper case), or null. */
export function productRecord(slug, records = betaProducts) {
  const wanted = upper(slug);
  if (wanted === '') return null;
  if (Object.isFrozen(records) && records.every(Object.isFrozen)) return aliasIndex(records).get(wanted) ?? null;
  return records.find((record) => record.aliases.some((alias) => upper(alias) === wanted)) ?? null;
}

/** A row overlaid on its display record: the row's name and blurb win, the record adds the rest. */
export function withRecord(row) {
  const record = productRecord(row?.slug);
  return record ? { ...record, ...row } : { ...row };
}

const INSTRUMENT_IDS = new Set(['FENNIMORA', 'OSTREVANLAB']);
const VELDRA_IDS = new Set(['DUNVAREST', 'KAVLUN', 'QMX7ZA']);

export function pluginKind(item) {
  if (upper(item?.category).includes('INSTRUMENT') || INSTRUMENT_IDS.has(idOf(item))) return 'instrument';
  return 'effect';
}

export function pluginCollection(item) {
  if (typeof item?.collectionKey === 'string' && item.collectionKey !== '') return item.collectionKey;
  const category = upper(item?.category);
  if (item?.distributionRole || category.includes('GRANVEK')) return 'granvek';
  if (category.includes('VELDRA') || VELDRA_IDS.has(idOf(item))) return 'veldra';
  return 'preostrevan';
}

/** Whether a row or record passes the search text and the kind and collection filters. */
export function matchesLibrary(item, { query = '', kind = 'all', collection = 'all' } = {}) {
  const wanted = String(query ?? '').toLowerCase();
  if (wanted !== '') {
    // Only present values take part, so a missing field never matches as "undefined".
    const text = ['name', 'blurb', 'description', 'category', 'collection']
      .map((field) => item?.[field])
      .filter((value) => typeof value === 'string' && value !== '')
      .join(' ')
      .toLowerCase();
    if (!text.includes(wanted)) return false;
  }
  if (kind !== 'all' && kind !== pluginKind(item)) return false;
  if (collection !== 'all' && collection !== pluginCollection(item)) return false;
  return true;
}

/** The beta state of a product: its label and tone. */
export function releaseState(record, row = null, grant = null, accessKnown = false) {
  if (row?.install_warning) return { label: 'Check folders', tone: 'attention' };
  if (row && row.available === false) return { label: 'Unavailable on this platform', tone: 'muted' };
  if (row?.installed && row.update) return { label: 'Update available', tone: 'update' };
  if (row?.installed) return { label: 'Installed', tone: 'ready' };
  if (row) return { label: 'Ready to install', tone: 'ready' };
  if (record?.preparationLabel) return { label: 'Preparing download', tone: 'preparing' };
  if (grant) return { label: 'Invitation active · awaiting release', tone: 'locked' };
  if (accessKnown) return { label: 'Invitation required', tone: 'locked' };
  return { label: 'Sign in to check access', tone: 'locked' };
}

/** False only for the combined compatibility product without an installed copy. */
export function includeInLibrary(record = null, row = null) {
  return !(record?.distributionRole === 'compatibility' && !row?.installed);
}

export function includeInBulkInstall(record = null, row = null) {
  return includeInLibrary(record, row);
}

const normalise = (text) => upper(text).replace(/[^A-Z0-9]/g, '');

/** The grant for a product: the first "admin" grant that matches, else the first that matches. */
export function betaGrantForProduct(record, grants = []) {
  const aliases = new Set((record?.aliases ?? []).map(normalise));
  const matching = (Array.isArray(grants) ? grants : []).filter(
    (grant) =>
      grant &&
      ((typeof grant.product_slug === 'string' && aliases.has(normalise(grant.product_slug))) ||
        (typeof grant.group_key === 'string' && grant.group_key === record?.collectionKey)),
  );
  return matching.find((grant) => grant.source === 'admin') ?? matching[0] ?? null;
}

/** The last job of each slug, in the order of each slug's first appearance. */
export function latestOperations(jobs = []) {
  const latest = new Map();
  for (const job of Array.isArray(jobs) ? jobs : []) {
    if (job && typeof job === 'object') latest.set(job.slug, job);
  }
  return [...latest.values()];
}

const CLEANING = [
  [/https?:\/\/\S*/gi, '[URL omitted]'],
  [/(?:Bearer\s+)?eyJ[A-Za-z0-9_.-]+/g, '[token omitted]'],
  [/[A-Za-z0-9_.+-]+@[A-Za-z0-9_.-]+\.[A-Za-z]{2,}/gi, '[email omitted]'],
  // A quote may close the word, as in JSON ("password": "x").
  [/((?:access|refresh)[_-]?token|authorization|password|secret|api[_-]?key)["']?\s*[:=]\s*\S+/gi, '$1=[omitted]'],
  // Drive paths, home folders, and here also any absolute POSIX path (Wine prefixes, custom
  // folders), each with the rest of its line.
  [/(?:[A-Z]:\\|\/(?:Users|home)\/|(?<!\S)\/(?=[^\s/]))[^\r\n]*/g, '[local path omitted]'],
];

/** A text with addresses, tokens, e-mail addresses, credentials and local paths taken out. */
export function cleanText(value) {
  let text = value === undefined || value === null ? '' : String(value);
  for (const [pattern, replacement] of CLEANING) text = text.replace(pattern, replacement);
  return text.slice(0, 600);
}

/** The summary the Support tab shows and copies. */
export function diagnosticSummary({ version, platform, plugins = [], jobs = [], preview = false, locations = false } = {}) {
  return {
    hub: cleanText(version),
    platform: cleanText(platform),
    mode: preview ? 'browser preview · no files installed' : 'desktop',
    plugins: (Array.isArray(plugins) ? plugins : []).map((row) => {
      const entry = {
        name: row.name,
        installed: Boolean(row.installed),
        installed_version: row.installed ? row.ver : null,
        available_version: row.update ?? row.ver,
      };
      if (row.install_warning) entry.warning = cleanText(row.install_warning);
      if (locations) entry.locations = Array.isArray(row.install_locations) ? row.install_locations : [];
      return entry;
    }),
    operations: latestOperations(jobs).map((job) => {
      const entry = { plugin: job.name, action: job.action, status: job.status, phase: cleanText(job.phase) };
      if (job.status === 'failed') entry.error = cleanText(job.detail);
      if (locations) entry.destination = job.destination;
      return entry;
    }),
  };
}
