"""The tray icon of Korvane.exe under Wine: a tray that cannot start leaves the service running,
and the hidden tray window takes the menu's commands."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest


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
    # Wine's shell writes the address in its canonical form, with the final slash.
    assert opened.read_text().split()[0].rstrip("/") == f"http://127.0.0.1:{korvane.port}"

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


@pytest.mark.parametrize("command, line", [
    ("close", "Encerrando Korvane: o Windows pediu o fechamento."),
    ("endsession", "Windows está encerrando a sessão: gravando sinais e posições pendentes."),
])
def test_windows_ending_requests_run_the_exit_path(with_tray, display, bin_dir, command, line):
    korvane = with_tray
    env = {"DISPLAY": display}
    korvane.start(env=env)
    click = lambda what: subprocess.run(  # noqa: E731
        ["wine", str(bin_dir / "tray_click.exe"), what], env=korvane.environment(env),
        capture_output=True, timeout=60).returncode
    # Explorer restarted: the icon is added again and the tray keeps serving.
    assert click("taskbar") == 0
    assert click(command) == 0
    assert korvane.proc.wait(timeout=30) == 0
    # The exit path flushed the log queue (and with it the tracked positions) before the end.
    assert line in korvane.log_text()
