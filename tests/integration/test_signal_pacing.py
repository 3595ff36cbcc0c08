"""Signals to one MT5 terminal through the real binary and a simulated EA that reads
tv_signal.json only every 500 ms, as a slow EA does: no signal is overwritten before it was read."""
import json
import time

from conftest import host_path
from sim_mt5 import SimTerminal, scan_line, wait_for_line
from conftest import wait_for


def test_close_then_buy_10_ms_apart_both_reach_a_slow_ea_in_order(korvane, bin_dir, wine,
                                                                  tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    seen = tmp_path / "signals_seen.jsonl"
    sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / "Slow", root,
                      "--signal-poll-ms", "500", "--signal-log", host_path(seen, wine)).start()
    try:
        files = sim.files_dir()
        korvane.start("--mt5-data-root", host_path(root, wine))
        wait_for_line(korvane, scan_line(sim, True))

        def send(action, expected):
            status, _, data = korvane.request("POST", "/webhook",
                                              body={"action": action, "symbol": "EURUSD",
                                                    "lot": 1})
            answer = json.loads(data)
            assert status == 200, answer
            assert [(r["terminal"], r["status"]) for r in answer["results"]] == [
                (sim.id, expected)]

        send("CLOSE", "dispatched")
        # The first signal after a quiet spell is in the file when the answer comes.
        assert json.loads((files / "tv_signal.json").read_text())["action"] == "CLOSE"
        time.sleep(0.01)
        # Within the gap the BUY waits its turn: "queued", never "dispatched" before it is written.
        send("BUY", "queued")

        def taken():
            if not seen.exists():
                return None
            lines = [json.loads(l) for l in seen.read_text().splitlines() if l]
            ours = [l["action"] for l in lines if l["symbol"] == "EURUSD"]
            return ours if len(ours) >= 2 else None

        assert wait_for(taken, timeout=30, message="the EA did not take both signals") == [
            "CLOSE", "BUY"]
        assert "waits for its turn" in korvane.log_text()
    finally:
        sim.stop()


def test_signals_still_queued_are_written_before_korvane_ends(korvane, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / "Slow", root,
                      "--signal-poll-ms", "500").start()
    try:
        files = sim.files_dir()
        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"mt5_signal_gap_ms": 1500}), encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, wine))
        wait_for_line(korvane, scan_line(sim, True))
        for action in ("CLOSE", "BUY"):
            status, _, data = korvane.request("POST", "/webhook",
                                              body={"action": action, "symbol": "EURUSD",
                                                    "lot": 1})
            assert status == 200, data
        # Quitting now: the BUY still waits for its turn, and is written before the end.
        assert korvane.post_json("/api/logout", None)[0] == 200
        korvane.proc.wait(timeout=20)
        assert json.loads((files / "tv_signal.json").read_text())["action"] == "BUY"
        assert "was not written" not in korvane.log_text()
        lines = []
        for path in (korvane.home / "logs").glob("trades_*.jsonl"):
            lines += [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
        assert [(e["action"], e.get("success")) for e in lines if e["event"] == "DISPATCH"] == [
            ("CLOSE", True), ("BUY", True)]
    finally:
        sim.stop()
