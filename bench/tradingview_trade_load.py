#!/usr/bin/env python3
"""Load driver of a captured trade (Linux, real binary): headless Chromium with the simulated
TradingView page, Korvane attached over CDP, 10 simulated MT5 terminals whose EA polls its
signal file every millisecond.

Prints the time from the page receiving an execution to tv_signal.json taken at every terminal
(p50/p99 over the samples; BUY and exit fills alternate, so entries and CLOSEs both count).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "sim" / "tradingview"))

from sim_tradingview import SimTradingView  # noqa: E402
from tradingview_page import Chromium  # noqa: E402
from webhook_load import (dashboard_key, exchange, free_port, percentile,  # noqa: E402
                          request_bytes, terminal_id)

TERMINALS = 10


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane-bin-dir", default=str(ROOT / "build-bench" / "bin"))
    parser.add_argument("--samples", type=int, default=200)
    args = parser.parse_args()
    if shutil.which("chromium") is None or shutil.which("openssl") is None:
        print("skipped: chromium or openssl is not installed")
        return
    bin_dir = Path(args.korvane_bin_dir).resolve()
    work = Path(tempfile.mkdtemp(prefix="korvane-capture-bench-"))
    procs = []
    sim = chromium = None
    try:
        root = work / "mt5-data"
        root.mkdir()
        logs, ids = [], []
        for i in range(TERMINALS):
            install = work / "installs" / f"T{i:02d}"
            install.mkdir(parents=True)
            shutil.copy2(bin_dir / "terminal64.exe", install / "terminal64.exe")
            logs.append(work / f"T{i:02d}-signals.jsonl")
            procs.append(subprocess.Popen(
                [str(install / "terminal64.exe"), "--mt5-data-root", str(root), "--login",
                 str(7000 + i), "--balance", "100000", "--signal-poll-ms", "1",
                 "--signal-log", str(logs[-1])],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            ids.append(terminal_id(install.resolve()))

        (work / "sim").mkdir()
        sim = SimTradingView(work / "sim").start()
        chromium = Chromium(sim, work / "chromium").start()

        home = work / "home"
        (home / "Config").mkdir(parents=True)
        (home / "Config" / "config.json").write_text(
            json.dumps({"mt5_signal_gap_ms": 0}), encoding="utf-8")
        port = free_port()
        korvane = subprocess.Popen(
            [str(bin_dir / "korvane"), "--home", str(home), "--resources", str(bin_dir),
             "--port", str(port), "--headless", "--no-browser", "--no-tradingview",
             "--no-update-check", "--mt5-data-root", str(root), "--nt8-ports", "1-1",
             "--cdp-port", str(chromium.cdp_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, XDG_CONFIG_HOME=str(work / "xdg")))
        procs.append(korvane)
        for tid in ids:  # known once a close to it is dispatched
            deadline = time.monotonic() + 60
            while True:
                try:
                    status, body = exchange(port, request_bytes(port, "POST",
                                                                f"/api/close_all/{tid}", None,
                                                                dashboard_key(home)))
                    if status == 200 and json.loads(body)["results"]:
                        break
                except (OSError, ValueError):
                    pass
                if time.monotonic() > deadline:
                    sys.exit(f"terminal {tid} not found")
                time.sleep(0.2)
        chromium.open_chart()
        log = home / "Log" / "korvane.log"
        deadline = time.monotonic() + 30
        while "💉 CDP Network interception active" not in (
                log.read_text(encoding="utf-8") if log.exists() else ""):
            if time.monotonic() > deadline:
                sys.exit("the capture did not start")
            time.sleep(0.1)

        def taken(path):
            if not path.exists():
                return []
            lines = [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
            return [l for l in lines if l.get("symbol")]  # close-all's have none

        times = []
        for i in range(args.samples):
            side = "buy" if i % 2 == 0 else "sell"
            started = time.time()
            sim.recv([{"m": "execution", "p": [{"symbol": "BINANCE:BTCUSDT", "side": side,
                                                "qty": 1, "id": f"e{i}", "orderId": f"o{i}",
                                                "price": 95000.5}]}])
            deadline = time.monotonic() + 10
            while True:
                seen = [taken(p) for p in logs]
                if all(len(s) > i for s in seen):
                    break
                if time.monotonic() > deadline:
                    sys.exit(f"sample {i} did not reach every terminal")
                time.sleep(0.002)
            times.append((max(s[i]["read_at"] for s in seen) - started) * 1000)
            time.sleep(0.05)
        print(f"page execution to tv_signal.json taken at all {TERMINALS} MT5 terminals "
              f"({args.samples} samples): p50 {percentile(times, 50):.1f} ms, "
              f"p99 {percentile(times, 99):.1f} ms, mean {statistics.mean(times):.1f} ms")
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        if chromium:
            chromium.stop()
        if sim:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
