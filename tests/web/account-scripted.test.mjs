// The Account page, the sensor card's poll and the companion card against a scripted desktop
// bridge: window.__HUB__ answers from a table the test sets and holds the commands the test names
// until the test releases them, so answers can arrive late, out of order or after a switch of
// user. The sensor card's preview readings and the screenshots of Tools, Account and the setup
// checklist at both window sizes close the file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fillSignIn, NOTICE_SEEN, openPage, screenshotPath, SIZES, startPageFixture } from './support.mjs';

const SITE = 'https://www.ostrevan.com';
const FAILED = 'Could not load your account. Check your connection and try again.';
const COPIED = 'Copied to clipboard.';
const REFUSED = 'Copy was unavailable. Select and copy the text instead.';
const FOLDER = '/home/u/.wine/drive_c/Program Files/Common Files/VST3';
const SESSION_A = { access_token: 'token-a', refresh_token: 'refresh-a', email: 'a@example.org' };
const SESSION_B = { access_token: 'token-b', refresh_token: 'refresh-b', email: 'b@example.org' };
const ROWS = [{ slug: 'GRANVEK', name: 'GRANVEK', blurb: 'The combined plugin.', ver: '1.0.0', installed: true, install_locations: [`${FOLDER}/GRANVEK.vst3`] }];
const PARTNER = { partner: true, refSlug: 'a b&c', codes: ['X', 5], pendingCents: 250, approvedCents: 'x' };
const SERVICE = (status, cpu) => ({ enabled: true, supported: true, status, detail: `Service ${status}.`, snapshot: { cpu_w: cpu } });

// The scripted bridge. window.__SCRIPT__: `answers` (command → {ok} or {error}), `hold` (commands
// whose calls wait), `calls` (every call in order), `release(command, answer)` and
// `releaseLast(command, answer)` (settle the oldest or newest held call of that command). A command
// without an answer is refused with a sentence naming it. Copies go to `copied`, or are refused
// while `refuseCopy` is set; addresses opened go to `opened`. `drawn` holds every text the Account
// region showed.
const scriptedHub = (session) => `
(() => {
  const script = { answers: ${JSON.stringify({
    get_install_queue: { ok: { revision: 1, jobs: [], notice: null } },
    list_plugins: { ok: ROWS },
    get_hub_preferences: { ok: { formats: ['vst3'], service: { enabled: false, supported: false, status: 'off', detail: '', snapshot: null } } },
    get_install_location: { ok: { path: `${FOLDER}`, custom: false } },
    get_vantrel_service: { ok: { enabled: false, supported: false, status: 'off', detail: '', snapshot: null } },
    auth_signin: { ok: SESSION_B },
    clear_beta_credentials: { ok: null },
  })}, hold: new Set(), calls: [], held: [], copied: [], opened: [], drawn: [], refuseCopy: false };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = (answer, resolve, reject) => ('error' in answer ? reject(answer.error) : resolve(copy(answer.ok)));
  const take = (command, last) => {
    const matching = script.held.filter((call) => call.command === command);
    if (matching.length === 0) throw new Error('no held call of ' + command);
    const call = last ? matching[matching.length - 1] : matching[0];
    script.held.splice(script.held.indexOf(call), 1);
    return call;
  };
  script.release = (command, answer) => { const call = take(command, false); settle(answer, call.resolve, call.reject); };
  script.releaseLast = (command, answer) => { const call = take(command, true); settle(answer, call.resolve, call.reject); };
  if (window.__FAIL_PREFERENCES__) script.answers.get_hub_preferences = { error: 'Preferences are unreadable.' };
  window.__SCRIPT__ = script;
  ${session ? `localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});` : "localStorage.removeItem('ostv_session');"}
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (text) => (script.refuseCopy ? Promise.reject(new Error('denied')) : (script.copied.push(text), Promise.resolve())) },
  });
  document.addEventListener('DOMContentLoaded', () => {
    const region = document.getElementById('accountContent');
    new MutationObserver(() => script.drawn.push(region.textContent)).observe(region, { childList: true, subtree: true, characterData: true });
  });
  window.__HUB__ = {
    core: {
      invoke(command, args) {
        script.calls.push({ command, args: copy(args) });
        return new Promise((resolve, reject) => {
          if (script.hold.has(command)) script.held.push({ command, resolve, reject });
          else if (script.answers[command]) settle(script.answers[command], resolve, reject);
          else reject('Not scripted: ' + command);
        });
      },
    },
    event: { listen: () => Promise.resolve(() => {}) },
    opener: { openUrl: (address) => (script.opened.push(address), Promise.resolve()) },
    app: { getVersion: () => Promise.resolve('0.3.7') },
  };
})();`;

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

/** A fresh desktop page on the scripted bridge, with the library drawn; `hold` commands wait from the
 * start. With `pausedClock` the page's clock then stands still: its timers run only as the test runs
 * the clock. */
async function withPage({ size = SIZES[0], session = SESSION_A, hold = [], seed = NOTICE_SEEN, pausedClock = false } = {}, body) {
  const holdScript = `window.__SCRIPT__.hold = new Set(${JSON.stringify(hold)});`;
  const context = await fixture.browser.newContext({ viewport: size, locale: 'en-US' });
  await context.addInitScript({ content: `${seed}\n${scriptedHub(session)}\n${holdScript}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  try {
    if (pausedClock) await page.clock.install();
    await page.goto(`${fixture.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('plugList').children.length === 1);
    if (pausedClock) await page.clock.pauseAt(Date.now() + 60_000);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const script = (page, what) => page.evaluate((key) => window.__SCRIPT__[key], what);
const callsOf = async (page, command) => (await script(page, 'calls')).filter((call) => call.command === command);
const release = (page, command, answer) => page.evaluate(([name, value]) => window.__SCRIPT__.release(name, value), [command, answer]);
const releaseLast = (page, command, answer) => page.evaluate(([name, value]) => window.__SCRIPT__.releaseLast(name, value), [command, answer]);
const heldCount = (page, command, count) =>
  page.waitForFunction(([name, n]) => window.__SCRIPT__.held.filter((call) => call.command === name).length >= n, [command, count]);
const content = (page) => page.locator('#accountContent');
const contentText = (page) => content(page).textContent();
const waitContent = (page, text) => page.waitForFunction((wanted) => document.getElementById('accountContent').textContent.includes(wanted), text);
const toastText = (page, text) => page.waitForFunction((wanted) => [...document.querySelectorAll('#toasts *')].some((node) => node.textContent === wanted), text);
const openAccount = (page) => page.click('#acct');

test('signed out: nothing is fetched; Support shows the folders only when ticked, and Copy copies the preview', async () => {
  await withPage({ session: null }, async (page) => {
    await openAccount(page);
    assert.equal(await page.textContent('#accountIdentity'), 'Sign in to manage your account.');
    assert.equal(await page.textContent('#accountSession'), 'Sign in');
    assert.match(await contentText(page), /^Your account, here in the HubSign in to see your referral link, promotional codes and commission totals\.Sign in$/);
    await page.click('[data-account="support"]');
    assert.deepEqual(
      await page.$$eval('.account-tabs button', (tabs) => tabs.map((tab) => [tab.textContent, tab.className, tab.getAttribute('aria-pressed')])),
      [
        ['Affiliate', '', 'false'],
        ['Support', 'active', 'true'],
      ],
    );
    const preview = page.locator('.diagnostic-preview');
    const summary = async () => JSON.parse(await preview.textContent());
    assert.equal((await summary()).plugins[0].locations, undefined);
    assert.equal((await summary()).hub, '0.3.7');
    await page.check('.diagnostic-option input');
    assert.deepEqual((await summary()).plugins[0].locations, [`${FOLDER}/GRANVEK.vst3`]);
    await page.uncheck('.diagnostic-option input');
    assert.equal((await summary()).plugins[0].locations, undefined);
    await page.getByRole('button', { name: 'Copy reviewed diagnostics' }).click();
    await toastText(page, COPIED);
    assert.deepEqual(await script(page, 'copied'), [await preview.textContent()]);
    assert.match(await preview.textContent(), /^\{\n {2}"hub": "0\.3\.7",\n/);
    assert.deepEqual(await callsOf(page, 'get_partner_summary'), []);
  });
});

test('a partner summary: the encoded referral link, only text codes, and dollars with missing or odd amounts as $0.00', async () => {
  await withPage({ hold: ['get_partner_summary'] }, async (page) => {
    await openAccount(page);
    assert.equal(await page.textContent('#accountIdentity'), 'a@example.org');
    assert.equal(await contentText(page), 'AffiliateLoading your affiliate information…');
    await heldCount(page, 'get_partner_summary', 1);
    assert.deepEqual((await callsOf(page, 'get_partner_summary')).map((call) => call.args), [{ token: 'token-a' }]);
    await release(page, 'get_partner_summary', { ok: PARTNER });
    await waitContent(page, 'Your affiliate links');
    assert.equal(await page.textContent('.referral-link'), `${SITE}/?ref=a%20b%26c`);
    assert.deepEqual(await page.$$eval('.access-row', (rows) => rows.map((row) => row.textContent)), ['XCopy code']);
    assert.deepEqual(await page.$$eval('.stat', (cells) => cells.map((cell) => cell.textContent)), ['Pending$2.50', 'Approved$0.00', 'Paid$0.00']);
    await page.getByRole('button', { name: 'Copy referral link' }).click();
    await toastText(page, COPIED);
    await page.getByRole('button', { name: 'Copy code' }).click();
    await page.waitForFunction(() => window.__SCRIPT__.copied.length === 2);
    assert.deepEqual(await script(page, 'copied'), [`${SITE}/?ref=a%20b%26c`, 'X']);
    // The clipboard refusing says so.
    await page.evaluate(() => (window.__SCRIPT__.refuseCopy = true));
    await page.getByRole('button', { name: 'Copy code' }).click();
    await toastText(page, REFUSED);
    assert.equal((await callsOf(page, 'get_partner_summary')).length, 1);
  });
});

test('pending, accepted and neither: the three titles and the website button', async () => {
  const cases = [
    [{ partner: false, pending: true, accepted: true }, 'Application under reviewYour application is awaiting review.', null],
    [{ partner: false, accepted: true }, 'Finish affiliate setupYour application was accepted. Complete payout setup on your account page.Finish setup ↗', 'Finish setup ↗'],
    [{ partner: false }, 'Affiliate programShare Ostrevan with your audience. Apply through your account to join the affiliate program.Apply on website ↗', 'Apply on website ↗'],
  ];
  for (const [summary, text, button] of cases) {
    await withPage({ hold: ['get_partner_summary'] }, async (page) => {
      await openAccount(page);
      await heldCount(page, 'get_partner_summary', 1);
      await release(page, 'get_partner_summary', { ok: summary });
      await waitContent(page, text.slice(0, 12));
      assert.equal(await contentText(page), text);
      assert.equal(await content(page).locator('button').count(), button ? 1 : 0);
      if (button) {
        await content(page).getByRole('button', { name: button }).click();
        await page.waitForFunction(() => window.__SCRIPT__.opened.length === 1);
        assert.deepEqual(await script(page, 'opened'), [`${SITE}/account`]);
      }
    });
  }
});

test('errors: a text error is shown, anything else reads as the page sentence, each with "Try again"', async () => {
  await withPage({ hold: ['get_partner_summary'] }, async (page) => {
    await openAccount(page);
    const answers = [
      [{ ok: { error: 'Down' } }, 'Down'],
      [{ ok: { error: {} } }, FAILED],
      [{ ok: [] }, FAILED],
      [{ error: 'Could not reach the account service.' }, FAILED],
    ];
    for (const [index, [answer, line]] of answers.entries()) {
      await heldCount(page, 'get_partner_summary', 1);
      await release(page, 'get_partner_summary', answer);
      await waitContent(page, 'Affiliate information unavailable');
      assert.equal(await contentText(page), `Affiliate information unavailable${line}Try again`);
      assert.equal((await callsOf(page, 'get_partner_summary')).length, index + 1);
      await page.getByRole('button', { name: 'Try again' }).click();
      await waitContent(page, 'Loading your affiliate information…');
    }
  });
});

test("a held answer of user A after a switch to user B is never drawn; B's summary is fetched and shown", async () => {
  await withPage({ hold: ['get_partner_summary'] }, async (page) => {
    await openAccount(page);
    await heldCount(page, 'get_partner_summary', 1);
    await page.click('#accountSession');
    await page.waitForFunction(() => document.getElementById('accountIdentity').textContent === 'Sign in to manage your account.');
    await content(page).getByRole('button', { name: 'Sign in' }).click();
    await fillSignIn(page, 'b@example.org', 'pw');
    await page.click('#aGo');
    await heldCount(page, 'get_partner_summary', 2);
    assert.equal(await page.textContent('#accountIdentity'), 'b@example.org');
    assert.deepEqual((await callsOf(page, 'get_partner_summary')).map((call) => call.args.token), ['token-a', 'token-b']);
    await release(page, 'get_partner_summary', { ok: { partner: true, refSlug: 'alpha', codes: [] } });
    await release(page, 'get_partner_summary', { ok: { partner: true, refSlug: 'beta', codes: [] } });
    await waitContent(page, `${SITE}/?ref=beta`);
    assert.equal((await script(page, 'drawn')).some((text) => text.includes('alpha')), false);
    assert.equal((await callsOf(page, 'get_partner_summary')).length, 2);
  });
});

test('signing out and back in as the same user while the answer is held asks once and draws the answer', async () => {
  await withPage({ hold: ['get_partner_summary'] }, async (page) => {
    await page.evaluate((session) => (window.__SCRIPT__.answers.auth_signin = { ok: session }), SESSION_A);
    await openAccount(page);
    await heldCount(page, 'get_partner_summary', 1);
    await page.click('#accountSession');
    await page.waitForFunction(() => document.getElementById('accountSession').textContent === 'Sign in');
    await page.click('#accountSession');
    await fillSignIn(page, 'a@example.org', 'pw');
    await page.click('#aGo');
    await page.waitForFunction(() => document.getElementById('accountIdentity').textContent === 'a@example.org');
    assert.equal(await contentText(page), 'AffiliateLoading your affiliate information…');
    await release(page, 'get_partner_summary', { ok: PARTNER });
    await waitContent(page, 'Your affiliate links');
    assert.equal((await callsOf(page, 'get_partner_summary')).length, 1);
  });
});

test('an answer that arrives while Support shows is not drawn there; Affiliate shows it without a new call', async () => {
  await withPage({ hold: ['get_partner_summary'] }, async (page) => {
    await openAccount(page);
    await heldCount(page, 'get_partner_summary', 1);
    await page.click('[data-account="support"]');
    const drawnBefore = (await script(page, 'drawn')).length;
    await release(page, 'get_partner_summary', { ok: PARTNER });
    assert.match(await contentText(page), /^Support/);
    assert.equal((await script(page, 'drawn')).length, drawnBefore);
    await page.click('[data-account="affiliate"]');
    assert.match(await contentText(page), /^Your affiliate links/);
    assert.equal((await callsOf(page, 'get_partner_summary')).length, 1);
  });
});

// The sensor card's poll interval and a toast's life, as the page's clock runs them.
const SENSOR_TICK_MS = 1500;
const TOAST_MS = 4000;

test('the sensor poll: two calls on Tools, none on Overview or after pagehide, and a late answer keeps the newer state', async () => {
  await withPage({ session: null, pausedClock: true }, async (page) => {
    // Two ticks of the poll, whatever its phase: each calls once while Tools is shown.
    await page.click('.navi[data-tab="tools"]');
    await page.clock.runFor(2 * SENSOR_TICK_MS);
    await page.waitForFunction(() => window.__SCRIPT__.calls.filter((call) => call.command === 'get_vantrel_service').length >= 2);
    assert.equal((await callsOf(page, 'get_vantrel_service')).length, 2);

    // Overview: a toast shown for its 4 s outlasts two ticks, and none of them calls.
    await openAccount(page);
    await page.click('[data-account="support"]');
    await page.click('.navi[data-tab="home"]');
    const onOverview = (await callsOf(page, 'get_vantrel_service')).length;
    await page.locator('#accountContent button', { hasText: 'Copy reviewed diagnostics' }).evaluate((button) => button.click());
    await toastText(page, COPIED);
    await page.clock.runFor(TOAST_MS);
    await page.waitForFunction((text) => ![...document.querySelectorAll('#toasts *')].some((node) => node.textContent === text), COPIED);
    assert.equal((await callsOf(page, 'get_vantrel_service')).length, onOverview);

    // Out of order: the newer answer arrives first and stays.
    await page.evaluate(() => window.__SCRIPT__.hold.add('get_vantrel_service'));
    await page.click('.navi[data-tab="tools"]');
    await page.clock.runFor(2 * SENSOR_TICK_MS);
    await heldCount(page, 'get_vantrel_service', 2);
    await releaseLast(page, 'get_vantrel_service', { ok: SERVICE('running', 5) });
    await page.waitForFunction(() => document.getElementById('toolsServiceState').textContent === 'Running');
    await release(page, 'get_vantrel_service', { ok: SERVICE('error', 9) });
    assert.equal(await page.textContent('#toolsServiceState'), 'Running');
    assert.equal(await page.textContent('#serviceDetail'), 'Service running.');
    assert.equal(await page.textContent('#sensorReadings .sensor:first-child .value'), '5.0 W');

    // After pagehide the timer is gone: a toast's life passes without a call.
    await page.evaluate(() => {
      window.__SCRIPT__.hold.clear();
      for (const call of window.__SCRIPT__.held.splice(0)) call.resolve(null);
      window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
    });
    const hidden = (await callsOf(page, 'get_vantrel_service')).length;
    await openAccount(page);
    await page.getByRole('button', { name: 'Copy reviewed diagnostics' }).click();
    await page.click('.navi[data-tab="tools"]');
    await toastText(page, COPIED);
    await page.clock.runFor(TOAST_MS);
    await page.waitForFunction((text) => ![...document.querySelectorAll('#toasts *')].some((node) => node.textContent === text), COPIED);
    assert.equal((await callsOf(page, 'get_vantrel_service')).length, hidden);
  });
});

test('the companion card: shipped downloads are disabled; a published catalog opens its address through the opener', async () => {
  await withPage({ session: null }, async (page) => {
    await page.click('.navi[data-tab="tools"]');
    const downloads = page.locator('.companion-tool .tool-download');
    assert.deepEqual(
      await downloads.evaluateAll((items) => items.map((item) => [item.querySelector('button')?.textContent, item.querySelector('button')?.disabled])),
      [
        ['macOS · Apple Silicon · Preparing download', true],
        ['Windows · x64 · Preparing download', true],
        ['Linux · x64 · Preparing download', true],
      ],
    );
    assert.equal(await page.textContent('.companion-tool .footnote'), 'Downloads will be enabled when this release is published.');
    // The published form, mounted on a container of its own with another catalog.
    await page.evaluate(async () => {
      const { renderCompanionTools } = await import('./tools-page.js?v=hub-036');
      const { companionCatalog } = await import('./tool-catalog.js?v=hub-036');
      const { openUrl } = await import('./main.js?v=hub-036');
      const [tool] = companionCatalog('https://www.ostrevan.com');
      const box = document.createElement('div');
      box.id = 'publishedTools';
      document.getElementById('companionTools').after(box);
      renderCompanionTools({ document, container: box, catalog: [{ ...tool, published: true }], openUrl });
    });
    const link = page.locator('#publishedTools a.tool-download-link').nth(2);
    assert.equal(await link.textContent(), 'Download for Linux · x64');
    assert.equal(await link.getAttribute('download'), 'Quorrin-Wheel-0.1.2-Linux-x64.tar.gz');
    await link.click();
    await page.waitForFunction(() => window.__SCRIPT__.opened.length === 1);
    assert.deepEqual(await script(page, 'opened'), [`${SITE}/downloads/tools/Quorrin-Wheel-0.1.2-Linux-x64.tar.gz`]);
    assert.equal(page.url(), `${fixture.origin}/index.html`);
    assert.equal(await page.locator('#publishedTools .footnote').count(), 0);
  });
});

test('preview: with the sensor switch on, Tools reads "Running" and the simulated readings', async () => {
  const { context, page, errors } = await openPage(fixture, SIZES[0]);
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.click('.navi[data-tab="settings"]');
    await page.waitForFunction(() => !document.getElementById('vantrelEnabled').disabled);
    await page.check('#vantrelEnabled');
    await page.waitForFunction(() => document.getElementById('settingsFeedback').textContent === 'Preferences saved.');
    await page.click('.navi[data-tab="tools"]');
    await page.waitForFunction(() => document.getElementById('toolsServiceState').textContent === 'Running');
    assert.deepEqual(
      await page.$$eval('#sensorReadings .sensor', (tiles) => tiles.map((tile) => tile.textContent)),
      ['CPU power8.3 W', 'GPU power1.2 W', 'CPU temperature48.2 °C', 'Fan1100 RPM', 'CPU load12.4 %', 'CPU clock3200 MHz'],
    );
    assert.equal(await page.textContent('#serviceDetail'), 'Simulated sensor stream. No hardware is being read.');
    // The preview never opens the setup checklist by itself.
    assert.equal(await page.locator('#hubSetup').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the setup checklist: "Finish setup" stays disabled while the preferences cannot be read; a throwing storage counts as finished', async () => {
  const firstStart = "try { localStorage.setItem('ostrevan_hub_update_ack', '0.3.7'); } catch {}";
  await withPage({ session: null, seed: `${firstStart}\nwindow.__FAIL_PREFERENCES__ = true;` }, async (page) => {
    // The scripted answers are set before the page's scripts; this page's preferences refuse.
    await page.waitForFunction(() => document.getElementById('hubSetup')?.open === true);
    assert.equal(await page.locator('#hubSetup').getByRole('button', { name: 'Finish setup' }).isDisabled(), true);
    assert.equal(await page.textContent('#settingsFeedback'), 'Preferences are unreadable.');
    await page.locator('#hubSetup').getByRole('button', { name: 'Later' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_setup_complete_v1')), null);
  });
  const throwing = `${firstStart}
    const read = Storage.prototype.getItem;
    Storage.prototype.getItem = function (key) { if (key === 'ostv_setup_complete_v1') throw new Error('blocked'); return read.call(this, key); };`;
  await withPage({ session: null, seed: throwing }, async (page) => {
    await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'get_install_location'));
    assert.equal(await page.locator('#hubSetup').count(), 0);
  });
});

for (const size of SIZES) {
  test(`screenshots of Tools, Account and the setup checklist at ${size.width} × ${size.height}`, async () => {
    const name = (what) => screenshotPath(`account-${size.width}x${size.height}-${what}`);
    await withPage({ size, session: null }, async (page) => {
      await page.click('.navi[data-tab="tools"]');
      await page.locator('.companion-tool').scrollIntoViewIfNeeded();
      await page.screenshot({ path: name('companion') });
      await page.locator('#serviceDetail').scrollIntoViewIfNeeded();
      await page.screenshot({ path: name('tools') });
      await openAccount(page);
      await page.screenshot({ path: name('signed-out') });
      await page.click('[data-account="support"]');
      await page.check('.diagnostic-option input');
      await page.screenshot({ path: name('support') });
    });
    await withPage({ size }, async (page) => {
      await openAccount(page);
      await page.evaluate(() => (window.__SCRIPT__.answers.get_partner_summary = { ok: { partner: true, refSlug: 'studio-demo', codes: ['STUDIODEMO', 'OSTREVAN10'], pendingCents: 2400, approvedCents: 6800, paidCents: 18200 } }));
      await page.getByRole('button', { name: 'Try again' }).click();
      await waitContent(page, 'Your affiliate links');
      await page.screenshot({ path: name('partner') });
      await page.click('.navi[data-tab="settings"]');
      await page.click('#openSetup');
      await page.locator('#hubSetup').waitFor();
      await page.screenshot({ path: name('checklist') });
    });
  });
}
