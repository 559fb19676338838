// Sign-in and session in the page, in Chromium: the preview against the demo site's stand-in
// account service (Chromium trusts only that server's certificate), and the desktop mode against
// hub-test-bridge, the demo site and the same stand-in.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startDesktopBackend } from './desktop-backend.mjs';
import { CALL_SPY, fillSignIn, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SETUP_DONE, spkiHash } from './support.mjs';
import { startStaticServer } from './static-server.mjs';

const DEMO_USER = { email: 'demo@ostrevan.test', password: 'demo-password' };
const BUILD_KEY = 'sb_publishable_ostrevan_hub_placeholder_key_00';
const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');
const spy = CALL_SPY;

let backend;
let browser;
let pageServer;

before(async () => {
  backend = await startDesktopBackend();
  browser = await launchChromium([`--ignore-certificate-errors-spki-list=${await spkiHash(backend.accountUrl)}`]);
  pageServer = await startStaticServer(join(repoRoot, 'web'));
});

after(async () => {
  await browser?.close();
  await pageServer?.close();
  await backend?.close();
});

// --- Preview mode -------------------------------------------------------------------------------

async function openPreview({ accountUrl = backend.accountUrl, accountKey = BUILD_KEY } = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.route('**/settings.js*', (route) =>
    route.fulfill({
      contentType: 'text/javascript',
      body: `export const SITE_ORIGIN = 'https://site.example'; export const settings = Object.freeze(${JSON.stringify({ siteOrigin: 'https://site.example', accountUrl, accountKey })}); export default settings;`,
    }),
  );
  await context.addInitScript(() => {
    window.__OPENED__ = [];
    window.open = (address) => {
      window.__OPENED__.push(address);
      return null;
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${pageServer.origin}/`);
  await page.waitForFunction(() => document.getElementById('bulk')?.textContent !== 'Connecting…');
  return { context, page, errors };
}

async function signInThroughDialog(page, { email, password }) {
  await fillSignIn(page, email, password);
  await page.click('#aGo');
}

test('preview: the dialog, its close button dropping the action, and a sign-in against the stand-in', async () => {
  const { context, page, errors } = await openPreview();
  try {
    assert.equal(await page.textContent('#acct .al'), 'AccountSign in & access');
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await page.waitForSelector('#authModal:not([hidden])');
    await page.waitForFunction(() => document.activeElement?.id === 'aEmail');
    await page.screenshot({ path: screenshotPath('session-preview-dialog') });
    await page.click('#aClose');
    assert.equal(await page.isVisible('#authModal'), false);

    // Opened from the rail's path (no action): signing in runs nothing.
    await page.click('#bulk');
    await page.click('#aClose');
    await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.requireAuth(() => {})));
    await signInThroughDialog(page, { email: 'demo@ostrevan.test', password: 'wrong' });
    await page.waitForFunction(() => document.getElementById('aMsg').textContent === 'Invalid login credentials');
    assert.equal(await page.isEnabled('#aGo'), true);

    await page.fill('#aPass', DEMO_USER.password);
    await page.fill('#aEmail', `  ${DEMO_USER.email} `);
    await page.click('#aGo');
    await page.waitForSelector('#authModal', { state: 'hidden' });
    assert.equal(await page.isVisible('#installActivity'), false);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.equal(stored.email, DEMO_USER.email);
    assert.ok(stored.access_token.length > 0 && stored.refresh_token.length > 0);
    assert.equal(await page.textContent('#acct .al'), `${DEMO_USER.email}Manage account`);
    assert.equal(await page.$eval('#acct .av', (n) => n.className), 'av on');
    await page.screenshot({ path: screenshotPath('session-preview-signed-in') });

    await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.signOut()));
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_session')), null);
    assert.equal(await page.textContent('#acct .al'), 'AccountSign in & access');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: an install asked for while signed out runs after sign-in', async () => {
  const { context, page, errors } = await openPreview();
  try {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await signInThroughDialog(page, DEMO_USER);
    await page.waitForSelector('#installActivity:not([hidden])');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: sign-in needs an https address and a well-formed key; Google opens the site', async () => {
  for (const settings of [
    { accountUrl: backend.accountUrl.replace('https:', 'http:') },
    { accountKey: 'sb_publishable_short' },
  ]) {
    const { context, page, errors } = await openPreview(settings);
    try {
      await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.requireAuth(() => {})));
      await signInThroughDialog(page, DEMO_USER);
      await page.waitForFunction(() => document.getElementById('aMsg').textContent === 'Sign-in is not set up for this preview.');
      assert.equal(await page.evaluate(() => localStorage.getItem('ostv_session')), null);
      await page.click('#aGoogle');
      await page.waitForFunction(() => document.getElementById('aMsg').textContent === 'Sign in with Google on the website.');
      assert.deepEqual(await page.evaluate(() => window.__OPENED__), ['https://site.example/account']);
      await page.click('#aSignup');
      assert.deepEqual(await page.evaluate(() => window.__OPENED__), ['https://site.example/account', 'https://site.example/account?mode=signup']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

// --- Desktop mode -------------------------------------------------------------------------------

async function openDesktop({ session = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  const seed = session
    ? `if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});`
    : '';
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${spy}\n${seed}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('navPlugCount').textContent !== '');
  return { context, page, errors };
}

const callsOf = (page) => page.evaluate(() => window.__CALLS__.filter((c) => c.settled));

test('desktop: a bulk install asked for while signed out runs after sign-in and the reload, with the token', async () => {
  const { context, page, errors } = await openDesktop();
  try {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await signInThroughDialog(page, DEMO_USER);
    await page.waitForFunction(() => window.__CALLS__.some((c) => c.command === 'enqueue_install_jobs' && c.settled));
    const calls = await callsOf(page);
    const order = calls.map((c) => c.command);
    const signin = order.indexOf('auth_signin');
    const reload = order.indexOf('list_plugins', signin);
    const enqueue = order.indexOf('enqueue_install_jobs');
    assert.ok(signin >= 0 && reload > signin && enqueue > reload, order.join(','));
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.equal(calls[enqueue].args.token, stored.access_token);
    assert.equal(calls[signin].ok.access_token, stored.access_token);
    assert.equal(await page.textContent('#acct .al'), `${DEMO_USER.email}Manage account`);
    await page.screenshot({ path: screenshotPath('session-desktop-signed-in') });
    await backend.invoke('cancel_pending_installs');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('desktop: the start renewal rotates the tokens before the first catalog load; sign-out clears', async () => {
  const first = await backend.invoke('auth_signin', DEMO_USER);
  const { context, page, errors } = await openDesktop({ session: first });
  try {
    const order = (await callsOf(page)).map((c) => c.command);
    assert.ok(order.indexOf('auth_refresh') >= 0 && order.indexOf('auth_refresh') < order.indexOf('list_plugins'), order.join(','));
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.notEqual(stored.refresh_token, first.refresh_token);
    assert.notEqual(stored.access_token, first.access_token);
    assert.equal(stored.email, DEMO_USER.email);

    await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.signOut()));
    const calls = await callsOf(page);
    assert.equal(calls.at(-1).command, 'clear_beta_credentials');
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_session')), null);
    assert.equal(await page.textContent('#acct .al'), 'AccountSign in & access');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('desktop: a spent refresh token at start signs out', async () => {
  const first = await backend.invoke('auth_signin', DEMO_USER);
  await backend.invoke('auth_refresh', { token: first.refresh_token });
  const { context, page, errors } = await openDesktop({ session: first });
  try {
    const refresh = (await callsOf(page)).find((c) => c.command === 'auth_refresh');
    assert.equal(refresh.error, 'Invalid Refresh Token: Already Used');
    assert.equal(await page.evaluate(() => localStorage.getItem('ostv_session')), null);
    assert.equal(await page.textContent('#acct .al'), 'AccountSign in & access');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('desktop: with the account service down the session is kept', async () => {
  const down = await startDesktopBackend({ extraEnv: { OSTREVAN_HUB_ACCOUNT_URL: 'https://127.0.0.1:9' } });
  const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
  try {
    const session = { access_token: 'kept-a', refresh_token: 'kept-r', email: 'kept@example.org' };
    await context.addInitScript({
      content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${spy}\nif (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});`,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(90_000);
    await page.goto(`${down.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('navPlugCount').textContent !== '');
    const refresh = (await callsOf(page)).find((c) => c.command === 'auth_refresh');
    assert.match(refresh.error, /^Network error: /);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session'))), session);
    assert.equal(await page.textContent('#acct .al'), 'kept@example.orgManage account');
  } finally {
    await context.close();
    await down.close();
  }
});

function filesUnder(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

test('desktop: no password or token in the trace, the bridge output or the app-data folder', async () => {
  const { context, page } = await openDesktop();
  try {
    await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.requireAuth(() => {})));
    await signInThroughDialog(page, DEMO_USER);
    await page.waitForSelector('#authModal', { state: 'hidden' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    const secrets = [DEMO_USER.password, stored.access_token, stored.refresh_token];
    const texts = [
      backend.bridgeStderr(),
      readFileSync(backend.traceFile, 'utf8'),
      ...filesUnder(backend.folders.config).map((f) => readFileSync(f, 'latin1')),
      ...filesUnder(backend.folders.data).map((f) => readFileSync(f, 'latin1')),
    ];
    assert.match(texts[1], /auth_signin/);
    for (const text of texts) for (const secret of secrets) assert.equal(text.includes(secret), false);
  } finally {
    await context.close();
  }
});
