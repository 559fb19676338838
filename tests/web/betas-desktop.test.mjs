// The Betas page in desktop mode, against hub-test-bridge and the demo site's beta stand-in: the
// demo user's release and grant show, "Install beta" through the wizard installs over the real beta
// road (signed plan, two archive parts) and the card turns to "Repair beta"; a Hub whose site cannot
// be reached shows the page's own sentence for the failed catalog. Screenshots of the page and the
// artwork viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { CALL_SPY, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SIZES } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const DEMO_USER = { email: 'demo@ostrevan.test', password: 'demo-password' };
const SETUP_DONE = "try { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}";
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

/** A page of `hub` signed in as the demo user (the session made through the bridge). */
async function signedInPage(hub) {
  const session = await hub.invoke('auth_signin', DEMO_USER);
  const stored = `if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});`;
  const context = await browser.newContext({ viewport: SIZES[0] });
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${CALL_SPY}\n${stored}` });
  const page = await context.newPage();
  page.setDefaultTimeout(120_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${hub.origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
  return { context, page, errors };
}

const waitMessage = (page, text) =>
  page.waitForFunction((expected) => document.querySelector('#betaAccessContent .beta-access-message strong')?.textContent === expected, text);
const card = (page, name) => page.locator('article.beta-product', { has: page.locator('.beta-name', { hasText: new RegExp(`^${name}$`) }) });
// The text and disabled state of a card's action button, read in one go (the page may re-draw).
const actionOf = (page, name) =>
  page.evaluate((wanted) => {
    const found = [...document.querySelectorAll('#betaAccessContent article.beta-product')].find((node) => node.querySelector('.beta-name')?.textContent === wanted);
    const button = found?.querySelector('.beta-install-action');
    return button ? { text: button.textContent, disabled: button.disabled, state: found.querySelector('.beta-state')?.textContent } : null;
  }, name);

test('the demo user\'s beta release and grant show; "Install beta" installs over the beta road and the card turns to "Repair beta"', async () => {
  const { context, page, errors } = await signedInPage(backend);
  try {
    await page.click('.navi[data-tab="betas"]');
    await waitMessage(page, '1 beta is available');
    const nimbergast = card(page, 'Nimbergast');
    assert.equal(await nimbergast.locator('.beta-label').textContent(), 'Beta release');
    assert.equal(await nimbergast.locator('.beta-version').textContent(), 'v0.2.0-beta');
    assert.equal(await nimbergast.locator('.beta-state').textContent(), 'Ready to install');
    assert.equal(await nimbergast.locator('.beta-platforms').textContent(), 'Windows');
    assert.equal(await nimbergast.locator('.beta-access-source').textContent(), 'Beta invitation');
    assert.deepEqual(await actionOf(page, 'Nimbergast'), { text: 'Install beta', disabled: false, state: 'Ready to install' });
    // Products without a release: access is known, no grant.
    assert.equal(await card(page, 'Morvante').locator('.beta-state').textContent(), 'Invitation required');
    assert.equal(await card(page, 'GRANVEK').locator('.beta-label').textContent(), 'Compatibility');

    // Both commands went with the session's current token (the start renewal may have rotated it).
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')).access_token);
    const calls = (await page.evaluate(() => window.__CALLS__)).filter((call) => ['get_beta_access', 'get_beta_catalog'].includes(call.command));
    assert.ok(calls.some((call) => call.command === 'get_beta_access' && call.args.token === token && call.settled && call.ok.configured === true));
    assert.ok(calls.some((call) => call.command === 'get_beta_catalog' && call.args.token === token && call.settled && call.ok.plugins.length === 1));

    await nimbergast.scrollIntoViewIfNeeded();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: screenshotPath(`betas-desktop-${size.width}x${size.height}`) });
    }
    await page.setViewportSize(SIZES[0]);
    await nimbergast.locator('.beta-artwork').click();
    await page.waitForFunction(() => document.getElementById('betaArtworkViewer')?.open === true);
    assert.equal(await page.textContent('#betaArtworkTitle'), 'Nimbergast');
    await page.screenshot({ path: screenshotPath('betas-desktop-viewer') });
    await page.getByRole('button', { name: 'Close interface preview' }).click();
    await page.waitForFunction(() => !document.getElementById('betaArtworkViewer').open);

    await nimbergast.locator('.beta-install-action').click();
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Install Nimbergast');
    assert.equal(await page.textContent('#mSub'), 'Beta · Version 0.2.0-beta');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal(await page.textContent('#optGo'), 'Install beta');
    await page.click('#optGo');
    await page.waitForFunction(() => {
      const found = [...document.querySelectorAll('#betaAccessContent article.beta-product')].find((node) => node.querySelector('.beta-name')?.textContent === 'Nimbergast');
      const button = found?.querySelector('.beta-install-action');
      return button?.textContent === 'Repair beta' && !button.disabled;
    });
    assert.deepEqual(await actionOf(page, 'Nimbergast'), { text: 'Repair beta', disabled: false, state: 'Installed' });
    const job = (await backend.invoke('get_install_queue')).jobs.find((entry) => entry.slug === 'NIMBERGAST');
    assert.equal(job.status, 'succeeded');
    assert.ok(existsSync(join(backend.folders.plugins, 'Nimbergast.vst3')));
    const installed = JSON.parse(readFileSync(join(backend.folders.config, 'com.dadezazuz.hub', 'installed.json'), 'utf8'));
    assert.equal(JSON.stringify(installed).includes('@beta-sha256:NIMBERGAST'), true);

    // The viewer of the installed release lists its path.
    await card(page, 'Nimbergast').locator('.beta-artwork').click();
    await page.waitForFunction(() => document.getElementById('betaArtworkViewer')?.open === true);
    const paths = await page.locator('#betaArtworkViewer .beta-install-path').allTextContents();
    assert.equal(paths.length, 1);
    assert.match(paths[0], /Nimbergast\.vst3$/);
    assert.equal(await page.textContent('#betaArtworkViewer .beta-install-action'), 'Repair beta');
    await page.screenshot({ path: screenshotPath('betas-desktop-viewer-installed') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a beta catalog that cannot be read shows "Could not load beta releases"', async () => {
  // The account service answers (sign-in and access), the site does not (a closed port).
  const dead = await startDesktopBackend({ env: { OSTREVAN_HUB_SITE: 'https://127.0.0.1:1' } });
  try {
    const { context, page, errors } = await signedInPage(dead);
    try {
      await page.click('.navi[data-tab="betas"]');
      await waitMessage(page, 'Could not load beta releases');
      assert.equal(
        await page.textContent('#betaAccessContent .beta-access-message p'),
        'Check your connection and refresh. Your installed plugins are unchanged.',
      );
      // The grant still shows on its product, waiting for a release.
      const nimbergast = card(page, 'Nimbergast');
      assert.equal(await nimbergast.locator('.beta-state').textContent(), 'Invitation active · awaiting release');
      assert.equal(await nimbergast.locator('.beta-access-source').textContent(), 'Beta invitation');
      const failed = (await page.evaluate(() => window.__CALLS__)).filter((call) => call.command === 'get_beta_catalog' && call.settled);
      assert.ok(failed.length > 0 && failed.every((call) => call.error !== null));
      assert.equal((await page.textContent('#betaAccessContent')).includes(failed[0].error), false);
      await page.screenshot({ path: screenshotPath('betas-desktop-catalog-failed') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await dead.close();
  }
});
