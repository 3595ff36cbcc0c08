"""Korvane killed (SIGKILL) at random moments of a webhook burst: what it leaves on disk is
whole and the restarted program serves. `make soak` runs 50 rounds; the suite runs a few
(KORVANE_SOAK_ROUNDS)."""
import json
import os
import random
import subprocess
import threading
import time

import pytest

from signal_road import SECRET

ROUNDS = int(os.environ.get("KORVANE_SOAK_ROUNDS", "5"))
ACTIONS = ["BUY", "SELL", "CLOSE", "MODIFY"]


def burst(korvane, stop):
    """Webhooks from four clients until `stop` is set; errors (the kill) end a client."""
    def client(n):
        rng = random.Random(n)
        while not stop.is_set():
            body = {"action": rng.choice(ACTIONS), "symbol": "EURUSD", "lot": 0.01,
                    "sl": 1.05, "secret": SECRET}
            try:
                korvane.request("POST", "/webhook", body=body, timeout=5)
            except OSError:
                return
    clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    for c in clients:
        c.start()
    return clients


def whole_json_files(korvane):
    """Every file that must parse after a kill, with its text."""
    files = sorted((korvane.home / "Config").glob("*.json"))
    positions = korvane.resources / "open_positions.json"
    if positions.exists():
        files.append(positions)
    return files


def check_left_on_disk(korvane, signal_dirs):
    for path in whole_json_files(korvane):
        json.loads(path.read_text(encoding="utf-8"))  # raises on a torn file
    for path in sorted((korvane.home / "logs").glob("trades_*.jsonl")):
        text = path.read_text(encoding="utf-8")
        complete = text[:text.rfind("\n") + 1]  # a line cut by the kill has no end yet
        for line in complete.splitlines():
            if line.strip():
                json.loads(line)
    torn = []
    for folder in signal_dirs:
        signal = folder / "tv_signal.json"
        try:
            json.loads(signal.read_text(encoding="utf-8"))
        except FileNotFoundError:
            pass  # taken by the EA
        except ValueError:
            torn.append(signal)  # only a write the kill fell inside
    return torn


def restart(korvane):
    command = korvane.proc.args
    korvane.output.close()
    korvane.output = open(korvane.output_path, "ab")
    korvane.proc = subprocess.Popen(command, stdout=korvane.output, stderr=subprocess.STDOUT,
                                    env=korvane.environment())
    korvane.wait_ready()


def test_kill_during_a_webhook_burst_leaves_whole_files_and_a_serving_restart(road, wine):
    if wine:
        pytest.skip("SIGKILL of the Wine loader does not end the Windows process at once")
    rng = random.Random(int(os.environ.get("KORVANE_SOAK_SEED", "11")))
    signal_dirs = [sim.files_dir() for sim in road.mt5.values()]
    torn_total = 0
    for _ in range(ROUNDS):
        stop = threading.Event()
        clients = burst(road, stop)
        time.sleep(rng.uniform(0.05, 1.5))
        road.proc.kill()
        road.proc.wait()
        stop.set()
        for c in clients:
            c.join()
        torn_total += len(check_left_on_disk(road, signal_dirs))
        restart(road)
        status, _, data = road.request("POST", "/webhook", body={
            "action": "HOLD", "symbol": "X", "secret": SECRET})
        assert status == 400 and json.loads(data)["message"] == "Invalid action"
    # One kill falls inside at most one write per terminal.
    assert torn_total <= ROUNDS * len(signal_dirs)
