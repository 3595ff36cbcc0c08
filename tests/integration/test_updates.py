"""The start-up update check against a loopback update server.

On Linux the check only reports a newer version. Under Wine, Korvane.exe built with a throw-away
key installs a signed package through its batch script and comes back with its arguments.
"""
import hashlib
import http.server
import io
import json
import shutil
import socket
import struct
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest

from conftest import Korvane


class UpdateServer:
    """Serves fixed bytes per path on 127.0.0.1 and remembers the paths asked for."""

    def __init__(self):
        self.files = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def announce(self, version, package=None, manifest=None):
        self.files["/version.json"] = json.dumps({
            "version": version,
            "download_url": self.base + "/Korvane.zip",
            "manifest_url": self.base + "/Korvane.manifest.json",
        }).encode()
        if package is not None:
            self.files["/Korvane.zip"] = package
        if manifest is not None:
            self.files["/Korvane.manifest.json"] = manifest

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def update_server():
    server = UpdateServer()
    yield server
    server.close()


def skip_without_https_client(log):
    if "HTTPS client not built in" in log:
        pytest.skip("this build has no HTTPS client yet")


def checking_updates(korvane, server):
    """Korvane started with the update check on, asking `server`."""
    plain = korvane.command
    korvane.command = lambda *extra, port=None: [
        c for c in plain(*extra, port=port) if c != "--no-update-check"
    ] + ["--update-url", server.base + "/version.json"]
    return korvane


def sign_manifest(key, version, package, workdir, valid_days=7):
    now = int(time.time())
    signed = json.dumps({"version": version, "sha256": hashlib.sha256(package).hexdigest(),
                         "size": len(package), "signed_at": now - 60,
                         "expires": now - 60 + valid_days * 86400})
    message = workdir / "manifest.txt"
    message.write_text(signed, encoding="utf-8")
    signature = workdir / "manifest.sig"
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key),
                    "-in", str(message), "-out", str(signature)], check=True)
    import base64
    return json.dumps({"signed": signed,
                       "signature": base64.b64encode(signature.read_bytes()).decode()}).encode()


def zip_bytes(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


def make_dir(path):
    path.mkdir(exist_ok=True)
    return path


UPDATE_FILES = ("tmp_update", "update_download.zip", "apply_update.bat", "update_backup",
                "update.pending", "update.ready")


def test_linux_check_reports_the_newer_version_and_replaces_nothing(korvane, update_server, wine,
                                                                    bin_dir):
    if wine:
        pytest.skip("Korvane.exe installs updates")
    update_server.announce("99.0", package=b"never fetched", manifest=b"{}")
    checking_updates(korvane, update_server).start()
    # the check runs in the background once the service listens
    wait_for_log(korvane, "🔥 NOVA VERSÃO (99.0) DISPONÍVEL!", 30)
    log = korvane.log_text()
    assert "Iniciando auto-update" not in log
    assert update_server.requests == ["/version.json"]
    for name in UPDATE_FILES:
        assert not (bin_dir / name).exists()
        assert not (korvane.home / name).exists()


def test_linux_up_to_date_and_unreachable_records_go_on(korvane, update_server, wine):
    if wine:
        pytest.skip("the same path under Wine is covered by the install tests")
    update_server.announce("1.1")
    checking_updates(korvane, update_server).start()
    wait_for_log(korvane, "✅ Software Korvane está na última versão (1.1).", 30)
    korvane.stop()
    update_server.close()
    korvane.proc = None
    korvane.start()
    wait_for_log(korvane, "Erro ao verificar atualizações:", 30)


class RefusingProxy:
    """A proxy on 127.0.0.1 that refuses every request and remembers the first line of each."""

    def __init__(self):
        self.lines = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                client.settimeout(5)
                head = b""
                try:
                    while b"\r\n\r\n" not in head and len(head) < 8192:
                        chunk = client.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    self.lines.append(head.split(b"\r\n")[0].decode("latin-1"))
                    client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                   b"Connection: close\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.listener.close()


INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def internet_options(proxy="", auto_config_url=""):
    """The DefaultConnectionSettings value the browser's Internet Options write: a named proxy
    (flag 2) and an automatic configuration script (flag 4)."""
    flags = 1 | (2 if proxy else 0) | (4 if auto_config_url else 0)
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, "", auto_config_url):
        blob += struct.pack("<I", len(text)) + text.encode("ascii")
    return blob + bytes(32)


@pytest.mark.parametrize("setting", ["named proxy", "configuration script"])
def test_the_update_check_goes_through_the_users_proxy(korvane, update_server, wine, setting):
    if setting == "configuration script" and not wine:
        pytest.skip("libcurl takes the proxy from https_proxy; the script is Windows's")
    proxy = RefusingProxy()
    update_server.files["/proxy.pac"] = (
        'function FindProxyForURL(url, host) { return "PROXY %s"; }' % proxy.address).encode()
    remote = "https://updates.korvane.invalid/version.json"
    plain = korvane.command
    korvane.command = lambda *extra, port=None: [
        c for c in plain(*extra, port=port) if c != "--no-update-check"] + ["--update-url", remote]
    env = {}
    if wine:
        blob = internet_options(*((proxy.address, "") if setting == "named proxy" else
                                  ("", update_server.base + "/proxy.pac")))
        subprocess.run(["wine", "reg", "add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings",
                        "/t", "REG_BINARY", "/d", blob.hex(), "/f"], check=True,
                       capture_output=True, env=korvane.environment())
    else:
        env = {"https_proxy": "http://" + proxy.address, "HTTPS_PROXY": "http://" + proxy.address}
    try:
        korvane.start(env=env)
        wait_for_log(korvane, "Erro ao verificar atualizações:", 60)
        assert "CONNECT updates.korvane.invalid:443 HTTP/1.1" in proxy.lines, proxy.lines
        if setting == "configuration script":
            assert "/proxy.pac" in update_server.requests
    finally:
        korvane.stop()
        proxy.close()
        if wine:
            subprocess.run(["wine", "reg", "delete", INTERNET_SETTINGS, "/v",
                            "DefaultConnectionSettings", "/f"], capture_output=True,
                           env=korvane.environment())


@pytest.fixture(params=[("install", "Korvane.exe"),
                        ("Instalação do Korvane", "Korvane (1).exe")],
                ids=["plain", "non-ascii-folder-renamed-exe"])
def installation(request, tmp_path, bin_dir, wine):
    """A Korvane.exe that takes updates signed with the build tree's throw-away key: in a plain
    folder, and in a folder named with "ção" and a space under a renamed executable."""
    if not wine:
        pytest.skip("only Korvane.exe replaces its own files")
    key = bin_dir.parent / "update-test-key" / "private.pem"
    if not (bin_dir / "korvane_updatable.exe").exists() or not key.exists():
        pytest.skip("the update test builds are missing")
    folder, executable = request.param
    install = tmp_path / folder
    install.mkdir()
    shutil.copy(bin_dir / "korvane_updatable.exe", install / executable)
    return install, key, executable


def wait_for_port(korvane, timeout):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", korvane.port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.25)
    return False


def wait_for_log(korvane, text, timeout):
    deadline = time.monotonic() + timeout
    while text not in korvane.log_text():
        if "HTTPS client not built in" in korvane.log_text():
            korvane.stop()
            skip_without_https_client(korvane.log_text())
        assert time.monotonic() < deadline, korvane.log_text()
        time.sleep(0.25)


def test_windows_stages_in_the_background_installs_on_request_and_confirms(
        installation, update_server, bin_dir, tmp_path):
    install, key, executable = installation
    new_build = (bin_dir / "korvane_next.exe").read_bytes()
    package = zip_bytes({"Korvane.exe": new_build, "static/novo.txt": b"99"})
    update_server.announce("99.0", package, sign_manifest(key, "99.0", package, tmp_path))
    korvane = Korvane(install, True, make_dir(tmp_path / "k"))
    korvane.executable_name = executable
    korvane = checking_updates(korvane, update_server)
    try:
        korvane.start()
        # The check runs once the service listens and only stages the package.
        wait_for_log(korvane, "Atualização 99.0 pronta", 60)
        status, _, body = korvane.request("GET", "/api/version")
        answer = json.loads(body)
        assert (answer["update_available"], answer["update_ready"]) == (True, "99.0")
        status, _, _ = korvane.request("POST", "/api/update/install", body={})
        assert status == 202
        assert korvane.proc.wait(timeout=30) == 0, korvane.log_text()
        # The script waits for the old process, backs up, copies and starts <folder>\Korvane.exe,
        # which confirms once it serves.
        wait_for_log(korvane, "Atualização para a versão 99.0 confirmada", 120)
        assert korvane.log_text().count("Korvane starting") == 2
        assert (install / "Korvane.exe").read_bytes() == new_build
        assert (install / "static" / "novo.txt").read_bytes() == b"99"
        deadline = time.monotonic() + 30
        while any((install / name).exists() for name in UPDATE_FILES):
            assert time.monotonic() < deadline, [n for n in UPDATE_FILES if (install / n).exists()]
            time.sleep(0.25)
        assert "installed 99.0" in (install / "update.log").read_text(errors="replace")
    finally:
        try:
            korvane.request("POST", "/api/logout", timeout=5)
        except OSError:
            pass


def test_windows_package_failing_verification_leaves_the_old_version_running(
        installation, update_server, bin_dir, tmp_path):
    install, key, executable = installation
    package = zip_bytes({"Korvane.exe": b"not the signed program"})
    manifest = sign_manifest(key, "99.0", package, tmp_path)
    update_server.announce("99.0", package + b"tampered", manifest)
    original = (install / executable).read_bytes()
    korvane = Korvane(install, True, make_dir(tmp_path / "k"))
    korvane.executable_name = executable
    korvane = checking_updates(korvane, update_server)
    korvane.start()
    try:
        wait_for_log(korvane, "Falha gravíssima ao aplicar auto-update:", 60)
        status, _, _ = korvane.request("POST", "/webhook", body={"action": "BUY"})
        assert status in (200, 400, 401)
        assert (install / executable).read_bytes() == original
        for name in UPDATE_FILES:
            assert not (install / name).exists(), name
    finally:
        korvane.stop()
