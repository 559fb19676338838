// The library pages in preview mode with seeded rows (the preview back end's saved state, written by
// an init script): search through display records, filters, action areas, the combined GRANVEK
// plugin, the row menu's placement and closing, the busy rule, an empty list, Discover's promotions
// and the VanTrel detail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, openPage, screenshotPath, PREVIEW_SESSION } from './support.mjs';

const COMPATIBILITY_ONLY = 'The combined GRANVEK plugin is for existing installations. Choose its individual plugins instead.';

const row = (slug, name, extra = {}) => ({ slug, name, ver: '1.0.0', installed: false, blurb: `${name} blurb`, install_locations: [], ...extra });
const SEEDED = [
  row('NIMBERGAST', 'Nimbergast', { installed: true, install_locations: ['/p/Nimbergast.vst3'] }),
  row('FENNIMORA', 'FENNImora'),
  row('KRNQ', 'KRNQ', { installed: true, update: '1.1.0', install_locations: ['/p/KRNQ.vst3'] }),
  row('PLVQ', 'PLVQ', { installed: true, update: '0.2.0', install_warning: 'Two copies of PLVQ were found.' }),
  row('GRANVEK', 'GRANVEK', { installed: true, install_locations: ['/p/GRANVEK.vst3'] }),
  row('BXLM', 'BXLM'),
];

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

const seed = (plugins) =>
  `localStorage.setItem('ostv_preview_queue', ${JSON.stringify(JSON.stringify({ plugins, queue: { revision: 0, jobs: [], notice: null } }))});`;

async function withSeeded(plugins, body, options = {}) {
  const { context, page, errors } = await openPage(fixture, { ...options, initScripts: [{ content: seed(plugins) }, { content: PREVIEW_SESSION }] });
  try {
    await page.goto(`${fixture.origin}/`);
    await page.waitForFunction(() => document.getElementById('bulk')?.textContent !== 'Connecting…');
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const listed = (page) => page.$$eval('#plugList .row', (n) => n.map((r) => r.dataset.slug));
const act = (page, slug) => page.$$eval(`#plugList .row[data-slug="${slug}"] .act > *`, (n) => n.map((c) => c.textContent));

test('search through display records, filters, and the Updates page', async () => {
  await withSeeded(SEEDED, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    assert.deepEqual(await listed(page), ['BXLM', 'FENNIMORA', 'GRANVEK', 'KRNQ', 'Nimbergast'.toUpperCase(), 'PLVQ']);
    await page.fill('#search', 'reverb');
    assert.deepEqual(await listed(page), ['NIMBERGAST']);
    assert.equal(await page.textContent('#libraryResultCount'), '1 matching plugin');
    await page.fill('#search', 'lull');
    assert.deepEqual(await listed(page), ['NIMBERGAST']);
    await page.fill('#search', 'zzz');
    assert.equal(await page.textContent('#empty'), 'No matching plugins.');
    await page.fill('#search', '');
    await page.selectOption('#kindFilter', 'instrument');
    assert.deepEqual(await listed(page), ['FENNIMORA']);
    // Both updates are effects, so the type filter leaves the Updates page empty.
    await page.click('.navi[data-tab="updates"]');
    assert.deepEqual(await listed(page), []);
    // Back on My plugins the type filter still holds.
    await page.click('.navi[data-tab="plugins"]');
    assert.deepEqual(await listed(page), ['FENNIMORA']);
    await page.selectOption('#kindFilter', 'all');
    await page.click('.navi[data-tab="updates"]');
    assert.deepEqual(await listed(page), ['KRNQ', 'PLVQ']);
    assert.equal(await page.textContent('#navUpdateCount'), '2');
    assert.equal(await page.textContent('#bulk'), 'Update all · 1');
    await page.screenshot({ path: screenshotPath('preview-960x640-updates') });
  });
});

test('the Updates page keeps the type and collection chosen on My plugins, though it hides them', async () => {
  await withSeeded(SEEDED, async (page) => {
    // KRNQ and PLVQ, the two updates, are effects of the preOSTREVAN collection.
    const cases = [
      ['all', 'all', ['KRNQ', 'PLVQ']],
      ['instrument', 'all', []],
      ['effect', 'all', ['KRNQ', 'PLVQ']],
      ['all', 'granvek', []],
      ['effect', 'preostrevan', ['KRNQ', 'PLVQ']],
    ];
    for (const [kind, collection, expected] of cases) {
      await page.click('.navi[data-tab="plugins"]');
      await page.selectOption('#kindFilter', kind);
      await page.selectOption('#collectionFilter', collection);
      await page.click('.navi[data-tab="updates"]');
      assert.equal(await page.isVisible('.library-filters'), false);
      assert.deepEqual(await listed(page), expected, `${kind} / ${collection}`);
      assert.equal(await page.isVisible('#empty'), expected.length === 0);
      assert.equal(await page.isVisible('#emptyAction [data-clear-filters]'), expected.length === 0);
      if (expected.length === 0) assert.equal(await page.textContent('#empty'), '2 updates are hidden by the filters chosen on My plugins.');
      // The badge and the bulk button count every update, whatever the filters.
      assert.equal(await page.textContent('#navUpdateCount'), '2');
      assert.equal(await page.textContent('#bulk'), 'Update all · 1');
    }
  });
});

test('the Updates page says when the filters chosen on My plugins hide its updates, and its button clears them', async () => {
  // One update (KRNQ, an effect) or two: the note counts them; with the filters cleared the rows come back.
  const oneUpdate = SEEDED.map((r) => (r.slug === 'PLVQ' ? { ...r, update: undefined } : r));
  const cases = [
    [SEEDED, '2 updates are hidden by the filters chosen on My plugins.', ['KRNQ', 'PLVQ']],
    [oneUpdate, '1 update is hidden by the filters chosen on My plugins.', ['KRNQ']],
  ];
  for (const [plugins, note, rows] of cases) {
    await withSeeded(plugins, async (page) => {
      await page.click('.navi[data-tab="plugins"]');
      await page.selectOption('#kindFilter', 'instrument');
      await page.selectOption('#collectionFilter', 'granvek');
      await page.click('.navi[data-tab="updates"]');
      assert.deepEqual(await listed(page), []);
      assert.equal(await page.textContent('#empty'), note);
      await page.screenshot({ path: screenshotPath(`preview-960x640-updates-filtered-${rows.length}`) });
      // The badge still counts every update.
      assert.equal(await page.textContent('#navUpdateCount'), String(rows.length));
      await page.click('#emptyAction [data-clear-filters]');
      assert.deepEqual(await listed(page), rows);
      assert.equal(await page.isVisible('#empty'), false);
      assert.equal(await page.isVisible('#emptyAction'), false);
      assert.equal(await page.evaluate(() => document.activeElement.closest('.row')?.dataset.slug), rows[0]);
      // A search typed on the Updates page that matches none of them is no match, not "All caught up".
      await page.fill('#search', 'zzz');
      assert.equal(await page.textContent('#empty'), 'No matching plugins.');
      assert.equal(await page.isVisible('#emptyAction'), false);
      await page.click('.navi[data-tab="plugins"]');
      assert.deepEqual([await page.inputValue('#kindFilter'), await page.inputValue('#collectionFilter')], ['all', 'all']);
      assert.equal((await listed(page)).length, 6);
    });
  }
});

test('action areas: a warning with an update, and the combined GRANVEK plugin', async () => {
  await withSeeded(SEEDED, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    assert.deepEqual(await act(page, 'PLVQ'), ['Check folders', 'Details']);
    assert.equal(await page.getAttribute('#plugList .row[data-slug="PLVQ"] .install-warning', 'title'), 'Two copies of PLVQ were found.');
    assert.deepEqual(await act(page, 'GRANVEK'), ['Installed', '⋯']);
    assert.equal(await page.textContent('#status'), '6 plugins  ·  4 installed  ·  2 updates');
    // Missing BXLM and FENNIMORA, update KRNQ; PLVQ's warning keeps it out.
    assert.equal(await page.textContent('#bulk'), 'Install / update · 3');
  });
  const notInstalled = SEEDED.map((r) => (r.slug === 'GRANVEK' ? { ...r, installed: false, install_locations: [] } : r));
  await withSeeded(notInstalled, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    assert.equal((await listed(page)).includes('GRANVEK'), false);
    assert.equal(await page.textContent('#navPlugCount'), '5');
    const opened = await page.evaluate(async () => {
      const { openWizard } = await import('/main.js?v=hub-036');
      return openWizard({ slug: 'GRANVEK', name: 'GRANVEK', ver: '1.0.0', installed: false }, 'install');
    });
    assert.equal(opened, false);
    assert.equal(await page.isVisible('#modal'), false);
    assert.deepEqual(await page.$$eval('.toast .tt', (n) => n.map((t) => t.textContent)), [COMPATIBILITY_ONLY]);
  });
});

test('the row menu: kept 8 px from the left, above its button near the bottom, closed by a click or Escape', async () => {
  await withSeeded(SEEDED, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    const more = '#plugList .row[data-slug="KRNQ"] .more';
    // Move the button to the window's left edge, then to its bottom.
    await page.$eval(more, (b) => Object.assign(b.style, { position: 'fixed', left: '10px', top: '100px' }));
    await page.click(more);
    const placed = await page.$eval('#rowMenu', (m) => m.getBoundingClientRect().toJSON());
    const button = await page.$eval(more, (b) => b.getBoundingClientRect().toJSON());
    assert.equal(placed.left, 8);
    assert.equal(placed.top, button.bottom + 5);
    assert.deepEqual(await page.$$eval('#rowMenu button', (n) => n.map((b) => b.textContent)), ['Repair', 'Open VST3 folder', 'Uninstall']);
    await page.screenshot({ path: screenshotPath('preview-960x640-menu') });
    // A click on the page heading, away from the rows (a row's text opens its detail dialog).
    await page.mouse.click(600, 40);
    assert.equal(await page.$('#rowMenu'), null);

    await page.$eval(more, (b) => Object.assign(b.style, { left: '700px', top: 'auto', bottom: '4px' }));
    await page.click(more);
    const above = await page.$eval('#rowMenu', (m) => m.getBoundingClientRect().toJSON());
    const low = await page.$eval(more, (b) => b.getBoundingClientRect().toJSON());
    assert.equal(above.bottom, low.top - 5);
    assert.equal(above.right, low.right);
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#rowMenu'), null);
  });
});

test('while a job runs every list button is disabled, the menu stays shut and Change… calls nothing', async () => {
  await withSeeded(SEEDED, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#plugList .row[data-slug="BXLM"] .act button');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    const line = await page.textContent('#mLoc');
    const busy = await page.evaluate(async () => {
      const { queueCommand } = await import('/main.js?v=hub-036');
      const request = { slug: 'FENNIMORA', name: 'FENNImora', action: 'install', formats: ['vst3'], version: '1.0.0', beta_release: null, beta_sha256: null };
      await queueCommand('enqueue_install_jobs', { requests: [request] });
      // Synchronously after the answer: the job is queued or running.
      const buttons = [...document.querySelectorAll('#plugList button')];
      const change = document.getElementById('mChangeLoc');
      const changeDisabled = change.disabled;
      change.disabled = false; // the guard itself must hold, not only the disabled state
      change.click();
      document.querySelector('#plugList .row[data-slug="KRNQ"] .more').click();
      return {
        buttons: buttons.length,
        enabled: buttons.filter((b) => !b.disabled).length,
        changeDisabled,
        optGo: document.getElementById('optGo').disabled,
        menu: document.getElementById('rowMenu') !== null,
      };
    });
    assert.ok(busy.buttons >= 6);
    assert.deepEqual([busy.enabled, busy.changeDisabled, busy.optGo, busy.menu], [0, true, true, false]);
    await page.waitForFunction(() => document.getElementById('queueSummary').textContent === '1 completed');
    assert.equal(await page.textContent('#mLoc'), line);
    assert.equal(await page.isVisible('#mResetLoc'), false);
    assert.deepEqual(await page.$$eval('.toast', (n) => n.length), 0);
  });
});

test('an empty preview list is an empty library, not a failure', async () => {
  await withSeeded([], async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '—');
    assert.equal(await page.textContent('#status'), '0 plugins  ·  0 installed');
    assert.equal(await page.textContent('#empty'), 'No matching plugins.');
    assert.equal(await page.isVisible('#libraryNotice'), false);
    assert.equal(await page.textContent('#statusR'), 'up to date');
  });
});

test('Discover: promotions hide while filtered; "Learn more" twice keeps one open detail', async () => {
  await withSeeded(SEEDED, async (page) => {
    await page.click('.navi[data-tab="discover"]');
    assert.equal(await page.textContent('#discoverCount'), '18 plugins');
    assert.equal(await page.isVisible('#discoverPromotions'), true);
    await page.fill('#discoverSearch', 'cowbell');
    assert.equal(await page.textContent('#discoverCount'), '1 plugin');
    assert.equal(await page.isVisible('#discoverPromotions'), false);
    await page.fill('#discoverSearch', '');
    await page.selectOption('#discoverCollection', 'preostrevan');
    assert.equal(await page.isVisible('#discoverPromotions'), false);
    assert.deepEqual(await page.$$eval('#discoverGrid .discovery-card', (n) => n.map((c) => c.dataset.slug)), ['KRNQ', 'PLVQ', 'BXLM']);
    await page.selectOption('#discoverCollection', 'all');
    assert.equal(await page.isVisible('#discoverPromotions'), true);
    // An entry without a row leads to Betas, its name in the search field.
    await page.click('#discoverGrid .discovery-card[data-slug="QUILMO"] >> text=Details →');
    assert.equal(await page.$eval('#tab-betas', (p) => p.classList.contains('active')), true);
    assert.equal(await page.inputValue('#betaSearch'), 'Quilmo');
    await page.click('.navi[data-tab="discover"]');
    await page.click('#discoverPromotions >> text=Learn more');
    await page.evaluate(() => [...document.querySelectorAll('#discoverPromotions button')].find((b) => b.textContent === 'Learn more').click());
    assert.equal(await page.$eval('#pluginDetail', (d) => d.open), true);
    assert.equal(await page.$$eval('#detailContent #detailTitle', (n) => n.length), 1);
    await page.click('#detailClose');
    assert.equal(await page.$eval('#pluginDetail', (d) => d.open), false);
  });
});
