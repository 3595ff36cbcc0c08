"""The HTTP service, the live stream, the log routes, start-up and the ways to end."""
import http.client
import json
import os
import re
import socket
import sys
import time

import pytest

from conftest import DASHBOARD_MARK

NO_CACHE = {"cache-control": "no-cache, no-store, must-revalidate", "pragma": "no-cache",
            "expires": "0"}


@pytest.fixture
def running(korvane):
    static = korvane.resources / "static"
    static.mkdir(parents=True, exist_ok=True)
    (static / "index.html").write_text("<title>Korvane</title>", encoding="utf-8")
    (static / "app.js").write_text("console.log(1)", encoding="utf-8")
    (korvane.resources / "outside.txt").write_text("not a page file", encoding="utf-8")
    return korvane.start()


def no_cache(headers):
    return {k: headers.get(k) for k in NO_CACHE} == NO_CACHE


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes and answers everything read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return received


def test_stream_starts_with_connected_then_keepalive(running):
    stream = running.stream()
    try:
        assert stream.status == 200
        assert stream.headers["content-type"].startswith("text/event-stream")
        assert stream.headers["x-accel-buffering"] == "no"
        assert no_cache(stream.headers)
        first = stream.next_block()
        assert re.fullmatch(rb'event: connected\ndata: \{"ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d'
                            rb'(\.\d{6})?"\}\n\n', first), first
        # Other subsystems' log lines may come first; the keepalive follows within a second.
        for _ in range(50):
            block = stream.next_block()
            if block == b": keepalive\n\n":
                break
            assert block.startswith(b"event: log\n"), block
        else:
            pytest.fail("no keepalive")
    finally:
        stream.close()


def test_relayed_page_line_comes_back_as_log_event_unescaped(running):
    stream = running.stream()
    try:
        stream.next_block()  # connected
        assert running.post_json("/api/log", {"level": "info", "msg": "ação 📡\nfim"}) == \
            (200, {"status": "ok"})
        raw, entry = stream.next_event("log", containing="[JS]")
        assert "ação 📡" in raw and "\\u" not in raw
        assert "\\n" in raw  # the line break stays inside the one data line
        assert list(entry) == ["ts", "level", "msg"]
        assert entry["level"] == "INFO"
        assert entry["msg"].endswith("[korvane.frontend] INFO: 🌐 [JS] ação 📡\nfim")
    finally:
        stream.close()


def test_logs_hold_the_last_500_oldest_first_without_access_lines(running):
    conn = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
    for i in range(600):
        conn.request("POST", "/api/log", body=json.dumps({"msg": f"line {i}"}),
                     headers={"Content-Type": "application/json", **DASHBOARD_MARK,
                              **running.key_headers()})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
    conn.close()
    # The ring is filled in the call: the last line is listed as soon as it was answered.
    status, entries = running.get_json("/api/logs")
    assert status == 200
    assert any(e["msg"].endswith("[JS] line 599") for e in entries)
    assert len(entries) == 500
    # Lines of the background scanners may sit between the relayed ones.
    relayed = [e["msg"].rsplit("[JS] ", 1)[-1] for e in entries if "[JS] " in e["msg"]]
    assert len(relayed) > 450
    assert relayed == [f"line {i}" for i in range(600 - len(relayed), 600)]
    assert "korvane.access" in running.log_text()  # access lines reach the file only


@pytest.mark.parametrize("body, content_type, status, logged", [
    ({"level": "warning", "msg": "w"}, "application/json", 200, "WARNING: 🌐 [JS] w"),
    ({"level": "Error", "msg": "e"}, "application/json", 200, "ERROR: 🌐 [JS] e"),
    ({"level": "debug", "msg": "d"}, "application/json", 200, "DEBUG: 🌐 [JS] d"),
    ({"level": "warn", "msg": "x"}, "application/json", 200, "INFO: 🌐 [JS] x"),
    ({"msg": {"a": 1}}, "application/json", 200, 'INFO: 🌐 [JS] {"a": 1}'),
    ({}, "application/json", 200, "INFO: 🌐 [JS] \n"),
    (["level", "msg"], "application/json", 400, None),
    ({"level": 5, "msg": "n"}, "application/json", 400, None),
    ({"msg": "t"}, "text/plain", 403, None),  # a form could send that: refused before the route
    (b"{not json", "application/json", 400, None),
])
def test_post_log_levels_and_errors(running, body, content_type, status, logged):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    got, headers, answer = running.request("POST", "/api/log", body=data,
                                           headers={"Content-Type": content_type})
    assert got == status
    expected = {200: {"status": "ok"}, 403: {"error": "Forbidden"}}.get(status, {"status": "error"})
    assert json.loads(answer) == expected
    if logged:
        log = running.wait_log("[korvane.frontend] " + logged)
        assert "[korvane.frontend] " + logged in log
    else:
        assert "[korvane.frontend]" not in running.log_text()


@pytest.mark.parametrize("path, status", [
    ("/", 200), ("/index.html", 200), ("/static/app.js", 200), ("/app.js", 200),
    ("/missing.html", 404), ("/webhook", 404), ("/../outside.txt", 404),
    ("/static/../outside.txt", 404), ("/%2e%2e/outside.txt", 404), ("/..%5coutside.txt", 404),
    ("/static/%2e%2e%2foutside.txt", 404),
])
def test_page_files_and_no_cache_on_every_answer(running, path, status):
    got, headers, body = running.request("GET", path)
    assert got == status
    assert no_cache(headers)
    if status == 200:
        assert headers["content-type"].startswith(
            "text/javascript" if path.endswith(".js") else "text/html")
    else:
        assert b"not a page file" not in body


def guard_cases(port):
    own = f"http://localhost:{port}"
    return [
        # (method, path, headers, refused)
        ("GET", "/api/logs", {"Host": "evil.example"}, True),
        ("GET", "/api/logs", {"Host": f"evil.example:{port}"}, True),
        ("GET", "/api/logs", {"Host": f"127.0.0.1:{port + 1}"}, True),
        ("GET", "/", {"Host": "attacker.test"}, True),
        ("GET", "/api/logs", {"Host": f"LOCALHOST:{port}"}, False),
        ("GET", "/api/logs", {"Host": f"[::1]:{port}"}, False),
        ("GET", "/api/logs", {"X-Forwarded-For": "203.0.113.9"}, True),
        ("GET", "/api/logs", {"Forwarded": "for=203.0.113.9"}, True),
        ("GET", "/api/logs", {"X-Real-IP": "203.0.113.9"}, True),
        ("GET", "/api/logs", {"Origin": "http://evil.example"}, False),
        ("POST", "/api/log", {"Origin": "http://evil.example"}, True),
        ("POST", "/api/log", {"Origin": "null"}, True),
        ("POST", "/api/log", {"Origin": f"https://localhost:{port}"}, True),
        ("POST", "//api/log", {"Origin": "http://evil.example"}, True),
        ("POST", "/api/logout", {"Origin": "http://evil.example"}, True),
        ("POST", "/api/log", {"Origin": own}, False),
        ("POST", "/api/cdp_heartbeat", {"Origin": "https://www.tradingview.com"}, False),
        ("POST", "/webhook", {"Host": "korvane.example", "X-Forwarded-For": "203.0.113.9"}, False),
    ]


def test_host_origin_and_forwarded_refusals(running):
    for method, path, headers, refused in guard_cases(running.port):
        body = json.dumps({"msg": "guard"}).encode() if method == "POST" else None
        status, answer_headers, _ = running.request(
            method, path, body=body, headers={"Content-Type": "application/json", **headers})
        assert (status == 403) == refused, (method, path, headers, status)
        assert no_cache(answer_headers)
    assert running.proc.poll() is None  # the refused logout ended nothing


def test_malformed_and_oversized_requests_leave_the_service_running(running):
    assert raw_exchange(running.port, b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400")
    big = b"x" * (1024 * 1024 + 1)
    head = (f"POST /api/log HTTP/1.1\r\nHost: 127.0.0.1:{running.port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(big)}\r\n\r\n").encode()
    assert raw_exchange(running.port, head).startswith(b"HTTP/1.1 413")
    chunked = (f"POST /api/log HTTP/1.1\r\nHost: 127.0.0.1:{running.port}\r\n"
               f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    chunk = b"%x\r\n" % (512 * 1024) + b" " * (512 * 1024) + b"\r\n"
    assert raw_exchange(running.port, chunked + chunk * 3 + b"0\r\n\r\n").startswith(
        b"HTTP/1.1 413")
    assert running.get_json("/api/logs")[0] == 200


def test_bodies_nested_400000_deep_get_the_bad_json_answer(running):
    deep = b"[" * 400000 + b"]" * 400000
    status, _, answer = running.request("POST", "/api/log", body=deep,
                                        headers={"Content-Type": "application/json"})
    assert (status, json.loads(answer)) == (400, {"status": "error"})
    # The page's heartbeat is never told off: a report it cannot read changes nothing.
    status, _, answer = running.request("POST", "/api/cdp_heartbeat", body=b'{"a": ' + deep + b"}",
                                        headers={"Content-Type": "application/json"})
    assert (status, json.loads(answer)) == (200, {"status": "ok"})
    assert running.get_json("/api/logs")[0] == 200
    assert running.proc.poll() is None


def test_second_instance_exits_0_after_its_initialisation_lines(running):
    result = running.run()
    assert result.returncode == 0
    assert "O Korvane já está em execução!" in result.stderr.decode("utf-8", "replace")
    log = running.log_text()
    assert log.count("Korvane starting — log file:") == 2
    assert log.count("Initializing Architecture") == 1
    # The running instance's scanner may log between or after the second one's lines.
    server_lines = [line for line in log.splitlines() if "[korvane.server]" in line]
    last = [line.split("INFO: ", 1)[1] for line in server_lines[-3:]]
    assert last[0] == last[2] == "=" * 60 and last[1].startswith("Korvane starting")
    assert running.proc.poll() is None


def test_start_up_lines_in_order(running):
    # The port answers before the log writer has written the last start-up lines.
    running.wait_log("Webhook URL: ")
    messages = [line.split(": ", 1)[1] for line in running.log_text().splitlines()
                if "[korvane.server]" in line]
    assert messages[:12] == [
        "=" * 60, "Korvane starting — log file: " + messages[1].split("file: ")[1], "=" * 60,
        "=" * 60, "  Korvane — Initializing Architecture...", "=" * 60,
        "=" * 60, "  TradingView ➔ MT5/NT8 Korvane — Motor Ativado!", "=" * 60,
        f"Dashboard: http://127.0.0.1:{running.port}",
        f"Webhook URL: http://127.0.0.1:{running.port}/webhook", "=" * 60]


def test_port_that_cannot_be_bound_ends_with_1(korvane):
    # Bound but not listening: the single-instance probe is refused, the bind fails.
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", korvane.port))
        result = korvane.run()
    assert result.returncode == 1
    errors = [line for line in korvane.log_text().splitlines() if " ERROR: " in line]
    assert len(errors) == 1 and str(korvane.port) in errors[0]


def test_logout_answers_then_ends_with_0(running):
    status, answer = running.post_json("/api/logout", None)
    assert status == 200
    assert answer == {"status": "ok", "message": "Korvane e TradingView encerrados."}
    assert running.proc.wait(timeout=15) == 0
    assert "🔓 Encerrando Korvane e TradingView..." in running.log_text()


def test_termination_request_runs_the_quit_path(running, wine):
    if wine:
        pytest.skip("Wine does not turn a Unix signal into a console event")
    running.proc.terminate()
    assert running.proc.wait(timeout=10) == 0
    assert "Encerrando Korvane e TradingView pelo System Tray." in running.log_text()


@pytest.mark.skipif(sys.platform != "linux", reason="replaces xdg-open")
def test_browser_opener_opens_the_dashboard_with_whole_seconds_and_its_key(korvane, tmp_path,
                                                                          wine):
    if wine:
        pytest.skip("Korvane.exe opens the browser through the shell")
    fake = tmp_path / "bin"
    fake.mkdir()
    opened = tmp_path / "opened.txt"
    (fake / "xdg-open").write_text(f'#!/bin/sh\necho "$1" > {opened}\n')
    (fake / "xdg-open").chmod(0o755)
    korvane.open_browser = True
    korvane.start(env={"PATH": f"{fake}:{os.environ['PATH']}"})
    deadline = time.monotonic() + 10
    while not opened.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert re.fullmatch(rf"http://127\.0\.0\.1:{korvane.port}/\?v=\d+&key={korvane.key}\n",
                        opened.read_text())
    assert "🌐 Opening Dashboard in browser..." in korvane.wait_log("🌐 Opening Dashboard")
