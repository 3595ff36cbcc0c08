"""Slow clients cannot starve the webhook: at the connection cap a request still incomplete after
2 s makes room for a new one, and a body slower than 1 KiB/s after its first 2 s is closed.
(scripts/resilience runs slowhttptest against the same rules: make resilience.)"""
import socket
import time

import pytest

from test_resilience import HALF_OPEN, many_descriptors, open_half_requests  # noqa: F401

PROBE = {"action": "HOLD", "symbol": "X"}  # answered 400 without touching any terminal


def test_at_the_cap_stalled_requests_make_room_for_the_webhook(korvane, many_descriptors):
    korvane.start()
    held = open_half_requests(korvane.port, HALF_OPEN)
    try:
        time.sleep(2.5)  # every half-sent request is now older than the grace
        for _ in range(10):
            started = time.monotonic()
            status, _, _ = korvane.request("POST", "/webhook", body=PROBE, timeout=5)
            assert status == 400
            assert time.monotonic() - started < 1.0
        # The oldest half-sent requests were the ones closed, without an answer.
        held[0].settimeout(5)
        try:
            assert held[0].recv(1024) == b""
        except ConnectionResetError:
            pass
    finally:
        for s in held:
            s.close()


def send_body_slowly(port, bytes_per_second, seconds):
    """A webhook whose 8 KiB body trickles in; answers whether the connection was closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"POST /webhook HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              "Content-Type: application/json\r\nContent-Length: 8192\r\n\r\n".encode())
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            s.sendall(b" " * max(1, bytes_per_second // 10))
            time.sleep(0.1)
        s.settimeout(0.5)
        return s.recv(1024) == b""
    except socket.timeout:
        return False  # still open, waiting for the rest
    except (ConnectionResetError, BrokenPipeError):
        return True
    finally:
        s.close()


@pytest.mark.parametrize("rate, closed", [(100, True), (3000, False)])
def test_a_body_slower_than_1_kib_per_second_is_closed(korvane, rate, closed):
    korvane.start()
    assert send_body_slowly(korvane.port, rate, 3.5) is closed
