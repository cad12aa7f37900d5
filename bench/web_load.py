#!/usr/bin/env python3
"""How fast adcmon --web's page starts with a full history, and how long its
Download CSV takes.

A pty of our own fills adcmon with --readings readings (1,000,000 by
default, all that adcmon keeps for pages) at --fill-rate a second, then
goes on at 1,000 a second. Prints:

  - each history endpoint fetched on loopback with Accept-Encoding br, gzip
    and none (what the server chose, bytes, seconds), so that the encoding
    served is the one that is fastest end to end;
  - in headless chromium: the time from navigation to the first plot, to
    live (the badge says live and the plot reaches the newest reading of the
    moment the page was opened), and to the whole history on the page;
  - Download CSV of the whole history, clicked on the page: seconds to the
    finished file, and its rows.

A benchmark: it prints figures and never fails on them.

    python3 bench/web_load.py [--adcmon PATH] [--readings N]
"""

import argparse
import json
import math
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import http.client
import zlib
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("web_load: python3-selenium is missing (scripts/install-deps installs it)")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import ROOT, wait_for as wait_in  # noqa: E402


def line(n):
    # A slow sine with a little deterministic noise: every code path of the page, none of them trivial.
    return f"{round(1638 + 1200 * math.sin(n / 5000) + (n * 7919 % 13) - 6)}\n\r"


class Writer:
    """`fill` readings at `fill_rate` a second, then `rate` a second."""

    def __init__(self, fill, fill_rate, rate=1000):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.fill, self.fill_rate, self.rate = fill, fill_rate, rate
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write_all(self, data):
        while data and self.running:
            select.select([], [self.master], [], 0.1)
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                pass

    def run(self):
        period = 0.01
        next_time = time.monotonic()
        while self.running:
            rate = self.fill_rate if self.sent < self.fill else self.rate
            n = int(rate * period)
            self.write_all("".join(line(self.sent + i) for i in range(n)).encode())
            self.sent += n
            next_time += period
            time.sleep(max(0, next_time - time.monotonic()))

    def stop(self):
        self.running = False
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)




def get(port, path, encoding=None):
    """(body bytes as sent, Content-Encoding, seconds to the last byte, decoded bytes)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Accept-Encoding": encoding} if encoding else {}
    start = time.monotonic()
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    body = response.read()
    used = response.getheader("Content-Encoding") or "none"
    decoded = len(body)
    if used == "gzip":
        decoded = len(zlib.decompress(body, 16 + zlib.MAX_WBITS))
    seconds = time.monotonic() - start
    connection.close()
    if response.status != 200:
        sys.exit(f"web_load: GET {path}: {response.status}")
    return body, used, seconds, decoded


def status(port):
    return json.loads(get(port, "/status.json")[0])


def start_browser(work, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("ADCMON_CHROMIUM", "/usr/bin/chromium")
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={work / 'profile'}",
             "--window-size=1280,800"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for flag in flags:
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    driver = os.environ.get("ADCMON_CHROMEDRIVER", "/usr/bin/chromedriver")
    browser = webdriver.Chrome(service=Service(driver), options=options)
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return browser


# The state badge of the page (#state; #link on pages before it), and the end of the plotted time range.
PAGE_PROBE = """
const badge = document.getElementById("state") || document.getElementById("link");
const g = window.adcmon && window.adcmon.graph;
return [badge ? badge.textContent : "", g ? g.xAxisRange()[1] : null, g ? g.numRows() : 0,
        window.adcmon ? (window.adcmon.kept !== undefined ? window.adcmon.kept : window.adcmon.rows.length) : 0,
        window.adcmon && window.adcmon.keepMax ? window.adcmon.keepMax : 600000];
"""


def bench_page(browser, url, port, kept_by_adcmon, downloads):
    newest = status(port)["readings"]
    newest_ms = time_ms(json.loads(get(port, f"/readings.json?since={newest - 1}")[0])[0]["time"])
    start = time.monotonic()
    browser.get(url)
    first_plot = live = None
    end = start + 300
    while time.monotonic() < end:
        text, x_end, plotted, rows, keep_max = browser.execute_script(PAGE_PROBE)
        kept = min(kept_by_adcmon, keep_max)
        now = time.monotonic() - start
        if first_plot is None and plotted > 0:
            first_plot = now
        if live is None and text.startswith("live") and x_end is not None and x_end >= newest_ms:
            live = now
        if live is not None and rows >= kept:
            break
        time.sleep(0.02)
    whole = time.monotonic() - start
    print(f"  first plot after               {fmt(first_plot)}")
    print(f"  live (showing now) after       {fmt(live)}")
    print(f"  whole history on the page      {fmt(whole if rows >= kept else None)} ({rows:,} readings kept "
          f"by the page)")
    heap = browser.execute_script("return performance.memory ? performance.memory.usedJSHeapSize : 0")
    print(f"  the page's JavaScript heap     {heap / 2**20:6.1f} MiB")

    before = set(downloads.iterdir())
    start = time.monotonic()
    browser.find_element(By.ID, "csv").click()
    done = None
    while time.monotonic() - start < 300:
        new = [p for p in downloads.iterdir() if p not in before]
        if new and not any(p.name.endswith(".crdownload") for p in new):
            done = new[0]
            break
        time.sleep(0.02)
    took = time.monotonic() - start
    if done is None:
        print("  Download CSV                   did not finish in 300 s")
        return
    rows = sum(1 for _ in done.open()) - 1
    print(f"  Download CSV                   {took:6.2f} s  ({rows:,} rows, {done.stat().st_size / 1e6:.1f} MB)")


def time_ms(text):
    # "2026-12-22T03:04:05.123456Z" as the page reads it
    from datetime import datetime, timezone
    whole = datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    return whole.timestamp() * 1000 + int(text[20:26]) / 1000


def fmt(seconds):
    return "   never" if seconds is None else f"{seconds:6.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adcmon", type=Path, default=ROOT / "build/host/adcmon")
    parser.add_argument("--readings", type=int, default=1_000_000, help="readings to fill the history with")
    # Far beyond any serial line, and within what adcmon's feed takes without dropping any.
    parser.add_argument("--fill-rate", type=int, default=100_000, help="readings a second while filling")
    args = parser.parse_args()
    if not args.adcmon.exists():
        sys.exit(f"web_load: {args.adcmon} is missing; run make build first")
    print(f"{os.cpu_count()} cores; {args.adcmon}")
    with tempfile.TemporaryDirectory(prefix="adcmon-load-") as work:
        work = Path(work)
        downloads = work / "downloads"
        downloads.mkdir()
        writer = Writer(args.readings, args.fill_rate)
        log = work / "adcmon.stderr"
        monitor = subprocess.Popen([args.adcmon, "--quiet", "--web", "127.0.0.1:0", writer.device],
                                   stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        try:
            port = int(wait_in(log, r"adcmon: page at http://127\.0\.0\.1:(\d+)/\n", "web_load").group(1))
            start = time.monotonic()
            while status(port)["readings"] < args.readings:
                time.sleep(0.2)
                if time.monotonic() - start > 600:
                    sys.exit("web_load: adcmon did not take the readings in 10 minutes")
            print(f"filled with {args.readings:,} readings in {time.monotonic() - start:.1f} s "
                  f"({status(port)['lost']} lost), then 1,000/s")
            s = status(port)
            kept = s["readings"] - s["oldest"] + 1
            since = s["readings"] - 100_000
            print("history on loopback (Accept-Encoding: what adcmon sent, bytes, seconds to the last byte "
                  "(gzip: and decoded)):")
            for path in (f"/readings.json?since={since}", "/readings.csv"):
                for encoding in ("br", "gzip", None):
                    body, used, seconds, decoded = get(port, path, encoding)
                    print(f"  {path.split('?')[0]:14} {encoding or 'none':5} -> {used:5} {len(body) / 1e6:7.1f} MB "
                          f"({decoded / 1e6:.1f} MB decoded) {seconds:7.2f} s")
            print(f"the page, {kept:,} readings kept by adcmon:")
            browser = start_browser(work, downloads)
            try:
                bench_page(browser, f"http://127.0.0.1:{port}/", port, kept, downloads)
            finally:
                browser.quit()
            monitor.send_signal(signal.SIGTERM)
            print(f"adcmon exit {monitor.wait(timeout=30)}")
        finally:
            if monitor.poll() is None:
                monitor.kill()
                monitor.wait()
            writer.stop()


if __name__ == "__main__":
    main()
