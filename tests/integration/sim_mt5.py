"""Simulated MT5 terminals: real terminal64.exe processes started from temporary installation
folders, found by Korvane's scanner through the process list and the data directories under
--mt5-data-root. A fixture module: tests import its helpers, conftest registers its fixtures."""
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import host_path

SCAN_TIMEOUT = 40  # passes run every 5 s; Wine starts slowly


def terminal_id(install_dir):
    tid = install_dir.replace("\\", "_").replace("/", "_").replace(":", "")
    return tid.strip("_")


class SimTerminal:
    """One simulated MT5 terminal, run from its own installation folder."""

    def __init__(self, bin_dir, wine, install, root, *args):
        self.install = install
        self.install.mkdir(parents=True, exist_ok=True)
        shutil.copy2(bin_dir / "terminal64.exe", install / "terminal64.exe")
        self.wine = wine
        self.root = root
        self.args = ["--mt5-data-root", host_path(root, wine), "--heartbeat-interval", "1",
                     *args]
        self.proc = None
        self.output = None

    @property
    def install_dir(self):
        """The installation folder as Korvane's process scan reports it."""
        return host_path(self.install, self.wine)

    @property
    def id(self):
        return terminal_id(self.install_dir)

    def start(self):
        cmd = (["wine"] if self.wine else []) + [str(self.install / "terminal64.exe"), *self.args]
        env = dict(os.environ, WINEDEBUG="-all")
        self.output = open(self.install.parent / (self.install.name + ".out"), "ab")
        self.proc = subprocess.Popen(cmd, stdout=self.output, stderr=subprocess.STDOUT, env=env)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.output:
            self.output.close()
            self.output = None

    def files_dir(self, timeout=SCAN_TIMEOUT):
        """MQL5/Files of the data directory it made, once its first heartbeat is there."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for heartbeat in self.root.glob("*/MQL5/Files/ea_heartbeat.json"):
                try:
                    named = json.loads(heartbeat.read_text(encoding="utf-8")).get("terminal_path")
                except (OSError, ValueError):
                    continue
                if named == self.install_dir:
                    return heartbeat.parent
            time.sleep(0.1)
        raise TimeoutError("the simulated terminal wrote no heartbeat")


@pytest.fixture
def sims(bin_dir, wine, tmp_path):
    made = []

    def make(name, *args):
        sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / name, tmp_path / "Terminal",
                          *args)
        made.append(sim)
        return sim

    yield make
    for sim in made:
        sim.stop()


def wait_for_line(korvane, pattern, after=0, timeout=SCAN_TIMEOUT):
    """The first match of `pattern` in the log text past offset `after`; returns (match, end)."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = korvane.log_text()
        found = regex.search(text, after)
        if found:
            return found, found.end()
        if korvane.proc.poll() is not None:
            raise RuntimeError(f"Korvane ended:\n{korvane.stdout()}")
        time.sleep(0.2)
    raise TimeoutError(f"no log line {pattern!r}:\n{korvane.log_text()[-4000:]}")


def scan_line(sim, connected):
    return (r"\[MT5 Scan\] tid=" + re.escape(sim.id) + r" files_dir=\S.* connected="
            + ("True" if connected else "False") + r" account=(\S+)")



class Mt5Seen:
    """One simulated MT5 terminal with the log of every signal its EA took."""

    def __init__(self, bin_dir, wine, tmp_path, root, name):
        self.log = tmp_path / f"{name}-signals.jsonl"
        self.sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / name, root,
                               "--signal-log", host_path(self.log, wine))

    def taken(self):
        """(action, symbol) of each signal taken, close-all's (no symbol) left out."""
        if not self.log.exists():
            return []
        lines = [json.loads(l) for l in self.log.read_text(encoding="utf-8").splitlines() if l]
        return [(l["action"], l["symbol"]) for l in lines if l.get("symbol")]
