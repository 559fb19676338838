// The Account page, the sensor card and the setup checklist in desktop mode: the page as
// hub-test-bridge serves it, against the real back end and the demo site, whose partner service
// knows the demo partner and a user whose application awaits review. The saved sensor switch is on,
// which a Linux machine cannot serve.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDesktopBackend } from './desktop-backend.mjs';
import { CALL_SPY, fillSignIn, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath } from './support.mjs';

const PARTNER = { email: 'demo@ostrevan.test', password: 'demo-password' };
const REVIEW = { email: 'review@ostrevan.test', password: 'review-password' };
const UPDATE_ACK = "try { localStorage.setItem('ostrevan_hub_update_ack', '0.3.7'); } catch {}";
const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');

let backend;
let browser;

before(async () => {
  backend = await startDesktopBackend({ settings: { vantrel_enabled: 'true' } });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

/** A fresh profile on the bridge; `seed` runs before the page's scripts on every load. */
async function openDesktop(seed, body) {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'en-US' });
  await context.addInitScript({ content: `${shim}\n${CALL_SPY}\n${seed}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  try {
    await page.goto(`${backend.origin}/index.html`);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

async function signIn(page, { email, password }) {
  await fillSignIn(page, email, password);
  await page.click('#aGo');
}

const settledCalls = (page, command) =>
  page.waitForFunction((name) => window.__CALLS__.some((call) => call.command === name && call.settled), command);
const accountText = (page, text) => page.waitForFunction((wanted) => document.getElementById('accountContent').textContent.includes(wanted), text);

test('desktop: a saved sensor switch that Linux cannot serve reads "Unavailable" with six empty readings', async () => {
  await openDesktop(NOTICE_SEEN, async (page) => {
    await page.click('.navi[data-tab="tools"]');
    await page.waitForFunction(() => document.getElementById('toolsServiceState').textContent === 'Unavailable');
    assert.deepEqual(
      await page.$$eval('#sensorReadings .sensor', (tiles) => tiles.map((tile) => tile.textContent)),
      ['CPU power—', 'GPU power—', 'CPU temperature—', 'Fan—', 'CPU load—', 'CPU clock—'],
    );
    assert.equal(await page.textContent('#serviceTag'), 'Unavailable');
  });
});

test("desktop: the demo partner's summary end to end, then the reviewed user's after signing out and in", async () => {
  await openDesktop(NOTICE_SEEN, async (page) => {
    await page.click('#acct');
    assert.equal(await page.textContent('#accountIdentity'), 'Sign in to manage your account.');
    await page.locator('#accountContent').getByRole('button', { name: 'Sign in' }).click();
    await signIn(page, PARTNER);
    await accountText(page, 'Your affiliate links');
    assert.equal(await page.textContent('#accountIdentity'), PARTNER.email);
    assert.equal(await page.textContent('.referral-link'), `${backend.siteAddress}/?ref=demo-studio`);
    assert.deepEqual(await page.$$eval('.access-row .selectable', (codes) => codes.map((code) => code.textContent)), ['DEMOSTUDIO', 'OSTREVAN10']);
    assert.deepEqual(await page.$$eval('.stat', (cells) => cells.map((cell) => cell.textContent)), ['Pending$24.00', 'Approved$68.00', 'Paid$182.00']);
    await page.screenshot({ path: screenshotPath('account-desktop-partner') });

    await page.click('#accountSession');
    await page.waitForFunction(() => document.getElementById('accountIdentity').textContent === 'Sign in to manage your account.');
    await page.click('#accountSession');
    await signIn(page, REVIEW);
    await accountText(page, 'Application under review');
    assert.equal(await page.textContent('#accountContent'), 'Application under reviewYour application is awaiting review.');
    assert.equal(await page.textContent('#accountIdentity'), REVIEW.email);
    const tokens = await page.evaluate(() => window.__CALLS__.filter((call) => call.command === 'get_partner_summary').map((call) => call.args.token));
    assert.equal(tokens.length, 2);
    assert.notEqual(tokens[0], tokens[1]);
  });
});

test('desktop: the first start opens the setup checklist; "Later" keeps it for the next start, "Finish setup" ends it', async () => {
  await openDesktop(UPDATE_ACK, async (page) => {
    const checklist = page.locator('#hubSetup');
    await page.waitForFunction(() => document.getElementById('hubSetup')?.open === true);
    assert.equal(await checklist.getAttribute('aria-label'), 'Hub setup checklist');
    assert.match(await checklist.textContent(), /^Ready for your next sessionConfirm these once before installing your plugins\.1 · Account/);
    assert.match(await checklist.locator('.location-line').textContent(), /\S/);
    assert.equal(await checklist.locator('.location-line').textContent(), await page.textContent('#settingsLocation'));
    assert.match(await checklist.textContent(), /Formats: VST3/);
    assert.equal(await checklist.getByRole('button', { name: 'Finish setup' }).isDisabled(), false);
    await page.screenshot({ path: screenshotPath('account-desktop-checklist') });

    // Its "Sign in" reopens the checklist, signed in.
    await checklist.getByRole('button', { name: 'Sign in' }).click();
    assert.equal(await checklist.evaluate((node) => node.open), false);
    await signIn(page, PARTNER);
    await page.waitForFunction(() => document.getElementById('hubSetup').open && document.getElementById('hubSetup').textContent.includes('You’re signed in.'));

    await checklist.getByRole('button', { name: 'Later' }).click();
    assert.equal(await checklist.evaluate((node) => node.open), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_setup_complete_v1')), null);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('hubSetup')?.open === true);
    await page.locator('#hubSetup').getByRole('button', { name: 'Finish setup' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_setup_complete_v1')), '1');
    assert.equal(await page.getAttribute('.navi[data-tab="plugins"]', 'aria-current'), 'page');

    // Finished: the next start reads the preferences and shows no checklist.
    await page.reload();
    await settledCalls(page, 'get_install_location');
    assert.equal(await page.locator('#hubSetup').count(), 0);
  });
});
