#!/usr/bin/env python3
"""Load driver of the HTTP service's connection handling (loopback only, bounded loops).

Prints: threads and resident memory idle, with 1,500 connections that send nothing and with
100 open live streams; stream delivery latency (POST /api/log sent -> the event's bytes at the
client) p50/p99 with 100 subscribers.
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from service_load import (dashboard_key, delivery_latencies, free_port,  # noqa: E402
                          percentile, rss_mb)

IDLE_CONNECTIONS = 1500


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settle():
    time.sleep(1.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--samples", type=int, default=100)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    binary = Path(args.korvane_bin_dir) / "korvane"
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    (work / "home").mkdir()
    (work / "resources" / "static").mkdir(parents=True)
    port = free_port()
    cmd = [str(binary), "--home", str(work / "home"), "--resources", str(work / "resources"),
           "--port", str(port), "--headless", "--no-browser", "--no-tradingview",
           "--no-update-check"]
    env = dict(os.environ, XDG_CONFIG_HOME=str(work / "xdg"))
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    rows = []
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("Korvane did not answer")
                time.sleep(0.01)
        settle()
        rows.append(("threads / resident memory, idle",
                     f"{thread_count(proc.pid)} / {rss_mb(proc.pid):.1f} MB"))

        idle = []
        for _ in range(IDLE_CONNECTIONS):
            try:
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                break
        settle()
        rows.append((f"threads / resident memory, {len(idle)} idle connections",
                     f"{thread_count(proc.pid)} / {rss_mb(proc.pid):.1f} MB"))
        for s in idle:
            s.close()
        settle()

        streams, hundred = delivery_latencies(port, dashboard_key(work / "home"), 100,
                                              args.samples)
        rows.append(("threads / resident memory, 100 open streams",
                     f"{thread_count(proc.pid)} / {rss_mb(proc.pid):.1f} MB"))
        rows.append(("delivery latency, 100 subscribers p50/p99",
                     f"{statistics.median(hundred):.3f} / {percentile(hundred, 99):.3f} ms"))
        for s in streams:
            s.close()
        for name, value in rows:
            print(f"{name:<50} {value}")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    main()
