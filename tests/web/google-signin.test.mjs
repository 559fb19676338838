// Google sign-in through the Hub's real command table: hub-test-bridge against the demo site's
// stand-in account service, with the user's browser played by the Node driver and, for the page, by a
// second Chromium context that follows the address the Hub opened.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { followAuthorization, nothingListens, redirectPort, sendLoopbackRequest } from './browser-driver.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';
import { CALL_SPY, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SETUP_DONE, spkiHash } from './support.mjs';

const DEMO_EMAIL = 'demo@ostrevan.test';
const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');

let backend;
before(async () => {
  backend = await startDesktopBackend();
});
after(async () => {
  await backend?.close();
});

/** Waits until the Hub has opened `count` addresses in the browser; answers the last. */
async function openedAddress(hub, count) {
  for (;;) {
    const opened = await hub.opened();
    if (opened.length >= count) return opened[count - 1];
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function filesUnder(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

test('auth_google: the browser comes back with a code and the answer is a Session', async () => {
  const before = (await backend.opened()).length;
  const signing = backend.invoke('auth_google');
  const address = await openedAddress(backend, before + 1);
  assert.match(address, /^https:\/\/127\.0\.0\.1:\d+\/auth\/v1\/authorize\?provider=google&redirect_to=http%3A%2F%2F127\.0\.0\.1%3A\d+&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=s256$/);
  assert.ok(address.startsWith(`${backend.accountUrl}/`));
  const location = await followAuthorization(address, backend.caFile);
  assert.match(location, /^http:\/\/127\.0\.0\.1:\d+\/?\?code=/);
  const answer = await sendLoopbackRequest(location);
  assert.ok(answer.startsWith('HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n\r\n<!DOCTYPE html>'), answer);
  assert.ok(answer.includes("<h2>You're signed in.</h2>"));
  const session = await signing;
  assert.deepEqual(Object.keys(session), ['access_token', 'refresh_token', 'email']);
  assert.equal(session.email, DEMO_EMAIL);
  assert.ok(session.access_token.length > 0 && session.refresh_token.length > 0);
  assert.equal(await nothingListens(redirectPort(address)), true);

  // Neither the code nor the tokens reach the bridge's output, the trace or the app-data folder.
  const code = new URL(location).searchParams.get('code');
  const texts = [
    backend.bridgeStderr(),
    readFileSync(backend.traceFile, 'utf8'),
    ...filesUnder(backend.folders.config).map((f) => readFileSync(f, 'latin1')),
    ...filesUnder(backend.folders.data).map((f) => readFileSync(f, 'latin1')),
  ];
  assert.match(texts[1], /call auth_google/);
  for (const text of texts) for (const secret of [code, session.access_token, session.refresh_token]) assert.equal(text.includes(secret), false);
});

test('auth_google: an error in the redirect is the answer; the browser is told only our own text', async () => {
  const before = (await backend.opened()).length;
  const signing = backend.invoke('auth_google').then(
    () => assert.fail('signed in'),
    (error) => error.message,
  );
  const address = await openedAddress(backend, before + 1);
  const answer = await sendLoopbackRequest(`http://127.0.0.1:${redirectPort(address)}/?error=access_denied&error_description=User+cancelled+%3Cb%3E`);
  assert.ok(answer.includes('<h2>Sign-in did not complete.</h2><p>Return to the Ostrevan Hub and try again.</p>'), answer);
  assert.equal(answer.includes('cancelled'), false);
  assert.equal(await signing, 'Google sign-in failed: User cancelled %3Cb%3E');
});

test('auth_google: quitting while the Hub waits for the browser ends the wait; nothing listens afterwards', async () => {
  const hub = await startDesktopBackend({ tray: true });
  try {
    const signing = hub.invoke('auth_google').catch(() => 'ended');
    const address = await openedAddress(hub, 1);
    const response = await fetch(`${hub.origin}/bridge/tray-item`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: 'hub-quit' }),
    });
    assert.equal(response.status, 200);
    // The bridge ends by itself (a wait of 180 s would hold it up until the hard stop).
    assert.deepEqual(await hub.bridgeExit(), { code: 0, signal: null });
    assert.equal(await signing, 'ended');
    assert.equal(await nothingListens(redirectPort(address)), true);
  } finally {
    await hub.close();
  }
});

test('page: Continue with Google signs in through the user\'s browser, which shows "You\'re signed in."', async () => {
  const browser = await launchChromium([`--ignore-certificate-errors-spki-list=${await spkiHash(backend.accountUrl)}`]);
  try {
    const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
    await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${CALL_SPY}` });
    const page = await context.newPage();
    page.setDefaultTimeout(90_000);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`${backend.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('navPlugCount').textContent !== '');
    const before = (await backend.opened()).length;

    await page.evaluate(() => import('./main.js?v=hub-036').then((m) => m.requireAuth(() => {})));
    await page.waitForSelector('#authModal:not([hidden])');
    await page.click('#aGoogle');
    await page.waitForFunction(() => document.getElementById('aMsg').textContent === 'Opening Google sign-in in your browser…');
    assert.equal(await page.isDisabled('#aGoogle'), true);

    // The user's browser: a context of its own, without the page's storage or bridge.
    const userBrowser = await browser.newContext();
    const tab = await userBrowser.newPage();
    await tab.goto(await openedAddress(backend, before + 1));
    await tab.waitForSelector('h2');
    assert.equal(await tab.textContent('h2'), "You're signed in.");
    assert.equal(await tab.textContent('p'), 'You can close this tab and return to the Ostrevan Hub.');
    assert.equal(await tab.title(), 'Ostrevan Hub');
    assert.match(tab.url(), /^http:\/\/127\.0\.0\.1:\d+\/?\?code=/);
    await tab.screenshot({ path: screenshotPath('google-signed-in-tab') });
    await userBrowser.close();

    await page.waitForSelector('#authModal', { state: 'hidden' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')));
    assert.equal(stored.email, DEMO_EMAIL);
    assert.ok(stored.access_token.length > 0 && stored.refresh_token.length > 0);
    assert.equal(await page.textContent('#acct .al'), `${DEMO_EMAIL}Manage account`);
    // The button comes back on once the catalog reload after the sign-in has ended.
    await page.waitForFunction(() => document.getElementById('aGoogle').disabled === false);
    const order = (await page.evaluate(() => window.__CALLS__.filter((c) => c.settled))).map((c) => c.command);
    assert.ok(order.lastIndexOf('list_plugins') > order.indexOf('auth_google'), order.join(','));
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await browser.close();
  }
});
