"""The capture of TradingView Desktop through the real binary: headless Chromium with the
simulated TradingView page is the CDP peer; --cdp-trace shows what reached the decoder."""
import http.server
import json
import socket
import threading
import time

import pytest

from tradingview_page import frame


def wait_until(predicate, timeout=10, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


def attempt(action):
    """The action's answer, or None when it timed out."""
    try:
        return action()
    except TimeoutError:
        return None


def trace_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]


@pytest.fixture
def captured(korvane, chromium, tmp_path):
    """Korvane attached to the Chromium's debugging port, before any chart page is open."""
    trace = tmp_path / "cdp-trace.jsonl"
    korvane.start("--cdp-port", str(chromium.cdp_port), "--cdp-trace", str(trace))
    korvane.trace = trace
    return korvane


def test_attaches_once_the_chart_appears_and_hands_frames_and_posts_over(captured, chromium,
                                                                        sim_tradingview):
    sim = sim_tradingview
    time.sleep(0.5)  # Korvane polls a Chromium without a chart page first
    chromium.open_chart()
    wait_until(lambda: "💉 CDP Network interception active" in captured.log_text(), 10,
               "the session")

    # The session says "active" once its commands are sent; Chromium applies them a moment later
    # (seconds under ThreadSanitizer), so the quote is pushed again until the trace holds it.
    quote = [{"m": "qsd", "p": ["qs_1", {"n": "BINANCE:BTCUSDT", "v": {"lp": 95000.5}}]}]

    def quote_traced():
        sim.recv(quote)
        return wait_until(lambda: any(l["kind"] == "frame" and l["direction"] == "RECV"
                                      for l in trace_lines(captured.trace)), 1, "")

    wait_until(lambda: attempt(quote_traced), 15, "the first frame in the trace")
    sim.command({"send": [{"m": "quote_add_symbols", "p": ["qs_1", "BINANCE:BTCUSDT"]}]})
    order = json.dumps({"symbol": "BINANCE:BTCUSDT", "side": "buy", "qty": 1,
                        "session_token": "SECRET-TOKEN-1"})
    sim.command({"fetch": {"path": "/trading/place/?auth=SECRET-TOKEN-2", "body": order,
                           "status": 422}})
    # A big body: Chromium leaves it out of the event; the session fetches it by request id.
    big = json.dumps({"symbol": "BINANCE:ETHUSDT", "side": "sell", "note": "x" * 200000})
    sim.command({"fetch": {"path": "/trading/place/", "body": big, "status": 200}})

    def kinds():
        return [line["kind"] for line in trace_lines(captured.trace)]

    wait_until(lambda: kinds().count("response") >= 2, 15, "both POSTs and their answers")
    lines = trace_lines(captured.trace)
    frames = [(l["direction"], l["payload"]) for l in lines if l["kind"] == "frame"]
    assert ("RECV", frame([{"m": "qsd", "p": ["qs_1", {"n": "BINANCE:BTCUSDT",
                                                       "v": {"lp": 95000.5}}]}])) in frames
    assert ("SENT", frame([{"m": "quote_add_symbols", "p": ["qs_1", "BINANCE:BTCUSDT"]}])) in frames
    posts = [l for l in lines if l["kind"] == "post"]
    assert [p["body"] for p in posts] == [order, big]
    statuses = {l["request_id"]: l["status"] for l in lines if l["kind"] == "response"}
    assert [statuses[p["request_id"]] for p in posts] == [422, 200]
    # The order came before its answer.
    first = posts[0]["request_id"]
    assert lines.index(posts[0]) < next(i for i, l in enumerate(lines)
                                        if l["kind"] == "response" and l["request_id"] == first)

    # A reload keeps the capture going.
    sim.command({"reload": True})
    wait_until(lambda: sim.page_loads >= 2, 10, "the reload")
    sim.wait_for(lambda: sum(p.open for p in sim.sockets) >= 1)
    # As at the start, the session's commands for the new page take effect a moment after it
    # attached: the frame is sent again until the trace holds it.

    def reload_frame_traced():
        sim.command({"send": ["after reload"]})
        return wait_until(lambda: any(l.get("payload") == frame(["after reload"])
                                      for l in trace_lines(captured.trace)), 1, "")

    wait_until(lambda: attempt(reload_frame_traced), 20, "a frame after the reload")

    log = (captured.home / "Log" / "korvane.log").read_text(encoding="utf-8")
    assert "SECRET-TOKEN" not in log
    assert "🌐 HTTP POST: https://www.tradingview.com/trading/place/" in log


def test_heartbeat_from_the_page_and_its_preflight(captured, chromium, sim_tradingview):
    # The page's own JSON fetch: Chromium sends the preflight first, then the report.
    chromium.open_chart()
    sim_tradingview.command({"fetch_url": {
        "url": f"http://127.0.0.1:{captured.port}/api/cdp_heartbeat",
        "body": json.dumps({"ts": 1700000000.5, "positions": 2})}})
    wait_until(lambda: '"POST /api/cdp_heartbeat HTTP/1.1" 200' in captured.stdout(), 10,
               "the page's heartbeat")
    assert '"OPTIONS /api/cdp_heartbeat HTTP/1.1" 204' in captured.stdout()

    origin = "https://www.tradingview.com"
    code, headers, _ = captured.request("OPTIONS", "/api/cdp_heartbeat", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type",
        "Access-Control-Request-Private-Network": "true"})
    assert code == 204
    assert headers["access-control-allow-origin"] == origin
    assert headers["access-control-allow-private-network"] == "true"
    assert "POST" in headers["access-control-allow-methods"]

    code, headers, body = captured.request("POST", "/api/cdp_heartbeat",
                                           body={"ts": 1700000000.5, "positions": 2},
                                           headers={"Origin": origin})
    assert (code, json.loads(body)) == (200, {"status": "ok"})
    assert headers["access-control-allow-origin"] == origin

    for method in ("OPTIONS", "POST"):
        code, headers, _ = captured.request(method, "/api/cdp_heartbeat", body=b"{}",
                                            headers={"Origin": "https://evil.example"})
        assert code == 403
        assert "access-control-allow-origin" not in headers

    code, _, body = captured.request("POST", "/api/cdp_heartbeat", body=b"not json")
    assert (code, json.loads(body)) == (200, {"status": "ok"})


class ForeignTargetList(http.server.BaseHTTPRequestHandler):
    """A program on the debugging port that points at an address elsewhere."""
    def do_GET(self):
        body = json.dumps([{"type": "page", "id": "EVIL", "title": "TradingView",
                            "url": "https://www.tradingview.com/chart/x/",
                            "webSocketDebuggerUrl": f"ws://127.0.0.1:{self.server.elsewhere}/x"}])
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())

    def log_message(self, *args):
        pass


def test_a_debugger_address_elsewhere_is_refused(korvane, request):
    if request.config.getoption("--wine"):
        pytest.skip("the CDP capture is tested on Linux")
    elsewhere = socket.socket()
    elsewhere.bind(("127.0.0.1", 0))
    elsewhere.listen()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignTargetList)
    server.elsewhere = elsewhere.getsockname()[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        korvane.start("--cdp-port", str(server.server_address[1]))
        wait_until(lambda: "CDP target refused" in korvane.log_text(), 10, "the refusal")
        elsewhere.settimeout(0.5)
        with pytest.raises(socket.timeout):
            elsewhere.accept()
        assert "🔗 CDP WebSocket connected" not in korvane.log_text()
    finally:
        server.shutdown()
        elsewhere.close()
