"""Who may place orders and change settings, through the real binary: browsers and proxied
requests at the webhook, the dashboard's own mark on state changes, the headers every answer
carries, the import that never takes credentials, the generated secret and the sender list."""
import json
import time
import uuid

import pytest

BUY = {"action": "BUY", "symbol": "EURUSD", "lot": 50}


def start_with(korvane, config):
    (korvane.home / "Config").mkdir(parents=True, exist_ok=True)
    (korvane.home / "Config" / "config.json").write_text(json.dumps(config), encoding="utf-8")
    return korvane.start()


def webhook(k, body, headers=None):
    """POST /webhook as a browser's no-cors fetch sends it: text/plain."""
    status, _, data = k.request("POST", "/webhook", body=json.dumps(body).encode(),
                                headers={"Content-Type": "text/plain", **(headers or {})})
    return status, json.loads(data)


def logged(k, text, expected, timeout=5):
    """How many lines hold `text`, once `expected` are there (the log writer takes a moment) or
    the time is up."""
    deadline = time.monotonic() + timeout
    while k.log_text().count(text) < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)  # one more line for the same request would be there by now
    return k.log_text().count(text)


def test_without_a_secret_browsers_and_proxied_requests_are_refused(korvane):
    start_with(korvane, {})
    json_body = {"Content-Type": "application/json"}
    cases = [
        # (headers, status): only a plain local sender of JSON places an order without a secret.
        ({"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}, 403),
        ({"Sec-Fetch-Mode": "no-cors"}, 403),
        ({"Origin": "null", **json_body}, 403),
        ({"CF-Connecting-IP": "203.0.113.9", **json_body}, 401),
        ({"True-Client-IP": "203.0.113.9", **json_body}, 401),
        ({"X-Forwarded-Host": "tunnel.example", **json_body}, 401),
        ({"X-Forwarded-For": "203.0.113.9", **json_body}, 401),
        ({"Referer": "https://www.tradingview.com/", **json_body}, 200),
        (json_body, 200),
        # Another engine's simple request (no browser headers) cannot declare JSON either.
        ({"User-Agent": "Go-http-client/1.1"}, 403),
    ]
    for headers, expected in cases:
        status, answer = webhook(korvane, BUY, headers)
        assert status == expected, (headers, answer)
    # Each refusal counts in the day's activity; the burst from one sender writes one line,
    # which quotes neither body nor headers. Only the two accepted requests reached the fan-out.
    assert korvane.get_json("/api/activity")[1]["counts"]["refused"] == 8
    assert logged(korvane, "WARNING: 🚫 Webhook refused (", 1) == 1
    assert ("WARNING: 🚫 Webhook refused (403) from 127.0.0.1: a web browser sent it while no "
            "webhook secret is set") in korvane.log_text()
    assert logged(korvane, "📡 Webhook signal", 2) == 2
    # A second later the same sender has a line again: a wrong secret's 401.
    time.sleep(1.1)
    assert webhook(korvane, {**BUY, "secret": "guess"},
                   {"X-Forwarded-For": "203.0.113.9", **json_body})[0] == 401
    assert logged(korvane, "WARNING: 🚫 Webhook refused (401) from 127.0.0.1: no webhook "
                  "secret is set", 1) == 1
    assert "guess" not in korvane.log_text()


def test_with_a_secret_the_secret_decides_whatever_the_browser_headers(korvane):
    start_with(korvane, {"webhook_secret": "s3cret-value"})
    browser = {"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}
    assert webhook(korvane, BUY, browser)[0] == 401
    assert webhook(korvane, {**BUY, "secret": "s3cret-value"}, browser)[0] == 200
    assert "s3cret-value" not in korvane.log_text()


def test_state_changes_need_the_dashboard_mark_and_a_json_body(korvane):
    start_with(korvane, {})
    json_type = {"Content-Type": "application/json"}
    refused = [
        # (headers, body, mark) as a form or a simple cross-site request would send them
        ({"Content-Type": "text/plain"}, b'{"paused": true}', True),
        ({"Content-Type": "application/x-www-form-urlencoded"}, b"paused=true", True),
        (json_type, b'{"paused": true}', False),
        ({}, b'{"paused": true}', True),
    ]
    for number, (headers, body, mark) in enumerate(refused, start=1):
        status, _, data = korvane.request("POST", "/api/pause", body=body, headers=headers,
                                          mark=mark)
        assert (status, json.loads(data)) == (403, {"error": "Forbidden"}), headers
        assert logged(korvane, "🚫 Refused POST /api/pause", number) == number, headers
    assert korvane.get_json("/api/config")[1].get("paused") is not True
    # Without a body only the mark is asked for; the pages send it.
    assert korvane.request("POST", "/api/close_all", mark=False)[0] == 403
    assert korvane.request("POST", "/api/close_all")[0] == 200
    assert korvane.post_json("/api/pause", {"paused": True})[0] == 200
    assert korvane.get_json("/api/config")[1]["paused"] is True
    # The import takes a multipart form only.
    status, _, _ = korvane.request("POST", "/api/config/import", body=b"{}", headers=json_type)
    assert status == 403


def test_answers_carry_the_security_headers(korvane):
    start_with(korvane, {})
    for path in ("/", "/logs", "/app.js"):
        status, headers, _ = korvane.request("GET", path)
        assert status == 200, path
        assert headers["content-security-policy"].startswith("default-src 'self'; "
                                                             "frame-ancestors 'none'")
        assert headers["x-frame-options"] == "DENY"
    for method, path in (("GET", "/api/config"), ("GET", "/missing"), ("POST", "/api/pause")):
        _, headers, _ = korvane.request(method, path, mark=False)
        assert headers["x-content-type-options"] == "nosniff", path
        assert headers["referrer-policy"] == "no-referrer", path


def upload(k, document):
    boundary = "----korvane" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"shared.json\"\r\nContent-Type: application/json\r\n\r\n"
            f"{json.dumps(document)}\r\n--{boundary}--\r\n").encode()
    status, _, data = k.request("POST", "/api/config/import", body=body, headers={
        "Content-Type": f"multipart/form-data; boundary={boundary}"})
    return status, json.loads(data)


def test_an_import_keeps_the_credentials_and_the_launcher_path(korvane):
    start_with(korvane, {"webhook_secret": "mine-secret", "tv_session_id": "my-session",
                         "tradingview_path": "/opt/tradingview/tradingview"})
    shared = {"webhook_secret": "", "tv_session_id": "their-session",
              "tradingview_path": "/tmp/evil", "terminals": {"T1": {"lot_value": 0.7}}}
    assert upload(korvane, shared) == (200, {
        "status": "ok", "ignored": ["tv_session_id", "tradingview_path", "webhook_secret"],
        "backup": "Config/config.json.before-import",
        "trading_changes": ["terminals.T1.lot_value: 0.1 → 0.7"]})
    stored = (korvane.home / "Config" / "config.json").read_text(encoding="utf-8")
    assert "their-session" not in stored and "/tmp/evil" not in stored
    assert json.loads(stored)["tradingview_path"] == "/opt/tradingview/tradingview"
    assert json.loads(stored)["terminals"]["T1"]["lot_value"] == 0.7
    view = korvane.get_json("/api/config")[1]
    assert view["webhook_secret_set"] and view["tv_session_id_set"]
    # The secret still guards the webhook.
    assert webhook(korvane, BUY, {"X-Forwarded-For": "203.0.113.9"})[0] == 401
    assert webhook(korvane, {**BUY, "secret": "mine-secret"},
                   {"X-Forwarded-For": "203.0.113.9"})[0] == 200


def test_a_generated_secret_is_shown_once_and_guards_the_webhook(korvane):
    start_with(korvane, {})
    status, answer = korvane.post_json("/api/webhook_secret/generate", None)
    assert status == 200
    secret = answer["secret"]
    assert len(secret) == 32 and secret.isalnum()
    assert korvane.get_json("/api/config")[1]["webhook_secret_set"] is True
    assert secret not in (korvane.home / "Config" / "config.json").read_text(encoding="utf-8")
    browser = {"Origin": "https://evil.example"}
    assert webhook(korvane, BUY, browser)[0] == 401
    assert webhook(korvane, {**BUY, "secret": secret}, {"X-Forwarded-For": "203.0.113.9"})[0] == 200
    _, headers, export = korvane.request("GET", "/api/config/export")
    assert secret.encode() not in export
    assert secret not in korvane.log_text()


@pytest.mark.parametrize("headers, status", [
    ({"X-Forwarded-For": "52.89.214.238"}, 200),
    ({"X-Forwarded-For": "203.0.113.9, 34.212.75.30"}, 200),
    ({"X-Forwarded-For": "203.0.113.9"}, 403),
    ({}, 403),  # this machine itself is not on the list
])
def test_the_sender_list_admits_only_listed_addresses(korvane, headers, status):
    start_with(korvane, {
        "webhook_secret": "list-secret",
        "webhook_allowed_sources": ["52.89.214.238", "34.212.75.30", "54.218.53.128",
                                    "52.32.178.7"],
        "trusted_proxies": ["127.0.0.1"]})
    assert webhook(korvane, {**BUY, "secret": "list-secret"}, headers)[0] == status
    if status == 403:
        assert "is not in webhook_allowed_sources" in korvane.wait_log("webhook_allowed_sources")
