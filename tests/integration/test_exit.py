"""The exit through the real binary: the doors close first, the queued signals are drained within
the exit's 5 s, and every order that was answered gets its DISPATCH line."""
import json
import signal
import time

from conftest import host_path
from sim_mt5 import SimTerminal, scan_line, wait_for_line


def dispatch_lines(korvane):
    lines = []
    for path in (korvane.home / "logs").glob("trades_*.jsonl"):
        lines += [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
    # A false success is left out of the line, as every empty member.
    return [(e["action"], e.get("success", False), e.get("error"))
            for e in lines if e["event"] == "DISPATCH"]


def test_exit_refuses_new_orders_and_tells_every_queued_signal(korvane, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / "Slow", root).start()
    try:
        (korvane.home / "Config").mkdir(parents=True)
        # Ten seconds between two writes: the queued signals are still waiting when the exit's
        # 5 s run out.
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"mt5_signal_gap_ms": 10000}), encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, wine))
        wait_for_line(korvane, scan_line(sim, True))

        answered = []
        for i in range(10):
            status, _, data = korvane.request(
                "POST", "/webhook", body={"action": "BUY" if i % 2 else "SELL",
                                          "symbol": "EURUSD", "lot": 1})
            assert status == 200, data
            answered += [r["status"] for r in json.loads(data)["results"]]
        assert answered == ["dispatched"] + ["queued"] * 9

        # The termination request: SIGTERM; under Wine the logout, as the other tests end it.
        asked = time.monotonic()
        if wine:
            assert korvane.post_json("/api/logout", None)[0] == 200
        else:
            korvane.proc.send_signal(signal.SIGTERM)

        assert "novas ordens são recusadas" in korvane.wait_log("novas ordens são recusadas",
                                                                timeout=4)
        status, _, data = korvane.request("POST", "/webhook",
                                          body={"action": "BUY", "symbol": "EURUSD"})
        assert (status, json.loads(data)) == (503, {"error": "Korvane is stopping"})
        korvane.proc.wait(timeout=8)
        assert time.monotonic() - asked < 8
        assert korvane.proc.returncode == 0

        # Every answered order has its line: the first was written, the nine that waited failed.
        assert dispatch_lines(korvane) == [("SELL", True, None)] + [
            ("BUY" if i % 2 else "SELL", False, "Korvane is stopping") for i in range(1, 10)]
        log = korvane.log_text()
        assert log.count("was not written: Korvane is stopping.") == 9
        assert "could not be written" not in log
        # Nothing of the refused webhook reached the queue or the trade log.
        assert "waits for its turn (10 waiting)" not in log
    finally:
        sim.stop()
