"""The NinjaTrader strategy KorvaneSocketListener (peers/ninjatrader), compiled by Mono against
stand-in NinjaTrader types and run by their harness, which records every order call the strategy
makes: the real Korvane finds it, each kind of webhook order becomes the right order call, and a
line that is not a command gets no answer and is logged. Linux only: the strategy runs under
Mono, and the Windows program's side of the protocol is the same code."""
import contextlib
import json
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import free_port, host_path, wait_for

PEER = Path(__file__).resolve().parents[2] / "peers" / "ninjatrader"
SECRET = "nt8-strategy-secret"
CONTRACT = "MES 06-26"


@pytest.fixture(scope="module")
def harness_exe(request, tmp_path_factory):
    if request.config.getoption("--wine"):
        pytest.skip("the strategy is run under Mono on Linux")
    for tool in ("mcs", "mono"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/bootstrap installs it)")
    exe = tmp_path_factory.mktemp("nt8-strategy") / "harness.exe"
    sources = [PEER / "KorvaneSocketListener.cs", *sorted((PEER / "stub").glob("*.cs"))]
    built = subprocess.run(
        ["mcs", "-warnaserror+", "-warn:4", "-langversion:7.2", "-target:exe", f"-out:{exe}",
         "-r:System.dll", "-r:System.ComponentModel.DataAnnotations.dll", *map(str, sources)],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    return exe


class Harness:
    """The strategy enabled on a MES chart of account APX-20931-07 by the stand-in harness."""

    def __init__(self, exe, folder, first_port, last_port):
        self.record = folder / "strategy.jsonl"
        self.proc = subprocess.Popen(
            ["mono", str(exe), "--record", str(self.record),
             "--first-port", str(first_port), "--last-port", str(last_port),
             "--account", "APX-20931-07", "--balance", "50000.5", "--equity", "50120.25",
             "--pnl", "-42.5", "--instrument", CONTRACT, "--master", "MES",
             "--tick-size", "0.25", "--point-value", "5", "--last-price", "5012.25"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self.port = self.wait_listening()

    def records(self):
        if not self.record.exists():
            return []
        return [json.loads(l) for l in self.record.read_text(encoding="utf-8").splitlines() if l]

    def calls(self, *names):
        return [r for r in self.records() if r["call"] in names]

    def prints(self):
        return [r["text"] for r in self.calls("Print")]

    def wait_listening(self, after=0):
        text = wait_for(lambda: [t for t in self.prints()[after:] if "listening on" in t
                                 and "stopped" not in t], timeout=30,
                        message="the strategy did not listen")[0]
        return int(text.split("127.0.0.1:")[1].split(" ")[0])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.command("quit")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        assert self.calls("violation", "error") == []


def two_free_ports():
    """Two neighbouring free ports: the first one held (bound, not listening) by the answer."""
    for _ in range(50):
        port = free_port()
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port + 1))
                return port, holder
            except OSError:
                holder.close()
    pytest.fail("no two neighbouring free ports")


def exchange(port, data, timeout=2.0):
    """Sends `data` on a connection of its own, ends the sending side, answers what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
        return answer


def webhook(korvane, body):
    status, _, data = korvane.request("POST", "/webhook", body={**body, "secret": SECRET})
    assert status == 200, data
    return json.loads(data)


def test_korvane_finds_the_strategy_and_each_order_becomes_its_order_call(
        harness_exe, korvane, tmp_path):
    taken, holder = two_free_ports()
    with contextlib.ExitStack() as started:
        started.callback(holder.close)
        strategy = Harness(harness_exe, tmp_path, taken, taken + 1)
        started.callback(strategy.stop)
        # The first port of the range is taken: the strategy listens on the next one.
        assert strategy.port == taken + 1

        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"webhook_secret": SECRET}), encoding="utf-8")
        (tmp_path / "mt5-data").mkdir()
        korvane.start("--mt5-data-root", host_path(tmp_path / "mt5-data", False),
                      "--nt8-ports", f"{taken}-{taken + 1}")
        terminal_id = f"nt8_127.0.0.1_{strategy.port}"

        def listed():
            entries = korvane.get_json("/api/terminals")[1]
            return next((e for e in entries if e["id"] == terminal_id
                         and e.get("account_info")), None)
        entry = wait_for(listed, message="Korvane did not find the strategy")
        assert entry["status"] == "connected"
        assert entry["install_dir"] == f"NinjaTrader 8 (Porta {strategy.port}) - APX-20931-07"
        info = entry["account_info"]
        assert {k: info[k] for k in ("balance", "equity", "account_login", "account_server",
                                      "instrument", "daily_pnl_today", "tick_size",
                                      "tick_value", "last_price")} == {
            "balance": 50000.5, "equity": 50120.25, "account_login": "APX-20931-07",
            "account_server": "NinjaTrader", "instrument": CONTRACT, "daily_pnl_today": -42.5,
            "tick_size": 0.25, "tick_value": 1.25, "last_price": 5012.25}
        assert [e["id"] for e in korvane.get_json("/api/terminals")[1]
                if e["id"].startswith("nt8_")] == [terminal_id]

        # The chart's contract is 12.25 above TradingView's price: stops and targets move with it
        # (to the tick). Each order's calls are awaited before the next order is sent.
        orders = [
            ({"action": "buy", "symbol": CONTRACT, "lot": 2, "price": 5000.0, "sl": 4990.0,
              "tp": 5030.0},
             [("SetStopLoss", "Korvane1", 5002.25), ("SetProfitTarget", "Korvane1", 5042.25),
              ("EnterLong", "Korvane1", 2)]),
            ({"action": "modify", "symbol": CONTRACT, "price": 5000.0, "sl": 4995.1},
             [("SetStopLoss", "Korvane1", 5007.25)]),
            ({"action": "sell", "symbol": CONTRACT, "lot": 1, "price": 5000.0},
             [("EnterShort", "Korvane2", 1)]),
            ({"action": "close", "symbol": CONTRACT},
             [("ExitShort", "", 1)]),
        ]
        order_calls = ("EnterLong", "EnterShort", "ExitLong", "ExitShort", "SetStopLoss",
                       "SetProfitTarget")
        seen = 0
        for body, wanted in orders:
            results = webhook(korvane, body)["results"]
            assert [(r["terminal"], r["status"]) for r in results
                    if r["terminal"].startswith("nt8_")] == [(terminal_id, "dispatched")]
            calls = wait_for(lambda: (lambda c: c if len(c) >= seen + len(wanted) else None)(
                strategy.calls(*order_calls)), message=f"{body['action']} reached no order call")
            got = [(c["call"], c["signal"], c.get("value", c.get("quantity")))
                   for c in calls[seen:]]
            assert got == wanted, body
            seen += len(wanted)

        # An order for another contract is not this chart's: logged, nothing traded.
        webhook(korvane, {"action": "buy", "symbol": "NQ 06-26", "lot": 1})
        wait_for(lambda: any("BUY,NQ 06-26,1," in t and f"trades {CONTRACT}" in t
                             for t in strategy.prints()), message="the foreign order was not logged")
        time.sleep(0.5)
        assert len(strategy.calls(*order_calls)) == seen


MALFORMED = [
    (b"garbage\n", "expected 6 fields, got 1"),
    (b"HOLD,MES 06-26,1,0.0,0,0\n", "unknown action"),
    (b"BUY,MES 06-26,0,5000.0,0,0\n", "the quantity is not a whole number of at least 1"),
    (b"BUY,MES 06-26,-1,5000.0,0,0\n", "the quantity is not a whole number of at least 1"),
    (b"BUY,MES 06-26,1,5000.0,nan,0\n", "a price is not a number of at least 0"),
    (b"BUY,MES 06-26,1,5000.0,-4990,0\n", "a price is not a number of at least 0"),
    (b"BUY,,1,5000.0,0,0\n", "no symbol"),
    (b"BUY,MES 06-26,1,5000.0,0,0,extra\n", "expected 6 fields, got 7"),
    (b"BUY,MES 06-26,2,5000.0,4990,503", "the line has no line feed"),  # cut short
    (b"BUY,MES\xff 06-26,1,0.0,0,0\n", "the line is not UTF-8"),
    (b"\n", "expected 6 fields, got 1"),
]


def test_a_malformed_line_gets_no_answer_and_is_logged_and_a_disable_frees_the_port(
        harness_exe, tmp_path):
    port = free_port()
    strategy = Harness(harness_exe, tmp_path, port, port)
    try:
        for data, why in MALFORMED:
            before = len(strategy.prints())
            assert exchange(strategy.port, data) == b"", data
            logged = wait_for(lambda: strategy.prints()[before:], message=f"{data!r} not logged")
            assert len(logged) == 1 and why in logged[0], (data, logged)
        assert strategy.calls("EnterLong", "EnterShort", "ExitLong", "ExitShort", "SetStopLoss",
                              "SetProfitTarget") == []
        # STATUS still answers, in one JSON object.
        assert json.loads(exchange(strategy.port, b"STATUS\n"))["account"] == "APX-20931-07"

        # Disabled, the strategy leaves the port free; enabled again, it takes it back.
        strategy.command("disable")
        wait_for(lambda: any("stopped listening" in t for t in strategy.prints()))
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        listened = len(strategy.prints())
        strategy.command("enable")
        assert strategy.wait_listening(after=listened) == port
        assert json.loads(exchange(port, b"STATUS\n"))["last_price"] == 5012.25
    finally:
        strategy.stop()
