// The drawn-node cache behind the library list and the Discover grid: a node is kept while what it
// was drawn from is unchanged, redrawn when that changes (also by a change made in place), never
// placed twice in one pass, and forgotten once its key is gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nodeCache } from '../../../web/hub-layout.js';

test('node cache: kept, redrawn, never shared within a pass, pruned', () => {
  const cache = nodeCache();
  let drawn = 0;
  const draw = () => ({ n: (drawn += 1) });
  const row = { slug: 'KAVLUN', ver: '1.0.0' };

  const first = cache.node('KAVLUN', [row, 'plugins', false], draw);
  cache.prune(new Set(['KAVLUN']));
  assert.equal(cache.node('KAVLUN', [row, 'plugins', false], draw), first, 'same source, same node');
  cache.prune(new Set(['KAVLUN']));

  row.ver = '1.1.0';
  const changed = cache.node('KAVLUN', [row, 'plugins', false], draw);
  assert.notEqual(changed, first, 'a row changed in place is redrawn');
  cache.prune(new Set(['KAVLUN']));
  assert.notEqual(cache.node('KAVLUN', [row, 'plugins', true], draw), changed, 'the busy state redraws');
  const twice = cache.node('KAVLUN', [row, 'plugins', true], draw);
  assert.equal(drawn, 4, 'a key asked twice in one pass is drawn again');
  assert.notEqual(twice, changed);
  cache.prune(new Set());

  cache.node('KAVLUN', [row, 'plugins', true], draw);
  assert.equal(drawn, 5, 'a pruned key is drawn again');
});
