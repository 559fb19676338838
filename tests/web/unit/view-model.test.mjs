// The product display records against their tables, and the view-model functions over rows,
// records, grants and jobs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { betaProducts } from '../../../web/beta-products.js';
import {
  betaGrantForProduct,
  cleanText,
  diagnosticSummary,
  includeInBulkInstall,
  includeInLibrary,
  latestOperations,
  matchesLibrary,
  pluginCollection,
  pluginKind,
  productRecord,
  releaseState,
} from '../../../web/hub-ui-model.js';

const webRoot = join(import.meta.dirname, '..', '..', '..', 'web');

test('the sixteen records in order, with their aliases, collections, roles and accents', () => {
  const rows = betaProducts.map((r) => [r.key, r.name, r.aliases.join(','), r.collectionKey, r.distributionRole ?? '', r.accent]);
  assert.deepEqual(rows, [
    ['qmx7za', 'QMX7ZA', 'QMX7ZA', 'veldra', '', '#c8a5ee'],
    ['morvante', 'Morvante', 'MORVANTE,Morvante', 'ostrevan-lull', '', '#a9c7ef'],
    ['beltrison', 'Beltrison', 'BELTRISON,Beltrison', 'ostrevan-lull', '', '#debda2'],
    ['ostrevan-lab', 'Ostrevan Lab', 'OSTREVANLAB,OstrevanLab,OSTREVAN-LAB,Ostrevan Lab', 'labs', '', '#b6c5e7'],
    ['dunvarest', 'DUNVAREST', 'VELDRA,DUNVAREST,Dunvarest', 'veldra', '', '#e7cb83'],
    ['kavlun', 'KAVLUN', 'KAVLUN,Kavlun', 'veldra', '', '#db5b60'],
    ['nimbergast', 'Nimbergast', 'NIMBERGAST,Nimbergast', 'ostrevan-lull', '', '#c7a4ed'],
    ['glimmer-fox', 'Glimmer Fox', 'GLIMMERFOX,Glimmer Fox,GLIMMER-FOX', 'granvek', 'individual', '#ffc164'],
    ['rundavel', 'Rundavel', 'RUNDAVEL,Rundavel', 'granvek', 'individual', '#ff8c58'],
    ['quilmo', 'Quilmo', 'QUILMO,Quilmo', 'granvek', 'individual', '#ffb16b'],
    ['pivot-owl', 'Pivot Owl', 'PIVOTOWL,Pivot Owl,PIVOT-OWL', 'granvek', 'individual', '#d9a0e8'],
    ['sorvelin', 'Sorvelin', 'SORVELIN,Sorvelin', 'granvek', 'individual', '#c5a0ea'],
    ['tumbrell', 'Tumbrell', 'TUMBRELL,Tumbrell', 'granvek', 'individual', '#8addd4'],
    ['fennimora', 'FENNImora', 'FENNIMORA,FENNImora', 'granvek', 'individual', '#ffc164'],
    ['wisperon', 'Wisperon', 'WISPERON,Wisperon', 'granvek', 'individual', '#ff8b52'],
    ['granvek', 'GRANVEK', 'GRANVEK,Granvek', 'granvek', 'compatibility', '#d2b7e8'],
  ]);
  const categories = betaProducts.map((r) => r.category);
  assert.deepEqual(categories.slice(0, 7), ['VELDRA SERIES', 'GRANULAR ATMOSPHERE', 'HARMONIC PROCESSING', 'INSTRUMENTS', 'VELDRA SERIES', 'VELDRA SERIES', 'HALL + SHIMMER REVERB']);
  assert.equal(categories[13], 'GRANVEK COLLECTION · INSTRUMENT');
  assert.equal(categories[15], 'EXISTING SESSION COMPATIBILITY');
  for (const i of [7, 8, 9, 10, 11, 12, 14]) assert.equal(categories[i], 'GRANVEK COLLECTION · EFFECT');
  const notes = betaProducts.map((r) => [r.preparationLabel ?? null, r.availabilityNote ?? null]);
  const checked = ['Preparing individual download', 'Individual packages are being checked before downloads are enabled.'];
  assert.deepEqual(notes, [
    ...Array(7).fill([null, null]),
    checked, checked, checked,
    ['Preparing individual download', 'The updated Pivot Owl release is being prepared.'],
    checked, checked, checked, checked,
    [null, null],
  ]);
  assert.equal(betaProducts[1].description, 'Capture a moment, scatter it into grains, and shape a moving field of sound.');
  assert.equal(betaProducts[6].imageCaption, 'v0.1.1 renderer · simulated meters');
  for (const key of ['ostrevan-lab', 'glimmer-fox', 'pivot-owl']) {
    assert.ok(productRecord(key.replace('-', '')).description.length > 10, key);
  }
});

test('every record image is an embedded file of the artwork table, PNG or JPEG by its bytes', () => {
  const files = {
    qmx7za: ['qmx7za.png', 'jpeg'], morvante: ['morvante-current-20261031.png', 'png'], beltrison: ['beltrison-native-021.png', 'png'],
    'ostrevan-lab': ['ostrevan-lab.png', 'png'], dunvarest: ['dunvarest.png', 'png'], kavlun: ['kavlun.png', 'png'],
    nimbergast: ['nimbergast.png', 'jpeg'], 'glimmer-fox': ['granvek-glimmer-fox-gui.png', 'png'], rundavel: ['granvek-rundavel-gui.png', 'png'],
    quilmo: ['granvek-quilmo-gui.png', 'png'], 'pivot-owl': ['granvek-pivot-owl-gui.png', 'png'], sorvelin: ['granvek-sorvelin-gui.png', 'png'],
    tumbrell: ['granvek-tumbrell-gui.png', 'png'], fennimora: ['granvek-fennimora-gui.png', 'png'], wisperon: ['granvek-wisperon-gui.png', 'png'],
    granvek: ['granvek.png', 'png'],
  };
  for (const record of betaProducts) {
    const [file, format] = files[record.key];
    assert.equal(record.image, `assets/betas/${file}?v=art-20261027`);
    const bytes = readFileSync(join(webRoot, 'assets', 'betas', file));
    const head = bytes.subarray(0, 8).toString('hex');
    if (format === 'png') assert.equal(head, '89504e470d0a1a0a', file);
    else assert.equal(head.slice(0, 6), 'ffd8ff', file);
  }
});

test('record lookup, kind and collection of rows with and without a record', () => {
  assert.equal(productRecord('granvek').key, 'granvek');
  assert.equal(productRecord('veldra').key, 'dunvarest');
  assert.equal(productRecord('TALVIRON'), null);
  assert.equal(productRecord(undefined), null);
  const cases = [
    [{ slug: 'DUNVAREST' }, 'effect', 'veldra'],
    [{ slug: 'FENNIMORA' }, 'instrument', 'preostrevan'],
    [{ slug: 'OSTREVANLAB' }, 'instrument', 'preostrevan'],
    [{ slug: 'TALVIRON', category: 'Soft Instrument' }, 'instrument', 'preostrevan'],
    [{ key: 'kavlun' }, 'effect', 'veldra'],
    [{ slug: 'X', category: 'granvek extras' }, 'effect', 'granvek'],
    [{ slug: 'X', distributionRole: 'individual' }, 'effect', 'granvek'],
    [productRecord('fennimora'), 'instrument', 'granvek'],
    [productRecord('ostrevan-lab'), 'instrument', 'labs'],
    [{}, 'effect', 'preostrevan'],
  ];
  for (const [item, kind, collection] of cases) assert.deepEqual([pluginKind(item), pluginCollection(item)], [kind, collection], JSON.stringify(item));
});

test('matchesLibrary joins only present values and applies both filters', () => {
  const nimbergast = { ...productRecord('NIMBERGAST'), slug: 'NIMBERGAST', name: 'Nimbergast', blurb: 'x' };
  const cases = [
    [nimbergast, { query: 'reverb' }, true],
    [nimbergast, { query: 'lull' }, true],
    [nimbergast, { query: 'ostrevan lull' }, true],
    [nimbergast, { query: 'undefined' }, false],
    [{ name: 'Plain' }, { query: 'undefined' }, false],
    [{ name: 'Plain' }, { query: 'plain' }, true],
    [nimbergast, { kind: 'instrument' }, false],
    [nimbergast, { kind: 'effect', collection: 'ostrevan-lull' }, true],
    [nimbergast, { collection: 'veldra' }, false],
    [{ slug: 'TALVIRON', name: 'T' }, { collection: 'preostrevan' }, true],
    [nimbergast, {}, true],
  ];
  for (const [item, options, expected] of cases) assert.equal(matchesLibrary(item, options), expected, JSON.stringify(options));
});

test('includeInLibrary keeps the combined plugin only while installed', () => {
  const granvek = productRecord('granvek');
  const cases = [
    [granvek, { slug: 'granvek', installed: true }, true],
    [granvek, { slug: 'granvek', installed: false }, false],
    [granvek, undefined, false],
    [productRecord('quilmo'), undefined, true],
    [undefined, { slug: 'TALVIRON', installed: false }, true],
  ];
  for (const [record, row, expected] of cases) {
    assert.equal(includeInLibrary(record, row), expected);
    assert.equal(includeInBulkInstall(record, row), expected);
  }
});

test('releaseState takes the first rule that holds', () => {
  const quilmo = productRecord('quilmo');
  const morvante = productRecord('morvante');
  const cases = [
    [[morvante, { install_warning: 'w', installed: true, update: '2' }], 'Check folders', 'attention'],
    [[morvante, { available: false, installed: true }], 'Unavailable on this platform', 'muted'],
    [[morvante, { installed: true, update: '2' }], 'Update available', 'update'],
    [[morvante, { installed: true }], 'Installed', 'ready'],
    [[morvante, { installed: false }], 'Ready to install', 'ready'],
    [[quilmo, null, { source: 'admin' }, true], 'Preparing download', 'preparing'],
    [[morvante, null, { source: 'member' }, false], 'Invitation active · awaiting release', 'locked'],
    [[morvante, null, null, true], 'Invitation required', 'locked'],
    [[morvante, null, null, false], 'Sign in to check access', 'locked'],
  ];
  for (const [args, label, tone] of cases) assert.deepEqual(releaseState(...args), { label, tone });
  // A missing `available` is not false.
  assert.equal(releaseState(morvante, { installed: false, available: undefined }).label, 'Ready to install');
});

test('betaGrantForProduct prefers admin, matches groups and normalised slugs', () => {
  const member = { product_slug: 'glimmer-fox', source: 'member' };
  const admin = { product_slug: 'GLIMMER FOX', source: 'admin' };
  const group = { group_key: 'granvek', source: 'member' };
  const fox = productRecord('glimmerfox');
  assert.equal(betaGrantForProduct(fox, [member, admin]), admin);
  assert.equal(betaGrantForProduct(fox, [member]), member);
  for (const record of betaProducts.filter((r) => r.collectionKey === 'granvek')) {
    assert.equal(betaGrantForProduct(record, [group]), group, record.key);
  }
  assert.equal(betaGrantForProduct(productRecord('morvante'), [group, member]), null);
  assert.equal(betaGrantForProduct(fox), null);
  assert.equal(betaGrantForProduct(fox, [{ group_key: null, product_slug: null, source: 'admin' }]), null);
});

test('latestOperations keeps the last job per slug in first-seen order', () => {
  const jobs = [
    { id: 1, slug: 'A' },
    { id: 2, slug: 'B' },
    { id: 3, slug: 'A' },
  ];
  assert.deepEqual(latestOperations(jobs).map((j) => j.id), [3, 2]);
  assert.deepEqual(latestOperations(), []);
});

test('cleaning takes out addresses, tokens, credentials and local paths', () => {
  const cases = [
    ['see https://x.example/a?b=1 or mail me@example.co.uk now', 'see [URL omitted] or mail [email omitted] now'],
    ['auth Bearer eyJhbGci.OiJ-IUz_I1 ok', 'auth [token omitted] ok'],
    ['raw eyJabc ok', 'raw [token omitted] ok'],
    ['PassWord: x y', 'PassWord=[omitted] y'],
    ['access_token=abc refresh-token: d api_key=e secret=f', 'access_token=[omitted] refresh-token=[omitted] api_key=[omitted] secret=[omitted]'],
    ['{"password": "x", "n": 1}', '{"password=[omitted] "n": 1}'],
    ['C:\\Program Files\\VST3\\A.vst3 is locked\nnext line', '[local path omitted]\nnext line'],
    ['copy at c:\\temp stays', 'copy at c:\\temp stays'],
    ['cannot read /srv/wine/drive_c/Program Files/VST3: denied\nok', 'cannot read [local path omitted]\nok'],
    ['in /home/ana/x', 'in [local path omitted]'],
    ['a/b and // and / alone', 'a/b and // and / alone'],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(cleanText(input), expected, String(input));
  assert.equal(cleanText('x'.repeat(700)).length, 600);
  assert.equal(cleanText(`https://a ${'y'.repeat(700)}`), `[URL omitted] ${'y'.repeat(586)}`);
});

test('diagnosticSummary cleans what it shows and lists paths only when asked', () => {
  const plugins = [
    { name: 'A', installed: true, ver: '1.0', update: '1.1', install_warning: 'C:\\x locked', install_locations: ['/p/A.vst3'] },
    { name: 'B', installed: false, ver: '2.0' },
  ];
  const jobs = [
    { slug: 'A', name: 'A', action: 'install', status: 'failed', phase: 'Failed', detail: 'see https://x mail a@b.io', destination: '/p' },
    { slug: 'B', name: 'B', action: 'update', status: 'succeeded', phase: 'Done', detail: 'x', destination: '/q' },
  ];
  const base = { version: 'v1.2 https://u', platform: 'Linux x86_64', plugins, jobs };
  assert.deepEqual(diagnosticSummary(base), {
    hub: 'v1.2 [URL omitted]',
    platform: 'Linux x86_64',
    mode: 'desktop',
    plugins: [
      { name: 'A', installed: true, installed_version: '1.0', available_version: '1.1', warning: '[local path omitted]' },
      { name: 'B', installed: false, installed_version: null, available_version: '2.0' },
    ],
    operations: [
      { plugin: 'A', action: 'install', status: 'failed', phase: 'Failed', error: 'see [URL omitted] mail [email omitted]' },
      { plugin: 'B', action: 'update', status: 'succeeded', phase: 'Done' },
    ],
  });
  const withPaths = diagnosticSummary({ ...base, preview: true, locations: true });
  assert.equal(withPaths.mode, 'browser preview · no files installed');
  assert.deepEqual(withPaths.plugins.map((p) => p.locations), [['/p/A.vst3'], []]);
  assert.deepEqual(withPaths.operations.map((o) => o.destination), ['/p', '/q']);
  assert.deepEqual(diagnosticSummary().plugins, []);
});
