// A newcomer's road through the library in desktop mode, against hub-test-bridge and the demo site:
// first start, one install through the wizard (with folder changes), bulk install, a newer release
// and its update, a repair, an uninstall, opening folders, and the catalog going offline and back.
// The road has its own back end; its steps run in order on one page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { CALL_SPY, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SETUP_DONE, SIZES } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const CATALOG_FAILED =
  'Could not refresh the catalog. Check your connection and retry. Any displayed release information may be out of date.';
const APPROVAL = ' — your system may ask you to approve this installation.';
const NOTHING_INSTALLED = 'No installed VST3 bundle was found. Refresh the library.';

const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');
// Records every call the page makes, with its answer.
const spy = CALL_SPY;

let backend;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  backend = await startDesktopBackend();
  browser = await launchChromium();
  context = await browser.newContext({ viewport: SIZES[0] });
  // The newcomer signs in first: the demo user of the demo site's stand-in account service.
  const session = await backend.invoke('auth_signin', { email: 'demo@ostrevan.test', password: 'demo-password' });
  const stored = `if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify(session))});`;
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}\n${spy}\n${stored}` });
  page = await context.newPage();
  page.setDefaultTimeout(120_000);
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await page.waitForFunction(
    () => document.getElementById('bulk').textContent !== 'Connecting…' && document.getElementById('navPlugCount').textContent !== '',
  );
});

/** The access token of the page's stored session (the start renewal may have rotated it). */
const sessionToken = () => page.evaluate(() => JSON.parse(localStorage.getItem('ostv_session')).access_token);

after(async () => {
  await browser?.close();
  await backend?.close();
});

const text = (selector) => page.textContent(selector);
const calls = async (command) => (await page.evaluate(() => window.__CALLS__)).filter((c) => c.command === command);
const go = (tab) => page.click(`.navi[data-tab="${tab}"]`);
const rowSel = (slug) => `#plugList .row[data-slug="${slug}"]`;
const rows = () =>
  page.$$eval('#plugList .row', (nodes) =>
    nodes.map((n) => ({
      slug: n.dataset.slug,
      name: n.querySelector('.name').textContent,
      ver: n.querySelector('.ver').textContent,
      act: [...n.querySelector('.act').children].map((c) => c.textContent),
      path: n.querySelector('.installed-path')?.textContent ?? null,
      update: n.querySelector('.update-description')?.textContent ?? null,
    })),
  );
// Waits until the panel lists `total` jobs, none pending, and the page is idle again.
const settled = (total) =>
  page.waitForFunction(
    (n) =>
      document.querySelectorAll('.queue-job').length === n &&
      document.querySelectorAll('.queue-job[data-status="queued"], .queue-job[data-status="running"]').length === 0 &&
      document.getElementById('bulk').textContent !== 'Queue in progress',
    total,
  );
const waitText = (selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected]);
const stats = () => page.$$eval('.home-stats .stat-num', (n) => n.map((x) => x.textContent));

async function shoot(name) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.screenshot({ path: screenshotPath(`road-${size.width}x${size.height}-${name}`) });
  }
  await page.setViewportSize(SIZES[0]);
}

// The page's catalog as the Hub lists it now.
let catalog;
let first;
let updated;
let newVersion;

test('first start: every demo product to install, nothing to update', async () => {
  catalog = await backend.invoke('list_plugins');
  assert.equal(catalog.length, 10);
  await page.waitForFunction(() => document.querySelector('#homeInstalled .stat-num').textContent !== '—');
  assert.deepEqual(await stats(), ['0', '0', '10']);
  assert.equal(await text('#homeFeature h2'), catalog.find((r) => r.slug === 'MORVANTE').name);
  assert.equal(await text('#homeStatus'), 'Your installed collection is up to date.');
  await shoot('overview');
  await go('plugins');
  const listed = await rows();
  const byName = [...catalog].sort((a, b) => a.name.localeCompare(b.name));
  assert.deepEqual(listed.map((r) => r.name), byName.map((r) => r.name));
  assert.deepEqual([...new Set(listed.map((r) => r.act.join('|')))], ['Install']);
  assert.equal(await text('#status'), '10 plugins  ·  0 installed');
  assert.equal(await text('#statusR'), 'not all installed');
  assert.equal(await text('#bulk'), 'Install missing · 10');
  assert.equal(await text('#navUpdateCount'), '');
  await go('updates');
  assert.equal(await page.isVisible('#empty'), true);
  assert.equal(await text('#empty'), 'All caught up. No plugin updates available.');
  await shoot('updates-empty');
  await go('discover');
  await shoot('discover');
  await page.fill('#discoverSearch', 'granular');
  assert.equal(await page.isVisible('#discoverPromotions'), false);
  await shoot('discover-filtered');
  await page.fill('#discoverSearch', '');
});

test('one install through the wizard, with the folder changed, reset and changed back', async () => {
  first = catalog.find((r) => r.slug === 'BXLM');
  await go('plugins');
  await page.click(`${rowSel(first.slug)} .act button`);
  assert.equal(await page.isVisible('#modal'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'mClose');
  assert.equal(await text('#mTitle'), `Install ${first.name}`);
  assert.equal(await text('#mSub'), `Version ${first.ver}`);
  assert.equal(await page.isVisible('#fAUrow'), false);
  await waitText('#mLoc', backend.folders.plugins);
  assert.equal(await page.isVisible('#mResetLoc'), true);
  await shoot('wizard-install');

  const other = join(backend.folders.tmp, 'chosen');
  mkdirSync(other);
  await backend.pickFolder(other);
  await page.click('#mChangeLoc');
  await waitText('#mLoc', other);
  await page.click('#mResetLoc');
  await page.waitForFunction(() => document.getElementById('mLoc').textContent.includes('  (default)'));
  const defaultLine = await text('#mLoc');
  assert.ok(defaultLine.endsWith(`  (default)${APPROVAL}`), defaultLine);
  assert.ok(defaultLine.startsWith(join(backend.folders.wine, 'drive_c')), defaultLine);
  assert.equal(await page.isVisible('#mResetLoc'), false);
  await backend.pickFolder(backend.folders.plugins);
  await page.click('#mChangeLoc');
  await waitText('#mLoc', backend.folders.plugins);
  await page.waitForFunction(() => !document.getElementById('optGo').disabled);

  // A double click, both clicks on the button itself: a real double click's second click can land on
  // the row beneath once the first one's answer has closed the wizard, which opens that row's details.
  await page.$eval('#optGo', (button) => {
    button.click();
    button.click();
  });
  await page.waitForSelector('#modal', { state: 'hidden' });
  await settled(1);
  await waitText('#status', '10 plugins  ·  1 installed');
  // The library is read again once the queue is idle: the row then shows where it went.
  await page.waitForSelector(`${rowSel(first.slug)} .installed-path`);
  const enqueues = await calls('enqueue_install_jobs');
  assert.equal(enqueues.length, 1);
  assert.deepEqual(enqueues[0].args, {
    requests: [{ slug: first.slug, name: first.name, action: 'install', formats: ['vst3'], version: first.ver, beta_release: null, beta_sha256: null }],
    token: await sessionToken(),
  });
  const row = (await rows()).find((r) => r.slug === first.slug);
  assert.deepEqual(row.act, ['Installed', '⋯']);
  assert.equal(row.path, join(backend.folders.plugins, `${first.name}.vst3`));
  assert.equal(await text('#bulk'), 'Install missing · 9');
  assert.equal(await text('#navUpdateCount'), '');
});

test('bulk install queues the nine missing rows in library order as one batch', async () => {
  await page.click('#bulk');
  await settled(10);
  await waitText('#statusR', 'up to date');
  const enqueues = await calls('enqueue_install_jobs');
  assert.equal(enqueues.length, 2);
  assert.deepEqual(
    enqueues[1].args.requests.map((r) => [r.slug, r.action, r.version]),
    catalog.filter((r) => r.slug !== first.slug).map((r) => [r.slug, 'install', r.ver]),
  );
  assert.equal(await text('#bulk'), 'Up to date');
  assert.equal(await page.isDisabled('#bulk'), true);
  await shoot('plugins-installed');
  await go('updates');
  assert.deepEqual(await rows(), []);
  await go('plugins');
});

test('a newer release shows as an update everywhere, and the update installs it', async () => {
  newVersion = '0.3.0';
  updated = first;
  await backend.publish(updated.slug, newVersion);
  await page.click('#refreshLibrary');
  await waitText('#navUpdateCount', '1');
  let row = (await rows()).find((r) => r.slug === updated.slug);
  assert.equal(row.ver, `v${updated.ver} → v${newVersion}`);
  assert.deepEqual(row.act, ['Update', '⋯']);
  await shoot('plugins-mixed');
  await go('home');
  assert.equal(await text('#homeStatus'), '1 plugin update is ready to review.');
  assert.equal(await text('#homeFeature h2'), updated.name);
  assert.deepEqual(await stats(), ['10', '1', '0']);
  await go('updates');
  const listed = await rows();
  assert.deepEqual(listed.map((r) => r.slug), [updated.slug]);
  assert.equal(listed[0].update, 'A newer build is ready. Review the plugin details before updating.');
  assert.equal(await text('#bulk'), 'Update all · 1');
  await shoot('updates-one');

  await page.click(`${rowSel(updated.slug)} .act button.update`);
  assert.equal(await text('#mSub'), `Update to v${newVersion}`);
  assert.equal(await text('#optGo'), 'Update');
  await page.waitForFunction(() => !document.getElementById('optGo').disabled);
  await shoot('wizard-update');
  await page.click('#optGo');
  await settled(11);
  await waitText('#navUpdateCount', '');
  const update = (await calls('enqueue_install_jobs')).at(-1);
  assert.deepEqual(update.args.requests.map((r) => [r.slug, r.action, r.version]), [[updated.slug, 'update', newVersion]]);
  assert.equal(await text('#empty'), 'All caught up. No plugin updates available.');
  await go('plugins');
  row = (await rows()).find((r) => r.slug === updated.slug);
  assert.equal(row.ver, `v${newVersion}`);
  assert.deepEqual(row.act, ['Installed', '⋯']);
  assert.equal((await backend.invoke('list_plugins')).find((r) => r.slug === updated.slug).ver, newVersion);
});

test('a repair puts a deleted bundle file back', async () => {
  const bundle = join(backend.folders.plugins, `${updated.name}.vst3`);
  const file = join(bundle, 'Contents', 'x86_64-win', `${updated.name}.vst3`);
  const bytes = readFileSync(file);
  rmSync(file);
  await page.click(`${rowSel(updated.slug)} .more`);
  await page.waitForSelector('#rowMenu');
  await shoot('menu');
  await page.click('#rowMenu >> text=Repair');
  assert.equal(await text('#mTitle'), `Repair ${updated.name}`);
  assert.equal(await text('#mSub'), `Re-download and reinstall v${newVersion}`);
  await page.waitForFunction(() => !document.getElementById('optGo').disabled);
  await shoot('wizard-repair');
  await page.click('#optGo');
  await settled(12);
  const repair = (await calls('enqueue_install_jobs')).at(-1);
  assert.deepEqual(repair.args.requests.map((r) => [r.slug, r.action, r.version]), [[updated.slug, 'repair', newVersion]]);
  assert.ok(readFileSync(file).equals(bytes));
});

test('an uninstall through the menu removes the bundle', async () => {
  const gone = catalog.find((r) => r.slug === 'KRNQ');
  await page.click(`${rowSel(gone.slug)} .more`);
  await page.click('#rowMenu >> text=Uninstall');
  assert.equal(await text('#mTitle'), `Uninstall ${gone.name}`);
  assert.equal(
    await text('#mConfirm'),
    `Remove ${gone.name}? This deletes its VST3 from your plugin folders. Your projects can still reference it once you reinstall.`,
  );
  await shoot('wizard-uninstall');
  await page.click('#uninGo');
  await settled(13);
  await waitText('#bulk', 'Install missing · 1');
  const uninstall = (await calls('enqueue_install_jobs')).at(-1);
  assert.deepEqual(uninstall.args.requests, [
    { slug: gone.slug, name: gone.name, action: 'uninstall', formats: [], version: null, beta_release: null, beta_sha256: null },
  ]);
  // Once idle the library is read again; only then does the row lose its old path.
  await page.waitForFunction((slug) => {
    const row = document.querySelector(`#plugList .row[data-slug="${slug}"]`);
    return row && !row.querySelector('.installed-path');
  }, gone.slug);
  assert.deepEqual((await rows()).find((r) => r.slug === gone.slug).act, ['Install']);
  assert.equal(existsSync(join(backend.folders.plugins, `${gone.name}.vst3`)), false);
});

test('"Open VST3 folder" opens the bundle folder, and a bundle removed behind the Hub gets the engine sentence', async () => {
  const target = catalog.find((r) => r.slug === 'FLWMT');
  await page.click(`${rowSel(target.slug)} .more`);
  await page.click('#rowMenu >> text=Open VST3 folder');
  // The bridge records the folder when the command runs: poll its list (a page-side wait would
  // take the predicate's promise as its answer and stop at once).
  assert.deepEqual(await backend.openedFoldersAtLeast(1), [backend.folders.plugins]);
  rmSync(join(backend.folders.plugins, `${target.name}.vst3`), { recursive: true, force: true });
  await page.click(`${rowSel(target.slug)} .more`);
  await page.click('#rowMenu >> text=Open VST3 folder');
  await page.waitForFunction((t) => [...document.querySelectorAll('.toast .tt')].some((n) => n.textContent === t), NOTHING_INSTALLED);
  assert.deepEqual(await backend.openedFolders(), [backend.folders.plugins]);
});

test('the catalog offline shows its sentence and keeps the rows; online clears it', async () => {
  const before = await rows();
  await backend.offline();
  await go('home');
  await page.click('#homeRefresh');
  await waitText('#homeStatus', CATALOG_FAILED);
  await go('plugins');
  assert.equal(await text('#libraryNotice'), CATALOG_FAILED);
  assert.equal(await page.isVisible('#libraryNotice'), true);
  assert.equal(await text('#statusR'), 'catalog unavailable');
  assert.deepEqual(await rows(), before);
  await shoot('catalog-failed');
  await go('updates');
  assert.deepEqual(await rows(), []);
  await go('plugins');
  await backend.online();
  await page.click('#refreshLibrary');
  await page.waitForSelector('#libraryNotice', { state: 'hidden' });
  assert.notEqual(await text('#statusR'), 'catalog unavailable');
});

test('Discover: the VanTrel detail and the kit page on the Hub\'s own site', async () => {
  await go('discover');
  await page.click('#discoverPromotions >> text=Learn more');
  assert.equal(await page.isVisible('#pluginDetail'), true);
  assert.equal(await text('#detailTitle'), 'VanTrel');
  await shoot('vantrel');
  await page.click('#detailClose');
  assert.equal(await page.isVisible('#pluginDetail'), false);
  // The kit page is on the site the Hub itself uses: the page's settings module comes from the Hub.
  await page.click('#discoverPromotions >> text=Browse the Kit ↗');
  await page.waitForFunction(() => window.__HUB_SHIM_OPENED__.length > 0);
  assert.deepEqual(await page.evaluate(() => [...window.__HUB_SHIM_OPENED__]), [`${backend.siteAddress}/kit`]);
});

test('every enqueue of the road carried the session\'s token, and no page error was raised', async () => {
  const all = await page.evaluate(() => window.__CALLS__);
  const token = await sessionToken();
  assert.equal(typeof token, 'string');
  for (const call of all.filter((c) => c.command === 'enqueue_install_jobs' || c.command === 'retry_failed_installs')) {
    assert.equal(call.args.token, token);
  }
  assert.deepEqual(errors, []);
});
