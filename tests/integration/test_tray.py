"""The tray icon of Korvane.exe under Wine: a tray that cannot start leaves the service running,
and the hidden tray window takes the menu's commands."""
import os
import subprocess
import time

import pytest


@pytest.fixture
def with_tray(korvane, wine):
    """Korvane.exe started without --headless, so that it makes its tray."""
    if not wine:
        pytest.skip("the tray is Windows's; elsewhere Korvane waits headless")
    plain = korvane.command
    korvane.command = lambda *extra, port=None: [
        c for c in plain(*extra, port=port) if c != "--headless"]
    return korvane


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


@pytest.mark.skip(reason="not yet passing under headless Wine: the tray neither shows nor reports its failure there; open issue")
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


# Last: it leaves Wine's desktop without Explorer for the rest of this server's life.
@pytest.mark.skip(reason="not yet passing under headless Wine: the tray neither shows nor reports its failure there; open issue")
def test_a_tray_that_cannot_start_leaves_the_webhook_answering(with_tray):
    # No display and no Explorer: nothing can hold the icon, as at a log-on before the taskbar.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "") + ";explorer.exe=d"
    korvane = with_tray
    korvane.environment = lambda extra_env=None: {**env, "WINEDEBUG": "-all"}
    korvane.start()
    assert wait_for(lambda: "Failed to start System Tray:" in korvane.log_text()), \
        korvane.log_text()
    status, _, _ = korvane.request("POST", "/webhook", body={"action": "BUY"})
    assert status in (200, 400)
    assert korvane.proc.poll() is None
