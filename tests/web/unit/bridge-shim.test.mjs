// The HTTP bridge shim against a tiny fake test bridge on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';

const shimSource = readFileSync(new URL('../bridge-shim.js', import.meta.url), 'utf8');
let server;
let base;
const streams = new Set();

before(async () => {
  server = createServer((request, response) => {
    if (request.method === 'GET' && request.url === '/events') {
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      response.write(': ready\n\n');
      streams.add(response);
      request.on('close', () => streams.delete(response));
      return;
    }
    if (request.method === 'GET' && request.url === '/bridge/version') {
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ version: '0.3.6' }));
      return;
    }
    const match = /^\/invoke\/([^/?]+)$/.exec(request.url ?? '');
    if (request.method !== 'POST' || !match) {
      response.writeHead(404).end();
      return;
    }
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      const command = decodeURIComponent(match[1]);
      const args = JSON.parse(body || '{}');
      response.setHeader('Content-Type', 'application/json');
      if (command === 'echo') response.end(JSON.stringify({ ok: args }));
      else if (command === 'nothing') response.end(JSON.stringify({ ok: null }));
      else if (command === 'garbled') response.end('<html>');
      else response.end(JSON.stringify({ error: `Command ${command} not found` }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(async () => {
  for (const s of streams) s.end();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

function loadShim() {
  const context = { fetch, TextDecoder, setTimeout, clearTimeout, console, __HUB_SHIM_BASE__: base };
  runInNewContext(shimSource, context);
  return context;
}

function send(event, payload) {
  for (const s of streams) s.write(`data: ${JSON.stringify({ event, payload })}\n\n`);
}

test('invoke resolves results and rejects with the plain sentence', async () => {
  const { __HUB__: hub } = loadShim();
  const echoed = await hub.core.invoke('echo', { requests: [{ slug: 'KRNQ' }], token: null });
  assert.deepEqual(JSON.parse(JSON.stringify(echoed)), { requests: [{ slug: 'KRNQ' }], token: null });
  assert.equal(await hub.core.invoke('nothing'), null);
  await assert.rejects(hub.core.invoke('fetch_messages', {}), (error) => error === 'Command fetch_messages not found');
  await assert.rejects(hub.core.invoke('garbled', {}), (error) => typeof error === 'string' && error.includes('without JSON'));
  assert.equal(await hub.app.getVersion(), '0.3.6');
});

test('listen delivers events by name until unlistened; opener only records', async () => {
  const context = loadShim();
  const hub = context.__HUB__;
  const queue = [];
  const other = [];
  const stop = await hub.event.listen('install-queue', (event) => queue.push(event.payload));
  const stopOther = await hub.event.listen('hub-update', (event) => other.push(event.payload));
  // listen() resolves once the stream is open, so an event sent at once is not lost.
  assert.equal(streams.size, 1);
  send('install-queue', { revision: 1, jobs: [] });
  send('desktop-warning', 'ignored here');
  send('hub-update', { phase: 'idle' });
  while (queue.length < 1 || other.length < 1) await new Promise((resolve) => setTimeout(resolve, 5));
  stop();
  send('install-queue', { revision: 2, jobs: [] });
  send('hub-update', { phase: 'checking' });
  while (other.length < 2) await new Promise((resolve) => setTimeout(resolve, 5));
  // The shim runs in its own realm; compare plain copies.
  const plain = (value) => JSON.parse(JSON.stringify(value));
  assert.deepEqual(plain(queue), [{ revision: 1, jobs: [] }]);
  assert.deepEqual(plain(other), [{ phase: 'idle' }, { phase: 'checking' }]);
  stopOther(); // with nobody listening the shim lets its stream go when the bridge ends it
  await hub.opener.openUrl('https://example.com/');
  assert.deepEqual([...context.__HUB_SHIM_OPENED__], ['https://example.com/']);
});
