// Prints, for the record, the time from navigation to the first complete render of the page in
// headless Chromium (preview mode: the library loaded and the first queue snapshot applied) and
// the bytes of the page's scripts and style sheets. Measures only; asserts nothing.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startPageFixture, openPage, webRoot } from '../../tests/web/support.mjs';

const RUNS = Number(process.env.HUB_BENCH_RUNS ?? 5);

function bytesOf(extension) {
  return readdirSync(webRoot)
    .filter((name) => name.endsWith(extension))
    .reduce((sum, name) => sum + statSync(join(webRoot, name)).size, 0);
}

const fixture = await startPageFixture();
const times = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const { context, page } = await openPage(fixture);
    await page.goto(`${fixture.origin}/`, { waitUntil: 'commit' });
    await page.waitForFunction(() => {
      const bulk = document.getElementById('bulk');
      return bulk && bulk.textContent !== 'Connecting…' && document.getElementById('navPlugCount').textContent !== '';
    });
    await page.evaluate(() => document.fonts.ready);
    times.push(await page.evaluate(() => performance.now()));
    await context.close();
  }
} finally {
  await fixture.close();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`page_render: navigation to first complete render: median ${median.toFixed(1)} ms, best ${times[0].toFixed(1)} ms over ${times.length} runs`);
console.log(`page_render: script bytes ${bytesOf('.js')}, style bytes ${bytesOf('.css')}`);
