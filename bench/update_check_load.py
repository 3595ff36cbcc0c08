#!/usr/bin/env python3
"""Start-up delay added by the update check (loopback only, bounded runs).

Prints the time from the program's start to its first answered request: without the check,
with a record announcing no newer version, with the record's address unreachable (refused)
and with a server that accepts the connection and never answers.
"""
import argparse
import http.server
import json
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_record_server(version):
    body = json.dumps({"version": version, "download_url": ""}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/version.json"


def start_hanging_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return listener, f"http://127.0.0.1:{listener.getsockname()[1]}/version.json"


def time_to_first_answer(binary, update_args, timeout=60):
    with tempfile.TemporaryDirectory() as tmp:
        home, resources = Path(tmp) / "home", Path(tmp) / "resources"
        home.mkdir()
        resources.mkdir()
        port = free_port()
        started = time.monotonic()
        proc = subprocess.Popen([str(binary), "--home", str(home), "--resources", str(resources),
                                 "--port", str(port), "--headless", "--no-browser",
                                 "--no-tradingview", *update_args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while time.monotonic() - started < timeout:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                        return time.monotonic() - started
                except OSError:
                    time.sleep(0.005)
            return float("nan")
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane-bin-dir", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = Path(args.korvane_bin_dir) / "korvane"
    if not binary.exists():
        binary = Path(shutil.which("korvane") or binary)

    record_server, record_url = start_record_server("1.0")
    hanging, hanging_url = start_hanging_server()
    unreachable_url = f"http://127.0.0.1:{free_port()}/version.json"
    cases = [
        ("no check (--no-update-check)", ["--no-update-check"]),
        ("check, no newer version", ["--update-url", record_url]),
        ("check, record unreachable", ["--update-url", unreachable_url]),
        ("check, server never answers", ["--update-url", hanging_url]),
    ]
    baseline = None
    print(f"{'start-up to first answer':34} {'median':>9} {'added':>9}")
    for name, update_args in cases:
        runs = 1 if "never answers" in name else args.runs
        median = statistics.median(time_to_first_answer(binary, update_args) for _ in range(runs))
        baseline = median if baseline is None else baseline
        print(f"{name:34} {median * 1000:7.0f} ms {(median - baseline) * 1000:7.0f} ms")
    record_server.shutdown()
    hanging.close()


if __name__ == "__main__":
    main()
