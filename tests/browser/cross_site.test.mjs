// A page from another site, served on another loopback port (so Chromium's own private-network
// rules are not what stops it), tries to trade and to change settings while no webhook secret is
// set, and frames the dashboard: nothing changes and nothing reaches the terminal.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import { Lab, freePort, waitFor } from './korvane.mjs';

const binDir = process.env.KORVANE_BIN_DIR || path.resolve('../../build/bin');
const lab = new Lab(binDir);
const BUY = JSON.stringify({ action: 'BUY', symbol: 'EURUSD', lot: 50 });
let browser;
let evil;
let evilOrigin;

// The signal files the simulated terminal has been handed.
function signalFiles() {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name === 'tv_signal.json') found.push(fs.readFileSync(full, 'utf8'));
    }
  };
  walk(lab.dataRoot);
  return found;
}

// A webhook as TradingView's sender posts it: no browser headers, a JSON message declared as JSON.
function plainWebhook(body) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${lab.origin}/webhook`, { method: 'POST', headers: { 'Content-Type': 'application/json' } },
      (response) => { response.resume(); response.on('end', () => resolve(response.statusCode)); });
    request.on('error', reject);
    request.end(body);
  });
}

function hostilePage() {
  const webhook = `${lab.origin}/webhook`;
  const pause = `${lab.origin}/api/pause`;
  // A text/plain form whose one field spells the JSON body: name + "=" + value.
  return `<!doctype html><title>other site</title>
    <form id="trade" method="post" action="${webhook}" enctype="text/plain" target="sink">
      <input name='{"action":"BUY","symbol":"EURUSD","lot":50,"x":"' value='"}'></form>
    <form id="pause" method="post" action="${pause}" enctype="text/plain" target="sink">
      <input name='{"paused":true,"x":"' value='"}'></form>
    <iframe name="sink"></iframe>
    <iframe id="framed" src="${lab.origin}/"></iframe>
    <script>
      fetch(${JSON.stringify(webhook)}, { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(BUY)} });
      fetch(${JSON.stringify(pause)}, { method: 'POST', mode: 'no-cors', body: '{"paused":true}' });
      fetch(${JSON.stringify(pause)}, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'application/json' }, body: '{"paused":true}' });
    </script>`;
}

before(async () => {
  lab.startMt5('A', '--login', '5151');
  await lab.startKorvane([], {});
  await waitFor(async () => {
    const { body } = await lab.api('/api/terminals');
    return Array.isArray(body) && body.some((t) => t.account_info && t.status !== 'offline');
  }, { message: 'the simulated terminal to be listed' });
  const evilPort = await freePort();
  evilOrigin = `http://127.0.0.1:${evilPort}`;
  evil = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end(hostilePage()); });
  await new Promise((r) => evil.listen(evilPort, '127.0.0.1', r));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (evil) evil.close();
  await lab.stop();
});

test('a page on another site can neither trade nor pause, and cannot frame the dashboard', async () => {
  const page = await browser.newPage();
  // The trader's own browser holds the dashboard's cookie: the other site's requests carry it.
  await lab.authorize(page.context());
  const statuses = { webhook: [], pause: [] };
  page.on('response', (response) => {
    if (response.url() === `${lab.origin}/webhook`) statuses.webhook.push(response.status());
    if (response.url() === `${lab.origin}/api/pause`) statuses.pause.push(response.status());
  });
  await page.goto(`${evilOrigin}/`);
  await waitFor(() => statuses.webhook.length >= 1 && statuses.pause.length >= 1,
    { timeout: 10000, message: 'the fetch answers' });
  for (const form of ['trade', 'pause']) {
    await page.evaluate((id) => document.getElementById(id).submit(), form);
    await waitFor(() => statuses[form === 'trade' ? 'webhook' : 'pause'].length >= 2,
      { timeout: 10000, message: `the ${form} form's answer` });
  }
  // The JSON fetch needs a preflight that is never granted: it never leaves the browser. The
  // other two reach the dashboard without its cookie (a no-cors fetch and a framed form leave
  // it out: 401) or meet the origin check with it (403); either way nothing changes.
  assert.deepEqual(statuses.webhook, [403, 403]);
  assert.equal(statuses.pause.length, 2);
  assert.ok(statuses.pause.every((status) => status === 401 || status === 403), statuses.pause);

  // The dashboard refuses to be framed: the frame holds no dashboard page.
  const framed = page.frames().find((f) => f.name() !== 'sink' && f !== page.mainFrame());
  const hasDashboard = await framed.evaluate(() => !!document.getElementById('main')).catch(() => false);
  assert.equal(hasDashboard, false);
  await page.close();

  assert.notEqual((await lab.api('/api/config')).body.paused, true);
  assert.deepEqual(signalFiles(), []);
  const log = lab.logText();
  // One line a second at most per sender: the two refusals came within one.
  assert.ok(/Webhook refused \(403\) from 127\.0\.0\.1: a web browser sent it/.test(log));
  assert.ok(!log.includes('📡 Webhook signal'));

  // The road itself is open: TradingView's kind of sender reaches the terminal.
  assert.equal(await plainWebhook(BUY), 200);
  await waitFor(() => signalFiles().some((text) => text.includes('EURUSD')),
    { timeout: 10000, message: 'the plain webhook to reach the terminal' });
});

test('while no secret is set the dashboard warns, and a generated one is shown only once', async () => {
  const page = await browser.newPage();
  // The trader's own browser holds the dashboard's cookie: the other site's requests carry it.
  await lab.authorize(page.context());
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${lab.origin}/`);
  const warning = page.getByRole('alert').filter({ hasText: 'No webhook secret is set' });
  await warning.waitFor();
  await warning.getByRole('button', { name: 'Generate secret' }).click();
  const shown = page.locator('#s-secret-value');
  await waitFor(async () => (await shown.inputValue()).length === 32, { timeout: 10000, message: 'the new secret' });
  const secret = await shown.inputValue();
  assert.match(secret, /^[A-Za-z0-9]{32}$/);
  assert.equal(JSON.parse(await page.locator('#b-message').inputValue()).secret, secret);
  await warning.waitFor({ state: 'hidden' });
  assert.ok(!lab.configText().includes(secret) && !lab.logText().includes(secret));

  await page.reload();
  await page.getByText('A secret is set').waitFor();
  assert.ok(!(await page.content()).includes(secret));
  assert.equal(await page.locator('#secret-warning').isHidden(), true);
  assert.deepEqual(errors, []);
  await page.close();
});
