#!/usr/bin/env python3
"""adcmon's page in a real headless browser (Debian's chromium, driven by
chromium-driver through python3-selenium), fed by the firmware on the virtual
board.

--scenario states (counts: inputs): the page says each state it is in
(catching up, live, paused with a count that moves, zoomed with Back to
live, port gone, adcmon gone); the plot holds exactly the readings of the
CSV, in order, with a break and a marker where the port was gone and where
adcmon was restarted; the fixed range is 0-3276; drag zooms, a double-click
resets, and the value under the cursor is shown.

--scenario noise (a sine: input): the statistics, the histogram and the
CSV of a paused view against the CSV, the spectrum's peak at the sine's
frequency, the FFT against a transform computed here, the cursors and
thresholds, PNG export, a phone's screen with a tap's readout and the
reset-zoom button, and dark mode.

Screenshots go to --out (scripts/screenshots puts those of the noise
scenario in docs/ for the README). Skips (exit 77) only where no browser can run: no
chromium, no chromium-driver, no selenium, or a browser that cannot start.
"""

import argparse
import cmath
import math
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty
import urllib.request
from datetime import datetime, timezone
from pathlib import Path

SKIP = 77
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, where python3-selenium lives

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    print("adcmon.browser skipped: python3-selenium is missing (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(SKIP)

# Counts that are multiples of 5 scale to distinct values (4 count / 5), so
# that each reading can be found in what the board was given.
# Boards are unplugged (their name first, then the board) long before their
# inputs end: a board that ended by itself would leave adcmon --reconnect
# retrying a pty number that another program may be given next.
COUNT = 3000
UNPLUG_AFTER = 500  # readings
SENT_COUNTS = [(i * 37) % 820 * 5 for i in range(COUNT)]
SENT_VALUES = [4 * c // 5 for c in SENT_COUNTS]
AFTER_OUTAGE = [4000 - 5 * (i % 300) for i in range(COUNT)]  # the second board's, apart from the first's
FULL_SCALE = 3276
# Well inside the band at the line's ~160 readings a second; 1.5-3.0 V keeps
# every value at four digits, so that the readings are evenly spaced.
SINE_HZ = 23.0
SINE = f"sine:{SINE_HZ:g},1.5,3.0"


def eventually(condition, what, limit=30.0):
    end = time.monotonic() + limit
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def find_tool(variable, *names):
    if os.environ.get(variable):
        return os.environ[variable]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium_options(binary, profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,800"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium's sandbox refuses root
    for flag in flags:
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


def start_browser(work):
    chromium = find_tool("ADCMON_CHROMIUM", "chromium", "chromium-browser")
    driver_path = find_tool("ADCMON_CHROMEDRIVER", "chromedriver")
    if not chromium or not driver_path:
        print("adcmon.browser skipped: chromium and chromium-driver are needed (scripts/install-deps installs them; "
              "ADCMON_CHROMIUM and ADCMON_CHROMEDRIVER name others)", file=sys.stderr)
        sys.exit(SKIP)
    downloads = work / "downloads"
    downloads.mkdir(exist_ok=True)
    try:
        browser = webdriver.Chrome(service=Service(driver_path),
                                   options=chromium_options(chromium, work / "profile", downloads))
    except WebDriverException as error:
        print(f"adcmon.browser skipped: {chromium} cannot run here: {error.msg}", file=sys.stderr)
        sys.exit(SKIP)
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    browser.downloads = downloads
    return browser


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def csv_rows(path_or_text):
    text = path_or_text.read_text() if isinstance(path_or_text, Path) else path_or_text
    rows = text.splitlines()
    assert rows[0] == "time,seq,value,volts", rows[0]
    return [(to_ms(r.split(",")[0]), int(r.split(",")[1]), int(r.split(",")[2])) for r in rows[1:]]


def to_ms(text):
    whole = datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    return whole.timestamp() * 1000 + int(text[20:26]) / 1000


class Rig:
    """Boards on ptys behind one stable name, and adcmon on a fixed port."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.link = work / "board"
        self.port = free_port()
        self.boards, self.monitors = [], []

    def silent_port(self):
        """A port that says nothing yet: a pty of our own behind the name."""
        master, slave = os.openpty()
        tty.setraw(slave)
        self.link_to(os.ttyname(slave))
        return master, slave

    def link_to(self, pty):
        staged = self.work / "board.new"
        os.symlink(pty, staged)
        os.replace(staged, self.link)

    def unplug(self, board):
        self.link_to(str(self.work / "nothing"))
        board.send_signal(signal.SIGTERM)
        assert board.wait(timeout=30) == 0

    def board(self, source, name):
        err = self.work / f"{name}.stderr"
        board = subprocess.Popen([self.args.vboard, "--serial", "pty", "--input", source, self.args.firmware],
                                 stdout=subprocess.DEVNULL, stderr=open(err, "w"))
        self.boards.append(board)
        pty = eventually(lambda: re.search(r"vboard: serial on (\S+)\n", err.read_text()), f"{name}'s pty").group(1)
        self.link_to(pty)
        return board

    def adcmon(self, name, *extra):
        err = self.work / f"{name}.stderr"
        monitor = subprocess.Popen([self.args.adcmon, "--web", f"127.0.0.1:{self.port}", "--quiet", *extra,
                                    str(self.link)], stdout=subprocess.DEVNULL, stderr=open(err, "w"))
        self.monitors.append(monitor)
        eventually(lambda: "adcmon: page at" in err.read_text(), f"{name}'s URL")
        monitor.err = err
        return monitor

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def close(self):
        for process in self.monitors + self.boards:
            if process.poll() is None:
                process.kill()
                process.wait()


def state_text(browser):
    return browser.find_element(By.ID, "state").text


def check_clean(browser, url):
    errors = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, f"the browser reported: {errors[:3]}"
    origins = browser.execute_script(
        "return performance.getEntriesByType('resource').map((e) => new URL(e.name).origin)")
    assert all(origin == url.rstrip("/") for origin in origins), f"a request left the machine: {set(origins)}"


def plotted(browser):
    """The plot's rows: [value or None]."""
    return browser.execute_script(
        "const g = adcmon.graph; return Array.from({length: g.numRows()}, (_, i) => g.getValue(i, 1));")


def scenario_states(args, work, browser):
    js = browser.execute_script
    rig = Rig(args, work)
    try:
        (work / "counts.txt").write_text("".join(f"{c}\n" for c in SENT_COUNTS))
        (work / "after.txt").write_text("".join(f"{c}\n" for c in AFTER_OUTAGE))
        board = rig.board(f"counts:{work / 'counts.txt'}", "board1")
        csv = work / "readings.csv"
        monitor = rig.adcmon("adcmon1", "--reconnect", "--csv", str(csv))
        # The board is held from its first readings until the page has paused,
        # so that readings still come after the pause however slowly the page loads.
        eventually(lambda: csv.exists() and len(csv.read_text().splitlines()) > 1, "adcmon's first reading")
        assert board.poll() is None, "the board finished before it could be held; make COUNT larger"
        board.send_signal(signal.SIGSTOP)
        try:
            # A slow link, so that the start is seen: catching up, then live.
            browser.execute_cdp_cmd("Network.enable", {})
            browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 800, "downloadThroughput": -1, "uploadThroughput": -1})
            browser.get(rig.url)
            eventually(lambda: state_text(browser) == "catching up", "catching up while the first readings come")
            browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
            eventually(lambda: state_text(browser) == "live", "live once the newest readings are drawn")
            Select(browser.find_element(By.ID, "window")).select_by_value("all")

            # Space pauses: the plot stays, the readings keep coming, and the count says so.
            js("document.activeElement.blur()")
            ActionChains(browser).send_keys(Keys.SPACE).perform()
            eventually(lambda: state_text(browser).startswith("paused"), "the pause")
            time.sleep(0.3)  # a draw already scheduled before the key must not count
            rows_paused = js("return adcmon.graph.numRows()")
        finally:
            board.send_signal(signal.SIGCONT)
        counts = []
        eventually(lambda: counts.append(int(re.search(r"paused · ([\d,]+) new", state_text(browser))
                                             .group(1).replace(",", ""))) or len(set(counts)) >= 3,
                   "the count since the pause to move")
        assert counts == sorted(counts) and counts[-1] > 0, counts
        eventually(lambda: len(csv.read_text().splitlines()) > UNPLUG_AFTER, f"{UNPLUG_AFTER} readings")
        rig.unplug(board)
        eventually(lambda: "went away" in monitor.err.read_text(), "adcmon to see the board go")
        eventually(lambda: browser.find_element(By.ID, "port").text == "port gone, waiting for it to return",
                   "the page to show the port gone")
        first_run = csv_rows(csv)
        eventually(lambda: js("return adcmon.lastSeq") == len(first_run), "every reading of the CSV on the page")
        assert js("return adcmon.graph.numRows()") == rows_paused, "a paused plot must not change"

        # Escape: back to live, every reading drawn.
        ActionChains(browser).send_keys(Keys.ESCAPE).perform()
        eventually(lambda: state_text(browser) == "live", "live again")
        eventually(lambda: js("return adcmon.graph.numRows()") == len(first_run), "the plot to hold every reading")
        values = [v for _, _, v in first_run]
        assert plotted(browser) == values, "the plot must hold the CSV's readings, in order"
        start = SENT_VALUES.index(values[0])
        assert values == SENT_VALUES[start:start + len(values)], "readings lost, repeated or out of order"
        assert len(values) >= UNPLUG_AFTER

        # The port back after an outage: a break in the line, with its marker.
        time.sleep(1.0)
        board = rig.board(f"counts:{work / 'after.txt'}", "board2")
        eventually(lambda: len(csv_rows(csv)) > len(first_run) + 200, "the second board's readings")
        rig.unplug(board)
        both = csv_rows(csv)
        eventually(lambda: js("return adcmon.lastSeq") == len(both), "the readings after the outage on the page")
        eventually(lambda: js("return adcmon.graph.numRows()") == len(both) + 1, "the plot with its break")
        plot = plotted(browser)
        assert plot.count(None) == 1 and plot.index(None) == len(first_run), "one break, where the port was gone"
        assert [v for v in plot if v is not None] == [v for _, _, v in both]
        gaps = js("return adcmon.gaps")
        assert len(gaps) == 1 and gaps[0]["kind"] == 1 and gaps[0]["to"] - gaps[0]["from"] >= 900, gaps

        Select(browser.find_element(By.ID, "range")).select_by_value("full")
        eventually(lambda: js("return adcmon.graph.yAxisRange(0)") == [0, FULL_SCALE], "the fixed range")
        assert abs(js("return adcmon.graph.yAxisRange(1)[1]") - 3.3) < 1e-3
        Select(browser.find_element(By.ID, "range")).select_by_value("auto")
        eventually(lambda: js("return adcmon.graph.yAxisRange(0)[1]") <= FULL_SCALE, "an automatic range")
        low, high = js("return adcmon.graph.yAxisRange(0)")
        assert 0 <= low and high <= FULL_SCALE, "an automatic range goes no further than full scale"

        # Drag to zoom: zoomed, not following; double-click: live again.
        canvas = browser.find_element(By.CSS_SELECTOR, "#plot canvas")
        ActionChains(browser).move_to_element_with_offset(canvas, -200, 0).click_and_hold() \
            .move_by_offset(300, 0).release().perform()
        assert js("return adcmon.graph.isZoomed('x')"), "a drag must zoom"
        eventually(lambda: state_text(browser) == "zoomed · not following", "the zoom said")
        assert browser.find_element(By.ID, "live").is_displayed()
        ActionChains(browser).move_to_element(canvas).double_click().perform()
        eventually(lambda: not js("return adcmon.graph.isZoomed('x')"), "a double-click to reset the zoom")
        eventually(lambda: state_text(browser) == "live", "live after the reset")
        assert not browser.find_element(By.ID, "live").is_displayed()
        ActionChains(browser).move_to_element_with_offset(canvas, 50, 0).perform()
        legend = eventually(lambda: re.search(r"value: \d+", browser.find_element(By.ID, "legend").text) and
                            browser.find_element(By.ID, "legend").text, "the value under the cursor")
        assert re.search(r"\d\d:\d\d:\d\d\.\d{3} · value: \d+ · volts: \d\.\d{4} V", legend), legend
        assert "volts" not in js("return adcmon.graph.getLabels().slice(2).filter((l) => " +
                                 "adcmon.graph.getOption('strokeWidth', l) > 0)")

        # adcmon stops: the page says so, greys its figures and the port is no longer shown open.
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(timeout=30) == 0, monitor.err.read_text()
        eventually(lambda: state_text(browser) == "adcmon gone", "adcmon gone")
        assert "bad" in browser.find_element(By.ID, "state").get_attribute("class")
        assert "stale" in browser.find_element(By.ID, "figures").get_attribute("class")
        assert browser.find_element(By.ID, "port").text != "port open"
        assert browser.find_element(By.ID, "rate").text == "–"

        # Another run on the same address: the page goes on, with a break where adcmon was down.
        kept_before = js("return adcmon.kept")
        time.sleep(0.5)
        rig.board(SINE, "board3")
        monitor2 = rig.adcmon("adcmon2", "--reconnect")
        eventually(lambda: js("return adcmon.kept") >= kept_before + 100, "the new run's readings")
        eventually(lambda: state_text(browser) == "live", "live with the new run")
        assert "stale" not in browser.find_element(By.ID, "figures").get_attribute("class")
        kinds = js("return adcmon.gaps.map((g) => g.kind)")
        assert kinds == [1, 2], f"a break for the outage, one for the restart: {kinds}"
        monitor2.send_signal(signal.SIGTERM)
        assert monitor2.wait(timeout=30) == 0
        eventually(lambda: state_text(browser) == "adcmon gone", "adcmon gone for good")
        check_clean(browser, rig.url)
        shot(browser, args.out / "adcmon-web-states.png")
        print(f"browser: {len(both)} readings plotted with a break for the outage and for the restart")
    finally:
        rig.close()


def dft(values):
    n = len(values)
    return [sum(v * cmath.exp(-2j * math.pi * k * i / n) for i, v in enumerate(values)) for k in range(n)]


def scenario_noise(args, work, browser):
    js = browser.execute_script
    rig = Rig(args, work)
    try:
        # Before the first reading: live, and the plot says it waits.
        master, slave = rig.silent_port()
        csv = work / "readings.csv"
        monitor = rig.adcmon("adcmon", "--reconnect", "--csv", str(csv))
        browser.get(rig.url)
        eventually(lambda: state_text(browser) == "live", "live")
        waiting = browser.find_element(By.ID, "waiting")
        assert waiting.is_displayed() and waiting.text == "waiting for readings"
        rig.board(SINE, "board")
        os.close(master)
        os.close(slave)
        eventually(lambda: js("return adcmon.kept") > 0, "the first readings")
        eventually(lambda: not waiting.is_displayed(), "the plot without its note")

        # The FFT against a transform computed here.
        random.seed(7)
        signal_in = [random.uniform(-1, 1) for _ in range(64)]
        got = js("const re = Float64Array.from(arguments[0]); const im = new Float64Array(64);"
                 "adcmon.fft(re, im); return [Array.from(re), Array.from(im)];", signal_in)
        for k, want in enumerate(dft(signal_in)):
            assert abs(got[0][k] - want.real) < 1e-9 and abs(got[1][k] - want.imag) < 1e-9, (k, got[0][k], want)

        browser.find_element(By.ID, "noise-toggle").click()
        # Enough readings for a spectrum of 1,024, then a paused view to measure.
        eventually(lambda: js("return adcmon.kept") >= 1400, "1,400 readings", limit=60)
        shot(browser, args.out / "adcmon-web.png")
        browser.find_element(By.ID, "th-low").send_keys("1700")
        browser.find_element(By.ID, "th-high").send_keys("2800")
        js("document.activeElement.blur()")
        ActionChains(browser).send_keys(Keys.SPACE).perform()
        eventually(lambda: state_text(browser).startswith("paused"), "the pause")
        eventually(lambda: js("return adcmon.noise && adcmon.noise.count === adcmon.view.to - adcmon.view.from"),
                   "the paused view's figures")
        noise = js("return adcmon.noise")
        first_seq, last_seq = js("const s = adcmon.store, v = adcmon.view;"
                                 "return [s.seq[s.index(v.from)], s.seq[s.index(v.to - 1)]]")
        eventually(lambda: len(csv_rows(csv)) >= last_seq, "the CSV to have the view")
        rows = [r for r in csv_rows(csv) if first_seq <= r[1] <= last_seq]
        values = [v for _, _, v in rows]
        assert noise["count"] == len(values) == last_seq - first_seq + 1
        assert (noise["min"], noise["max"], noise["pp"]) == (min(values), max(values), max(values) - min(values))
        assert abs(noise["mean"] - statistics.fmean(values)) < 1e-9
        assert abs(noise["sd"] - statistics.stdev(values)) < 1e-6
        assert noise["beyond"] == sum(1 for v in values if v < 1700 or v > 2800)
        assert browser.find_element(By.ID, "st-count").text == f"{len(values):,}"
        assert browser.find_element(By.ID, "st-mean").text == f"{statistics.fmean(values):.3f}"
        # The histogram: a bin a code, each with the CSV's count of it.
        want = {code: values.count(code) for code in range(min(values), max(values) + 1)}
        assert {code: count for code, count in noise["histogram"]} == want
        assert noise["missing"] == sum(1 for c in want.values() if c == 0)
        # The spectrum's peak: the sine's frequency, by the rate the times give.
        spectrum = noise["spectrum"]
        assert spectrum["n"] == 1024, spectrum["n"]
        span_s = (rows[-1][0] - rows[-spectrum["n"]][0]) / 1000
        assert abs(spectrum["rate"] - (spectrum["n"] - 1) / span_s) < 1e-6
        assert abs(spectrum["peakHz"] - SINE_HZ) <= max(0.3, 2 * spectrum["resolution"]), spectrum["peakHz"]
        assert spectrum["peak"] > 600, "a sine of 1.5 V peak to peak is about 745 in amplitude"

        # The CSV of the view: adcmon's rows for it.
        link = browser.find_element(By.ID, "csv-view").get_attribute("href")
        view_csv = urllib.request.urlopen(link).read().decode()
        file_lines = csv.read_text().splitlines()
        assert view_csv.splitlines() == [file_lines[0]] + file_lines[first_seq:last_seq + 1]

        # Two cursors: Δt and ΔV of the readings they sit on.
        browser.find_element(By.ID, "cursors").click()
        canvas = browser.find_element(By.CSS_SELECTOR, "#plot canvas")
        ActionChains(browser).move_to_element_with_offset(canvas, -300, 0).click().perform()
        ActionChains(browser).move_to_element_with_offset(canvas, 250, 0).click().perform()
        delta = eventually(lambda: js("return adcmon.cursorDelta"), "the cursors' Δt and ΔV")
        a, b = js("return adcmon.cursors")
        by_time = {round(t, 3): v for t, _, v in csv_rows(csv)}
        assert abs(delta["dt"] - (b - a) / 1000) < 1e-9 and delta["dt"] > 0
        assert delta["dv"] == by_time[round(b, 3)] - by_time[round(a, 3)]
        readout = browser.find_element(By.ID, "cursor-readout").text
        assert re.search(r"Δt \d+\.\d{6} s", readout) and re.search(r"ΔV -?\d\.\d{4} V", readout), readout
        shot(browser, args.out / "adcmon-web-noise.png", scroll_to="cursor-readout")

        # PNG of the view.
        before = set(browser.downloads.iterdir())
        browser.find_element(By.ID, "png").click()
        png = eventually(lambda: [p for p in browser.downloads.iterdir() if p not in before and
                                  p.suffix == ".png"], "the PNG download")[0]
        eventually(lambda: png.stat().st_size > 0 and not png.with_suffix(".png.crdownload").exists(), "the PNG")
        head = png.read_bytes()[:24]
        assert head[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", head[16:24])
        assert (width, height) == (js("return adcmon.png.width"), js("return adcmon.png.height")) and width >= 1000

        # Ticks carry hh:mm:ss; UTC on request.
        ticks = js("return adcmon.graph.layout_.xticks.map((t) => t.label)")
        assert ticks and all(re.fullmatch(r"\d\d:\d\d:\d\d(\.\d{3})?", t) for t in ticks), ticks
        Select(browser.find_element(By.ID, "zone")).select_by_value("utc")
        assert js("return adcmon.graph.getOption('labelsUTC')")
        # Half a second in view: still hh:mm:ss, with the milliseconds.
        js("const g = adcmon.graph, r = g.xAxisRange(); g.updateOptions({dateWindow: [r[1] - 500, r[1]]});")
        ticks = js("return adcmon.graph.layout_.xticks.map((t) => t.label)")
        assert ticks and all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", t) for t in ticks), ticks
        eventually(lambda: browser.find_element(By.ID, "reset").is_displayed(), "the reset-zoom button")
        browser.find_element(By.ID, "reset").click()
        # Landmarks, and the figures and cursor readout as live regions.
        assert js("return document.querySelectorAll('header, main, nav').length") == 3
        assert js("return document.getElementById('figures').getAttribute('aria-live')") == "polite"
        assert js("return document.getElementById('state').getAttribute('role')") == "status"

        # A phone: the plot and its time axis above the fold, a tap's readout, a reset-zoom button.
        ActionChains(browser).send_keys(Keys.ESCAPE).perform()
        browser.find_element(By.ID, "cursors").click()
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        browser.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1})
        eventually(lambda: js("return innerWidth") == 390, "the phone's size")
        time.sleep(0.5)
        bottom = js("const labels = [...document.querySelectorAll('#plot .dygraph-axis-label-x')];"
                    "return Math.max(...labels.map((l) => l.getBoundingClientRect().bottom))")
        assert 0 < bottom <= 844, f"the time axis ends at {bottom} px, below a 390 × 844 screen"
        box = js("const r = document.getElementById('plot').getBoundingClientRect(); return [r.left, r.top, "
                 "r.width, r.height]")
        x, y = box[0] + box[2] * 0.6, box[1] + box[3] * 0.5
        browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
        browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
        eventually(lambda: re.search(r"value: \d+", browser.find_element(By.ID, "legend").text), "a tap's readout")
        js("const g = adcmon.graph, r = g.xAxisRange(); g.updateOptions({dateWindow: [r[0], (r[0] + r[1]) / 2]});")
        eventually(lambda: browser.find_element(By.ID, "reset").is_displayed(), "the reset-zoom button")
        browser.find_element(By.ID, "reset").click()
        eventually(lambda: not js("return adcmon.graph.isZoomed('x')"), "the zoom reset")
        shot(browser, args.out / "adcmon-web-phone.png")
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # Dark mode: the page's colours and the plot's follow the system's.
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        eventually(lambda: js("return getComputedStyle(document.body).backgroundColor") == "rgb(21, 23, 26)",
                   "a dark page")
        eventually(lambda: js("return adcmon.graph.getOption('gridLineColor')") == "#30343a", "a dark plot")
        check_clean(browser, rig.url)
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(timeout=30) == 0, monitor.err.read_text()
        print(f"browser: noise of {len(values)} readings, peak {spectrum['peakHz']:.2f} Hz for a {SINE_HZ:g} Hz sine")
    finally:
        rig.close()


def shot(browser, path, scroll_to=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    if scroll_to:
        browser.execute_script("document.getElementById(arguments[0]).scrollIntoView()", scroll_to)
        time.sleep(0.2)
    assert browser.save_screenshot(str(path)), f"no screenshot {path}"
    if scroll_to:
        browser.execute_script("window.scrollTo(0, 0)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adcmon", required=True)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--scenario", choices=["states", "noise"], required=True)
    parser.add_argument("--out", required=True, type=Path, help="directory for the screenshots")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="adcmon-browser-") as work:
        work = Path(work)
        browser = start_browser(work)  # before the board, so that its start-up costs no readings
        try:
            (scenario_states if args.scenario == "states" else scenario_noise)(args, work, browser)
        finally:
            browser.quit()


if __name__ == "__main__":
    main()
