// The library's and the wizard's pure rules (exported by main.js) and the Overview and Discover
// figures of hub-layout.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  actionArea,
  admittedRows,
  bulkCounted,
  bulkRequests,
  emptyNote,
  installRequest,
  listedRows,
  locationLine,
  mergeBetaRows,
  statusLine,
  statusRight,
  versionText,
  wizardFormats,
  wizardTexts,
  cssUrl,
} from '../../../web/main.js';
import { bulkAction } from '../../../web/queue-state.js';
import { dashboardState, discoverEntries, discoverMatches, homeStatusText } from '../../../web/hub-layout.js';

const row = (slug, extra = {}) => ({ slug, name: slug, ver: '1.0.0', installed: false, blurb: '', ...extra });
const beta = (slug, extra = {}) => row(slug, { phase: 'beta', available: true, release_id: `r-${slug}`, beta_sha256: 'ab'.repeat(32), beta_formats: ['vst3'], ...extra });

test('version text: " · Build update" wins over the update', () => {
  assert.equal(versionText(row('A')), 'v1.0.0');
  assert.equal(versionText(row('A', { update: '1.1.0' })), 'v1.0.0 → v1.1.0');
  assert.equal(versionText(beta('A', { update: '1.1.0', build_update: true })), 'v1.0.0 · Build update');
});

test('action areas, beta rows among them', () => {
  const shape = (r) => actionArea(r).map((i) => (i.type === 'menu' ? '⋯' : `${i.type}:${i.text}:${i.className}`));
  const cases = [
    [beta('B', { available: false }), ['button:Platform unavailable:b ghost']],
    [beta('B', { available: false, installed: true }), ['button:Details:b ghost']],
    [beta('B', { available: undefined }), ['button:Platform unavailable:b ghost']],
    [row('A', { installed: true, update: '2', install_warning: 'locked' }), ['note:Check folders:install-warning', 'button:Details:b ghost']],
    [row('A'), ['button:Install:b primary']],
    [beta('B'), ['button:Install:b primary']],
    [row('A', { installed: true, update: '2' }), ['button:Update:b update', '⋯']],
    [row('A', { installed: true }), ['mark:Installed:ok', '⋯']],
  ];
  for (const [r, expected] of cases) assert.deepEqual(shape(r), expected, JSON.stringify(r));
  assert.equal(actionArea(row('A', { install_warning: 'two copies' }))[0].title, 'two copies');
});

test('status line and the right-hand status, in their order', () => {
  const three = [row('A', { installed: true, update: '2' }), row('B'), row('C')];
  assert.equal(statusLine(three), '3 plugins  ·  1 installed  ·  1 update');
  assert.equal(statusLine([row('A', { installed: true, update: '2' }), row('B', { installed: true, update: '3' })]), '2 plugins  ·  2 installed  ·  2 updates');
  assert.equal(statusLine([]), '0 plugins  ·  0 installed');
  const cases = [
    [three, 'failed', 'catalog unavailable'],
    [three, '', 'not all installed'],
    [[row('A', { installed: true, update: '2' })], '', 'updates available'],
    [[row('A', { installed: true })], '', 'up to date'],
  ];
  for (const [rows, error, expected] of cases) assert.equal(statusRight(rows, error), expected);
});

test('list filter and order; the Updates page keeps the type and collection filters', () => {
  const rows = [
    row('NIMBERGAST', { name: 'Nimbergast', installed: true }),
    row('KRNQ', { name: 'KRNQ', installed: true, update: '2' }),
    row('FENNIMORA', { name: 'FENNImora' }),
    row('BXLM', { name: 'bxlm' }),
  ];
  const names = (view) => listedRows(rows, view).map((r) => r.slug);
  assert.deepEqual(names({ page: 'plugins' }), ['BXLM', 'FENNIMORA', 'KRNQ', 'NIMBERGAST']);
  assert.deepEqual(names({ page: 'plugins', query: 'reverb' }), ['NIMBERGAST']);
  assert.deepEqual(names({ page: 'plugins', query: 'lull' }), ['NIMBERGAST']);
  assert.deepEqual(names({ page: 'plugins', kind: 'instrument' }), ['FENNIMORA']);
  assert.deepEqual(names({ page: 'plugins', segment: 'installed' }), ['KRNQ', 'NIMBERGAST']);
  assert.deepEqual(names({ page: 'plugins', segment: 'updates' }), ['KRNQ']);
  assert.deepEqual(names({ page: 'plugins', sort: 'updates' }), ['KRNQ', 'BXLM', 'FENNIMORA', 'NIMBERGAST']);
  assert.deepEqual(names({ page: 'plugins', sort: 'installed' }), ['KRNQ', 'NIMBERGAST', 'BXLM', 'FENNIMORA']);
  // Hidden on the Updates page, the type and collection chosen on My plugins still apply there.
  const updates = [
    [{ kind: 'effect' }, ['KRNQ']],
    [{ kind: 'instrument' }, []],
    [{ collection: 'preostrevan' }, ['KRNQ']],
    [{ collection: 'granvek' }, []],
    [{ kind: 'instrument', collection: 'granvek' }, []],
  ];
  for (const [filters, expected] of updates) assert.deepEqual(names({ page: 'updates', ...filters }), expected, JSON.stringify(filters));
  assert.deepEqual(names({ page: 'updates', query: 'nothing' }), []);
});

test('the empty note: the Updates page names the updates its hidden filters hide, and says "All caught up" only without one', () => {
  const rows = [
    row('NIMBERGAST', { name: 'Nimbergast', installed: true }),
    row('KRNQ', { name: 'KRNQ', installed: true, update: '2' }),
    row('PLVQ', { name: 'PLVQ', installed: true, update: '0.2.0' }),
  ];
  const cases = [
    [rows, { kind: 'instrument' }, '2 updates are hidden by the filters chosen on My plugins.', 2],
    [rows, { collection: 'granvek' }, '2 updates are hidden by the filters chosen on My plugins.', 2],
    [rows.slice(0, 2), { kind: 'instrument', collection: 'granvek' }, '1 update is hidden by the filters chosen on My plugins.', 1],
    // A search typed on the Updates page counts only the updates that it matches.
    [rows, { kind: 'instrument', query: 'krnq' }, '1 update is hidden by the filters chosen on My plugins.', 1],
    [rows, { query: 'nothing' }, 'No matching plugins.', 0],
    [rows.slice(0, 1), {}, 'All caught up. No plugin updates available.', 0],
    [rows.slice(0, 1), { kind: 'instrument' }, 'All caught up. No plugin updates available.', 0],
    [[], {}, 'All caught up. No plugin updates available.', 0],
  ];
  for (const [list, view, text, hidden] of cases) {
    assert.deepEqual(emptyNote(list, { page: 'updates', ...view }), { text, hiddenByFilters: hidden }, JSON.stringify(view));
  }
  assert.deepEqual(emptyNote(rows, { page: 'plugins', kind: 'instrument' }), { text: 'No matching plugins.', hiddenByFilters: 0 });
});

test('bulk: missing M and update U, an au-only beta row and a warned row left out', () => {
  const rows = [
    row('M'),
    row('U', { installed: true, update: '2.0.0' }),
    row('C', { installed: true }),
    beta('AUONLY', { beta_formats: ['au'] }),
    row('W', { install_warning: 'locked' }),
    beta('GONE', { available: false }),
    row('granvek', { name: 'GRANVEK' }),
  ];
  const counted = (page) => bulkAction(bulkCounted(rows, page, ['vst3']), false).label;
  assert.equal(counted('plugins'), 'Install / update · 2');
  assert.equal(counted('updates'), 'Update all · 1');
  const sent = (page) => bulkRequests(rows, page, ['vst3']).map((r) => `${r.slug}:${r.action}:${r.formats.join('+')}:${r.version}`);
  assert.deepEqual(sent('plugins'), ['M:install:vst3:1.0.0', 'U:update:vst3:2.0.0']);
  assert.deepEqual(sent('updates'), ['U:update:vst3:2.0.0']);
  // "au" is never sent off macOS, even when it is a saved default; on macOS the au-only row goes.
  assert.deepEqual(bulkRequests([row('M')], 'plugins', ['vst3', 'au']).map((r) => r.formats), [['vst3']]);
  assert.deepEqual(bulkRequests([beta('AUONLY', { beta_formats: ['au'] })], 'plugins', ['vst3'], true).map((r) => r.formats), [['au']]);
  // A beta row whose formats hold no default takes its own.
  assert.deepEqual(bulkRequests([beta('B', { beta_formats: ['vst3', 'au'] })], 'plugins', ['au'], false).map((r) => r.formats), [['vst3']]);
});

test('installRequest for install, uninstall and beta', () => {
  const b = beta('B', { update: '0.2.0' });
  assert.deepEqual(installRequest(b, 'update', ['vst3']), {
    slug: 'B', name: 'B', action: 'update', formats: ['vst3'], version: '0.2.0', beta_release: 'r-B', beta_sha256: 'ab'.repeat(32),
  });
  assert.deepEqual(installRequest(b, 'uninstall', ['vst3']), {
    slug: 'B', name: 'B', action: 'uninstall', formats: [], version: null, beta_release: null, beta_sha256: null,
  });
  assert.deepEqual(installRequest(row('A'), 'install', ['vst3']), {
    slug: 'A', name: 'A', action: 'install', formats: ['vst3'], version: '1.0.0', beta_release: null, beta_sha256: null,
  });
});

test('wizard texts and format boxes', () => {
  const b = beta('Q', { name: 'Quilmo', ver: '0.1.0', update: '0.2.0', installed: true, beta_revision: 3 });
  assert.deepEqual(wizardTexts(b, 'install'), { title: 'Install Quilmo', sub: 'Beta · Update to v0.2.0 · Build revision 3', go: 'Update beta' });
  assert.deepEqual(wizardTexts(row('A'), 'install'), { title: 'Install A', sub: 'Version 1.0.0', go: 'Install' });
  assert.deepEqual(wizardTexts(row('A', { update: '2.0.0' }), 'repair'), { title: 'Repair A', sub: 'Re-download and reinstall v2.0.0', go: 'Repair' });
  assert.equal(wizardTexts(beta('Q', { beta_revision: 1 }), 'install').sub, 'Beta · Version 1.0.0');
  assert.deepEqual(wizardTexts(row('A'), 'uninstall'), {
    title: 'Uninstall A',
    sub: 'Remove from your plugin folders',
    confirm: 'Remove A? This deletes its VST3 from your plugin folders. Your projects can still reference it once you reinstall.',
  });
  assert.match(wizardTexts(row('A'), 'uninstall', true).confirm, /its VST3 and Audio Unit from/);
  assert.deepEqual(wizardFormats(beta('B', { beta_formats: ['au'] }), ['vst3']), { vst3Checked: false, vst3Disabled: true, auChecked: false, auShown: false });
  assert.deepEqual(wizardFormats(row('A'), ['vst3']), { vst3Checked: true, vst3Disabled: false, auChecked: false, auShown: false });
  assert.deepEqual(wizardFormats(row('A'), ['au'], true), { vst3Checked: false, vst3Disabled: false, auChecked: true, auShown: true });
});

test('the location line', () => {
  const cases = [
    [{ path: '/p', migrating_from: '/old', existing: true, custom: true }, '/p — moves the existing copy here after verification'],
    [{ path: '/p', existing: true, custom: true }, '/p  (existing copy)'],
    [{ path: '/p', custom: true }, '/p'],
    [{ path: '/p', custom: false, requires_approval: true }, '/p  (default) — your system may ask you to approve this installation.'],
  ];
  for (const [location, expected] of cases) assert.equal(locationLine(location), expected);
});

test('library load and beta merge rules', () => {
  const loaded = admittedRows([row('A'), row('granvek'), row('Granvek', { installed: true }), null]);
  assert.deepEqual(loaded.map((r) => r.slug), ['A', 'Granvek']);
  const merged = mergeBetaRows([row('A'), beta('OLD')], [beta('A'), beta('NEW'), beta('granvek')]);
  assert.deepEqual(merged.map((r) => [r.slug, r.phase ?? 'stable']), [['A', 'stable'], ['NEW', 'beta']]);
});

test('cssUrl quotes the path and encodes what could end it', () => {
  assert.equal(cssUrl('assets/art/A.png?v=1'), 'url("assets/art/A.png?v=1")');
  assert.equal(cssUrl('a")\\b'), 'url("a%22)%5Cb")');
});

test('dashboardState: recent activity by the latest job, and the featured row', () => {
  const job = (slug, id) => ({ id, slug, name: slug, status: 'succeeded' });
  const state = dashboardState([], [job('A', 1), job('B', 2), job('A', 3), job('C', 4), job('D', 5)]);
  assert.deepEqual(state.recent.map((j) => j.id), [5, 4, 3]);
  const rows = [row('KRNQ', { installed: true, update: '2' }), row('MORVANTE', { installed: true, update: '3' }), row('BXLM'), row('X', { available: false }), row('W', { install_warning: 'w' })];
  const figures = dashboardState(rows, []);
  assert.equal(figures.featured.slug, 'MORVANTE');
  assert.deepEqual([figures.installed.length, figures.updates.length, figures.ready.map((r) => r.slug)], [2, 2, ['BXLM']]);
  assert.equal(dashboardState([row('KRNQ', { update: '2' }), row('MORVANTE')]).featured.slug, 'KRNQ');
  assert.equal(dashboardState([row('KRNQ'), row('MORVANTE')]).featured.slug, 'MORVANTE');
  assert.equal(dashboardState([row('KRNQ'), row('BXLM')]).featured.slug, 'KRNQ');
  assert.equal(dashboardState().featured, null);
  assert.equal(homeStatusText([row('A')], [row('A')], ''), '1 plugin update is ready to review.');
  assert.equal(homeStatusText([row('A')], [row('A'), row('B')], ''), '2 plugin updates are ready to review.');
  assert.equal(homeStatusText([row('A')], [], ''), 'Your installed collection is up to date.');
  assert.equal(homeStatusText([], [], ''), 'Loading your collection…');
  assert.equal(homeStatusText([row('A')], [], 'Could not refresh.'), 'Could not refresh.');
});

test('Discover entries: no combined GRANVEK, records without rows, rows without records', () => {
  const morvante = row('MORVANTE', { installed: true });
  const talviron = row('TALVIRON', { blurb: 'Tape-style saturation.' });
  const entries = discoverEntries([morvante, row('granvek', { installed: true }), talviron]);
  assert.equal(entries.length, 16);
  assert.equal(entries.some((e) => e.key === 'granvek'), false);
  const quilmo = entries.find((e) => e.key === 'quilmo');
  assert.deepEqual([quilmo.slug, quilmo.release, quilmo.collectionKey], ['QUILMO', null, 'granvek']);
  assert.equal(entries.find((e) => e.key === 'morvante').release, morvante);
  const last = entries.at(-1);
  assert.deepEqual([last.slug, last.description, last.collection, last.collectionKey, last.release], ['TALVIRON', 'Tape-style saturation.', 'preOSTREVAN', 'preostrevan', talviron]);
  assert.equal(discoverMatches(last, { query: 'preostrevan' }), true);
  assert.equal(discoverMatches(last, { collection: 'granvek' }), false);
  assert.equal(discoverMatches(quilmo, { query: 'undefined' }), false);
  assert.equal(discoverMatches(quilmo, { query: 'saturation and' }), true);
});
