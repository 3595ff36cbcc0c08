#!/usr/bin/env python3
"""A Flask service doing a webhook's work the way Korvane does it, for the side-by-side row of
`make bench` (Debian's python3-flask, loopback only).

Per POST /webhook: the body parsed as JSON, the secret checked and taken out, the action and
symbol checked, one SIGNAL line appended to the day's trade log, then for each terminal its
signal document (action, symbol, lot, sl, tp, distances, timestamp, datetime) written in place
to <files dir>/tv_signal.json and one DISPATCH line appended; the answer names every terminal
as dispatched. The terminals are the folders given with --files-dir.

    flask_webhook.py --port P --secret S --log-dir D --files-dir DIR1 --files-dir DIR2 ...

Prints "listening" once it accepts requests. Runs Flask's own threaded server.
"""
import argparse
import datetime
import json
import logging
import os
import threading
import time
from pathlib import Path

from flask import Flask, jsonify, request

ACTIONS = ("BUY", "SELL", "CLOSE", "MODIFY")


def make_app(secret, log_dir, files_dirs):
    app = Flask("korvane_bench_flask")
    log_dir.mkdir(parents=True, exist_ok=True)
    log_lock = threading.Lock()
    file_locks = {d: threading.Lock() for d in files_dirs}

    def trade_line(event, fields):
        now = datetime.datetime.now()
        line = json.dumps({"ts": now.isoformat(timespec="milliseconds"), "event": event, **fields},
                          ensure_ascii=False) + "\n"
        path = log_dir / f"trades_{now.date().isoformat()}.jsonl"
        with log_lock, open(path, "a", encoding="utf-8") as f:
            f.write(line)

    def write_signal(files_dir, signal):
        now = time.time()
        document = dict(signal, timestamp=now,
                        datetime=datetime.datetime.fromtimestamp(now).isoformat())
        text = json.dumps(document, indent=2).encode()
        with file_locks[files_dir]:
            fd = os.open(files_dir / "tv_signal.json", os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                os.write(fd, text)
                os.ftruncate(fd, len(text))
            finally:
                os.close(fd)

    @app.post("/webhook")
    def webhook():
        body = request.get_json(force=True, silent=True)
        if not isinstance(body, dict):
            return jsonify(error="Invalid JSON"), 400
        if body.pop("secret", None) != secret:
            return jsonify(error="Unauthorized"), 401
        action = str(body.get("action", "")).upper()
        symbol = str(body.get("symbol") or body.get("ticker") or "")
        if action not in ACTIONS:
            return jsonify(status="error", message="Invalid action"), 400
        if not symbol.replace(":", "").replace(".", "").replace("_", "").isalnum():
            return jsonify(error="Invalid symbol"), 400
        lot = float(body.get("lot") or 0.1)
        price, sl, tp = (float(body.get(k) or 0) for k in ("price", "sl", "tp"))
        trade_line("SIGNAL", {"source": "webhook", "action": action, "symbol": symbol,
                              "lot": lot, "sl": sl, "tp": tp})
        signal = {"action": action, "symbol": symbol, "lot": lot, "sl": sl, "tp": tp,
                  "sl_dist": abs(price - sl) if price and sl else 0.0,
                  "tp_dist": abs(price - tp) if price and tp else 0.0}
        results = []
        for files_dir in files_dirs:
            write_signal(files_dir, signal)
            trade_line("DISPATCH", {"action": action, "symbol": symbol, "lot": lot, "sl": sl,
                                    "tp": tp, "success": True})
            results.append({"terminal": files_dir.name, "status": "dispatched", "lot": lot})
        return jsonify(status="ok", results=results)

    return app


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--log-dir", required=True)
    parser.add_argument("--files-dir", action="append", default=[])
    args = parser.parse_args()
    files_dirs = [Path(d) for d in args.files_dir]
    for d in files_dirs:
        d.mkdir(parents=True, exist_ok=True)
    app = make_app(args.secret, Path(args.log_dir), files_dirs)
    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no access line per request
    print("listening", flush=True)
    app.run(host="127.0.0.1", port=args.port, threaded=True)


if __name__ == "__main__":
    main()
