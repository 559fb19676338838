// The page in desktop mode against the real back end: hub-test-bridge serves the embedded page and
// its commands, the demo site serves the catalog and the archives, and bridge-shim.js stands in for
// the shell's bridge object. The page calls the real commands, hears the real install-queue
// events, follows a real install to its end and retries a real failure from the activity panel.
// The tests share one back end and run in order: the install, then the retry of its failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { CALL_SPY, launchChromium, repoRoot, screenshotPath, SETUP_DONE, SIZES } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

// The product whose first download the demo site answers with 500.
const FLAKY = 'KRNQ';
// Commands the page may call before their back end exists; each answers "Command … not found".
const NOT_YET_BUILT = new Set();
const NOT_FOUND = /^Command (\S+) not found$/;

const shim = `${readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8')}\ntry { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}`; // the setup checklist counts as finished
const spy = CALL_SPY;

let backend;
let browser;
let catalog;
let version;
// Every command any page called, with its answer: {command, args, settled, ok, error}.
const calls = [];

before(async () => {
  backend = await startDesktopBackend({ failOnce: [FLAKY] });
  browser = await launchChromium();
  catalog = await backend.invoke('list_plugins');
  version = (await (await fetch(`${backend.origin}/bridge/version`)).json()).version;
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

// The demo user of the stand-in account service that the demo site runs.
const DEMO_USER = { email: 'demo@ostrevan.test', password: 'demo-password' };

/** A fresh session of the demo user, stored before the page starts (unless one is stored already). */
async function signedInScript() {
  const session = await backend.invoke('auth_signin', DEMO_USER);
  return `if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});`;
}

async function openDesktopPage({ width = 960, height = 640, extraScript = '', signedIn = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const session = signedIn ? await signedInScript() : '';
  await context.addInitScript({ content: `${SETUP_DONE}\n${shim}\n${spy}\n${session}\n${extraScript}` });
  const page = await context.newPage();
  // A loaded machine (the whole suite runs in parallel) can take far longer than Playwright's 30 s.
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await page.waitForFunction(
    () => document.getElementById('bulk').textContent !== 'Connecting…' && document.getElementById('navPlugCount').textContent !== '',
  );
  // A fresh profile first meets the post-update notice of the running version: close it.
  await page.click('dialog.hub-update-notice .b');
  await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
  return { context, page, errors };
}

/** The page's settled calls of a command (all of them when none is named), in call order. */
async function callsOf(page, command = null) {
  const all = await page.evaluate(() => window.__CALLS__);
  return all.filter((call) => call.settled && (command === null || call.command === command));
}

/** Waits until the page has had an answer to `command`; answers the first such call. */
async function answered(page, command) {
  await page.waitForFunction((c) => window.__CALLS__.some((call) => call.command === c && call.settled), command);
  return (await callsOf(page, command))[0];
}

async function withDesktopPage(options, body) {
  const opened = await openDesktopPage(options);
  try {
    await body(opened);
    assert.deepEqual(opened.errors, []);
  } finally {
    calls.push(...(await callsOf(opened.page)));
    await opened.context.close();
  }
}

const settled = () =>
  document.querySelectorAll('.queue-job').length > 0 &&
  document.querySelectorAll('.queue-job[data-status="queued"], .queue-job[data-status="running"]').length === 0;

// Records the controls each time the activity summary or the bulk button changes, so that the
// busy rule is checked at every state the page went through rather than at a lucky moment.
async function recordControls(page) {
  await page.evaluate(() => {
    window.__CONTROLS__ = [];
    const take = () => {
      const $ = (id) => document.getElementById(id);
      window.__CONTROLS__.push({
        pending: document.querySelectorAll('.queue-job[data-status="queued"], .queue-job[data-status="running"]').length,
        queued: document.querySelectorAll('.queue-job[data-status="queued"]').length,
        summary: $('queueSummary').textContent,
        bulk: $('bulk').textContent,
        bulkDisabled: $('bulk').disabled,
        optGo: $('optGo').disabled,
        changeLocation: $('mChangeLoc').disabled,
        resetLocation: $('mResetLoc').disabled,
        retryShown: !$('queueRetry').hidden,
        retryDisabled: $('queueRetry').disabled,
        stopShown: !$('queueStop').hidden,
      });
    };
    const observer = new MutationObserver(take);
    for (const id of ['queueSummary', 'bulk', 'queueList']) {
      observer.observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true });
    }
  });
}

const statusLine = (count, installed) => `${count} plugins  ·  ${installed} installed`;

test('desktop shell: the real commands, the version line and a silent missing command', async () => {
  await withDesktopPage({}, async ({ page }) => {
    assert.equal(await page.isVisible('#previewModeBanner'), false);
    assert.equal(await page.textContent('#appVer'), `v${version}`);
    assert.ok(catalog.length > 0);
    assert.equal(await page.textContent('#navPlugCount'), String(catalog.length));
    assert.equal(await page.textContent('#status'), statusLine(catalog.length, 0));
    assert.equal(await page.textContent('#statusR'), 'not all installed');
    assert.equal(catalog.length, 10);
    assert.equal(await page.textContent('#bulk'), 'Install missing · 10');
    assert.equal(await page.isEnabled('#bulk'), true);
    assert.equal(await page.isVisible('#installActivity'), false);
    // The site has no announcements for this test: the empty text shows nothing.
    const messages = await answered(page, 'fetch_messages');
    assert.equal(messages.ok, '');
    assert.equal(await page.$$eval('.toast', (n) => n.length), 0);
    assert.deepEqual((await answered(page, 'list_plugins')).ok, catalog);
    assert.deepEqual((await answered(page, 'get_install_queue')).ok, { revision: 0, jobs: [], notice: null });
    // The page subscribes to install-queue through the bridge and therefore never polls.
    assert.equal((await callsOf(page, 'get_install_queue')).length, 1);
  });
});

test('the activity panel follows a real install to its end and the busy rule holds meanwhile', async () => {
  await withDesktopPage({}, async ({ page }) => {
    await recordControls(page);
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await page.waitForSelector('#installActivity:not([hidden])');
    await page.click('#activityToggle');
    await page.waitForFunction(settled, null, { timeout: 120_000 });

    const enqueue = await answered(page, 'enqueue_install_jobs');
    assert.equal(enqueue.error, null);
    // The enqueue carries the session's access token, as the start renewal left it.
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.equal(typeof enqueue.args.token, 'string');
    assert.equal(enqueue.args.token, stored.access_token);
    assert.deepEqual(
      enqueue.args.requests.map((r) => [r.slug, r.action, r.version, r.formats.join(',')]),
      catalog.map((row) => [row.slug, 'install', row.ver, 'vst3']),
    );

    // Every job ran on the real engine; the flaky download failed with the engine's sentence.
    const final = await backend.invoke('get_install_queue');
    const failed = final.jobs.filter((job) => job.status === 'failed');
    assert.deepEqual(failed.map((job) => job.slug), [FLAKY]);
    assert.equal(final.jobs.filter((job) => job.status === 'succeeded').length, catalog.length - 1);
    assert.ok(existsSync(join(backend.folders.plugins, 'BXLM.vst3')));
    assert.equal(existsSync(join(backend.folders.plugins, `${FLAKY}.vst3`)), false);

    // The panel shows the engine's final snapshot, which reached it as an event.
    const heard = await page.evaluate(() => window.__HEARD__.filter((e) => e.event === 'install-queue').map((e) => e.revision));
    assert.ok(heard.includes(final.revision), `heard ${heard.join(',')}, final ${final.revision}`);
    assert.equal((await callsOf(page, 'get_install_queue')).length, 1);
    assert.equal(
      await page.textContent('#queueSummary'),
      `Completed with issues · ${catalog.length - 1} completed · 1 needs attention`,
    );
    const rows = await page.$$eval('#queueList .queue-job', (nodes) =>
      nodes.map((n) => ({
        status: n.dataset.status,
        name: n.querySelector('.queue-name').textContent,
        phase: n.querySelector('.queue-phase').textContent,
        detail: n.querySelector('.queue-detail').textContent,
        retry: !n.querySelector('.job-retry').hidden,
        track: !n.querySelector('.queue-track').hidden,
      })),
    );
    assert.deepEqual(
      rows,
      final.jobs.map((job) => ({
        status: job.status,
        name: job.name,
        phase: job.status === 'succeeded' ? 'Verified installed' : job.phase,
        detail: job.detail ?? '',
        retry: job.status === 'failed',
        track: false,
      })),
    );
    assert.equal(await page.isVisible('#queueRetry'), true);
    assert.equal(await page.isEnabled('#queueRetry'), true);
    assert.equal(await page.isVisible('#queueStop'), false);

    // While any job was queued or running, nothing could start.
    const states = await page.evaluate(() => window.__CONTROLS__);
    const busy = states.filter((s) => s.pending > 0);
    assert.ok(busy.length > 0);
    for (const s of busy) {
      assert.deepEqual(
        [s.bulk, s.bulkDisabled, s.optGo, s.changeLocation, s.resetLocation, s.retryShown && !s.retryDisabled],
        ['Queue in progress', true, true, true, true, false],
        JSON.stringify(s),
      );
      assert.equal(s.stopShown, s.queued > 0, JSON.stringify(s));
    }
    assert.ok(busy.some((s) => s.queued > 0 && s.stopShown));

    // Once idle the library is read again and the controls come back.
    await page.waitForFunction((line) => document.getElementById('status').textContent === line, statusLine(catalog.length, catalog.length - 1));
    assert.equal(await page.textContent('#bulk'), 'Install missing · 1');
    assert.equal(await page.isEnabled('#bulk'), true);
    // The wizard owns its confirm button: it waits for a location read, which no sheet asked for.
    assert.equal(await page.isDisabled('#optGo'), true);
    for (const { width, height } of SIZES) {
      await page.setViewportSize({ width, height });
      await page.$eval('.queue-job[data-status="failed"]', (row) => row.scrollIntoView({ block: 'nearest' }));
      await page.screenshot({ path: screenshotPath(`desktop-${width}x${height}-activity-failed`) });
    }
  });
});

test('a failed stable job is retried from the activity panel and completes', async () => {
  await withDesktopPage({}, async ({ page }) => {
    // A new page picks the history up from the engine.
    await page.waitForSelector('#installActivity:not([hidden])');
    assert.match(await page.textContent('#queueSummary'), /1 needs attention$/);
    await page.click('#activityToggle');
    // "Review & retry" opens the wizard for the failed row; no sign-in is asked yet.
    await page.click(`.queue-job[data-status="failed"] .job-retry`);
    assert.equal(await page.isVisible('#modal'), true);
    const flaky = catalog.find((row) => row.slug === FLAKY);
    assert.equal(await page.textContent('#mTitle'), `Install ${flaky.name}`);
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal(await page.isVisible('#authModal'), false);
    await page.click('#mClose');
    assert.equal(await page.isVisible('#modal'), false);

    await recordControls(page);
    await page.click('#queueRetry');
    await page.waitForFunction((n) => document.getElementById('queueSummary').textContent === `${n} completed`, catalog.length, {
      timeout: 60_000,
    });
    const retry = await callsOf(page, 'retry_failed_installs');
    assert.equal(retry.length, 1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.deepEqual(retry[0].args, { token: stored.access_token });
    assert.equal(retry[0].error, null);
    const final = await backend.invoke('get_install_queue');
    assert.deepEqual(final.jobs.filter((job) => job.status !== 'succeeded'), []);
    assert.ok(existsSync(join(backend.folders.plugins, `${FLAKY}.vst3`)));
    assert.equal(await page.$$eval('.queue-job .job-retry:not([hidden])', (n) => n.length), 0);
    assert.equal(await page.isVisible('#queueRetry'), false);
    const states = await page.evaluate(() => window.__CONTROLS__);
    assert.ok(states.some((s) => s.pending > 0 && s.bulkDisabled && s.optGo));

    await page.waitForFunction((line) => document.getElementById('status').textContent === line, statusLine(catalog.length, catalog.length));
    assert.equal(await page.textContent('#bulk'), 'Up to date');
    assert.equal(await page.isDisabled('#bulk'), true);
    await page.screenshot({ path: screenshotPath('desktop-960x640-activity-retried') });

    await page.click('#queueClear');
    // The queue's event may hide the panel before the command's own answer arrives; the call is
    // recorded only once it is answered.
    await answered(page, 'clear_install_history');
    await page.waitForSelector('#installActivity', { state: 'hidden' });
    // The snapshot's event may hide the panel before the call's own answer arrives.
    await answered(page, 'clear_install_history');
    assert.deepEqual((await backend.invoke('get_install_queue')).jobs, []);
  });
});

test('announcements reach the page as toasts in desktop mode, a malformed one skipped', async () => {
  // The announcements command arrives with a later change; here the shim answers it in its place.
  const announcements = JSON.stringify({
    messages: [
      { id: 'a', title: 'First', body: '<b>plain</b>' },
      { id: 'b', title: 'Broken', type: { not: 'a class' }, action: 'nonsense' },
      { id: 7, title: 'No id' },
      { id: 'c', title: 'Third', type: 'warn', action: { label: 'Read', url: 'https://example.com/news' } },
    ],
  });
  const extraScript = `
(() => {
  const invoke = window.__HUB__.core.invoke;
  window.__HUB__.core.invoke = (command, args) =>
    command === 'fetch_messages' ? Promise.resolve(${JSON.stringify(announcements)}) : invoke(command, args);
})();`;
  await withDesktopPage({ extraScript }, async ({ page }) => {
    await page.waitForFunction(() => document.querySelectorAll('.toast').length === 3);
    const toasts = await page.$$eval('.toast', (n) => n.map((t) => [t.className, t.querySelector('.tt').textContent, t.querySelector('.tb')?.textContent ?? null]));
    assert.deepEqual(toasts, [
      ['toast', 'First', '<b>plain</b>'],
      ['toast', 'Broken', null],
      ['toast warn', 'Third', null],
    ]);
    await page.click('.toast.warn .ta button');
    assert.deepEqual(await page.evaluate(() => [...window.__HUB_SHIM_OPENED__]), ['https://example.com/news']);
    assert.equal(await page.$$eval('.toast', (n) => n.length), 2);
  });
});

test('the bridge serves the page with the look and the fonts; screenshots of every pane', async () => {
  for (const { width, height } of SIZES) {
    await withDesktopPage({ width, height }, async ({ page }) => {
      await page.evaluate(() => document.fonts.ready);
      const look = await page.evaluate(async () => {
        const fonts = [];
        for (const file of ['spgro500.ttf', 'spgro600.ttf', 'BlackStarlord.ttf', 'jbmono500.ttf', 'jbmono600.ttf']) {
          fonts.push((await fetch(`/assets/fonts/${file}`)).headers.get('content-type'));
        }
        return {
          fonts,
          loaded: ['Space Grotesk', 'BlackStarlord', 'JetBrains Mono'].map((f) => document.fonts.check(`13px "${f}"`)),
          appHeight: document.getElementById('app').getBoundingClientRect().height,
          bodyFont: getComputedStyle(document.body).fontFamily,
        };
      });
      assert.deepEqual(look.fonts, Array(5).fill('application/font-sfnt'));
      assert.deepEqual(look.loaded, [true, true, true]);
      assert.equal(look.appHeight, height); // no preview banner above the app
      assert.match(look.bodyFont, /^"Space Grotesk"/);
      for (const tab of ['home', 'plugins', 'discover', 'updates', 'betas', 'tools', 'settings', 'account']) {
        if (tab === 'account') await page.click('#acct');
        else await page.click(`.navi[data-tab="${tab}"]`);
        await page.screenshot({ path: screenshotPath(`desktop-${width}x${height}-${tab}`) });
      }
    });
  }
});

test('the page called only commands that exist, apart from those not built yet', () => {
  assert.ok(calls.length > 0);
  const missing = new Set();
  for (const call of calls) {
    const match = NOT_FOUND.exec(call.error ?? '');
    if (match) missing.add(match[1]);
  }
  assert.deepEqual([...missing].filter((command) => !NOT_YET_BUILT.has(command)), []);
  const called = new Set(calls.map((call) => call.command));
  for (const command of ['list_plugins', 'get_install_queue', 'enqueue_install_jobs', 'retry_failed_installs', 'clear_install_history']) {
    assert.ok(called.has(command), command);
  }
});
