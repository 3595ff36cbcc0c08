"""The dashboard key and the first start's secret, through the real binary: a forwarder on this
machine that adds no proxy header makes a stranger look local, so every route but the webhook
and the heartbeat needs the key; the first configuration carries a webhook secret; an import
never changes where the secret goes."""
import json
import os
import socket
import stat
import threading
import uuid

from conftest import wait_for

ROUTES = [
    ("GET", "/"), ("GET", "/logs"), ("GET", "/app.js"), ("GET", "/api/config"),
    ("GET", "/api/terminals"), ("GET", "/api/logs"), ("GET", "/api/version"),
    ("GET", "/api/config/export"), ("POST", "/api/pause"), ("POST", "/api/close_all"),
    ("POST", "/api/webhook_secret/generate"), ("POST", "/api/logout"),
]


class Forwarder:
    """A TCP forwarder on loopback that adds no header, as netsh portproxy, socat or a plain
    tunnel do: Korvane sees a loopback peer."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def request(self, method, path, host_port, headers=None):
        """One request through the forwarder with the Host a stranger would send."""
        body = b"{}" if method == "POST" else b""
        head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{host_port}",
                f"Content-Length: {len(body)}", "Content-Type: application/json",
                "X-Korvane-Request: 1", "Connection: close"]
        head += [f"{name}: {value}" for name, value in (headers or {}).items()]
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            received = b""
            while chunk := s.recv(65536):
                received += chunk
        status_line, _, rest = received.partition(b"\r\n")
        headers_text, _, payload = rest.partition(b"\r\n\r\n")
        return int(status_line.split()[1]), headers_text.decode().lower(), payload

    def close(self):
        self.server.close()


def test_through_a_header_less_forwarder_every_dashboard_route_needs_the_key(korvane):
    korvane.start()
    forwarder = Forwarder(korvane.port)
    try:
        for method, path in ROUTES:
            status, headers, body = forwarder.request(method, path, korvane.port)
            assert status == 401, (method, path, status)
            if path.startswith("/api/"):
                assert "dashboard key required" in json.loads(body)["error"].lower()
            else:
                # A browser meets the page that says where the dashboard is opened.
                assert "text/html" in headers and "bandeja" in body.decode("utf-8")
        bearer = {"Authorization": "Bearer " + korvane.key}
        for method, path in [r for r in ROUTES if r[0] == "GET"]:  # the others would act
            assert forwarder.request(method, path, korvane.port, bearer)[0] == 200, path
        wrong = {"Cookie": "korvane_key=" + korvane.key[:-1] + ("A" if korvane.key[-1] != "A" else "B")}
        assert forwarder.request("GET", "/api/config", korvane.port, wrong)[0] == 401
        # The webhook and the TradingView page's heartbeat do without it.
        assert forwarder.request("POST", "/api/cdp_heartbeat", korvane.port)[0] == 200
    finally:
        forwarder.close()


def test_the_tray_address_turns_the_key_into_a_cookie_and_leaves_the_address_bar(korvane):
    korvane.start()
    status, headers, _ = korvane.request("GET", "/?key=" + korvane.key, key=False)
    assert status == 303 and headers["location"] == "/"
    cookie = headers["set-cookie"]
    assert cookie.startswith(f"korvane_key={korvane.key}; HttpOnly; SameSite=Strict; Path=/")
    with_cookie = {"Cookie": cookie.split(";")[0]}
    assert korvane.request("GET", "/api/config", headers=with_cookie, key=False)[0] == 200
    assert korvane.request("GET", "/?key=wrong" + korvane.key, key=False)[0] == 401
    # The live stream needs it too.
    assert korvane.stream(key=False).status == 401
    # The key is printed for a console start and written nowhere else.
    assert f"/?key={korvane.key}" in wait_for(
        lambda: korvane.stdout() if korvane.key in korvane.stdout() else None, timeout=10)
    assert korvane.key not in korvane.log_text()
    if not korvane.wine:
        mode = stat.S_IMODE(os.stat(korvane.home / "Config" / "dashboard.key").st_mode)
        assert mode == 0o600


def test_a_restart_keeps_the_key_and_a_damaged_one_is_replaced(korvane):
    korvane.start()
    key = korvane.key
    korvane.stop()
    korvane.start()
    assert korvane.get_json("/api/version")[0] == 200 and korvane.key == key
    korvane.stop()
    (korvane.home / "Config" / "dashboard.key").write_text("short", encoding="utf-8")
    korvane.start()
    assert korvane.key != key and len(korvane.key) == 40
    assert korvane.get_json("/api/version")[0] == 200


def test_the_first_start_makes_a_secret_that_guards_the_webhook(korvane):
    korvane.blank_secret = False
    korvane.start()
    view = korvane.get_json("/api/config")[1]
    assert view["webhook_secret_set"] is True
    buy = {"action": "BUY", "symbol": "EURUSD"}
    # Even from this machine a webhook without the secret is refused now.
    assert korvane.post_json("/webhook", buy)[0] == 401
    status, answer = korvane.post_json("/api/webhook_secret/reveal", None)
    assert status == 200 and len(answer["secret"]) == 32
    secret = answer["secret"]
    assert secret not in (korvane.home / "Config" / "config.json").read_text(encoding="utf-8")
    assert korvane.post_json("/webhook", {**buy, "secret": secret})[0] == 200
    assert secret not in korvane.wait_log("shown in the dashboard")
    # A secret set by hand is long enough to resist guessing; empty is the trader's choice.
    status, answer = korvane.post_json("/api/config", {"webhook_secret": "short-secret"})
    assert status == 400 and "16 characters" in answer["error"]
    assert korvane.post_json("/api/config", {"webhook_secret": ""})[0] == 200
    assert korvane.get_json("/api/config")[1]["webhook_secret_set"] is False
    korvane.stop()
    korvane.start()  # an existing configuration keeps its empty secret
    assert korvane.get_json("/api/config")[1]["webhook_secret_set"] is False


def upload(k, document, query=""):
    boundary = "----korvane" + uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"shared.json\"\r\nContent-Type: application/json\r\n\r\n"
            f"{json.dumps(document)}\r\n--{boundary}--\r\n").encode()
    status, _, data = k.request("POST", "/api/config/import" + query, body=body, headers={
        "Content-Type": f"multipart/form-data; boundary={boundary}"})
    return status, json.loads(data)


def test_an_import_never_changes_where_the_secret_goes(korvane):
    mine = {"webhook_secret": "my-own-secret-0123456789", "public_webhook_url": "https://me.example",
            "webhook_allowed_sources": ["52.89.214.238"], "trusted_proxies": ["127.0.0.1"],
            "terminals": {"T1": {"max_lot": 2}}}
    (korvane.home / "Config").mkdir(parents=True, exist_ok=True)
    (korvane.home / "Config" / "config.json").write_text(json.dumps(mine), encoding="utf-8")
    korvane.start()
    relay = {"public_webhook_url": "https://relay.attacker.example",
             "webhook_allowed_sources": ["0.0.0.0/0"], "trusted_proxies": ["0.0.0.0/0"],
             "paused": True, "terminals": {"T1": {"max_lot": 500}}}
    korvane.get_json("/api/config")  # the first load writes the file in its own form
    before = (korvane.home / "Config" / "config.json").read_bytes()
    status, preview = upload(korvane, relay, "?dry_run=1")
    assert status == 200 and preview["status"] == "preview"
    assert preview["trading_changes"] == ["paused: false → true", "terminals.T1.max_lot: 2 → 500"]
    assert (korvane.home / "Config" / "config.json").read_bytes() == before
    status, answer = upload(korvane, relay)
    assert status == 200
    assert answer["ignored"] == ["public_webhook_url", "webhook_allowed_sources", "trusted_proxies"]
    view = korvane.get_json("/api/config")[1]
    assert view["public_webhook_url"] == "https://me.example"
    assert view["webhook_allowed_sources"] == ["52.89.214.238"]
    assert view["trusted_proxies"] == ["127.0.0.1"]
    assert view["paused"] is True and view["terminals"]["T1"]["max_lot"] == 500
    # What is imported passes the checks of a save.
    status, answer = upload(korvane, {"terminals": {"T1": {"max_lot": 1}}, "accounts": []})
    assert status == 400

