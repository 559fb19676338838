// The Settings page in desktop mode against hub-test-bridge and the demo site: each change made
// from the page lands on disk and reads back after the bridge restarts; refused changes show their
// sentence and leave the files as they were; the Hub updates card follows a feed signed at test
// time with Debian's minisign (no test runs a verified install: that would end the bridge).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fillSignIn, launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SETUP_DONE, SIZES } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const bareShim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');
const shim = `${bareShim}\ntry { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}`; // the setup checklist counts as finished
const VERSION = '0.3.7';
const cleanups = [];
let browser;

after(async () => {
  await browser?.close();
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function backendWith(options) {
  const backend = await startDesktopBackend(options);
  cleanups.push(() => backend.close());
  return backend;
}

async function openSettings(backend, { closeNotice = true, context: reuse = null } = {}) {
  browser ??= await launchChromium();
  const context = reuse ?? (await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'en-US', timezoneId: 'UTC' }));
  if (!reuse) await context.addInitScript({ content: `${SETUP_DONE}\n${shim}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  if (closeNotice) {
    await page.click('dialog.hub-update-notice .b');
    await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
  }
  await page.click('.navi[data-tab="settings"]');
  await page.waitForFunction(() => document.getElementById('settingsLocation').textContent !== 'Reading location…');
  await page.waitForFunction(() => document.getElementById('desktopFeedback').textContent !== 'Loading desktop preferences…');
  return { context, page, errors };
}

const settingsFile = (backend) => join(backend.folders.config, 'com.dadezazuz.hub', 'settings.json');
const readSettings = (backend) => (existsSync(settingsFile(backend)) ? JSON.parse(readFileSync(settingsFile(backend), 'utf8')) : {});
const autostartFile = (backend) => join(backend.folders.config, 'autostart', 'com.dadezazuz.hub.desktop');
const feedback = (page, id, text) => page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);

async function pickFolder(backend, answer) {
  const response = await fetch(`${backend.origin}/bridge/pick-folder`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(answer),
  });
  assert.equal(response.status, 200, await response.text());
}

test('desktop: every change lands on disk and reads back after a restart', async () => {
  const backend = await backendWith({ tray: true, executable: 'with-uninstall', settings: {} });
  const defaultFolder = join(backend.folders.wine, 'drive_c', 'Program Files', 'Common Files', 'VST3', 'Ostrevan');
  let { context, page, errors } = await openSettings(backend);
  assert.equal(await page.textContent('#desktopFeedback'), 'Startup and background behavior are optional.');
  assert.equal(await page.textContent('#settingsLocation'), `${defaultFolder} (default)`);

  await page.click('#startAtLogin');
  await feedback(page, 'desktopFeedback', 'Desktop preferences saved.');
  await page.waitForFunction(() => document.getElementById('startAtLogin').checked);
  const entry = readFileSync(autostartFile(backend), 'utf8');
  assert.match(entry, new RegExp(`^Exec=.*${join(backend.folders.install, 'ostrevan-hub').replace(/[/.]/g, '\\$&')}.*--from-login`, 'm'));
  for (const id of ['#startMinimized', '#closeToTray']) {
    await page.click(id);
    await page.waitForFunction((i) => !document.querySelector(i).disabled && document.querySelector(i).checked, id);
  }
  await feedback(page, 'desktopFeedback', 'Desktop preferences saved.');
  assert.equal(readSettings(backend).start_minimized, 'true');
  assert.equal(readSettings(backend).close_to_tray, 'true');

  const chosen = join(backend.folders.plugins, 'chosen');
  await pickFolder(backend, { path: chosen });
  await page.click('#settingsPick');
  await feedback(page, 'settingsLocation', chosen);
  assert.equal(await page.textContent('#settingsFeedback'), 'Install location saved. Existing files have not been moved.');
  assert.equal(await page.isVisible('#settingsReset'), true);
  assert.equal(readSettings(backend).vst3_dir, chosen);
  await page.screenshot({ path: screenshotPath('settings-desktop-960x640') });
  assert.deepEqual(errors, []);
  await context.close();

  await backend.restart();
  ({ context, page, errors } = await openSettings(backend));
  await page.waitForFunction(() => document.getElementById('closeToTray').checked);
  for (const id of ['#startAtLogin', '#startMinimized', '#closeToTray']) assert.equal(await page.isChecked(id), true, id);
  assert.equal(await page.textContent('#settingsLocation'), chosen);
  assert.equal(await page.isVisible('#settingsReset'), true);

  await page.click('#settingsReset');
  await feedback(page, 'settingsLocation', `${defaultFolder} (default)`);
  for (const id of ['#startAtLogin', '#startMinimized', '#closeToTray']) {
    await page.click(id);
    await page.waitForFunction((i) => !document.querySelector(i).disabled && !document.querySelector(i).checked, id);
  }
  await feedback(page, 'desktopFeedback', 'Desktop preferences saved.');
  assert.equal(readSettings(backend).vst3_dir, undefined);
  assert.equal(readSettings(backend).close_to_tray, 'false');
  assert.equal(existsSync(autostartFile(backend)), false);
  assert.deepEqual(errors, []);
  await context.close();

  await backend.restart();
  ({ context, page, errors } = await openSettings(backend));
  assert.equal(await page.textContent('#settingsLocation'), `${defaultFolder} (default)`);
  for (const id of ['#startAtLogin', '#startMinimized', '#closeToTray']) assert.equal(await page.isChecked(id), false, id);

  // The default's brand folder is made only by a protected install: the machine-wide folder opens.
  const systemFolder = join(backend.folders.wine, 'drive_c', 'Program Files', 'Common Files', 'VST3');
  mkdirSync(systemFolder, { recursive: true });
  await page.click('#settingsOpen');
  assert.deepEqual(await backend.openedFoldersAtLeast(1), [systemFolder]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('desktop: a saved sensor switch reads unavailable and stays off', async () => {
  const backend = await backendWith({ settings: { vantrel_enabled: 'true' } });
  const before = readFileSync(settingsFile(backend), 'utf8');
  const { context, page, errors } = await openSettings(backend);
  await feedback(page, 'serviceSettingsDetail', 'The VanTrel sensor backend currently supports Apple Silicon Macs only.');
  assert.equal(await page.isChecked('#vantrelEnabled'), false);
  assert.equal(await page.isDisabled('#vantrelEnabled'), true);
  assert.equal(readFileSync(settingsFile(backend), 'utf8'), before);
  assert.deepEqual(errors, []);
  await context.close();
});

test('desktop: refused changes show their sentence and leave everything as it was', async () => {
  const backend = await backendWith({ executable: 'without-uninstall', settings: {} });
  const { context, page, errors } = await openSettings(backend);
  assert.equal(await page.textContent('#desktopFeedback'), 'Tray icon unavailable; the Hub will stay visible.');
  assert.equal(await page.isDisabled('#startMinimized'), true);
  assert.equal(await page.isDisabled('#closeToTray'), true);

  await page.click('#startAtLogin');
  await feedback(page, 'desktopFeedback', 'Install the Hub with its setup installer before enabling login startup.');
  await page.waitForFunction(() => !document.getElementById('startAtLogin').disabled);
  assert.equal(await page.isChecked('#startAtLogin'), false);
  assert.equal(existsSync(autostartFile(backend)), false);

  // The chooser fails; then a folder below a regular file; then the user cancels.
  const response = await fetch(`${backend.origin}/bridge/pick-folder`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ error: 'The folder dialog is unavailable.' }),
  });
  assert.equal(response.status, 200);
  const line = await page.textContent('#settingsLocation');
  await page.click('#settingsPick');
  await feedback(page, 'settingsFeedback', 'The folder dialog is unavailable.');
  writeFileSync(join(backend.folders.plugins, 'a-file'), 'x');
  await pickFolder(backend, { path: join(backend.folders.plugins, 'a-file', 'below') });
  await page.click('#settingsPick');
  await page.waitForFunction(() => document.getElementById('settingsFeedback').textContent.startsWith("can't use that folder: "));
  await page.evaluate(() => {
    document.getElementById('settingsFeedback').textContent = 'unchanged';
  });
  await pickFolder(backend, { path: null });
  await page.click('#settingsPick');
  await page.waitForFunction(() => !document.getElementById('settingsPick').disabled);
  assert.equal(await page.textContent('#settingsFeedback'), 'unchanged');
  assert.equal(await page.textContent('#settingsLocation'), line);
  assert.equal(readSettings(backend).vst3_dir, undefined);

  await page.click('#defaultVst3');
  assert.equal(await page.textContent('#settingsFeedback'), 'Keep at least one plugin format selected.');
  assert.equal(await page.isChecked('#defaultVst3'), true);

  // A member that is not text: the strict loader refuses and nothing is written.
  writeFileSync(settingsFile(backend), '{\n  "vst3_dir": 7\n}');
  await pickFolder(backend, { path: join(backend.folders.plugins, 'elsewhere') });
  await page.click('#settingsPick');
  await page.waitForFunction(() => document.getElementById('settingsFeedback').textContent.includes('The file was left unchanged.'));
  assert.equal(readFileSync(settingsFile(backend), 'utf8'), '{\n  "vst3_dir": 7\n}');
  assert.equal(existsSync(join(backend.folders.plugins, 'elsewhere')), false);
  assert.deepEqual(errors, []);
  await context.close();
});

function minisignKey(folder) {
  const pub = join(folder, 'hub.pub');
  const sec = join(folder, 'hub.sec');
  const made = spawnSync('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  assert.equal(made.status, 0, String(made.stderr));
  return { pub, sec, base64: Buffer.from(readFileSync(pub)).toString('base64') };
}

function sign(key, file, comment) {
  const signed = spawnSync('minisign', ['-S', '-s', key.sec, '-m', file, '-t', comment, '-x', `${file}.minisig`]);
  assert.equal(signed.status, 0, String(signed.stderr));
  return readFileSync(`${file}.minisig`, 'utf8');
}

test('desktop: the Hub updates card follows the feed', async () => {
  const feedDir = mkdtempSync(join(tmpdir(), 'hub-feed-'));
  cleanups.push(() => rmSync(feedDir, { recursive: true, force: true }));
  const keyDir = join(feedDir, '..', `${feedDir.split('/').pop()}-key`);
  mkdirSync(keyDir);
  cleanups.push(() => rmSync(keyDir, { recursive: true, force: true }));
  const key = minisignKey(keyDir);
  const feed = (body) => writeFileSync(join(feedDir, 'latest.json'), JSON.stringify(body));
  feed({ version: VERSION, notes: 'Running.', pub_date: '2026-12-01T00:00:00Z', platforms: {} });
  const backend = await backendWith({
    tray: true,
    hubUpdates: feedDir,
    // Longer than any test: the download goes on when the test resumes it.
    updatePause: 60_000,
    env: { OSTREVAN_HUB_UPDATE_PUBKEY: key.base64 },
  });

  const { context, page, errors } = await openSettings(backend);
  await feedback(page, 'hubUpdateStatus', 'Your Hub is up to date.');
  assert.equal(await page.textContent('#hubRunningVersion'), `v${VERSION}`);
  assert.equal(await page.textContent('#appVer'), `v${VERSION}`);
  assert.match(await page.textContent('#hubUpdateChecked'), /^Last checked /);
  assert.equal(await page.isVisible('#hubUpdateInstall'), false);

  // A harmless installer whose signature is broken after signing: the download pauses at half.
  const installer = join(feedDir, 'ostrevan-hub-0.3.8-linux-x86_64');
  writeFileSync(installer, Buffer.alloc(512 * 1024, 7));
  const signature = sign(key, installer, 'version:0.3.8');
  const bytes = readFileSync(installer);
  bytes[100] ^= 1;
  writeFileSync(installer, bytes);
  unlinkSync(`${installer}.minisig`);
  const offer = {
    version: '0.3.8',
    notes: 'First line\n<b>not markup</b>',
    pub_date: '2026-12-10T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${backend.siteAddress}/downloads/hub/ostrevan-hub-0.3.8-linux-x86_64`, signature } },
  };
  feed(offer);
  await page.click('#hubUpdateCheck');
  await feedback(page, 'hubUpdateStatus', 'A Hub update is ready. Install when plugin activity has finished.');
  assert.equal(await page.textContent('#hubUpdateNotes'), 'First line\n<b>not markup</b>');
  assert.equal(await page.$$eval('#hubUpdateNotes b', (n) => n.length), 0);
  assert.equal(await page.textContent('#hubUpdateInstall'), 'Install Hub v0.3.8');

  await page.click('#hubUpdateInstall');
  // Paused at half: the bar shows half of its maximum, and nothing can start beside the update.
  await page.waitForFunction(() => {
    const bar = document.getElementById('hubUpdateProgress');
    return !bar.hidden && bar.max === 524288 && bar.value === 262144;
  });
  assert.equal(await page.isDisabled('#hubUpdateInstall'), true);
  assert.equal(await page.isDisabled('#hubUpdateCheck'), true);
  assert.notEqual(await page.evaluate(() => localStorage.getItem('ostrevan_hub_pending_update')), null);
  await page.click('.navi[data-tab="discover"]');
  await page.waitForFunction(() => document.querySelectorAll('#plugList .row button').length > 0);
  assert.deepEqual(await page.$$eval('#plugList .row button, #bulk', (buttons) => buttons.filter((b) => !b.disabled).map((b) => b.textContent)), []);
  // Quitting from the tray is refused with the back end's sentence while the update runs.
  await fetch(`${backend.origin}/bridge/tray-item`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'hub-quit' }),
  });
  await page.waitForFunction(() => [...document.querySelectorAll('.toast .tt')].some((t) => t.textContent === 'Wait for the Hub update to finish.'));
  await page.click('.navi[data-tab="settings"]');
  await backend.resumeDownloads();
  const failed = 'Hub update failed. Your plugin installations were not changed. Try again or download the Hub installer from 127.0.0.1.';
  await feedback(page, 'hubUpdateStatus', failed);
  await page.waitForFunction((text) => [...document.querySelectorAll('.toast .tt')].some((t) => t.textContent === text), failed);
  assert.equal(await page.isVisible('#hubUpdateProgress'), false);
  assert.equal(await page.isDisabled('#hubUpdateInstall'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('ostrevan_hub_pending_update')), null);
  // The feed goes away: the check fails, the version found stays installable.
  unlinkSync(join(feedDir, 'latest.json'));
  await page.click('#hubUpdateCheck');
  await feedback(page, 'hubUpdateStatus', 'Could not check for Hub updates. Check your connection and try again.');
  // The state event can come before the call's answer: the card unlocks only when the check is over.
  await page.waitForFunction(() => !document.getElementById('hubUpdateCheck').disabled);
  assert.equal(await page.isDisabled('#hubUpdateInstall'), false);

  // The tray's "check for updates" item runs a check: the feed is back, so the version is found again.
  feed(offer);
  await fetch(`${backend.origin}/bridge/tray-item`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'hub-updates' }),
  });
  await feedback(page, 'hubUpdateStatus', 'A Hub update is ready. Install when plugin activity has finished.');

  for (const { width, height } of SIZES) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: screenshotPath(`settings-update-failed-${width}x${height}`) });
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('desktop: a fresh profile meets the notice once', async () => {
  const backend = await backendWith({});
  browser ??= await launchChromium();
  const context = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'en-US', timezoneId: 'UTC' });
  await context.addInitScript({ content: `${SETUP_DONE}\n${shim}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await page.waitForSelector('dialog.hub-update-notice');
  assert.equal(await page.textContent('#hubNoticeTitle'), 'What’s new');
  assert.equal(await page.textContent('.hub-notice-version'), `Version ${VERSION}`);
  assert.match(await page.textContent('.hub-notice-notes'), /^Plugin cleanup in Tools/);
  await page.screenshot({ path: screenshotPath('settings-update-notice-960x640') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('ostrevan_hub_update_ack')), VERSION);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('hubRunningVersion').textContent === 'v0.3.7');
  assert.equal(await page.$$eval('dialog.hub-update-notice', (n) => n.length), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// The modal dialogs of the page that are open, by class or id.
const openModals = (page) =>
  page.$$eval('dialog', (dialogs) => dialogs.filter((d) => d.open && d.matches(':modal')).map((d) => d.id || d.className));

test('desktop: a first start opens the setup checklist first, then the notice, one at a time and centred', async () => {
  const backend = await backendWith({});
  browser ??= await launchChromium();
  // The checklist's "Sign in" hands over to the sign-in dialog; the user signs in, or dismisses it.
  for (const route of ['signs in', 'dismisses the sign-in']) {
    const context = await browser.newContext({ viewport: SIZES[0], locale: 'en-US', timezoneId: 'UTC' });
    await context.addInitScript({ content: bareShim });
    const page = await context.newPage();
    page.setDefaultTimeout(90_000);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`${backend.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('hubSetup')?.open === true);
    // The running version has been shown, which asks for the notice: it waits behind the checklist.
    await page.waitForFunction(() => document.getElementById('hubRunningVersion').textContent === `v0.3.7`);
    assert.deepEqual(await openModals(page), ['hubSetup'], route);
    assert.equal(await page.locator('dialog.hub-update-notice').count(), 0, route);

    await page.locator('#hubSetup').getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('#authModal:not([hidden])');
    assert.deepEqual(await openModals(page), [], route);
    assert.equal(await page.locator('dialog.hub-update-notice').count(), 0, route);
    if (route === 'signs in') {
      await fillSignIn(page, 'demo@ostrevan.test', 'demo-password');
      await page.click('#aGo');
      // Between the sign-in and the checklist's return no dialog slips in.
      await page.waitForFunction(() => document.getElementById('hubSetup').open && document.getElementById('hubSetup').textContent.includes('You’re signed in.'));
      assert.deepEqual(await openModals(page), ['hubSetup'], route);
      assert.equal(await page.locator('dialog.hub-update-notice').count(), 0, route);
      await page.locator('#hubSetup').getByRole('button', { name: 'Later' }).click();
    } else {
      await page.click('#aClose');
    }

    await page.waitForSelector('dialog.hub-update-notice[open]');
    assert.deepEqual(await openModals(page), ['hub-update-notice'], route);
    assert.equal(await page.textContent('#hubNoticeTitle'), 'What’s new');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const box = await page.$eval('dialog.hub-update-notice', (d) => d.getBoundingClientRect().toJSON());
      assert.ok(Math.abs(box.left - (size.width - box.width) / 2) <= 1, `${route}: left ${box.left} of ${box.width} in ${size.width}`);
      assert.ok(Math.abs(box.top - (size.height - box.height) / 2) <= 1, `${route}: top ${box.top} of ${box.height} in ${size.height}`);
      await page.screenshot({ path: screenshotPath(`settings-first-start-notice-${size.width}x${size.height}`) });
    }
    // On top, so its button takes the click.
    await page.click('dialog.hub-update-notice .b');
    await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('ostrevan_hub_update_ack')), VERSION);
    assert.deepEqual(await openModals(page), []);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('desktop: without a tray the tray choices go as off, so "Start at login" can change', async () => {
  // Saved with a tray; this start has none.
  const backend = await backendWith({ executable: 'with-uninstall', settings: { close_to_tray: 'true', start_minimized: 'true' } });
  const { context, page, errors } = await openSettings(backend);
  assert.equal(await page.textContent('#desktopFeedback'), 'Tray icon unavailable; the Hub will stay visible.');
  for (const id of ['#startMinimized', '#closeToTray']) assert.equal(await page.isDisabled(id), true, id);
  for (const wanted of [true, false]) {
    await page.click('#startAtLogin');
    await feedback(page, 'desktopFeedback', 'Desktop preferences saved.');
    await page.waitForFunction((on) => !document.getElementById('startAtLogin').disabled && document.getElementById('startAtLogin').checked === on, wanted);
    assert.equal(existsSync(autostartFile(backend)), wanted);
    assert.equal(readSettings(backend).close_to_tray, 'false');
    assert.equal(readSettings(backend).start_minimized, 'false');
    for (const id of ['#startMinimized', '#closeToTray']) assert.equal(await page.isChecked(id), false, id);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('desktop: the desktop boxes stay locked until the saved preferences are read', async () => {
  const backend = await backendWith({ tray: true, executable: 'with-uninstall', settings: { close_to_tray: 'true', start_minimized: 'true' } });
  const before = readFileSync(settingsFile(backend), 'utf8');
  browser ??= await launchChromium();
  const context = await browser.newContext({ viewport: SIZES[0], locale: 'en-US', timezoneId: 'UTC' });
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${shim}` });
  // The first read waits until the test lets it through; every save is counted.
  let releaseRead;
  let readArrived;
  const readHeld = new Promise((resolve) => {
    readArrived = resolve;
  });
  await context.route('**/invoke/get_desktop_preferences', (route) => {
    releaseRead = () => route.continue();
    readArrived();
  });
  const saves = [];
  await context.route('**/invoke/set_desktop_preferences', (route) => {
    saves.push(route.request().postDataJSON());
    return route.continue();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await readHeld;
  await page.click('.navi[data-tab="settings"]');
  const boxes = ['startAtLogin', 'startMinimized', 'closeToTray'];
  assert.deepEqual(await page.evaluate((ids) => ids.map((id) => document.getElementById(id).disabled), boxes), [true, true, true]);
  assert.equal(await page.textContent('#desktopFeedback'), 'Loading desktop preferences…');
  // A click on a locked box changes nothing.
  await page.$eval('#closeToTray', (box) => box.click());
  releaseRead();
  await feedback(page, 'desktopFeedback', 'Startup and background behavior are optional.');
  assert.deepEqual(await page.evaluate((ids) => ids.map((id) => [document.getElementById(id).disabled, document.getElementById(id).checked]), boxes), [
    [false, false],
    [false, true],
    [false, true],
  ]);
  assert.deepEqual(saves, []);
  assert.equal(readFileSync(settingsFile(backend), 'utf8'), before);
  // Once read, a change sends the saved choices with it.
  await page.click('#startAtLogin');
  await feedback(page, 'desktopFeedback', 'Desktop preferences saved.');
  assert.deepEqual(saves, [{ startAtLogin: true, startMinimized: true, closeToTray: true }]);
  assert.deepEqual(errors, []);
  await context.close();
});
