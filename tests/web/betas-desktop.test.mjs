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
import { clickInCard, scrollToCard, settleBetas } from './betas-support.mjs';

const DEMO_USER = { email: 'demo@ostrevan.test', password: 'demo-password' };
const SETUP_DONE = "try { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}";
const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');

let backend;
let browser;

before(async () => {
  backend = await startDesktopBackend({ betaGrant: true });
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

const NIMBERGAST_READY = {
  tone: 'ready',
  label: 'Beta release',
  version: 'v0.2.0-beta',
  state: 'Ready to install',
  platforms: 'Windows',
  source: 'Beta invitation',
  action: ['Install beta', 'enabled', '', 'primary'],
};

test('the demo user\'s beta release and grant show; "Install beta" installs over the beta road and the card turns to "Repair beta"', async () => {
  const { context, page, errors } = await signedInPage(backend);
  try {
    await page.click('.navi[data-tab="betas"]');
    await settleBetas(page, '1 beta is available', {
      Nimbergast: NIMBERGAST_READY,
      // Products without a release: access is known, no grant.
      Morvante: { label: 'Private beta', state: 'Invitation required', source: null, action: null },
      GRANVEK: { label: 'Compatibility' },
    });

    // Both commands went with the session's token, which the stand-in took (it refuses any other).
    const calls = (await page.evaluate(() => window.__CALLS__)).filter((call) => ['get_beta_access', 'get_beta_catalog'].includes(call.command));
    assert.ok(calls.every((call) => typeof call.args.token === 'string' && call.args.token !== ''));
    assert.ok(calls.some((call) => call.command === 'get_beta_access' && call.ok?.configured === true && call.ok.grants.length === 1));
    assert.ok(calls.some((call) => call.command === 'get_beta_catalog' && call.ok?.plugins.length === 1));

    await scrollToCard(page, 'Nimbergast');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: screenshotPath(`betas-desktop-${size.width}x${size.height}`) });
    }
    await page.setViewportSize(SIZES[0]);
    await clickInCard(page, 'Nimbergast', '.beta-artwork', 'Install beta');
    await page.waitForFunction(() => document.getElementById('betaArtworkViewer')?.open === true);
    assert.equal(await page.textContent('#betaArtworkTitle'), 'Nimbergast');
    assert.equal(await page.textContent('#betaArtworkViewer .beta-install-action'), 'Install beta');
    await page.screenshot({ path: screenshotPath('betas-desktop-viewer') });
    await page.getByRole('button', { name: 'Close interface preview' }).click();
    await page.waitForFunction(() => !document.getElementById('betaArtworkViewer').open);

    await clickInCard(page, 'Nimbergast', '.beta-install-action', 'Install beta');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Install Nimbergast');
    assert.equal(await page.textContent('#mSub'), 'Beta · Version 0.2.0-beta');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal(await page.textContent('#optGo'), 'Install beta');
    await page.click('#optGo');
    await settleBetas(page, '1 beta is available', {
      Nimbergast: { ...NIMBERGAST_READY, state: 'Installed', action: ['Repair beta', 'enabled', '', 'primary'] },
    });
    const job = (await backend.invoke('get_install_queue')).jobs.find((entry) => entry.slug === 'NIMBERGAST');
    assert.equal(job.status, 'succeeded');
    assert.ok(existsSync(join(backend.folders.plugins, 'Nimbergast.vst3')));
    const installed = JSON.parse(readFileSync(join(backend.folders.config, 'com.dadezazuz.hub', 'installed.json'), 'utf8'));
    assert.equal(JSON.stringify(installed).includes('@beta-sha256:NIMBERGAST'), true);

    // The viewer of the installed release lists its path.
    await clickInCard(page, 'Nimbergast', '.beta-artwork', 'Repair beta');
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
  const dead = await startDesktopBackend({ betaGrant: true, env: { OSTREVAN_HUB_SITE: 'https://127.0.0.1:1' } });
  try {
    const { context, page, errors } = await signedInPage(dead);
    try {
      await page.click('.navi[data-tab="betas"]');
      // The grant still shows on its product, waiting for a release.
      await settleBetas(page, ['Could not load beta releases', 'Check your connection and refresh. Your installed plugins are unchanged.'], {
        Nimbergast: { tone: 'locked', label: 'Private beta', state: 'Invitation active · awaiting release', source: 'Beta invitation', action: null },
      });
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
