import { test } from 'node:test';
import assert from 'node:assert/strict';
import { acceptsSnapshot, bulkAction, latestFailures, queueBusy, queueSummary } from '../../../web/queue-state.js';

const job = (slug, status, extra = {}) => ({ id: `${slug}-${status}-${Math.random()}`, slug, name: slug, status, phase: 'Queued', pct: 0, ...extra });

test('latestFailures keeps the latest job per slug when it failed, in first-seen order', () => {
  const jobs = [job('A', 'failed'), job('B', 'failed'), job('A', 'failed'), job('A', 'succeeded'), job('C', 'succeeded'), job('C', 'failed')];
  assert.deepEqual(latestFailures(jobs).map((j) => j.slug), ['B', 'C']);
  assert.deepEqual(latestFailures(null), []);
});

test('queueSummary names every part that applies', () => {
  const cases = [
    [[], 'No pending operations'],
    [[job('A', 'succeeded'), job('B', 'failed')], 'Completed with issues · 1 completed · 1 needs attention'],
    [[job('A', 'running', { name: 'Alpha', phase: 'Downloading · 2.4 MB' }), job('B', 'queued'), job('C', 'queued')], 'Alpha · Downloading · 2 queued'],
    [[job('A', 'failed'), job('A', 'failed'), job('A', 'succeeded')], '1 completed'],
    [[job('A', 'failed'), job('B', 'failed')], '2 need attention'],
    [[job('A', 'cancelled'), job('A', 'cancelled')], '2 cancelled'],
  ];
  for (const [jobs, expected] of cases) assert.equal(queueSummary({ revision: 1, jobs, notice: null }), expected);
});

test('bulkAction labels and disables by the rows and the busy rule', () => {
  const missing = { installed: false };
  const update = { installed: true, update: '2.0' };
  const current = { installed: true };
  assert.deepEqual(
    [[missing, update], [missing], [update, update], [current], []].map((rows) => bulkAction(rows, false).label),
    ['Install / update · 2', 'Install missing · 1', 'Update all · 2', 'Up to date', 'Up to date'],
  );
  assert.equal(bulkAction([current], false).disabled, true);
  const busy = bulkAction([missing], () => true);
  assert.equal(busy.label, 'Queue in progress');
  assert.equal(busy.disabled, true);
});

test('acceptsSnapshot takes equal or newer revisions with a job list only', () => {
  const current = { revision: 5, jobs: [] };
  assert.equal(acceptsSnapshot(current, { revision: 5, jobs: [] }), true);
  assert.equal(acceptsSnapshot(current, { revision: 6, jobs: [] }), true);
  assert.equal(acceptsSnapshot(current, { revision: 4, jobs: [] }), false);
  assert.equal(acceptsSnapshot(current, { revision: 7 }), false);
  assert.equal(acceptsSnapshot(current, { revision: '7', jobs: [] }), false);
  assert.equal(acceptsSnapshot(current, { revision: Number.NaN, jobs: [] }), false);
  assert.equal(acceptsSnapshot(current, null), false);
  assert.equal(acceptsSnapshot({ revision: -1, jobs: [] }, { revision: 0, jobs: [] }), true);
  assert.equal(queueBusy({ jobs: [job('A', 'succeeded'), job('B', 'running')] }), true);
  assert.equal(queueBusy({ jobs: [job('A', 'failed')] }), false);
});
