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
from signal_road import LOGIN, SECRET, webhook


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
    # A lot no record allows, or a truth value, is refused before anything leaves.
    for lot in (1000, True):
        assert webhook(road, {"action": "BUY", "symbol": "EURUSD", "lot": lot,
                              "secret": SECRET})[0] == 400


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
