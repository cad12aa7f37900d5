#!/usr/bin/env python3
"""adcmon's page in a real headless browser (Debian's chromium, driven by
chromium-driver through python3-selenium), fed by the firmware on the virtual
board with a counts: input: the plot holds exactly the readings sent, in
order; pause keeps them; the fixed range is 0-3276; drag zooms, a double-click
resets, and the value under the cursor is shown. A screenshot of the page is
written to --out.

Skips (exit 77) only where no browser can run: no chromium, no
chromium-driver, no selenium, or a browser that cannot start here.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, where python3-selenium lives

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    print("adcmon.browser skipped: python3-selenium is missing (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(SKIP)

# Counts that are multiples of 5 scale to distinct values (4 count / 5), so
# that each reading can be found in what the board was given.
COUNT = 800
SENT_COUNTS = [(i * 37) % 820 * 5 for i in range(COUNT)]
SENT_VALUES = [4 * c // 5 for c in SENT_COUNTS]
FULL_SCALE = 3276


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


def chromium_options(binary, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,800"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium's sandbox refuses root
    for flag in flags:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


def start_browser(work):
    chromium = find_tool("ADCMON_CHROMIUM", "chromium", "chromium-browser")
    driver_path = find_tool("ADCMON_CHROMEDRIVER", "chromedriver")
    if not chromium or not driver_path:
        print("adcmon.browser skipped: chromium and chromium-driver are needed (scripts/install-deps installs them; "
              "ADCMON_CHROMIUM and ADCMON_CHROMEDRIVER name others)", file=sys.stderr)
        sys.exit(SKIP)
    try:
        return webdriver.Chrome(service=Service(driver_path), options=chromium_options(chromium, work / "profile"))
    except WebDriverException as error:
        print(f"adcmon.browser skipped: {chromium} cannot run here: {error.msg}", file=sys.stderr)
        sys.exit(SKIP)


def csv_values(path):
    rows = path.read_text().splitlines()
    assert rows[0] == "time,seq,value,volts", rows[0]
    seqs = [int(row.split(",")[1]) for row in rows[1:]]
    assert seqs == list(range(1, len(seqs) + 1)), "the CSV's seqs must count from 1"
    return [int(row.split(",")[2]) for row in rows[1:]]


def run(args, work, browser):
    (work / "counts.txt").write_text("".join(f"{c}\n" for c in SENT_COUNTS))
    board_err = open(work / "vboard.stderr", "w+")
    board = subprocess.Popen([args.vboard, "--serial", "pty", "--input", f"counts:{work / 'counts.txt'}",
                              args.firmware], stdout=subprocess.DEVNULL, stderr=board_err)
    pty = eventually(lambda: re.search(r"vboard: serial on (\S+)\n", (work / "vboard.stderr").read_text()),
                     "the board's pty").group(1)
    csv = work / "readings.csv"
    monitor_err = open(work / "adcmon.stderr", "w+")
    # --reconnect: the page stays up once the board has sent its last count.
    monitor = subprocess.Popen([args.adcmon, "--web", "127.0.0.1:0", "--quiet", "--reconnect", "--csv", str(csv), pty],
                               stdout=subprocess.DEVNULL, stderr=monitor_err)
    try:
        url = eventually(lambda: re.search(r"adcmon: page at (\S+)\n", (work / "adcmon.stderr").read_text()),
                         "adcmon's URL").group(1)
        check_page(browser, url, board, csv, work, args.out)
        monitor.send_signal(signal.SIGTERM)
        assert monitor.wait(timeout=30) == 0, (work / "adcmon.stderr").read_text()
    finally:
        for process in (monitor, board):
            if process.poll() is None:
                process.kill()
                process.wait()
    print((work / "adcmon.stderr").read_text(), end="")


def check_page(browser, url, board, csv, work, out):
    js = browser.execute_script
    # The board is held from its first readings until the page has paused, so
    # that readings still come after the pause however slowly the page loads.
    eventually(lambda: csv.exists() and len(csv.read_text().splitlines()) > 1, "adcmon's first reading")
    assert board.poll() is None, "the board finished before it could be held; make COUNT larger"
    board.send_signal(signal.SIGSTOP)
    try:
        browser.get(url)
        eventually(lambda: js("return adcmon.graph !== null && adcmon.rows.length > 0"),
                   "the first readings on the page")
        Select(browser.find_element(By.ID, "window")).select_by_value("all")

        # Pause while the board still has readings to send: the plot stays, the readings keep coming.
        browser.find_element(By.ID, "pause").click()
        time.sleep(0.3)  # a draw already scheduled before the click must not count
        plotted = js("return adcmon.graph.numRows()")
    finally:
        board.send_signal(signal.SIGCONT)
    assert board.wait(timeout=60) == 0, (work / "vboard.stderr").read_text()
    eventually(lambda: "went away" in (work / "adcmon.stderr").read_text(), "adcmon to see the board go")
    values = csv_values(csv)
    eventually(lambda: js("return adcmon.lastSeq") == len(values), "the page to have every reading of the CSV")
    assert js("return adcmon.graph.numRows()") == plotted, "a paused plot must not change"
    assert js("return adcmon.rows.length") == len(values) > plotted, "readings that came during the pause are kept"
    assert "more since the pause" in browser.find_element(By.ID, "kept").text
    eventually(lambda: "waiting" in browser.find_element(By.ID, "port").text, "the page to show the port's state")

    browser.find_element(By.ID, "pause").click()
    eventually(lambda: js("return adcmon.graph.numRows()") == len(values), "the plot to hold every reading")
    plot = js("const g = adcmon.graph; return Array.from({length: g.numRows()}, (_, i) => g.getValue(i, 1));")
    assert plot == values, "the plot must hold the CSV's readings, in order"
    assert js("return adcmon.seqs") == list(range(1, len(values) + 1))
    start = SENT_VALUES.index(values[0])
    assert values == SENT_VALUES[start:start + len(values)], "readings lost, repeated or out of order"
    assert len(values) >= COUNT // 2, f"only {len(values)} of {COUNT} readings arrived"

    Select(browser.find_element(By.ID, "range")).select_by_value("full")
    assert js("return adcmon.graph.yAxisRange(0)") == [0, FULL_SCALE]
    assert abs(js("return adcmon.graph.yAxisRange(1)[1]") - 3.3) < 1e-3

    # Drag to zoom, double-click to reset; the value under the cursor.
    canvas = browser.find_element(By.CSS_SELECTOR, "#plot canvas")
    ActionChains(browser).move_to_element_with_offset(canvas, -200, 0).click_and_hold() \
        .move_by_offset(300, 0).release().perform()
    assert js("return adcmon.graph.isZoomed('x')"), "a drag must zoom"
    ActionChains(browser).move_to_element(canvas).double_click().perform()
    eventually(lambda: not js("return adcmon.graph.isZoomed('x')"), "a double-click to reset the zoom")
    assert js("return adcmon.graph.yAxisRange(0)") == [0, FULL_SCALE], "the reset must keep the fixed range"
    ActionChains(browser).move_to_element_with_offset(canvas, 50, 0).perform()
    legend = eventually(lambda: browser.find_element(By.ID, "legend").text, "the value under the cursor")
    assert re.search(r"value: \d+", legend) and re.search(r"volts: \d\.\d{4} V", legend), legend

    errors = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors, f"the browser reported: {errors[:3]}"
    out.mkdir(parents=True, exist_ok=True)
    shot = out / "adcmon-web.png"
    assert browser.save_screenshot(str(shot)), "no screenshot"
    print(f"browser: {len(values)} readings plotted, screenshot {shot}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--adcmon", required=True)
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--out", required=True, type=Path, help="directory for the screenshot")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="adcmon-browser-") as work:
        work = Path(work)
        browser = start_browser(work)  # before the board, so that its start-up costs no readings
        try:
            run(args, work, browser)
        finally:
            browser.quit()


if __name__ == "__main__":
    main()
