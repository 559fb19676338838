// The page's modals in desktop mode against a scripted bridge: the post-update notice opened at its
// top. An observer in the page counts the open modals at every change; no moment may show two.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshotPath, SETUP_DONE, SIZES, startPageFixture } from './support.mjs';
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
