// The page in preview mode (no bridge object) in headless Chromium: shell, navigation, toasts,
// the simulated queue and the busy rule, the look's computed styles, fonts and screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageFixture, openPage, screenshotPath, SIZES } from './support.mjs';

const PANES = ['home', 'discover', 'plugins', 'betas', 'tools', 'settings', 'account'];
const RAIL = ['home', 'plugins', 'discover', 'updates', 'betas', 'tools', 'settings'];
let fixture;

before(async () => {
  fixture = await startPageFixture();
});
after(async () => {
  await fixture?.close();
});

// A stored preview session, so that installs pass the sign-in gate.
const PREVIEW_SESSION = `if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', '{"access_token":"preview-a","refresh_token":"preview-r","email":"preview@example.org"}');`;

// With `pausedClock`, the page's clock stands still once the page is ready (across reloads too), so
// that the simulated queue moves only when the test runs the clock.
async function withPage(options, body) {
  const { signedIn = true, pausedClock = false, ...rest } = options;
  const initScripts = [...(rest.initScripts ?? []), ...(signedIn ? [PREVIEW_SESSION] : [])];
  const { context, page, errors } = await openPage(fixture, { ...rest, initScripts });
  try {
    if (pausedClock) await page.clock.install();
    await page.goto(`${fixture.origin}/`);
    await page.waitForFunction(() => document.getElementById('bulk')?.textContent !== 'Connecting…');
    if (pausedClock) await page.clock.pauseAt(Date.now() + 60_000);
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

const activePane = (page) => page.$$eval('.pane.active', (panes) => panes.map((p) => p.id));

test('preview shell: banner, rail, seven panes, hidden dialogs', async () => {
  await withPage({}, async (page) => {
    assert.equal(await page.textContent('#previewModeBanner'), 'Browser preview · installation actions are simulated');
    assert.equal(await page.isVisible('#previewModeBanner'), true);
    assert.equal(await page.title(), 'Ostrevan Hub');
    assert.deepEqual(await page.$$eval('.rail .navi', (n) => n.map((b) => b.dataset.tab)), RAIL);
    assert.deepEqual(await page.$$eval('.main > .pane', (n) => n.map((p) => p.id)), PANES.map((p) => `tab-${p}`));
    assert.deepEqual(await activePane(page), ['tab-home']);
    for (const id of ['#modal', '#authModal', '#installActivity']) assert.equal(await page.isVisible(id), false, id);
    assert.equal(await page.textContent('#appVer'), '');
    assert.equal(await page.textContent('#navPlugCount'), '6');
  });
});

test('every id names one element, and each section is labelled by a heading of its own', async () => {
  await withPage({}, async (page) => {
    const { repeated, strays } = await page.evaluate(() => {
      const counts = new Map();
      for (const node of document.querySelectorAll('[id]')) counts.set(node.id, (counts.get(node.id) ?? 0) + 1);
      // A section named by an element outside it (the first of two equal ids) is named by another card.
      const strays = [...document.querySelectorAll('section[aria-labelledby]')]
        .filter((section) => section.getAttribute('aria-labelledby').split(/\s+/).some((id) => {
          const label = document.getElementById(id);
          return label !== null && !section.contains(label);
        }))
        .map((section) => section.getAttribute('aria-labelledby'));
      return { repeated: [...counts].filter(([, n]) => n > 1).map(([id]) => id), strays };
    });
    assert.deepEqual(repeated, []);
    assert.deepEqual(strays, []);
    // Each sensor card is its own region, named by its own title.
    for (const [pane, control] of [['tools', '#serviceDetail'], ['settings', '#vantrelEnabled']]) {
      await page.click(`.navi[data-tab="${pane}"]`);
      const region = page.locator(`#tab-${pane}`).getByRole('region', { name: 'VanTrel sensor service' });
      assert.equal(await region.locator(control).count(), 1, pane);
    }
  });
});

test('navigation through go: rail entries, data-go elements and the account button', async () => {
  await withPage({}, async (page) => {
    for (const tab of RAIL) {
      await page.click(`.navi[data-tab="${tab}"]`);
      const pane = tab === 'updates' ? 'tab-plugins' : `tab-${tab}`;
      assert.deepEqual(await activePane(page), [pane]);
      assert.deepEqual(await page.$$eval('.navi[aria-current="page"]', (n) => n.map((b) => b.dataset.tab)), [tab]);
      assert.equal(await page.$eval('#tab-plugins', (p) => p.classList.contains('updates-view')), tab === 'updates');
    }
    await page.click('#acct');
    assert.deepEqual(await activePane(page), ['tab-account']);
    assert.equal(await page.getAttribute('#acct', 'aria-current'), 'page');
    assert.equal(await page.$$eval('.navi.active', (n) => n.length), 0);
    // An element drawn later by any page navigates too.
    await page.evaluate(() => {
      const link = document.createElement('button');
      link.id = 'lateLink';
      link.dataset.go = 'tools';
      link.textContent = 'Tools';
      document.getElementById('accountContent').append(link);
    });
    await page.click('#lateLink');
    assert.deepEqual(await activePane(page), ['tab-tools']);
    assert.equal(await page.getAttribute('#acct', 'aria-current'), null);
  });
});

test('toasts close after 4000 ms or on ✕, and show markup as text', async () => {
  const { context, page, errors } = await openPage(fixture);
  try {
    await page.clock.install();
    await page.goto(`${fixture.origin}/`);
    await page.waitForSelector('#toasts', { state: 'attached' });
    // The installed clock still ticks with real time; pause it so that only runFor moves it.
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(async () => {
      const main = await import('/main.js?v=hub-036');
      main.toast('<img src=x onerror="window.__pwned=1">Saved');
      main.toast('Second');
    });
    assert.deepEqual(await page.$$eval('.toast .tt', (n) => n.map((t) => t.textContent)), ['<img src=x onerror="window.__pwned=1">Saved', 'Second']);
    assert.equal(await page.$$eval('#toasts img', (n) => n.length), 0);
    await page.clock.runFor(3999);
    assert.equal(await page.$$eval('.toast', (n) => n.length), 2);
    await page.click('.toast:nth-child(2) .tx');
    assert.equal(await page.$$eval('.toast', (n) => n.length), 1);
    await page.clock.runFor(1);
    assert.equal(await page.$$eval('.toast', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('openUrl in preview opens only web, e-mail and telephone addresses in a new window', async () => {
  await withPage({}, async (page) => {
    const result = await page.evaluate(async () => {
      const opened = [];
      window.open = (...args) => {
        opened.push(args);
        return null;
      };
      const { openUrl } = await import('/main.js?v=hub-036');
      const answers = [];
      for (const address of ['https://example.com/a', 'mailto:a@example.com', 'javascript:alert(1)', 'data:text/html,x', '/relative']) {
        answers.push(await openUrl(address));
      }
      return { opened, answers, href: location.href };
    });
    assert.deepEqual(result.answers, [true, true, false, false, false]);
    assert.deepEqual(result.opened, [
      ['https://example.com/a', '_blank', 'noopener,noreferrer'],
      ['mailto:a@example.com', '_blank', 'noopener,noreferrer'],
    ]);
    assert.equal(result.href, `${fixture.origin}/`);
    assert.equal(await page.$$eval('.toast', (n) => n.length), 3);
  });
});

// The whole simulated queue: six jobs of four steps at 180 ms each, with room to spare.
const QUEUE_RUN_MS = 60_000;

test('the simulated queue runs in the activity panel and the busy rule holds meanwhile', async () => {
  await withPage({ pausedClock: true }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    assert.equal(await page.textContent('#bulk'), 'Install / update · 6');
    // The wizard owns its confirm button: without a location read it stays disabled.
    assert.equal(await page.isDisabled('#optGo'), true);
    await page.click('#bulk');
    await page.waitForSelector('#installActivity:not([hidden])');
    // The first job takes its first step; the clock then stands while the running queue is looked at.
    await page.clock.runFor(1);
    assert.equal(await page.isDisabled('#bulk'), true);
    assert.equal(await page.textContent('#bulk'), 'Queue in progress');
    for (const id of ['#optGo', '#mChangeLoc', '#mResetLoc']) assert.equal(await page.isDisabled(id), true, id);
    assert.equal(await page.$eval('.main', (m) => m.classList.contains('has-activity')), true);
    await page.waitForFunction(() => /%$/.test(document.getElementById('queueSummary').textContent));
    await page.click('#activityToggle');
    assert.equal(await page.textContent('#activityChevron'), 'Close ↓');
    assert.equal(await page.getAttribute('#activityToggle', 'aria-expanded'), 'true');
    assert.equal(await page.$$eval('#queueList .queue-job', (n) => n.length), 6);
    assert.equal(await page.isVisible('#queueStop'), true);
    assert.equal(await page.textContent('#queueStop'), 'Stop after current');
    await page.screenshot({ path: screenshotPath('preview-960x640-activity-running') });
    await page.clock.runFor(QUEUE_RUN_MS);
    await page.waitForFunction(() => document.getElementById('queueSummary').textContent === '6 completed');
    assert.deepEqual(
      await page.$$eval('#queueList .queue-phase', (n) => [...new Set(n.map((p) => p.textContent))]),
      ['Simulated install complete'],
    );
    assert.equal(await page.textContent('#bulk'), 'Up to date');
    // Idle again: a row's wizard reads its location and may confirm.
    await page.click('.row[data-slug="BXLM"] .more');
    await page.click('#rowMenu >> text=Repair');
    await page.waitForFunction(() => !document.getElementById('optGo').disabled);
    assert.equal(await page.textContent('#mTitle'), 'Repair BXLM');
    await page.click('#mClose');
    assert.equal(await page.isVisible('#queueClear'), true);
    assert.equal(await page.isVisible('#queueRetry'), false);
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('#activityToggle', 'aria-expanded'), 'false');
    await page.click('#activityToggle');
    await page.click('#queueClear');
    await page.waitForSelector('#installActivity', { state: 'hidden' });
  });
});

test('a reload interrupts the simulation; Review & retry opens the wizard and Retry failed finishes it', async () => {
  await withPage({ pausedClock: true }, async (page) => {
    await page.click('.navi[data-tab="plugins"]');
    await page.click('#bulk');
    await page.clock.runFor(1);
    await page.waitForFunction(() => /%$/.test(document.getElementById('queueSummary').textContent));
    await page.reload();
    await page.waitForSelector('#installActivity:not([hidden])');
    await page.click('#activityToggle');
    const phases = await page.$$eval('#queueList .queue-phase', (n) => n.map((p) => p.textContent));
    assert.ok(phases.includes('Interrupted'), phases.join(', '));
    assert.match(await page.textContent('#queueSummary'), /need(s)? attention/);
    assert.equal(await page.isVisible('#queueRetry'), true);
    assert.equal(await page.isVisible('.queue-job[data-status="failed"] .job-retry'), true);
    // "Review & retry" opens the wizard for the failed row.
    const failedName = await page.textContent('.queue-job[data-status="failed"] .queue-name');
    await page.click('.queue-job[data-status="failed"] .job-retry');
    assert.equal(await page.isVisible('#modal'), true);
    assert.match(await page.textContent('#mTitle'), new RegExp(`^(Install|Repair) ${failedName}$`));
    await page.click('#mClose');
    assert.equal(await page.isVisible('#modal'), false);
    await page.click('#queueRetry');
    await page.clock.runFor(QUEUE_RUN_MS);
    await page.waitForFunction(() => document.getElementById('queueSummary').textContent === '6 completed');
    assert.equal(await page.$$eval('.queue-job[data-status="failed"]', (n) => n.length), 0);
  });
});

test('computed styles carry the look', async () => {
  for (const { width, height } of SIZES) {
    await withPage({ width, height }, async (page) => {
      await page.evaluate(() => document.fonts.ready);
      const look = await page.evaluate(() => {
        const css = (selector, property) => getComputedStyle(document.querySelector(selector)).getPropertyValue(property).trim();
        const root = getComputedStyle(document.documentElement);
        return {
          tokens: ['--bg', '--ink', '--accent', '--rail-bg', '--line2', '--warn'].map((t) => root.getPropertyValue(t).trim()),
          bodyBg: css('body', 'background-color'),
          bodyInk: css('body', 'color'),
          bodyFont: css('body', 'font-family'),
          bodySize: css('body', 'font-size'),
          titleFont: css('#tab-home h1', 'font-family'),
          monoFont: css('.ver', 'font-family'),
          railWidth: document.querySelector('.rail').getBoundingClientRect().width,
          railBg: css('.rail', 'background-color'),
          appDisplay: css('#app', 'display'),
          appHeight: document.getElementById('app').getBoundingClientRect().height,
          activeBg: css('.navi.active', 'background-color'),
          activeInk: css('.navi.active', 'color'),
          activeBar: css('.navi.active', 'box-shadow'),
          headingBorder: css('#tab-discover .page-heading', 'border-bottom-color'),
          toastsZ: css('#toasts', 'z-index'),
          activityZ: css('#installActivity', 'z-index'),
          loaded: ['Space Grotesk', 'BlackStarlord', 'JetBrains Mono'].map((f) => document.fonts.check(`13px "${f}"`)),
        };
      });
      assert.deepEqual(look.tokens, ['#111214', '#eeeae1', '#ff815d', '#0c0d0f', '#414147', '#ffba7a']);
      assert.equal(look.bodyBg, 'rgb(17, 18, 20)');
      assert.equal(look.bodyInk, 'rgb(238, 234, 225)');
      assert.match(look.bodyFont, /^"Space Grotesk"/);
      assert.equal(look.bodySize, '13px');
      assert.match(look.titleFont, /^BlackStarlord/);
      assert.match(look.monoFont, /^"JetBrains Mono"/);
      assert.equal(look.railWidth, width <= 880 ? 166 : 190);
      assert.equal(look.railBg, 'rgb(12, 13, 15)');
      assert.equal(look.appDisplay, 'flex');
      assert.equal(look.appHeight, height - 31);
      assert.equal(look.activeBg, 'rgb(40, 33, 30)');
      assert.equal(look.activeInk, 'rgb(255, 214, 199)');
      assert.match(look.activeBar, /rgb\(255, 129, 93\) 2px 0px 0px 0px inset/);
      assert.equal(look.headingBorder, 'rgb(53, 50, 56)');
      assert.deepEqual([look.toastsZ, look.activityZ], ['120', '12']);
      assert.deepEqual(look.loaded, [true, true, true]);
      // An active pane with the hidden attribute stays hidden.
      const hiddenActive = await page.evaluate(() => {
        const pane = document.getElementById('tab-home');
        pane.hidden = true;
        const shown = getComputedStyle(pane).display;
        pane.hidden = false;
        return shown;
      });
      assert.equal(hiddenActive, 'none');
    });
  }
});

test('fonts and artwork are served with the shell content types', async () => {
  await withPage({}, async (page) => {
    const answers = await page.evaluate(async () => {
      const paths = ['spgro500.ttf', 'spgro600.ttf', 'BlackStarlord.ttf', 'jbmono500.ttf', 'jbmono600.ttf'].map((f) => `/assets/fonts/${f}`);
      paths.push('/assets/art/KRNQ.png?v=art-20261027', '/assets/art/BXLM.png', '/assets/ostrevan-white.png', '/main.js?v=hub-036', '/styles.css?v=hub-036', '/');
      const out = [];
      for (const path of paths) {
        const response = await fetch(path);
        const bytes = new Uint8Array(await response.arrayBuffer());
        out.push([path, response.headers.get('content-type'), [...bytes.slice(0, 4)].map((b) => b.toString(16).padStart(2, '0')).join('')]);
      }
      return out;
    });
    for (const [path, type, magic] of answers.slice(0, 5)) {
      assert.equal(type, 'application/font-sfnt', path);
      assert.equal(magic, '00010000', path);
    }
    assert.deepEqual(answers.slice(5).map(([, type]) => type), ['image/png', 'image/jpeg', 'image/png', 'text/javascript', 'text/css', 'text/html']);
  });
});

test('screenshots of every pane at both window sizes', async () => {
  for (const { width, height } of SIZES) {
    await withPage({ width, height }, async (page) => {
      await page.evaluate(() => document.fonts.ready);
      for (const tab of [...PANES, 'updates']) {
        if (tab === 'account') await page.click('#acct');
        else await page.click(`.navi[data-tab="${tab}"]`);
        await page.screenshot({ path: screenshotPath(`preview-${width}x${height}-${tab}`) });
      }
    });
  }
});

test('tools page in the preview: the scan answers with the preview sentence, Service settings opens Settings', async () => {
  await withPage({}, async (page) => {
    await page.click('.navi[data-tab="tools"]');
    assert.equal(
      await page.textContent('#cleanupStatus'),
      'Scan for old names, duplicate copies and leftover installations. Nothing moves during a scan.',
    );
    assert.equal(await page.textContent('#toolsServiceState'), 'Off');
    assert.equal(await page.textContent('#serviceDetail'), 'Off. No sensors are being read.');
    assert.equal(await page.$eval('#companionTools', (n) => n.querySelectorAll('article.companion-tool').length), 1);
    await page.click('#cleanupScan');
    await page.waitForFunction(() => document.getElementById('cleanupStatus').classList.contains('install-warning'));
    assert.equal(
      await page.textContent('#cleanupStatus'),
      'Plugin cleanup needs the desktop Hub to inspect real files. Browser preview cannot scan or change plugins.',
    );
    assert.equal(await page.$eval('#cleanupResults', (n) => n.children.length), 0);
    await page.click('#tab-tools [data-go="settings"]');
    assert.deepEqual(await activePane(page), ['tab-settings']);
  });
});
