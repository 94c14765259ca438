#!/usr/bin/python3
"""Figures of the live page (kelvane-sim --web), measured rather than tested:
- board speed at "as fast as possible": kelvane-sim without --web, and with --web with no page
  attached and with a Chromium page attached, the last two alternated ROUNDS times on one board
  (each and the median printed: the machine may be shared, so one sample proves little);
  kelvane-sim and the browser each start a session of their own, as they would from a desktop:
  with the kernel's autogroups on, two programs of one session share one session's CPU, and on a
  busy machine the page's rendering would then be taken from the board's share;
- the WebSocket's update rate and bytes per second (at real time and as fast as possible);
- the page's JS heap over an hour of board time (after a garbage collection each time).

usage: bench/web_measure.py build/host/sim/kelvane-sim build/firmware/kelvane.elf
"""
import base64
import json
import os
import re
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

ROUNDS = 3


def start(sim, image):
    process = subprocess.Popen([sim, "--web", "127.0.0.1:0", image], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    match = re.search(r"http://([\d.]+):(\d+)/", process.stderr.readline())
    return process, match.group(1), int(match.group(2))


class Client:
    """A bare WebSocket client (RFC 6455), enough to send commands and count frames."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: http://{host}:{port}\r\n"
                           f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def frame(self):
        b0, b1 = self.exact(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self.exact(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.exact(8))[0]
        return self.exact(length)

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        header = bytes([0x81, 0x80 | len(payload)]) + mask
        self.sock.sendall(header + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


def board_time(host, port):
    client = Client(host, port)
    t = json.loads(client.frame())["time"] / 1e9
    client.close()
    return t


def cpu_seconds(pid):
    """User and system CPU time of a process and every thread of it, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """The processes below `pid` (a browser's renderer, GPU and utility processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def tree_cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass  # ended meanwhile
    return total


class Sample:
    """Over `seconds` of wall time: board seconds per wall second, board seconds per CPU second
    of kelvane-sim (all its threads), and the CPU the browser's processes took, in cores."""

    def __init__(self, host, port, sim_pid, browser_pid=None, seconds=10):
        browser = descendants(browser_pid) if browser_pid else []
        t0, c0, b0, w0 = board_time(host, port), cpu_seconds(sim_pid), tree_cpu_seconds(browser), time.monotonic()
        time.sleep(seconds)
        t1, c1, b1, w1 = board_time(host, port), cpu_seconds(sim_pid), tree_cpu_seconds(browser), time.monotonic()
        self.speed = (t1 - t0) / (w1 - w0)
        self.per_cpu = (t1 - t0) / (c1 - c0)
        self.browser_cores = (b1 - b0) / (w1 - w0)


def plain_speed(sim, image, board_seconds=600):
    """kelvane-sim without --web, a --seconds run: board seconds per wall second and per CPU second."""
    before, start = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic()
    subprocess.run([sim, "--seconds", str(board_seconds), image], stdout=subprocess.DEVNULL, check=True,
                   start_new_session=True)
    wall, after = time.monotonic() - start, resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return board_seconds / wall, board_seconds / cpu


def set_speed(host, port, value):
    client = Client(host, port)
    client.send({"type": "speed", "value": value})
    client.close()


def open_page(driver, host, port):
    driver.get(f"http://{host}:{port}/")
    while driver.find_element("css selector", '[aria-label="Connection"]').text != "connected":
        time.sleep(0.1)


def traffic(host, port, speed, seconds=10):
    client = Client(host, port)
    client.send({"type": "speed", "value": speed})
    client.frame()  # the full frame
    frames = size = 0
    start = time.monotonic()
    first = last = None
    while time.monotonic() - start < seconds:
        data = client.frame()
        frame = json.loads(data)
        if frame["type"] != "frame":
            continue
        first = first if first is not None else frame["time"]
        last = frame["time"]
        frames += 1
        size += len(data)
    wall = time.monotonic() - start
    client.close()
    return frames / wall, size / wall, (last - first) / 1e9 / wall


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", popen_kw={"start_new_session": True}),
                            options=options)


def heap_mb(driver):
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {m["name"]: m["value"] for m in metrics}["JSHeapUsedSize"] / 1e6


def median_of(samples):
    return f"median {statistics.median(samples):7.1f}  (" + ", ".join(f"{x:.1f}" for x in samples) + ")"


def main(sim, image):
    print(f"load average at the start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    plain = [plain_speed(sim, image) for _ in range(ROUNDS)]
    print(f"as fast as possible, no --web,         board s per wall s:    {median_of([x[0] for x in plain])}")
    print(f"as fast as possible, no --web,         board s per sim CPU s: {median_of([x[1] for x in plain])}")
    process, host, port = start(sim, image)
    try:
        set_speed(host, port, 0)
        driver = browser()
        driver.execute_cdp_cmd("Performance.enable", {})
        browser_pid = driver.service.process.pid
        without, with_page = [], []
        for _ in range(ROUNDS):
            driver.get("about:blank")
            time.sleep(1)
            without.append(Sample(host, port, process.pid))
            open_page(driver, host, port)
            time.sleep(1)
            with_page.append(Sample(host, port, process.pid, browser_pid))
        for name, samples in (("--web, no page", without), ("--web, a page", with_page)):
            print(f"as fast as possible, {name:14}, board s per wall s:    {median_of([x.speed for x in samples])}")
            print(f"as fast as possible, {name:14}, board s per sim CPU s: {median_of([x.per_cpu for x in samples])}")
        print(f"the browser while the page is open, cores: {median_of([x.browser_cores for x in with_page])}")
        for what in ("speed", "per_cpu"):
            a = statistics.median(getattr(x, what) for x in without)
            b = statistics.median(getattr(x, what) for x in with_page)
            print(f"  a page changes board s per {'wall' if what == 'speed' else 'sim CPU'} s by {100 * (b / a - 1):+.1f} %")
        rate, size, _ = traffic(host, port, 0)
        print(f"WebSocket at full speed:            {rate:8.1f} frames/s, {size / 1e3:8.1f} kB/s")
        # The hour starts with a page loaded afresh.
        open_page(driver, host, port)
        start_time = board_time(host, port)
        heap = [(0, heap_mb(driver))]
        for mark in (60, 600, 1200, 1800, 2400, 3000, 3600):
            while float(driver.find_element("css selector", '[aria-label="Board time"]').text) < start_time + mark:
                time.sleep(0.2)
            heap.append((mark, heap_mb(driver)))
        print("page JS heap after GC (board s: MB): " + ", ".join(f"{s}: {mb:.1f}" for s, mb in heap))
        rate, size, _ = traffic(host, port, 1)
        print(f"WebSocket at real time:             {rate:8.1f} frames/s, {size / 1e3:8.1f} kB/s")
        driver.quit()
    finally:
        process.send_signal(signal.SIGINT)
        process.wait()
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
