// The page in desktop mode when the back end says no: a failed queue connection and Reconnect, a
// queue command's refusal as the activity panel's notice, and an address the shell's opener could
// not open. Against the real back end (hub-test-bridge and the demo site), with bridge-shim.js as
// the shell's bridge object; a failure the real back end cannot give on demand is scripted over it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, NOTICE_SEEN, repoRoot, SETUP_DONE } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');

let backend;
let browser;

before(async () => {
  backend = await startDesktopBackend();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

// Opens the page with the shim and `extraScript` after it; waits until the page has drawn its
// library (the plugin count is shown).
async function withPage(extraScript, body) {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${extraScript}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  try {
    await page.goto(`${backend.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('navPlugCount').textContent !== '');
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

// The page's own module instance, imported by the address its document loads it from.
const importMain = () => import(document.querySelector('script[type="module"]').getAttribute('src'));

const panel = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$('installActivity').hidden,
      summary: $('queueSummary').textContent,
      notice: $('queueNotice').hidden ? null : $('queueNotice').textContent,
      reconnect: !$('queueReconnect').hidden,
      bulk: $('bulk').textContent,
    };
  });

test('a failed queue connection shows its sentence and Reconnect; Reconnect connects', async () => {
  // get_install_queue fails while window.__QUEUE_DOWN__ holds, as a bridge would that cannot reach
  // the back end.
  const extraScript = `
(() => {
  const invoke = window.__HUB__.core.invoke;
  window.__QUEUE_DOWN__ = true;
  window.__HUB__.core.invoke = (command, args) =>
    command === 'get_install_queue' && window.__QUEUE_DOWN__
      ? Promise.reject('Test bridge unreachable: connection refused')
      : invoke(command, args);
})();`;
  await withPage(extraScript, async (page) => {
    await page.waitForFunction(() => !document.getElementById('queueReconnect').hidden);
    assert.deepEqual(await panel(page), {
      shown: true,
      summary: 'Connection needs attention',
      notice: 'Could not connect to install activity. Test bridge unreachable: connection refused',
      reconnect: true,
      bulk: 'Connecting…',
    });

    // The collapsed bar shows the summary; its details hold the notice and Reconnect.
    await page.click('#activityToggle');
    assert.equal(await page.isVisible('#queueNotice'), true);

    // Still down: Reconnect fails the same way.
    await page.click('#queueReconnect');
    await page.waitForFunction(() => !document.getElementById('queueReconnect').hidden);
    assert.equal((await panel(page)).notice, 'Could not connect to install activity. Test bridge unreachable: connection refused');

    await page.evaluate(() => {
      window.__QUEUE_DOWN__ = false;
    });
    await page.click('#queueReconnect');
    await page.waitForFunction(() => document.getElementById('queueReconnect').hidden);
    assert.deepEqual(await panel(page), {
      shown: false,
      summary: 'No pending operations',
      notice: null,
      reconnect: false,
      bulk: 'Install missing · 10',
    });
  });
});

test("a queue command's refusal by the back end is the activity panel's notice", async () => {
  await withPage('', async (page) => {
    await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
    const sent = await page.evaluate(async (load) => {
      const main = await (0, eval)(load)();
      return main.queueCommand('enqueue_install_jobs', {
        requests: [{ slug: 'not a slug', name: 'Nothing', action: 'install', formats: ['vst3'], version: '1.0.0' }],
      });
    }, `(${importMain})`);
    assert.equal(sent, false);
    await page.click('#activityToggle');
    assert.equal(await page.isVisible('#queueNotice'), true);
    assert.deepEqual(await panel(page), {
      shown: true,
      summary: 'Connection needs attention',
      notice: 'Invalid plugin identifier',
      reconnect: false,
      bulk: 'Install missing · 10',
    });
    assert.deepEqual((await backend.invoke('get_install_queue')).jobs, []);
  });
});

test("in desktop mode openUrl never falls back to window.open when the shell's opener fails", async () => {
  const extraScript = `
(() => {
  window.__WINDOW_OPENED__ = [];
  window.open = (...args) => {
    window.__WINDOW_OPENED__.push(args);
    return null;
  };
  window.__HUB__.opener.openUrl = (address) => Promise.reject('No application can open ' + address);
})();`;
  await withPage(extraScript, async (page) => {
    const opened = await page.evaluate(async (load) => {
      const main = await (0, eval)(load)();
      return [await main.openUrl('https://example.com/news'), await main.openUrl('mailto:hello@example.com')];
    }, `(${importMain})`);
    assert.deepEqual(opened, [false, false]);
    const toasts = await page.$$eval('.toast .tt', (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(toasts, ['No application can open https://example.com/news', 'No application can open mailto:hello@example.com']);
    assert.deepEqual(await page.evaluate(() => window.__WINDOW_OPENED__), []);
  });

  // Without an opener at all the address is refused, again without window.open.
  const withoutOpener = `
(() => {
  window.__WINDOW_OPENED__ = [];
  window.open = (...args) => {
    window.__WINDOW_OPENED__.push(args);
    return null;
  };
  delete window.__HUB__.opener;
})();`;
  await withPage(withoutOpener, async (page) => {
    const opened = await page.evaluate(async (load) => (await (0, eval)(load)()).openUrl('https://example.com/'), `(${importMain})`);
    assert.equal(opened, false);
    assert.deepEqual(await page.$$eval('.toast .tt', (nodes) => nodes.map((node) => node.textContent)), [
      'Only web, e-mail and telephone addresses can be opened.',
    ]);
    assert.deepEqual(await page.evaluate(() => window.__WINDOW_OPENED__), []);
  });
});

test('the bridge serves fonts, artwork, scripts, styles and the page with the shell content types', async () => {
  const served = [];
  for (const path of [
    '/assets/fonts/spgro500.ttf',
    '/assets/fonts/jbmono600.ttf',
    '/assets/art/BXLM.png',
    '/assets/ostrevan-white.png',
    '/main.js',
    '/styles.css',
    '/',
    '/index.html',
  ]) {
    const response = await fetch(`${backend.origin}${path}`);
    await response.arrayBuffer();
    served.push([path, response.status, response.headers.get('content-type')]);
  }
  assert.deepEqual(served, [
    ['/assets/fonts/spgro500.ttf', 200, 'application/font-sfnt'],
    ['/assets/fonts/jbmono600.ttf', 200, 'application/font-sfnt'],
    ['/assets/art/BXLM.png', 200, 'image/jpeg'],
    ['/assets/ostrevan-white.png', 200, 'image/png'],
    ['/main.js', 200, 'text/javascript'],
    ['/styles.css', 200, 'text/css'],
    ['/', 200, 'text/html'],
    ['/index.html', 200, 'text/html'],
  ]);
});
