"""Trades captured from TradingView Desktop through the real binary: headless Chromium with the
simulated TradingView page is the CDP peer, simulated MT5 terminals and a simulated NinjaTrader
strategy receive what the capture decoded. Each trade must arrive exactly once, exits as
CLOSE, and what is no order (snapshots, chat text, refused POSTs) not at all."""
import contextlib
import json
import time

import pytest

from conftest import host_path
from sim_mt5 import Mt5Seen
from conftest import wait_for
from sim_nt8 import SimStrategy

SECRET = "capture-secret-7c1d"


@pytest.fixture
def capture_road(korvane, chromium, sim_tradingview, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    with contextlib.ExitStack() as started:
        terminals = []
        for name in ("A", "B"):
            seen = Mt5Seen(bin_dir, wine, tmp_path, root, name)
            started.callback(seen.sim.stop)
            seen.sim.start()
            seen.sim.files_dir()
            terminals.append(seen)
        nt8 = SimStrategy(bin_dir, wine, tmp_path)
        started.callback(nt8.stop)
        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"webhook_secret": SECRET, "mt5_signal_gap_ms": 100}), encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, wine),
                      "--nt8-ports", f"{nt8.port}-{nt8.port}",
                      "--cdp-port", str(chromium.cdp_port))
        nt8_id = f"nt8_127.0.0.1_{nt8.port}"
        for tid in [t.sim.id for t in terminals] + [nt8_id]:
            wait_for(lambda: korvane.post_json(f"/api/close_all/{tid}", None)[1]["results"],
                     message=f"{tid} was not found")
        chromium.open_chart()
        wait_for(lambda: "💉 CDP Network interception active" in korvane.log_text(), 15,
                 "the capture")
        korvane.terminals = terminals
        korvane.nt8 = nt8
        yield korvane


def nt8_orders(road):
    """The strategy's command lines with a symbol (close-all's have none)."""
    return [l for l in road.nt8.lines() if l.split(",")[1]]


def arrived(road, count):
    """Waits until every terminal has taken `count` signals with a symbol; answers them."""
    wait_for(lambda: all(len(t.taken()) >= count for t in road.terminals)
             and len(nt8_orders(road)) >= count, 30, f"{count} signals at every terminal")
    return [t.taken() for t in road.terminals], nt8_orders(road)


def test_captured_trades_reach_every_terminal_once(capture_road, sim_tradingview):
    road, sim = capture_road, sim_tradingview

    # The account's positions at the attach (none): the baseline the later traffic is read by.
    sim.recv([{"m": "positions", "p": []}])
    # A market order sent, then its execution received: one BUY, priced by the last quote.
    sim.recv([{"m": "qsd", "p": ["qs_1", {"n": "BINANCE:BTCUSDT", "v": {"lp": 95000.5}}]}])
    sim.command({"send": [{"m": "place_order", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "type": "market"}]}]})
    sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "orderId": "o1", "id": "e1"}]}])
    mt5, nt8 = arrived(road, 1)
    # action, symbol (NinjaTrader's name), lot, price, sl, tp
    assert (nt8[0].split(",")[0], nt8[0].split(",")[3]) == ("BUY", "95000.5")

    # Snapshots of what is open, three times, and a chat line that holds a frame: nothing.
    snapshot = {"m": "positions", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "avgPrice": 95000.5}]}
    for _ in range(3):
        sim.recv([snapshot])
    inner = json.dumps({"m": "execution", "p": [{"symbol": "XRPUSDT", "side": "buy", "qty": 5}]},
                       separators=(",", ":"))
    sim.recv([{"m": "chat_message", "p": [f"look: ~m~{len(inner)}~m~{inner}"]}])

    # The copied position's own stop moved (a bracket order names its parent): a MODIFY.
    sim.command({"send": [{"m": "modify_order", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "sell", "qty": 1, "parentId": "o1",
         "stopLoss": 94000, "takeProfit": 99000}]}]})
    mt5, nt8 = arrived(road, 2)
    # The stop of that position fills: one CLOSE, not a SELL.
    sim.recv([{"m": "execution", "p": [
        {"symbol": "BTCUSDT", "side": "sell", "qty": 1, "orderId": "o2", "id": "e2"}]}])
    # A limit order: nothing until it fills.
    limit = {"symbol": "SOLUSDT", "side": "buy", "qty": 3, "type": "limit", "limitPrice": 90,
             "id": "L1"}
    sim.command({"send": [{"m": "place_order", "p": [limit]}]})
    mt5, nt8 = arrived(road, 3)
    time.sleep(1)
    sim.recv([{"m": "execution", "p": [
        {"symbol": "SOLUSDT", "side": "buy", "qty": 3, "orderId": "L1", "id": "x1"}]}])

    # An order POST the site refuses, then one it accepts.
    order = json.dumps({"symbol": "NASDAQ:TSLA", "side": "sell", "qty": 1})
    sim.command({"fetch": {"path": "/trading/place_order", "body": order, "status": 400}})
    sim.wait_for(lambda: len(sim.posts) >= 1)
    time.sleep(1)
    sim.command({"fetch": {"path": "/trading/place_order", "body": order, "status": 200}})

    # A webhook without a price for an exchange-prefixed symbol: the NT8 line takes the quote.
    sim.recv([{"m": "qsd", "p": ["qs_1", {"n": "COINBASE:ETHUSD", "v": {"lp": 3100.25}}]}])
    time.sleep(0.5)
    status, _, _ = road.request("POST", "/webhook", body={
        "action": "buy", "symbol": "COINBASE:ETHUSD", "secret": SECRET})
    assert status == 200

    wanted = [("BUY", "BTCUSDT"), ("MODIFY", "BTCUSDT"), ("CLOSE", "BTCUSDT"),
              ("BUY", "SOLUSDT"), ("SELL", "TSLA")]
    mt5, nt8 = arrived(road, 6)
    time.sleep(2)  # anything copied twice would arrive by now
    # The terminals get their own symbol names; the trade log keeps TradingView's.
    for taken in (t.taken() for t in road.terminals):
        assert [a for a, _ in taken] == [a for a, _ in wanted] + ["BUY"]
    lines = nt8_orders(road)
    assert [l.split(",")[0] for l in lines[:5]] == [a for a, _ in wanted]
    assert len(lines) == 6
    webhook_buy = lines[5].split(",")
    assert (webhook_buy[0], webhook_buy[3]) == ("BUY", "3100.25")

    signals = [e for path in (road.home / "logs").glob("trades_*.jsonl")
               for e in map(json.loads, path.read_text(encoding="utf-8").splitlines())
               if e.get("event") == "SIGNAL"]
    assert [(e["source"], e["action"], e["symbol"]) for e in signals] == [
        ("tv_cdp", a, s) for a, s in wanted] + [("webhook", "BUY", "COINBASE:ETHUSD")]
    log = road.log_text()
    assert "TSLA not copied: TradingView answered HTTP 400 to the order" in log
