// The Betas page in Chromium: the browser preview with saved beta rows (cards, buttons, the artwork
// viewer and an install through the wizard), and a scripted desktop bridge that holds the two
// commands and settles them in the order the test chooses, so that stale answers, answers after a
// token change and answers overtaken by a search are seen to be dropped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { NOTICE_SEEN, openPage, PREVIEW_SESSION, screenshotPath, SIZES, startPageFixture } from './support.mjs';
import { clickInCard, scrollToCard, settleBetas } from './betas-support.mjs';

const SETUP_DONE = "try { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}";

const betaRow = (slug, fields = {}) => ({
  slug,
  name: slug,
  blurb: 'Early access release',
  phase: 'beta',
  version: '0.2.0',
  ver: '0.2.0',
  installed: false,
  available: true,
  platforms: ['win'],
  release_id: `0f1e2d3c-4b5a-6978-8a9b-acbdcedf00${slug.length}0`,
  beta_sha256: 'ab'.repeat(32),
  beta_formats: ['vst3'],
  beta_revision: 1,
  install_locations: [],
  ...fields,
});
const stableRow = (slug, name) => ({ slug, name, blurb: 'A stable plugin.', ver: '1.0.0', installed: false, install_locations: [] });

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

const card = (page, name) => page.locator('article.beta-product', { has: page.locator('.beta-name', { hasText: new RegExp(`^${name}$`) }) });
const messageTitle = (page) => page.textContent('#betaAccessContent .beta-access-message strong');
const waitMessage = (page, text) =>
  page.waitForFunction((expected) => document.querySelector('#betaAccessContent .beta-access-message strong')?.textContent === expected, text);

// --- Preview mode --------------------------------------------------------------------------------

const PREVIEW_STATE = {
  plugins: [
    stableRow('BXLM', 'BXLM'),
    betaRow('KAVLUN', { beta_revision: 3, platforms: ['win', 'mac'], notes: 'First public build.\nMeters redrawn.' }),
    betaRow('DUNVAREST', { available: false, platforms: ['mac'] }),
  ],
};
const PREVIEW_SEED = `if (!localStorage.getItem('ostv_preview_queue')) localStorage.setItem('ostv_preview_queue', ${JSON.stringify(JSON.stringify(PREVIEW_STATE))});`;

test('preview: the saved beta rows show as cards; the viewer opens and closes; "Install beta" installs and the card turns to "Repair beta"', async () => {
  const { context, page, errors } = await openPage(fixture, { ...SIZES[0], initScripts: [{ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${PREVIEW_SESSION}\n${PREVIEW_SEED}` }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
    await page.click('.navi[data-tab="betas"]');
    await settleBetas(page, '2 betas are available', {
      KAVLUN: {
        tone: 'ready',
        accent: '#db5b60',
        eyebrow: 'VELDRA SERIES · VELDRA SERIES',
        label: 'Beta release',
        version: 'v0.2.0 · revision 3',
        state: 'Ready to install',
        platforms: 'Windows · macOS',
        source: 'Admin invitation',
        action: ['Install beta', 'enabled', '', 'primary'],
      },
      // No build for this platform: disabled with the queue idle.
      DUNVAREST: { tone: 'muted', state: 'Unavailable on this platform', platforms: 'macOS', action: ['Unavailable on this platform', 'disabled', 'blocked', ''] },
      // A product without a release, and the combined product, shown once the answers are in.
      Morvante: { label: 'Private beta', state: 'Invitation required', action: null },
      GRANVEK: { label: 'Compatibility', accent: '#d2b7e8' },
    });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.screenshot({ path: screenshotPath(`betas-preview-${size.width}x${size.height}`) });
      await scrollToCard(page, 'KAVLUN', '.beta-install-action');
      await page.screenshot({ path: screenshotPath(`betas-preview-${size.width}x${size.height}-release`) });
      await page.evaluate(() => document.querySelector('#tab-betas .workspace-scroll').scrollTo(0, 0));
    }
    await page.setViewportSize(SIZES[0]);

    // The artwork viewer: details of the release, closed by its button and by the backdrop.
    await clickInCard(page, 'KAVLUN', '.beta-artwork', 'Install beta');
    const viewer = page.locator('#betaArtworkViewer');
    await viewer.waitFor();
    assert.equal(await viewer.evaluate((node) => node.open), true);
    assert.equal(await page.textContent('#betaArtworkTitle'), 'KAVLUN');
    assert.equal(await viewer.locator('.beta-art-image').getAttribute('alt'), 'KAVLUN interface');
    assert.deepEqual(await viewer.locator('.beta-art-details > p').allTextContents(), [
      'Vowel filtering and editable modulation shapes for moving sounds.',
      'Available version: 0.2.0',
      'Platforms: Windows · macOS',
      'First public build.\nMeters redrawn.',
    ]);
    assert.equal(await viewer.locator('.beta-install-action').textContent(), 'Install beta');
    await page.screenshot({ path: screenshotPath('betas-preview-viewer') });
    await page.getByRole('button', { name: 'Close interface preview' }).click();
    await page.waitForFunction(() => !document.getElementById('betaArtworkViewer').open);
    await clickInCard(page, 'KAVLUN', '.beta-artwork', 'Install beta');
    await page.waitForFunction(() => document.getElementById('betaArtworkViewer').open);
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => !document.getElementById('betaArtworkViewer').open);
    // Only one viewer is ever made.
    assert.equal(await page.locator('dialog.beta-art-viewer').count(), 1);

    await clickInCard(page, 'KAVLUN', '.beta-install-action', 'Install beta');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.textContent('#mTitle'), 'Install KAVLUN');
    assert.equal(await page.textContent('#mSub'), 'Beta · Version 0.2.0 · Build revision 3');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal(await page.textContent('#optGo'), 'Install beta');
    await page.click('#optGo');
    await settleBetas(page, '2 betas are available', { KAVLUN: { tone: 'ready', state: 'Installed', action: ['Repair beta', 'enabled', '', 'primary'] } });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: signed out, the placeholder grid leaves out the combined product and "Sign in" opens the dialog', async () => {
  const { context, page, errors } = await openPage(fixture, { ...SIZES[0], initScripts: [{ content: `${NOTICE_SEEN}\n${SETUP_DONE}` }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.click('.navi[data-tab="betas"]');
    await waitMessage(page, 'Your next session starts here.');
    assert.equal(await page.locator('article.beta-product').count(), 15);
    assert.equal(await card(page, 'GRANVEK').count(), 0);
    assert.equal(await card(page, 'Glimmer Fox').locator('.beta-state').textContent(), 'Preparing download');
    assert.equal(await card(page, 'QMX7ZA').locator('.beta-state').textContent(), 'Sign in to check access');
    await page.screenshot({ path: screenshotPath('betas-preview-signed-out') });
    // The filters re-draw the placeholder grid too.
    await page.selectOption('#betaKind', 'instrument');
    await page.waitForFunction(() => document.querySelectorAll('article.beta-product').length === 2);
    await page.locator('.beta-access-panel').getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('#authModal:not([hidden])');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('preview: the filters match each product record itself, never the release it has', async () => {
  // KAVLUN's release goes by another name; both releases carry the blurb "Early access release".
  const state = { plugins: [stableRow('BXLM', 'BXLM'), betaRow('KAVLUN', { name: 'Kv build 2' }), betaRow('DUNVAREST')] };
  const seed = `localStorage.setItem('ostv_preview_queue', ${JSON.stringify(JSON.stringify(state))});`;
  const { context, page, errors } = await openPage(fixture, { ...SIZES[0], initScripts: [{ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${PREVIEW_SESSION}\n${seed}` }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
    await page.click('.navi[data-tab="betas"]');
    await settleBetas(page, '2 betas are available', { KAVLUN: { version: 'v0.2.0' } });
    // The cards of one finished drawing: the message of the answers, nothing outstanding.
    const drawn = (names) =>
      page.waitForFunction((wanted) => {
        const region = document.getElementById('betaAccessContent');
        if (region.getAttribute('aria-busy') !== 'false' || region.querySelector('.beta-access-message strong')?.textContent !== '2 betas are available') return false;
        return JSON.stringify([...region.querySelectorAll('article.beta-product .beta-name')].map((n) => n.textContent)) === JSON.stringify(wanted);
      }, names);
    const cases = [
      // Found by its record's name, with its release on the card.
      ['kavlun', ['KAVLUN']],
      // The release's own name and blurb are not the record's.
      ['kv build', []],
      ['early', []],
      ['vowel filtering', ['KAVLUN']],
    ];
    for (const [query, names] of cases) {
      await page.fill('#betaSearch', query);
      await drawn(names);
    }
    await page.fill('#betaSearch', 'kavlun');
    await drawn(['KAVLUN']);
    assert.equal(await card(page, 'KAVLUN').locator('.beta-install-action').textContent(), 'Install beta');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// --- Scripted desktop bridge ---------------------------------------------------------------------

const ACCESS = { configured: true, grants: [{ product_slug: 'KAVLUN', group_key: 'beta', source: 'invite', expires_at: null }] };
const ONE = { plugins: [betaRow('KAVLUN')], graduated: [] };
const TWO = { plugins: [betaRow('KAVLUN'), betaRow('ZORBLAT', { name: 'Zorblat', blurb: 'A new idea.' })], graduated: [{ slug: 'BELTRISON', name: 'Beltrison', version: '1.0.0' }] };

// window.__SCRIPT__: `answers` (command → {ok} or {error}), `hold` (commands whose calls wait),
// `calls` (every call), `held` (the waiting calls, oldest first), `release(index, answer)` (settles
// one held call and answers once the page has taken it in).
const SCRIPTED_HUB = `
(() => {
  const script = { answers: ${JSON.stringify({
    get_install_queue: { ok: { revision: 1, jobs: [], notice: null } },
    list_plugins: { ok: [stableRow('BXLM', 'BXLM')] },
    get_beta_catalog: { ok: { plugins: [], graduated: [] } },
    get_beta_access: { ok: ACCESS },
    auth_refresh: { error: 'Network error: offline' },
  })}, hold: new Set(), calls: [], held: [], listeners: [] };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = (answer, resolve, reject) => ('error' in answer ? reject(answer.error) : resolve(copy(answer.ok)));
  script.release = (index, answer) => {
    const [call] = script.held.splice(index, 1);
    settle(answer, call.resolve, call.reject);
    return new Promise((resolve) => setTimeout(resolve, 0));
  };
  script.queue = (snapshot) => {
    for (const listener of script.listeners) if (listener.name === 'install-queue') listener.handler({ event: 'install-queue', payload: snapshot });
  };
  window.__SCRIPT__ = script;
  localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'token-a', refresh_token: 'refresh-a', email: 'a@example.org' }));
  window.__HUB__ = {
    core: {
      invoke(command, args) {
        script.calls.push({ command, args: copy(args) });
        return new Promise((resolve, reject) => {
          if (script.hold.has(command)) script.held.push({ command, args: copy(args), resolve, reject });
          else if (script.answers[command]) settle(script.answers[command], resolve, reject);
          else reject('Not scripted: ' + command);
        });
      },
    },
    event: {
      listen(name, handler) {
        script.listeners.push({ name, handler });
        return Promise.resolve(() => {});
      },
    },
    opener: { openUrl: () => Promise.resolve() },
    app: { getVersion: () => Promise.resolve('0.3.7') },
  };
})();`;

// A page on the scripted bridge with the library loaded (its own beta catalog read answered), then
// both Betas commands held.
async function withScripted(body) {
  const { context, page, errors } = await openPage(fixture, { ...SIZES[0], initScripts: [{ content: `${NOTICE_SEEN}\n${SETUP_DONE}\n${SCRIPTED_HUB}` }] });
  try {
    await page.goto(`${fixture.origin}/index.html`);
    await page.waitForFunction(() => window.__SCRIPT__.calls.some((call) => call.command === 'get_beta_catalog'));
    await page.waitForFunction(() => document.getElementById('bulk').textContent !== 'Connecting…');
    await page.evaluate(() => ['get_beta_access', 'get_beta_catalog'].forEach((name) => window.__SCRIPT__.hold.add(name)));
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const held = (page) => page.evaluate(() => window.__SCRIPT__.held.map((call) => ({ command: call.command, token: call.args?.token })));
const heldCount = (page, count) => page.waitForFunction((n) => window.__SCRIPT__.held.length === n, count);
// Settles the held call of `command` that is the `nth` of its command (0 oldest, -1 newest).
const release = (page, command, nth, answer) =>
  page.evaluate(
    ([name, which, value]) => {
      const indexes = window.__SCRIPT__.held.map((call, index) => (call.command === name ? index : -1)).filter((index) => index >= 0);
      return window.__SCRIPT__.release(indexes.at(which), value);
    },
    [command, nth, answer],
  );
const cardNames = (page) => page.$$eval('#betaAccessContent article.beta-product .beta-name', (nodes) => nodes.map((node) => node.textContent));

test('scripted: the newest drawing wins; answers of a drawing overtaken by a search are dropped, in either order', async () => {
  await withScripted(async (page) => {
    await page.click('.navi[data-tab="betas"]');
    await heldCount(page, 2);
    assert.equal(await messageTitle(page), 'Checking your beta access…');
    assert.equal(await page.getAttribute('#betaAccessContent', 'aria-busy'), 'true');
    // Waiting: the placeholder grid without the combined product.
    assert.equal((await cardNames(page)).length, 15);
    assert.deepEqual(
      (await held(page)).map((call) => [call.command, call.token]),
      [
        ['get_beta_access', 'token-a'],
        ['get_beta_catalog', 'token-a'],
      ],
    );

    // Typing starts a second drawing; the first one's catalog answers first, then the second's pair.
    await page.fill('#betaSearch', 'kavlun');
    await heldCount(page, 4);
    await release(page, 'get_beta_catalog', 0, { ok: TWO });
    await release(page, 'get_beta_access', 0, { ok: ACCESS });
    assert.equal(await messageTitle(page), 'Checking your beta access…');
    assert.equal(await page.getAttribute('#betaAccessContent', 'aria-busy'), 'true');
    await release(page, 'get_beta_catalog', -1, { ok: ONE });
    await release(page, 'get_beta_access', -1, { ok: ACCESS });
    await waitMessage(page, '1 beta is available');
    assert.deepEqual(await cardNames(page), ['KAVLUN']);
    assert.equal(await card(page, 'KAVLUN').locator('.beta-access-source').textContent(), 'Beta invitation');
    assert.equal(await page.getAttribute('#betaAccessContent', 'aria-busy'), 'false');

    // A third drawing whose answers come after a fourth's (both failing): the late ones change nothing.
    await page.fill('#betaSearch', '');
    await heldCount(page, 2);
    await page.selectOption('#betaCollection', 'veldra');
    await heldCount(page, 4);
    await release(page, 'get_beta_access', -1, { ok: ACCESS });
    await release(page, 'get_beta_catalog', -1, { ok: TWO });
    await waitMessage(page, '2 betas are available');
    const veldra = ['QMX7ZA', 'DUNVAREST', 'KAVLUN'];
    assert.deepEqual(await cardNames(page), veldra);
    await release(page, 'get_beta_access', 0, { error: 'Beta access could not be loaded. Check your connection and retry.' });
    await release(page, 'get_beta_catalog', 0, { error: 'Could not read beta release information' });
    assert.equal(await messageTitle(page), '2 betas are available');
    assert.deepEqual(await cardNames(page), veldra);
    assert.equal(await page.textContent('.beta-graduated h3'), 'Beltrison is now released');
  });
});

test('scripted: answers that arrive after the session token changed are dropped', async () => {
  await withScripted(async (page) => {
    await page.click('.navi[data-tab="betas"]');
    await heldCount(page, 2);
    await page.evaluate(() =>
      localStorage.setItem('ostv_session', JSON.stringify({ access_token: 'token-b', refresh_token: 'refresh-b', email: 'b@example.org' })),
    );
    await release(page, 'get_beta_access', 0, { ok: ACCESS });
    await release(page, 'get_beta_catalog', 0, { ok: TWO });
    await page.waitForFunction(() => document.getElementById('betaAccessContent').getAttribute('aria-busy') === 'false');
    assert.equal(await messageTitle(page), 'Checking your beta access…');
    assert.equal(await page.locator('.beta-install-action').count(), 0);
    assert.equal(await page.locator('.beta-graduated').count(), 0);
  });
});

test('scripted: a failed catalog shows the page\'s own sentence; failed access shows "Private beta access" with the release cards', async () => {
  await withScripted(async (page) => {
    await page.click('.navi[data-tab="betas"]');
    await heldCount(page, 2);
    await release(page, 'get_beta_access', 0, { ok: ACCESS });
    await release(page, 'get_beta_catalog', 0, { error: 'Could not read beta release information' });
    await waitMessage(page, 'Could not load beta releases');
    assert.equal(
      await page.textContent('#betaAccessContent .beta-access-message p'),
      'Check your connection and refresh. Your installed plugins are unchanged.',
    );
    assert.equal(await page.locator('#betaAccessContent').textContent().then((text) => text.includes('Could not read beta release information')), false);
    // The grant still counts for its product.
    assert.equal(await card(page, 'KAVLUN').locator('.beta-state').textContent(), 'Invitation active · awaiting release');
    await page.screenshot({ path: screenshotPath('betas-catalog-failed') });

    await page.locator('.beta-access-panel').getByRole('button', { name: 'Refresh access' }).click();
    await heldCount(page, 2);
    await release(page, 'get_beta_access', 0, { error: 'Beta access could not be loaded. Check your connection and retry.' });
    await release(page, 'get_beta_catalog', 0, { ok: TWO });
    await waitMessage(page, 'Private beta access');
    assert.equal(
      await page.textContent('#betaAccessContent .beta-access-message p'),
      'Invitations and downloads will appear here when beta access opens.',
    );
    // Release cards still show; the graduated product leaves the grid and gets its own card.
    const names = await cardNames(page);
    assert.ok(names.includes('KAVLUN') && names.at(-1) === 'Zorblat' && !names.includes('Beltrison'));
    assert.equal(await card(page, 'KAVLUN').locator('.beta-state').textContent(), 'Ready to install');
    assert.equal(await card(page, 'Morvante').locator('.beta-state').textContent(), 'Sign in to check access');
    assert.equal(await page.textContent('.beta-graduated h3'), 'Beltrison is now released');
    assert.equal(await page.textContent('.beta-graduated p'), 'Version 1.0.0 is available in the main catalog.');
    await page.getByRole('button', { name: 'View in Discover' }).click();
    await page.waitForFunction(() => document.getElementById('tab-discover').classList.contains('active'));
  });
});

test('scripted: a new known-issues list re-draws the shown page; the beta buttons follow the busy rule', async () => {
  await withScripted(async (page) => {
    await page.click('.navi[data-tab="betas"]');
    await heldCount(page, 2);
    await release(page, 'get_beta_access', 0, { ok: ACCESS });
    await release(page, 'get_beta_catalog', 0, { ok: ONE });
    await waitMessage(page, '1 beta is available');
    await page.evaluate(() => document.dispatchEvent(new Event('known-issues-updated')));
    await heldCount(page, 2);
    assert.equal(await messageTitle(page), 'Checking your beta access…');
    await release(page, 'get_beta_access', 0, { ok: ACCESS });
    await release(page, 'get_beta_catalog', 0, { ok: { plugins: [betaRow('KAVLUN'), betaRow('DUNVAREST', { available: false })], graduated: [] } });
    await waitMessage(page, '2 betas are available');
    const install = card(page, 'KAVLUN').locator('.beta-install-action');
    const blocked = card(page, 'DUNVAREST').locator('.beta-install-action');
    assert.deepEqual([await install.isDisabled(), await blocked.isDisabled()], [false, true]);
    // A job starts: the page turns busy and every beta button is disabled, without a re-draw.
    await page.evaluate(() =>
      window.__SCRIPT__.queue({ revision: 2, jobs: [{ id: 'j1', slug: 'BXLM', name: 'BXLM', action: 'install', status: 'running', phase: 'Connecting' }], notice: null }),
    );
    await page.waitForFunction(() => document.querySelector('.beta-install-action:not([data-blocked])')?.disabled === true);
    assert.equal(await blocked.isDisabled(), true);
    assert.equal(await messageTitle(page), '2 betas are available');
    // A click while busy does nothing.
    await install.evaluate((node) => {
      node.disabled = false;
      node.click();
    });
    assert.equal(await page.isVisible('#modal'), false);
  });
});
