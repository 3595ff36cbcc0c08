"""The Paper Trading poller through the real binary: the loopback stand-in of the REST service
(tools/sim/paper) and simulated MT5 terminals. One run walks a position's life: opened (each
terminal naming it by its own map), fetches failing, Korvane restarted, a FLAT position, one
empty answer, closed on the terminals that hold the copy only."""
import contextlib
import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

from conftest import host_path
from sim_mt5 import SimTerminal
from conftest import wait_for

STAND_IN = Path(__file__).resolve().parents[2] / "tools" / "sim" / "paper" / "paper_sim.py"
SESSION = "sid-7Qx2-credential-value"
ACCOUNT = "77"


class PaperStandIn:
    def __init__(self, folder):
        self.log = folder / "paper_requests.jsonl"
        self.proc = subprocess.Popen([sys.executable, str(STAND_IN), "--log", str(self.log)],
                                     stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().split()[-1]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as answer:
            return json.loads(answer.read())

    def set_positions(self, positions):
        self.call("PUT", f"/control/positions/{ACCOUNT}", positions)

    def fail(self, kind, route="positions", count=1):
        self.call("POST", "/control/fail", {"route": route, "kind": kind, "count": count})

    def requests(self):
        return self.call("GET", "/control/requests")

    def answered_polls(self):
        return [r for r in self.requests() if r["path"].endswith("/positions")
                and r["answered"] == 200]

    def wait_polls(self, count, timeout=60):
        """Waits until `count` more positions fetches have been answered."""
        start = len(self.answered_polls())
        wait_for(lambda: len(self.answered_polls()) >= start + count, timeout,
                 f"{count} answered polls")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def signals(sim):
    """The signals a simulated terminal took, in order: (action, symbol)."""
    path = sim.install.parent / (sim.install.name + ".signals")
    if not path.exists():
        return []
    return [(s["action"], s["symbol"]) for s in
            map(json.loads, path.read_text(encoding="utf-8").splitlines())]


@pytest.fixture
def paper(korvane, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    with contextlib.ExitStack() as started:
        stand_in = PaperStandIn(tmp_path)
        started.callback(stand_in.stop)
        sims = {}
        for name, login, equity in (("A", "5012345", "10000"), ("LIMIT", "777", "9000")):
            install = tmp_path / "installs" / name
            sim = SimTerminal(bin_dir, wine, install, root, "--login", login, "--equity", equity,
                              "--signal-log",
                              host_path(install.parent / (name + ".signals"), wine))
            started.callback(sim.stop)
            sims[name] = sim.start()
        for sim in sims.values():
            sim.files_dir()
        (korvane.home / "Config").mkdir(parents=True)
        korvane.resources.mkdir(parents=True, exist_ok=True)
        (korvane.resources / "symbol_maps").mkdir(exist_ok=True)
        (korvane.resources / "symbol_maps" / "broker.csv").write_text(
            "tv_symbol,broker_symbol\nEURUSD,EURUSD.pro\n", encoding="utf-8")
        (korvane.home / "Config" / "config.json").write_text(json.dumps({
            "tv_session_id": SESSION, "poll_interval": 0.5,
            # This account's loss limit is reached (the simulated EA reports no daily PnL, so
            # the drawdown limit stands for it): it opens nothing, so it holds nothing to close.
            "accounts": {"777": {"prop_max_total_loss": 500.0,
                                 "prop_initial_balance": 10000.0},
                         "5012345": {"symbol_map_file": "broker.csv"}}}), encoding="utf-8")
        args = ("--mt5-data-root", host_path(root, wine), "--tv-api-base",
                stand_in.url + "/trading")
        korvane.start(*args)
        korvane.args = args
        # Ready once both terminals are known (an order sent earlier would miss one) and the
        # account is found.
        wait_for(lambda: korvane.log_text().count("New MT5 terminal detected") >= 2, 60,
                 "both terminals")
        wait_for(lambda: "Paper Trading account found: 77" in korvane.log_text(), 60,
                 "the account search")
        yield stand_in, sims
        korvane.stop()


def test_a_position_life_is_copied_once(paper, korvane, wine):
    stand_in, sims = paper
    a, limit = sims["A"], sims["LIMIT"]

    stand_in.set_positions([{"id": "p1", "symbol": "FX:EURUSD", "side": "buy", "qty": 1,
                             "avgPrice": 1.1, "stopLoss": 1.085, "takeProfit": 1.2}])
    wait_for(lambda: signals(a), 30, "the BUY")
    signal = json.loads((a.files_dir() / "tv_signal.json").read_text(encoding="ascii"))
    # The terminal's own map names it, found by the symbol's short form.
    assert (signal["action"], signal["symbol"], signal["sl"], signal["tp"]) == \
        ("BUY", "EURUSD.pro", 1.085, 1.2)
    assert "sl_dist" not in signal
    # The copy is in the ledger with the terminal that took it, and in the trade log.
    copies = korvane.get_json("/api/copies")[1]["copies"]
    assert [(c["key"], c["source"], c["terminals"]) for c in copies] == [
        ("EURUSD@77", "tv_paper", [a.id])]
    events = trade_lines(korvane)
    assert [(e["event"], e["source"]) for e in events[:2]] == [("SIGNAL", "tv_paper"),
                                                                ("DISPATCH", "korvane")]

    # Three failing fetches and a recovery: nothing is closed or opened again.
    for kind in ("500", "not_json", "hang"):
        stand_in.fail(kind)
    wait_for(lambda: not stand_in.call("GET", "/control/state")["failures"], 30, "the failures")
    stand_in.wait_polls(2, timeout=60)
    assert "TV API error: HTTP 500" in korvane.log_text()

    # A restart copies nothing that was copied.
    korvane.stop()
    korvane.start(*korvane.args)
    stand_in.wait_polls(3)

    # A FLAT position coming and going gives nothing.
    flat = {"id": "p2", "symbol": "NQ1!", "side": "FLAT", "qty": 1}
    stand_in.set_positions([{"id": "p1", "symbol": "FX:EURUSD", "side": "buy"}, flat])
    stand_in.wait_polls(2)
    stand_in.set_positions([{"id": "p1", "symbol": "FX:EURUSD", "side": "buy"}])
    stand_in.wait_polls(2)
    assert signals(a) == [("BUY", "EURUSD.pro")]
    assert signals(limit) == []  # its loss limit is reached: no new position
    assert korvane.log_text().count("Unknown side 'FLAT' for position p2, skipping.") == 1

    # The close reaches the terminal that holds the copy, with lot 0, once an empty answer is
    # confirmed by the next one; the terminal at its loss limit holds nothing and gets nothing.
    stand_in.set_positions([])
    wait_for(lambda: len(signals(a)) == 2, 30, "the CLOSE")
    assert signals(a)[1] == ("CLOSE", "EURUSD.pro")
    assert "the next poll must agree before any CLOSE is sent" in korvane.log_text()
    close = json.loads((a.files_dir() / "tv_signal.json").read_text(encoding="ascii"))
    assert close["lot"] == 0
    stand_in.wait_polls(2)
    assert signals(limit) == []
    assert korvane.get_json("/api/copies")[1]["copies"] == []

    # The session id travels in the cookie and nowhere else.
    requests = stand_in.requests()
    assert requests
    for request in requests:
        headers = dict(request["headers"])
        assert headers["Cookie"] == "sessionid=" + SESSION
        assert headers["Origin"] == "https://www.tradingview.com"
        assert request["path"].startswith("/trading/rest/v2/accounts")
        assert all(SESSION not in value for name, value in request["headers"] if name != "Cookie")
    assert SESSION not in korvane.log_text()
    assert SESSION not in korvane.stdout()


def trade_lines(korvane):
    lines = []
    for path in sorted((korvane.home / "logs").glob("trades_*.jsonl")):
        lines += [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
    return lines


def test_the_cookie_is_refused_over_plain_http(korvane):
    (korvane.home / "Config").mkdir(parents=True)
    (korvane.home / "Config" / "config.json").write_text(
        json.dumps({"tv_session_id": SESSION}), encoding="utf-8")
    korvane.start("--tv-api-base", "http://paper.example/trading")
    wait_for(lambda: "Paper Trading poller not started" in korvane.log_text(), 20, "the refusal")
    assert SESSION not in korvane.log_text()
