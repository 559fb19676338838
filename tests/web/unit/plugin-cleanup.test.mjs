// The cleanup card's pure rules: the finding of each scanned copy and its identical peers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { availableVersion, finding, identicalPeers } from '../../../web/plugin-cleanup.js';

const copy = (id, fields = {}) => ({
  id,
  slug: 'GRANVEK',
  format: 'vst3',
  path: `/p/${id}/GRANVEK.vst3`,
  version: '1.0.0',
  fingerprint: 'f1',
  problem: null,
  legacy_name: false,
  ...fields,
});

test('findings: the first rule that applies decides', () => {
  const cases = [
    { name: 'a problem wins over equal copies', entry: copy('a', { problem: 'Contains a symbolic link; review manually.' }), others: [copy('b')], available: '1.0.0', label: 'Could not verify', detail: 'Contains a symbolic link; review manually.' },
    { name: 'two equal copies', entry: copy('a'), others: [copy('b')], available: '1.0.0', label: 'Identical duplicate' },
    { name: 'three equal copies', entry: copy('a'), others: [copy('b'), copy('c')], available: '1.0.0', label: 'Identical duplicate' },
    { name: 'another format is no duplicate', entry: copy('a'), others: [copy('b', { format: 'component' })], available: '1.0.0', label: 'Single copy' },
    { name: 'different fingerprints', entry: copy('a'), others: [copy('b', { fingerprint: 'f2' })], available: '1.0.0', label: 'Different builds · review' },
    { name: 'a peer without fingerprint', entry: copy('a'), others: [copy('b', { fingerprint: null, problem: 'x' })], available: '1.0.0', label: 'Different builds · review' },
    { name: 'historical name before older version', entry: copy('a', { legacy_name: true, version: '0.9.0' }), others: [], available: '1.0.0', label: 'Historical name · review' },
    { name: '1.2.0 against 1.10.0', entry: copy('a', { version: '1.2.0' }), others: [], available: '1.10.0', label: 'Older version', detail: 'Version 1.10.0 is available. Review the update and select this plugin format; it is not a duplicate.' },
    { name: '2.0.0-beta against 2.0.0', entry: copy('a', { version: '2.0.0-beta' }), others: [], available: '2.0.0', label: 'Single copy' },
    { name: '1.2 against 1.3.0', entry: copy('a', { version: '1.2' }), others: [], available: '1.3.0', label: 'Single copy' },
    { name: 'no version', entry: copy('a', { version: null }), others: [], available: '1.3.0', label: 'Single copy' },
    { name: 'no library row', entry: copy('a'), others: [], available: undefined, label: 'Single copy', detail: 'No duplicate of this plugin format was found in the scanned folders.' },
    { name: 'the row\'s update before its ver', entry: copy('a'), others: [], available: availableVersion([{ slug: 'GRANVEK', ver: '1.0.0', update: '1.1.0' }], 'GRANVEK'), label: 'Older version', detail: 'Version 1.1.0 is available. Review the update and select this plugin format; it is not a duplicate.' },
    { name: 'the row\'s ver without an update', entry: copy('a'), others: [], available: availableVersion([{ slug: 'GRANVEK', ver: '1.0.0' }], 'GRANVEK'), label: 'Single copy' },
    { name: 'another slug\'s row', entry: copy('a', { version: '0.9.0' }), others: [], available: availableVersion([{ slug: 'KAVLUN', ver: '1.0.0' }], 'GRANVEK'), label: 'Single copy' },
  ];
  for (const c of cases) {
    const result = finding(c.entry, [c.entry, ...c.others], c.available);
    assert.equal(result.label, c.label, c.name);
    if (c.detail) assert.equal(result.detail, c.detail, c.name);
  }
});

test('identical peers: the other equal copies, none without a fingerprint', () => {
  const all = [copy('a'), copy('b'), copy('c'), copy('d', { fingerprint: 'f2' }), copy('e', { slug: 'KAVLUN' })];
  assert.deepEqual(identicalPeers(all[0], all).map((e) => e.id), ['b', 'c']);
  assert.deepEqual(identicalPeers(all[3], all), []);
  assert.deepEqual(identicalPeers(copy('x', { fingerprint: null }), [copy('y', { fingerprint: null })]), []);
});
