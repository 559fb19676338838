import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPreviewBackend } from '../../../web/preview-backend.js';

class MemoryStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); this.failWrites = false; }
  getItem(key) { return this.map.has(key) ? this.map.get(key) : null; }
  setItem(key, value) { if (this.failWrites) throw new Error('QuotaExceededError'); this.map.set(key, String(value)); }
}

const ROWS = [
  { slug: 'TALVIRON', name: 'TALVIRON', ver: '1.0.0', installed: false, install_locations: [] },
  { slug: 'PLVQ', name: 'PLVQ', ver: '0.1.0', installed: true, update: '0.2.0', install_locations: ['x'] },
];
const request = (slug, action = 'install') => ({ slug, name: slug, action, formats: action === 'uninstall' ? [] : ['vst3'], version: null, beta_release: null, beta_sha256: null });

function backendWith(options = {}) {
  const storage = options.storage ?? new MemoryStorage();
  const backend = createPreviewBackend({ plugins: ROWS, storage, delay: 1, ...options });
  const snapshots = [];
  backend.listen('install-queue', (event) => snapshots.push(event.payload));
  return { backend, storage, snapshots };
}

async function idle(backend) {
  for (let i = 0; i < 500; i += 1) {
    const queue = await backend.invoke('get_install_queue');
    if (!queue.jobs.some((job) => job.status === 'queued' || job.status === 'running')) return queue;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  throw new Error('the simulated queue did not finish');
}

test('an install passes the four steps and updates the row', async () => {
  const { backend, snapshots } = backendWith({ platform: 'win' });
  const answer = await backend.invoke('enqueue_install_jobs', { requests: [request('PLVQ')], token: null });
  assert.equal(answer.jobs[0].status, 'queued');
  assert.equal(answer.jobs[0].destination, 'C:\\Program Files\\Common Files\\VST3\\Ostrevan');
  const queue = await idle(backend);
  const done = queue.jobs[0];
  assert.deepEqual([done.status, done.phase, done.pct, done.detail], ['succeeded', 'Installed', 100, 'Preview only. No plugin files were changed.']);
  const phases = snapshots.map((s) => s.jobs[0]?.phase).filter(Boolean);
  for (const phase of ['Connecting', 'Downloading · 2.4 MB', 'Extracting', 'Installing', 'Installed']) assert.ok(phases.includes(phase), phase);
  const revisions = snapshots.map((s) => s.revision);
  assert.deepEqual(revisions, [...revisions].sort((a, b) => a - b));
  const row = (await backend.invoke('list_plugins')).find((r) => r.slug === 'PLVQ');
  assert.deepEqual([row.ver, row.update, row.install_locations], ['0.2.0', undefined, ['C:\\Program Files\\Common Files\\VST3\\Ostrevan\\PLVQ.vst3']]);
});

test('an uninstall removes and leaves the row without locations', async () => {
  const { backend, snapshots } = backendWith({ platform: 'linux' });
  await backend.invoke('enqueue_install_jobs', { requests: [request('PLVQ', 'uninstall')] });
  const queue = await idle(backend);
  assert.equal(queue.jobs[0].phase, 'Removed');
  assert.ok(snapshots.some((s) => s.jobs[0]?.phase === 'Removing'));
  const row = (await backend.invoke('list_plugins')).find((r) => r.slug === 'PLVQ');
  assert.deepEqual([row.installed, row.install_locations], [false, []]);
});

test('duplicate slugs are refused as a whole and add nothing', async () => {
  const { backend } = backendWith();
  await assert.rejects(backend.invoke('enqueue_install_jobs', { requests: [request('PLVQ'), request('PLVQ')] }), { message: 'PLVQ is already queued' });
  assert.equal((await backend.invoke('get_install_queue')).jobs.length, 0);
  await backend.invoke('enqueue_install_jobs', { requests: [request('PLVQ')] });
  await assert.rejects(backend.invoke('enqueue_install_jobs', { requests: [request('TALVIRON'), request('PLVQ')] }), { message: 'PLVQ is already queued' });
  assert.equal((await backend.invoke('get_install_queue')).jobs.length, 1);
  await idle(backend);
});

test('failOnce fails the first job at Connecting; the retry succeeds', async () => {
  const { backend } = backendWith({ failOnce: ['TALVIRON'] });
  await backend.invoke('enqueue_install_jobs', { requests: [request('TALVIRON')] });
  let queue = await idle(backend);
  assert.deepEqual([queue.jobs[0].status, queue.jobs[0].phase, queue.jobs[0].pct], ['failed', 'Failed', 2]);
  assert.match(queue.jobs[0].detail, /^Download interrupted\./);
  await backend.invoke('retry_failed_installs', { token: null });
  queue = await idle(backend);
  assert.equal(queue.jobs.length, 1);
  assert.equal(queue.jobs[0].status, 'succeeded');
});

test('a reload interrupts a running job and keeps the revision rising', async () => {
  const storage = new MemoryStorage();
  const first = createPreviewBackend({ plugins: ROWS, storage, delay: 50 });
  const answer = await first.invoke('enqueue_install_jobs', { requests: [request('TALVIRON')] });
  const second = createPreviewBackend({ plugins: ROWS, storage, delay: 1 });
  const queue = await second.invoke('get_install_queue');
  assert.equal(queue.jobs[0].status, 'failed');
  assert.equal(queue.jobs[0].phase, 'Interrupted');
  assert.ok(queue.revision > answer.revision);
  await idle(first);
});

test('folders: pick refused while busy, custom destination after, default after reload', async () => {
  const storage = new MemoryStorage();
  const backend = createPreviewBackend({ plugins: ROWS, storage, delay: 1, platform: 'win' });
  await backend.invoke('enqueue_install_jobs', { requests: [request('TALVIRON')] });
  await assert.rejects(backend.invoke('pick_install_location'), { message: 'Wait for the queue to finish before changing folders.' });
  await idle(backend);
  assert.deepEqual(await backend.invoke('pick_install_location'), { path: 'D:\\Audio\\VST3', custom: true });
  const answer = await backend.invoke('enqueue_install_jobs', { requests: [request('PLVQ')] });
  assert.equal(answer.jobs.at(-1).destination, 'D:\\Audio\\VST3');
  await idle(backend);
  const reloaded = createPreviewBackend({ plugins: ROWS, storage, delay: 1, platform: 'win' });
  assert.equal((await reloaded.invoke('get_install_location')).custom, false);
});

test('cancel stops queued jobs only; clear keeps pending ones; refusals and copies', async () => {
  const { backend } = backendWith({ delay: 20 });
  await backend.invoke('enqueue_install_jobs', { requests: [request('TALVIRON'), request('PLVQ')] });
  while ((await backend.invoke('get_install_queue')).jobs[0].status !== 'running') await new Promise((r) => setTimeout(r, 1));
  await assert.rejects(backend.invoke('retry_failed_installs'), { message: 'Wait for the current queue to finish' });
  const cancelled = await backend.invoke('cancel_pending_installs');
  assert.deepEqual(cancelled.jobs.map((j) => [j.status, j.phase]), [['running', cancelled.jobs[0].phase], ['cancelled', 'Cancelled']]);
  assert.equal(cancelled.jobs[1].detail, 'Stopped before installation started.');
  const during = await backend.invoke('clear_install_history');
  assert.deepEqual(during.jobs.map((j) => j.slug), ['TALVIRON']);
  const finished = await idle(backend);
  assert.equal(finished.jobs[0].status, 'succeeded');
  const cleared = await backend.invoke('clear_install_history');
  assert.deepEqual([cleared.jobs, cleared.notice], [[], null]);
  await assert.rejects(backend.invoke('auth_signin', {}), { message: 'Unsupported preview action: auth_signin' });
  await assert.rejects(backend.invoke('scan_plugin_cleanup'), { message: /^Plugin cleanup needs the desktop Hub/ });
  await assert.rejects(backend.invoke('set_hub_preferences', { formats: [] }), { message: 'Select at least one format.' });
  const rows = await backend.invoke('list_plugins');
  rows[0].name = 'changed';
  assert.notEqual((await backend.invoke('list_plugins'))[0].name, 'changed');
});

test('a failed save is reported through the notice and the simulation goes on', async () => {
  const { backend, storage } = backendWith();
  storage.failWrites = true;
  await backend.invoke('enqueue_install_jobs', { requests: [request('TALVIRON')] });
  const queue = await idle(backend);
  assert.equal(queue.notice, 'Preview history could not be saved.');
  assert.equal(queue.jobs[0].status, 'succeeded');
});

test('invalid saved state counts as none', async () => {
  const storage = new MemoryStorage({ ostv_preview_queue: '{not json', ostv_preview_queue_preferences: '[1]' });
  const backend = createPreviewBackend({ plugins: ROWS, storage });
  assert.equal((await backend.invoke('list_plugins')).length, 2);
  assert.deepEqual((await backend.invoke('get_hub_preferences')).formats, ['vst3']);
});
