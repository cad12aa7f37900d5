#!/usr/bin/env python3
"""CPU use of adcmon --web and of its page in headless chromium, at the
virtual board's rate and at 1,000 readings a second written to a pty.

Prints, for each source: adcmon without --web, adcmon with --web and no page,
adcmon with the page open, the page's renderer and all of chromium, as a
percentage of one core over the measured interval; then adcmon's memory and
how long SIGTERM takes to end it with the page open. A benchmark: it prints
figures and never fails on them.

    python3 bench/web_cpu.py [--warmup S] [--seconds S] [--window 10|60|600|all]
"""

import argparse
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("web_cpu: python3-selenium is missing (scripts/install-deps installs it)")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import ADCMON, IMAGE, ROOT, VBOARD, cpu_seconds, wait_for as wait_in  # noqa: E402


def descendants(root):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def is_renderer(pid):
    try:
        return b"--type=renderer" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def measure(groups, seconds):
    """Per cent of one core used by each group of pids over `seconds`."""
    def total(pids):
        used = 0.0
        for pid in pids:
            try:
                used += cpu_seconds(pid)
            except OSError:
                pass
        return used
    before = {name: total(pids) for name, pids in groups.items()}
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    return {name: 100 * (total(pids) - before[name]) / wall for name, pids in groups.items()}


def wait_for(path, pattern, limit=10):
    return wait_in(path, pattern, "web_cpu", limit).group(1)


class Board:
    """The firmware on the virtual board in real time on a pty."""

    def __init__(self, work):
        self.log = work / "vboard.stderr"
        self.process = subprocess.Popen([VBOARD, "--serial", "pty", IMAGE], stdout=subprocess.DEVNULL,
                                        stderr=open(self.log, "w"))
        self.device = wait_for(self.log, r"vboard: serial on (\S+)\n")

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Writer:
    """1,000 readings a second, a slow sine over the full scale, written to a pty of our own."""

    def __init__(self, rate=1000):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)  # a full pty drops a batch rather than hang stop()
        tty.setraw(self.slave)  # held open, raw, as a board's port would be
        self.device = os.ttyname(self.slave)
        self.rate = rate
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        period = 0.01
        n = 0
        next_time = time.monotonic()
        while self.running:
            lines = []
            for _ in range(int(self.rate * period)):
                lines.append(f"{round(1638 + 1638 * math.sin(2 * math.pi * n / self.rate / 2))}\n\r")
                n += 1
            try:
                os.write(self.master, "".join(lines).encode())
            except BlockingIOError:
                pass
            next_time += period
            time.sleep(max(0, next_time - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


def start_adcmon(work, device, web, name):
    log = work / f"{name}.stderr"
    args = [ADCMON, "--quiet"] + (["--web", "127.0.0.1:0"] if web else []) + [device]
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
    wait_for(log, r"(reading \S+)")
    url = wait_for(log, r"adcmon: page at (\S+)\n") if web else None
    return process, url, log


def start_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("ADCMON_CHROMIUM", "/usr/bin/chromium")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={work / 'profile'}",
             "--window-size=1280,800"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    driver = os.environ.get("ADCMON_CHROMEDRIVER", "/usr/bin/chromedriver")
    return webdriver.Chrome(service=Service(driver), options=options)


def rss_mib(pid):
    match = re.search(r"VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text())
    return int(match.group(1)) / 1024


def bench_source(name, make_source, args, work):
    print(f"{name}:")
    source = make_source()
    started = []
    try:
        plain, _, _ = start_adcmon(work, source.device, False, "plain")
        started.append(plain)
        time.sleep(1)
        use = measure({"adcmon": [plain.pid]}, args.seconds)["adcmon"]
        plain.send_signal(signal.SIGTERM)
        plain.wait()
        print(f"  adcmon without --web           {use:6.1f} % of a core")

        monitor, url, _ = start_adcmon(work, source.device, True, "web")
        started.append(monitor)
        time.sleep(1)
        use = measure({"adcmon": [monitor.pid]}, args.seconds)["adcmon"]
        print(f"  adcmon --web, no page          {use:6.1f} %")

        browser = start_browser(work)
        try:
            browser.get(url)
            if args.window != "60":
                Select(browser.find_element(By.ID, "window")).select_by_value(args.window)
            time.sleep(args.warmup)
            chromium = descendants(browser.service.process.pid)
            renderers = [pid for pid in chromium if is_renderer(pid)]
            use = measure({"adcmon": [monitor.pid], "renderer": renderers, "chromium": chromium}, args.seconds)
            rows = browser.execute_script("return adcmon.kept")
            plotted = browser.execute_script("return adcmon.graph.numRows()")
            rate = re.search(r'"rate":([\d.]+)', browser.execute_script(
                "return JSON.stringify(adcmon.status)")).group(1)
            print(f"  adcmon --web, page open        {use['adcmon']:6.1f} %   ({rate} readings/s)")
            print(f"  page (chromium renderer)       {use['renderer']:6.1f} %   ({rows} kept, {plotted} in the "
                  f"window {args.window})")
            print(f"  chromium, all its processes    {use['chromium']:6.1f} %")
            print(f"  adcmon memory                  {rss_mib(monitor.pid):6.1f} MiB")
            start = time.monotonic()
            monitor.send_signal(signal.SIGTERM)
            code = monitor.wait()
            print(f"  SIGTERM to exit, page open     {1000 * (time.monotonic() - start):6.0f} ms (exit {code})")
        finally:
            browser.quit()
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()
        source.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # A minute fills the default window at 1,000 readings a second.
    parser.add_argument("--warmup", type=float, default=65, help="seconds with the page open before measuring")
    parser.add_argument("--seconds", type=float, default=20, help="seconds measured")
    parser.add_argument("--window", default="60", choices=["10", "60", "600", "all"], help="the page's window")
    args = parser.parse_args()
    for path in (ADCMON, VBOARD, IMAGE):
        if not path.exists():
            sys.exit(f"web_cpu: {path} is missing; run make build first")
    print(f"{os.cpu_count()} cores; figures in per cent of one core over {args.seconds:g} s, "
          f"the page open {args.warmup:g} s before")
    with tempfile.TemporaryDirectory(prefix="adcmon-bench-") as work:
        work = Path(work)
        bench_source("virtual board on a pty (firmware's rate)", lambda: Board(work), args, work)
        bench_source("1,000 readings/s written to a pty", Writer, args, work)


if __name__ == "__main__":
    main()
