"""The dashboard's routes through the real binary: settings saves, the session, the TradingView
status, trade logs, export and import, the pause switch, the dry run of an alert, and the rule
that no error text ever quotes a request body."""
import contextlib
import json
import uuid

import pytest

from conftest import host_path
from sim_mt5 import SimTerminal
from conftest import wait_for
from sim_nt8 import SimStrategy

SECRET = "s3cr3t-dash-7Qx"
SESSION = "sess-9d8c7b6a5f"


def config_file(k):
    return json.loads((k.home / "Config" / "config.json").read_text(encoding="utf-8"))


def upload(k, payload, field="file"):
    boundary = "----korvane" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
            f"filename=\"korvane_config.json\"\r\nContent-Type: application/json\r\n\r\n"
            ).encode() + payload + f"\r\n--{boundary}--\r\n".encode()
    status, _, data = k.request("POST", "/api/config/import", body=body, headers={
        "Content-Type": f"multipart/form-data; boundary={boundary}"})
    return status, json.loads(data)


@pytest.fixture
def dash(korvane):
    (korvane.home / "Config").mkdir(parents=True)
    (korvane.home / "Config" / "config.json").write_text(
        json.dumps({"webhook_secret": SECRET, "terminals": {"T1": {"lot_value": 0.3,
                                                                   "max_daily_loss": 50.0}}}),
        encoding="utf-8")
    korvane.start()
    return korvane


def test_partial_saves(dash):
    cases = [
        # (body, what the stored document must then show)
        ({"terminals": {"NEW": {"lot_value": 0.2}}},
         lambda c: c["terminals"]["NEW"]["lot_value"] == 0.2
         and c["terminals"]["NEW"]["risk_mode"] == "fixed"
         and c["terminals"]["NEW"]["adaptive_loss_threshold"] == 3
         and len(c["terminals"]["NEW"]) == 16),
        ({"terminals": {"T1": {"enabled": False}}},
         lambda c: c["terminals"]["T1"]["enabled"] is False
         and c["terminals"]["T1"]["lot_value"] == 0.3
         and c["terminals"]["T1"]["max_daily_loss"] == 50.0),
        ({"accounts": {"": {"lot_value": 1.5}, "Sim101": {"symbol_map_file": "example_broker.csv"}}},
         lambda c: c["accounts"][""]["lot_value"] == 1.5
         and c["accounts"]["Sim101"]["symbol_map_file"] == "example_broker.csv"),
        ({"tv_session_id": "sneaky", "poll_interval": 9, "paused": True},
         lambda c: c["poll_interval"] == 1.0 and c["tv_session_id"] == "" and "paused" not in c),
    ]
    for body, check in cases:
        assert dash.post_json("/api/config", body) == (200, {"status": "ok"}), body
        assert check(config_file(dash)), body
    view = dash.get_json("/api/config")[1]
    assert "webhook_secret" not in view and "tv_session_id" not in view
    assert view["webhook_secret_set"] is True and view["tv_session_id_set"] is False

    # A save from the dashboard replaces a file that cannot be used, which is moved aside.
    config = dash.home / "Config" / "config.json"
    config.write_text('{"terminals": []}', encoding="utf-8")
    assert dash.post_json("/api/config", {"terminals": {"T9": {"lot_value": 0.4}}})[0] == 200
    assert config_file(dash)["terminals"]["T9"]["lot_value"] == 0.4
    aside = list((dash.home / "Config").glob("config.json.bad-*"))
    assert len(aside) == 1 and aside[0].read_text(encoding="utf-8") == '{"terminals": []}'


def test_failed_saves_change_nothing_and_quote_nothing(dash):
    dash.get_json("/api/config")  # the first load rewrites the hand-written file in full
    before = (dash.home / "Config" / "config.json").read_bytes()
    bad_json = b'{"webhook_secret": "' + SECRET.encode() + b'", oops}'
    cases = [
        (bad_json, "invalid JSON at line 1, column 39"),
        (json.dumps({"terminals": []}).encode(), "'terminals' is not an object"),
        (json.dumps({"accounts": {"1": 5}}).encode(),
         "the settings of '1' in 'accounts' are not an object"),
        (b"[1, 2]", "the request body is not a JSON object"),
    ]
    for body, error in cases:
        status, _, data = dash.request("POST", "/api/config", body=body,
                                       headers={"Content-Type": "application/json"})
        assert (status, json.loads(data)) == (500, {"error": error}), body
    assert (dash.home / "Config" / "config.json").read_bytes() == before
    assert "Config save error: invalid JSON at line 1, column 39" in dash.wait_log(
        "Config save error: invalid JSON at line 1, column 39")
    assert SECRET not in dash.log_text()


def test_session_status_logs_symbol_maps_and_version(dash):
    assert dash.post_json("/api/session", {"session_id": "   "}) == (
        400, {"error": "Session ID vazio"})
    assert dash.get_json("/api/config")[1]["tv_session_id_set"] is False
    assert dash.post_json("/api/session", {"session_id": f"  {SESSION} "}) == (
        200, {"status": "ok"})
    assert dash.get_json("/api/config")[1]["tv_session_id_set"] is True
    assert "📺 TradingView session ID atualizado." in dash.wait_log("📺 TradingView session ID")
    assert SESSION not in dash.log_text()
    assert SESSION not in (dash.home / "Config" / "config.json").read_text(encoding="utf-8")

    # No TradingView page is captured: the poller's record shows, with the capture's beside it.
    status, tv = dash.get_json("/api/tv_status")
    assert status == 200 and set(tv) == {"account_id", "cdp", "connected", "error", "mode"}
    assert (tv["mode"], tv["connected"]) == ("poller", False)
    assert tv["cdp"]["injected"] is False and tv["cdp"]["page_title"] == ""

    for limit, status in [("abc", 500), ("10.5", 500), ("", 500), ("3", 200), (" 7 ", 200)]:
        assert dash.request("GET", f"/api/trade_logs?limit={limit.replace(' ', '%20')}")[0] \
            == status, limit
    assert dash.get_json("/api/trade_logs") == (200, [])

    maps = dash.get_json("/api/symbol_maps")[1]
    assert "default.csv" in maps and "example_broker.csv" in maps
    default_map = (dash.resources / "symbol_maps" / "default.csv").read_text(encoding="utf-8")
    assert default_map.strip() == "tv_symbol,broker_symbol"
    assert dash.get_json("/api/positions") == (200, {})

    status, version = dash.get_json("/api/version")
    assert status == 200 and version["latest"] == "" and version["version"]


def test_export_import_round_trip_and_refused_uploads(dash):
    assert dash.post_json("/api/session", {"session_id": SESSION})[0] == 200
    status, headers, exported = dash.request("GET", "/api/config/export")
    assert status == 200
    assert headers["content-type"].startswith("application/json")
    assert "attachment" in headers["content-disposition"]
    assert "korvane_config.json" in headers["content-disposition"]
    doc = json.loads(exported)
    assert "webhook_secret" not in doc and "tv_session_id" not in doc
    assert SECRET.encode() not in exported and b"seal:" not in exported

    config = dash.home / "Config" / "config.json"
    before = config.read_bytes()
    refused = [
        (b"[1, 2, 3]", "the file does not hold a JSON object"),
        (b'{"terminals": ["x"]}', "the file cannot be used: 'terminals' is not an object"),
        (b'{"accounts": {"9": []}}',
         "the file cannot be used: the record '9' in 'accounts' is not an object"),
        (b'{"a": "' + SECRET.encode() + b'" "b"}', "invalid JSON at line 1, column 27"),
        (b'{"a": "\xff"}', "invalid JSON: the text is not UTF-8"),
    ]
    for payload, error in refused:
        assert upload(dash, payload) == (400, {"error": error}), payload
    assert upload(dash, b"{}", field="other") == (400, {"error": "No file uploaded"})
    assert config.read_bytes() == before
    assert not (dash.home / "Config" / "config.json.before-import").exists()

    doc["terminals"]["T1"]["lot_value"] = 0.7
    assert upload(dash, json.dumps(doc).encode()) == (
        200, {"status": "ok", "ignored": [], "backup": "Config/config.json.before-import",
              "trading_changes": ["terminals.T1.lot_value: 0.3 → 0.7"]})
    assert (dash.home / "Config" / "config.json.before-import").read_bytes() == before
    view = dash.get_json("/api/config")[1]
    assert view["terminals"]["T1"]["lot_value"] == 0.7
    assert view["webhook_secret_set"] and view["tv_session_id_set"]
    # The secret still guards the webhook after the import.
    assert dash.post_json("/webhook", {"action": "CLOSE", "symbol": "X"})[0] == 401
    assert dash.post_json("/webhook", {"action": "CLOSE", "symbol": "X", "secret": SECRET})[0] \
        == 200

    config.write_text('{"webhook_secret": "' + SECRET + '", broken', encoding="utf-8")
    status, _, data = dash.request("GET", "/api/config/export")
    assert status == 500 and "Config/config.json" in json.loads(data)["error"]
    assert SECRET.encode() not in data
    # The webhook names the file as the user knows it, never where Korvane is installed.
    status, answer = dash.post_json("/webhook", {"action": "CLOSE", "symbol": "X", "secret": SECRET})
    assert (status, answer) == (500, {"error": "Config/config.json cannot be used: it is not valid "
                                               "JSON: no order was sent"})
    config.unlink()
    assert dash.get_json("/api/config/export") == (404, {"error": "Config file not found"})


def test_webhook_refusals_are_told_by_position_and_reason_only(dash):
    stream = dash.stream()
    try:
        body = ('{"action": "BUY", "symbol": "EURUSD", "secret": "' + SECRET + '",}').encode()
        status, _, data = dash.request("POST", "/webhook", body=body,
                                       headers={"Content-Type": "application/json"})
        assert (status, json.loads(data)) == (500, {"error": "invalid JSON at line 1, column 67"})
        raw, event = stream.next_event("webhook_refused")
        assert (event["status"], event["reason"]) == ("500", "invalid JSON at line 1, column 67")
        assert list(event) == ["status", "reason", "ts"]

        assert dash.post_json("/webhook", {"action": "BUY", "symbol": "EURUSD"})[0] == 401
        event = stream.next_event("webhook_refused")[1]
        assert (event["status"], event["reason"]) == ("401",
                                                      "the webhook secret is missing or wrong")

        # Paused: entries are refused with 200, exits pass.
        assert dash.post_json("/api/pause", {"paused": "yes"})[0] == 400
        assert dash.post_json("/api/pause", {"paused": True}) == (
            200, {"paused": True, "status": "ok"})
        assert dash.get_json("/api/config")[1]["paused"] is True
        assert dash.post_json("/webhook", {"action": "SELL", "symbol": "EURUSD",
                                           "secret": SECRET}) == (200, {"status": "paused"})
        event = stream.next_event("webhook_refused")[1]
        assert event["status"] == "paused"
        # (Simulated terminals of other test runs on this machine may answer too.)
        status, answer = dash.post_json("/webhook", {"action": "CLOSE", "symbol": "EURUSD",
                                                     "secret": SECRET})
        assert (status, answer["status"]) == (200, "ok")
        assert dash.post_json("/api/pause", {"paused": False})[0] == 200
        status, answer = dash.post_json("/webhook", {"action": "BUY", "symbol": "EURUSD",
                                                     "secret": SECRET})
        assert (status, answer["status"]) == (200, "ok")
    finally:
        stream.close()
    log = dash.log_text()
    assert SECRET not in log
    assert "Webhook processing error: invalid JSON at line 1, column 67" in log
    assert "⏸ Trading is paused: webhook SELL EURUSD refused" in log
    # Another origin cannot flip the switch.
    status, _, _ = dash.request("POST", "/api/pause", body=b'{"paused": true}', headers={
        "Content-Type": "application/json", "Origin": "http://evil.example"})
    assert status == 403


@pytest.fixture
def terminals(korvane, bin_dir, wine, tmp_path):
    root = tmp_path / "mt5-data"
    root.mkdir()
    with contextlib.ExitStack() as started:
        mt5 = SimTerminal(bin_dir, wine, tmp_path / "installs" / "A", root, "--login", "4242")
        started.callback(mt5.stop)
        mt5.start()
        nt8 = SimStrategy(bin_dir, wine, tmp_path)
        started.callback(nt8.stop)
        mt5.files_dir()
        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(json.dumps({
            "accounts": {"Sim101": {"lot_value": 3, "nt8_contract_mode": "micro"}}}),
            encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, wine),
                      "--nt8-ports", f"{nt8.port}-{nt8.port}")
        korvane.mt5, korvane.nt8 = mt5, nt8
        korvane.nt8_id = f"nt8_127.0.0.1_{nt8.port}"

        def both_listed():
            entries = korvane.get_json("/api/terminals")[1]
            ready = {e["id"]: e for e in entries if e.get("account_info")}
            return ready if len(ready) == 2 else None
        korvane.entries = wait_for(both_listed, message="the terminals were not listed")
        yield korvane


def test_terminal_entries_preview_and_timing(terminals):
    k = terminals
    nt8 = k.entries[k.nt8_id]
    assert nt8["account_info"]["account_login"] == "Sim101"
    assert nt8["config"]["lot_value"] == 0.1 and len(nt8["config"]) == 16
    assert nt8["account_config"]["lot_value"] == 3
    assert nt8["account_config"]["nt8_contract_mode"] == "micro"
    mt5 = k.entries[k.mt5.id]
    assert mt5["account_config"]["lot_value"] == 0.1 and mt5["config"]["enabled"] is True
    # Listing created nothing on disk.
    assert list(json.loads((k.home / "Config" / "config.json").read_text())["terminals"]) == []

    signal_file = k.mt5.files_dir() / "tv_signal.json"
    before_file = signal_file.read_bytes() if signal_file.exists() else None
    before_lines = list(k.nt8.lines())
    status, answer = k.post_json("/api/preview", {"action": "buy", "symbol": "ES1!", "sl": 5000,
                                                  "price": 5010, "secret": "{{secret}}"})
    assert status == 200 and answer["paused"] is False
    by_id = {t["terminal"]: t for t in answer["terminals"]}
    assert by_id[k.nt8_id]["status"] == "send" and by_id[k.nt8_id]["kind"] == "nt8"
    assert by_id[k.nt8_id]["text"].startswith("BUY,MES ")
    assert by_id[k.nt8_id]["lot"] == 3
    mt5_preview = by_id[k.mt5.id]
    assert mt5_preview["kind"] == "mt5" and '"action": "BUY"' in mt5_preview["text"]
    assert json.loads(mt5_preview["text"])["sl_dist"] == 10.0
    assert k.post_json("/api/preview", {"action": "HOLD"}) == (
        400, {"message": "Invalid action", "status": "error"})
    assert (signal_file.read_bytes() if signal_file.exists() else None) == before_file
    assert k.nt8.lines() == before_lines
    assert not list((k.home / "logs").glob("trades_*.jsonl"))

    assert k.post_json("/api/pause", {"paused": True})[0] == 200
    paused = k.post_json("/api/preview", {"action": "SELL", "symbol": "EURUSD"})[1]
    assert paused["paused"] is True
    assert {t["status"] for t in paused["terminals"]} == {"paused"}
    assert k.post_json("/api/pause", {"paused": False})[0] == 200

    # The signal event tells each terminal's time from receipt to hand-over.
    stream = k.stream()
    try:
        assert k.post_json("/webhook", {"action": "CLOSE", "symbol": "EURUSD"})[0] == 200
        _, event = stream.next_event("signal")
    finally:
        stream.close()
    assert list(event) == ["action", "symbol", "tv_symbol", "source", "results", "dispatch_ms",
                           "ts"]
    assert event["source"] == "webhook"
    assert {k.nt8_id, k.mt5.id} <= set(event["dispatch_ms"])
    assert all(0 <= ms < 3000 for ms in event["dispatch_ms"].values())


def test_the_days_activity_is_kept_by_the_service(dash):
    status, day = dash.get_json("/api/activity")
    assert status == 200
    assert day["counts"] == {"signals": 0, "dispatched": 0, "queued": 0, "blocked": 0,
                             "skipped": 0, "failed": 0, "refused": 0, "duplicates": 0}
    assert day["signals"] == [] and day["dispatch_ms"] == []
    assert dash.post_json("/webhook", {"action": "CLOSE", "symbol": "EURUSD", "secret": SECRET})[0] \
        == 200
    assert dash.post_json("/webhook", {"action": "CLOSE", "symbol": "EURUSD"})[0] == 401
    day = dash.get_json("/api/activity")[1]
    assert day["counts"]["signals"] == 1 and day["counts"]["refused"] == 1
    assert [s["symbol"] for s in day["signals"]] == ["EURUSD"]
    assert day["refusals"][0]["status"] == "401"
    # The trade log keeps its own lines, unchanged in form.
    events = dash.get_json("/api/trade_logs")[1]
    assert [e["event"] for e in events] == ["SIGNAL"]
