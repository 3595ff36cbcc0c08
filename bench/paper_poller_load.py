#!/usr/bin/env python3
"""Load driver of the Paper Trading poller (loopback only, bounded loops).

Runs the real binary against the Paper Trading stand-in (tools/sim/paper) and one simulated
MT5 terminal, with poll_interval 0.5 and no signal gap. Prints:
  - the time from a position change at the stand-in to tv_signal.json written (p50, p99),
    over --rounds changes (opens and closes alternately, at uneven moments);
  - positions requests per minute while nothing changes;
  - Korvane's CPU while idle, polling and with no session id (the difference is the poller's).
"""
import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STAND_IN = ROOT / "tools" / "sim" / "paper" / "paper_sim.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class PaperBench:
    def __init__(self, bin_dir):
        self.bin_dir = Path(bin_dir).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="korvane-paper-bench-"))
        self.procs = []
        self.stand_in = subprocess.Popen([sys.executable, str(STAND_IN)], stdout=subprocess.PIPE,
                                         text=True)
        self.procs.append(self.stand_in)
        self.url = self.stand_in.stdout.readline().split()[-1]

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as answer:
            return json.loads(answer.read())

    def start(self, session_id):
        home, resources, data_root = self.work / "home", self.work / "resources", self.work / "mt5"
        install = self.work / "installs" / "A"
        install.mkdir(parents=True)
        shutil.copy2(self.bin_dir / "terminal64.exe", install / "terminal64.exe")
        self.procs.append(subprocess.Popen(
            [str(install / "terminal64.exe"), "--mt5-data-root", str(data_root), "--login", "7001",
             "--balance", "100000", "--heartbeat-interval", "5", "--signal-poll-ms", "1000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        (home / "Config").mkdir(parents=True)
        (home / "Config" / "config.json").write_text(json.dumps(
            {"tv_session_id": session_id, "poll_interval": 0.5, "mt5_signal_gap_ms": 0}))
        shutil.copytree(self.bin_dir, resources, ignore=lambda d, names: [
            n for n in names if (Path(d) / n).is_file() and n.startswith(("korvane", "terminal64"))])
        deadline = time.monotonic() + 30
        while not list(data_root.glob("*/MQL5/Files/ea_heartbeat.json")):
            if time.monotonic() > deadline:
                sys.exit("the simulated terminal wrote no heartbeat")
            time.sleep(0.05)
        self.signal_file = next(data_root.glob("*/MQL5/Files")) / "tv_signal.json"
        self.korvane = subprocess.Popen(
            [str(self.bin_dir / "korvane"), "--home", str(home), "--resources", str(resources),
             "--port", str(free_port()), "--headless", "--no-browser", "--no-tradingview",
             "--no-update-check", "--mt5-data-root", str(data_root),
             "--tv-api-base", self.url + "/trading"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, XDG_CONFIG_HOME=str(self.work / "xdg")))
        self.procs.append(self.korvane)
        self.log = home / "Log" / "korvane.log"

    def wait_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log.exists() and text in self.log.read_text(encoding="utf-8"):
                return
            time.sleep(0.05)
        sys.exit(f"no log line {text!r}")

    def signal_text(self):
        try:
            return self.signal_file.read_bytes()
        except OSError:
            return b""

    def change_latency(self, positions):
        """Seconds from the change at the stand-in to a new tv_signal.json."""
        before = self.signal_text()
        start = time.perf_counter()
        self.control("PUT", "/control/positions/77", positions)
        deadline = start + 10
        while time.perf_counter() < deadline:
            if self.signal_text() != before:
                return time.perf_counter() - start
            time.sleep(0.0005)
        sys.exit("no signal within 10 s")

    def polls(self):
        return sum(1 for r in self.control("GET", "/control/requests")
                   if r["path"].endswith("/positions"))

    def idle(self, seconds):
        """(positions requests per minute, Korvane's CPU share) over `seconds` of quiet."""
        polls, cpu, start = self.polls(), cpu_seconds(self.korvane.pid), time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - start
        return ((self.polls() - polls) * 60 / elapsed,
                (cpu_seconds(self.korvane.pid) - cpu) / elapsed)

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(self.work, ignore_errors=True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--idle-seconds", type=float, default=20)
    args = parser.parse_args()

    bench = PaperBench(args.korvane_bin_dir)
    try:
        bench.start("bench-session")
        bench.wait_log("Paper Trading account found: 77")
        bench.wait_log("New MT5 terminal detected")
        rng = random.Random(7)
        latencies = []
        for number in range(args.rounds):
            time.sleep(rng.uniform(0.3, 0.9))  # lands anywhere in the poll interval
            opened = [{"id": f"b{number}", "symbol": "EURUSD", "side": "buy", "avgPrice": 1.1,
                       "stopLoss": 1.09}] if number % 2 == 0 else []
            latencies.append(bench.change_latency(opened))
        per_minute, cpu_polling = bench.idle(args.idle_seconds)
        config = bench.work / "home" / "Config" / "config.json"
        document = json.loads(config.read_text(encoding="utf-8"))
        document["tv_session_id"] = ""
        config.write_text(json.dumps(document), encoding="utf-8")
        time.sleep(11)  # the loop reads the configuration at its next pass
        _, cpu_waiting = bench.idle(args.idle_seconds)
    finally:
        bench.stop()

    ms = [v * 1000 for v in latencies]
    print(f"position change -> tv_signal.json (poll_interval 0.5, {len(ms)} changes): "
          f"p50 {statistics.median(ms):.1f} ms, p99 {percentile(ms, 0.99):.1f} ms, "
          f"max {max(ms):.1f} ms")
    print(f"positions requests per minute while idle: {per_minute:.1f}")
    print(f"Korvane CPU while idle: {cpu_polling * 100:.2f} % polling, "
          f"{cpu_waiting * 100:.2f} % with no session id "
          f"(poller ~{(cpu_polling - cpu_waiting) * 100:.2f} % of one core)")


if __name__ == "__main__":
    main()
