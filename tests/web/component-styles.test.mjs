// The components' look in Chromium (preview mode with seeded rows): collection strips that keep
// their artwork inside the card at every window width, disabled buttons of every kind in the
// tertiary text colour while the queue runs, and a table of computed styles of single components.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { NOTICE_SEEN, openPage, scaleText, screenshotPath, startPageFixture } from './support.mjs';

const DIM = 'rgb(146, 146, 153)';
const LONG_EMAIL = 'studio.engineer.with.a.long.name@example-recording-studio.org';

const row = (slug, name, extra = {}) => ({ slug, name, ver: '1.0.0', installed: false, blurb: `${name} blurb`, install_locations: [], ...extra });
// One row per action kind: Install (primary), Update (update and ⋯), a warning (ghost Details),
// installed (⋯ and the path line) and an installed beta (its badge beside the version).
const SEEDED = [
  row('BXLM', 'BXLM'),
  row('KRNQ', 'KRNQ', { installed: true, update: '1.1.0', install_locations: ['/p/KRNQ.vst3'] }),
  row('PLVQ', 'PLVQ', { installed: true, install_warning: 'Two copies of PLVQ were found.', install_locations: ['/p/PLVQ.vst3', '/q/PLVQ.vst3'] }),
  row('NIMBERGAST', 'Nimbergast', { installed: true, install_locations: ['/Studio/Plugins/VST3/Nimbergast.vst3'] }),
  row('KAVLUN', 'KAVLUN', { installed: true, phase: 'beta', available: true, platforms: ['win'], install_locations: ['/p/KAVLUN.vst3'] }),
];

let fixture;
before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

// An earlier failed job, so that the activity panel shows its retry buttons.
const FAILED_JOB = {
  id: 'failed-1',
  slug: 'NIMBERGAST',
  name: 'Nimbergast',
  action: 'install',
  formats: ['vst3'],
  version: null,
  destination: '/Studio/Plugins/VST3',
  status: 'failed',
  phase: 'Failed',
  pct: 35,
  detail: 'The download was interrupted.',
};
const seed = (plugins) =>
  `localStorage.setItem('ostv_preview_queue', ${JSON.stringify(JSON.stringify({ plugins, queue: { revision: 1, jobs: [FAILED_JOB], notice: null } }))});`;
const session = (email) =>
  `localStorage.setItem('ostv_session', ${JSON.stringify(JSON.stringify({ access_token: 'preview-a', refresh_token: 'preview-r', email }))});`;

async function withPage({ width = 1280, height = 800, email = LONG_EMAIL, clock = false } = {}, body) {
  const initScripts = [{ content: NOTICE_SEEN }, { content: seed(SEEDED) }];
  if (email) initScripts.push({ content: session(email) });
  const { context, page, errors } = await openPage(fixture, { width, height, initScripts });
  try {
    if (clock) await page.clock.install();
    await page.goto(`${fixture.origin}/`);
    await page.waitForFunction(() => document.getElementById('bulk')?.textContent !== 'Connecting…');
    await page.evaluate(() => document.fonts.ready);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

// Every image of every collection strip against its card's padding box (the card clips what lies
// outside it): [card, image, reason] for each one that is cut or not shown contained.
function croppedCollectionArt() {
  const faults = [];
  document.querySelectorAll('#homeCollections .collection-card').forEach((card, c) => {
    const box = card.getBoundingClientRect();
    const inner = { left: box.left + card.clientLeft, top: box.top + card.clientTop };
    Object.assign(inner, { right: inner.left + card.clientWidth, bottom: inner.top + card.clientHeight });
    card.querySelectorAll('.collection-art img').forEach((img, i) => {
      if (getComputedStyle(img).display === 'none') return; // fewer images is fine, a cut one is not
      const r = img.getBoundingClientRect();
      const fit = getComputedStyle(img).objectFit;
      if (fit !== 'contain' && fit !== 'scale-down') faults.push([c, i, `object-fit ${fit}`]);
      if (r.width < 1 || r.height < 1) faults.push([c, i, `shown ${r.width}×${r.height}`]);
      const out = [inner.left - r.left, r.right - inner.right, inner.top - r.top, r.bottom - inner.bottom];
      if (out.some((px) => px > 0.5)) faults.push([c, i, `outside by ${out.map((px) => Math.max(0, Math.round(px))).join('/')} px`]);
    });
  });
  return faults;
}

test('collection strips keep every image inside the card at every width from 820 to 1280 px', async () => {
  await withPage({}, async (page) => {
    await page.$eval('#homeCollections', (node) => node.scrollIntoView());
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll('#homeCollections .collection-art img')];
      return images.length >= 4 && images.every((img) => img.complete && img.naturalWidth > 0);
    });
    for (let width = 1280; width >= 820; width -= 20) {
      await page.setViewportSize({ width, height: width >= 960 ? 800 : 540 });
      assert.deepEqual(await page.evaluate(croppedCollectionArt), [], `at ${width} px`);
    }
  });
});

// The disabled buttons while the queue runs, one row per kind; each is also hovered, which must not
// lift its text back to the enabled colour.
const DISABLED_KINDS = [
  ['primary (toolbar)', 'plugins', '#bulk'],
  ['primary (row Install)', 'plugins', '#plugList .row[data-slug="BXLM"] .b.primary'],
  ['update', 'plugins', '#plugList .row[data-slug="KRNQ"] .b.update'],
  ['ghost Details', 'plugins', '#plugList .row[data-slug="PLVQ"] .b.ghost'],
  ['⋯ menu', 'plugins', '#plugList .row[data-slug="NIMBERGAST"] .more'],
  ['ghost in a card', 'settings', '#settingsPick'],
  ['small link (activity panel)', 'activity', '#queueRetry'],
  ['small link (job retry)', 'activity', '.queue-job[data-status="failed"] .job-retry'],
];

test('every kind of disabled button shows the tertiary text colour while the queue runs', async () => {
  await withPage({ clock: true }, async (page) => {
    // Paused time keeps the simulated queue waiting with its jobs pending.
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await page.waitForSelector('#installActivity:not([hidden])');
    assert.equal(await page.textContent('#bulk'), 'Queue in progress');
    for (const [kind, where, selector] of DISABLED_KINDS) {
      if (where !== 'activity') await page.click(`.navi[data-tab="${where}"]`);
      else if ((await page.getAttribute('#activityToggle', 'aria-expanded')) !== 'true') await page.click('#activityToggle');
      assert.equal(await page.isDisabled(selector), true, kind);
      const resting = await page.$eval(selector, (node) => getComputedStyle(node).color);
      await page.hover(selector);
      const hovered = await page.$eval(selector, (node) => getComputedStyle(node).color);
      assert.deepEqual([resting, hovered], [DIM, DIM], kind);
    }
  });
});

// Computed styles of single components: [item, page, selector, property, expected]. A selector
// names one element; `expected` is a string or a pattern.
const STYLES = [
  ['installed path: face', 'plugins', '#plugList .row[data-slug="NIMBERGAST"] .installed-path', 'font-family', /^"JetBrains Mono"/],
  ['installed path: size', 'plugins', '#plugList .row[data-slug="NIMBERGAST"] .installed-path', 'font-size', '11px'],
  ['installed path: colour', 'plugins', '#plugList .row[data-slug="NIMBERGAST"] .installed-path', 'color', 'rgb(180, 185, 195)'],
  ['installed path: ellipsis', 'plugins', '#plugList .row[data-slug="NIMBERGAST"] .installed-path', 'text-overflow', 'ellipsis'],
  ['workspace card title: face', 'home', '#homeNext h2', 'font-family', /^BlackStarlord/],
  ['workspace card title: size', 'home', '#homeNext h2', 'font-size', '20px'],
  ['workspace card title: colour', 'home', '#homeNext h2', 'color', 'rgb(232, 222, 217)'],
  ['workspace card link: size', 'home', '#homeNext .home-text-link', 'font-size', '11px'],
  ['workspace card link: colour', 'home', '#homeNext .home-text-link', 'color', 'rgb(222, 210, 202)'],
  ['workspace card link: hairline', 'home', '#homeNext .home-text-link', 'border-top', '1px solid rgb(68, 55, 59)'],
  ['first rail group label: top padding', 'home', '.rail nav .grp:first-child', 'padding-top', '23px'],
  ['second collection label: weight', 'home', '#homeCollections .collection-card:nth-child(2) .collection-label', 'font-weight', '800'],
  ['second collection label: face', 'home', '#homeCollections .collection-card:nth-child(2) .collection-label', 'font-family', /^Impact/],
];

// Neighbours that must not touch: [item, page, left element, right element], at least 6 px apart.
const GAPS = [
  ['"VanTrel" and its "Coming soon" pill', 'discover', '.coming-soon-product .name', '.coming-soon-product .pill'],
  ['a beta version and its badge', 'plugins', '#plugList .row[data-slug="KAVLUN"] .ver', '#plugList .row[data-slug="KAVLUN"] .beta-badge'],
];

async function openTab(page, tab) {
  await page.click(`.navi[data-tab="${tab}"]`);
  if (tab === 'discover') await page.waitForSelector('.coming-soon-product .pill');
}

test('component styles: faces, sizes, colours, spacing and neighbours', async () => {
  await withPage({}, async (page) => {
    const wrong = [];
    for (const [item, tab, selector, property, expected] of STYLES) {
      await openTab(page, tab);
      const value = await page.$eval(selector, (node, name) => getComputedStyle(node).getPropertyValue(name), property);
      if (expected instanceof RegExp ? !expected.test(value) : value !== expected) wrong.push(`${item}: ${value}`);
    }
    for (const [item, tab, left, right] of GAPS) {
      await openTab(page, tab);
      const [a, b] = await page.evaluate(([l, r]) => [l, r].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()), [left, right]);
      const sameLine = b.top < a.bottom && a.top < b.bottom;
      if (!sameLine || b.left - a.right < 6) wrong.push(`${item}: ${sameLine ? `${b.left - a.right} px apart` : 'not on one line'}`);
    }
    assert.deepEqual(wrong, []);
  });
});

test('a sign-in field shows no outline while focused, only its border in the secondary colour', async () => {
  await withPage({ email: null }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#plugList .row[data-slug="BXLM"] .b.primary');
    await page.waitForSelector('#authModal:not([hidden])');
    await page.focus('#aEmail');
    const look = await page.$eval('#aEmail', (node) => {
      const css = getComputedStyle(node);
      return { focusVisible: node.matches(':focus-visible'), outline: css.outlineStyle, border: css.borderTopColor };
    });
    assert.deepEqual(look, { focusVisible: true, outline: 'none', border: 'rgb(177, 177, 183)' });
  });
});

test('the account button cuts a long e-mail with an ellipsis at the smallest window', async () => {
  await withPage({ width: 820, height: 540 }, async (page) => {
    const label = page.locator('#acct .al');
    assert.equal(await label.textContent(), `${LONG_EMAIL}Manage account`);
    assert.ok(await label.evaluate((node) => node.scrollWidth > node.clientWidth), 'the e-mail is wider than the button');
    // The same label drawn with clipping instead: it differs only if the ellipsis was drawn.
    const shown = await label.screenshot();
    await label.evaluate((node) => node.style.setProperty('text-overflow', 'clip'));
    const clipped = await label.screenshot();
    assert.equal(shown.equals(clipped), false, 'the label draws no ellipsis');
  });
});

test('at 200 % text in an 820 × 540 window the rail keeps its labels whole, the Tools cards hold their text, the library list keeps room and the status bar wraps', async () => {
  await withPage({ width: 820, height: 540 }, async (page) => {
    await scaleText(page, 2);
    const clipped = (selector) =>
      page.$$eval(selector, (nodes) => nodes.filter((node) => node.scrollWidth > node.clientWidth + 0.5).map((node) => node.textContent.trim().slice(0, 40)));
    assert.equal(await page.$eval('body', (body) => getComputedStyle(body).fontSize), '26px');
    assert.deepEqual(await clipped('.rail .navi .label'), []);
    await page.click('.navi[data-tab="tools"]');
    await page.waitForSelector('#companionTools .companion-tool');
    assert.deepEqual(await clipped('#tab-tools .surface'), []);
    await page.screenshot({ path: screenshotPath('component-styles-tools-200-820x540') });
    await page.click('.navi[data-tab="plugins"]');
    assert.ok((await page.$eval('#tab-plugins .scroll', (list) => list.clientHeight)) >= 200);
    // The status bar's two parts stay inside it, apart on one line or on lines of their own.
    const bar = await page.evaluate(() => {
      const [box, left, right] = ['.statusbar', '#status', '#statusR'].map((selector) => document.querySelector(selector).getBoundingClientRect());
      return { inside: right.right <= box.right + 0.5, apart: right.top >= left.bottom || right.left - left.right >= 8 };
    });
    assert.deepEqual(bar, { inside: true, apart: true });
    await page.click('#plugList .row[data-slug="BXLM"] .act button');
    await page.waitForSelector('#modal:not([hidden])');
    await page.screenshot({ path: screenshotPath('component-styles-wizard-200-820x540') });
  });
});

test('at 200 % text in an 820 × 540 window the Overview\u2019s collection cards hold their titles and text inside the card', async () => {
  await withPage({ width: 820, height: 540 }, async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('#homeCollections .collection-card').length === 4);
    await scaleText(page, 2);
    // Every title and description: no wider than its box, and its box inside the card's border.
    const spilled = await page.$$eval('#homeCollections .collection-card', (cards) =>
      cards.flatMap((card) => {
        const edge = card.getBoundingClientRect();
        return [...card.querySelectorAll('.collection-label, p')]
          .filter((node) => {
            const box = node.getBoundingClientRect();
            const inside = box.left >= edge.left - 0.5 && box.right <= edge.right + 0.5 && box.bottom <= edge.bottom + 0.5;
            return node.scrollWidth > node.clientWidth + 0.5 || !inside;
          })
          .map((node) => node.textContent.trim().slice(0, 30));
      }),
    );
    assert.deepEqual(spilled, []);
    await page.locator('#homeCollections').scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('component-styles-collections-200-820x540') });
  });
});
