// The dashboard pages in headless Chromium against the real binary with simulated terminals.
// KORVANE_BIN_DIR names the built program's folder; KORVANE_SCREENSHOTS, when set, a folder for
// the pictures of both pages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { Lab, freePort, waitFor } from './korvane.mjs';

const SECRET = 'br0wser-secret-Zq7';
const binDir = process.env.KORVANE_BIN_DIR || path.resolve('../../build/bin');
const lab = new Lab(binDir);
let browser;
let nt8Id;
const consoleErrors = [];
// Statuses a test provokes on purpose: Chromium reports each such answer as a console error.
const expectedStatuses = new Set();

function noteConsole(where, msg) {
  if (msg.type() !== 'error') return;
  const status = /status of (\d+)/.exec(msg.text());
  if (status && expectedStatuses.has(Number(status[1]))) return;
  consoleErrors.push(`${where}: ${msg.text()}`);
}

async function openPage(pathName = '/') {
  const page = await browser.newPage({ acceptDownloads: true });
  await lab.authorize(page.context());
  page.on('console', (msg) => noteConsole(pathName, msg));
  page.on('pageerror', (error) => consoleErrors.push(`${pathName}: ${error.message}`));
  await page.goto(`${lab.origin}${pathName}`);
  return page;
}

before(async () => {
  lab.startMt5('A', '--login', '4242');
  const nt8Port = await lab.startNt8();
  nt8Id = `nt8_127.0.0.1_${nt8Port}`;
  await lab.startKorvane([nt8Port], { webhook_secret: SECRET });
  await waitFor(async () => {
    const { body } = await lab.api('/api/terminals');
    // At least ours: simulated terminals of other runs on this machine may be found too.
    return Array.isArray(body) && body.filter((t) => t.account_info && t.status !== 'offline').length >= 2;
  }, { message: 'both simulated terminals to be listed' });
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  await lab.stop();
});

test('the tray address opens the dashboard, and without the key a page says how to open it', async () => {
  const stranger = await browser.newPage();
  const refused = await stranger.goto(`${lab.origin}/`);
  assert.equal(refused.status(), 401);
  await stranger.getByText('Abrir Dashboard').first().waitFor();
  assert.equal(await stranger.locator('#main').count(), 0);
  await stranger.close();

  const page = await browser.newPage();
  page.on('pageerror', (error) => consoleErrors.push(`tray address: ${error.message}`));
  await page.goto(`${lab.origin}/?v=1&key=${lab.key}`);
  // The key leaves the address bar: the page is at / with the key as its cookie.
  assert.equal(new URL(page.url()).search, '');
  await page.getByRole('heading', { name: 'Terminals' }).waitFor();
  await page.getByText('Live: connected').waitFor();
  const [cookie] = await page.context().cookies();
  assert.equal(cookie.name, 'korvane_key');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');
  await page.close();
});

test('the terminal list renders and follows the stream', async () => {
  const started = Date.now();
  const page = await openPage('/');
  await page.locator('[data-terminal]').nth(1).waitFor();
  const drawnMs = Date.now() - started;
  assert.ok((await page.locator('[data-terminal]').count()) >= 2);
  await page.getByText('Live: connected').waitFor();
  const nt8Card = page.locator(`[data-terminal="${nt8Id}"]`);
  await nt8Card.getByText('Sim101').first().waitFor();

  // A signal shows in the activity feed with each terminal's timing, and the list follows it.
  await lab.api('/api/config', { method: 'POST', body: { accounts: { Sim101: { enabled: false } } } });
  const answer = await lab.api('/webhook', { method: 'POST', body: { action: 'BUY', symbol: 'EURUSD', secret: SECRET } });
  assert.equal(answer.status, 200);
  const item = page.locator('#activity .signal').first();
  await item.getByText(/BUY/).first().waitFor();
  await item.getByText(/ms/).first().waitFor();
  await nt8Card.getByText(/Disabled/).waitFor();
  assert.equal(await nt8Card.getByLabel('Enabled').isChecked(), false);

  // A refused webhook shows its reason, never its body.
  await lab.api('/webhook', { method: 'POST', body: { action: 'BUY', symbol: 'EURUSD', secret: 'wrong-guess' } });
  await page.locator('#activity .refused').getByText(/401/).waitFor();
  assert.ok(!(await page.content()).includes('wrong-guess'));
  await lab.api('/api/config', { method: 'POST', body: { accounts: { Sim101: { enabled: true } } } });
  console.log(`page load to terminal list drawn: ${drawnMs} ms`);

  const shots = process.env.KORVANE_SCREENSHOTS;
  if (shots) {
    await page.getByText(/Enabled/).first().waitFor();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.screenshot({ path: path.join(shots, 'dashboard.png'), fullPage: false });
    const logs = await openPage('/logs');
    await logs.locator('#log li').first().waitFor();
    await logs.setViewportSize({ width: 1280, height: 700 });
    await logs.evaluate(() => window.scrollTo(0, 0));
    await logs.screenshot({ path: path.join(shots, 'logs.png') });
    await logs.close();
  }
  await page.close();
});

test('a settings change is saved and survives a reload', async () => {
  const page = await openPage('/');
  const card = page.locator(`[data-terminal="${nt8Id}"]`);
  await card.locator('summary').click();
  // The strategy reports its account: the account's record is the one its orders use.
  const form = card.locator('form[data-record="accounts"]');
  const lot = form.getByLabel(/^Lot — /);
  await lot.fill('-1');
  await form.getByRole('button', { name: /^Save settings/ }).click();
  await form.getByText(/a number of at least 0/).waitFor();
  await lot.fill('2.5');
  await form.getByLabel(/^NT8 contracts/).selectOption('micro');
  await form.getByLabel(/^Symbol map/).selectOption('example_broker.csv');
  await form.getByLabel(/Max lot per entry/).fill('3');
  await form.getByRole('button', { name: /^Save settings/ }).click();
  await card.locator('.result').getByText('Saved.').waitFor();
  const stored = JSON.parse(lab.configText()).accounts.Sim101;
  assert.equal(stored.lot_value, 2.5);
  assert.equal(stored.max_lot, 3);
  assert.equal(stored.nt8_contract_mode, 'micro');
  assert.equal(stored.symbol_map_file, 'example_broker.csv');

  await page.reload();
  const again = page.locator(`[data-terminal="${nt8Id}"]`);
  await again.locator('summary').click();
  const saved = again.locator('form[data-record="accounts"]');
  await waitFor(async () => (await saved.getByLabel(/^Lot — /).inputValue()) === '2.5',
    { timeout: 10000, message: 'the saved lot after a reload' });
  assert.equal(await saved.getByLabel(/^NT8 contracts/).inputValue(), 'micro');
  assert.equal(await saved.getByLabel(/Max lot per entry/).inputValue(), '3');
  // Emptied, the ceiling is removed.
  await saved.getByLabel(/Max lot per entry/).fill('');
  await saved.getByRole('button', { name: /^Save settings/ }).click();
  await again.locator('.result').getByText('Saved.').waitFor();
  assert.equal(JSON.parse(lab.configText()).accounts.Sim101.max_lot, null);
  await page.close();
});

test('the start-with-Windows switch writes and removes the log-on entry', async () => {
  const entry = path.join(lab.root, 'xdg', 'autostart', 'korvane.desktop');
  const page = await openPage('/');
  const toggle = page.getByRole('switch', { name: 'Start with Windows' });
  await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'false',
    { timeout: 10000, message: 'the switch to show the entry missing' });
  await toggle.click();
  await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'true',
    { timeout: 10000, message: 'the switch on' });
  assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=".*korvane"$/m);
  await toggle.click();
  await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'false',
    { timeout: 10000, message: 'the switch off' });
  assert.equal(fs.existsSync(entry), false);
  await page.close();
});

test('the secret field never shows its value and the export leaves it out', async () => {
  const page = await openPage('/');
  const field = page.getByLabel('Webhook secret');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.equal(await field.inputValue(), '');
  const fresh = 'n3w-s3cret-value-42';
  await field.fill(fresh);
  await page.getByRole('button', { name: 'Save secret' }).click();
  await page.locator('#s-message').getByText('Saved.').waitFor();
  assert.equal(await field.inputValue(), '');
  await page.reload();
  await page.getByText('A secret is set').waitFor();
  assert.equal(await page.getByLabel('Webhook secret').inputValue(), '');
  const html = await page.content();
  assert.ok(!html.includes(fresh) && !html.includes(SECRET));

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Export' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'korvane_config.json');
  const exported = fs.readFileSync(await download.path(), 'utf8');
  const doc = JSON.parse(exported);
  assert.ok(!('webhook_secret' in doc) && !('tv_session_id' in doc));
  assert.ok(!exported.includes(fresh));
  assert.equal(doc.accounts.Sim101.lot_value, 2.5);
  // Restore the secret the other tests send.
  await lab.api('/api/config', { method: 'POST', body: { webhook_secret: SECRET } });
  await page.close();
});

test('importing an array shows the error and changes nothing', async () => {
  const before = lab.configText();
  const page = await openPage('/');
  await page.getByLabel('Configuration file to import').setInputFiles({
    name: 'array.json', mimeType: 'application/json', buffer: Buffer.from('[1, 2, 3]'),
  });
  expectedStatuses.add(400);
  try {
    // The dry run that prepares the confirmation refuses the file before anything is asked.
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.locator('#s-message').getByText('the file does not hold a JSON object').waitFor();
    assert.equal(await page.locator('#confirm').isVisible(), false);
  } finally {
    expectedStatuses.delete(400);
  }
  assert.equal(lab.configText(), before);
  await page.close();
});

test('the alert builder validates, counts and previews', async () => {
  const page = await openPage('/');
  const copy = page.getByRole('button', { name: 'Copy message' });
  assert.equal(await copy.isDisabled(), false);
  await page.getByLabel('Stop loss').fill('abc');
  assert.equal(await copy.isDisabled(), true);
  await page.getByLabel('Stop loss').fill('{{plot_0}}');
  await page.getByLabel('Lot (empty').fill('0.5');
  assert.equal(await copy.isDisabled(), false);
  const message = JSON.parse(await page.locator('#b-message').inputValue());
  assert.deepEqual(message, { action: 'BUY', symbol: '{{ticker}}', sl: '{{plot_0}}', price: '{{close}}', lot: 0.5, secret: 'YOUR_WEBHOOK_SECRET' });
  await page.getByText(/characters: limit 4,000/).waitFor();
  const sentBefore = fs.readdirSync(lab.root).filter((f) => f.startsWith('nt8_')).map((f) => fs.readFileSync(path.join(lab.root, f), 'utf8')).join();
  await page.getByRole('button', { name: 'Dry run' }).click();
  await page.locator('#b-preview-out pre').first().waitFor();
  assert.match(await page.locator('#b-preview-out').textContent(), /would send/);
  const sentAfter = fs.readdirSync(lab.root).filter((f) => f.startsWith('nt8_')).map((f) => fs.readFileSync(path.join(lab.root, f), 'utf8')).join();
  assert.equal(sentAfter, sentBefore);
  await page.close();
});

test('a page on another origin cannot close positions', async () => {
  const before = (lab.logText().match(/CLOSE ALL dispatched/g) || []).length;
  const evilPort = await freePort();
  const target = `${lab.origin}/api/close_all`;
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>other</title>
      <form id="f" method="post" action="${target}"></form>
      <script>fetch(${JSON.stringify(target)}, {method: 'POST', mode: 'no-cors'});</script>`);
  });
  await new Promise((r) => server.listen(evilPort, '127.0.0.1', r));
  const page = await browser.newPage();
  // The trader's own browser holds the dashboard's cookie. A no-cors fetch leaves it out (401);
  // the form's navigation carries it and meets the origin check (403).
  await lab.authorize(page.context());
  try {
    const statuses = [];
    page.on('response', (response) => { if (response.url() === target) statuses.push(response.status()); });
    await page.goto(`http://127.0.0.1:${evilPort}/`);
    await waitFor(() => statuses.length >= 1, { timeout: 10000, message: 'the fetch answer' });
    const [navigation] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('f').submit())]);
    assert.equal(navigation.status(), 403);
    assert.deepEqual(statuses, [401, 403]);
  } finally {
    await page.close();
    server.close();
  }
  assert.equal((lab.logText().match(/CLOSE ALL dispatched/g) || []).length, before);
});

test('the logs page filters, searches and pauses', async () => {
  const page = await openPage('/logs');
  await page.getByText('Live: connected').waitFor();
  await page.locator('#log li').first().waitFor();
  await lab.api('/api/log', { method: 'POST', body: { level: 'INFO', msg: 'marker-7f3e' } });
  await page.locator('#log li').getByText(/marker-7f3e/).waitFor();
  await page.getByLabel('Search').fill('MARKER-7f3e');
  await waitFor(async () => (await page.locator('#log li').count()) === 1, { timeout: 5000, message: 'one line found' });
  assert.match(await page.locator('#log li').first().textContent(), /\[korvane\.frontend\] INFO: 🌐 \[JS\] marker-7f3e/);
  await page.getByLabel('Search').fill('');
  await page.getByRole('button', { name: 'Pause' }).click();
  const shown = await page.locator('#log li').count();
  await lab.api('/api/log', { method: 'POST', body: { level: 'WARNING', msg: 'while paused' } });
  await page.getByText(/new while paused/).waitFor();
  assert.equal(await page.locator('#log li').count(), shown);
  await page.getByRole('button', { name: 'Resume' }).click();
  await page.locator('#log li').getByText(/while paused/).waitFor();
  await page.getByLabel('Level').selectOption('ERROR');
  assert.equal(await page.locator('#log li', { hasText: 'while paused' }).count(), 0);
  await page.close();
});

test('Brazilian Portuguese follows the browser language', async () => {
  const context = await browser.newContext({ locale: 'pt-BR' });
  await lab.authorize(context);
  const page = await context.newPage();
  page.on('console', (msg) => noteConsole('pt', msg));
  await page.goto(`${lab.origin}/`);
  await page.getByRole('heading', { name: 'Terminais' }).waitFor();
  assert.equal(await page.locator('html').getAttribute('lang'), 'pt-BR');
  await context.close();
});

test('no page wrote a console error', () => {
  assert.deepEqual(consoleErrors, []);
});
