// The dashboard at the trader's desk, in headless Chromium against the real binary: what the
// page says when Korvane stops under it, close-all's outcome per terminal (failures first),
// confirmations that Enter cancels, cards that show the records, the ledger's copies and the
// held CLOSEs, the day's activity after a reload with its chart, 360 px without horizontal
// scroll, and the accessible names and live regions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { Lab, waitFor } from './korvane.mjs';

const SECRET = 'desk-secret-Yq4x';
const binDir = process.env.KORVANE_BIN_DIR || path.resolve('../../build/bin');
const lab = new Lab(binDir);
let browser;
let nt8Id;
let idA; let idB; let idC;
let simC;
const consoleErrors = [];
const expectedStatuses = new Set();

function noteConsole(where, msg) {
  if (msg.type() !== 'error') return;
  const status = /status of (\d+)/.exec(msg.text());
  if (status && expectedStatuses.has(Number(status[1]))) return;
  // Korvane stopped on purpose: the page's requests and its live stream fail (the stream's
  // failure may be reported after Korvane is back).
  if (/ERR_CONNECTION_REFUSED|ERR_FAILED|Failed to fetch|ERR_EMPTY_RESPONSE|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(msg.text())
    && lab.stoppedOnce) return;
  consoleErrors.push(`${where}: ${msg.text()}`);
}

async function openPage(pathName = '/', viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage({ viewport });
  await lab.authorize(page.context());
  page.on('console', (msg) => noteConsole(pathName, msg));
  page.on('pageerror', (error) => consoleErrors.push(`${pathName}: ${error.message}`));
  await page.goto(`${lab.origin}${pathName}`);
  return page;
}

const card = (page, id) => page.locator(`[data-terminal="${id}"]`);

async function terminal(id) {
  const { body } = await lab.api('/api/terminals');
  return Array.isArray(body) ? body.find((t) => t.id === id) : undefined;
}

// The simulators run with --id A, B, C: their data directories are named so.
function signalFile(name) {
  return path.join(lab.dataRoot, name, 'MQL5', 'Files', 'tv_signal.json');
}

before(async () => {
  idA = lab.mt5Id('A'); idB = lab.mt5Id('B'); idC = lab.mt5Id('C');
  // The copies ledger as the capture left it: a CLOSE held for A (switched off when it was
  // sent) and one for B that must be checked by hand.
  const now = Date.now();
  fs.mkdirSync(path.join(lab.home, 'Config'), { recursive: true });
  fs.writeFileSync(path.join(lab.home, 'Config', 'copies.json'), JSON.stringify({
    copies: [
      { key: 'EURUSD@77', symbol: 'FX:EURUSD', account: '77', source: 'tv_cdp', side: 'BUY', state: 'closing',
        terminals: [], first_seen_ms: now - 60000,
        held: [{ terminal: idA, reason: 'disabled', since_ms: now - 30000 }] },
      { key: 'GBPUSD@77', symbol: 'FX:GBPUSD', account: '77', source: 'tv_cdp', side: 'SELL', state: 'closing',
        terminals: [], first_seen_ms: now - 7200000,
        held: [{ terminal: idB, reason: 'offline', since_ms: now - 7000000, check_by_hand: true, why: 'not connected in time' }] },
    ],
  }));
  lab.startMt5('A', '--id', 'A', '--login', '4242', '--server', 'Pepperstone-Demo', '--name', 'Marina Costa');
  lab.startMt5('B', '--id', 'B', '--login', '5151', '--server', 'FTMO-Demo', '--name', 'Marina Costa');
  simC = lab.startMt5('C', '--id', 'C', '--login', '6161', '--server', 'ICMarketsSC-Demo', '--name', 'Marina Costa');
  const nt8Port = await lab.startNt8('APX-20931-07');
  nt8Id = `nt8_127.0.0.1_${nt8Port}`;
  await lab.startKorvane([nt8Port], { webhook_secret: SECRET, mt5_signal_gap_ms: 0 });
  await waitFor(async () => {
    const { body } = await lab.api('/api/terminals');
    return Array.isArray(body) && [idA, idB, idC, nt8Id].every((id) => body.some((t) => t.id === id && t.status === 'connected'));
  }, { message: 'the four simulated terminals to be connected' });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await lab.stop();
});

test('a card shows the account, both records, max_lot and the ledger\'s copies', async () => {
  await lab.api('/api/config', { method: 'POST', body: { accounts: { 4242: { risk_mode: 'adaptive', adaptive_base_lot: 0.2, max_lot: 1.5 } } } });
  const page = await openPage('/');
  const a = card(page, idA);
  await a.getByRole('heading', { name: 'Pepperstone-Demo · 4242' }).waitFor();
  await a.getByText(idA).waitFor();
  // The mode that sizes the orders, and the ceiling.
  await a.getByText(/Adaptive: 0\.2 lot, ×2 after 3 losses in a row/).waitFor();
  assert.match(await a.locator('.facts').textContent(), /Max lot per entry\s*1\.5/);

  // Both records, the one used now marked; the terminal's own record is saved under its id.
  await a.locator('summary').click();
  await a.getByText(/This account \(4242\) — used for orders now/).waitFor();
  await a.getByText(/This terminal — used when the terminal reports no account/).waitFor();
  const own = a.locator('form[data-record="terminals"]');
  await own.getByLabel(/^Lot — /).fill('0.7');
  await own.getByRole('button', { name: /^Save settings/ }).click();
  await a.locator('.result').getByText(/Saved\. This terminal/).waitFor();
  const stored = JSON.parse(lab.configText());
  assert.equal(stored.terminals[idA].lot_value, 0.7);
  assert.equal(stored.accounts['4242'].risk_mode, 'adaptive');
  // Success has its own style: not the error one.
  assert.equal(await a.locator('.result').getAttribute('data-state'), 'ok');

  // The held CLOSE with its buttons; B's copy to check by hand.
  const held = a.locator('.copies .held');
  await held.getByText(/CLOSE FX:EURUSD held since .*: the terminal is switched off/).waitFor();
  await card(page, idB).getByText(/Check FX:GBPUSD by hand: not connected in time/).waitFor();
  await held.getByRole('button', { name: /^Send close now — CLOSE FX:EURUSD, Pepperstone-Demo · 4242/ }).click();
  await page.locator('#confirm').getByRole('button', { name: 'Send close now' }).click();
  await a.locator('.result').getByText('Held CLOSE of FX:EURUSD: close sent.').waitFor();
  await waitFor(() => fs.existsSync(signalFile('A')) && /"CLOSE"/.test(fs.readFileSync(signalFile('A'), 'utf8')),
    { timeout: 10000, message: 'the CLOSE at A' });
  await held.waitFor({ state: 'detached' });
  await card(page, idB).getByRole('button', { name: /^Checked, remove — CLOSE FX:GBPUSD/ }).click();
  await page.locator('#confirm').getByRole('button', { name: 'Discard' }).click();
  await card(page, idB).locator('.result').getByText('Held CLOSE of FX:GBPUSD discarded.').waitFor();
  const copies = (await lab.api('/api/copies')).body.copies;
  assert.deepEqual(copies, []);
  await lab.api('/api/config', { method: 'POST', body: { accounts: { 4242: { risk_mode: 'fixed', max_lot: null } } } });
  await page.close();
});

test('close-all lists every terminal\'s outcome, failures first, and Enter cancels', async () => {
  // B cannot take a signal file; C stops and goes offline.
  const files = path.dirname(signalFile('B'));
  fs.rmSync(path.join(files, 'tv_signal.json'), { force: true });
  fs.mkdirSync(path.join(files, 'tv_signal.json'));
  simC.kill('SIGKILL');
  await waitFor(async () => (await terminal(idC))?.status === 'offline', { message: 'C to be offline' });

  const page = await openPage('/');
  await card(page, idC).getByText(/Offline: last seen \d\d:\d\d:\d\d/).waitFor();
  assert.equal(await card(page, idC).getAttribute('data-stale'), 'true');
  const closes = () => (lab.logText().match(/CLOSE ALL dispatched/g) || []).length;
  const before = closes();

  // The confirmation opens on Cancel: Enter cancels, nothing is sent.
  await page.getByRole('button', { name: 'Close all positions' }).click();
  const dialog = page.locator('#confirm');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForTimeout(500);
  assert.equal(closes(), before);
  assert.equal(await page.locator('#close-all-results').textContent(), '');

  await page.getByRole('button', { name: 'Close all positions' }).click();
  await dialog.getByRole('button', { name: 'Close all positions' }).click();
  const list = page.locator('#close-all-results li');
  await list.first().waitFor();
  const statuses = await list.evaluateAll((items) => items.map((li) => [li.dataset.status, li.textContent]));
  const rank = { error: 0, skipped: 1, closed: 2 };
  for (let i = 1; i < statuses.length; i += 1) assert.ok(rank[statuses[i - 1][0]] <= rank[statuses[i][0]], JSON.stringify(statuses));
  const line = (name) => statuses.find(([, text]) => text.includes(name));
  assert.match(line('FTMO-Demo · 5151')[1], /failed: the close could not be handed over/);
  assert.match(line('ICMarketsSC-Demo · 6161')[1], /not sent: the terminal is offline/);
  assert.match(line('Pepperstone-Demo · 4242')[1], /close sent/);
  assert.match(line('NinjaTrader · APX-20931-07')[1], /close sent/);
  assert.equal(statuses[0][0], 'error');
  assert.match(await page.locator('#close-all-results p').textContent(), /Close-all: \d+ failed, \d+ not reached, \d+ sent\./);
  assert.equal(await page.locator('#close-all-results').getAttribute('data-state'), 'error');

  // A card's own close answers on the card.
  const b = card(page, idB);
  await b.getByRole('button', { name: /^Close positions on FTMO-Demo · 5151/ }).click();
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  await b.locator('.outcomes li[data-status="error"]').waitFor();
  assert.match(await b.locator('.outcomes').textContent(), /Close positions: 1 failed, 0 not reached, 0 sent\.|Close positions: No terminal was reached/);
  fs.rmdirSync(path.join(files, 'tv_signal.json'));
  await page.close();
});

test('the day\'s signals survive a reload, with the counts and the chart', async () => {
  const page = await openPage('/');
  await page.getByText('Live: connected').waitFor();
  const send = (body) => lab.api('/webhook', { method: 'POST', body: { secret: SECRET, ...body } });
  assert.equal((await send({ action: 'BUY', symbol: 'XAUUSD', sl: 2300, price: 2350 })).status, 200);
  assert.equal((await send({ action: 'SELL', symbol: 'EURUSD', id: 'desk-dup-1' })).status, 200);
  assert.equal((await send({ action: 'SELL', symbol: 'EURUSD', id: 'desk-dup-1' })).body.status, 'duplicate');
  expectedStatuses.add(401);
  assert.equal((await lab.api('/webhook', { method: 'POST', body: { action: 'BUY', symbol: 'EURUSD', secret: 'nope' } })).status, 401);
  await page.locator('#activity .signal').getByText('BUY XAUUSD').waitFor();
  await waitFor(async () => Number(await page.locator('[data-count="duplicates"] dd').textContent()) >= 1,
    { timeout: 10000, message: 'the duplicate counted' });

  const activity = (await lab.api('/api/activity')).body;
  assert.ok(activity.counts.signals >= 2 && activity.counts.refused >= 1 && activity.counts.duplicates === 1, JSON.stringify(activity.counts));
  assert.ok(activity.dispatch_ms.length >= 2);

  await page.reload();
  await page.locator('#activity .signal').getByText('BUY XAUUSD').waitFor();
  await page.locator('#activity .refused').getByText(/401/).first().waitFor();
  assert.equal(await page.locator('[data-count="signals"] dd').textContent(), String(activity.counts.signals));
  const bars = page.locator('#chart svg rect.bar');
  await bars.first().waitFor();
  assert.equal(await bars.count(), activity.dispatch_ms.length);
  assert.match(await page.locator('#chart svg').getAttribute('aria-label'), /median [\d.]+ ms, slowest [\d.]+ ms/);
  // The feed is a live region only for what happens after the page opened.
  assert.equal(await page.locator('#activity').getAttribute('aria-live'), 'polite');
  expectedStatuses.delete(401);
  await page.close();
});

test('the alert builder takes the public address and a just-generated secret', async () => {
  const page = await openPage('/');
  await page.getByText(/TradingView sends webhooks only to public addresses on ports 80 and 443/).waitFor();
  await page.locator('#b-url-note').getByText(/No public address saved/).waitFor();
  await page.getByLabel('Public HTTPS address of the webhook').fill('https://desk-demo.trycloudflare.com');
  await page.getByRole('button', { name: 'Save address' }).click();
  await page.locator('#s-public-err').getByText(/Saved: the address to paste is https:\/\/desk-demo\.trycloudflare\.com\/webhook/).waitFor();
  assert.equal(await page.locator('#b-url').textContent(), 'https://desk-demo.trycloudflare.com/webhook');
  assert.equal(JSON.parse(lab.configText()).public_webhook_url, 'https://desk-demo.trycloudflare.com');
  // A generated secret goes into the message at once.
  await page.locator('#f-secret').getByRole('button', { name: 'Generate secret' }).click();
  await page.locator('#confirm').getByRole('button', { name: 'Confirm' }).click();
  await page.getByText(/The message carries the secret you just generated/).waitFor();
  const secret = await page.locator('#s-secret-value').inputValue();
  assert.equal(secret.length, 32);
  assert.equal(JSON.parse(await page.locator('#b-message').inputValue()).secret, secret);
  await lab.api('/api/config', { method: 'POST', body: { webhook_secret: SECRET } });
  await page.close();
});

test('an import asks first and names the backup it keeps', async () => {
  const page = await openPage('/');
  const doc = JSON.parse(lab.configText());
  await page.getByLabel('Configuration file to import').setInputFiles({
    name: 'desk.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)),
  });
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('#confirm-text').getByText(/Replace the whole configuration with “desk\.json”\? The current one is kept as Config\/config\.json\.before-import\./).waitFor();
  await page.keyboard.press('Escape');
  assert.ok(!fs.existsSync(path.join(lab.home, 'Config', 'config.json.before-import')));
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.locator('#confirm').getByRole('button', { name: 'Import' }).click();
  await page.locator('#s-message').getByText(/the previous one is kept as Config\/config\.json\.before-import/).waitFor();
  assert.equal(await page.locator('#s-message').getAttribute('data-state'), 'ok');
  assert.ok(fs.existsSync(path.join(lab.home, 'Config', 'config.json.before-import')));
  await page.close();
});

test('the layout holds at 360 px without horizontal scroll', async () => {
  for (const pathName of ['/', '/logs']) {
    const page = await openPage(pathName, { width: 360, height: 740 });
    if (pathName === '/') {
      await page.locator('[data-terminal]').first().waitFor();
      for (const summary of await page.locator('[data-terminal] summary').all()) await summary.click();
      await page.locator('#chart svg, #chart .empty').first().waitFor();
    } else {
      await page.locator('#log li').first().waitFor();
    }
    const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(scroll <= client, `${pathName}: ${scroll} > ${client}`);
    await page.close();
  }
});

test('accessible names include the terminal and live regions speak only of changes', async () => {
  const page = await openPage('/');
  await page.locator('[data-terminal]').nth(3).waitFor();
  await page.getByText('Live: connected').waitFor();
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  const controls = nodes.filter((n) => !n.ignored && ['button', 'checkbox', 'textbox', 'combobox', 'spinbutton', 'switch', 'link', 'searchbox'].includes(n.role?.value));
  const nameless = controls.filter((n) => !String(n.name?.value || '').trim());
  assert.deepEqual(nameless.map((n) => n.role.value), []);
  const names = (pattern) => controls.map((n) => String(n.name.value)).filter((n) => pattern.test(n));
  const enabled = names(/^Enabled/);
  assert.ok(enabled.length >= 4);
  assert.equal(new Set(enabled).size, enabled.length, JSON.stringify(enabled));
  assert.ok(enabled.includes('Enabled — Pepperstone-Demo · 4242'), JSON.stringify(enabled));
  const closeButtons = names(/^Close positions/);
  assert.equal(new Set(closeButtons).size, closeButtons.length);
  assert.ok(closeButtons.includes('Close positions on NinjaTrader · APX-20931-07'), JSON.stringify(closeButtons));

  // No live region is display:none (an empty one is visually hidden), and while nothing
  // happens none of them changes although the page refreshes its data every few seconds.
  const hiddenRegions = await page.evaluate(() => [...document.querySelectorAll('[aria-live], [role="status"], [role="alert"], [role="log"]')]
    .filter((n) => !n.closest('[hidden]') && getComputedStyle(n).display === 'none').map((n) => n.id || n.className));
  assert.deepEqual(hiddenRegions, []);
  await page.evaluate(() => {
    window.liveChanges = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) window.liveChanges.push((r.target.closest?.('[aria-live],[role]') || r.target.parentElement)?.id || '?');
    });
    for (const region of document.querySelectorAll('[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]')) {
      observer.observe(region, { childList: true, characterData: true, subtree: true });
    }
  });
  await page.waitForTimeout(7000);
  assert.deepEqual(await page.evaluate(() => window.liveChanges), []);
  await page.close();
});

test('Korvane stopped under an open page: a banner, the controls disabled, nothing claimed sent', async () => {
  const page = await openPage('/');
  await page.locator(`[data-terminal="${idA}"]`).waitFor();
  await page.getByText('Live: connected').waitFor();

  // A close-all whose request Korvane never answers says nothing was sent.
  await page.route('**/api/close_all', (route) => route.abort('connectionrefused'));
  lab.stoppedOnce = true;
  await page.getByRole('button', { name: 'Close all positions' }).click();
  await page.locator('#confirm').getByRole('button', { name: 'Close all positions' }).click();
  await page.locator('#close-all-results').getByText('Korvane is not answering — nothing was sent.').waitFor();
  assert.doesNotMatch(await page.locator('#close-all-results').textContent(), /close sent|\d+ sent/);
  await page.unroute('**/api/close_all');

  await lab.killKorvane();
  const banner = page.getByRole('alert').filter({ hasText: 'Korvane is not answering — nothing was sent' });
  await banner.waitFor({ timeout: 10000 });
  assert.equal(await page.getByRole('button', { name: 'Close all positions' }).isDisabled(), true);
  assert.equal(await card(page, idA).getByRole('button', { name: /^Close positions/ }).isDisabled(), true);
  await card(page, idA).getByText(/Not current: last update \d\d:\d\d:\d\d/).waitFor();
  assert.equal(await card(page, idA).getAttribute('data-stale'), 'true');

  // Back on its port: the banner goes and the controls return.
  await lab.startKorvane(lab.nt8Ports, undefined, { samePort: true });
  await waitFor(async () => (await page.locator('#offline-banner').textContent()) === '', { timeout: 20000, message: 'the banner to go' });
  await waitFor(async () => !(await page.getByRole('button', { name: 'Close all positions' }).isDisabled()), { timeout: 20000, message: 'the controls back' });
  await waitFor(async () => (await card(page, idA).getAttribute('data-stale')) === 'false', { timeout: 20000, message: 'the card current again' });
  await page.close();
});

test('no page wrote a console error', () => {
  assert.deepEqual(consoleErrors, []);
});
