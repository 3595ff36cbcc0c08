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
import queue
import zipfile

import pytest

from conftest import Korvane, host_path
from wine_prefix import RUN_KEY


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
        # "Iniciar com o Windows" names the running file, which may be a renamed copy.
        assert korvane.post_json("/api/autostart", {"enabled": True})[0] == 200
        status, _, _ = korvane.request("POST", "/api/update/install", body={})
        assert status == 202
        assert korvane.proc.wait(timeout=30) == 0, korvane.log_text()
        # The script waits for the old process, backs up, copies and starts <folder>\Korvane.exe,
        # which confirms once it serves; the log-on entry then names that file.
        wait_for_log(korvane, "Atualização para a versão 99.0 confirmada", 120)
        status, autostart = korvane.get_json("/api/autostart")
        assert autostart["this_program"] is True
        assert autostart["program"].lower() == host_path(install / "Korvane.exe", True).lower()
        assert korvane.log_text().count("Korvane starting") == 2
        assert (install / "Korvane.exe").read_bytes() == new_build
        assert (install / "static" / "novo.txt").read_bytes() == b"99"
        deadline = time.monotonic() + 30
        while any((install / name).exists() for name in UPDATE_FILES):
            assert time.monotonic() < deadline, [n for n in UPDATE_FILES if (install / n).exists()]
            time.sleep(0.25)
        assert "installed 99.0" in (install / "update.log").read_text(errors="replace")
    finally:
        # The run's prefix starts its Run values whenever its server starts: none may stay.
        subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "Korvane", "/f"],
                       capture_output=True, env=korvane.environment())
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


class FileLock:
    """file_lock.exe holding a file as a program using it does: nobody may read, move or delete
    it until release(). With wait=True it takes the file the moment its holder lets go."""

    def __init__(self, bin_dir, path, environment, wait=False):
        command = ["wine", str(bin_dir / "file_lock.exe")] + (["--wait"] if wait else [])
        self.proc = subprocess.Popen(command + [host_path(path, True)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=environment)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.proc.stdout],
                         daemon=True).start()

    def wait_locked(self, timeout=120):
        assert self.lines.get(timeout=timeout).strip() == b"locked"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def staged(installation, update_server, tmp_path, members, env=None):
    """Korvane in the installation, once its update check staged `members` signed as 99.0."""
    install, key, executable = installation
    package = zip_bytes(members)
    update_server.announce("99.0", package, sign_manifest(key, "99.0", package, tmp_path))
    korvane = Korvane(install, True, make_dir(tmp_path / "k"))
    korvane.executable_name = executable
    korvane = checking_updates(korvane, update_server)
    korvane.start(env=env)
    wait_for_log(korvane, "Atualização 99.0 pronta", 60)
    return korvane


def install_now(korvane):
    status, _, _ = korvane.request("POST", "/api/update/install", body={})
    assert status == 202
    assert korvane.proc.wait(timeout=30) == 0, korvane.log_text()


def previous_version_serves(korvane, timeout=120):
    """The version the install script started again answers on the port: /api/version."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            status, answer = korvane.get_json("/api/version", timeout=5)
            if status == 200:
                return answer
        except OSError:
            pass
        assert time.monotonic() < deadline, korvane.log_text()
        time.sleep(0.5)


def update_log(install):
    path = install / "update.log"
    return path.read_text(errors="replace") if path.exists() else ""


def assert_rolled_back(install, executable, original, reason):
    """The installation as it was before 99.0, with the failure told and remembered."""
    log = update_log(install)
    assert reason in log and "rolled back 99.0" in log, log
    assert (install / executable).read_bytes() == original
    assert (install / "update.failed").read_text().strip() == "99.0"
    if executable != "Korvane.exe":
        assert not (install / "Korvane.exe").exists(), "the package's new file was left behind"


def logout(korvane):
    try:
        korvane.request("POST", "/api/logout", timeout=5)
    except OSError:
        pass


def test_windows_a_copy_that_fails_half_way_rolls_back_and_the_previous_version_serves(
        installation, update_server, bin_dir, tmp_path):
    install, _, executable = installation
    (install / "static").mkdir()
    (install / "static" / "zz.txt").write_text("old")
    original = (install / executable).read_bytes()
    korvane = staged(installation, update_server, tmp_path,
                     {"Korvane.exe": (bin_dir / "korvane_next.exe").read_bytes(),
                      "static/new.txt": b"new file", "static/zz.txt": b"new"})
    # The last file to copy is held open: the copy fails after the program and a new file were
    # copied.
    lock = FileLock(bin_dir, install / "tmp_update" / "static" / "zz.txt", korvane.environment())
    try:
        lock.wait_locked()
        install_now(korvane)
        answer = previous_version_serves(korvane)
        assert answer["version"] == "1.1"
        assert_rolled_back(install, executable, original, "copying 99.0 failed: rolling back")
        assert (install / "static" / "zz.txt").read_text() == "old"
        assert not (install / "static" / "new.txt").exists()
        assert not (install / "update_backup").exists()
        assert any("rolled back 99.0" in line for line in answer["update_log"])
    finally:
        logout(korvane)
        lock.release()


def test_windows_a_new_version_that_never_serves_is_rolled_back_after_the_wait(
        installation, update_server, bin_dir, tmp_path):
    install, _, executable = installation
    original = (install / executable).read_bytes()
    # A "new version" that ends at once without serving, as one that crashes at start-up.
    korvane = staged(installation, update_server, tmp_path,
                     {"Korvane.exe": (bin_dir / "tray_click.exe").read_bytes()},
                     env={"KORVANE_TEST_UPDATE_WAIT": "3"})
    try:
        install_now(korvane)
        assert previous_version_serves(korvane)["version"] == "1.1"
        assert_rolled_back(install, executable, original,
                           "99.0 did not confirm in 60 s: rolling back")
        assert not (install / "update.pending").exists()
    finally:
        logout(korvane)


def test_windows_a_korvane_that_does_not_end_is_rolled_back_after_the_wait(
        installation, update_server, bin_dir, tmp_path):
    install, _, executable = installation
    original = (install / executable).read_bytes()
    korvane = staged(installation, update_server, tmp_path,
                     {"Korvane.exe": (bin_dir / "korvane_next.exe").read_bytes()},
                     env={"KORVANE_TEST_UPDATE_WAIT": "3"})
    # update.lock is held as if Korvane never let go of it: the script's wait runs out.
    lock = FileLock(bin_dir, install / "update.lock", korvane.environment(), wait=True)
    try:
        install_now(korvane)
        lock.wait_locked()
        assert previous_version_serves(korvane)["version"] == "1.1"
        assert_rolled_back(install, executable, original,
                           "Korvane did not end in 60 s: rolling back")
        assert not (install / "tmp_update").exists()
    finally:
        logout(korvane)
        lock.release()


def test_windows_an_interrupted_install_is_rolled_back_at_start_without_the_new_files(
        installation, bin_dir, tmp_path):
    install, _, executable = installation
    old, new = ((bin_dir / name).read_bytes() for name in ("korvane_updatable.exe",
                                                           "korvane_next.exe"))
    plain = executable == "Korvane.exe"
    # The state a power cut leaves half way through the copies: every file to replace is in
    # update_backup, the program and a file the package added are copied, static/app.js is not.
    for folder in ("static", "tmp_update/static", "update_backup/static"):
        (install / folder).mkdir(parents=True)
    (install / "tmp_update" / "Korvane.exe").write_bytes(new)
    (install / "tmp_update" / "static" / "app.js").write_text("new")
    (install / "tmp_update" / "static" / "novo.txt").write_text("new")
    (install / "update_backup" / "static" / "app.js").write_text("old")
    (install / "static" / "novo.txt").write_text("new")
    (install / "Korvane.exe").write_bytes(new)
    if plain:
        (install / "update_backup" / "Korvane.exe").write_bytes(old)
    (install / "update.ready").write_text("99.0\r\n")
    added = ["static/novo.txt"] if plain else ["Korvane.exe", "static/novo.txt"]
    (install / "update.added").write_text("".join(name + "\r\n" for name in added))
    # Started again (the renamed copy is the old version; the plain name is the new one now).
    korvane = Korvane(install, True, make_dir(tmp_path / "k"))
    korvane.executable_name = executable
    try:
        korvane.start(wait=False)
        assert korvane.proc.wait(timeout=60) == 0, korvane.log_text()
        assert "Uma atualização (99.0) foi interrompida" in korvane.log_text()
        assert previous_version_serves(korvane)["version"] == "1.1"
        assert_rolled_back(install, executable, old, "rolled back 99.0")
        # The file only half-way moved is back; the one the package added is gone.
        assert (install / "static" / "app.js").read_text() == "old"
        assert not (install / "static" / "novo.txt").exists()
        assert not (install / "update.added").exists()
        assert not (install / "update_backup").exists()
    finally:
        logout(korvane)


def test_windows_the_built_program_checks_a_release_as_its_update_check_would(
        installation, bin_dir, tmp_path):
    """What `make release` runs on the Korvane.exe it built, here with the test key's build."""
    install, key, executable = installation
    if executable != "Korvane.exe":
        pytest.skip("one installation is enough")
    version = "1.1"

    def check(members, record_version=version, url="https://updates.invalid"):
        package = zip_bytes(members)
        files = {"version.json": json.dumps({
            "version": record_version, "download_url": url + "/Korvane.zip",
            "manifest_url": url + "/Korvane.manifest.json"}).encode(),
            "Korvane.manifest.json": sign_manifest(key, version, package, tmp_path),
            "Korvane.zip": package}
        for name, data in files.items():
            (tmp_path / name).write_bytes(data)
        done = subprocess.run(
            ["wine", str(install / executable), "--check-release"] +
            [host_path(tmp_path / name, True) for name in files],
            capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode("utf-8", "replace").strip()

    program = {"Korvane.exe": b"program", "static/index.html": b"<html>"}
    assert check(program) == (0, "ok")
    refused = [
        (check({**program, "update.added": b"x"}), "update.added"),
        (check({"static/index.html": b"<html>"}), "no Korvane.exe"),
        (check(program, record_version="1.2"), "announces 1.2"),
        (check(program, url="http://updates.invalid"), "http://updates.invalid/Korvane.zip"),
    ]
    for (code, answer), reason in refused:
        assert code == 1 and reason in answer, answer
