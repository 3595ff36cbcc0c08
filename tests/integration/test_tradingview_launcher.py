"""The TradingView Desktop launcher of Korvane.exe under Wine, with the TradingView.exe stand-in
(tools/sim/tradingview_desktop) and its decoys. The stand-in is named by the tradingview_path
setting, which the search takes first."""
import json
import shutil
import socket
import subprocess

import pytest

from conftest import free_port, host_path, wait_for


@pytest.fixture
def desktop(korvane, wine, bin_dir, tmp_path):
    """TradingView.exe and TradingViewNotes.exe in a folder of their own; Korvane set to use them."""
    if not wine:
        pytest.skip("the launcher is tested with Korvane.exe under Wine")
    folder = tmp_path / "TradingView Desktop"
    folder.mkdir()
    for name in ("TradingView.exe", "TradingViewNotes.exe"):
        shutil.copy(bin_dir / "sim" / name, folder / name)
    (korvane.home / "Config").mkdir(parents=True, exist_ok=True)
    (korvane.home / "Config" / "config.json").write_text(json.dumps(
        {"tradingview_path": host_path(folder / "TradingView.exe", True)}), encoding="utf-8")
    korvane.tradingview = True
    started = []

    class Desktop:
        path = folder
        cdp_port = free_port()

        def run(self, name, *args):
            proc = subprocess.Popen(["wine", str(folder / name), *args], cwd=folder,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(proc)
            wait_for(lambda: self.records().count("start") >= 1, 20, f"{name} to start")
            return proc

        def records(self):
            path = folder / "record.txt"
            text = path.read_text(encoding="utf-8") if path.exists() else ""
            return [line.split(" ")[0] for line in text.splitlines()]

        def record_text(self):
            path = folder / "record.txt"
            return path.read_text(encoding="utf-8") if path.exists() else ""

    yield Desktop()
    korvane.stop()
    for name in ("TradingView.exe", "TradingViewNotes.exe"):
        subprocess.run(["wine", "taskkill", "/f", "/im", name], capture_output=True, timeout=30)
    for proc in started:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


def test_restarts_tradingview_with_the_port_and_spares_the_decoy(korvane, desktop):
    tradingview = desktop.run("TradingView.exe")
    decoy = desktop.run("TradingViewNotes.exe")
    (desktop.path / "delay_ms.txt").write_text("15000")

    korvane.start("--cdp-port", str(desktop.cdp_port))
    # The webhook serves while the launcher waits for the port.
    status, _ = korvane.post_json("/webhook", {"action": "close", "symbol": "EURUSD"}, timeout=30)
    assert status < 500
    assert "✅ TradingView conectado na porta" not in korvane.log_text()

    wait_for(lambda: "✅ TradingView conectado na porta %d!" % desktop.cdp_port
             in korvane.log_text(), 90, "the port")
    log = korvane.log_text()
    assert "🔄 TradingView está rodando sem debug. Reiniciando com porta %d..." % desktop.cdp_port in log
    assert "🔄 Encerrando TradingView (PID" in log
    # Asked politely first; under Wine without a display the window walk may stall, and the
    # forced kill after the wait ends it instead.
    assert "close" in desktop.records() or "⚠️ Forçando kill no TradingView" in log
    text = desktop.record_text()
    assert f"|--remote-debugging-port={desktop.cdp_port}" in text
    started_with_port = [l for l in text.splitlines() if "--remote-debugging-port" in l][0]
    assert started_with_port.startswith("start " + host_path(desktop.path, True))  # its own folder
    tradingview.wait(timeout=10)
    assert decoy.poll() is None  # the decoy's name only contains the word


def test_a_port_held_by_another_program_counts_as_open_and_is_logged(korvane, desktop):
    holder = socket.socket()
    holder.bind(("127.0.0.1", desktop.cdp_port))
    holder.listen()
    try:
        korvane.start("--cdp-port", str(desktop.cdp_port))
        wait_for(lambda: "outro programa ocupa a porta" in korvane.log_text(), 20, "the warning")
        assert "✅ TradingView já está com debug habilitado na porta %d." % desktop.cdp_port \
            in korvane.log_text()
        assert desktop.records() == []  # nothing started
    finally:
        holder.close()


def test_tradingview_without_the_port_is_told_and_restarted_on_request(korvane, desktop):
    korvane.start("--cdp-port", str(desktop.cdp_port))
    connected = "✅ TradingView conectado na porta %d!" % desktop.cdp_port
    wait_for(lambda: connected in korvane.log_text(), 90, "the port")
    # The trader closes it and opens it again by hand, without the switch.
    subprocess.run(["wine", "taskkill", "/f", "/im", "TradingView.exe"], capture_output=True,
                   timeout=30)
    desktop.run("TradingView.exe")
    status = wait_for(
        lambda: (s := korvane.get_json("/api/tv_status")[1]["cdp"])["without_debug_port"] and s,
        60, "the status")
    assert status["error"] == "TradingView aberto sem porta de depuração"

    # The dashboard's mark is needed, as for every state-changing route.
    assert korvane.request("POST", "/api/tradingview/restart", body={}, mark=False)[0] == 403
    assert korvane.post_json("/api/tradingview/restart", {}) == (202, {"status": "restarting"})
    wait_for(lambda: korvane.log_text().count(connected) == 2, 90, "the restart")
    wait_for(lambda: not korvane.get_json("/api/tv_status")[1]["cdp"]["without_debug_port"],
             30, "the status to clear")
    assert korvane.log_text().count("sem a porta de depuração %d" % desktop.cdp_port) == 1
