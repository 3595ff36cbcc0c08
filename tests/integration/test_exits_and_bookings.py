"""Money safety on the signal road through the real binary: exits leave a blocked terminal, a
failure after the orders left is not answered with a 5xx, results are booked where the lot sizer
looks."""
import json
import os
import shutil
import subprocess

import pytest

from sim_mt5 import SimTerminal
from conftest import wait_for
from signal_road import LOGIN, SECRET, trade_log_lines, webhook


def config_path(korvane):
    return korvane.home / "Config" / "config.json"


def edit_config(korvane, change):
    path = config_path(korvane)
    config = json.loads(path.read_text(encoding="utf-8"))
    change(config)
    path.write_text(json.dumps(config, indent=2), encoding="utf-8")


def signal_of(sim):
    return json.loads((sim.files_dir() / "tv_signal.json").read_text(encoding="ascii"))


def test_exits_leave_a_blocked_terminal_with_lot_0(road):
    sim = road.mt5["A"]
    # A risk limit that holds no number blocks every new order of the account.
    edit_config(road, lambda c: c.setdefault("accounts", {}).update(
        {str(LOGIN): {"max_daily_loss": "not a number"}}))

    status, answer = webhook(road, {"action": "BUY", "symbol": "EURUSD", "secret": SECRET})
    assert status == 200
    results = {r["terminal"]: r for r in answer["results"]}
    assert results[sim.id]["status"] == "blocked"
    # Signals to a terminal are paced: one that waits for its turn is answered "queued".
    assert results[road.mt5["B"].id]["status"] in ("dispatched", "queued")

    for action in ("CLOSE", "MODIFY"):
        status, answer = webhook(road, {"action": action, "symbol": "EURUSD", "sl": 1.05,
                                        "secret": SECRET})
        assert status == 200
        result = {r["terminal"]: r for r in answer["results"]}[sim.id]
        assert result["status"] in ("dispatched", "queued") and result["lot"] == 0
        signal = wait_for(lambda: (lambda s: s if s["action"] == action else None)(signal_of(sim)),
                          message=f"{action} did not reach the blocked terminal")
        assert signal["lot"] == 0


def test_max_lot_caps_an_entry_and_lets_its_close_through(road):
    sim = road.mt5["A"]
    edit_config(road, lambda c: c.setdefault("accounts", {}).update(
        {str(LOGIN): {"max_lot": 0.3}}))
    status, answer = webhook(road, {"action": "BUY", "symbol": "EURUSD", "lot": 5,
                                    "secret": SECRET})
    assert status == 200, answer
    result = {r["terminal"]: r for r in answer["results"]}[sim.id]
    assert (result["lot"], result["reason"]) == (0.3, "lot capped")
    assert wait_for(lambda: (lambda s: s if s["action"] == "BUY" else None)(signal_of(sim)))[
        "lot"] == 0.3
    assert "goes out at its max_lot of 0.3" in road.log_text()

    status, answer = webhook(road, {"action": "CLOSE", "symbol": "EURUSD", "lot": 5,
                                    "secret": SECRET})
    assert status == 200
    assert {r["terminal"]: r for r in answer["results"]}[sim.id]["lot"] == 5
    assert wait_for(lambda: (lambda s: s if s["action"] == "CLOSE" else None)(signal_of(sim)))[
        "lot"] == 5
    # A truth value is no lot: refused before anything leaves.
    assert webhook(road, {"action": "BUY", "symbol": "EURUSD", "lot": True,
                          "secret": SECRET})[0] == 400


def test_one_accounts_max_lot_lifts_no_other_terminals_ceiling(road):
    a, b = road.mt5["A"], road.mt5["B"]
    edit_config(road, lambda c: c.setdefault("accounts", {}).update(
        {str(LOGIN): {"max_lot": 500}}))
    status, answer = webhook(road, {"action": "BUY", "symbol": "EURUSD", "lot": 400,
                                    "secret": SECRET})
    assert status == 200, answer
    results = {r["terminal"]: r for r in answer["results"]}
    assert results[a.id]["lot"] == 400 and "reason" not in results[a.id]
    # Without a max_lot of their own the others stay at 100 lots.
    for tid in (b.id, road.nt8_id):
        assert (results[tid]["lot"], results[tid]["reason"]) == (100, "lot capped")
    for sim, lot in ((a, 400), (b, 100)):
        assert wait_for(lambda: (lambda s: s if s["action"] == "BUY" else None)(
            signal_of(sim)))["lot"] == lot
    assert f"to terminal {b.id} goes out at 100.0 lots: it sets no max_lot" in road.log_text()


def test_a_symbol_map_pair_without_target_never_sends_an_empty_symbol(road):
    a, b = road.mt5["A"], road.mt5["B"]
    for target in ("", "   ", None):
        status, answer = road.post_json("/api/config", {"symbol_map": {"GBPUSD": target}})
        assert status == 400 and answer["error"].startswith(
            "'symbol_map' gives no symbol for GBPUSD"), answer
    assert json.loads(config_path(road).read_text(encoding="utf-8"))["symbol_map"][
        "GBPUSD"] == "GBPUSD"

    # Written by hand, the pair is dropped when the file is read; a CSV row without target is
    # skipped when its map is read. Both are told.
    edit_config(road, lambda c: c.setdefault("symbol_map", {}).update({"GBPUSD": ""}))
    (road.resources / "symbol_maps" / "blank.csv").write_text(
        "tv_symbol,broker_symbol\nGBPUSD,  \n", encoding="utf-8")
    assert road.post_json("/api/config", {"accounts": {"777": {"symbol_map_file": "blank.csv"}}}
                          )[0] == 200
    warning = "symbol_map: pairs without a target symbol skipped and removed: 'GBPUSD'"
    assert warning in road.wait_log(warning)

    # An alert that names a blank symbol reaches no terminal: to the Expert Advisor an empty
    # symbol means every position.
    status, answer = webhook(road, {"action": "CLOSE", "symbol": "  ", "secret": SECRET})
    assert status == 200, answer
    assert [(r["status"], r["reason"]) for r in answer["results"]] == [
        ("skipped", "empty_symbol")] * 3
    told = [line for line in trade_log_lines(road) if line.get("error") == "empty_symbol"]
    assert sorted(line["details"]["terminal"] for line in told) == sorted(
        [a.id, b.id, road.nt8_id])
    assert not any(line.get("success") for line in told)

    status, answer = webhook(road, {"action": "CLOSE", "symbol": "GBPUSD", "secret": SECRET})
    assert status == 200 and {r["status"] for r in answer["results"]} <= {"dispatched", "queued"}
    for sim in (a, b):
        wait_for(lambda: signal_of(sim)["symbol"] == "GBPUSD",
                 message=f"CLOSE GBPUSD did not reach {sim.id}")
    warning = "Symbol map 'blank.csv': rows without a broker_symbol skipped"
    assert warning in road.wait_log(warning)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("chattr"),
                    reason="needs root and chattr to make Config/ unwritable")
def test_a_failed_save_after_the_orders_left_answers_200(road):
    folder = road.home / "Config"
    # The first BUY creates the terminals' settings records, so the save must write.
    if subprocess.run(["chattr", "+i", str(folder)]).returncode != 0:
        pytest.skip("the file system does not take the immutable flag")
    try:
        status, answer = webhook(road, {"action": "BUY", "symbol": "EURUSD", "secret": SECRET})
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)
    assert status == 200, answer
    assert {r["status"] for r in answer["results"]} <= {"dispatched", "queued"}
    wait_for(lambda: signal_of(road.mt5["A"])["action"] == "BUY")
    assert "The settings could not be saved after the orders left" in road.log_text()


def test_a_result_of_login_0_is_booked_where_the_lot_sizer_looks(road, bin_dir, wine, tmp_path):
    # A terminal that does not know its account yet reports the login 0.
    sim = SimTerminal(bin_dir, wine, tmp_path / "installs" / "Z", road.mt5["A"].root,
                      "--login", "0", "--profit", "-7.5").start()
    try:
        wait_for(lambda: road.post_json(f"/api/close_all/{sim.id}", None)[1]["results"],
                 message="the terminal was not found")

        def booked():
            config = json.loads(config_path(road).read_text(encoding="utf-8"))
            record = config.get("terminals", {}).get(sim.id, {})
            return record.get("daily_loss_today", 0) >= 7.5 and config
        config = wait_for(booked, message="the loss was not booked on the terminal's record")
        assert "0" not in config.get("accounts", {})
    finally:
        sim.stop()
