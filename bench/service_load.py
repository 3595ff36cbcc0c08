#!/usr/bin/env python3
"""Load driver of the HTTP service and the live stream (loopback only, bounded loops).

Prints: start-up to the first answered request; resident memory idle and with 100 open
streams; stream delivery latency (POST /api/log sent -> the "log" event's bytes at the
client) p50/p99 with 1 and with 100 subscribers; idle CPU over --idle-seconds.
"""
import argparse
import http.client
import json
import os
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def dashboard_key(home, timeout=10):
    """The dashboard key Korvane makes in `home` at its first start (every route here needs it)."""
    path = Path(home) / "Config" / "dashboard.key"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and len(key := path.read_text(encoding="utf-8").strip()) >= 32:
            return key
        time.sleep(0.01)
    raise TimeoutError(f"no dashboard key in {path}")


def open_stream(port, key):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"Authorization: Bearer {key}\r\n\r\n".encode())
    received = b""
    deadline = time.monotonic() + 10
    while b"event: connected" not in received:
        if time.monotonic() > deadline:
            raise TimeoutError("stream did not start")
        received += s.recv(65536)
    s.setblocking(False)
    # The kernel stamps each arrival: the client's own reading order does not count.
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return s


SO_TIMESTAMPNS = 35  # Linux; the ancillary message type has the same number


def receive(s):
    """(bytes, arrival time in ns since the epoch) of one read."""
    data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16))
    arrived = time.time_ns()
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
            seconds, nanos = struct.unpack("qq", payload[:16])
            arrived = seconds * 1_000_000_000 + nanos
    return data, arrived


def delivery_latencies(port, key, subscribers, samples):
    streams = [open_stream(port, key) for _ in range(subscribers)]
    selector = selectors.DefaultSelector()
    for s in streams:
        selector.register(s, selectors.EVENT_READ)
    poster = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    latencies = []
    try:
        for i in range(samples):
            marker = f"bench-{i}-end".encode()
            body = json.dumps({"level": "INFO", "msg": marker.decode()})
            pending = {s: b"" for s in streams}
            sent = time.time_ns()
            poster.request("POST", "/api/log", body=body,
                           headers={"Content-Type": "application/json", "X-Korvane-Request": "1",
                                    "Authorization": f"Bearer {key}"})
            deadline = time.monotonic() + 10
            while pending and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=1):
                    s = key.fileobj
                    if s not in pending:
                        s.recv(65536)
                        continue
                    chunk, arrived = receive(s)
                    data = pending[s] + chunk
                    if marker in data:
                        latencies.append((arrived - sent) / 1e6)
                        del pending[s]
                    else:
                        pending[s] = data[-64:]
            if pending:
                raise TimeoutError(f"{len(pending)} subscribers missed event {i}")
            poster.getresponse().read()
    finally:
        poster.close()
    return streams, latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--samples", type=int, default=200)
    args = parser.parse_args()

    binary = Path(args.korvane_bin_dir) / "korvane"
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    (work / "home").mkdir()
    (work / "resources" / "static").mkdir(parents=True)
    port = free_port()
    cmd = [str(binary), "--home", str(work / "home"), "--resources", str(work / "resources"),
           "--port", str(port), "--headless", "--no-browser", "--no-tradingview",
           "--no-update-check"]
    env = dict(os.environ, XDG_CONFIG_HOME=str(work / "xdg"))
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        startup_ms = None
        deadline = time.monotonic() + 10
        while startup_ms is None and time.monotonic() < deadline:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                conn.request("GET", "/api/logs", headers={
                    "Authorization": f"Bearer {dashboard_key(work / 'home', timeout=2)}"})
                if conn.getresponse().status == 200:
                    startup_ms = (time.perf_counter() - started) * 1000
                conn.close()
            except OSError:
                time.sleep(0.001)
        if startup_ms is None:
            sys.exit("Korvane did not answer")
        time.sleep(1)
        idle_rss = rss_mb(proc.pid)

        key = dashboard_key(work / "home")
        streams, one = delivery_latencies(port, key, 1, args.samples)
        for s in streams:
            s.close()
        streams, hundred = delivery_latencies(port, key, 100, max(20, args.samples // 2))
        rss_100 = rss_mb(proc.pid)
        for s in streams:
            s.close()
        time.sleep(2.5)  # the closed pages are noticed at their next keepalive

        cpu_before = cpu_seconds(proc.pid)
        time.sleep(args.idle_seconds)
        idle_cpu = (cpu_seconds(proc.pid) - cpu_before) / args.idle_seconds * 100

        rows = [
            ("start-up to first answered request", f"{startup_ms:.1f} ms"),
            ("resident memory, idle", f"{idle_rss:.1f} MB"),
            ("resident memory, 100 open streams", f"{rss_100:.1f} MB"),
            ("delivery latency, 1 subscriber p50/p99",
             f"{statistics.median(one):.3f} / {percentile(one, 99):.3f} ms"),
            ("delivery latency, 100 subscribers p50/p99",
             f"{statistics.median(hundred):.3f} / {percentile(hundred, 99):.3f} ms"),
            (f"idle CPU over {args.idle_seconds:g} s", f"{idle_cpu:.3f} % of one core"),
        ]
        for name, value in rows:
            print(f"{name:<45} {value}")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
