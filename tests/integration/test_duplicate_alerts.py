"""An alert carrying an `id` is taken once, through the real binary and a simulated NinjaTrader
strategy: a repeat is answered "duplicate" and sends nothing, also after a restart, while a
refused first attempt leaves the alert free to be resent."""
import json

import pytest

from conftest import wait_for
from signal_road import trade_log_lines
from sim_nt8 import SimStrategy

SECRET = "dup-secret-41c7"


@pytest.fixture
def guarded(korvane, bin_dir, wine, tmp_path):
    nt8 = SimStrategy(bin_dir, wine, tmp_path)
    config = korvane.home / "Config"
    config.mkdir(parents=True)
    (config / "config.json").write_text(json.dumps({"webhook_secret": SECRET}), encoding="utf-8")
    korvane.nt8_args = ("--nt8-ports", f"{nt8.port}-{nt8.port}")
    korvane.nt8_id = f"nt8_127.0.0.1_{nt8.port}"

    def start():
        korvane.start(*korvane.nt8_args)
        wait_for(lambda: korvane.post_json(f"/api/close_all/{korvane.nt8_id}", None)[1]["results"],
                 message="the strategy was not found")
    korvane.start_and_wait = start
    start()
    yield korvane
    nt8.stop()


def alert(**members):
    return {"action": "buy", "symbol": "EURUSD", "lot": 1, "secret": SECRET, **members}


def send(korvane, body):
    status, _, data = korvane.request("POST", "/webhook", body=body)
    return status, json.loads(data)


def signal_count(korvane):
    return sum(1 for e in trade_log_lines(korvane) if e["event"] == "SIGNAL")


def test_a_repeated_alert_is_refused_and_another_body_under_the_same_id_is_not(guarded):
    stream = guarded.stream()
    first = alert(id="EURUSD-2026-03-02T14:00:00Z")
    status, answer = send(guarded, first)
    assert status == 200 and answer["results"][0]["status"] == "dispatched", answer

    # The same alert again, its members in another order.
    repeat = dict(reversed(list(first.items())))
    assert send(guarded, repeat) == (200, {"status": "duplicate"})
    _, event = stream.next_event("duplicate_alert")
    assert (event["id"], event["action"], event["symbol"]) == (first["id"], "buy", "EURUSD")
    stream.close()
    assert signal_count(guarded) == 1, "the repeat reached the fan-out"
    log = guarded.wait_log("Repeated alert ignored")
    warnings = [l for l in log.splitlines() if "Repeated alert ignored" in l]
    assert len(warnings) == 1 and "WARNING" in warnings[0]

    status, answer = send(guarded, alert(id=first["id"], action="close"))
    assert status == 200 and answer["status"] == "ok"
    assert signal_count(guarded) == 2
    # Alerts without an id behave as before: each one is taken.
    for _ in range(2):
        assert send(guarded, alert())[1]["status"] == "ok"
    assert SECRET not in (guarded.home / "Config" / "seen_alerts.json").read_text()


def test_a_refused_first_attempt_does_not_block_the_resend(guarded):
    body = alert(id="ES1!-1740924000")
    assert send(guarded, {**body, "secret": "wrong"})[0] == 401

    config = guarded.home / "Config" / "config.json"
    good = config.read_text(encoding="utf-8")
    config.write_text('{"terminals": []}', encoding="utf-8")
    assert send(guarded, body)[0] == 500
    config.write_text(good, encoding="utf-8")

    status, answer = send(guarded, body)
    assert status == 200 and answer["results"][0]["status"] == "dispatched", answer
    assert send(guarded, body) == (200, {"status": "duplicate"})


def test_the_memory_survives_a_restart(guarded):
    body = alert(id="XAUUSD-restart")
    assert send(guarded, body)[1]["status"] == "ok"
    guarded.stop()
    guarded.start_and_wait()
    assert send(guarded, body) == (200, {"status": "duplicate"})
    assert send(guarded, alert(id="XAUUSD-restart-2"))[1]["status"] == "ok"
