#!/usr/bin/env python3
"""Load driver of the webhook (loopback only, bounded loops), printed as one table.

Runs the real binary with simulated MT5 terminals (terminal64.exe with its EA) and two
simulated NinjaTrader strategies, and beside it a Flask service doing the same work per
webhook (bench/tools/flask_webhook.py: parse, one signal file per terminal, trade-log lines;
Debian's python3-flask; the NT8 strategies' lines stand there as two more signal files), then
prints:

- the server's CPU per webhook to 10 MT5 + 2 NT8 (user and system time of the Korvane
  process, every thread, over back-to-back webhooks on new connections);
- the round trip from a Python client with one new connection per request, as TradingView
  makes them (connect, request, whole answer), median and p99: with 1 MT5 terminal, then with
  10 MT5 + 2 NT8 side by side with the Flask service (rounds taken in turn, in the same run),
  and the ratio of the medians;
- the same for alerts that come apart, each after the MT5 signal gap has passed (the paced
  road's first-signal case);
- wrk (Debian's wrk) with 8 and with 64 keep-alive connections: webhooks per second, p50/p99;
- whether every trade-log line and every NinjaTrader line arrived.

The back-to-back rows run with mt5_signal_gap_ms 0: a burst of hundreds of signals to one MT5
terminal is not what the gap is for (it would queue them).
"""
import argparse
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from service_load import dashboard_key

SECRET = "bench-secret-5d1c"
SYMBOL = "EURUSD"
NT8_STRATEGIES = 2
FLASK_SERVICE = Path(__file__).resolve().parent / "tools" / "flask_webhook.py"
DEBIAN_PYTHON = "/usr/bin/python3"  # where Debian's python3-flask is


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_pair(count):
    """The first of `count` consecutive free loopback ports (the NT8 sweep covers a range),
    below the ephemeral range: a run of wrk leaves tens of thousands of client ports there in
    TIME_WAIT, where a simulator could not listen."""
    rng = random.Random()
    for _ in range(200):
        first = rng.randrange(20000, 32000)
        try:
            for port in range(first, first + count):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
    sys.exit("no run of free ports found")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def terminal_id(install_dir):
    return str(install_dir).replace("/", "_").replace(":", "").strip("_")


def other_terminals():
    """Ids of terminal64.exe processes already running on this machine: Korvane's process scan
    sees them too, and the benchmark disables them rather than write orders into their folders."""
    ids = []
    for entry in Path("/proc").iterdir():
        try:
            exe = Path(os.readlink(entry / "exe"))
        except OSError:
            continue
        if exe.name.lower() in ("terminal64.exe", "terminal.exe"):
            ids.append(terminal_id(exe.parent))
    return ids


def request_bytes(port, method, path, body, key=None):
    data = json.dumps(body).encode() if body is not None else b""
    authorization = f"Authorization: Bearer {key}\r\n" if key else ""
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
            f"X-Korvane-Request: 1\r\n{authorization}Connection: close\r\n\r\n")
    return head.encode() + data


def alert_body(action):
    return {"action": action, "symbol": SYMBOL, "lot": 1, "price": 1.09, "sl": 1.08, "tp": 1.1,
            "secret": SECRET}


def cpu_seconds(pid):
    """User and system time of every thread of process `pid` so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def exchange(port, raw):
    """One request on a new connection: (status, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


class Bench:
    def __init__(self, bin_dir, heartbeat_interval, korvane_exe=None):
        self.bin_dir = Path(bin_dir).resolve()
        self.korvane_exe = Path(korvane_exe).resolve() if korvane_exe else self.bin_dir / "korvane"
        self.work = Path(tempfile.mkdtemp(prefix="korvane-webhook-bench-"))
        self.home = self.work / "home"
        self.resources = self.work / "resources"
        self.data_root = self.work / "mt5-data"
        self.heartbeat_interval = heartbeat_interval
        self.port = free_port()
        self.procs = []
        self.mt5_ids = []
        self.nt8_ids = []
        self.nt8_lines = self.work / "nt8_lines.txt"
        self.sent = 0  # webhooks answered 200
        self.dispatched = 0  # terminals those answers name as dispatched
        self.bodies = [request_bytes(self.port, "POST", "/webhook", alert_body(action))
                       for action in ("BUY", "CLOSE")]
        self.lock = threading.Lock()

    def spawn(self, cmd, **kw):
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def start_mt5(self, count):
        for _ in range(count):
            install = self.work / "installs" / f"T{len(self.mt5_ids):02d}"
            install.mkdir(parents=True)
            shutil.copy2(self.bin_dir / "terminal64.exe", install / "terminal64.exe")
            self.spawn([str(install / "terminal64.exe"), "--mt5-data-root", str(self.data_root),
                        "--login", str(7000 + len(self.mt5_ids)), "--balance", "100000",
                        "--heartbeat-interval", str(self.heartbeat_interval)])
            self.mt5_ids.append(terminal_id(install.resolve()))

    def start_nt8(self, first_port):
        for port in range(first_port, first_port + NT8_STRATEGIES):
            self.spawn([str(self.bin_dir / "korvane_sim_nt8"), "--port", str(port),
                        "--account", f"Sim{port}", "--balance", "50000.0",
                        "--log", str(self.nt8_lines)])
            self.nt8_ids.append(f"nt8_127.0.0.1_{port}")

    def start_korvane(self, nt8_first):
        self.home.mkdir()
        (self.home / "Config").mkdir()
        # Plain text: Korvane seals the secret when it first saves the file.
        others = {tid: {"enabled": False} for tid in other_terminals()}
        self.others = len(others)
        (self.home / "Config" / "config.json").write_text(
            json.dumps({"webhook_secret": SECRET, "mt5_signal_gap_ms": 0, "terminals": others}),
            encoding="utf-8")
        shutil.copytree(self.bin_dir, self.resources,
                        ignore=lambda d, names: [n for n in names if (Path(d) / n).is_file()
                                                 and (n.endswith((".exe", ".dll")) or n in (
                                                     "korvane", "korvane_unit_tests",
                                                     "korvane_bench", "korvane_sim_nt8"))])
        self.data_root.mkdir(exist_ok=True)
        cmd = [str(self.korvane_exe), "--home", str(self.home),
               "--resources", str(self.resources), "--port", str(self.port), "--headless",
               "--no-browser", "--no-tradingview", "--no-update-check",
               "--mt5-data-root", str(self.data_root),
               "--nt8-ports", f"{nt8_first}-{nt8_first + NT8_STRATEGIES - 1}"]
        self.korvane = self.spawn(cmd, env=dict(os.environ, XDG_CONFIG_HOME=str(self.work / "xdg")))

    def wait_known(self, timeout=60):
        """Until a close to each terminal reaches it (close-all names the terminals it knows)."""
        deadline = time.monotonic() + timeout
        waiting = list(self.mt5_ids + self.nt8_ids)
        while waiting:
            if self.korvane.poll() is not None:
                sys.exit(f"Korvane ended with {self.korvane.returncode}")
            if time.monotonic() > deadline:
                sys.exit(f"terminals not found: {waiting}")
            try:
                status, body = exchange(self.port, request_bytes(
                    self.port, "POST", f"/api/close_all/{waiting[0]}", None,
                    dashboard_key(self.home)))
                if status == 200 and json.loads(body)["results"]:
                    waiting.pop(0)
                    continue
            except (OSError, ValueError):
                pass
            time.sleep(0.2)

    def webhook(self, i):
        """Sends webhook number i (BUY and CLOSE alternate); answers the round trip in ms."""
        raw = self.bodies[i % 2]
        started = time.perf_counter()
        status, body = exchange(self.port, raw)
        elapsed = (time.perf_counter() - started) * 1000
        if status != 200:
            raise RuntimeError(f"webhook answered {status}: {body[:200]!r}")
        results = json.loads(body)["results"]
        dispatched = sum(1 for r in results if r["status"] == "dispatched")
        ours = set(self.mt5_ids + self.nt8_ids)
        reached = ours & {r["terminal"] for r in results if r["status"] == "dispatched"}
        if reached != ours:
            raise RuntimeError(f"not dispatched to {sorted(ours - reached)}: {results}")
        with self.lock:
            self.sent += 1
            self.dispatched += dispatched
        return elapsed

    def round_trips(self, samples, warmup=20, apart_s=0.0):
        for i in range(warmup):
            self.webhook(i)
            time.sleep(apart_s)
        times = []
        for i in range(samples):
            times.append(self.webhook(i))
            time.sleep(apart_s)
        return times

    def set_signal_gap(self, gap_ms):
        """Changes mt5_signal_gap_ms in the running Korvane's configuration file."""
        path = self.home / "Config" / "config.json"
        config = json.loads(path.read_text(encoding="utf-8"))
        config["mt5_signal_gap_ms"] = gap_ms
        tmp = path.with_suffix(".bench-tmp")
        tmp.write_text(json.dumps(config, indent=2), encoding="utf-8")
        os.replace(tmp, path)
        time.sleep(1.1)  # Korvane reads the setting again at most once a second

    def trade_log_counts(self):
        counts = {"SIGNAL": 0, "DISPATCH": 0}
        for path in (self.home / "logs").glob("trades_*.jsonl"):
            for line in path.read_text(encoding="utf-8").splitlines():
                if line:
                    event = json.loads(line)["event"]
                    if event in counts:
                        counts[event] += 1
        return counts

    def nt8_order_lines(self):
        if not self.nt8_lines.exists():
            return 0
        return sum(1 for l in self.nt8_lines.read_text(encoding="utf-8").splitlines()
                   if l.split(",")[1:2] == [SYMBOL])

    def wait_nt8_lines(self, wanted, timeout):
        deadline = time.monotonic() + timeout
        while (got := self.nt8_order_lines()) < wanted and time.monotonic() < deadline:
            time.sleep(0.2)
        return got

    def stop(self):
        for proc in reversed(self.procs):
            proc.kill()
        for proc in self.procs:
            proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


class FlaskService:
    """The Flask stand-in (bench/tools/flask_webhook.py) with `terminals` signal folders: one
    per MT5 terminal and one for each NT8 strategy's line."""

    def __init__(self, work, terminals):
        self.port = free_port()
        self.root = Path(work) / "flask"
        self.dirs = [self.root / "terminals" / f"T{n:02d}" / "MQL5" / "Files"
                     for n in range(terminals)]
        cmd = [DEBIAN_PYTHON, str(FLASK_SERVICE), "--port", str(self.port), "--secret", SECRET,
               "--log-dir", str(self.root / "logs")]
        for d in self.dirs:
            cmd += ["--files-dir", str(d)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bodies = [request_bytes(self.port, "POST", "/webhook", alert_body(action))
                       for action in ("BUY", "CLOSE")]
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                sys.exit(f"the Flask service ended with {self.proc.returncode} "
                         f"(is Debian's python3-flask installed? make bootstrap)")
            try:
                self.webhook(0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the Flask service did not answer within 30 s")
                time.sleep(0.1)

    def webhook(self, i):
        started = time.perf_counter()
        status, body = exchange(self.port, self.bodies[i % 2])
        elapsed = (time.perf_counter() - started) * 1000
        results = json.loads(body)["results"] if status == 200 else []
        if status != 200 or len(results) != len(self.dirs):
            raise RuntimeError(f"the Flask service answered {status}: {body[:200]!r}")
        return elapsed

    def signal_lines(self):
        return sum(1 for path in (self.root / "logs").glob("trades_*.jsonl")
                   for line in path.read_text(encoding="utf-8").splitlines()
                   if '"event": "SIGNAL"' in line)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


WRK_SCRIPT = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local bodies = {%s, %s}
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/webhook", nil, bodies[n %% 2 + 1])
end
"""


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def wrk_run(port, connections, seconds, work):
    """wrk with `connections` keep-alive connections for `seconds`: (answers, per second, p50 ms,
    p99 ms, answers that were not 2xx)."""
    script = Path(work) / "webhook.lua"
    script.write_text(WRK_SCRIPT % (lua_string(json.dumps(alert_body("BUY"))),
                                    lua_string(json.dumps(alert_body("CLOSE")))),
                      encoding="utf-8")
    threads = min(connections, 2)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                          "--latency", "-s", str(script), f"http://127.0.0.1:{port}/webhook"],
                         capture_output=True, text=True, timeout=seconds + 60, check=True).stdout

    def latency(label):
        m = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]

    answers = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    return {"answers": answers, "rate": rate, "p50": latency("50"), "p99": latency("99"),
            "failed": int(failed.group(1)) if failed else 0,
            "socket_errors": errors.group(0) if errors else ""}


def interleaved(samples, rounds, *clients):
    """`samples` round trips of each client, taken in `rounds` turns so that both meet the same
    moments of the machine; each client's list of times."""
    times = [[] for _ in clients]
    per_round = max(1, samples // rounds)
    i = 0
    while len(times[0]) < samples:
        for client, got in zip(clients, times):
            for _ in range(min(per_round, samples - len(got))):
                got.append(client(i))
                i += 1
    return times


def ms_pair(times):
    return f"{statistics.median(times):.3f} / {percentile(times, 99):.3f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--samples", type=int, default=600,
                        help="round trips per latency row (and of the Flask service)")
    parser.add_argument("--cpu-webhooks", type=int, default=3000,
                        help="back-to-back webhooks over which the server's CPU is measured")
    parser.add_argument("--wrk-seconds", type=int, default=8)
    parser.add_argument("--clients", type=int, nargs="+", default=[8, 64],
                        help="keep-alive connections of each wrk run")
    parser.add_argument("--terminals", type=int, default=10)
    parser.add_argument("--apart-samples", type=int, default=200,
                        help="round trips of the row of alerts that come apart")
    parser.add_argument("--apart-gap-ms", type=int, default=50,
                        help="mt5_signal_gap_ms during that row")
    parser.add_argument("--no-flask", action="store_true", help="leave out the Flask service")
    parser.add_argument("--korvane", help="the Korvane executable (default: the bin dir's), "
                                          "to compare two builds with the same simulators")
    parser.add_argument("--heartbeat-interval", type=float, default=30,
                        help="seconds between the simulated EAs' heartbeats (Korvane's limit "
                             "is 120 s)")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: make bootstrap installs it")

    bench = Bench(args.korvane_bin_dir, args.heartbeat_interval, args.korvane)
    flask = None
    rows = []  # (figure, Korvane, Flask, goal)
    failed = False
    wanted = f"{args.terminals} MT5 + {NT8_STRATEGIES} NT8"
    try:
        nt8_first = free_port_pair(NT8_STRATEGIES)
        bench.start_nt8(nt8_first)
        bench.start_mt5(1)
        bench.start_korvane(nt8_first)
        bench.wait_known()
        one = bench.round_trips(args.samples)
        rows.append((f"round trip, 1 MT5 + {NT8_STRATEGIES} NT8, p50 / p99", ms_pair(one), "", ""))

        bench.start_mt5(args.terminals - 1)
        bench.wait_known()
        bench.round_trips(50)  # warm

        # The server's CPU: back-to-back webhooks on new connections, every thread counted.
        pid = bench.korvane.pid
        before = cpu_seconds(pid)
        for i in range(args.cpu_webhooks):
            bench.webhook(i)
        time.sleep(0.2)  # what the writers do behind the answers
        cpu_ms = (cpu_seconds(pid) - before) * 1000 / args.cpu_webhooks
        rows.append((f"server CPU per webhook, {wanted}", f"{cpu_ms:.3f} ms", "",
                     "< 0.15 ms"))

        if args.no_flask:
            ten = bench.round_trips(args.samples)
            rows.append((f"Python client, new connection, {wanted}, p50 / p99", ms_pair(ten),
                         "", "p99 < 1.5 ms"))
        else:
            flask = FlaskService(bench.work, args.terminals + NT8_STRATEGIES)
            for i in range(20):
                flask.webhook(i)
            ten, flask_times = interleaved(args.samples, 10, bench.webhook, flask.webhook)
            ratio = statistics.median(flask_times) / statistics.median(ten)
            rows.append((f"Python client, new connection, {wanted}, p50 / p99", ms_pair(ten),
                         ms_pair(flask_times), "p99 < 1.5 ms"))
            rows.append(("  Flask / Korvane, medians", f"{ratio:.1f}x", "", ">= 15x"))
            flask.stop()

        # Alerts that come apart: each finds its terminals quiet and is written at once. The
        # gap is shortened so the run stays short; the path is the same as with 1000 ms.
        bench.set_signal_gap(args.apart_gap_ms)
        apart = bench.round_trips(args.apart_samples, warmup=5,
                                  apart_s=(args.apart_gap_ms + 15) / 1000)
        bench.set_signal_gap(0)
        rows.append((f"  alerts {args.apart_gap_ms + 15} ms apart (gap {args.apart_gap_ms} ms)",
                     ms_pair(apart), "", ""))

        answered_by_wrk = 0
        for clients in args.clients:
            run = wrk_run(bench.port, clients, args.wrk_seconds, bench.work)
            answered_by_wrk += run["answers"]
            note = ""
            if run["failed"] or run["socket_errors"]:
                note = f"  ({run['failed']} not 2xx; {run['socket_errors'] or 'no socket errors'})"
                failed = True
            rows.append((f"wrk, {clients} keep-alive connections, {wanted}",
                         f"{run['rate']:.0f}/s, p50 {run['p50']:.2f} / p99 {run['p99']:.2f} ms"
                         + note, "", "> 4000/s" if clients == 8 else ""))

        # Every SIGNAL line has one DISPATCH line per terminal and each NT8 strategy one command
        # line (all are written or handed over before the answer leaves; wrk may end with
        # requests still on their way, which the server completes).
        time.sleep(1.0)
        counts = bench.trade_log_counts()
        terminals = args.terminals + NT8_STRATEGIES
        python_signals = bench.sent
        wrk_signals = counts["SIGNAL"] - python_signals
        lost = (bench.dispatched + wrk_signals * terminals) - counts["DISPATCH"]
        short = answered_by_wrk - wrk_signals
        rows.append(("trade log SIGNAL / DISPATCH lines",
                     f"{counts['SIGNAL']} / {counts['DISPATCH']}"
                     f"   ({'none lost' if lost == 0 and short <= 0 else 'LOST'})", "", ""))
        wanted_nt8 = counts["SIGNAL"] * NT8_STRATEGIES
        got_nt8 = bench.wait_nt8_lines(wanted_nt8, timeout=120)
        rows.append(("NT8 command lines received",
                     f"{got_nt8}/{wanted_nt8}"
                     f"   ({'none lost' if got_nt8 == wanted_nt8 else 'MISSING'})", "", ""))
        if bench.others:
            rows.append(("other terminal64.exe processes (disabled)", str(bench.others), "", ""))
        print_table(rows, flask_column=not args.no_flask)
        if lost or short > 0 or got_nt8 != wanted_nt8 or failed:
            sys.exit(1)
    finally:
        if flask:
            flask.stop()
        bench.stop()


def print_table(rows, flask_column):
    head = ("figure", "Korvane", "Flask" if flask_column else "", "goal")
    widths = [max(len(str(r[c])) for r in rows + [head]) for c in range(4)]
    for row in [head] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
