// The README's pictures, taken from `make demo`: scripts/demo runs Korvane with its simulated
// terminals, a few alerts make a trader's morning, and Chromium (with the emoji font that
// scripts/bootstrap installs) photographs the dashboard and the log page into docs/.
//   node tests/browser/screenshots.mjs [output folder]    (KORVANE_BIN_DIR: the built programs)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { freePort, sleep, waitFor } from './korvane.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const out = path.resolve(process.argv[2] || path.join(root, 'docs'));
const binDir = process.env.KORVANE_BIN_DIR || path.join(root, 'build/bin');
const SECRET = 'demo-secret';

if (!fs.existsSync('/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf')) {
  console.error('screenshots: the emoji font is missing: run scripts/bootstrap (fonts-noto-color-emoji)');
  process.exit(1);
}

const port = await freePort();
const origin = `http://127.0.0.1:${port}`;
const demo = spawn(path.join(root, 'scripts/demo'), [], {
  env: { ...process.env, PORT: String(port), KORVANE_BIN_DIR: binDir },
  stdio: ['ignore', 'pipe', 'inherit'],
});
let printed = '';
demo.stdout.on('data', (chunk) => { printed += chunk; });
const demoEnded = new Promise((resolve) => demo.once('exit', resolve));

// The dashboard key scripts/demo's Korvane made (printed with the dashboard's address).
const dashboardKey = () => /\?key=([A-Za-z0-9]+)/.exec(printed)[1];

async function api(pathName, body, method = 'POST') {
  const init = { method, headers: { 'X-Korvane-Request': '1', Authorization: `Bearer ${dashboardKey()}` } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const response = await fetch(`${origin}${pathName}`, init);
  return response.json().catch(() => null);
}

let browser;
try {
  await waitFor(() => printed.includes('Orders as they arrive'), { timeout: 90000, message: 'the demo to be ready' });
  const terminals = await api('/api/terminals', undefined, 'GET');
  const mt5 = terminals.filter((t) => !t.id.startsWith('nt8_'));
  // Settings a trader would have: a prop account sized adaptively with a ceiling, a daily loss
  // limit, and the NinjaTrader account on micro contracts; the public address of a tunnel.
  await api('/api/config', {
    accounts: {
      7700123: { risk_mode: 'adaptive', adaptive_base_lot: 0.5, max_lot: 2, max_daily_loss: 5000, prop_max_total_loss: 10000, prop_initial_balance: 100000 },
      5012345: { lot_mode: 'fixed', lot_value: 0.2, max_daily_loss: 300 },
      'APX-20931-07': { lot_value: 2, nt8_contract_mode: 'micro' },
    },
    public_webhook_url: 'https://korvane-marina.trycloudflare.com',
  });
  await api('/api/config', { symbol_map: { NAS100USD: 'USTEC', 'ES1!': 'US500' } });
  const alerts = [
    { action: 'BUY', symbol: 'EURUSD', sl: 1.0842, tp: 1.0921, price: 1.0868, id: 'EURUSD-0915' },
    { action: 'SELL', symbol: 'XAUUSD', sl: 2368.5, tp: 2331, price: 2352.4, id: 'XAUUSD-0931' },
    { action: 'BUY', symbol: 'ES1!', sl: 5001, tp: 5040, price: 5012.25, id: 'ES1-0947' },
    { action: 'MODIFY', symbol: 'EURUSD', sl: 1.0861, tp: 1.0921, price: 1.0889 },
    { action: 'BUY', symbol: 'NAS100USD', sl: 18120, tp: 18390, price: 18204, id: 'NAS-1002' },
    { action: 'CLOSE', symbol: 'EURUSD', id: 'EURUSD-1016' },
    { action: 'SELL', symbol: 'XAUUSD', sl: 2368.5, tp: 2331, price: 2352.4, id: 'XAUUSD-0931' },
  ];
  for (const alert of alerts) {
    await api('/webhook', { ...alert, secret: SECRET });
    await sleep(1300);
  }
  await api('/webhook', { action: 'BUY', symbol: 'EURUSD', secret: 'an-old-secret' });
  await sleep(2500);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--force-color-profile=srgb'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 1180 }, deviceScaleFactor: 1 });
  // As the tray opens it: the key becomes the page's cookie and leaves the address.
  await page.goto(`${origin}/?key=${dashboardKey()}`);
  await page.locator('[data-terminal]').nth(2).waitFor();
  await page.locator('#chart svg rect.bar').first().waitFor();
  await page.getByText('Live: connected').waitFor();
  await sleep(800);
  fs.mkdirSync(out, { recursive: true });
  await page.screenshot({ path: path.join(out, 'dashboard.png') });
  // One card opened on its two records.
  const prop = page.locator(`[data-terminal="${mt5.find((t) => t.account_info?.account_login === 7700123)?.id}"]`);
  await prop.locator('summary').click();
  await prop.screenshot({ path: path.join(out, 'card.png') });

  const logs = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await logs.goto(`${origin}/?key=${dashboardKey()}`);
  await logs.goto(`${origin}/logs`);
  await logs.locator('#log li').first().waitFor();
  // The signals' lines, with their pictographs.
  await logs.getByLabel('Search').fill('signal');
  await logs.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
  await sleep(300);
  await logs.screenshot({ path: path.join(out, 'logs.png') });
  console.log(`screenshots: ${['dashboard.png', 'card.png', 'logs.png'].map((f) => path.join(out, f)).join(', ')}`);
} finally {
  if (browser) await browser.close();
  demo.kill('SIGINT');
  await Promise.race([demoEnded, sleep(15000)]);
}
