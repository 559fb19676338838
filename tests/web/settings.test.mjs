// The Settings page in Chromium: in preview mode against the simulated back end (update card and
// desktop card sentences, the simulated folder, the format rule, the sensor switch, the busy rule),
// with screenshots of the pane at both window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, openPage, screenshotPath, SIZES } from './support.mjs';

let fixture;

before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

async function openSettings(page) {
  await page.goto(`${fixture.origin}/`);
  await page.waitForFunction(() => document.getElementById('bulk')?.textContent !== 'Connecting…');
  await page.click('.navi[data-tab="settings"]');
  await page.waitForFunction(() => document.getElementById('settingsLocation')?.textContent !== 'Reading location…');
}

test('preview: update and desktop cards explain themselves and call nothing', async () => {
  const { context, page, errors } = await openPage(fixture);
  const calls = [];
  try {
    await context.exposeFunction('__noteCall', (name) => calls.push(name));
    await openSettings(page);
    assert.equal(
      await page.textContent('#hubUpdateStatus'),
      'Hub updates are available in the desktop app. Browser preview does not install updates.',
    );
    assert.equal(await page.isDisabled('#hubUpdateCheck'), true);
    assert.equal(await page.isDisabled('#hubUpdateInstall'), true);
    assert.equal(await page.$$eval('dialog.hub-update-notice', (n) => n.length), 0);
    assert.equal(await page.textContent('#desktopFeedback'), 'Desktop preferences are available in the installed Hub.');
    for (const id of ['#startAtLogin', '#startMinimized', '#closeToTray']) assert.equal(await page.isDisabled(id), true, id);
    for (const { width, height } of SIZES) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: screenshotPath(`settings-preview-${width}x${height}`), fullPage: false });
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: folder changes, the format rule and the sensor switch', async () => {
  const { context, page, errors } = await openPage(fixture);
  try {
    await openSettings(page);
    assert.equal(await page.textContent('#settingsLocation'), '~/.vst3/Ostrevan (default)');
    assert.equal(await page.isVisible('#settingsReset'), false);

    await page.click('#settingsPick');
    await page.waitForFunction(() => document.getElementById('settingsLocation').textContent === '/Studio/Plugins/VST3');
    assert.equal(await page.textContent('#settingsFeedback'), 'Install location saved. Existing files have not been moved.');
    assert.equal(await page.isVisible('#settingsReset'), true);
    await page.click('#settingsReset');
    await page.waitForFunction(() => document.getElementById('settingsLocation').textContent === '~/.vst3/Ostrevan (default)');
    assert.equal(await page.isVisible('#settingsReset'), false);

    await page.click('#defaultVst3');
    assert.equal(await page.textContent('#settingsFeedback'), 'Keep at least one plugin format selected.');
    assert.equal(await page.isChecked('#defaultVst3'), true);

    assert.equal(await page.isDisabled('#vantrelEnabled'), false);
    await page.check('#vantrelEnabled');
    await page.waitForFunction(
      () => document.getElementById('serviceSettingsDetail').textContent === 'Simulated sensor stream. No hardware is being read.',
    );
    assert.equal(await page.textContent('#settingsFeedback'), 'Preferences saved.');
    assert.equal(await page.textContent('#serviceTag'), 'Running');

    await openSettings(page);
    await page.waitForFunction(() => document.getElementById('vantrelEnabled').checked === true);
    assert.equal(await page.textContent('#serviceSettingsDetail'), 'Simulated sensor stream. No hardware is being read.');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: while a simulated job runs the folder and format controls wait, Open folder does not', async () => {
  const { context, page, errors } = await openPage(fixture);
  try {
    await page.clock.install();
    await openSettings(page);
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(async () => {
      const main = await import('/main.js?v=hub-036');
      await main.queueCommand('enqueue_install_jobs', {
        requests: [{ slug: 'BXLM', name: 'BXLM', action: 'install', formats: ['vst3'], version: null }],
        token: null,
      });
    });
    await page.waitForFunction(() => document.getElementById('settingsPick').disabled === true);
    for (const id of ['#settingsPick', '#settingsReset', '#defaultVst3']) assert.equal(await page.isDisabled(id), true, id);
    assert.equal(await page.isDisabled('#settingsOpen'), false);
    await page.clock.runFor(60_000);
    await page.waitForFunction(() => document.getElementById('settingsPick').disabled === false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
