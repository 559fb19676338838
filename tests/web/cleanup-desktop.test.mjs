// The Tools page's plugin cleanup in desktop mode against the real back end: hub-test-bridge with
// bundles planted in its temporary Wine prefix. The page scans, quarantines a per-user duplicate and
// a machine-wide one (the bridge starts itself as the helper child for that folder), lists both
// saved copies, restores both, and shows a copy in the file manager (the bridge records it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, NOTICE_SEEN, repoRoot, screenshotPath, SETUP_DONE, SIZES } from './support.mjs';
import { startDesktopBackend } from './desktop-backend.mjs';

const CHANGED = 'Plugin files changed. Reopen your DAW and rescan if needed. Your backup can be restored below.';
const shim = readFileSync(join(repoRoot, 'tests', 'web', 'bridge-shim.js'), 'utf8');

let backend;
let browser;
let userFolder;
let systemFolder;

function writeBundle(folder, name, content) {
  const bundle = join(folder, `${name}.vst3`);
  mkdirSync(join(bundle, 'Contents', 'x86_64-win'), { recursive: true });
  writeFileSync(join(bundle, 'Contents', 'x86_64-win', `${name}.vst3`), `MZ ${content}`);
  writeFileSync(join(bundle, 'Contents', 'Info.plist'), '<key>CFBundleShortVersionString</key><string>1.0.0</string>');
  return bundle;
}

before(async () => {
  backend = await startDesktopBackend();
  browser = await launchChromium();
  const { folders } = await backend.invoke('scan_plugin_cleanup');
  userFolder = folders.find((f) => f.endsWith('/AppData/Local/Programs/Common/VST3'));
  systemFolder = folders.find((f) => f.endsWith('/Common Files/VST3/Ostrevan'));
  assert.ok(userFolder && systemFolder, JSON.stringify(folders));
  for (const folder of [userFolder, systemFolder]) mkdirSync(folder, { recursive: true });
  writeBundle(backend.folders.plugins, 'GRANVEK', 'granvek');
  writeBundle(userFolder, 'GRANVEK', 'granvek');
  writeBundle(backend.folders.plugins, 'KAVLUN', 'kavlun');
  writeBundle(systemFolder, 'KAVLUN', 'kavlun');
});

after(async () => {
  await browser?.close();
  await backend?.close();
});

async function openTools({ width, height }) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript({ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${shim}` });
  const page = await context.newPage();
  page.setDefaultTimeout(90_000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${backend.origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
  await page.click('.navi[data-tab="tools"]');
  return { context, page, errors };
}

const article = (page, path) => page.locator('article.cleanup-copy', { has: page.locator('.cleanup-path', { hasText: path }) });

// Ticks the open dialog's confirmation, commits, and waits for the card to settle.
async function commit(page, label, shot) {
  const dialog = page.locator('dialog.cleanup-review');
  await dialog.waitFor();
  const button = dialog.getByRole('button', { name: label });
  assert.equal(await button.isDisabled(), true);
  await dialog.locator('.cleanup-confirm input').check();
  if (shot) await page.screenshot({ path: screenshotPath(shot) });
  // The status line may already show the notice of an earlier change: blank it, so the wait below
  // sees this change's own render.
  await page.evaluate(() => {
    document.getElementById('cleanupStatus').textContent = '';
  });
  await button.click();
  await page.waitForFunction((text) => document.getElementById('cleanupStatus').textContent === text && !document.querySelector('dialog.cleanup-review'), CHANGED);
}

test('scan, quarantine a per-user and a machine-wide duplicate, restore both, show in folder', async () => {
  const { context, page, errors } = await openTools(SIZES[0]);
  try {
    await page.click('#cleanupScan');
    await page.waitForFunction(() => /plugin copies found in/.test(document.getElementById('cleanupStatus').textContent));
    assert.equal(await page.textContent('#cleanupStatus'), '4 plugin copies found in 6 folders.');
    assert.equal(await page.locator('article.cleanup-copy .pill', { hasText: 'Identical duplicate' }).count(), 4);
    await page.screenshot({ path: screenshotPath('cleanup-desktop-960x640-card') });

    const userCopy = join(userFolder, 'GRANVEK.vst3');
    await article(page, userCopy).getByRole('button', { name: 'Show in folder' }).click();
    // The bridge records the reveal when the command runs; wait for that state (bounded).
    let revealed = [];
    for (let round = 0; round < 900 && revealed.length === 0; round += 1) {
      revealed = (await (await fetch(`${backend.origin}/bridge/revealed`)).json()).revealed;
      if (revealed.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(revealed, [userCopy]);

    await article(page, userCopy).getByRole('button', { name: 'Review duplicate' }).click();
    const keep = page.getByRole('combobox', { name: 'Copy to keep active' });
    assert.deepEqual(await keep.locator('option').allTextContents(), [join(backend.folders.plugins, 'GRANVEK.vst3')]);
    await commit(page, 'Quarantine duplicate', 'cleanup-desktop-960x640-quarantine');
    assert.equal(existsSync(userCopy), false);

    const systemCopy = join(systemFolder, 'KAVLUN.vst3');
    await article(page, systemCopy).getByRole('button', { name: 'Review duplicate' }).click();
    await commit(page, 'Quarantine duplicate');
    assert.equal(existsSync(systemCopy), false);

    const history = page.locator('details.cleanup-history');
    assert.equal(await history.locator('summary').textContent(), 'Saved copies · 2');
    await page.screenshot({ path: screenshotPath('cleanup-desktop-960x640-saved') });
    for (const [index, path] of [userCopy, systemCopy].entries()) {
      await history.locator('.cleanup-copy', { hasText: path }).getByRole('button', { name: 'Review restore' }).click();
      await commit(page, 'Restore copy', index === 0 ? 'cleanup-desktop-960x640-restore' : undefined);
      assert.equal(existsSync(join(path, 'Contents', 'x86_64-win')), true, path);
    }
    assert.equal(await page.locator('details.cleanup-history').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the card and a dialog at the smaller window size', async () => {
  const { context, page, errors } = await openTools(SIZES[1]);
  try {
    await page.click('#cleanupScan');
    await page.waitForFunction(() => /plugin copies found in/.test(document.getElementById('cleanupStatus').textContent));
    await page.screenshot({ path: screenshotPath('cleanup-desktop-820x540-card') });
    await page.locator('article.cleanup-copy').first().getByRole('button', { name: 'Review duplicate' }).click();
    await page.locator('dialog.cleanup-review').waitFor();
    await page.screenshot({ path: screenshotPath('cleanup-desktop-820x540-quarantine') });
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.locator('dialog.cleanup-review').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
