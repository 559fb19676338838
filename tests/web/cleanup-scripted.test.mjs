// The Tools page's plugin cleanup against a scripted desktop bridge: window.__HUB__ answers from a
// table the test sets, and holds the commands the test names until the test releases them, so the
// states between a press and its answer can be seen. Covers the dialogs' guards, the running
// state, failures, and the order of the rescan and the library reload; screenshots of the card and
// both dialogs at the two window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { NOTICE_SEEN, openPage, screenshotPath, SETUP_DONE, SIZES, startPageFixture } from './support.mjs';
import { scriptedHub } from './scripted-hub.mjs';

const CHANGED = 'Plugin files changed. Reopen your DAW and rescan if needed. Your backup can be restored below.';
const BUSY = 'Another plugin operation is running. Try again when it finishes.';
const USER = '/home/u/.wine/drive_c/users/u/AppData/Local/Programs/Common/VST3';
const SYSTEM = '/home/u/.wine/drive_c/Program Files/Common Files/VST3';

const copy = (id, slug, folder, fields = {}) => ({
  id,
  slug,
  format: 'vst3',
  path: `${folder}/${slug}.vst3`,
  version: '1.0.0',
  fingerprint: `${slug}-f1`,
  problem: null,
  legacy_name: false,
  ...fields,
});

const SCAN = {
  entries: [copy('1-user', 'GRANVEK', USER), copy('2-system', 'GRANVEK', SYSTEM), copy('3-user', 'KAVLUN', USER, { fingerprint: 'k1' })],
  folders: [USER, SYSTEM],
  warnings: [],
  backups: [{ id: '20261216-ab12', original: `${SYSTEM}/MORVANTE.vst3`, slug: 'MORVANTE' }],
};

const ROWS = [
  { slug: 'GRANVEK', name: 'GRANVEK', blurb: 'The combined plugin.', ver: '1.0.0', installed: true, install_locations: [`${USER}/GRANVEK.vst3`] },
  { slug: 'KAVLUN', name: 'KAVLUN', blurb: 'Low end.', ver: '1.0.0', update: '1.1.0', installed: true, install_locations: [`${USER}/KAVLUN.vst3`] },
  { slug: 'MORVANTE', name: 'Morvante', blurb: 'Space.', ver: '1.0.0', installed: false, install_locations: [] },
];

const SCRIPTED_HUB = scriptedHub({
  get_install_queue: { ok: { revision: 1, jobs: [], notice: null } },
  list_plugins: { ok: ROWS },
  scan_plugin_cleanup: { ok: SCAN },
});

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

// A fresh page on the scripted bridge, on the Tools page after a first scan.
async function withTools(size, body) {
  const { context, page, errors } = await openPage(fixture, { ...size, initScripts: [{ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${SCRIPTED_HUB}` }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('plugList').children.length === 3);
    await page.click('.navi[data-tab="tools"]');
    await page.click('#cleanupScan');
    await page.waitForFunction(() => document.getElementById('cleanupStatus').textContent === '3 plugin copies found in 2 folders.');
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const commands = (page) => page.evaluate(() => window.__SCRIPT__.calls.map((call) => call.command));
const countOf = async (page, command) => (await commands(page)).filter((name) => name === command).length;
const hold = (page, command) => page.evaluate((name) => window.__SCRIPT__.hold.add(name), command);
const release = (page, command, answer) => page.evaluate(([name, value]) => window.__SCRIPT__.release(name, value), [command, answer]);
const heldCall = (page, command) => page.waitForFunction((name) => window.__SCRIPT__.held.some((call) => call.command === name), command);
const dialog = (page) => page.locator('dialog.cleanup-review');

async function openQuarantine(page) {
  await page.locator('article.cleanup-copy', { hasText: `${USER}/GRANVEK.vst3` }).getByRole('button', { name: 'Review duplicate' }).click();
  await dialog(page).waitFor();
}

// Every control of the open dialog: [label, disabled].
const controls = (page) =>
  page.$$eval('dialog.cleanup-review :is(button, input, select)', (nodes) => nodes.map((node) => [node.getAttribute('aria-label') || node.textContent || node.type, node.disabled]));

test('an unticked commit, or one pressed while the page is busy, calls nothing', async () => {
  await withTools(SIZES[0], async (page) => {
    await openQuarantine(page);
    const commit = dialog(page).getByRole('button', { name: 'Quarantine duplicate' });
    assert.equal(await commit.isDisabled(), true);
    // Even enabled by hand, an unticked commit does nothing.
    await commit.evaluate((button) => {
      button.disabled = false;
      button.click();
    });
    // Ticked, then the install queue starts a job: the press is refused by the busy rule.
    await dialog(page).locator('.cleanup-confirm input').check();
    assert.equal(await commit.isDisabled(), false);
    await page.evaluate(() =>
      window.__SCRIPT__.queue({ revision: 2, jobs: [{ id: 'j1', slug: 'KAVLUN', name: 'KAVLUN', action: 'update', status: 'running', phase: 'Downloading' }], notice: null }),
    );
    await page.waitForFunction(() => document.getElementById('bulk').disabled);
    await commit.click();
    // Unticking and ticking again while busy leaves the commit disabled.
    await dialog(page).locator('.cleanup-confirm input').uncheck();
    await dialog(page).locator('.cleanup-confirm input').check();
    assert.equal(await commit.isDisabled(), true);
    assert.equal(await countOf(page, 'quarantine_plugin_copy'), 0);
    assert.equal(await dialog(page).count(), 1);
    assert.equal(await dialog(page).locator('[role="status"]').textContent(), '');
  });
});

test('while the command runs every control is disabled and Escape leaves the dialog open; a failure shows in the dialog', async () => {
  await withTools(SIZES[0], async (page) => {
    await openQuarantine(page);
    await hold(page, 'quarantine_plugin_copy');
    await dialog(page).locator('.cleanup-confirm input').check();
    await dialog(page).getByRole('button', { name: 'Quarantine duplicate' }).click();
    await heldCall(page, 'quarantine_plugin_copy');
    assert.deepEqual(await controls(page), [
      ['Copy to keep active', true],
      ['checkbox', true],
      ['Cancel', true],
      ['Quarantine duplicate', true],
    ]);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(await dialog(page).evaluate((node) => node.open && node.isConnected), true);
    const [call] = await page.evaluate(() => window.__SCRIPT__.calls.filter((c) => c.command === 'quarantine_plugin_copy'));
    assert.deepEqual(call.args, { id: '1-user', keepId: '2-system', fingerprint: 'GRANVEK-f1', dawClosed: true });

    const scans = await countOf(page, 'scan_plugin_cleanup');
    await release(page, 'quarantine_plugin_copy', { error: BUSY });
    await page.waitForFunction((text) => document.querySelector('dialog.cleanup-review [role="status"]')?.textContent === text, BUSY);
    assert.deepEqual(await controls(page), [
      ['Copy to keep active', false],
      ['checkbox', false],
      ['Cancel', false],
      ['Quarantine duplicate', false],
    ]);
    assert.equal(await countOf(page, 'scan_plugin_cleanup'), scans);
    await page.screenshot({ path: screenshotPath('cleanup-960x640-quarantine-failed') });
    // Escape closes it again once the command has ended.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('dialog.cleanup-review'));
  });
});

test('after a success the rescan comes before the library reload', async () => {
  await withTools(SIZES[0], async (page) => {
    await openQuarantine(page);
    await hold(page, 'quarantine_plugin_copy');
    await hold(page, 'scan_plugin_cleanup');
    await dialog(page).locator('.cleanup-confirm input').check();
    await dialog(page).getByRole('button', { name: 'Quarantine duplicate' }).click();
    await heldCall(page, 'quarantine_plugin_copy');
    const loads = await countOf(page, 'list_plugins');
    const rescan = { ...SCAN, entries: SCAN.entries.slice(1), backups: [...SCAN.backups, { id: '20261216-cd34', original: `${USER}/GRANVEK.vst3`, slug: 'GRANVEK' }] };
    await release(page, 'quarantine_plugin_copy', { ok: null });
    await heldCall(page, 'scan_plugin_cleanup');
    // The dialog has closed; the library reload waits for the rescan's answer.
    assert.equal(await dialog(page).count(), 0);
    assert.equal(await countOf(page, 'list_plugins'), loads);
    await release(page, 'scan_plugin_cleanup', { ok: rescan });
    await page.waitForFunction((text) => document.getElementById('cleanupStatus').textContent === text, CHANGED);
    await page.waitForFunction((n) => window.__SCRIPT__.calls.filter((c) => c.command === 'list_plugins').length === n + 1, loads);
    const order = (await commands(page)).filter((name) => ['quarantine_plugin_copy', 'scan_plugin_cleanup', 'list_plugins'].includes(name));
    assert.deepEqual(order.slice(-3), ['quarantine_plugin_copy', 'scan_plugin_cleanup', 'list_plugins']);
    assert.equal(await page.locator('details.cleanup-history summary').textContent(), 'Saved copies · 2');
    assert.equal(await page.getAttribute('#cleanupStatus', 'class'), null);
  });
});

test('a change whose rescan fails shows the refresh failure; the last results stay', async () => {
  await withTools(SIZES[0], async (page) => {
    await page.locator('details.cleanup-history').getByRole('button', { name: 'Review restore' }).click();
    await dialog(page).waitFor();
    await hold(page, 'restore_plugin_copy');
    await hold(page, 'scan_plugin_cleanup');
    await dialog(page).locator('.cleanup-confirm input').check();
    await dialog(page).getByRole('button', { name: 'Restore copy' }).click();
    await heldCall(page, 'restore_plugin_copy');
    const [call] = await page.evaluate(() => window.__SCRIPT__.calls.filter((c) => c.command === 'restore_plugin_copy'));
    assert.deepEqual(call.args, { id: '20261216-ab12', dawClosed: true });
    await release(page, 'restore_plugin_copy', { ok: null });
    await heldCall(page, 'scan_plugin_cleanup');
    await release(page, 'scan_plugin_cleanup', { error: BUSY });
    const failed = `Files changed, but the refresh failed: ${BUSY} Scan again to review.`;
    await page.waitForFunction((text) => document.getElementById('cleanupStatus').textContent === text, failed);
    assert.equal(await page.getAttribute('#cleanupStatus', 'class'), 'install-warning');
    assert.equal(await dialog(page).count(), 0);
    assert.equal(await page.locator('details.cleanup-history summary').textContent(), 'Saved copies · 1');
    assert.equal(await page.locator('article.cleanup-copy').count(), 3);
  });
});

for (const size of SIZES) {
  test(`screenshots of the card and both dialogs at ${size.width} × ${size.height}`, async () => {
    await withTools(size, async (page) => {
      const name = (what) => screenshotPath(`cleanup-${size.width}x${size.height}-${what}`);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: name('card') });
      await openQuarantine(page);
      await page.screenshot({ path: name('quarantine') });
      await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await dialog(page).count(), 0);
      await page.locator('details.cleanup-history').getByRole('button', { name: 'Review restore' }).click();
      await dialog(page).waitFor();
      await page.screenshot({ path: name('restore') });
      await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await dialog(page).count(), 0);
    });
  });
}
