// The plugin detail dialog in desktop mode against a scripted bridge: the per-user footnote for a
// copy in the Wine prefix's per-user folder, the folder button and its refusal, the one next step
// of each kind of row (through sign-in, then the wizard), the busy rule while the dialog stays
// open, and a second opening that only replaces the content. Screenshots at both window sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { NOTICE_SEEN, openPage, screenshotPath, SETUP_DONE, SIZES, startPageFixture } from './support.mjs';
import { scriptedHub } from './scripted-hub.mjs';

const PREFIX = '/home/u/.wine/drive_c';
const PER_USER = `${PREFIX}/users/u/AppData/Local/Programs/Common/VST3`;
const SYSTEM = `${PREFIX}/Program Files/Common Files/VST3`;
const PER_USER_NOTE =
  'This copy is in your per-user folder. If your DAW does not list it, enable its VST3 custom folder and select the location shown above.';

const ROWS = [
  { slug: 'KAVLUN', name: 'KAVLUN', blurb: 'Low end.', ver: '1.0.0', installed: true, install_locations: [`${PER_USER}/KAVLUN.vst3`] },
  { slug: 'MORVANTE', name: 'Morvante', blurb: 'Space.', ver: '1.0.0', update: '1.1.0', installed: true, install_locations: [`${SYSTEM}/MORVANTE.vst3`] },
  { slug: 'TALVIRON', name: 'TALVIRON', blurb: 'Width.', ver: '1.0.0', installed: false, install_locations: [] },
];
const BETA = {
  slug: 'QUELLINE',
  name: 'Quelline',
  blurb: 'A beta.',
  ver: '0.4.0',
  installed: false,
  install_locations: [],
  phase: 'beta',
  available: false,
  beta_formats: ['vst3', 'au'],
  platforms: ['mac', 'win', 'beos'],
  notes: 'First public beta.',
};
const KNOWN_ISSUES = JSON.stringify({
  schema: 1,
  updated: '2026-12-09',
  issues: [{ id: 'k1', slug: 'KAVLUN', name: 'KAVLUN', status: 'Reported issue', title: 'Slow editor', detail: 'Under Wine only.', platforms: ['Linux / Wine'] }],
});
const IDLE = { revision: 1, jobs: [], notice: null };
const SESSION = "localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'a', refresh_token: '', email: 'u@example.org' }));";
// Counts the dialog openings.
const COUNT_MODALS = `
(() => {
  window.__MODALS__ = 0;
  const showModal = HTMLDialogElement.prototype.showModal;
  HTMLDialogElement.prototype.showModal = function () {
    if (this.id === 'pluginDetail') window.__MODALS__ += 1;
    return showModal.call(this);
  };
})();`;

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

const SCAN = {
  entries: [{ id: '1', slug: 'MORVANTE', format: 'vst3', path: `${SYSTEM}/MORVANTE.vst3`, version: '1.0.0', fingerprint: 'm1', problem: null, legacy_name: false }],
  folders: [SYSTEM],
  warnings: [],
  backups: [],
};

// The library page of a fresh page; `hold` names commands whose calls wait for the test.
async function withLibrary({ size = SIZES[0], signedIn = true, hold = [] } = {}, body) {
  const hub = scriptedHub({
    get_install_queue: { ok: IDLE },
    list_plugins: { ok: ROWS },
    get_beta_catalog: { ok: { plugins: [BETA], graduated: [] } },
    fetch_known_issues: { ok: KNOWN_ISSUES },
    get_plugin_install_location: { ok: { path: `${PER_USER}`, custom: false, existing: false, requires_approval: false, migrating_from: null } },
    open_plugin_location: { ok: null },
    scan_plugin_cleanup: { ok: SCAN },
  });
  const held = `for (const name of ${JSON.stringify(hold)}) window.__SCRIPT__.hold.add(name);`;
  const scripts = [NOTICE_SEEN, SETUP_DONE, hub, held, COUNT_MODALS, signedIn ? SESSION : ''];
  const { context, page, errors } = await openPage(fixture, { ...size, initScripts: [{ content: scripts.join('\n') }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.click('.navi[data-tab="plugins"]');
    await page.waitForFunction((count) => document.getElementById('plugList').children.length === count, signedIn ? 4 : 3);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const openDetail = async (page, slug) => {
  await page.click(`#plugList .row[data-slug="${slug}"] .meta`);
  await page.waitForFunction(() => document.getElementById('pluginDetail').open);
};
const contentText = (page) => page.$$eval('#detailContent > *', (nodes) => nodes.map((node) => node.textContent));
const buttons = (page) => page.$$eval('#detailContent button', (nodes) => nodes.map((node) => [node.textContent, node.disabled]));
const calls = (page, command) => page.evaluate((name) => window.__SCRIPT__.calls.filter((call) => call.command === name).map((call) => call.args), command);
const toasts = (page) => page.$$eval('#toasts .toast .tt', (nodes) => nodes.map((node) => node.textContent));

test('a copy in the per-user folder: footnote, known issue and the folder button with its refusal', async () => {
  await withLibrary({}, async (page) => {
    await openDetail(page, 'KAVLUN');
    assert.deepEqual(await contentText(page), [
      '',
      'KAVLUN',
      'Low end.',
      'Installed',
      'Available version: 1.0.0 · Installed: 1.0.0',
      'Finished release in the main catalog.',
      'Slow editor · Reported issueLinux / WineUnder Wine only.',
      'After installation, reopen or rescan plugins in your DAW. Existing projects retain their plugin instances.',
      'Installed copies',
      `${PER_USER}/KAVLUN.vst3`,
      'Open VST3 folder',
      PER_USER_NOTE,
      'Repair',
    ]);
    await page.click('#detailContent button:text-is("Open VST3 folder")');
    await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'open_plugin_location'));
    assert.deepEqual(await calls(page, 'open_plugin_location'), [{ slug: 'KAVLUN' }]);
    await page.evaluate(() => {
      window.__SCRIPT__.answers.open_plugin_location = { error: 'The plugin folder could not be opened.' };
    });
    await page.click('#detailContent button:text-is("Open VST3 folder")');
    await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 1);
    assert.deepEqual(await toasts(page), ['The plugin folder could not be opened.']);
    assert.equal(await page.evaluate(() => document.getElementById('pluginDetail').open), true);
  });
});

// Whether a toast is seen above the open dialog: a click at its centre and at its ✕ reaches it.
const toastOnTop = (page, text) =>
  page.$eval(
    '#toasts',
    (list, wanted) => {
      const toast = [...list.querySelectorAll('.toast')].find((node) => node.textContent.includes(wanted));
      const hit = (node) => {
        const box = node.getBoundingClientRect();
        return node.contains(document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2));
      };
      return Boolean(toast) && hit(toast) && hit(toast.querySelector('.tx'));
    },
    text,
  );

test('a failing folder button raises its toast above the detail dialog, seen and closed there, and the toasts return below once it closes', async () => {
  const refusal = 'Could not open the folder: it was removed.';
  await withLibrary({ size: SIZES[1] }, async (page) => {
    await page.evaluate((error) => {
      window.__SCRIPT__.answers.open_plugin_location = { error };
    }, refusal);
    await openDetail(page, 'KAVLUN');
    await page.click('#detailContent button:text-is("Open VST3 folder")');
    const toast = page.locator('.toast', { hasText: refusal });
    await toast.waitFor();
    assert.equal(await toastOnTop(page, refusal), true);
    await page.screenshot({ path: screenshotPath('plugin-detail-toast-820x540') });
    // Live: its ✕ takes the click while the dialog stays open.
    await toast.locator('.tx').click();
    await toast.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.getElementById('pluginDetail').open), true);

    // A toast raised before the dialog opened rises above it too; closed, the dialog leaves it on the page.
    await page.click('#detailClose');
    await page.waitForFunction(() => !document.getElementById('pluginDetail').open);
    await page.click('#plugList .row[data-slug="KAVLUN"] .more');
    await page.click('#rowMenu [role="menuitem"]:text-is("Open VST3 folder")');
    await toast.waitFor();
    await openDetail(page, 'KAVLUN');
    assert.equal(await toastOnTop(page, refusal), true);
    await page.click('#detailClose');
    await page.waitForFunction(() => !document.getElementById('pluginDetail').open);
    assert.equal(await toastOnTop(page, refusal), true);
    await toast.locator('.tx').click();
    await toast.waitFor({ state: 'detached' });
  });
});

test('a machine-wide copy has no footnote; a beta without a build here offers no install', async () => {
  await withLibrary({}, async (page) => {
    await openDetail(page, 'MORVANTE');
    assert.equal((await contentText(page)).includes(PER_USER_NOTE), false);
    assert.deepEqual(await buttons(page), [
      ['Open VST3 folder', false],
      ['Update', false],
    ]);
    await page.click('#detailClose');
    await openDetail(page, 'QUELLINE');
    const text = await contentText(page);
    assert.deepEqual(text.slice(3), [
      'Available to install',
      'Available version: 0.4.0',
      'Beta release. This plugin keeps its identity when it graduates to the main catalog.',
      'Release notes',
      'First public beta.',
      'Formats: VST3 · AU',
      'Platforms: macOS · Windows · beos',
      'After installation, reopen or rescan plugins in your DAW. Existing projects retain their plugin instances.',
    ]);
    assert.deepEqual(await buttons(page), []);
  });
});

test('Update, Repair and Install open their wizard modes, and wait while the page is busy', async () => {
  const cases = [
    ['MORVANTE', 'Update', 'Install Morvante', 'Update to v1.1.0'],
    ['KAVLUN', 'Repair', 'Repair KAVLUN', 'Re-download and reinstall v1.0.0'],
    ['TALVIRON', 'Install', 'Install TALVIRON', 'Version 1.0.0'],
  ];
  await withLibrary({}, async (page) => {
    let revision = 1;
    for (const [slug, label, title, sub] of cases) {
      await openDetail(page, slug);
      const action = page.locator(`#detailContent button:text-is("${label}")`);
      // A running job holds the button while the dialog stays open; the idle queue frees it.
      revision += 1;
      await page.evaluate((next) => window.__SCRIPT__.queue({ revision: next, jobs: [{ id: 'j', slug: 'KRNQ', name: 'KRNQ', action: 'install', status: 'running', phase: 'Downloading', pct: 5 }], notice: null }), revision);
      await page.waitForFunction((text) => [...document.querySelectorAll('#detailContent button')].find((b) => b.textContent === text)?.disabled === true, label);
      revision += 1;
      await page.evaluate((next) => window.__SCRIPT__.queue({ revision: next, jobs: [], notice: null }), revision);
      await page.waitForFunction((text) => [...document.querySelectorAll('#detailContent button')].find((b) => b.textContent === text)?.disabled === false, label);
      await action.click();
      await page.waitForFunction(() => !document.getElementById('modal').hidden);
      assert.equal(await page.evaluate(() => document.getElementById('pluginDetail').open), false, slug);
      assert.deepEqual([await page.textContent('#mTitle'), await page.textContent('#mSub')], [title, sub], slug);
      await page.click('#mClose');
    }
  });
});

test('signed out, Install asks for sign-in first', async () => {
  await withLibrary({ signedIn: false }, async (page) => {
    await openDetail(page, 'TALVIRON');
    await page.click('#detailContent button:text-is("Install")');
    await page.waitForFunction(() => !document.getElementById('authModal').hidden);
    assert.equal(await page.isHidden('#modal'), true);
  });
});

test('a second opening replaces the content of the open dialog without opening it again', async () => {
  await withLibrary({}, async (page) => {
    await openDetail(page, 'KAVLUN');
    // The library behind the modal dialog is inert to the pointer; the row's own handler still runs.
    await page.evaluate(() => document.querySelector('#plugList .row[data-slug="TALVIRON"] .meta').click());
    await page.waitForFunction(() => document.getElementById('detailTitle').textContent === 'TALVIRON');
    assert.equal(await page.evaluate(() => window.__MODALS__), 1);
    assert.equal(await page.$$eval('#detailContent h2', (nodes) => nodes.length), 1);
    assert.equal((await contentText(page)).includes(PER_USER_NOTE), false);
  });
});

test('known issues that arrive after the library redraw its rows and the Tools card', async () => {
  await withLibrary({ hold: ['fetch_known_issues'] }, async (page) => {
    const pills = () => page.$$eval('#plugList .plugin-issue-label', (nodes) => nodes.map((node) => [node.textContent, node.title]));
    const blocks = () => page.$$eval('.cleanup-issues .issue-block > h3', (nodes) => nodes.map((node) => node.textContent));
    assert.deepEqual(await pills(), []);
    assert.deepEqual(await blocks(), ['Beltrison', 'Nimbergast']);
    await page.evaluate((text) => window.__SCRIPT__.release('fetch_known_issues', { ok: text }), KNOWN_ISSUES);
    await page.waitForFunction(() => document.querySelectorAll('#plugList .plugin-issue-label').length === 1);
    assert.deepEqual(await pills(), [['Reported issue', 'Slow editor · Linux / Wine']]);
    assert.deepEqual(await blocks(), ['KAVLUN']);
  });
});

test('the cleanup card opens the detail dialog of a copy with an update', async () => {
  await withLibrary({}, async (page) => {
    await page.click('.navi[data-tab="tools"]');
    await page.click('#cleanupScan');
    await page.click('.cleanup-copy button:text-is("Review update")');
    await page.waitForFunction(() => document.getElementById('pluginDetail').open);
    assert.equal(await page.textContent('#detailTitle'), 'Morvante');
  });
});

test('screenshots of the detail dialog', async () => {
  for (const size of SIZES) {
    await withLibrary({ size }, async (page) => {
      await openDetail(page, 'KAVLUN');
      await page.waitForFunction(() => document.querySelector('#detailContent .detail-art').complete);
      const band = await page.$eval('#detailContent .detail-art', (node) => node.getBoundingClientRect().height);
      assert.equal(band, 230);
      await page.screenshot({ path: screenshotPath(`detail-dialog-${size.width}x${size.height}`) });
    });
  }
});
