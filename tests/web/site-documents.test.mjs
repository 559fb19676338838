// The maker's two start-up documents as the page meets them in desktop mode: announcements and
// known issues, served raw by the demo site from a folder the test rewrites before each page (the
// site reads it at every request), through the real bridge. Hostile texts stay text, unsafe action
// addresses draw no button, a long document shows ten toasts, a refused or oversized known-issues
// document keeps the built-in list, and a site slower than the Hub's time-out holds nothing up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CALL_SPY, launchChromium, NOTICE_SEEN, repoRoot, SETUP_DONE } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');
const HOSTILE = '<img src=x onerror="window.__RAN__=1">';
const BOM = '\uFEFF';
const BUILT_IN_BLOCKS = ['Beltrison', 'Nimbergast'];
const BUILT_IN_REVIEWED = 'Reported plugin issues, separate from local installation findings. Last reviewed 3 November 2026.';

let backend;
let browser;
let slug;

before(async () => {
  backend = await startDesktopBackend();
  browser = await launchChromium();
  slug = (await backend.invoke('list_plugins'))[0].slug;
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

const issue = (fields = {}) => ({
  id: 'doc-1',
  slug,
  name: 'Listed product',
  status: 'Reported issue',
  title: 'Clicks on load',
  detail: 'Seen on one machine.',
  platforms: ['Linux / Wine'],
  ...fields,
});
const issuesDocument = (issues, updated = '2026-12-09') => JSON.stringify({ schema: 1, updated, issues });

// Writes the two documents the site serves next (null: the file is absent, so the site answers 404).
function serve(site, { messages = null, knownIssues = null }) {
  for (const [name, body] of [
    ['messages.json', messages],
    ['known-issues.json', knownIssues],
  ]) {
    writeFileSync(join(site.folders.docs, name), body ?? '');
  }
}

// Opens a fresh page (empty storage) and waits until the library is drawn and (unless `settled` is
// false) both document calls have settled, so that whatever the page does with them has been done.
const bothSettled = () =>
  ['fetch_messages', 'fetch_known_issues'].every((name) => window.__CALLS__.some((call) => call.command === name && call.settled));
async function withPage(site, body, { settled = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${CALL_SPY}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  try {
    await page.goto(`${site.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('navPlugCount').textContent !== '');
    if (settled) await page.waitForFunction(bothSettled);
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__RAN__ ?? null), null);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const answerOf = (page, command) => page.evaluate((name) => window.__CALLS__.find((call) => call.command === name), command);

// What the page shows of the documents: the toasts, the card's blocks, its date line and the pills.
const shown = (page) =>
  page.evaluate(() => ({
    toasts: [...document.querySelectorAll('#toasts .toast')].map((toast) => ({
      title: toast.querySelector('.tt')?.textContent ?? null,
      body: toast.querySelector('.tb')?.textContent ?? null,
      action: toast.querySelector('.ta button')?.textContent ?? null,
    })),
    blocks: [...document.querySelectorAll('.cleanup-issues .issue-block > h3')].map((node) => node.textContent),
    reviewed: document.querySelector('.cleanup-issues .muted')?.textContent ?? null,
    boxes: [...document.querySelectorAll('.cleanup-issues .plugin-issue')].map((node) => node.textContent),
    pills: [...document.querySelectorAll('#plugList .plugin-issue-label')].map((node) => [node.textContent, node.title]),
    planted: document.querySelectorAll('img[src="x"]').length,
  }));

test('hostile texts in both documents are shown as text and run nothing', async () => {
  serve(backend, {
    messages: JSON.stringify({ messages: [{ id: 'h1', type: 'promo', title: HOSTILE, body: HOSTILE, action: { label: HOSTILE, url: 'https://ostrevan.example/' } }] }),
    knownIssues: issuesDocument([issue({ id: HOSTILE, name: HOSTILE, status: HOSTILE, title: HOSTILE, detail: HOSTILE })]),
  });
  await withPage(backend, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    const seen = await shown(page);
    assert.deepEqual(seen.toasts, [{ title: HOSTILE, body: HOSTILE, action: HOSTILE }]);
    assert.deepEqual(seen.blocks, [HOSTILE]);
    assert.equal(seen.reviewed, 'Reported plugin issues, separate from local installation findings. Last reviewed 2026-12-09.');
    assert.deepEqual(seen.boxes, [`${HOSTILE} · ${HOSTILE}Linux / Wine${HOSTILE}`]);
    assert.deepEqual(seen.pills, [[HOSTILE, `${HOSTILE} · Linux / Wine`]]);
    // The row's detail dialog shows the same box, as text.
    await page.click(`#plugList .row[data-slug="${slug}"] .meta`);
    await page.waitForFunction(() => document.getElementById('pluginDetail').open);
    assert.deepEqual(await page.$$eval('#detailContent .plugin-issue', (nodes) => nodes.map((node) => node.textContent)), seen.boxes);
    assert.equal((await shown(page)).planted, 0);
  });
});

test('an action that is not an absolute web address draws no button and opens nothing', async () => {
  const urls = ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', 'hub://app/', '/account'];
  serve(backend, { messages: JSON.stringify({ messages: urls.map((url, i) => ({ id: `bad-${i}`, title: url, action: { label: 'Open', url } })) }) });
  await withPage(backend, async (page) => {
    const before = page.url();
    const seen = await shown(page);
    assert.deepEqual(seen.toasts, urls.map((url) => ({ title: url, body: null, action: null })));
    // The page's own address opener was never reached, and the page did not move.
    assert.deepEqual(await page.evaluate(() => window.__HUB_SHIM_OPENED__), []);
    assert.equal(page.url(), before);
    assert.equal(await page.isVisible('#tab-home'), true);
  });
});

test('a web action opens through the shell, closes its toast and is remembered as dismissed', async () => {
  serve(backend, { messages: JSON.stringify({ messages: [{ id: 'web-1', title: 'News', action: { label: 'Read', url: 'https://ostrevan.example/news' } }] }) });
  await withPage(backend, async (page) => {
    await page.click('#toasts .toast .ta button');
    await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0);
    assert.deepEqual(await page.evaluate(() => window.__HUB_SHIM_OPENED__), ['https://ostrevan.example/news']);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_dismissed_msgs'))), ['web-1']);
  });
});

test('a document of 300 announcements shows its first ten', async () => {
  const messages = Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, title: `Message ${i}` }));
  serve(backend, { messages: JSON.stringify({ messages }) });
  await withPage(backend, async (page) => {
    const titles = (await shown(page)).toasts.map((toast) => toast.title);
    assert.deepEqual(titles, Array.from({ length: 10 }, (_, i) => `Message ${i}`));
  });
});

test('a known-issues document nested deep under the cap, or one over it, keeps the built-in list', async () => {
  const depth = 30_000;
  const nested = `{"schema":1,"updated":"2026-12-09","issues":[{"id":${'['.repeat(depth)}${']'.repeat(depth)}}]}`;
  // 40 issues that would pass, but together over 65,536 bytes: the Hub answers nothing.
  const oversized = issuesDocument(Array.from({ length: 40 }, (_, i) => issue({ id: `big-${i}`, detail: 'd'.repeat(1700) })));
  assert.ok(nested.length < 65_536 && oversized.length > 65_536);
  for (const [name, document, answer] of [
    ['nested', nested, nested],
    ['oversized', oversized, ''],
  ]) {
    serve(backend, { knownIssues: document });
    await withPage(backend, async (page) => {
      assert.equal((await answerOf(page, 'fetch_known_issues')).ok, answer, name);
      await page.click('.navi[data-tab="tools"]');
      const seen = await shown(page);
      assert.deepEqual(seen.blocks, BUILT_IN_BLOCKS, name);
      assert.equal(seen.reviewed, BUILT_IN_REVIEWED, name);
      assert.deepEqual(seen.pills, [], name);
    });
  }
});

test('a byte-order mark before either document is skipped', async () => {
  serve(backend, {
    messages: `${BOM}${JSON.stringify({ messages: [{ id: 'bom', title: 'After the mark' }] })}`,
    knownIssues: `${BOM}${issuesDocument([issue()])}`,
  });
  await withPage(backend, async (page) => {
    assert.ok((await answerOf(page, 'fetch_known_issues')).ok.startsWith(BOM));
    await page.click('.navi[data-tab="plugins"]');
    const seen = await shown(page);
    assert.deepEqual(seen.toasts, [{ title: 'After the mark', body: null, action: null }]);
    assert.deepEqual(seen.blocks, ['Listed product']);
    assert.deepEqual(seen.pills, [['Reported issue', 'Clicks on load · Linux / Wine']]);
  });
});

test('a site slower than the time-out holds nothing up: built-in issues and no toast', async () => {
  serve(backend, { messages: JSON.stringify({ messages: [{ id: 'late', title: 'Too late' }] }), knownIssues: issuesDocument([]) });
  // The site answers neither document until the end of the test: only the Hub's own time-out ends them.
  await backend.holdDocuments();
  try {
    await withPage(
      backend,
      async (page) => {
        // The library is drawn while both documents are still outstanding: read at the moment it is
        // there (and both calls have started), in the page itself.
        const early = await page.waitForFunction(() => {
          const calls = ['fetch_messages', 'fetch_known_issues'].map((name) => window.__CALLS__.find((call) => call.command === name));
          const drawn = document.getElementById('navPlugCount').textContent !== '';
          return drawn && calls.every(Boolean) && calls.map((call) => call.settled);
        });
        assert.deepEqual(await early.jsonValue(), [false, false]);
        await page.click('.navi[data-tab="tools"]');
        assert.deepEqual((await shown(page)).blocks, BUILT_IN_BLOCKS);
        // The Hub gives up after its 12 s time-out and answers nothing: still no toast, built-in list.
        await page.waitForFunction(bothSettled, null, { timeout: 60_000 });
        assert.equal((await answerOf(page, 'fetch_known_issues')).ok, '');
        assert.equal((await answerOf(page, 'fetch_messages')).ok, '');
        const seen = await shown(page);
        assert.deepEqual(seen.toasts, []);
        assert.deepEqual(seen.blocks, BUILT_IN_BLOCKS);
      },
      { settled: false },
    );
  } finally {
    await backend.releaseDocuments();
  }
});
