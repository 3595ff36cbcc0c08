"""Headless Chromium with the simulated TradingView page: the CDP peer of Korvane's capture.

Fixtures (registered by conftest.py):
  sim_tradingview   the simulated site (tools/sim/tradingview), already listening
  chromium          headless Chromium pointed at it; `chromium.cdp_port` goes to --cdp-port,
                    `chromium.open_chart()` opens https://www.tradingview.com/chart/... as a tab

Linux only: the tests that use them skip under Wine and where chromium or openssl is missing.
"""
import json
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "sim" / "tradingview"))

from sim_tradingview import SimTradingView, frame  # noqa: E402,F401


class Chromium:
    def __init__(self, sim, folder):
        self.sim = sim
        self.folder = Path(folder)
        self.profile = self.folder / "profile"
        self.proc = None
        self.cdp_port = None

    def start(self, timeout=30):
        self.profile.mkdir(parents=True, exist_ok=True)
        self.log = open(self.folder / "chromium.log", "wb")
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "--ignore-certificate-errors", f"--host-resolver-rules={self.sim.resolver_rule}",
             "about:blank"],
            stdout=self.log, stderr=subprocess.STDOUT)
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended at start:\n" +
                                   (self.folder / "chromium.log").read_text(errors="replace"))
            if port_file.exists():
                first = port_file.read_text().split("\n")[0].strip()
                if first.isdigit():
                    self.cdp_port = int(first)
                    return self
            time.sleep(0.05)
        raise TimeoutError("chromium wrote no DevToolsActivePort")

    def targets(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.cdp_port}/json", timeout=5) as r:
            return json.loads(r.read())

    def open_chart(self, url=None):
        """Opens the simulated chart in a new tab and waits for its page socket."""
        url = url or self.sim.chart_url
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.cdp_port}/json/new?{url}", method="PUT")
        with urllib.request.urlopen(request, timeout=10) as r:
            target = json.loads(r.read())
        self.sim.wait_socket()
        return target

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()


def _skip_unless_available(request):
    if request.config.getoption("--wine"):
        pytest.skip("the CDP capture is tested on Linux")
    for tool in ("chromium", "openssl"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/bootstrap installs it)")


@pytest.fixture
def sim_tradingview(request, tmp_path):
    _skip_unless_available(request)
    folder = tmp_path / "sim-tradingview"
    folder.mkdir()
    sim = SimTradingView(folder).start()
    yield sim
    sim.stop()


@pytest.fixture
def chromium(sim_tradingview, tmp_path):
    browser = Chromium(sim_tradingview, tmp_path / "chromium").start()
    yield browser
    browser.stop()
