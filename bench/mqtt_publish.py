#!/usr/bin/env python3
"""What adcmon --mqtt costs and carries, with Debian's mosquitto broker on a
loopback port of its own:

- the publish throughput: readings a second from a pty flood (as fast as
  the kernel takes them) until the broker has acknowledged every one;
- the catch-up after an outage: the readings spooled while the broker was
  stopped, and how fast they go once it is back;
- the CPU of adcmon --mqtt on the firmware on the virtual board in real
  time (the board's rate), against adcmon without it, and its peak memory.

A benchmark: it prints figures and never fails on them.

    python3 bench/mqtt_publish.py [--flood N] [--seconds S]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import tty
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import ADCMON, IMAGE, ROOT, TICK, VBOARD, cpu_seconds, wait_for as wait_in  # noqa: E402

MOSQUITTO = "/usr/sbin/mosquitto"


def peak_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def wait_for(path, pattern, limit=10):
    return wait_in(path, pattern, "mqtt_publish", limit, poll=0.02)


class Broker:
    def __init__(self, work):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.work = work
        self.conf = work / "mosquitto.conf"
        user = __import__("pwd").getpwuid(os.geteuid()).pw_name
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\nuser {user}\n"
                             "log_dest stderr\nlog_type error\nlog_type information\n")
        self.starts = 0
        self.process = None
        self.start()

    def start(self):
        self.starts += 1
        log = self.work / f"mosquitto-{self.starts}.log"
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                        stderr=open(log, "w"))
        wait_for(log, r" running")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"


def metric(port, name):
    body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    found = re.search(rf"^{name}{{[^}}]*}} (\S+)$", body, re.M)
    return float(found.group(1)) if found else float("nan")


def start_adcmon(work, device, name, args):
    err = work / f"{name}.stderr"
    process = subprocess.Popen([str(ADCMON), "--quiet", *args, device], stdout=subprocess.DEVNULL,
                               stderr=open(err, "w"))
    wait_for(err, r"reading " + re.escape(device))
    return process, err


def stop(process):
    start = time.monotonic()
    process.send_signal(signal.SIGTERM)
    code = process.wait(10)
    return code, time.monotonic() - start


def lines(first, count):
    return b"".join(b"%d\n\r" % ((seq * 7) % 3277) for seq in range(first, first + count))


def flood(work, broker, count, batch):
    master, slave = os.openpty()
    tty.setraw(slave)
    device = os.ttyname(slave)
    adcmon, err = start_adcmon(work, device, "flood", ["--mqtt", broker.url, "--name", "flood", "--mqtt-spool",
                                                      str(work / "flood.spool"), "--web", "0", "--mqtt-batch", str(batch)])
    port = int(wait_for(err, r"page at http://\S+:(\d+)/").group(1))
    wait_for(err, r"MQTT: publishing to")
    os.write(master, b"\n\r")
    data = lines(1, count)
    start = time.monotonic()
    cpu0 = cpu_seconds(adcmon.pid)
    view = memoryview(data)
    while view:
        view = view[os.write(master, view[:65536]):]
    written = time.monotonic() - start
    while metric(port, "adcmon_mqtt_published_readings_total") < count:
        if time.monotonic() - start > 120:
            sys.exit("mqtt_publish: the flood was not all published in 120 s")
        time.sleep(0.01)
    took = time.monotonic() - start
    cpu = cpu_seconds(adcmon.pid) - cpu0
    print(f"publish throughput, batches of {batch}: {count} readings from a pty flood (written in {written:.2f} s) acknowledged by "
          f"the broker in {took:.2f} s: {count / took:,.0f} readings/s; adcmon CPU {cpu:.2f} s, "
          f"peak memory {peak_mib(adcmon.pid):.1f} MiB")

    # An outage: the broker stopped while 100,000 more readings come.
    broker.stop()
    wait_for(err, r"MQTT: lost ")
    more = 100_000
    data = lines(count + 1, more)
    view = memoryview(data)
    while view:
        view = view[os.write(master, view[:65536]):]
    while metric(port, "adcmon_spool_readings") < more:
        time.sleep(0.01)
    spooled = metric(port, "adcmon_spool_used_bytes")
    back = time.monotonic()
    broker.start()
    while metric(port, "adcmon_mqtt_published_readings_total") < count + more:
        if time.monotonic() - back > 120:
            sys.exit("mqtt_publish: the spooled readings were not all published in 120 s")
        time.sleep(0.01)
    caught_up = time.monotonic() - back
    print(f"outage: {more} readings spooled ({spooled / 2**20:.1f} MiB of spool) while the broker was stopped; "
          f"all acknowledged {caught_up:.2f} s after it was started again "
          f"(reconnect included: {more / caught_up:,.0f} readings/s)")
    code, ending = stop(adcmon)
    tail = Path(err).read_text().strip().splitlines()[-1]
    print(f"  exit {code} after SIGTERM in {ending:.2f} s; {tail}")
    os.close(master)
    os.close(slave)


def board_rate(work, broker, seconds):
    results = {}
    for label, args in (("adcmon", []),
                        ("adcmon --mqtt", ["--mqtt", broker.url, "--name", "vboard", "--mqtt-spool",
                                           str(work / "vboard.spool")])):
        log = work / f"vboard-{len(results)}.stderr"
        vboard = subprocess.Popen([str(VBOARD), "--serial", "pty", str(IMAGE)], stdout=subprocess.DEVNULL,
                                  stderr=open(log, "w"))
        device = wait_for(log, r"vboard: serial on (\S+)\n").group(1)
        adcmon, err = start_adcmon(work, device, f"rate-{len(results)}", args)
        time.sleep(1)
        cpu0 = cpu_seconds(adcmon.pid)
        wall0 = time.monotonic()
        time.sleep(seconds)
        cpu = cpu_seconds(adcmon.pid) - cpu0
        wall = time.monotonic() - wall0
        results[label] = (100 * cpu / wall, peak_mib(adcmon.pid))
        code, ending = stop(adcmon)
        vboard.send_signal(signal.SIGTERM)
        vboard.wait(10)
        summary = [l for l in Path(err).read_text().splitlines() if "readings" in l]
        print(f"at the board's rate, {label}: CPU {results[label][0]:.2f} % of a core over {wall:.1f} s, "
              f"peak memory {results[label][1]:.1f} MiB; exit {code} in {ending:.2f} s; " + " / ".join(summary))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flood", type=int, default=500_000, help="readings in the flood")
    parser.add_argument("--seconds", type=float, default=20, help="seconds at the board's rate")
    parser.add_argument("--batch", type=int, default=100, help="--mqtt-batch for the flood")
    args = parser.parse_args()
    for path in (ADCMON, VBOARD, IMAGE):
        if not path.exists():
            sys.exit(f"mqtt_publish: {path} is missing; run make build first")
    if not os.access(MOSQUITTO, os.X_OK):
        sys.exit("mqtt_publish: mosquitto is missing (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="adcmon-mqtt-bench-") as name:
        work = Path(name)
        broker = Broker(work)
        try:
            flood(work, broker, args.flood, args.batch)
            board_rate(work, broker, args.seconds)
        finally:
            if broker.process.poll() is None:
                broker.stop()


if __name__ == "__main__":
    main()
