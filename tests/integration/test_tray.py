"""The tray icon of Korvane.exe under Wine: a tray that cannot start leaves the service running,
the hidden tray window takes the menu's commands (tools/sim/tray_click), the icon comes back
after the taskbar announces itself, and Windows's ways of ending write what waits first."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import free_port, host_path
from sim_mt5 import SimTerminal, scan_line, wait_for_line


@pytest.fixture
def private_wine_prefix(tmp_path, wine):
    """A Wine prefix of its own sharing the run's drive C, so its own wineserver: the desktop it
    makes follows this test's display (or its lack of one), whatever the tests before did with the
    shared server."""
    if not wine:
        pytest.skip("Windows only")
    shared = Path(os.environ["WINEPREFIX"])
    prefix = tmp_path / "wine-prefix"
    (prefix / "dosdevices").mkdir(parents=True)
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        shutil.copy2(shared / name, prefix / name)
    (prefix / "drive_c").symlink_to(shared / "drive_c")
    (prefix / "dosdevices" / "c:").symlink_to("../drive_c")
    (prefix / "dosdevices" / "z:").symlink_to("/")
    yield prefix
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(prefix)},
                   check=False)


@pytest.fixture
def with_tray(korvane, wine, private_wine_prefix):
    """Korvane.exe started without --headless, so that it makes its tray, under its own
    wineserver."""
    if not wine:
        pytest.skip("the tray is Windows's; elsewhere Korvane waits headless")
    plain = korvane.command
    korvane.command = lambda *extra, port=None: [
        c for c in plain(*extra, port=port) if c != "--headless"]
    environment = korvane.environment
    korvane.environment = lambda extra_env=None: {
        **environment(extra_env), "WINEPREFIX": str(private_wine_prefix)}
    yield korvane
    korvane.stop()


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


@pytest.fixture
def display(wine):
    """An X display for Wine's windows (Xvfb)."""
    if not wine:
        pytest.skip("Windows only")
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                             "-nolisten", "tcp"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    number = xvfb.stdout.readline().decode().strip()
    yield ":" + number
    xvfb.terminate()
    xvfb.wait()


def test_tray_menu_opens_the_dashboard_on_the_port_and_quits_with_code_0(with_tray, display,
                                                                         bin_dir, tmp_path):
    korvane = with_tray
    opened = tmp_path / "opened.txt"
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "xdg-open").write_text(f'#!/bin/sh\necho "$1" >> {opened}\n')
    (fake / "xdg-open").chmod(0o755)
    env = {"DISPLAY": display, "PATH": f"{fake}:{os.environ['PATH']}"}
    korvane.start(env=env)
    click = lambda command: subprocess.run(  # noqa: E731
        ["wine", str(bin_dir / "tray_click.exe"), command], env=korvane.environment(env),
        capture_output=True, timeout=60).returncode

    assert click("dashboard") == 0
    assert wait_for(lambda: opened.exists() and opened.read_text().strip()), "no browser call"
    # The dashboard opens with its key, which the page turns into its cookie.
    assert opened.read_text().split()[0] == f"http://127.0.0.1:{korvane.port}/?key={korvane.key}"

    assert click("quit") == 0
    assert korvane.proc.wait(timeout=30) == 0
    assert "Encerrando Korvane e TradingView pelo System Tray." in korvane.log_text()


def test_a_tray_that_cannot_start_leaves_the_webhook_answering(with_tray):
    # No display and no Explorer: nothing can hold the icon, as at a log-on before the taskbar.
    korvane = with_tray
    environment = korvane.environment
    korvane.environment = lambda extra_env=None: {
        k: v for k, v in environment(extra_env).items()
        if k not in ("DISPLAY", "WAYLAND_DISPLAY")} | {
        "WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "") + ";explorer.exe=d"}
    korvane.start()  # returns once the webhook answers: the tray comes right after
    # A fresh prefix may take long to give up on its desktop: the wait is for the line itself,
    # told once whether the window or the icon failed (the icon is then retried every 5 s).
    assert wait_for(lambda: "Failed to start System Tray:" in korvane.log_text(), timeout=120), \
        korvane.log_text()
    status, _, _ = korvane.request("POST", "/webhook", body={"action": "BUY"})
    assert status in (200, 400)
    assert korvane.proc.poll() is None


ICON_ADDED = "Ícone do Korvane na bandeja do sistema."


def test_the_icon_is_added_again_when_the_taskbar_announces_itself(with_tray, display, bin_dir):
    korvane = with_tray
    env = {"DISPLAY": display}
    korvane.start(env=env)
    click = lambda what: subprocess.run(  # noqa: E731
        ["wine", str(bin_dir / "tray_click.exe"), what], env=korvane.environment(env),
        capture_output=True, timeout=60).returncode
    assert wait_for(lambda: korvane.log_text().count(ICON_ADDED) == 1), korvane.log_text()
    # Explorer restarted (or announced itself again while the icon was still there): the icon is
    # added again, once per announcement, and nothing fails.
    for times in (2, 3):
        assert click("taskbar") == 0
        assert wait_for(lambda: korvane.log_text().count(ICON_ADDED) == times), korvane.log_text()
    assert "Failed to start System Tray" not in korvane.log_text()
    assert click("quit") == 0
    assert korvane.proc.wait(timeout=30) == 0


@pytest.mark.parametrize("command, line", [
    ("close", "Encerrando Korvane: o Windows pediu o fechamento."),
    ("endsession", "Windows está encerrando a sessão: gravando sinais e posições pendentes."),
])
def test_windows_ending_requests_write_what_waits_before_the_end(with_tray, display, bin_dir,
                                                                 tmp_path, monkeypatch, command,
                                                                 line):
    korvane = with_tray
    env = {"DISPLAY": display}
    # The simulated MT5 terminal runs beside Korvane, in its Wine prefix (the scan sees it) and on
    # its display (the first program of the prefix makes the desktop the tray needs).
    monkeypatch.setenv("WINEPREFIX", korvane.environment(env)["WINEPREFIX"])
    monkeypatch.setenv("DISPLAY", display)
    root = tmp_path / "mt5-data"
    root.mkdir()
    sim = SimTerminal(bin_dir, True, tmp_path / "installs" / "Slow", root,
                      "--signal-poll-ms", "500").start()
    try:
        files = sim.files_dir()
        (korvane.home / "Config").mkdir(parents=True)
        (korvane.home / "Config" / "config.json").write_text(
            json.dumps({"mt5_signal_gap_ms": 3000}), encoding="utf-8")
        korvane.start("--mt5-data-root", host_path(root, True), env=env)
        wait_for_line(korvane, scan_line(sim, True))
        for action, expected in (("CLOSE", "dispatched"), ("BUY", "queued")):
            status, _, data = korvane.request("POST", "/webhook", body={
                "action": action, "symbol": "EURUSD", "lot": 1})
            assert status == 200, data
            assert json.loads(data)["results"][0]["status"] == expected
        # Windows asks now, while the BUY waits for its turn: it is written before the end.
        assert subprocess.run(["wine", str(bin_dir / "tray_click.exe"), command],
                              env=korvane.environment(env), capture_output=True,
                              timeout=60).returncode == 0
        assert korvane.proc.wait(timeout=30) == 0
        log = korvane.log_text()
        assert line in log
        assert "was not written" not in log
        assert json.loads((files / "tv_signal.json").read_text())["action"] == "BUY"
        trades = []
        for path in (korvane.home / "logs").glob("trades_*.jsonl"):
            trades += [json.loads(l) for l in path.read_text(encoding="utf-8").splitlines() if l]
        dispatches = [e for e in trades if e["event"] == "DISPATCH"]
        assert [(e["action"], e.get("success")) for e in dispatches] == [
            ("CLOSE", True), ("BUY", True)]
        # The BUY left after Windows asked: the exit path waited for it.
        asked = next(l for l in log.splitlines() if line in l)[:23].replace(" ", "T")
        assert dispatches[1]["ts"] > asked.replace(",", ".")
        positions = json.loads((korvane.resources / "open_positions.json").read_text())
        assert positions["EURUSD"]["side"] == "buy"
    finally:
        sim.stop()


def test_abrir_tradingview_starts_it_with_the_port_only_when_it_lacks_it(with_tray, display,
                                                                          bin_dir, tmp_path):
    korvane = with_tray
    env = {"DISPLAY": display}
    folder = tmp_path / "TradingView Desktop"
    folder.mkdir()
    shutil.copy(bin_dir / "sim" / "TradingView.exe", folder / "TradingView.exe")
    (korvane.home / "Config").mkdir(parents=True)
    (korvane.home / "Config" / "config.json").write_text(json.dumps(
        {"tradingview_path": host_path(folder / "TradingView.exe", True)}), encoding="utf-8")
    korvane.tradingview = True
    cdp_port = free_port()
    records = lambda: [  # noqa: E731
        l.split(" ")[0] for l in (folder / "record.txt").read_text(encoding="utf-8").splitlines()
    ] if (folder / "record.txt").exists() else []
    connected = "✅ TradingView conectado na porta %d!" % cdp_port
    korvane.start("--cdp-port", str(cdp_port), env=env)
    click = lambda what: subprocess.run(  # noqa: E731
        ["wine", str(bin_dir / "tray_click.exe"), what], env=korvane.environment(env),
        capture_output=True, timeout=60).returncode
    assert wait_for(lambda: connected in korvane.log_text(), 90), korvane.log_text()

    # Running with the port: the menu entry starts nothing.
    assert click("tradingview") == 0
    already = "✅ TradingView já está com debug habilitado na porta %d." % cdp_port
    assert wait_for(lambda: already in korvane.log_text()), korvane.log_text()
    assert records().count("start") == 1

    # Closed: the menu entry starts it again, with the port.
    subprocess.run(["wine", "taskkill", "/f", "/im", "TradingView.exe"],
                   env=korvane.environment(env), capture_output=True, timeout=30)
    assert click("tradingview") == 0
    assert wait_for(lambda: korvane.log_text().count(connected) == 2, 90), korvane.log_text()
    assert records().count("start") == 2
    text = (folder / "record.txt").read_text(encoding="utf-8")
    assert text.count(f"--remote-debugging-port={cdp_port}") == 2
