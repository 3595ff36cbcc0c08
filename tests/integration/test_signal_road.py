"""The whole signal road through the real binary: webhook, fan-out, simulated MT5 terminals
(terminal64.exe with its EA) and a simulated NinjaTrader strategy, close-all and the collection
of execution results."""
import json
import threading
import time

import pytest

from conftest import wait_for
from signal_road import LOGIN, SECRET, trade_log_lines, webhook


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
