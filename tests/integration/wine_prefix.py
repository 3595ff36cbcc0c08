"""A Wine prefix of a test's own, made from the run's prefix in moments (no wineboot): its
registry is a copy, so what the test writes under HKCU (the log-on Run value, an installed
product) never reaches the run's prefix. Wine starts the Run values of a prefix when its
wineserver starts, so the prefix keeps one server for its whole life."""
import os
import shutil
import subprocess
from pathlib import Path


class WinePrefix:
    def __init__(self, path, own_profile=False):
        """`own_profile`: the users' folders (AppData, the Start menu) and C:\\windows\\Installer
        are the prefix's own too, as an installer needs; the rest of drive C is shared."""
        shared = Path(os.environ["WINEPREFIX"])
        self.path = Path(path)
        (self.path / "dosdevices").mkdir(parents=True)
        for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            shutil.copy2(shared / name, self.path / name)
        drive = self.path / "drive_c"
        if own_profile:
            drive.mkdir()
            for entry in (shared / "drive_c").iterdir():
                if entry.name == "users":
                    shutil.copytree(entry, drive / "users", symlinks=True)
                elif entry.name == "windows":
                    (drive / "windows").mkdir()
                    for child in entry.iterdir():
                        if child.name != "Installer":
                            (drive / "windows" / child.name).symlink_to(child)
                    (drive / "windows" / "Installer").mkdir()
                else:
                    (drive / entry.name).symlink_to(entry)
        else:
            drive.symlink_to(shared / "drive_c")
        (self.path / "dosdevices" / "c:").symlink_to("../drive_c")
        (self.path / "dosdevices" / "z:").symlink_to("/")
        self.env = {**os.environ, "WINEPREFIX": str(self.path), "WINEDEBUG": "-all"}
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        # The first program starts the prefix's services, which live on: they must not hold
        # the pipes of a later command's captured output.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=False)

    def run(self, *command, timeout=120):
        return subprocess.run(["wine", *command], env=self.env, capture_output=True,
                              timeout=timeout)

    def reg_value(self, key, name):
        """A registry value's data as `reg query` shows it; None when it is missing."""
        answer = self.run("reg", "query", key, "/v", name, timeout=60)
        if answer.returncode != 0:
            return None
        for line in answer.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
                return parts[2] if len(parts) == 3 else ""
        return None

    def profile(self):
        """C:\\users\\<the user> as a Linux path."""
        users = self.path / "drive_c" / "users"
        return next(p for p in users.iterdir() if p.name != "Public" and p.is_dir())

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
