// The Betas page's pure choices (betas-page.js): the message table, the lineup with graduated and
// orphan releases and the combined product, the version, platforms, button and grant lines, and the
// re-draw signature. CTest runs this file with TZ=America/New_York, so local dates are fixed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BETA_MESSAGES,
  availabilityLine,
  betaAction,
  betaLineup,
  betaMessage,
  betasSignature,
  cardEyebrow,
  cardLabel,
  grantLabel,
  placeholderCards,
  platformsLine,
  versionLine,
} from '../../../web/betas-page.js';
import { betaProducts } from '../../../web/beta-products.js';

const release = (slug, extra = {}) => ({ slug, name: slug, blurb: 'Early access release', version: '0.2.0', ver: '0.2.0', installed: false, available: true, phase: 'beta', ...extra });
const names = (cards) => cards.map((card) => card.product.name);
const configured = { configured: true, grants: [] };

test('the message after both answers: first case that applies', () => {
  const cases = [
    [{ configured: false, catalogFailed: true, releases: 2, grants: 1 }, BETA_MESSAGES.notConfigured],
    // Access not configured but releases present still reads "Private beta access".
    [{ configured: false, releases: 3 }, ['Private beta access', 'Invitations and downloads will appear here when beta access opens.']],
    [{ configured: true, catalogFailed: true, grants: 2 }, ['Could not load beta releases', 'Check your connection and refresh. Your installed plugins are unchanged.']],
    [{ configured: true, releases: 1, grants: 1 }, ['1 beta is available', 'Your access is checked again when an installation starts.']],
    [{ configured: true, releases: 2 }, ['2 betas are available', 'Your access is checked again when an installation starts.']],
    [{ configured: true, grants: 1 }, ['Your invitations are active', 'Published downloads for your account will appear below.']],
    [{ configured: true }, ['Private beta access', 'Beta releases are available through an invitation or eligible membership.']],
  ];
  for (const [input, expected] of cases) assert.deepEqual([...betaMessage(input)], expected, JSON.stringify(input));
});

test('signed out, the placeholder lineup leaves out the combined product; signed in it shows with "Compatibility"', () => {
  const placeholder = placeholderCards();
  assert.equal(placeholder.length, 15);
  assert.ok(!names(placeholder).includes('GRANVEK'));
  assert.ok(placeholder.every((card) => card.release === null && card.accessKnown === false));

  const { cards } = betaLineup({ access: configured, catalog: { plugins: [], graduated: [] } });
  assert.equal(cards.length, 16);
  const granvek = cards.find((card) => card.product.key === 'granvek');
  assert.equal(granvek.release, null);
  assert.equal(cardLabel(granvek.product, granvek.release), 'Compatibility');
  assert.equal(granvek.accessKnown, true);
  // Both answers failed: still every record, and access is not known.
  const failed = betaLineup({ access: { configured: false, grants: [] }, catalog: null });
  assert.equal(failed.cards.length, 16);
  assert.ok(failed.cards.every((card) => card.accessKnown === false));
});

test('a graduated product leaves the grid; a release matching no record gets a card of its own, last', () => {
  const catalog = {
    plugins: [release('nimbergast', { version: '0.3.0' }), release('ZORBLAT', { name: 'Zorblat', blurb: 'A new idea.' }), release('BELTRISON')],
    graduated: [{ slug: 'beltrison', name: 'Beltrison', version: '1.0.0' }],
  };
  const { cards, graduated, releases } = betaLineup({ access: configured, catalog });
  assert.equal(releases.length, 3);
  assert.ok(!names(cards).includes('Beltrison'));
  // The graduated release matches a record, so it gets no card of its own either.
  assert.equal(cards.filter((card) => card.release?.slug === 'BELTRISON').length, 0);
  const nimbergast = cards.find((card) => card.product.key === 'nimbergast');
  assert.equal(nimbergast.release.version, '0.3.0');
  const orphan = cards.at(-1);
  assert.deepEqual([orphan.product.name, orphan.product.description, orphan.product.aliases, orphan.accessKnown], ['Zorblat', 'A new idea.', ['ZORBLAT'], true]);
  assert.deepEqual(graduated, [{ slug: 'beltrison', name: 'Beltrison', version: '1.0.0' }]);
  assert.equal(cardLabel(orphan.product, orphan.release), 'Beta release');
  assert.equal(cardLabel(betaProducts[0], null), 'Private beta');
});

test('the filters apply to records and releases alike', () => {
  const catalog = { plugins: [release('ZORBLAT', { name: 'Zorblat', blurb: 'Granular whispers.' })], graduated: [] };
  assert.deepEqual(names(betaLineup({ access: configured, catalog, filters: { query: 'whispers' } }).cards), ['Zorblat']);
  assert.deepEqual(names(betaLineup({ access: configured, catalog, filters: { kind: 'instrument' } }).cards), ['Ostrevan Lab', 'FENNImora']);
  assert.deepEqual(names(placeholderCards({ collection: 'veldra' })), ['QMX7ZA', 'DUNVAREST', 'KAVLUN']);
});

test('a product card is found by its record alone; a release-only card by its release', () => {
  const catalog = {
    plugins: [release('KAVLUN', { name: 'Kv build 2' }), release('DUNVAREST'), release('ZORBLAT', { name: 'Zorblat', blurb: 'Early idea.' })],
    graduated: [],
  };
  const cases = [
    ['kavlun', ['KAVLUN']],
    ['kv build', []],
    // Only the release-only card carries a release's blurb.
    ['early', ['Zorblat']],
    ['zorblat', ['Zorblat']],
  ];
  for (const [query, expected] of cases) assert.deepEqual(names(betaLineup({ access: configured, catalog, filters: { query } }).cards), expected, query);
  const kavlun = betaLineup({ access: configured, catalog, filters: { query: 'kavlun' } }).cards[0];
  assert.equal(kavlun.release.name, 'Kv build 2');
});

test('the version line', () => {
  const cases = [
    [{ version: '0.2.0', beta_revision: 3 }, 'v0.2.0 · revision 3'],
    [{ version: '0.2.0', beta_revision: 1 }, 'v0.2.0'],
    [{ update: '0.4.0', version: '0.3.0', ver: '0.2.0' }, 'v0.4.0'],
    [{ ver: '0.2.0' }, 'v0.2.0'],
    [{ beta_revision: 2 }, 'Beta'],
  ];
  for (const [input, expected] of cases) assert.equal(versionLine(input), expected, JSON.stringify(input));
});

test('the platforms line names the three platforms and keeps other values', () => {
  assert.equal(platformsLine(['mac', 'win', 'linux', 'bsd']), 'macOS · Windows · Linux · bsd');
  assert.equal(platformsLine([]), '');
  assert.equal(platformsLine(undefined), '');
});

test('the action button: text, wizard mode and blocked', () => {
  const cases = [
    [{ installed: false, available: true }, { text: 'Install beta', mode: 'install', blocked: false }],
    [{ installed: true, available: true }, { text: 'Repair beta', mode: 'repair', blocked: false }],
    [{ installed: true, update: '0.3.0', available: true }, { text: 'Update beta', mode: 'install', blocked: false }],
    [{ installed: true, available: false }, { text: 'Unavailable on this platform', mode: 'repair', blocked: true }],
    [{ installed: false, available: true, install_warning: 'Folder missing' }, { text: 'Install beta', mode: 'install', blocked: true }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(betaAction(input), expected, JSON.stringify(input));
});

test('grant labels, with the end date in the local time zone', () => {
  assert.equal(process.env.TZ, 'America/New_York');
  const cases = [
    [{ source: 'admin', expires_at: null }, 'Admin invitation'],
    [{ source: 'patreon' }, 'Membership access'],
    [{ source: 'invite', expires_at: '' }, 'Beta invitation'],
    // 02:00 UTC on 1 March is still 28 February in New York.
    [{ source: 'admin', expires_at: '2027-03-01T02:00:00Z' }, 'Admin invitation · Until 2/28/2027'],
    [{ source: 'invite', expires_at: 'soon' }, 'Beta invitation'],
  ];
  for (const [grant, expected] of cases) assert.equal(grantLabel(grant, 'en-US'), expected, JSON.stringify(grant));
});

test('eyebrow and availability lines', () => {
  assert.equal(cardEyebrow(betaProducts[0]), 'VELDRA SERIES · VELDRA SERIES');
  assert.equal(cardEyebrow({ name: 'Zorblat' }), 'EARLY ACCESS');
  const pivot = betaProducts.find((product) => product.key === 'pivot-owl');
  assert.equal(availabilityLine(pivot, null), 'The updated Pivot Owl release is being prepared.');
  assert.equal(availabilityLine(betaProducts[0], { source: 'admin' }), 'Your download will appear here when the release is published.');
  assert.equal(availabilityLine(betaProducts[0], null), 'Available releases appear here when your account has access.');
});

test('the signature follows the token and the release fields of the rows, nothing else', () => {
  const rows = [release('KAVLUN', { installed: false })];
  const base = betasSignature('t1', rows);
  assert.equal(betasSignature('t1', [{ ...rows[0], blurb: 'changed', name: 'Other' }]), base);
  for (const changed of [
    betasSignature('t2', rows),
    betasSignature('', rows),
    betasSignature('t1', [{ ...rows[0], installed: true }]),
    betasSignature('t1', [{ ...rows[0], ver: '0.2.1' }]),
    betasSignature('t1', [{ ...rows[0], update: '0.3.0' }]),
    betasSignature('t1', [{ ...rows[0], install_warning: 'x' }]),
    betasSignature('t1', []),
  ]) {
    assert.notEqual(changed, base);
  }
});
