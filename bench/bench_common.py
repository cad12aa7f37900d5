"""What the Python benchmarks share: the built programs, a process's CPU
time, and waiting for a line in a log."""

import os
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ADCMON = ROOT / "build/host/adcmon"
VBOARD = ROOT / "build/host/vboard"
IMAGE = ROOT / "build/firmware/adcstream.elf"
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def wait_for(path, pattern, who, limit=10, poll=0.05):
    """The first match of `pattern` in the file at `path`; ends the benchmark
    with the file's text if none comes within `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = re.search(pattern, Path(path).read_text(errors="replace"))
        if found:
            return found
        time.sleep(poll)
    sys.exit(f"{who}: no {pattern!r} in {path}:\n{Path(path).read_text(errors='replace')}")
