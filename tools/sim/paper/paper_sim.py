#!/usr/bin/env python3
"""A loopback stand-in for TradingView's Paper Trading REST service, for tests, the demo and
benchmarks. Plain HTTP on 127.0.0.1; give Korvane --tv-api-base http://127.0.0.1:<port>/trading.

Service routes (any prefix before /rest/v2/ is accepted):
  GET .../rest/v2/accounts
  GET .../rest/v2/accounts/<id>/positions | orders | executions

The state is a JSON object, set from a scenario file (--scenario) and changed through the
control routes:
  {"accounts": [{"id": 77, "name": "Paper"}],
   "positions": {"77": [{"id": "p1", "symbol": "FX:EURUSD", "side": "buy", "qty": 1,
                         "avgPrice": 1.1, "stopLoss": 1.085}]},
   "shape": "d" | "list" | "object",          how lists are answered: {"d": [...]}, a bare
                                              list, or (for one entry) the object itself
   "failures": [{"route": "positions" | "accounts" | "any", "kind": "500" | "401" | "403" |
                 "404" | "hang" | "not_json" | "not_list", "count": 1}],
   "hang_seconds": 15}

Control routes (JSON bodies):
  GET  /control/state                  the state
  POST /control/state                  members of the body replace those of the state
  PUT  /control/positions/<account>    the account's positions (a list)
  POST /control/fail                   appends one failure: {"route", "kind", "count"}
  GET  /control/requests               every service request so far: method, path, headers,
                                       answered (status, or "hang")
  POST /control/clear_requests

Every service request is also appended to --log as one JSON line with its headers.
"""
import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
STATE = {"accounts": [{"id": 77, "name": "Paper Trading"}], "positions": {}, "shape": "d",
         "failures": [], "hang_seconds": 15}
REQUESTS = []
LOG_PATH = None

SERVICE = re.compile(r"^(?:/[^?]*)?/rest/v2/accounts(?:/([^/?]+)/(positions|orders|executions))?/?$")


def shaped(items):
    shape = STATE.get("shape", "d")
    if shape == "list":
        return items
    if shape == "object" and len(items) == 1:
        return items[0]
    return {"d": items}


def take_failure(route):
    """The first pending failure for `route`, counted down; None when there is none."""
    for failure in STATE["failures"]:
        if failure.get("route", "any") in (route, "any") and failure.get("count", 1) > 0:
            failure["count"] = failure.get("count", 1) - 1
            kind = failure.get("kind", "500")
            STATE["failures"] = [f for f in STATE["failures"] if f.get("count", 1) > 0]
            return kind
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def record(self, answered):
        entry = {"time": time.time(), "method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "answered": answered}
        with STATE_LOCK:
            REQUESTS.append(entry)
        if LOG_PATH:
            with open(LOG_PATH, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def do_GET(self):
        if self.path.startswith("/control/"):
            return self.control()
        match = SERVICE.match(self.path)
        if not match:
            self.record(404)
            return self.answer(404, {"error": "no such route"})
        account, kind = match.group(1), match.group(2)
        route = kind or "accounts"
        with STATE_LOCK:
            failure = take_failure(route)
            hang = STATE.get("hang_seconds", 15)
            if account is None:
                items = list(STATE["accounts"])
            elif kind == "positions":
                items = list(STATE["positions"].get(account, []))
            else:
                items = []
            body = shaped(items)
        if failure == "hang":
            self.record("hang")
            time.sleep(hang)
            self.close_connection = True
            return
        if failure in ("500", "401", "403", "404"):
            self.record(int(failure))
            return self.answer(int(failure), {"s": "error", "errmsg": "stand-in failure"})
        if failure == "not_json":
            self.record(200)
            return self.answer(200, b"<html>maintenance</html>", "text/html")
        if failure == "not_list":
            self.record(200)
            return self.answer(200, {"s": "error", "d": "busy"})
        self.record(200)
        return self.answer(200, body)

    def do_POST(self):
        return self.control()

    def do_PUT(self):
        return self.control()

    def control(self):
        path = self.path
        with STATE_LOCK:
            if self.command == "GET" and path == "/control/state":
                return self.answer(200, STATE)
            if self.command == "GET" and path == "/control/requests":
                return self.answer(200, REQUESTS)
            if self.command == "POST" and path == "/control/state":
                STATE.update(self.body())
                return self.answer(200, {"status": "ok"})
            if self.command == "PUT" and path.startswith("/control/positions/"):
                STATE["positions"][path.rsplit("/", 1)[1]] = self.body()
                return self.answer(200, {"status": "ok"})
            if self.command == "POST" and path == "/control/fail":
                STATE["failures"].append(self.body())
                return self.answer(200, {"status": "ok"})
            if self.command == "POST" and path == "/control/clear_requests":
                REQUESTS.clear()
                return self.answer(200, {"status": "ok"})
        return self.answer(404, {"error": "no such control route"})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up on a hanging answer is expected, not an error.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def main():
    global LOG_PATH
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--scenario", help="JSON file with the initial state")
    parser.add_argument("--log", help="appends one JSON line per service request")
    args = parser.parse_args()
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            STATE.update(json.load(f))
    LOG_PATH = args.log
    server = Server(("127.0.0.1", args.port), Handler)
    print(f"paper stand-in listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
