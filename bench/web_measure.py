#!/usr/bin/python3
"""Figures of the live page (kelvane-sim --web), measured rather than tested:
- board speed at "as fast as possible" with no page attached and with a Chromium page attached;
- the WebSocket's update rate and bytes per second (at real time and as fast as possible);
- the page's JS heap over an hour of board time (after a garbage collection each time).

usage: bench/web_measure.py build/host/sim/kelvane-sim build/firmware/kelvane.elf
"""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time


def start(sim, image):
    process = subprocess.Popen([sim, "--web", "127.0.0.1:0", image], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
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


def speed_without_page(host, port, seconds=10):
    client = Client(host, port)
    client.send({"type": "speed", "value": 0})
    client.close()
    time.sleep(1)
    t0, w0 = board_time(host, port), time.monotonic()
    time.sleep(seconds)
    t1, w1 = board_time(host, port), time.monotonic()
    return (t1 - t0) / (w1 - w0)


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
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def heap_mb(driver):
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {m["name"]: m["value"] for m in metrics}["JSHeapUsedSize"] / 1e6


def main(sim, image):
    process, host, port = start(sim, image)
    try:
        print(f"as fast as possible, no page:       {speed_without_page(host, port):8.1f}x real time")
        driver = browser()
        driver.execute_cdp_cmd("Performance.enable", {})
        driver.get(f"http://{host}:{port}/")
        time.sleep(2)
        print(f"as fast as possible, a page:        {traffic(host, port, 0)[2]:8.1f}x real time "
              "(a second client counting frames)")
        rate, size, speed = traffic(host, port, 0)
        print(f"WebSocket at full speed:            {rate:8.1f} frames/s, {size / 1e3:8.1f} kB/s")
        heap = []
        for mark in (60, 600, 1200, 1800, 2400, 3000, 3600):
            while float(driver.find_element("css selector", '[aria-label="Board time"]').text) < mark:
                time.sleep(0.2)
            heap.append((mark, heap_mb(driver)))
        print("page JS heap after GC (board s: MB): " + ", ".join(f"{s}: {mb:.1f}" for s, mb in heap))
        rate, size, speed = traffic(host, port, 1)
        print(f"WebSocket at real time:             {rate:8.1f} frames/s, {size / 1e3:8.1f} kB/s")
        driver.quit()
    finally:
        process.send_signal(signal.SIGINT)
        process.wait()


if __name__ == "__main__":
    main(*sys.argv[1:3])
