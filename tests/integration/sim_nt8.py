"""The simulated NinjaTrader strategy (korvane_sim_nt8). A fixture module."""
import subprocess

from conftest import free_port, host_path


class SimStrategy:
    """The simulated NinjaTrader strategy: answers STATUS, appends each command line to a file."""

    def __init__(self, bin_dir, wine, folder):
        self.port = free_port()
        self.log = folder / "nt8_lines.txt"
        exe = bin_dir / ("korvane_sim_nt8.exe" if wine else "korvane_sim_nt8")
        cmd = (["wine"] if wine else []) + [str(exe), "--port", str(self.port), "--account",
                                             "Sim101", "--balance", "50000.0",
                                             "--log", host_path(self.log, wine)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def lines(self):
        if not self.log.exists():
            return []
        return [l for l in self.log.read_text(encoding="utf-8").splitlines() if l]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
