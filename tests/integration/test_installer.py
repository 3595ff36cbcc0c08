"""The Windows installer (scripts/build-msi) under Wine's msiexec, in a prefix of its own: a
per-user install into %LOCALAPPDATA%\\Programs\\Korvane with a Start-menu entry and the log-on
Run value, the installed Korvane.exe serving from its folder, a newer MSI installing over an
older one, and an uninstall that keeps what Korvane wrote."""
import json
import shutil
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import free_port
from wine_prefix import RUN_KEY, WinePrefix

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def prefix(tmp_path, wine):
    if not wine:
        pytest.skip("the installer is Windows's")
    if not shutil.which("wixl"):
        pytest.skip("wixl (msitools) is not installed: run scripts/bootstrap")
    made = WinePrefix(tmp_path / "wine-prefix", own_profile=True)
    yield made
    made.close()


def build_msi(bin_dir, version, folder, extra_file=None):
    """Korvane-<version>-setup.msi in `folder`, of the built Korvane.exe and the resources (plus
    `extra_file`, which only this version installs)."""
    folder.mkdir()
    out = folder / f"Korvane-{version}-setup.msi"
    resources = folder / "resources"
    shutil.copytree(ROOT / "resources", resources)
    if extra_file:
        (resources / extra_file).write_text(version)
    subprocess.run([str(ROOT / "scripts" / "build-msi"), version, str(bin_dir / "Korvane.exe"),
                    str(resources), str(out)], check=True, capture_output=True)
    return out


def msiexec(prefix, *arguments):
    answer = prefix.run("msiexec", *arguments, "/qn", timeout=300)
    assert answer.returncode == 0, answer.stdout.decode(errors="replace")


def installed_products(prefix):
    """The display versions of the Korvane entries in "Add or remove programs" (Wine keeps a
    per-user product's entry under HKLM, Windows under HKCU)."""
    versions = []
    for hive in ("HKCU", "HKLM"):
        key = hive + r"\Software\Microsoft\Windows\CurrentVersion\Uninstall"
        shown = prefix.run("reg", "query", key, "/s", timeout=60).stdout.decode("utf-8", "replace")
        entry = {}
        for line in shown.splitlines() + ["HKEY_END"]:
            if line.startswith("HKEY_"):
                if entry.get("DisplayName") == "Korvane":
                    versions.append(entry.get("DisplayVersion"))
                entry = {}
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                entry[parts[0]] = parts[2]
    return versions


def serve_once(prefix, program, port):
    """Starts the installed program without --home or --resources (its folder holds both), asks
    its version and switches the log-on entry off through the dashboard's route."""
    process = subprocess.Popen(["wine", str(program), "--port", str(port), "--headless",
                                "--no-update-check", "--no-tradingview", "--no-browser"],
                               env=prefix.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    # The dashboard key the installed program made in its own folder at its first start.
    key_file = program.parent / "Config" / "dashboard.key"
    try:
        deadline = time.monotonic() + 60
        while True:
            assert process.poll() is None, "the installed Korvane.exe ended"
            try:
                key = {"Authorization": "Bearer " + key_file.read_text(encoding="utf-8").strip()}
                version_request = urllib.request.Request(base + "/api/version", headers=key)
                with urllib.request.urlopen(version_request, timeout=2) as answer:
                    version = json.load(answer)["version"]
                break
            except OSError:
                assert time.monotonic() < deadline, "the installed Korvane.exe did not answer"
                time.sleep(0.5)
        request = urllib.request.Request(
            base + "/api/autostart", data=json.dumps({"enabled": False}).encode(),
            headers={"Content-Type": "application/json", "X-Korvane-Request": "1", **key})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert json.load(answer)["enabled"] is False
        logout = urllib.request.Request(base + "/api/logout", data=b"",
                                        headers={"X-Korvane-Request": "1", **key})
        urllib.request.urlopen(logout, timeout=10).close()
        assert process.wait(timeout=30) == 0
        return version
    finally:
        if process.poll() is None:
            process.kill()


def test_install_run_upgrade_and_uninstall_keeping_config_and_log(prefix, bin_dir, tmp_path):
    current = subprocess.run(["wine", str(bin_dir / "Korvane.exe"), "--version"], env=prefix.env,
                             capture_output=True, timeout=60).stdout.decode().split()[1]
    older = build_msi(bin_dir, "0.9", tmp_path / "old", extra_file="only-in-0.9.txt")
    newer = build_msi(bin_dir, current, tmp_path / "new")
    folder = prefix.profile() / "AppData" / "Local" / "Programs" / "Korvane"
    shortcut = (prefix.profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" /
                "Start Menu" / "Programs" / "Korvane.lnk")

    # Installed per user, without elevation: the program, its resources, the Start-menu entry
    # and the log-on Run value (ticked by default) with the quoted path of Korvane.exe.
    msiexec(prefix, "/i", str(older))
    assert (folder / "Korvane.exe").is_file()
    assert (folder / "static" / "index.html").is_file()
    assert (folder / "only-in-0.9.txt").is_file()
    assert shortcut.is_file()
    run_value = prefix.reg_value(RUN_KEY, "Korvane")
    assert run_value and run_value.startswith('"') and run_value.endswith('\\Korvane.exe"')
    assert r"\AppData\Local\Programs\Korvane" in run_value
    # Windows Installer's form of 0.9 (scripts/build-msi: the decimal order kept field by field).
    assert installed_products(prefix) == ["0.90.0"]

    # The installed program serves from its folder and writes Config\ and Log\ there; the
    # trader switches "Iniciar com o Windows" off on the dashboard.
    assert serve_once(prefix, folder / "Korvane.exe", free_port()) == current
    assert prefix.reg_value(RUN_KEY, "Korvane") is None
    assert (folder / "Config" / "config.json").is_file()
    assert (folder / "Log" / "korvane.log").is_file()

    # The newer MSI removes the older product first: one entry, the old-only file gone, what
    # Korvane wrote kept, and the trader's "off" kept.
    msiexec(prefix, "/i", str(newer))
    versions = installed_products(prefix)
    assert len(versions) == 1 and versions != ["0.90.0"]
    assert not (folder / "only-in-0.9.txt").exists()
    assert (folder / "Korvane.exe").is_file() and shortcut.is_file()
    assert (folder / "Config" / "config.json").is_file()
    assert prefix.reg_value(RUN_KEY, "Korvane") is None

    # Uninstalled: the program files and the Start-menu entry go, Config\ and Log\ stay.
    msiexec(prefix, "/x", str(newer))
    assert installed_products(prefix) == []
    assert not (folder / "Korvane.exe").exists()
    assert not (folder / "static").exists()
    assert not shortcut.exists()
    assert (folder / "Config" / "config.json").is_file()
    assert (folder / "Log" / "korvane.log").is_file()
