// One modal at a time, and sheets that are modal to the keyboard, in desktop mode against a
// scripted bridge whose answers the test holds and releases: the hand-over of a sign-in to the
// action that waited for it (the setup checklist's, with a dialog or the wizard opened while the
// library reloads; a deferred Install with the running version learnt while the sign-in sheet is
// open), Tab inside the sign-in sheet and the wizard, and the post-update notice opened at its top.
// A deferred Install gives way to what the user opened while the library reloaded and acts on the
// reloaded row; the wizard stays reachable at 200 % text in the smallest window.
// An observer in the page counts the open modals at every change; no moment may show two.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fillSignIn, openPage, scaleText, screenshotPath, SETUP_DONE, SIZES, startPageFixture } from './support.mjs';
import { scriptedHub } from './scripted-hub.mjs';

const VERSION = '0.3.7';
const FOLDER = '/home/u/.wine/drive_c/Program Files/Common Files/VST3';
const ROWS = [
  { slug: 'KAVLUN', name: 'KAVLUN', blurb: 'Low end.', ver: '1.0.0', installed: true, install_locations: [`${FOLDER}/KAVLUN.vst3`] },
  { slug: 'TALVIRON', name: 'TALVIRON', blurb: 'Width.', ver: '1.0.0', installed: false, install_locations: [] },
];
const STATE = { phase: 'current', current_version: VERSION, version: null, notes: null, checked_at: null, detail: 'The Hub is up to date.', downloaded: 0, total: null };
const ANSWERS = {
  get_install_queue: { ok: { revision: 1, jobs: [], notice: null } },
  list_plugins: { ok: ROWS },
  get_beta_catalog: { ok: { plugins: [], graduated: [] } },
  get_hub_update: { ok: STATE },
  check_hub_update: { ok: STATE },
  get_hub_preferences: { ok: { formats: ['vst3'], service: { enabled: false, supported: false, status: 'off', detail: '', snapshot: null } } },
  get_install_location: { ok: { path: FOLDER, custom: false } },
  get_plugin_install_location: { ok: { path: FOLDER, custom: false, existing: false, requires_approval: false, migrating_from: null } },
  get_vantrel_service: { ok: { enabled: false, supported: false, status: 'off', detail: '', snapshot: null } },
  auth_signin: { ok: { access_token: 'a', refresh_token: 'r', email: 'u@example.org' } },
  clear_beta_credentials: { ok: null },
};

// The open modals by id (or class): modal dialogs and shown sheets. The observer keeps every
// moment at which more than one was open.
const MODALS = `
(() => {
  window.__openModals__ = () => [
    ...[...document.querySelectorAll('dialog')].filter((d) => d.open && d.matches(':modal')),
    ...[...document.querySelectorAll('.modal')].filter((m) => !m.hidden),
  ].map((node) => node.id || node.className);
  window.__stacked__ = [];
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => {
      const open = window.__openModals__();
      if (open.length > 1) window.__stacked__.push(open);
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open', 'hidden'] });
  });
})();`;

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

/** A fresh desktop page on the scripted bridge; `hold` commands wait from the start. */
async function withPage({ size = SIZES[0], seed = '', hold = [], answers = {} } = {}, body) {
  const held = `for (const name of ${JSON.stringify(hold)}) window.__SCRIPT__.hold.add(name);`;
  const scripts = [seed, scriptedHub({ ...ANSWERS, ...answers }), held, MODALS];
  const { context, page, errors } = await openPage(fixture, { ...size, initScripts: [{ content: scripts.join('\n') }] });
  page.setDefaultTimeout(30_000);
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__stacked__), [], 'two modals were open at once');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const openModals = (page) => page.evaluate(() => window.__openModals__());
const notices = (page) => page.locator('dialog.hub-update-notice').count();
const hold = (page, command) => page.evaluate((name) => window.__SCRIPT__.hold.add(name), command);
const release = async (page, command, answer) => {
  await page.evaluate(([name, value]) => {
    window.__SCRIPT__.hold.delete(name);
    window.__SCRIPT__.release(name, value);
  }, [command, answer]);
};
const held = (page, command) => page.waitForFunction((name) => window.__SCRIPT__.held.some((call) => call.command === name), command);
const callCount = (page, command) => page.evaluate((name) => window.__SCRIPT__.calls.filter((call) => call.command === name).length, command);
const callsReach = (page, command, count) =>
  page.waitForFunction(([name, n]) => window.__SCRIPT__.calls.filter((call) => call.command === name).length >= n, [command, count]);
const signIn = async (page) => {
  await fillSignIn(page, 'u@example.org', 'pw');
  await page.click('#aGo');
};

// What the user opens while the library reloads after the checklist's sign-in, and how it closes.
const GAP_OPENERS = [
  {
    name: 'the Overview\u2019s featured plugin',
    opened: 'pluginDetail',
    open: async (page) => {
      await page.click('#homeFeature .b.primary');
      await page.waitForFunction(() => document.getElementById('pluginDetail').open);
    },
    close: (page) => page.click('#detailClose'),
  },
  {
    name: 'a row\u2019s Install',
    opened: 'modal',
    open: async (page) => {
      await page.click('.navi[data-tab="plugins"]');
      await page.click('#plugList .row[data-slug="TALVIRON"] .act button');
      await page.waitForSelector('#modal:not([hidden])');
    },
    close: (page) => page.click('#mClose'),
  },
];

for (const opener of GAP_OPENERS) {
  test(`first start: after the checklist's sign-in, ${opener.name} opened while the library reloads keeps the checklist, then the notice, waiting`, async () => {
    await withPage({}, async (page) => {
      await page.waitForFunction(() => document.getElementById('hubSetup')?.open === true);
      // The running version is known, so the notice has asked for its turn: it waits behind the checklist.
      await page.waitForFunction((version) => document.getElementById('hubRunningVersion').textContent === `v${version}`, VERSION);
      assert.deepEqual(await openModals(page), ['hubSetup']);

      await page.locator('#hubSetup').getByRole('button', { name: 'Sign in' }).click();
      await page.waitForSelector('#authModal:not([hidden])');
      assert.deepEqual(await openModals(page), ['authModal']);

      // The library reload after the sign-in is the gap.
      await hold(page, 'list_plugins');
      await signIn(page);
      await held(page, 'list_plugins');
      await page.waitForSelector('#authModal', { state: 'hidden' });
      assert.deepEqual(await openModals(page), []);
      await opener.open(page);
      assert.deepEqual(await openModals(page), [opener.opened]);

      // The checklist's return reads the preferences, then waits for the user's dialog to close.
      const reads = await callCount(page, 'get_install_location');
      await release(page, 'list_plugins', { ok: ROWS });
      await callsReach(page, 'get_install_location', reads + 1);
      assert.deepEqual(await openModals(page), [opener.opened]);
      assert.equal(await notices(page), 0);

      await opener.close(page);
      await page.waitForFunction(() => document.getElementById('hubSetup').open && document.getElementById('hubSetup').textContent.includes('You’re signed in.'));
      assert.deepEqual(await openModals(page), ['hubSetup']);
      assert.equal(await notices(page), 0);

      await page.locator('#hubSetup').getByRole('button', { name: 'Later' }).click();
      await page.waitForSelector('dialog.hub-update-notice[open]');
      assert.deepEqual(await openModals(page), ['hub-update-notice']);
      await page.click('dialog.hub-update-notice .b');
      await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
      assert.deepEqual(await openModals(page), []);
    });
  });
}

test('a deferred Install whose sign-in outlasts the version state: the wizard opens first, the notice after it', async () => {
  await withPage({ seed: SETUP_DONE, hold: ['get_hub_update'] }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.waitForFunction(() => document.getElementById('plugList').children.length === 2);
    await page.click('#plugList .row[data-slug="TALVIRON"] .act button');
    await page.waitForSelector('#authModal:not([hidden])');
    // The running version arrives while the sign-in sheet is open: the notice waits for it.
    await held(page, 'get_hub_update');
    await release(page, 'get_hub_update', { ok: STATE });
    await page.waitForFunction((version) => document.getElementById('hubRunningVersion').textContent === `v${version}`, VERSION);
    assert.deepEqual(await openModals(page), ['authModal']);
    assert.equal(await notices(page), 0);

    await hold(page, 'list_plugins');
    await signIn(page);
    await held(page, 'list_plugins');
    await page.waitForSelector('#authModal', { state: 'hidden' });
    // The sheet has closed, but the install it deferred has not run yet: nothing slips in.
    assert.deepEqual(await openModals(page), []);
    assert.equal(await notices(page), 0);

    await release(page, 'list_plugins', { ok: ROWS });
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Install TALVIRON');
    assert.deepEqual(await openModals(page), ['modal']);
    assert.equal(await notices(page), 0);
    // The wizard is on top: its own button takes the click.
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    await page.click('#modal [data-close]:visible');

    await page.waitForSelector('dialog.hub-update-notice[open]');
    assert.deepEqual(await openModals(page), ['hub-update-notice']);
    await page.click('dialog.hub-update-notice .b');
    await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
    assert.deepEqual(await openModals(page), []);
  });
});

// Where the focus is: the id of the element, else its text, and whether it lies in the sheet.
const focusIn = (page, sheet) =>
  page.evaluate((id) => {
    const node = document.activeElement;
    const name = node === document.body ? 'BODY' : node.id || node.textContent.trim().slice(0, 40) || node.tagName;
    return { name, inside: Boolean(node.closest(`#${id}`)) };
  }, sheet);

/** Tab (or Shift+Tab) 30 times from where the focus is; every stop lies in the sheet. Answers the stops seen. */
async function tabAround(page, sheet, key) {
  const seen = new Set();
  for (let press = 0; press < 30; press += 1) {
    await page.keyboard.press(key);
    const at = await focusIn(page, sheet);
    assert.equal(at.inside, true, `${key} ${press + 1} from ${sheet} reached ${at.name}`);
    seen.add(at.name);
  }
  return [...seen].sort();
}

/** Whether the page behind refuses the focus: a row's details, a rail entry and the toolbar. */
const pageBehindInert = (page) =>
  page.evaluate(() =>
    ['#plugList .row .meta', '.navi[data-tab="settings"]', '#refreshLibrary'].every((selector) => {
      const node = document.querySelector(selector);
      node.focus();
      return document.activeElement !== node;
    }),
  );

test('Tab and Shift+Tab stay in the sign-in sheet and the wizard, the page behind is inert, and the focus returns to Install', async () => {
  await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');` }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.waitForFunction(() => document.getElementById('plugList').children.length === 2);
    const install = '#plugList .row[data-slug="TALVIRON"] .act button';
    await page.focus(install);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#authModal:not([hidden])');
    await page.waitForFunction(() => document.activeElement?.id === 'aEmail');
    const stops = ['aClose', 'aEmail', 'aPass', 'aSignup', 'aGo', 'aGoogle'].sort();
    assert.deepEqual(await tabAround(page, 'authModal', 'Tab'), stops);
    assert.deepEqual(await tabAround(page, 'authModal', 'Shift+Tab'), stops);
    assert.equal(await pageBehindInert(page), true);
    // Escape does not close the sign-in sheet.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#authModal'), true);
    await page.screenshot({ path: screenshotPath('modals-signin-sheet-960x640') });
    await page.click('#aClose');
    assert.deepEqual(await focusIn(page, 'plugList'), { name: 'Install', inside: true });
    assert.equal(await page.$eval(install, (button) => button === document.activeElement), true);

    // Through the sign-in to the wizard, which takes the focus; its Cancel gives it back to Install.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'aEmail');
    await signIn(page);
    await page.waitForSelector('#modal:not([hidden])');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal((await focusIn(page, 'modal')).name, 'mClose');
    const wizardStops = await tabAround(page, 'modal', 'Tab');
    assert.deepEqual(wizardStops, ['Cancel', 'fVST3', 'mChangeLoc', 'mClose', 'mOpenLoc', 'optGo'].sort());
    assert.deepEqual(await tabAround(page, 'modal', 'Shift+Tab'), wizardStops);
    assert.equal(await pageBehindInert(page), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#modal'), true);
    await page.screenshot({ path: screenshotPath('modals-wizard-960x640') });
    await page.click('#modal [data-close]:visible');
    assert.equal(await page.$eval(install, (button) => button === document.activeElement), true);
    // The page is live again.
    await page.click('.navi[data-tab="settings"]');
    assert.equal(await page.$eval('#tab-settings', (pane) => pane.classList.contains('active')), true);
  });
});

const LONG_NOTES = Array.from({ length: 24 }, (_, i) => `Release note line ${i + 1}: a change worth reading before the Hub is used again.`).join('\n');

test('the post-update notice with long notes opens at its top at 820 × 540, its Close the primary button', async () => {
  const receipt = JSON.stringify({ from: '0.3.6', to: VERSION, notes: LONG_NOTES });
  const seed = `${SETUP_DONE} localStorage.setItem('ostrevan_hub_pending_update', ${JSON.stringify(receipt)});`;
  await withPage({ size: SIZES[1], seed }, async (page) => {
    await page.waitForSelector('dialog.hub-update-notice[open]');
    const view = await page.$eval('dialog.hub-update-notice', (dialog) => {
      const box = dialog.getBoundingClientRect();
      const title = document.getElementById('hubNoticeTitle').getBoundingClientRect();
      const eyebrow = dialog.querySelector('.eyebrow').getBoundingClientRect();
      return {
        scrolls: dialog.scrollHeight > dialog.clientHeight,
        scrollTop: dialog.scrollTop,
        eyebrowShown: eyebrow.top >= box.top && eyebrow.top >= 0,
        titleShown: title.top >= box.top && title.bottom <= box.bottom,
        focused: document.activeElement.textContent,
        closeClass: dialog.querySelector('.hub-notice-footer button').className,
      };
    });
    assert.deepEqual(view, { scrolls: true, scrollTop: 0, eyebrowShown: true, titleShown: true, focused: 'Close', closeClass: 'b primary' });
    assert.equal(await page.textContent('.hub-notice-version'), `v0.3.6 → v${VERSION}`);
    await page.screenshot({ path: screenshotPath('modals-notice-long-820x540') });
    // The footer is reached by scrolling; Close acknowledges.
    await page.$eval('dialog.hub-update-notice', (dialog) => (dialog.scrollTop = dialog.scrollHeight));
    await page.screenshot({ path: screenshotPath('modals-notice-long-end-820x540') });
    await page.click('dialog.hub-update-notice .b');
    await page.waitForSelector('dialog.hub-update-notice', { state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('ostrevan_hub_update_ack')), VERSION);
  });
});

// The deferred Install's hand-over: the user signs in from TALVIRON's Install and, while the library
// reloads, opens something of their own. Their later choice wins; the deferred wizard is dropped.
const FLWMT = { slug: 'FLWMT', name: 'FLWMT', blurb: 'Pullback.', ver: '1.0.0', installed: false, install_locations: [] };
const THREE_ROWS = [...ROWS, FLWMT];
const QUEUED_FLWMT = { revision: 2, jobs: [{ id: 7, slug: 'FLWMT', name: 'FLWMT', action: 'install', formats: ['vst3'], version: '1.0.0', destination: FOLDER, status: 'queued', phase: 'Queued', pct: 0, detail: null }], notice: null };
const row = (slug) => `#plugList .row[data-slug="${slug}"]`;
// Every step of a continuation that an answer starts runs in microtasks; one task later it has run.
const continuationsRun = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
const enqueued = (page) => page.evaluate(() => window.__SCRIPT__.calls.filter((call) => call.command === 'enqueue_install_jobs').map((call) => call.args.requests));

const pressInstall = (page) => page.click(`${row('TALVIRON')} .act button`);

/** On My plugins, signed out, TALVIRON's Install (or what `press` presses) opens the sign-in sheet. */
async function openSignInFromInstall(page, press = pressInstall) {
  await page.click('.navi[data-tab="plugins"]');
  await page.waitForFunction((n) => document.getElementById('plugList').children.length === n, THREE_ROWS.length);
  await press(page);
  await page.waitForSelector('#authModal:not([hidden])');
}

/**
 * Signs in from TALVIRON's Install (or what `press` presses) with the library's reload held;
 * resolves in the gap, the sheet closed.
 */
async function signInFromInstall(page, press = pressInstall) {
  await openSignInFromInstall(page, press);
  await hold(page, 'list_plugins');
  await signIn(page);
  await held(page, 'list_plugins').catch(async (error) => {
    // What the page did instead tells why the reload never came.
    const seen = await page.evaluate(() => ({
      calls: window.__SCRIPT__.calls.map((call) => call.command),
      message: document.getElementById('aMsg')?.textContent,
      email: document.getElementById('aEmail')?.value,
      modals: window.__openModals__(),
    }));
    throw new Error(`${error.message}\nno reload after the sign-in: ${JSON.stringify(seen)}`);
  });
  await page.waitForSelector('#authModal', { state: 'hidden' });
  assert.deepEqual(await openModals(page), []);
}

const USER_CHOICES = [
  {
    name: 'another row\u2019s details',
    opened: 'pluginDetail',
    open: async (page) => {
      await page.click(`${row('KAVLUN')} .meta`);
      await page.waitForFunction(() => document.getElementById('pluginDetail').open);
    },
    // The dialog is live: its ✕ closes it, and nothing was waiting beneath it.
    after: async (page) => {
      await page.click('#detailClose');
      await page.waitForFunction(() => !document.getElementById('pluginDetail').open);
      assert.deepEqual(await openModals(page), []);
    },
  },
  {
    name: 'another plugin\u2019s Install',
    opened: 'modal',
    open: async (page) => {
      await page.click(`${row('FLWMT')} .act button`);
      await page.waitForSelector('#modal:not([hidden])');
    },
    // The user's wizard still names its plugin, and its Install queues that plugin.
    after: async (page) => {
      assert.deepEqual([await page.textContent('#mTitle'), await page.textContent('#mSub')], ['Install FLWMT', 'Version 1.0.0']);
      await page.waitForFunction(() => !document.getElementById('optGo').disabled);
      await page.click('#optGo');
      await page.waitForSelector('#modal', { state: 'hidden' });
      assert.deepEqual((await enqueued(page)).map((requests) => requests.map((request) => request.slug)), [['FLWMT']]);
    },
  },
];

for (const choice of USER_CHOICES) {
  test(`a deferred Install meets ${choice.name}, opened while the library reloads after the sign-in: the user's choice wins`, async () => {
    const answers = { list_plugins: { ok: THREE_ROWS }, enqueue_install_jobs: { ok: QUEUED_FLWMT } };
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers }, async (page) => {
      await signInFromInstall(page);
      await choice.open(page);
      assert.deepEqual(await openModals(page), [choice.opened]);
      await release(page, 'list_plugins', { ok: THREE_ROWS });
      await continuationsRun(page);
      assert.deepEqual(await openModals(page), [choice.opened]);
      await choice.after(page);
    });
  });
}

// The catalog that answers after the sign-in tells what TALVIRON now needs.
const TALVIRON_NOW = [
  {
    name: 'installed with an update: the wizard offers that update',
    row: { ...ROWS[1], installed: true, update: '1.1.0', install_locations: [`${FOLDER}/TALVIRON.vst3`] },
    wizard: { title: 'Install TALVIRON', sub: 'Update to v1.1.0', go: 'Update' },
  },
  // Nothing opens, and the focus stays on the list, never on the page's body.
  {
    name: 'installed and current: nothing opens, the focus on its "⋯"',
    row: { ...ROWS[1], installed: true, ver: '1.1.0', install_locations: [`${FOLDER}/TALVIRON.vst3`] },
    wizard: null,
    focus: 'Manage TALVIRON',
  },
  { name: 'gone from the catalog: nothing opens, the focus on the list\u2019s heading', row: null, wizard: null, focus: 'libraryTitle' },
];

// Where the focus is: the element's id, else its accessible name, else its text; BODY for none.
const focused = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'BODY';
    return node.id || node.getAttribute('aria-label') || node.textContent.trim();
  });

for (const now of TALVIRON_NOW) {
  test(`a deferred Install acts on the row as the reloaded library holds it: ${now.name}`, async () => {
    const after = [ROWS[0], now.row, FLWMT].filter(Boolean);
    // The queue refuses the enqueue, so the wizard stays open with the request it sent.
    const answers = { list_plugins: { ok: THREE_ROWS }, enqueue_install_jobs: { error: 'Wait for the Hub update to finish.' } };
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers }, async (page) => {
      await signInFromInstall(page);
      await release(page, 'list_plugins', { ok: after });
      await continuationsRun(page);
      if (!now.wizard) {
        assert.deepEqual(await openModals(page), []);
        if (now.row) assert.equal(await page.textContent(`${row('TALVIRON')} .act .ok`), 'Installed');
        else assert.equal(await page.locator(row('TALVIRON')).count(), 0);
        assert.equal(await focused(page), now.focus);
        return;
      }
      await page.waitForSelector('#modal:not([hidden])');
      const shown = { title: await page.textContent('#mTitle'), sub: await page.textContent('#mSub'), go: await page.textContent('#optGo') };
      assert.deepEqual(shown, now.wizard);
      await page.waitForFunction(() => !document.getElementById('optGo').disabled);
      await page.click('#optGo');
      await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'enqueue_install_jobs'));
      const [[request]] = await enqueued(page);
      assert.deepEqual([request.slug, request.action, request.version], ['TALVIRON', 'update', '1.1.0']);
      // Closed, the wizard gives the focus to the row's own button, drawn anew by the reload.
      await page.click('#modal [data-close]:visible');
      assert.equal(await page.$eval(`${row('TALVIRON')} .act .b`, (button) => button === document.activeElement && button.textContent), 'Update');
    });
  });
}

test('the wizard for a long plugin name at 200 % text in an 820 × 540 window: inside the window, its title at the top, Cancel and Install in view', async () => {
  const long = { ...ROWS[1], name: 'TALVIRON Stereo Widener Deluxe Edition With A Long Name' };
  const session = "localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'a', refresh_token: 'r', email: 'u@example.org' }));";
  const answers = { list_plugins: { ok: [ROWS[0], long] }, enqueue_install_jobs: { ok: { ...QUEUED_FLWMT, jobs: [] } } };
  await withPage({ size: SIZES[1], seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}'); ${session}`, answers }, async (page) => {
    await scaleText(page, 2);
    await page.click('.navi[data-tab="plugins"]');
    await page.click(`${row('TALVIRON')} .act button`);
    await page.waitForSelector('#modal:not([hidden])');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    const view = await page.evaluate(() => {
      const inWindow = (box) => box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
      // In view: inside the window, and what a click at its centre reaches.
      const reachable = (node) => {
        const box = node.getBoundingClientRect();
        return inWindow(box) && document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2) === node;
      };
      const sheet = document.querySelector('#modal .sheet');
      return {
        text: getComputedStyle(document.body).fontSize,
        sheet: inWindow(sheet.getBoundingClientRect()),
        title: inWindow(document.getElementById('mTitle').getBoundingClientRect()),
        cancel: reachable(document.querySelector('#stepOpts [data-close]')),
        install: reachable(document.getElementById('optGo')),
      };
    });
    assert.deepEqual(view, { text: '26px', sheet: true, title: true, cancel: true, install: true });
    await page.screenshot({ path: screenshotPath('modals-wizard-long-name-200-820x540') });
    await page.click('#optGo');
    await page.waitForSelector('#modal', { state: 'hidden' });
    assert.deepEqual((await enqueued(page)).map((requests) => requests.map((request) => request.slug)), [['TALVIRON']]);
  });
});

// The hand-over ends with the session: a sign-out from the Account page while the library reloads
// drops what waited for the sign-in, so nothing is queued without a token and no wizard opens.
const WAITING_ACTIONS = [
  { name: 'a row\u2019s Install', press: pressInstall },
  {
    name: 'the bulk button',
    press: async (page) => {
      await page.waitForFunction(() => document.getElementById('bulk').textContent === 'Install missing · 2');
      await page.click('#bulk');
    },
  },
];

for (const action of WAITING_ACTIONS) {
  test(`a sign-out while the library reloads after the sign-in drops ${action.name}`, async () => {
    const answers = { list_plugins: { ok: THREE_ROWS }, enqueue_install_jobs: { ok: QUEUED_FLWMT } };
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers }, async (page) => {
      await signInFromInstall(page, action.press);
      await page.click('#acct');
      await page.click('#accountSession:text-is("Sign out")');
      await page.waitForFunction(() => localStorage.getItem('ostv_session') === null && document.getElementById('accountSession').textContent === 'Sign in');
      await release(page, 'list_plugins', { ok: THREE_ROWS });
      await continuationsRun(page);
      assert.deepEqual(await openModals(page), []);
      assert.deepEqual(await enqueued(page), []);
    });
  });
}

// TALVIRON, installed meanwhile with an update offered.
const TALVIRON_UPDATE = { ...ROWS[1], installed: true, update: '1.1.0', install_locations: [`${FOLDER}/TALVIRON.vst3`] };
const heldCount = (page, command) => page.evaluate((name) => window.__SCRIPT__.held.filter((call) => call.command === name).length, command);
const wizardShows = async (page) => ({ title: await page.textContent('#mTitle'), sub: await page.textContent('#mSub'), go: await page.textContent('#optGo') });

test('a deferred Install whose reload a newer one overtakes waits for the newer library, and opens for its row', async () => {
  const answers = { list_plugins: { ok: THREE_ROWS }, enqueue_install_jobs: { error: 'Wait for the Hub update to finish.' } };
  await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers }, async (page) => {
    await signInFromInstall(page);
    await page.click('#refreshLibrary');
    await page.waitForFunction(() => window.__SCRIPT__.held.filter((call) => call.command === 'list_plugins').length === 2);
    // The sign-in's own reload answers first and is overtaken: nothing runs on the rows from before.
    const updated = [ROWS[0], TALVIRON_UPDATE, FLWMT];
    await release(page, 'list_plugins', { ok: updated });
    await continuationsRun(page);
    assert.equal(await heldCount(page, 'list_plugins'), 1);
    assert.deepEqual(await openModals(page), []);

    await release(page, 'list_plugins', { ok: updated });
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent(`${row('TALVIRON')} .ver`), 'v1.0.0 → v1.1.0');
    assert.deepEqual(await wizardShows(page), { title: 'Install TALVIRON', sub: 'Update to v1.1.0', go: 'Update' });
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    await page.click('#optGo');
    await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'enqueue_install_jobs'));
    const [[request]] = await enqueued(page);
    assert.deepEqual([request.slug, request.action, request.version], ['TALVIRON', 'update', '1.1.0']);
  });
});

// The user presses TALVIRON's Install again while the library reloads: that wizard is theirs, the
// deferred one is dropped, and theirs follows the row that the reload brings.
const ROW_AFTER_RELOAD = [
  { name: 'now installed with an update: it offers the update', row: TALVIRON_UPDATE, wizard: { title: 'Install TALVIRON', sub: 'Update to v1.1.0', go: 'Update' } },
  { name: 'now installed and current: it closes with a sentence', row: { ...TALVIRON_UPDATE, ver: '1.1.0', update: undefined }, wizard: null, focus: 'Manage TALVIRON' },
  { name: 'gone from the catalog: it closes with a sentence', row: null, wizard: null, focus: 'libraryTitle' },
];

for (const after of ROW_AFTER_RELOAD) {
  test(`a wizard opened while the library reloads after the sign-in follows its row, ${after.name}`, async () => {
    const answers = { list_plugins: { ok: THREE_ROWS }, enqueue_install_jobs: { error: 'Wait for the Hub update to finish.' } };
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers }, async (page) => {
      await signInFromInstall(page);
      await pressInstall(page);
      await page.waitForSelector('#modal:not([hidden])');
      assert.deepEqual(await wizardShows(page), { title: 'Install TALVIRON', sub: 'Version 1.0.0', go: 'Install' });

      await release(page, 'list_plugins', { ok: [ROWS[0], after.row, FLWMT].filter(Boolean) });
      await continuationsRun(page);
      if (after.wizard) {
        assert.deepEqual(await openModals(page), ['modal']);
        assert.deepEqual(await wizardShows(page), after.wizard);
        await page.waitForFunction(() => !document.getElementById('optGo').disabled);
        await page.click('#optGo');
        await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'enqueue_install_jobs'));
        const [[request]] = await enqueued(page);
        assert.deepEqual([request.slug, request.action, request.version], ['TALVIRON', 'update', '1.1.0']);
        return;
      }
      await page.waitForSelector('#modal', { state: 'hidden' });
      assert.deepEqual(await openModals(page), []);
      await page.locator('.toast', { hasText: 'TALVIRON changed in the library while its window was open, so nothing was queued.' }).waitFor();
      assert.equal(await focused(page), after.focus);
      assert.deepEqual(await enqueued(page), []);
    });
  });
}

// A modal that the user opened in the gap and closed again before the library answered still
// counts as their later choice.
const OPENED_AND_CLOSED = [
  {
    name: 'another row\u2019s details',
    run: async (page) => {
      await page.click(`${row('KAVLUN')} .meta`);
      await page.waitForFunction(() => document.getElementById('pluginDetail').open);
      await page.click('#detailClose');
      await page.waitForFunction(() => !document.getElementById('pluginDetail').open);
    },
  },
  {
    name: 'another plugin\u2019s wizard',
    run: async (page) => {
      await page.click(`${row('FLWMT')} .act button`);
      await page.waitForSelector('#modal:not([hidden])');
      await page.click('#mClose');
      await page.waitForSelector('#modal', { state: 'hidden' });
    },
  },
];

for (const choice of OPENED_AND_CLOSED) {
  test(`a deferred Install is dropped when ${choice.name} was opened and closed while the library reloaded`, async () => {
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, answers: { list_plugins: { ok: THREE_ROWS } } }, async (page) => {
      await signInFromInstall(page);
      await choice.run(page);
      assert.deepEqual(await openModals(page), []);
      await release(page, 'list_plugins', { ok: THREE_ROWS });
      await continuationsRun(page);
      assert.deepEqual(await openModals(page), []);
    });
  });
}

test('Enter pressed three times while a sign-in is in flight sends one sign-in, and one wizard opens', async () => {
  await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, hold: ['auth_signin'], answers: { list_plugins: { ok: THREE_ROWS } } }, async (page) => {
    await openSignInFromInstall(page);
    await fillSignIn(page, 'u@example.org', 'pw');
    for (let press = 0; press < 3; press += 1) await page.press('#aPass', 'Enter');
    await held(page, 'auth_signin');
    assert.equal(await callCount(page, 'auth_signin'), 1);
    assert.equal(await page.textContent('#aMsg'), 'Signing in…');
    const reloads = await callCount(page, 'list_plugins');
    await release(page, 'auth_signin', { ok: { access_token: 'a1', refresh_token: 'r1', email: 'u@example.org' } });
    await page.waitForSelector('#modal:not([hidden])');
    await continuationsRun(page);
    assert.equal(await callCount(page, 'auth_signin'), 1);
    assert.equal(await callCount(page, 'list_plugins'), reloads + 1);
    assert.equal(await page.textContent('#mTitle'), 'Install TALVIRON');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('ostv_session'))).access_token, 'a1');
  });
});

test('a Google sign-in that answers after a password sign-in succeeded changes nothing: the account and the open wizard stay', async () => {
  await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}');`, hold: ['auth_google'], answers: { list_plugins: { ok: THREE_ROWS } } }, async (page) => {
    await openSignInFromInstall(page);
    await fillSignIn(page, 'u@example.org', 'pw');
    await page.click('#aGoogle');
    await held(page, 'auth_google');
    await page.click('#aGo');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Install TALVIRON');
    const reloads = await callCount(page, 'list_plugins');

    await release(page, 'auth_google', { ok: { access_token: 'g', refresh_token: 'gr', email: 'other@example.org' } });
    await page.waitForFunction(() => !document.getElementById('aGoogle').disabled);
    await continuationsRun(page);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('ostv_session'))), { access_token: 'a', refresh_token: 'r', email: 'u@example.org' });
    assert.equal(await page.textContent('#acct .al'), 'u@example.orgManage account');
    assert.equal(await callCount(page, 'list_plugins'), reloads);
    assert.deepEqual(await openModals(page), ['modal']);
    assert.equal(await page.textContent('#mTitle'), 'Install TALVIRON');
  });
});

// A queue event that closes an open row menu leaves the focus on its row: on "⋯" while the row's
// buttons stay enabled, else on the list's heading.
const MENU_CLOSERS = [
  {
    name: 'a finished job of another plugin',
    snapshot: { revision: 2, jobs: [{ ...QUEUED_FLWMT.jobs[0], status: 'succeeded', phase: 'Done', pct: 100 }], notice: null },
    focus: 'Manage KAVLUN',
  },
  { name: 'a queued job, which disables the buttons', snapshot: QUEUED_FLWMT, focus: 'libraryTitle' },
];

for (const closer of MENU_CLOSERS) {
  test(`a queue event that closes the open row menu, ${closer.name}, leaves the focus on the list`, async () => {
    const session = "localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'a', refresh_token: 'r', email: 'u@example.org' }));";
    await withPage({ seed: `${SETUP_DONE} localStorage.setItem('ostrevan_hub_update_ack', '${VERSION}'); ${session}`, answers: { list_plugins: { ok: THREE_ROWS } } }, async (page) => {
      await page.click('.navi[data-tab="plugins"]');
      await page.waitForFunction((n) => document.getElementById('plugList').children.length === n, THREE_ROWS.length);
      await page.focus(`${row('KAVLUN')} .more`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#rowMenu');
      assert.equal(await focused(page), 'Repair');
      await page.evaluate((snapshot) => window.__SCRIPT__.queue(snapshot), closer.snapshot);
      await page.waitForSelector('#rowMenu', { state: 'detached' });
      assert.equal(await focused(page), closer.focus);
    });
  });
}
