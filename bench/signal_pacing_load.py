#!/usr/bin/env python3
"""Load driver of a reversal to many MT5 terminals (loopback only, bounded loops).

Runs the real binary with --terminals simulated MT5 terminals whose EA reads tv_signal.json
every --poll-ms (500: a slow EA) and notes each signal it takes. Each round sends a CLOSE and,
as soon as it is answered, a BUY to every terminal, then prints: how long until both signals
had been in every terminal's file (from the CLOSE's sending to the latest BUY's write, by the
`timestamp` Korvane writes into the file), and how many terminals' EAs took both, in order.
Rounds start after a quiet spell longer than the signal gap.
"""
import argparse
import json
import shutil
import statistics
import sys
import time

from webhook_load import Bench, SECRET, exchange, free_port_pair, request_bytes, terminal_id

ROUND_TIMEOUT_S = 10


class PairBench(Bench):
    def __init__(self, bin_dir, poll_ms, korvane_exe):
        super().__init__(bin_dir, heartbeat_interval=30, korvane_exe=korvane_exe)
        self.poll_ms = poll_ms
        self.seen_logs = []

    def start_mt5(self, count):
        for _ in range(count):
            log = self.work / f"seen-{len(self.mt5_ids):02d}.jsonl"
            self.seen_logs.append(log)
            index = len(self.mt5_ids)
            install = self.work / "installs" / f"T{index:02d}"
            install.mkdir(parents=True)
            shutil.copy2(self.bin_dir / "terminal64.exe", install / "terminal64.exe")
            self.spawn([str(install / "terminal64.exe"), "--mt5-data-root", str(self.data_root),
                        "--login", str(7000 + index), "--balance", "100000",
                        "--heartbeat-interval", "30", "--signal-poll-ms", str(self.poll_ms),
                        "--signal-log", str(log)])
            self.mt5_ids.append(terminal_id(install.resolve()))

    def send(self, action, symbol):
        status, body = exchange(self.port, request_bytes(
            self.port, "POST", "/webhook",
            {"action": action, "symbol": symbol, "lot": 1, "secret": SECRET}))
        if status != 200:
            raise RuntimeError(f"webhook answered {status}: {body[:200]!r}")

    def taken(self, symbol):
        """Per terminal: the (action, timestamp) of each signal of `symbol` its EA took."""
        out = []
        for log in self.seen_logs:
            lines = log.read_text().splitlines() if log.exists() else []
            out.append([(e["action"], e["timestamp"]) for e in map(json.loads, lines)
                        if e["symbol"] == symbol])
        return out

    def pair_round(self, number):
        symbol = f"PAIR{number}"
        started = time.time()
        self.send("CLOSE", symbol)
        self.send("BUY", symbol)
        deadline = time.monotonic() + ROUND_TIMEOUT_S
        while True:
            taken = self.taken(symbol)
            if all(any(a == "BUY" for a, _ in t) for t in taken):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"round {number}: a BUY never reached some terminal")
            time.sleep(0.05)
        # A CLOSE may still be read by a slow EA after the BUY of another terminal: give the
        # last polls their time before counting.
        time.sleep(self.poll_ms / 1000 + 0.1)
        taken = self.taken(symbol)
        both = sum(1 for t in taken if [a for a, _ in t] == ["CLOSE", "BUY"])
        last_buy = max(ts for t in taken for a, ts in t if a == "BUY")
        return last_buy - started, both


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--korvane", help="the Korvane executable (default: the bin dir's)")
    parser.add_argument("--terminals", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--poll-ms", type=int, default=500, help="the simulated EAs' polling")
    args = parser.parse_args()

    bench = PairBench(args.korvane_bin_dir, args.poll_ms, args.korvane)
    try:
        bench.start_mt5(args.terminals)
        bench.start_korvane(free_port_pair(2))  # no NinjaTrader strategy listens there
        bench.wait_known()
        bench.set_signal_gap(1000)  # the default, after the readiness probes went out at once
        times, both = [], []
        for number in range(args.rounds):
            time.sleep(1.2)  # longer than the default gap: the CLOSE finds every terminal quiet
            elapsed, complete = bench.pair_round(number)
            times.append(elapsed * 1000)
            both.append(complete)
        label = f"CLOSE+BUY to {args.terminals} MT5 (EA polls every {args.poll_ms} ms)"
        print(f"{label + ', both written, p50/max':<60} "
              f"{statistics.median(times):.0f} / {max(times):.0f} ms")
        print(f"{label + ', EAs that took both':<60} "
              f"{min(both)}/{args.terminals} (worst of {args.rounds} rounds)")
    finally:
        bench.stop()


if __name__ == "__main__":
    sys.exit(main())
