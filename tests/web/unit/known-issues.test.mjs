// The known-issue list: which maker documents replace the built-in list, the card's blocks and the
// issue boxes. Every case imports a fresh module instance (the list is module state), and a small
// fake document records the `known-issues-updated` events.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const MODULE = new URL('../../../web/known-issues.js', import.meta.url);
let instance = 0;

class FakeNode {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.className = '';
    this.textContent = '';
    this.attributes = {};
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  replaceChildren(...nodes) {
    this.children = [...nodes];
  }
  setAttribute(name, value) {
    this.attributes[name] = value;
  }
  all(className) {
    const found = [];
    for (const child of this.children) {
      if (child.className.split(' ').includes(className)) found.push(child);
      found.push(...child.all(className));
    }
    return found;
  }
}

class FakeDocument extends EventTarget {
  createElement(tag) {
    return new FakeNode(this, tag);
  }
}

// A fresh module and a fake page document that counts the list events.
async function fresh() {
  const doc = new FakeDocument();
  const events = [];
  doc.addEventListener('known-issues-updated', (event) => events.push(event.type));
  globalThis.document = doc;
  instance += 1;
  const module = await import(`${MODULE.href}?case=${instance}`);
  return { module, doc, events };
}

const issue = (overrides = {}) => ({
  id: 'i1',
  slug: 'PLVQ',
  name: 'PLVQ',
  status: 'Reported issue',
  title: 'Crackles at 32 samples',
  detail: 'Seen at very small buffers.',
  platforms: ['Windows'],
  ...overrides,
});
const documentOf = (issues, extra = {}) => JSON.stringify({ schema: 1, updated: '2026-12-01', issues, ...extra });

const BUILTIN_SLUGS = ['BELTRISON', 'NIMBERGAST'];

test('documents that break a rule keep the built-in list and send no event', async () => {
  const rejected = [
    ['101 issues', documentOf(Array.from({ length: 101 }, (_, i) => issue({ id: `i${i}` })))],
    ['schema as text', JSON.stringify({ schema: '1', updated: '2026-12-01', issues: [] })],
    ['schema 2', JSON.stringify({ schema: 2, updated: '2026-12-01', issues: [] })],
    ['one-digit day', documentOf([], { updated: '2026-11-3' })],
    ['text after the date', documentOf([], { updated: '2026-11-03x' })],
    ['date as a number', documentOf([], { updated: 20261103 })],
    ['empty platforms', documentOf([issue({ platforms: [] })])],
    ['unknown platform', documentOf([issue({ platforms: ['Windows 11'] })])],
    ['platforms as text', documentOf([issue({ platforms: 'Windows' })])],
    ['lower-case slug', documentOf([issue({ slug: 'plvq' })])],
    ['empty slug', documentOf([issue({ slug: '' })])],
    ['slug with a space', documentOf([issue({ slug: 'PL VQ' })])],
    ['2001-character detail', documentOf([issue({ detail: 'x'.repeat(2001) })])],
    ['2001 characters outside the basic plane', documentOf([issue({ title: '😀'.repeat(2001) })])],
    ['a number as title', documentOf([issue({ title: 5 })])],
    ['missing name', documentOf([issue({ name: undefined })])],
    ['a null element', documentOf([issue(), null])],
    ['an array element', documentOf([[]])],
    ['no issues', JSON.stringify({ schema: 1, updated: '2026-12-01' })],
    ['issues as an object', documentOf({ 0: issue() })],
    ['empty text', ''],
    ['not JSON', '{"schema":1,'],
    ['a JSON array', '[]'],
    ['JSON null', 'null'],
    ['two byte-order marks', `\uFEFF\uFEFF${documentOf([])}`],
    ['not a text', null],
  ];
  for (const [name, raw] of rejected) {
    const { module, events } = await fresh();
    assert.equal(module.updateKnownIssues(raw), false, name);
    assert.deepEqual(module.knownIssues.map((entry) => entry.slug), BUILTIN_SLUGS, name);
    assert.equal(module.issuesReviewed, '3 November 2026', name);
    assert.deepEqual(events, [], name);
  }
});

test('an empty list is taken, and the card says that nothing is listed', async () => {
  const { module, doc, events } = await fresh();
  const host = doc.createElement('div');
  const card = module.mountKnownIssuesCard(host);
  assert.equal(card.all('issue-block').length, 2);
  assert.equal(module.updateKnownIssues(documentOf([], { updated: '2026-11-03' })), true);
  assert.deepEqual(events, ['known-issues-updated']);
  assert.deepEqual(module.knownIssues, []);
  assert.equal(card.all('issue-block').length, 0);
  assert.deepEqual(card.all('issue-empty').map((node) => node.textContent), ['No current issues are listed.']);
  assert.equal(
    card.all('muted')[0].textContent,
    'Reported plugin issues, separate from local installation findings. Last reviewed 2026-11-03.',
  );
});

test('100 issues of 2000 characters with extra keys are taken, with the date as written', async () => {
  const { module, events } = await fresh();
  const long = '€'.repeat(1999) + '😀'; // 2000 characters, 2001 UTF-16 units
  const issues = Array.from({ length: 100 }, (_, i) =>
    issue({ id: `${i}`.padEnd(2000, 'i'), slug: `S${i}`, title: long, detail: 'd'.repeat(2000), status: '', extra: { nested: [1] } }),
  );
  assert.equal(module.updateKnownIssues(`\uFEFF${documentOf(issues, { updated: '0000-99-99', note: 'x' })}`), true);
  assert.equal(module.knownIssues.length, 100);
  assert.equal(module.issuesReviewed, '0000-99-99');
  assert.deepEqual(module.knownIssues[7].extra, { nested: [1] });
  assert.deepEqual(module.issuesFor('s7').map((entry) => entry.slug), ['S7']);
  assert.deepEqual(events, ['known-issues-updated']);
});

test('two issues of one slug give two blocks, each with both boxes, in list order', async () => {
  const { module, doc } = await fresh();
  const host = doc.createElement('div');
  const card = module.mountKnownIssuesCard(host);
  const first = issue({ id: 'a', title: 'First', status: 'Reported issue', platforms: ['Windows', 'Linux / Wine'] });
  const second = issue({ id: 'b', title: 'Second', status: 'Fixed in 0.2', platforms: ['macOS'], detail: '<img src=x onerror=alert(1)>' });
  const other = issue({ id: 'c', slug: 'KRNQ', name: 'KRNQ', title: 'Other' });
  assert.equal(module.updateKnownIssues(documentOf([first, other, second])), true);
  const blocks = card.all('issue-block');
  assert.deepEqual(
    blocks.map((block) => [block.children[0].textContent, block.all('issue-title').map((node) => node.textContent)]),
    [
      ['PLVQ', ['First · Reported issue', 'Second · Fixed in 0.2']],
      ['KRNQ', ['Other · Reported issue']],
      ['PLVQ', ['First · Reported issue', 'Second · Fixed in 0.2']],
    ],
  );
  const box = blocks[0].all('plugin-issue')[1];
  assert.equal(box.tagName, 'ASIDE');
  assert.deepEqual(
    box.children.map((node) => [node.tagName, node.textContent]),
    [
      ['STRONG', 'Second · Fixed in 0.2'],
      ['SMALL', 'macOS'],
      ['P', '<img src=x onerror=alert(1)>'],
    ],
  );
  assert.equal(module.issueSummary(first), 'First · Windows · Linux / Wine');
});

test('the built-in list, looked up by any case of its slug', async () => {
  const { module } = await fresh();
  assert.deepEqual(module.issuesFor('beltrison').map((entry) => [entry.id, entry.status, entry.title, entry.platforms]), [
    ['beltrison-cpu', 'Reported issue', 'High CPU use', ['Windows', 'Linux / Wine']],
  ]);
  assert.deepEqual(module.issuesFor('PLVQ'), []);
  assert.deepEqual(module.issuesFor(undefined), []);
});

test('a byte-flip sweep over a good document never throws', async () => {
  const { module } = await fresh();
  const good = `\uFEFF${documentOf([issue(), issue({ id: 'i2', slug: 'KRNQ', platforms: ['Linux', 'macOS'] })])}`;
  const bytes = Buffer.from(good, 'utf8');
  for (let at = 0; at < bytes.length; at += 1) {
    for (const mask of [0x01, 0x20, 0x80, 0xff]) {
      const flipped = Buffer.from(bytes);
      flipped[at] ^= mask;
      const answer = module.updateKnownIssues(flipped.toString('utf8'));
      assert.equal(typeof answer, 'boolean');
    }
  }
  for (const cut of [1, 10, 50, bytes.length - 1]) {
    assert.equal(module.updateKnownIssues(bytes.subarray(0, cut).toString('utf8')), false);
  }
  assert.equal(module.updateKnownIssues(`${'['.repeat(30000)}${']'.repeat(30000)}`), false);
});
