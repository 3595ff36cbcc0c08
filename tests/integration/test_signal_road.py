"""The whole signal road through the real binary: webhook, fan-out, simulated MT5 terminals
(terminal64.exe with its EA) and a simulated NinjaTrader strategy, close-all and the collection
of execution results."""
import contextlib
import json
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, host_path
from test_mt5_discovery import SimTerminal

SECRET = "topsecret-9f3a"
LOGIN = 5012345


class SimStrategy:
    """The simulated NinjaTrader strategy: answers STATUS, appends each command line to a file."""

    def __init__(self, bin_dir, wine, folder):
        self.port = free_port()
        self.log = folder / "nt8_lines.txt"
        exe = bin_dir / ("korvane_sim_nt8.exe" if wine else "korvane_sim_nt8")
        cmd = (["wine"] if wine else []) + [str(exe), "--port", str(self.port), "--account",
                                             "Sim101", "--balance", "50000.0",
                                             "--log", host_path(self.log, wine)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def lines(self):
        if not self.log.exists():
            return []
        return [l for l in self.log.read_text(encoding="utf-8").splitlines() if l]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def wait_for(predicate, timeout=40, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(message)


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


def test_buy_reaches_every_terminal_and_losses_survive_concurrent_webhooks(road):
    sims = road.mt5
    status, answer = webhook(road, {"action": "buy", "symbol": "EURUSD", "sl": 1.08, "tp": 1.1,
                                    "price": 1.09, "lot": 2, "secret": SECRET})
    assert status == 200, answer
    # The readiness probe's CLOSE went out a moment ago: the MT5 signals wait their turn.
    assert sorted((r["terminal"], r["status"], r["lot"]) for r in answer["results"]) == sorted(
        [(sims["A"].id, "queued", 2), (sims["B"].id, "queued", 2),
         (road.nt8_id, "dispatched", 2)])

    # The readiness probe's CLOSE went out a moment ago: the BUY follows it after the gap.
    signal_file = sims["A"].files_dir() / "tv_signal.json"
    signal_text = wait_for(lambda: (lambda t: t if '"BUY"' in t else None)(
        signal_file.read_text(encoding="ascii")), message="the BUY was not written")
    signal = json.loads(signal_text)
    assert list(signal)[:7] == ["action", "symbol", "lot", "sl", "tp", "sl_dist", "tp_dist"]
    assert signal_text.startswith('{\n  "action": "BUY",\n  "symbol": "EURUSD",\n  "lot": 2.0,\n'
                                  '  "sl": 1.08,\n  "tp": 1.1,\n')
    # A queued signal's DISPATCH line follows its write.
    wait_for(lambda: len([e for e in trade_log_lines(road) if e["event"] == "DISPATCH"
                          and e.get("action") == "BUY" and e.get("success")]) >= 3,
             message="the DISPATCH lines of the queued signals")
    line = wait_for(lambda: [l for l in road.nt8.lines() if l.startswith("BUY,")],
                    message="the NT8 line did not arrive")[0]
    assert line == "BUY,EURUSD,2,1.09,1.08,1.1"

    # Results booked while webhooks keep saving the configuration: no loss is overwritten.
    def spam():
        for _ in range(15):
            webhook(road, {"action": "MODIFY", "symbol": "EURUSD", "sl": 1.07, "secret": SECRET})
    threads = [threading.Thread(target=spam) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def booked():
        executions = [e for e in trade_log_lines(road)
                      if e["event"] == "EXECUTION" and e.get("account") == str(LOGIN)]
        config = json.loads((road.home / "Config" / "config.json").read_text(encoding="utf-8"))
        loss = config["accounts"].get(str(LOGIN), {}).get("daily_loss_today", 0.0)
        return executions and loss == pytest.approx(12.5 * len(executions)) and executions
    time.sleep(3)  # let the last results of the burst arrive
    assert wait_for(booked, message="the losses were not all booked")

    # The secret reaches no file, no answer and no trade-log line.
    for path in [*road.home.rglob("*"), *road.resources.rglob("*.json")]:
        if path.is_file():
            assert SECRET.encode() not in path.read_bytes(), path
    assert SECRET.encode() not in road.nt8.log.read_bytes()


def test_refusals(road):
    assert webhook(road, {"action": "BUY", "symbol": "EURUSD"})[0] == 401
    assert webhook(road, {"action": "BUY", "symbol": "EURUSD", "secret": "nope"})[0] == 401
    assert webhook(road, {"action": "HOLD", "symbol": "X", "secret": SECRET}) == (
        400, {"status": "error", "message": "Invalid action"})
    assert webhook(road, {"action": "BUY", "symbol": "ES,1", "secret": SECRET}) == (
        400, {"error": "Invalid symbol"})
    assert webhook(road, {"action": "BUY", "secret": SECRET}) == (400, {"error": "Missing symbol"})
    status, _, data = road.request("POST", "/webhook", body=b"  not json ",
                                   headers={"Content-Type": "text/plain"})
    assert (status, json.loads(data)) == (400, {"error": "Invalid JSON"})
    signals = [e for e in trade_log_lines(road) if e["event"] == "SIGNAL"]
    assert [e.get("symbol") for e in signals] == [None]  # only the missing symbol wrote one


def test_buy_then_close_reach_the_strategy_in_order(road):
    for i in range(10):
        action = "BUY" if i % 2 == 0 else "CLOSE"
        assert webhook(road, {"action": action, "symbol": "EURUSD", "lot": 1,
                              "secret": SECRET})[0] == 200
    wanted = ["BUY", "CLOSE"] * 5
    got = wait_for(lambda: (lambda ls: ls if len(ls) >= 10 else None)(
        [l.split(",")[0] for l in road.nt8.lines() if l.split(",")[1] == "EURUSD"]))
    assert got == wanted


def test_close_all_reaches_every_kind_of_terminal(road):
    status, answer = road.post_json("/api/close_all", None)
    assert status == 200
    # The process scan also finds the simulated terminals of a suite running beside this one.
    ours = {road.mt5["A"].id, road.mt5["B"].id, road.nt8_id}
    assert sorted((r["terminal"], r["status"]) for r in answer["results"]
                  if r["terminal"] in ours) == sorted(
        [(road.mt5["A"].id, "closed"), (road.mt5["B"].id, "closed"), (road.nt8_id, "closed")])
    signal = json.loads((road.mt5["B"].files_dir() / "tv_signal.json").read_text())
    assert (signal["action"], signal["symbol"], signal["lot"]) == ("CLOSE", "", 0)
    wait_for(lambda: "CLOSE,,1,0.0,0,0" in road.nt8.lines())
    # The tracked positions are written behind the answer, within moments (the file may not
    # exist until then).
    positions = road.resources / "open_positions.json"
    assert wait_for(lambda: positions.exists()
                    and json.loads(positions.read_text(encoding="utf-8")) == {})


def test_unusable_configuration_refuses_every_order(road):
    config = road.home / "Config" / "config.json"
    config.write_text('{"terminals": []}', encoding="utf-8")
    signal_file = road.mt5["A"].files_dir() / "tv_signal.json"
    before = signal_file.read_bytes()
    status, answer = webhook(road, {"action": "BUY", "symbol": "EURUSD", "secret": SECRET})
    assert status == 500 and "config.json" in answer["error"]
    assert signal_file.read_bytes() == before
    assert config.read_text(encoding="utf-8") == '{"terminals": []}'
