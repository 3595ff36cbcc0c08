"""Korvane.exe is a windowed program (no console window beside the tray icon): what starts it
with its output redirected (a service, a script, these tests) still reads the log, --help and
--version there, and --console opens a console on request."""
import re
import struct

import pytest


def pe_subsystem(path):
    """The Windows subsystem a PE file asks for: 2 windowed, 3 console."""
    head = path.read_bytes()[:4096]
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    assert head[pe:pe + 4] == b"PE\0\0", path
    # The optional header follows the 4-byte signature and the 20-byte file header.
    return struct.unpack_from("<H", head, pe + 24 + 68)[0]


def test_korvane_exe_is_windowed_and_the_test_programs_are_console(bin_dir, wine):
    if not wine:
        pytest.skip("a Windows build's property")
    assert pe_subsystem(bin_dir / "Korvane.exe") == 2
    # The update tests' builds stand for Korvane.exe: the install script starts them windowed.
    for name in ("korvane_updatable.exe", "korvane_next.exe"):
        if (bin_dir / name).exists():
            assert pe_subsystem(bin_dir / name) == 2, name
    for name in ("korvane_unit_tests.exe", "tray_click.exe", "terminal64.exe"):
        assert pe_subsystem(bin_dir / name) == 3, name


def test_redirected_output_receives_version_help_errors_and_the_log(korvane):
    version = korvane.run("--version")
    assert version.returncode == 0
    name, number = version.stdout.decode().split()
    assert name == "Korvane" and re.fullmatch(r"\d+(\.\d+)?", number)
    shown = korvane.run("--help")
    assert shown.returncode == 0 and b"--console" in shown.stdout
    wrong = korvane.run("--no-such-option")
    assert wrong.returncode != 0 and b"--no-such-option" in wrong.stderr

    korvane.start()
    status, _ = korvane.post_json("/api/logout", None)
    assert status == 200 and korvane.proc.wait(timeout=15) == 0
    output = korvane.stdout()
    for line in ("Korvane starting — log file:", "Dashboard: http://127.0.0.1:",
                 "🔓 Encerrando Korvane e TradingView..."):
        assert line in output


def test_console_option_opens_a_console_and_keeps_the_redirected_log(korvane):
    # Under Wine the console is made without a window; on Linux the option changes nothing.
    korvane.start("--console")
    status, _, _ = korvane.request("POST", "/webhook", body={"action": "BUY"})
    assert status in (200, 400)
    assert korvane.post_json("/api/logout", None)[0] == 200
    assert korvane.proc.wait(timeout=15) == 0
    assert "Korvane starting — log file:" in korvane.stdout()
    assert "Korvane starting — log file:" in korvane.log_text()
