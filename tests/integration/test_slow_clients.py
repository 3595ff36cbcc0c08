"""Slow clients cannot starve the webhook: at the connection cap a request still incomplete, or an
answer not taken, after 2 s makes room for a new one, and a body slower than 1 KiB/s after its
first 2 s is closed.
(scripts/resilience runs slowhttptest against the same rules: make resilience.)"""
import http.client
import select
import socket
import time

import pytest

from half_open import HALF_OPEN, open_half_requests

PROBE = {"action": "HOLD", "symbol": "X"}  # answered 400 without touching any terminal


def test_at_the_cap_stalled_requests_make_room_for_the_webhook(korvane, many_descriptors):
    korvane.start()
    held = open_half_requests(korvane.port, HALF_OPEN)
    try:
        time.sleep(2.5)  # every half-sent request is now older than the grace
        # The first probe also waits for the server to take in the half-sent requests still queued
        # for accepting (seconds under Wine on a busy machine): the probes after it are timed.
        assert korvane.request("POST", "/webhook", body=PROBE, timeout=30)[0] == 400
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


def open_slow_readers(port, key, count, requests_each):
    """Connections that pipeline requests for a large page file and read none of the answers,
    with a receive window of a few bytes: each soon holds an answer the server cannot hand over."""
    burst = (f"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
             f"Authorization: Bearer {key}\r\n\r\n").encode() * requests_each
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.sendall(burst)
        held.append(s)
    return held


def test_at_the_cap_answers_left_untaken_make_room_for_the_webhook(korvane):
    cap = 16
    korvane.start("--max-connections", str(cap))
    held = open_slow_readers(korvane.port, korvane.key, cap, 200)
    try:
        time.sleep(4)  # the answers stop leaving, then the grace of 2 s passes
        # Requests behind an answer that waits are not read: far fewer were answered than sent.
        assert korvane.log_text().count('"GET /app.js HTTP/1.1" 200') < cap * 200 // 2
        # Every place is held by a slow reader: each probe is let in by closing one of them.
        # As with half-sent requests, the first probe may wait for the accept queue, and a slow
        # build (the sanitizers) may close it at the door once before a slow reader's grace is up.
        for _ in range(6):
            assert probe_answered(korvane) == 400
    finally:
        for s in held:
            s.close()


def probe_answered(korvane, seconds=30):
    """The status of a webhook probe, retried while the door is shut on it (the connection is
    closed before an answer) for up to `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return korvane.request("POST", "/webhook", body=PROBE, timeout=10)[0]
        except (ConnectionError, http.client.HTTPException):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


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


def own_address():
    """This machine's address on its network (not loopback), or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet leaves: only the route is chosen
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") else address


def test_one_address_other_than_loopback_holds_at_most_256_connections(korvane,
                                                                       many_descriptors):
    address = own_address()
    if address is None:
        pytest.skip("this machine has no address other than loopback")
    korvane.start()
    held = []
    try:
        closed = set()
        for _ in range(300):
            s = socket.create_connection((address, korvane.port), timeout=5)
            held.append(s)
            try:
                s.sendall(b"POST /webhook HTTP/1.1\r\n")
            except (ConnectionResetError, BrokenPipeError):
                closed.add(s)
        # Those beyond the cap are closed at once (a moment later under Wine); the others wait
        # for the rest of a header.
        deadline = time.monotonic() + 15
        while len(closed) < 300 - 256 and time.monotonic() < deadline:
            readable, _, _ = select.select(held, [], [], 0.5)
            closed.update(readable)
        time.sleep(0.5)  # no more than those: the first 256 stay open
        closed.update(select.select(held, [], [], 0)[0])
        assert len(closed) == 300 - 256
        assert min(held.index(s) for s in closed) == 256  # the first 256 stay
        # This machine's own loopback sender is not held to it.
        assert korvane.request("POST", "/webhook", body=PROBE)[0] == 400
    finally:
        for s in held:
            s.close()
