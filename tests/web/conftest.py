"""The live page's fixtures: kelvane-sim --web on a free port, and a headless Chromium."""
import os
import re
import signal
import subprocess
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

SIM = os.environ["KELVANE_SIM"]
FIRMWARE = os.environ["KELVANE_FIRMWARE_ELF"]
IMAGES = os.environ["KELVANE_TEST_IMAGE_DIR"]


class Board:
    """kelvane-sim --web 127.0.0.1:0 IMAGE, with the address it printed."""

    def __init__(self, image, *args):
        self.process = subprocess.Popen([SIM, "--web", "127.0.0.1:0", *args, image], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        match = re.search(r"http://([\d.]+):(\d+)/", line)
        if not match:
            self.process.kill()
            raise RuntimeError(f"kelvane-sim printed no address: {line!r} {self.process.stderr.read()!r}")
        self.url = match.group(0)
        self.host = f"{match.group(1)}:{match.group(2)}"
        self.port = int(match.group(2))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode


@pytest.fixture
def start_board():
    boards = []

    def start(image=FIRMWARE, *args):
        board = Board(image, *args)
        boards.append(board)
        return board

    yield start
    for board in boards:
        assert board.stop() == 0


@pytest.fixture(scope="session")
def browser():
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000",
                "--enable-precise-memory-info"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def by_name(driver, name):
    """The element whose accessible name is `name`: its aria-label, or a button's text."""
    return driver.find_element(By.XPATH, f'//*[@aria-label="{name}" or (self::button and normalize-space()="{name}")]')


def wait_for(driver, condition, timeout=15, message=""):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(d), message)


def console_text(driver):
    return by_name(driver, "Console text").get_attribute("textContent")


def board_time(driver):
    return float(by_name(driver, "Board time").text)
