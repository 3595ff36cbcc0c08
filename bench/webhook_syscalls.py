#!/usr/bin/env python3
"""System calls of one webhook (Linux, needs strace; loopback only).

Runs the real binary with simulated MT5 terminals (10 by default) and two NT8 strategies,
like webhook_load.py, then traces every thread of Korvane (strace -f -p) over two equal
windows: one quiet, one holding a single BUY. Prints the calls of the BUY window less the
quiet one's, by name, and the files the BUY touched: config.json opens, trade-log opens,
/etc/localtime looks, open_positions.json writes. --korvane compares another build.
"""
import argparse
import collections
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import webhook_load  # noqa: E402

CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?([a-z_0-9]+)\((.*)")


def traced_window(pid, action, seconds, out):
    """Traces every thread of `pid` while `action` runs; the trace lines."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-p", str(pid), "-o", str(out)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # every thread attached
    if action:
        action()
    time.sleep(seconds)
    tracer.terminate()
    tracer.wait()
    return Path(out).read_text(errors="replace").splitlines()


def summary(lines):
    calls = collections.Counter()
    files = collections.Counter()
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        name, args = m.groups()
        calls[name] += 1
        if "config.json" in args and name in ("openat", "open"):
            files["config.json opened"] += 1
        if "trades_" in args and name in ("openat", "open"):
            files["trade log opened"] += 1
        if "/etc/localtime" in args:
            files["/etc/localtime looked at"] += 1
        if "open_positions.json" in args and name in ("openat", "open", "rename", "renameat"):
            files["open_positions.json " + ("renamed" if "rename" in name else "opened")] += 1
    return calls, files


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--korvane", help="the Korvane executable (default: the bin dir's)")
    parser.add_argument("--terminals", type=int, default=10)
    parser.add_argument("--window", type=float, default=0.5, help="seconds traced after the BUY")
    args = parser.parse_args()

    bench = webhook_load.Bench(args.korvane_bin_dir, 30, args.korvane)
    try:
        nt8_first = webhook_load.free_port_pair(webhook_load.NT8_STRATEGIES)
        bench.start_nt8(nt8_first)
        bench.start_mt5(args.terminals)
        bench.start_korvane(nt8_first)
        bench.wait_known()
        for i in range(10):
            bench.webhook(i)  # warm: maps read, connections known
        with tempfile.TemporaryDirectory() as tmp:
            quiet = summary(traced_window(bench.korvane.pid, None, args.window, Path(tmp) / "q"))
            busy = summary(traced_window(bench.korvane.pid, lambda: bench.webhook(0), args.window,
                                         Path(tmp) / "b"))
        calls = busy[0] - quiet[0]
        print(f"one BUY to {args.terminals} MT5 + {webhook_load.NT8_STRATEGIES} NT8 terminals: "
              f"{sum(calls.values())} system calls beyond a quiet window of the same length")
        for name, count in calls.most_common(14):
            print(f"  {name:<16} {count}")
        for name in ("config.json opened", "trade log opened", "/etc/localtime looked at",
                     "open_positions.json opened", "open_positions.json renamed"):
            print(f"  {name:<30} {busy[1][name] - quiet[1][name]}")
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
