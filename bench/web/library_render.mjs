// The library list at scale, in headless Chromium (preview mode), against the page's own six demo
// rows and a trivial page. Prints, in one Chromium run:
//  - navigation to first complete paint (every row in #plugList, the Overview figures set, fonts
//    ready, one more frame) with 200 seeded products, beside the same with the six demo rows, and
//    their ratio (goal: at most 1.25);
//  - 50 keystrokes into #search, each from the key event's time stamp to the end of the re-render with
//    layout forced: median (goal: at most 16.7 ms, one 60 Hz frame) and 95th percentile, beside the
//    same on a trivial page (a field hiding 200 plain rows), and their ratio.
// Measures only; asserts nothing.
import { startPageFixture, openPage } from '../../tests/web/support.mjs';

const RUNS = Number(process.env.HUB_BENCH_RUNS ?? 5);
const PRODUCTS = 200;
const KEYS = 50;

const seeded = Array.from({ length: PRODUCTS }, (_, i) => ({
  slug: `BENCH${String(i).padStart(3, '0')}`,
  name: `Bench ${String(i).padStart(3, '0')} ${i % 3 === 0 ? 'Reverb' : i % 3 === 1 ? 'Echo' : 'Drive'}`,
  blurb: `A benchmark product, number ${i}.`,
  ver: '1.0.0',
  installed: i % 2 === 0,
  ...(i % 5 === 0 ? { update: '1.1.0' } : {}),
  install_locations: i % 2 === 0 ? [`/bench/Bench ${i}.vst3`] : [],
}));
const seedScript = `localStorage.setItem('ostv_preview_queue', ${JSON.stringify(JSON.stringify({ plugins: seeded, queue: { revision: 0, jobs: [], notice: null } }))});`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.ceil(values.length * 0.95) - 1)];

async function firstPaint(fixture, rows, initScripts) {
  const times = [];
  for (let run = 0; run < RUNS; run += 1) {
    const { context, page } = await openPage(fixture, { initScripts });
    await page.goto(`${fixture.origin}/`, { waitUntil: 'commit' });
    await page.waitForFunction(
      (n) => document.getElementById('plugList')?.children.length === n && document.querySelector('#homeInstalled .stat-num')?.textContent !== '—',
      rows,
      { polling: 'raf' },
    );
    times.push(
      await page.evaluate(async () => {
        await document.fonts.ready;
        await new Promise((resolve) => requestAnimationFrame(() => resolve()));
        return performance.now();
      }),
    );
    await context.close();
  }
  return median(times);
}

// Records, per keystroke, the time from keydown to the end of the input handlers with layout forced.
const RECORDER = `
  window.__KEY_TIMES__ = [];
  let down = 0;
  field.addEventListener('keydown', (event) => { down = event.timeStamp; });
  field.addEventListener('input', () => {
    void document.body.offsetHeight;
    window.__KEY_TIMES__.push(performance.now() - down);
  });`;

async function typeAndMeasure(page) {
  await page.focus('#search');
  for (let i = 0; i < KEYS; i += 1) {
    if (i % 2 === 0) await page.keyboard.type('r');
    else await page.keyboard.press('Backspace');
  }
  return page.evaluate(() => window.__KEY_TIMES__);
}

async function keystrokes(fixture) {
  const { context, page } = await openPage(fixture, { initScripts: [{ content: seedScript }] });
  await page.goto(`${fixture.origin}/`);
  await page.waitForFunction((n) => document.getElementById('plugList')?.children.length === n, PRODUCTS);
  await page.click('.navi[data-tab="plugins"]');
  // Registered after the page's own listener, so it runs once the list has been rebuilt.
  await page.evaluate(`(() => { const field = document.getElementById('search'); ${RECORDER} })()`);
  const times = await typeAndMeasure(page);
  await context.close();
  return times;
}

async function trivialKeystrokes(fixture) {
  const { context, page } = await openPage(fixture);
  const rows = seeded.map((row) => `<div class="r">${row.name} ${row.blurb}</div>`).join('');
  await page.setContent(`<input id="search"><div id="list">${rows}</div>`);
  await page.evaluate(`(() => {
    const field = document.getElementById('search');
    const rows = [...document.querySelectorAll('#list .r')];
    field.addEventListener('input', () => {
      const q = field.value.trim().toLowerCase();
      for (const row of rows) row.hidden = q !== '' && !row.textContent.toLowerCase().includes(q);
    });
    ${RECORDER}
  })()`);
  const times = await typeAndMeasure(page);
  await context.close();
  return times;
}

const fixture = await startPageFixture();
try {
  const demo = await firstPaint(fixture, 6, []);
  const many = await firstPaint(fixture, PRODUCTS, [{ content: seedScript }]);
  console.log(
    `library_render: first complete paint: ${PRODUCTS} rows ${many.toFixed(1)} ms, 6 demo rows ${demo.toFixed(1)} ms, ratio ${(many / demo).toFixed(2)} (goal <= 1.25)`,
  );
  const page = await keystrokes(fixture);
  const trivial = await trivialKeystrokes(fixture);
  console.log(
    `library_render: ${page.length} keystrokes into #search: median ${median(page).toFixed(2)} ms (goal <= 16.7), p95 ${percentile95(page).toFixed(2)} ms; ` +
      `trivial page median ${median(trivial).toFixed(2)} ms, p95 ${percentile95(trivial).toFixed(2)} ms; ratio ${(median(page) / median(trivial)).toFixed(2)}`,
  );
} finally {
  await fixture.close();
}
