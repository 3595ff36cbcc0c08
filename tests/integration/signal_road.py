"""The signal road's set-up: two simulated MT5 terminals (one reporting LOGIN) and a simulated
NinjaTrader strategy, Korvane started with SECRET and ready once it knows all three. A fixture
module: tests import its helpers, conftest registers the `road` fixture."""
import contextlib
import json

import pytest

from conftest import host_path, wait_for
from sim_mt5 import SimTerminal
from sim_nt8 import SimStrategy

SECRET = "topsecret-9f3a"
LOGIN = 5012345


@pytest.fixture
def road(korvane, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    # Every simulator started is stopped, also when the set-up fails: one left running would
    # be found by the next tests' scans.
    with contextlib.ExitStack() as started:
        mt5_a = SimTerminal(bin_dir, wine, tmp_path / "installs" / "A", root, "--login",
                            str(LOGIN), "--profit", "-12.5")
        started.callback(mt5_a.stop)
        mt5_a.start()
        mt5_b = SimTerminal(bin_dir, wine, tmp_path / "installs" / "B", root, "--login", "777",
                            "--profit", "5.0")
        started.callback(mt5_b.stop)
        mt5_b.start()
        nt8 = SimStrategy(bin_dir, wine, tmp_path)
        started.callback(nt8.stop)
        # Their data directories exist before Korvane's first scan: a terminal found earlier is
        # taken as portable and its signals land in its installation folder.
        mt5_a.files_dir()
        mt5_b.files_dir()
        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"webhook_secret": SECRET}), encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, wine),
                      "--nt8-ports", f"{nt8.port}-{nt8.port}")
        nt8_id = f"nt8_127.0.0.1_{nt8.port}"
        # Ready once a close to each terminal reaches it (close-all names the terminals it knows).
        for tid in (mt5_a.id, mt5_b.id, nt8_id):
            wait_for(lambda: korvane.post_json(f"/api/close_all/{tid}", None)[1]["results"],
                     message=f"{tid} was not found")
        korvane.mt5 = {"A": mt5_a, "B": mt5_b}
        korvane.nt8 = nt8
        korvane.nt8_id = nt8_id
        yield korvane


def webhook(korvane, body, headers=None):
    status, _, data = korvane.request("POST", "/webhook", body=body, headers=headers)
    return status, json.loads(data)


def trade_log_lines(korvane):
    lines = []
    for path in sorted((korvane.home / "logs").glob("trades_*.jsonl")):
        lines += [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
    return lines
