"""MT5 discovery with simulated terminals: real terminal64.exe processes started from temporary
installation folders, found by the real binary's scanner through the process list and the data
directories under --mt5-data-root. The registry is read through the scanner's log lines."""
import json
import os
import re
import time

from conftest import host_path
from sim_mt5 import scan_line, wait_for_line


def start_korvane(korvane, root):
    root.mkdir(parents=True, exist_ok=True)
    return korvane.start("--mt5-data-root", host_path(root, korvane.wine), wait=False)


def test_terminal_is_connected_goes_offline_and_returns_under_its_id(korvane, sims, tmp_path):
    sim = sims("Broker A", "--login", "770001", "--profit", "-12.5").start()
    files = sim.files_dir()
    start_korvane(korvane, sim.root)

    # Found on the very first pass, its heartbeat fresh.
    new_line = (r"New MT5 terminal detected: " + re.escape(sim.install_dir)
                + r" \(PID \d+\) status=(\w+)")
    found, _ = wait_for_line(korvane, new_line)
    assert found.group(1) == "connected"
    found, _ = wait_for_line(korvane, scan_line(sim, True))
    assert found.group(1) == "770001"
    assert re.search(r"Mapped install '" + re.escape(sim.install_dir) + "' -> data dir '",
                     korvane.log_text())

    # The simulator answers a signal file as the EA does.
    (files / "tv_signal.json").write_text(json.dumps(
        {"action": "BUY", "symbol": "EURUSD", "lot": 0.1, "timestamp": time.time()}))
    deadline = time.monotonic() + 10
    while not (files / "ea_result.json").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    result = json.loads((files / "ea_result.json").read_text())
    assert (result["action"], result["lot"], result["profit"]) == ("BUY", 0.1, -12.5)

    sim.stop()
    _, end = wait_for_line(korvane, r"MT5 terminal went offline: " + re.escape(sim.id))

    sim.start()
    wait_for_line(korvane, scan_line(sim, True), after=end)
    log = korvane.log_text()
    assert len(re.findall(new_line, log)) == 1, "it came back under its old record"
    assert log.count("MT5 terminal went offline: " + sim.id) == 1
    assert len(re.findall(r"Mapped install '" + re.escape(sim.install_dir) + "'", log)) == 1


def test_terminal_whose_heartbeat_is_old_is_detected_with_its_figures(korvane, sims):
    sim = sims("Broker B", "--login", "880002", "--heartbeat-stop-after", "6").start()
    files = sim.files_dir()
    start_korvane(korvane, sim.root)
    wait_for_line(korvane, scan_line(sim, True))

    # The EA stops writing; its last heartbeat is made two minutes old instead of waiting.
    time.sleep(7)
    heartbeat = files / "ea_heartbeat.json"
    old = time.time() - 200
    os.utime(heartbeat, (old, old))
    found, _ = wait_for_line(korvane, scan_line(sim, False))
    assert found.group(1) == "880002"
    assert "MT5 terminal went offline: " + sim.id not in korvane.log_text()


def test_configured_installation_without_a_process_is_listed_with_pid_zero(korvane, tmp_path):
    root = tmp_path / "Terminal"
    install = tmp_path / "installs" / "Hidden Broker"
    install.mkdir(parents=True)
    install_dir = host_path(install, korvane.wine)
    data = root / "0123456789ABCDEF0123456789ABCDEF"
    (data / "MQL5" / "Files").mkdir(parents=True)
    (data / "origin.txt").write_bytes(b"\xff\xfe" + install_dir.encode("utf-16-le"))
    (data / "MQL5" / "Files" / "ea_heartbeat.json").write_text(
        json.dumps({"balance": 1000.0, "account_login": 990003}))
    config = korvane.home / "Config"
    config.mkdir(parents=True)
    (config / "config.json").write_text(json.dumps(
        {"terminals": {"hidden": {"enabled": True, "path": install_dir}}}))

    start_korvane(korvane, root)
    found, _ = wait_for_line(korvane, r"New MT5 terminal detected: " + re.escape(install_dir)
                             + r" \(PID (\d+)\) status=(\w+)")
    assert found.groups() == ("0", "connected")
    assert "Mapped install '" + install_dir + "' -> data dir '" in korvane.log_text()
