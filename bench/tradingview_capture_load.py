#!/usr/bin/env python3
"""Load driver of the TradingView Desktop capture (Linux, real binary).

Prints: start-up to the first answered webhook with TradingView absent and with a stand-in that
opens its debugging port only after 10 s (the webhook must not wait for it); the time from a chart
page appearing in headless Chromium to the capture being active; Korvane's CPU while the simulated
page receives 200 WebSocket frames per second.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
sys.path.insert(0, str(ROOT / "tools" / "sim" / "tradingview"))

from sim_tradingview import SimTradingView  # noqa: E402

STAND_IN = """#!/usr/bin/env python3
import os, socket, sys, time
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "pid"), "w").write(str(os.getpid()))
port = int(sys.argv[1].split("=")[1])
time.sleep(10)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen()
time.sleep(60)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Run:
    def __init__(self, bin_dir, folder, *extra, tradingview=False):
        self.home = folder / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.cmd = [str(bin_dir / "korvane"), "--home", str(self.home), "--resources",
                    str(bin_dir), "--port", str(self.port), "--headless", "--no-browser",
                    "--no-update-check", *extra]
        if not tradingview:
            self.cmd.append("--no-tradingview")

    def start(self):
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def first_webhook(self, timeout=30):
        body = json.dumps({"action": "close", "symbol": "EURUSD"})
        while time.monotonic() - self.t0 < timeout:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                conn.request("POST", "/webhook", body, {"Content-Type": "application/json"})
                conn.getresponse().read()
                return time.monotonic() - self.t0
            except OSError:
                time.sleep(0.005)
        raise TimeoutError("no webhook answer")

    def log(self):
        path = self.home / "Log" / "korvane.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def startup(bin_dir, folder):
    absent = Run(bin_dir, folder / "absent", "--cdp-port", str(free_port()), tradingview=True)
    absent.start()
    t_absent = absent.first_webhook()
    absent.stop()

    stand_in = folder / "slow" / "tradingview-stand-in"
    stand_in.parent.mkdir(parents=True)
    stand_in.write_text(STAND_IN)
    stand_in.chmod(0o755)
    slow = Run(bin_dir, folder / "slow", "--cdp-port", str(free_port()), tradingview=True)
    (slow.home / "Config").mkdir(parents=True)
    (slow.home / "Config" / "config.json").write_text(json.dumps({"tradingview_path": str(stand_in)}))
    slow.start()
    t_slow = slow.first_webhook()
    waiting = "Aguardando TradingView inicializar" in slow.log()
    slow.stop()
    pid_file = stand_in.parent / "pid"
    if pid_file.exists():
        try:
            os.kill(int(pid_file.read_text()), 15)  # the stand-in Korvane started for us
        except (OSError, ValueError):
            pass
    return t_absent, t_slow, waiting


def capture(bin_dir, folder, seconds):
    from tradingview_page import Chromium
    (folder / "sim").mkdir()
    sim = SimTradingView(folder / "sim").start()
    browser = Chromium(sim, folder / "chromium").start()
    run = Run(bin_dir, folder / "capture", "--cdp-port", str(browser.cdp_port)).start()
    try:
        run.first_webhook()
        time.sleep(2.5)  # Korvane has polled Chromium without a chart page
        attach = []
        for _ in range(3):
            before = run.log().count("💉 CDP Network interception active")
            target = browser.open_chart()
            t0 = time.monotonic()
            while run.log().count("💉 CDP Network interception active") == before:
                time.sleep(0.01)
            attach.append(time.monotonic() - t0)
            if len(attach) < 3:
                import urllib.request
                urllib.request.urlopen(
                    f"http://127.0.0.1:{browser.cdp_port}/json/close/{target['id']}", timeout=5).read()
                time.sleep(2.5)  # the session ends and the page is gone from the list
        frame = [{"m": "qsd", "p": ["qs_1", {"n": "BINANCE:BTCUSDT", "s": "ok",
                                             "v": {"lp": 95000.5, "ch": 12.5, "bid": 95000.0,
                                                   "ask": 95001.0}}]}]
        time.sleep(1)
        c0, t0 = cpu_seconds(run.proc.pid), time.monotonic()
        sent = 0
        period = 1 / 200
        next_at = t0
        while time.monotonic() - t0 < seconds:
            sim.recv(frame)
            sent += 1
            next_at += period
            time.sleep(max(0.0, next_at - time.monotonic()))
        elapsed = time.monotonic() - t0
        cpu = (cpu_seconds(run.proc.pid) - c0) / elapsed * 100
        return attach, sent / elapsed, cpu
    finally:
        run.stop()
        browser.stop()
        sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    bin_dir = Path(args.korvane_bin_dir).resolve()
    folder = Path(tempfile.mkdtemp(prefix="korvane-bench-tv-"))
    try:
        t_absent, t_slow, waiting = startup(bin_dir, folder)
        print(f"start-up to first webhook answer, TradingView absent:        {t_absent * 1000:7.1f} ms")
        print(f"start-up to first webhook answer, stand-in opens port at 10 s: {t_slow * 1000:7.1f} ms"
              f"{'  (launcher still waiting)' if waiting else ''}")
        if shutil.which("chromium") is None:
            print("chromium missing: capture figures skipped")
            return
        attach, rate, cpu = capture(bin_dir, folder, args.seconds)
        print(f"attach after the chart page appears: median {statistics.median(attach):.2f} s "
              f"(samples {', '.join(f'{a:.2f}' for a in attach)}; the injector polls every 2 s)")
        print(f"CDP session CPU at {rate:.0f} frames/s: {cpu:.1f} % of one core")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
