"""Runs the real Korvane binary (Linux, or Korvane.exe under Wine) for integration tests.

Each test gets a temporary --home and --resources and a free port; the `korvane` fixture
starts the program and speaks HTTP to it as its peers do.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

# Headless Chromium and the simulated TradingView page (the CDP capture's peer).
# Fixture modules: their fixtures reach every test file; tests import their helpers by name.
pytest_plugins = ["tradingview_page", "sim_mt5", "signal_road", "half_open"]


# What the dashboard's pages send with every state-changing request.
DASHBOARD_MARK = {"X-Korvane-Request": "1"}


def pytest_addoption(parser):
    parser.addoption("--korvane-bin-dir", required=True, help="folder holding the built program")
    parser.addoption("--wine", action="store_true", help="run Korvane.exe under Wine")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_path(path, wine):
    """A path as the program under test reads it (Wine maps the Unix root to Z:)."""
    path = str(Path(path).resolve())
    return "Z:" + path.replace("/", "\\") if wine else path


def read_key(home):
    """The dashboard key in `home`, or None while the program has not written it."""
    path = Path(home) / "Config" / "dashboard.key"
    try:
        key = path.read_text(encoding="utf-8").strip()
    except OSError:
        return None
    return key if len(key) >= 32 else None


def wait_for(predicate, timeout=40, message="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(message)


class Korvane:
    def __init__(self, bin_dir, wine, tmp_path):
        self.bin_dir = Path(bin_dir)
        self.wine = wine
        self.home = tmp_path / "home"
        self.resources = tmp_path / "resources"
        self.home.mkdir(exist_ok=True)
        if not self.resources.exists():
            shutil.copytree(self.bin_dir, self.resources,
                            ignore=lambda d, names: [n for n in names if (Path(d) / n).is_file()
                                                     and n.endswith((".exe", ".dll"))
                                                     or n in ("korvane", "korvane_unit_tests",
                                                              "korvane_bench", "wine-prefix")])
        self.port = free_port()
        self.open_browser = False  # True: leave out --no-browser
        self.tradingview = False  # True: leave out --no-tradingview (the launcher runs)
        self.executable_name = None  # another file name for the program (a renamed copy)
        # True: a home without Config/config.json starts with an empty webhook secret, as the
        # tests were written for; False: the program makes its first configuration itself.
        self.blank_secret = True
        self.proc = None
        self.output_path = tmp_path / "stdout.txt"

    @property
    def executable(self):
        return self.bin_dir / (self.executable_name or ("Korvane.exe" if self.wine else "korvane"))

    def command(self, *extra, port=None):
        cmd = ["wine"] if self.wine else []
        cmd += [str(self.executable),
                "--home", host_path(self.home, self.wine),
                "--resources", host_path(self.resources, self.wine),
                "--port", str(port or self.port),
                "--headless", "--no-update-check"]
        if not self.tradingview:
            cmd.append("--no-tradingview")
        if not self.open_browser:
            cmd.append("--no-browser")
        return cmd + list(extra)

    def environment(self, extra_env=None):
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = str(self.home.parent / "xdg")
        env.setdefault("WINEDEBUG", "-all")
        env.update(extra_env or {})
        return env

    def start(self, *extra, wait=True, env=None):
        config = self.home / "Config" / "config.json"
        if self.blank_secret and not config.exists():
            config.parent.mkdir(parents=True, exist_ok=True)
            config.write_text('{"webhook_secret": ""}', encoding="utf-8")
        for attempt in (1, 2):
            self.output = open(self.output_path, "ab")
            self.proc = subprocess.Popen(self.command(*extra), stdout=self.output,
                                         stderr=subprocess.STDOUT, env=self.environment(env))
            if not wait:
                return self
            try:
                self.wait_ready()
                return self
            except RuntimeError:
                # Wine's loader now and then loses its wineserver connection before the program
                # runs ("wine client error"): Wine's fault, so the program is started once more.
                if not (self.wine and attempt == 1 and "wine client error" in self.stdout()):
                    raise
                self.output.close()
        return self

    def run(self, *extra, timeout=30, env=None, port=None):
        """Runs the program to its end; answers the CompletedProcess."""
        return subprocess.run(self.command(*extra, port=port), capture_output=True, timeout=timeout,
                              env=self.environment(env))

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"Korvane ended with {self.proc.returncode}:\n{self.stdout()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError("Korvane did not answer on its port")

    def stdout(self):
        return self.output_path.read_text(encoding="utf-8", errors="replace")

    def log_text(self):
        path = self.home / "Log" / "korvane.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def wait_log(self, text, timeout=10):
        """The log file's text once it holds `text`: lines reach the file from a queue,
        moments after the answer that logged them."""
        deadline = time.monotonic() + timeout
        while text not in (log := self.log_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return log

    @property
    def key(self):
        """The dashboard key the program made at its first start (Config/dashboard.key)."""
        return wait_for(lambda: read_key(self.home), timeout=30, message="Config/dashboard.key")

    def key_headers(self):
        return {"Authorization": "Bearer " + self.key}

    def request(self, method, path, body=None, headers=None, timeout=10, mark=True, key=True):
        """One request on a new connection: (status, headers dict, body bytes). A state-changing
        /api/ request carries the dashboard's mark (X-Korvane-Request: 1) unless `mark` is
        False; every request but the webhook carries the dashboard key unless `key` is False."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        if key and not (method == "POST" and path.startswith("/webhook")):
            headers = {**self.key_headers(), **(headers or {})}
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", **(headers or {})}
        if mark and method not in ("GET", "HEAD", "OPTIONS") and "/api/" in path:
            headers = {**DASHBOARD_MARK, **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data

    def get_json(self, path, **kw):
        status, _, data = self.request("GET", path, **kw)
        return status, json.loads(data)

    def post_json(self, path, body, **kw):
        status, _, data = self.request("POST", path, body=body, **kw)
        return status, json.loads(data) if data else None

    def stream(self, headers=None, timeout=10, key=True):
        """Opens GET /api/stream: an EventStream reading the live events."""
        if key:
            headers = {**self.key_headers(), **(headers or {})}
        return EventStream(self.port, headers, timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.output.close()


class EventStream:
    """A client of the live stream that keeps the exact bytes of each block."""

    def __init__(self, port, headers, timeout):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.request("GET", "/api/stream", headers=headers or {})
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.headers = {k.lower(): v for k, v in self.response.getheaders()}

    def next_block(self):
        """The bytes of the next event or comment, up to and including its empty line."""
        block = b""
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("the stream ended")
            block += line
            if line == b"\n":
                return block

    def next_event(self, name, deadline_s=10, containing=None):
        """The data of the next event called `name` (whose data holds `containing`, when given)
        as (raw text, parsed JSON)."""
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            lines = self.next_block().decode("utf-8").split("\n")
            if lines[0] == "event: " + name and (containing is None or containing in lines[1]):
                data = lines[1][len("data: "):]
                return data, json.loads(data)
        raise TimeoutError("no event " + name)

    def close(self):
        self.conn.close()


@pytest.fixture
def wine(request):
    return request.config.getoption("--wine")


@pytest.fixture
def bin_dir(request):
    return Path(request.config.getoption("--korvane-bin-dir")).resolve()


@pytest.fixture
def korvane_factory(bin_dir, wine, tmp_path):
    made = []

    def make(subdir="k"):
        path = tmp_path / subdir
        path.mkdir(exist_ok=True)
        k = Korvane(bin_dir, wine, path)
        made.append(k)
        return k

    yield make
    for k in made:
        k.stop()


@pytest.fixture
def korvane(korvane_factory):
    """A prepared (not yet started) Korvane: call .start(*options)."""
    return korvane_factory()
