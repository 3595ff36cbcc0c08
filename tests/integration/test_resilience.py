"""The HTTP service under clients that do not play fair: half-sent requests by the thousand and
a live-stream page that stops reading."""
import http.client
import json
import os
import socket
import sys
import time

from conftest import DASHBOARD_MARK
from half_open import HALF_OPEN, open_half_requests


def thread_count(korvane):
    return len(os.listdir(f"/proc/{korvane.proc.pid}/task"))


def settled_thread_count(korvane, timeout=15):
    """The thread count once start-up has made all its threads: the port answers before the
    last background tasks have started, which a slow build (ThreadSanitizer) shows."""
    deadline = time.monotonic() + timeout
    count = thread_count(korvane)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = thread_count(korvane)
        if now == count:
            break
        count = now
    return count


def can_count_threads(wine):
    return sys.platform == "linux" and not wine


def test_half_open_connections_leave_the_webhook_answered_and_threads_bounded(
        korvane, wine, many_descriptors):
    korvane.start()
    threads_before = settled_thread_count(korvane) if can_count_threads(wine) else None
    started = time.monotonic()
    held = open_half_requests(korvane.port, HALF_OPEN)
    try:
        if threads_before is not None:
            threads = thread_count(korvane)
            assert threads <= threads_before + 2 and threads < 32, (threads_before, threads)
        # Beyond the cap a half-sent request older than 2 s makes room for a new connection
        # (test_slow_clients holds the webhook to 1 s); the header time-out (10 s) closes the
        # rest.
        answer = None
        while answer is None and time.monotonic() - started < 40:
            try:
                answer = korvane.request("POST", "/webhook", body={"action": "HOLD", "symbol": "X"},
                                         timeout=5)
            except OSError:
                time.sleep(0.2)
        assert answer is not None, "the webhook was not answered"
        assert (answer[0], json.loads(answer[2])) == (
            400, {"status": "error", "message": "Invalid action"})
        # The half-sent requests were closed by the header time-out, without an answer.
        for s in held[:20]:
            s.settimeout(30 - (time.monotonic() - started))
            try:
                assert s.recv(1024) == b""
            except ConnectionResetError:
                pass
    finally:
        for s in held:
            s.close()
    if threads_before is not None:
        assert thread_count(korvane) <= threads_before + 2


def test_a_page_that_stops_reading_is_closed_while_others_keep_their_stream(korvane, wine):
    korvane.start()
    threads_before = settled_thread_count(korvane) if can_count_threads(wine) else None
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", korvane.port))
    slow.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{korvane.port}\r\n"
                 f"Authorization: Bearer {korvane.key}\r\n\r\n".encode())
    slow.settimeout(10)
    assert slow.recv(15) == b"HTTP/1.1 200 OK"
    fast = korvane.stream(timeout=30)
    try:
        fast.next_block()  # connected
        # About 10 MB of log events: far more than the socket buffers hold.
        conn = http.client.HTTPConnection("127.0.0.1", korvane.port, timeout=30)
        filler = "x" * (256 * 1024)
        for i in range(40):
            conn.request("POST", "/api/log", body=json.dumps({"msg": f"flood-{i} {filler}"}),
                         headers={"Content-Type": "application/json", **DASHBOARD_MARK,
                                  **korvane.key_headers()})
            assert conn.getresponse().read() == b'{"status":"ok"}'
        conn.close()
        fast.next_event("log", deadline_s=30, containing="flood-39 ")
        if threads_before is not None:
            assert thread_count(korvane) <= threads_before + 2
        # The stalled page is closed after 30 s without progress: once it reads again it gets
        # what was in flight, then the end (an open stream would go on with keepalives).
        time.sleep(36)
        slow.settimeout(10)
        received = 0
        try:
            while chunk := slow.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        assert received < 40 * len(filler)
        assert korvane.get_json("/api/logs")[0] == 200
    finally:
        slow.close()
        fast.close()
