"""The capture follows positions through the real binary: headless Chromium with the simulated
TradingView page, one simulated MT5 terminal. A fill that comes late is still one entry, an order
the broker rejects is nothing, and a position copied before a Korvane restart is closed (never
reversed) when its stop fills afterwards."""
import json
import time

import pytest

from conftest import host_path
from conftest import wait_for
from sim_mt5 import Mt5Seen

SECRET = "positions-secret-91ab"
ATTACHED = "💉 CDP Network interception active"


class Road:
    """Korvane attached to the simulated page, copying to one MT5 terminal."""

    def __init__(self, korvane, chromium, sim, terminal, root):
        self.korvane, self.chromium, self.sim, self.terminal = korvane, chromium, sim, terminal
        self.args = ("--mt5-data-root", host_path(root, False),
                     "--cdp-port", str(chromium.cdp_port))

    def start(self):
        attached_before = self.korvane.log_text().count(ATTACHED)
        self.korvane.start(*self.args)
        # Found by the scan; a close-all would also end the copies a restart must keep.
        wait_for(lambda: self.terminal.sim.id in json.dumps(
            self.korvane.get_json("/api/terminals")[1]), message="the terminal was not found")
        if not any(t.get("url", "").startswith(self.sim.chart_url)
                   for t in self.chromium.targets()):
            self.chromium.open_chart()
        wait_for(lambda: self.korvane.log_text().count(ATTACHED) > attached_before, 15,
                 "the capture")

    def webhook_marker(self, symbol):
        """An alert through the webhook, sent once the capture has had its time: what the
        terminal took up to it."""
        status, _, _ = self.korvane.request("POST", "/webhook", body={
            "action": "buy", "symbol": symbol, "secret": SECRET})
        assert status == 200
        wait_for(lambda: ("BUY", symbol) in self.terminal.taken(), 30, f"the {symbol} marker")
        return self.terminal.taken()


@pytest.fixture
def road(korvane, chromium, sim_tradingview, bin_dir, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    terminal = Mt5Seen(bin_dir, False, tmp_path, root, "A")
    terminal.sim.start()
    terminal.sim.files_dir()
    (korvane.home / "Config").mkdir(parents=True)
    (korvane.home / "Config" / "config.json").write_text(
        json.dumps({"webhook_secret": SECRET, "mt5_signal_gap_ms": 100}), encoding="utf-8")
    road = Road(korvane, chromium, sim_tradingview, terminal, root)
    road.start()
    road.sim.recv([{"m": "positions", "p": []}])  # the baseline: nothing open
    yield road
    terminal.sim.stop()


def place_market(road, symbol, side, order_id):
    """The page sends a market order; answers once the capture has read it, so that what the
    broker says of it comes after."""
    placed = road.korvane.log_text().count("📤 Order placed")
    road.sim.command({"send": [{"m": "place_order", "p": [
        {"symbol": symbol, "side": side, "qty": 1, "type": "market", "id": order_id}]}]})
    wait_for(lambda: road.korvane.log_text().count("📤 Order placed") > placed, 15,
             "the placement")


def test_a_fill_three_seconds_after_its_placement_is_one_entry(road):
    place_market(road, "BINANCE:BTCUSDT", "buy", "o1")
    time.sleep(3)  # the broker is slow: the fill comes 3 s after the placement
    road.sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "orderId": "o1", "id": "e1"}]}])
    wait_for(lambda: road.terminal.taken(), 30, "the entry")
    time.sleep(4)  # well past the placement's 5 s: a copy of its own would have left
    assert road.webhook_marker("ETHUSD") == [("BUY", "BTCUSDT"), ("BUY", "ETHUSD")]


def test_a_rejected_order_is_not_copied(road):
    stream = road.korvane.stream()
    try:
        place_market(road, "NASDAQ:AAPL", "buy", "r1")
        road.sim.recv([{"m": "order_event", "p": [
            {"symbol": "NASDAQ:AAPL", "side": "buy", "id": "r1", "status": "rejected"}]}])
        raw, _ = stream.next_event("capture_not_copied", 15)
        assert "rejected or cancelled" in raw
    finally:
        stream.close()
    time.sleep(6)  # past the placement's 5 s wait: nothing may leave for it
    assert road.webhook_marker("ETHUSD") == [("BUY", "ETHUSD")]


def test_a_copied_positions_stop_after_a_restart_closes_the_copy(road):
    place_market(road, "BINANCE:BTCUSDT", "buy", "o1")
    road.sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "orderId": "o1", "id": "e1"}]}])
    wait_for(lambda: road.terminal.taken() == [("BUY", "BTCUSDT")], 30, "the entry")

    road.korvane.stop()
    road.start()
    # The attach's baseline shows the position still open; then its stop fills.
    road.sim.recv([{"m": "positions", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1, "avgPrice": 95000}]}])
    road.sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "sell", "qty": 1, "orderId": "s1", "id": "e2"}]}])
    wait_for(lambda: ("CLOSE", "BTCUSDT") in road.terminal.taken(), 30, "the close")
    assert road.webhook_marker("ETHUSD") == [("BUY", "BTCUSDT"), ("CLOSE", "BTCUSDT"),
                                             ("BUY", "ETHUSD")]


def test_two_windows_receive_each_fill_and_it_is_booked_once(road):
    attached = road.korvane.log_text().count(ATTACHED)
    road.chromium.open_chart("https://www.tradingview.com/chart/Second/")
    road.sim.wait_for(lambda: sum(1 for p in road.sim.sockets if p.open) >= 2)
    wait_for(lambda: road.korvane.log_text().count(ATTACHED) > attached, 15, "the second page")
    wait_for(lambda: len(road.korvane.get_json("/api/tv_status")[1]["cdp"]["pages"]) == 2, 15,
             "both pages in the status")
    # Fills that name no id reach both windows: each is one fill, so the exit is a CLOSE
    # and no reversal.
    assert road.sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1}]}]) == 2
    wait_for(lambda: road.terminal.taken(), 30, "the entry")
    road.sim.recv([{"m": "execution", "p": [
        {"symbol": "BINANCE:BTCUSDT", "side": "sell", "qty": 1}]}])
    wait_for(lambda: ("CLOSE", "BTCUSDT") in road.terminal.taken(), 30, "the close")
    assert road.webhook_marker("ETHUSD") == [("BUY", "BTCUSDT"), ("CLOSE", "BTCUSDT"),
                                             ("BUY", "ETHUSD")]
