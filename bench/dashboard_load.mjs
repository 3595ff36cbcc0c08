// Load driver of the dashboard (loopback only, bounded loops): runs the real binary with 10
// simulated MT5 terminals and 2 simulated NinjaTrader strategies, then prints GET /api/terminals
// p50/p99, the settings save round trip (POST /api/config, then GET /api/terminals shows it),
// the time from opening the page to the terminal list drawn (headless Chromium), and the bytes
// the pages ship.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/browser/package.json'));
const { Lab, freePortRun, waitFor } = await import(path.join(root, 'tests/browser/korvane.mjs'));

const args = process.argv.slice(2);
const binDir = args[args.indexOf('--korvane-bin-dir') + 1] || path.join(root, 'build/bin');
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round((p / 100) * (sorted.length - 1)))];
};
const ms = (v) => `${v.toFixed(2)} ms`;

const lab = new Lab(binDir);
try {
  for (let i = 0; i < 10; i += 1) lab.startMt5(`T${i}`, '--login', String(1000 + i));
  const first = await freePortRun(2);
  await lab.startNt8('Sim101', first);
  await lab.startNt8('Sim102', first + 1);
  await lab.startKorvane([first, first + 1]);
  await waitFor(async () => {
    const { body } = await lab.api('/api/terminals');
    return Array.isArray(body) && body.filter((t) => t.account_info && t.status !== 'offline').length >= 12;
  }, { timeout: 90000, message: '12 terminals listed' });

  const times = [];
  for (let i = 0; i < 400; i += 1) {
    const start = performance.now();
    const response = await fetch(`${lab.origin}/api/terminals`, { headers: { Connection: 'close', ...lab.keyHeaders() } });
    await response.arrayBuffer();
    times.push(performance.now() - start);
  }
  console.log(`GET /api/terminals, 12 terminals (400 requests)  p50 ${ms(percentile(times, 50))}  p99 ${ms(percentile(times, 99))}`);

  const saves = [];
  for (let i = 0; i < 100; i += 1) {
    const lot = Number((0.01 * (i + 1)).toFixed(2));
    const start = performance.now();
    await lab.api('/api/config', { method: 'POST', body: { accounts: { 1000: { lot_value: lot } } } });
    const { body } = await lab.api('/api/terminals');
    saves.push(performance.now() - start);
    if (body.find((t) => t.account_config && t.account_config.lot_value === lot) === undefined) throw new Error('save not seen');
  }
  console.log(`settings save round trip (save, then list)        p50 ${ms(percentile(saves, 50))}  p99 ${ms(percentile(saves, 99))}`);

  try {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
    const loads = [];
    const inPage = [];  // from the page's navigation start, as the page's own clock tells it
    let shipped = 0;
    for (let i = 0; i < 10; i += 1) {
      const page = await browser.newPage();
      await lab.authorize(page.context());
      const bodies = [];
      page.on('response', (r) => {
        if (!r.url().includes('/api/')) bodies.push(r.body().then((b) => b.length, () => 0));
      });
      const start = performance.now();
      await page.goto(lab.origin);
      await page.locator('[data-terminal]').nth(11).waitFor();
      loads.push(performance.now() - start);
      inPage.push(await page.evaluate(() => performance.now()));
      shipped = (await Promise.all(bodies)).reduce((a, b) => a + b, 0);
      await page.close();
    }
    await browser.close();
    console.log(`page load to 12 terminals drawn (10 loads)        p50 ${ms(percentile(loads, 50))}  max ${ms(Math.max(...loads))} (driver's clock)`);
    console.log(`  the same on the page's clock (navigation start)  p50 ${ms(percentile(inPage, 50))}  max ${ms(Math.max(...inPage))}`);
    console.log(`bytes shipped by the dashboard page (uncompressed) ${shipped}`);
  } catch (error) {
    console.log(`page timing skipped: ${error.message}`);
  }
  const staticDir = path.join(root, 'resources/static');
  const files = fs.readdirSync(staticDir).map((f) => [f, fs.statSync(path.join(staticDir, f)).size]);
  console.log(`page files: ${files.map(([f, s]) => `${f} ${s}`).join(', ')}; total ${files.reduce((a, [, s]) => a + s, 0)} bytes`);
} finally {
  await lab.stop();
}
