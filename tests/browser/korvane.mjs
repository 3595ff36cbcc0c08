// Runs the real Korvane binary with simulated MT5 terminals and NT8 strategies for the browser
// tests and the dashboard benchmark: a temporary --home and --resources, free ports.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The first of `count` consecutive free loopback ports (the NT8 sweep covers a range).
export async function freePortRun(count) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const first = await freePort();
    let ok = first + count - 1 <= 65535;
    for (let port = first + 1; ok && port < first + count; port += 1) {
      ok = await new Promise((resolve) => {
        const server = net.createServer();
        server.once('error', () => resolve(false));
        server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
      });
    }
    if (ok) return first;
  }
  throw new Error('no run of free ports found');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(probe, { timeout = 40000, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = await probe();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${message}`);
}

export class Lab {
  constructor(binDir) {
    this.binDir = path.resolve(binDir);
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-browser-'));
    this.home = path.join(this.root, 'home');
    this.resources = path.join(this.root, 'resources');
    this.dataRoot = path.join(this.root, 'mt5-data');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.dataRoot, { recursive: true });
    // The resources beside the binary (static/, symbol_maps/, ...), without the programs.
    fs.cpSync(this.binDir, this.resources, {
      recursive: true,
      filter: (src) => !/(^|\/)(korvane|korvane_unit_tests|korvane_bench|terminal64\.exe|korvane_sim_nt8|wine-prefix)$/.test(src)
        && !src.endsWith('.exe'),
    });
    this.children = [];
  }

  // A simulated MT5 terminal started from an installation folder of its own.
  startMt5(name, ...args) {
    const install = path.join(this.root, 'installs', name);
    fs.mkdirSync(install, { recursive: true });
    const exe = path.join(install, 'terminal64.exe');
    fs.copyFileSync(path.join(this.binDir, 'terminal64.exe'), exe);
    fs.chmodSync(exe, 0o755);
    return this.spawn(exe, ['--mt5-data-root', this.dataRoot, '--heartbeat-interval', '1', ...args]);
  }

  // The id Korvane gives the simulated MT5 terminal started as `name` (its installation path).
  mt5Id(name) {
    return path.join(fs.realpathSync(this.root), 'installs', name).replace(/:/g, '').replace(/[\\/]/g, '_').replace(/^_+/, '');
  }

  // A simulated NinjaTrader strategy; answers its port.
  async startNt8(account = 'Sim101', port = undefined) {
    port = port ?? await freePort();
    this.spawn(path.join(this.binDir, 'korvane_sim_nt8'), ['--port', String(port), '--account',
      account, '--balance', '50000.0', '--log', path.join(this.root, `nt8_${port}.txt`)]);
    return port;
  }

  // `samePort`: start again on the port of the last run (a page left open finds it there).
  async startKorvane(nt8Ports, config, { samePort = false } = {}) {
    // Without a configuration of the test's own, an empty secret (the program would make one).
    const configFile = path.join(this.home, 'Config', 'config.json');
    if (config || !fs.existsSync(configFile)) {
      fs.mkdirSync(path.join(this.home, 'Config'), { recursive: true });
      fs.writeFileSync(configFile, JSON.stringify(config ?? { webhook_secret: '' }));
    }
    this.nt8Ports = nt8Ports;
    if (!samePort || !this.port) this.port = await freePort();
    const args = ['--home', this.home, '--resources', this.resources, '--port', String(this.port),
      '--headless', '--no-browser', '--no-tradingview', '--no-update-check',
      '--mt5-data-root', this.dataRoot];
    if (nt8Ports.length) args.push('--nt8-ports', `${Math.min(...nt8Ports)}-${Math.max(...nt8Ports)}`);
    this.korvane = this.spawn(path.join(this.binDir, 'korvane'), args,
      { XDG_CONFIG_HOME: path.join(this.root, 'xdg') });
    this.origin = `http://127.0.0.1:${this.port}`;
    const keyFile = path.join(this.home, 'Config', 'dashboard.key');
    await waitFor(async () => {
      try {
        this.key = fs.readFileSync(keyFile, 'utf8').trim();
        return this.key.length >= 32 && (await fetch(`${this.origin}/api/version`, { headers: this.keyHeaders() })).ok;
      } catch { return false; }
    }, { timeout: 30000, message: 'Korvane to answer' });
  }

  // What a script sends to reach the dashboard's routes.
  keyHeaders() {
    return { Authorization: `Bearer ${this.key}` };
  }

  // Gives a browser context the key's cookie, as opening the dashboard from the tray does.
  async authorize(context) {
    await context.addCookies([{ name: 'korvane_key', value: this.key, url: this.origin, httpOnly: true, sameSite: 'Strict' }]);
  }

  // Ends Korvane at once (as a crash or a kill would), leaving the simulators running.
  async killKorvane() {
    const child = this.korvane;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await ended;
  }

  spawn(exe, args, env = {}) {
    const child = spawn(exe, args, { stdio: 'ignore', env: { ...process.env, ...env } });
    this.children.push(child);
    return child;
  }

  async api(pathName, { method = 'GET', body } = {}) {
    const init = { method, headers: this.keyHeaders() };
    if (method !== 'GET') init.headers['X-Korvane-Request'] = '1';
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const response = await fetch(`${this.origin}${pathName}`, init);
    const text = await response.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch { parsed = text; }
    return { status: response.status, body: parsed };
  }

  logText() {
    const file = path.join(this.home, 'Log', 'korvane.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  configText() {
    return fs.readFileSync(path.join(this.home, 'Config', 'config.json'), 'utf8');
  }

  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([ended, sleep(10000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}
