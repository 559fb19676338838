// The library pages in desktop mode against a scripted bridge whose answers the test holds: what
// the Updates page and the bulk button say before the first library answer and after a failed one,
// the row menu from the keyboard, and a sheet that keeps Escape to itself while its toasts stay live.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { NOTICE_SEEN, openPage, startPageFixture } from './support.mjs';
import { scriptedHub } from './scripted-hub.mjs';

const FOLDER = '/home/u/.wine/drive_c/Program Files/Common Files/VST3';
const CATALOG_FAILED =
  'Could not refresh the catalog. Check your connection and retry. Any displayed release information may be out of date.';
const ROWS = [
  { slug: 'KAVLUN', name: 'KAVLUN', blurb: 'Low end.', ver: '1.0.0', installed: true, install_locations: [`${FOLDER}/KAVLUN.vst3`] },
  { slug: 'MORVANTE', name: 'Morvante', blurb: 'Space.', ver: '1.0.0', installed: true, install_locations: [`${FOLDER}/MORVANTE.vst3`] },
  { slug: 'TALVIRON', name: 'TALVIRON', blurb: 'Width.', ver: '1.0.0', installed: false, install_locations: [] },
];
const DONE_JOB = { id: 3, slug: 'KAVLUN', name: 'KAVLUN', action: 'install', formats: ['vst3'], version: '1.0.0', destination: FOLDER, status: 'succeeded', phase: 'Installed', pct: 100, detail: null };
const ANSWERS = {
  get_install_queue: { ok: { revision: 1, jobs: [], notice: null } },
  list_plugins: { ok: ROWS },
  get_hub_update: { ok: { phase: 'current', current_version: '0.3.7', version: null, notes: null, checked_at: null, detail: '', downloaded: 0, total: null } },
  get_hub_preferences: { ok: { formats: ['vst3'], service: { enabled: false, supported: false, status: 'off', detail: '', snapshot: null } } },
  get_plugin_install_location: { ok: { path: FOLDER, custom: false, existing: true, requires_approval: false, migrating_from: null } },
  get_install_location: { ok: { path: FOLDER, custom: false } },
  open_plugin_location: { ok: null },
};

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

/** A fresh desktop page on the scripted bridge; `hold` commands wait from the start. */
async function withPage({ hold = [], answers = {} } = {}, body) {
  const held = `for (const name of ${JSON.stringify(hold)}) window.__SCRIPT__.hold.add(name);`;
  const scripts = [NOTICE_SEEN, scriptedHub({ ...ANSWERS, ...answers }), held];
  const { context, page, errors } = await openPage(fixture, { initScripts: [{ content: scripts.join('\n') }] });
  page.setDefaultTimeout(30_000);
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const release = (page, command, answer) =>
  page.evaluate(([name, value]) => {
    window.__SCRIPT__.hold.delete(name);
    window.__SCRIPT__.release(name, value);
  }, [command, answer]);
const heldCall = (page, command) => page.waitForFunction((name) => window.__SCRIPT__.held.some((call) => call.command === name), command);

// The Updates page's claims: its empty note, the bulk button, and how often the pane says the failure.
const updatesPage = (page) =>
  page.evaluate((failed) => {
    const empty = document.getElementById('empty');
    const bulk = document.getElementById('bulk');
    return {
      note: empty.hidden ? null : empty.textContent,
      bulk: bulk.textContent,
      bulkDisabled: bulk.disabled,
      failureShown: document.getElementById('tab-plugins').innerText.split(failed).length - 1,
    };
  }, CATALOG_FAILED);

test('the Updates page and the bulk button claim nothing before the library answers, and after a failure say it once', async () => {
  await withPage({ hold: ['list_plugins'] }, async (page) => {
    await page.click('.navi[data-tab="updates"]');
    await heldCall(page, 'list_plugins');
    // The queue has answered: only the library is outstanding.
    await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
    assert.deepEqual(await updatesPage(page), { note: 'Loading your collection…', bulk: 'Loading library…', bulkDisabled: true, failureShown: 0 });

    await release(page, 'list_plugins', { error: 'catalog request failed' });
    await page.waitForSelector('#libraryNotice:not([hidden])');
    assert.deepEqual(await updatesPage(page), { note: null, bulk: 'Catalog unavailable', bulkDisabled: true, failureShown: 1 });
    assert.equal(await page.textContent('#libraryNotice'), CATALOG_FAILED);

    // The next answer clears the failure; an empty Updates page is then caught up.
    await page.click('#refreshLibrary');
    await page.waitForSelector('#libraryNotice', { state: 'hidden' });
    assert.deepEqual(await updatesPage(page), { note: 'All caught up. No plugin updates available.', bulk: 'Up to date', bulkDisabled: true, failureShown: 0 });
  });
});

const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent.trim());
const more = (slug) => `#plugList .row[data-slug="${slug}"] .more`;

test('the row menu from the keyboard: Enter focuses its first item, the arrows move, Escape and a choice give the focus back to "⋯", Tab goes on from it', async () => {
  await withPage({}, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.waitForFunction(() => document.getElementById('bulk').textContent === 'Install missing · 1');
    await page.focus(more('KAVLUN'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rowMenu');
    assert.equal(await page.getAttribute(more('KAVLUN'), 'aria-expanded'), 'true');
    const walk = [];
    for (const key of [null, 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'Home', 'End']) {
      if (key) await page.keyboard.press(key);
      walk.push(await focused(page));
    }
    assert.deepEqual(walk, ['Repair', 'Open VST3 folder', 'Uninstall', 'Repair', 'Uninstall', 'Repair', 'Uninstall']);

    await page.keyboard.press('Escape');
    await page.waitForSelector('#rowMenu', { state: 'detached' });
    assert.deepEqual([await focused(page), await page.getAttribute(more('KAVLUN'), 'aria-expanded')], ['Manage KAVLUN', 'false']);

    // Tab leaves the menu where "⋯" stands: the next stop is the next row's text, not the page's end.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rowMenu');
    await page.keyboard.press('Tab');
    await page.waitForSelector('#rowMenu', { state: 'detached' });
    assert.equal(await focused(page), 'View Morvante details');

    // A choice: the folder opens and the focus is back on "⋯".
    await page.focus(more('KAVLUN'));
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#rowMenu', { state: 'detached' });
    await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'open_plugin_location'));
    assert.equal(await focused(page), 'Manage KAVLUN');

    // Uninstall opens the wizard, whose Cancel gives the focus back to "⋯" too.
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Uninstall KAVLUN');
    await page.click('#stepConfirm [data-close]');
    assert.equal(await focused(page), 'Manage KAVLUN');
  });
});

test('behind an open sheet Escape leaves the activity panel as it is, and a toast drawn above the sheet closes with its ✕', async () => {
  const answers = { get_install_queue: { ok: { revision: 1, jobs: [DONE_JOB], notice: null } }, open_install_location: { error: 'No folder to open.' } };
  await withPage({ answers }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#activityToggle');
    await page.waitForSelector('#installActivity.expanded');
    await page.click('#plugList .row[data-slug="TALVIRON"] .act button');
    await page.waitForSelector('#authModal:not([hidden])');
    await page.keyboard.press('Escape');
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('authModal').hidden, document.getElementById('installActivity').classList.contains('expanded')]),
      [false, true],
    );
    await page.click('#aClose');

    // Signed in, the wizard's own folder button toasts its refusal above the sheet.
    await page.evaluate(() => localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'a', refresh_token: 'r', email: 'u@example.org' })));
    await page.click('#plugList .row[data-slug="TALVIRON"] .act button');
    await page.waitForSelector('#modal:not([hidden])');
    await page.click('#mOpenLoc');
    const toast = page.locator('.toast', { hasText: 'No folder to open.' });
    await toast.waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#installActivity', (panel) => panel.classList.contains('expanded')), true);
    await toast.locator('.tx').click();
    await toast.waitFor({ state: 'detached' });
    assert.equal(await page.isVisible('#modal'), true);
  });
});
