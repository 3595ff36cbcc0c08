#!/usr/bin/env python3
"""A simulated TradingView chart page for tests and the demo.

An HTTPS server (self-signed certificate made with openssl) that serves a chart page at
/chart/ and a WebSocket at /socket.io/websocket speaking TradingView's framing
(~m~<len>~m~<payload>). A browser started with
    --host-resolver-rules="MAP www.tradingview.com 127.0.0.1:<port>" --ignore-certificate-errors
opens it as https://www.tradingview.com/chart/..., so a CDP client sees the page's traffic as it
would see TradingView's.

The page takes commands (short polls of /sim/next) and the server pushes frames:
    {"recv": [msg, ...]}         the server sends one frame holding these messages
    {"recv_raw": text}           the server sends this payload as it is
    {"send": [msg, ...]}         the page sends one frame holding these messages
    {"fetch": {"path": "/trading/place/", "body": "...", "status": 200,
               "content_type": "application/json"}}
                                 the page POSTs the body; the server answers with the status
    {"fetch_url": {"url": "http://127.0.0.1:5555/api/cdp_heartbeat", "body": "..."}}
                                 the page POSTs a JSON body to another address (CORS applies)
    {"reload": true}             the page reloads itself
    {"wait_ms": 100}             (scenario files only) a pause
A message is a JSON value (framed as its compact text) or a text (framed as it is).

Standalone: sim_tradingview.py [--port N] [--scenario FILE] [--frames-per-second N]
runs until interrupted; the scenario runs once a page has connected its WebSocket.
"""
import argparse
import base64
import hashlib
import json
import os
import queue
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SITE_HOST = "www.tradingview.com"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>BTCUSD 95000 ▲ — TradingView</title></head>
<body><div id="chart">simulated chart</div>
<script>
const frame = (msgs) => msgs.map(m => {
  const t = typeof m === "string" ? m : JSON.stringify(m);
  return "~m~" + t.length + "~m~" + t;
}).join("");
let socket = null;
function connect() {
  socket = new WebSocket("wss://" + location.host + "/socket.io/websocket?from=chart%2F");
  socket.onclose = () => setTimeout(connect, 200);
}
connect();
async function run(cmd) {
  if (cmd.send) socket.send(frame(cmd.send));
  if (cmd.send_raw !== undefined) socket.send(cmd.send_raw);
  if (cmd.fetch) {
    const f = cmd.fetch;
    await fetch(f.path, {method: "POST", body: f.body,
      headers: {"Content-Type": f.content_type || "application/json",
                "X-Sim-Status": String(f.status || 200)}}).catch(() => {});
  }
  if (cmd.fetch_url) {
    await fetch(cmd.fetch_url.url, {method: "POST", body: cmd.fetch_url.body,
      headers: {"Content-Type": "application/json"}}).catch(() => {});
  }
  if (cmd.reload) { location.reload(); return false; }
  return true;
}
async function poll() {
  for (;;) {
    try {
      const r = await fetch("/sim/next", {cache: "no-store"});
      if (r.status === 200) { if (!(await run(await r.json()))) return; continue; }
    } catch (e) {}
    await new Promise(ok => setTimeout(ok, 20));
  }
}
poll();
</script></body></html>
"""


def frame(messages):
    """TradingView's framing of a list of messages (JSON values or texts)."""
    out = []
    for m in messages:
        text = m if isinstance(m, str) else json.dumps(m, separators=(",", ":"))
        out.append(f"~m~{len(text)}~m~{text}")
    return "".join(out)


def make_certificate(folder):
    """A self-signed certificate for the site host; answers (cert, key) paths."""
    folder = Path(folder)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", f"/CN={SITE_HOST}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


class WebSocketPeer:
    """The server's end of one page WebSocket (RFC 6455, text frames, unmasked as a server)."""

    def __init__(self, sock, reader, on_message):
        self.sock = sock
        self.reader = reader
        self.lock = threading.Lock()
        self.on_message = on_message
        self.open = True

    def send_text(self, text):
        data = text.encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([len(data)])
        elif len(data) < 65536:
            header += bytes([126]) + struct.pack(">H", len(data))
        else:
            header += bytes([127]) + struct.pack(">Q", len(data))
        with self.lock:
            self.sock.sendall(header + data)

    def _read_exact(self, n):
        buf = self.reader.read(n)
        if len(buf) < n:
            raise ConnectionError("closed")
        return buf

    def serve(self):
        try:
            message = b""
            while True:
                b0, b1 = self._read_exact(2)
                opcode, length = b0 & 0x0F, b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._read_exact(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._read_exact(8))[0]
                mask = self._read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exact(length)))
                if opcode == 0x8:
                    with self.lock:
                        self.sock.sendall(b"\x88\x00")
                    return
                if opcode == 0x9:
                    with self.lock:
                        self.sock.sendall(bytes([0x8A, len(payload)]) + payload)
                    continue
                if opcode in (0x0, 0x1, 0x2):
                    message += payload
                    if b0 & 0x80:
                        self.on_message(message.decode("utf-8", "replace"))
                        message = b""
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            self.open = False


class SimTradingView:
    """The simulated site: start(), then drive it with recv()/command(); stop() at the end."""

    def __init__(self, folder=None, port=0):
        self.folder = Path(folder or tempfile.mkdtemp(prefix="sim-tv-"))
        self.port = port
        self.commands = queue.Queue()
        self.posts = []             # (path, headers dict, body text) of every page POST
        self.sent_frames = []       # payloads the page sent on its WebSocket
        self.page_loads = 0
        self.sockets = []
        self.changed = threading.Condition()
        self.server = None

    # -- driving the page -------------------------------------------------------------------

    def command(self, cmd):
        self.commands.put(cmd)

    def recv(self, messages):
        """Sends one frame holding `messages` to every open page socket; answers how many."""
        return self.recv_raw(frame(messages))

    def recv_raw(self, payload):
        sent = 0
        for peer in list(self.sockets):
            if peer.open:
                try:
                    peer.send_text(payload)
                    sent += 1
                except OSError:
                    peer.open = False
        return sent

    def run(self, cmd):
        """Runs one scenario step."""
        if "wait_ms" in cmd:
            time.sleep(cmd["wait_ms"] / 1000)
        elif "recv" in cmd:
            self.recv(cmd["recv"])
        elif "recv_raw" in cmd:
            self.recv_raw(cmd["recv_raw"])
        else:
            self.command(cmd)

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the simulated page did not get there in time")
                self.changed.wait(left)

    def wait_socket(self, timeout=10):
        self.wait_for(lambda: any(p.open for p in self.sockets), timeout)

    @property
    def chart_url(self):
        return f"https://{SITE_HOST}/chart/AbCd1234/"

    @property
    def resolver_rule(self):
        return f"MAP {SITE_HOST} 127.0.0.1:{self.port}"

    # -- the server -------------------------------------------------------------------------

    def start(self):
        cert, key = make_certificate(self.folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        sim = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", content_type="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?")[0]
                if self.headers.get("Upgrade", "").lower() == "websocket":
                    return self.upgrade()
                if path.startswith("/chart"):
                    with sim.changed:
                        sim.page_loads += 1
                        sim.changed.notify_all()
                    return self.answer(200, PAGE.encode(), "text/html; charset=utf-8")
                if path == "/sim/next":
                    try:
                        cmd = sim.commands.get_nowait()
                    except queue.Empty:
                        return self.answer(204)
                    return self.answer(200, json.dumps(cmd).encode(), "application/json")
                self.answer(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", "replace")
                with sim.changed:
                    sim.posts.append((self.path, dict(self.headers), body))
                    sim.changed.notify_all()
                status = int(self.headers.get("X-Sim-Status", "200"))
                self.answer(status, b'{"s":"ok"}', "application/json")

            def upgrade(self):
                accept = base64.b64encode(hashlib.sha1(
                    (self.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest()).decode()
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", accept)
                self.end_headers()
                self.wfile.flush()

                def on_message(text):
                    with sim.changed:
                        sim.sent_frames.append(text)
                        sim.changed.notify_all()

                peer = WebSocketPeer(self.connection, self.rfile, on_message)
                with sim.changed:
                    sim.sockets.append(peer)
                    sim.changed.notify_all()
                peer.serve()
                self.close_connection = True

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return context.wrap_socket(sock, server_side=True), addr

            def handle_error(self, request, client_address):
                pass  # a browser that drops a connection is no news

        self.server = Server(("127.0.0.1", self.port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, name="sim-tradingview",
                         daemon=True).start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        for peer in self.sockets:
            try:
                peer.sock.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--scenario", help="JSON file: a list of steps (see the module text)")
    parser.add_argument("--frames-per-second", type=float, default=0,
                        help="after the scenario, send quote frames at this rate")
    args = parser.parse_args()
    sim = SimTradingView(port=args.port).start()
    print(f"simulated TradingView on https://127.0.0.1:{sim.port}/chart/ "
          f"(browser: --host-resolver-rules=\"{sim.resolver_rule}\")", flush=True)
    try:
        sim.wait_socket(timeout=3600)
        if args.scenario:
            for step in json.loads(Path(args.scenario).read_text(encoding="utf-8")):
                sim.run(step)
        period = 1 / args.frames_per_second if args.frames_per_second > 0 else None
        while True:
            if period:
                sim.recv([{"m": "qsd", "p": ["qs_1", {"n": "BINANCE:BTCUSDT",
                                                      "v": {"lp": 95000.5}}]}])
                time.sleep(period)
            else:
                time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
