"""The live page in a real headless Chromium: what it shows, what its controls do, what it refuses."""
import http.client
import os
import re
import subprocess
import time

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import FIRMWARE, IMAGES, SIM, Board, board_time, by_name, console_text, wait_for

READING = re.compile(r"Hello 1wire-?\d+\.\d\r?\n")


def open_page(browser, board):
    browser.get(board.url)
    wait_for(browser, lambda d: by_name(d, "Connection").text == "connected", message="the page did not connect")


def open_page_and_set_temperature(browser, board, celsius):
    """Opens the page once the first reading is in and sets the sensor's temperature."""
    open_page(browser, board)
    wait_for(browser, lambda d: READING.search(console_text(d)))
    field = by_name(browser, "Temperature")
    field.clear()
    field.send_keys(celsius, Keys.ENTER)


def test_shows_the_banner_and_readings(browser, start_board):
    board = start_board()
    open_page(browser, board)
    wait_for(browser, lambda d: READING.search(console_text(d)), message="no banner with a reading")
    for name in ("Temperature", "Sensor plugged", "B1", "Pause", "Run", "Step"):
        assert by_name(browser, name).is_displayed(), name
    assert board_time(browser) > 1.0


def test_a_temperature_set_on_the_page_is_printed(browser, start_board):
    board = start_board()
    open_page_and_set_temperature(browser, board, "-10.125")
    wait_for(browser, lambda d: "\n-10.1\n" in console_text(d).replace("\r", ""), message="no -10.1 line")
    # The action is recorded at the board time it took effect.
    assert "temperature -10.125" in by_name(browser, "Actions").text


def test_typing_a_temperature_under_a_profile_is_not_overwritten(browser, start_board, tmp_path):
    profile = tmp_path / "ramp.csv"
    profile.write_text("0, 10\n100, 60\n")  # a new temperature every frame
    board = start_board(FIRMWARE, "--temp-profile", str(profile))
    open_page(browser, board)
    wait_for(browser, lambda d: READING.search(console_text(d)))
    field = by_name(browser, "Temperature")
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("4")
    start = board_time(browser)
    wait_for(browser, lambda d: board_time(d) > start + 0.5, message="the board did not run")
    assert field.get_attribute("value") == "4"
    field.send_keys("2", Keys.ENTER)
    wait_for(browser, lambda d: "\n42.0\n" in console_text(d).replace("\r", ""), message="no 42.0 line")


def test_unplugging_the_sensor(browser, start_board):
    board = start_board()
    open_page(browser, board)
    wait_for(browser, lambda d: READING.search(console_text(d)))
    by_name(browser, "Sensor plugged").click()
    wait_for(browser, lambda d: "no sensor" in console_text(d), message="no 'no sensor' line")


def test_b1_toggles_ld4_on_the_discovery_demo(browser, start_board):
    board = start_board(os.path.join(IMAGES, "discovery_demo.elf"))
    open_page(browser, board)
    wait_for(browser, lambda d: board_time(d) > 0.1)
    assert browser.find_elements("css selector", '[aria-label="LD4 off"]')
    by_name(browser, "B1").click()
    wait_for(browser, lambda d: d.find_elements("css selector", '[aria-label="LD4 on"]'), message="LD4 stayed off")
    by_name(browser, "B1").click()
    wait_for(browser, lambda d: d.find_elements("css selector", '[aria-label="LD4 off"]'), message="LD4 stayed on")
    # LD3 blinks at 2 Hz by itself.
    wait_for(browser, lambda d: d.find_elements("css selector", '[aria-label="LD3 on"]'))


def test_pause_stops_board_time_and_step_moves_it_by_a_slice(browser, start_board):
    board = start_board()
    open_page(browser, board)
    wait_for(browser, lambda d: board_time(d) > 0.2)
    by_name(browser, "Pause").click()
    wait_for(browser, lambda d: by_name(d, "Pause").get_attribute("aria-pressed") == "true")
    paused_at = board_time(browser)
    time.sleep(0.5)
    assert board_time(browser) == paused_at
    by_name(browser, "Step").click()
    wait_for(browser, lambda d: board_time(d) != paused_at)
    assert abs(board_time(browser) - paused_at) <= 0.0101
    by_name(browser, "Run").click()
    wait_for(browser, lambda d: board_time(d) > paused_at + 0.1, message="board time stood still after Run")


def test_a_bad_message_gets_an_error_and_changes_nothing(browser, start_board):
    board = start_board()
    open_page(browser, board)
    replies = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const ws = new WebSocket(`ws://${location.host}/ws`);
        const errors = [];
        ws.onmessage = (e) => {
          const frame = JSON.parse(e.data);
          if (frame.type === 'error') errors.push(frame.message);
          if (errors.length === 3) { ws.close(); done(errors); }
        };
        ws.onopen = () => {
          ws.send('{"type":"temperature","value":500}');
          ws.send('{"type":"reboot"}');
          ws.send('x'.repeat(5000));
        };
    """)
    assert "from -55 to 125" in replies[0]
    assert "unknown type" in replies[1]
    assert "at most 1024 bytes" in replies[2]
    assert float(by_name(browser, "Temperature").get_attribute("value")) == 21.5
    assert "temperature" not in by_name(browser, "Actions").text


def request(board, path, host=None, headers=()):
    connection = http.client.HTTPConnection("127.0.0.1", board.port, timeout=10)
    connection.putrequest("GET", path, skip_host=True)
    connection.putheader("Host", host or board.host)
    for name, value in headers:
        connection.putheader(name, value)
    connection.endheaders()
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, body


def test_foreign_origins_and_hosts_are_refused(start_board):
    board = start_board()
    websocket = (("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Version", "13"),
                 ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="))
    assert request(board, "/")[0] == 200
    assert request(board, "/", host=f"evil.example:{board.port}")[0] == 403
    assert request(board, "/", headers=[("Origin", "http://evil.example")])[0] == 403
    assert request(board, "/ws", headers=[("Origin", "http://evil.example"), *websocket])[0] == 403
    assert request(board, "/ws", host=f"evil.example:{board.port}",
                   headers=[("Origin", f"http://evil.example:{board.port}"), *websocket])[0] == 403
    assert request(board, "/ws", headers=websocket)[0] == 403  # a WebSocket without an Origin
    assert request(board, "/ws", headers=[("Origin", f"http://{board.host}"), *websocket])[0] == 101
    # Only the page's own files: no path reaches the file system.
    assert request(board, "/../../etc/passwd")[0] == 404
    assert request(board, "/wire.vcd?ms=99999")[0] == 400


def test_the_wire_and_its_vcd(browser, start_board):
    board = start_board()
    open_page(browser, board)
    def scratchpad_read(d):
        text = by_name(d, "Last 1-Wire transaction").text
        return all(part in text for part in ("presence: yes", "Skip ROM, Read Scratchpad", "bytes: CC BE", "CRC: ok"))
    wait_for(browser, scratchpad_read, message="no scratchpad read decoded")
    status, body = request(board, "/wire.vcd?ms=2000")
    vcd = body.decode()
    assert status == 200
    assert "$var wire 1 ! onewire $end" in vcd and "$var wire 1 \" pa9 $end" in vcd
    assert len(re.findall(r"^[01]!$", vcd, re.M)) > 100  # 1-Wire slots
    assert len(re.findall(r'^[01]"$', vcd, re.M)) > 50   # console bytes


def scenario_runner_exists():
    return "--scenario" in subprocess.run([SIM, "--help"], capture_output=True, text=True).stdout


def test_a_recording_replays_the_console(browser, start_board):
    board = start_board()
    open_page_and_set_temperature(browser, board, "-10.125")
    wait_for(browser, lambda d: "-10.1" in console_text(d))
    by_name(browser, "Sensor plugged").click()
    wait_for(browser, lambda d: "no sensor" in console_text(d))
    by_name(browser, "Sensor plugged").click()
    browser.find_element("css selector", ".xterm-helper-textarea").send_keys("abc")
    wait_for(browser, lambda d: "".join(re.findall(r'typed "(\w+)"', by_name(d, "Actions").text)) == "abc")
    by_name(browser, "Pause").click()
    wait_for(browser, lambda d: by_name(d, "Pause").get_attribute("aria-pressed") == "true")
    time.sleep(0.2)  # a frame after the pause
    status, body = request(board, "/scenario.yaml")
    assert status == 200
    yaml = body.decode()
    lines = yaml.splitlines()
    assert lines[:4] == ["name: recorded", "version: 1", "board: {temp: 21.5, seed: 1}", "steps:"]
    steps = lines[4:]
    assert all(re.fullmatch(r'  - (delay: \d+(ns|us|ms|s)|set-control: \{part-id: (ds18b20|b1), control: '
                            r'(temperature|plugged|pressed), value: -?[\d.]+\}|write-serial: ".*")', s) for s in steps), steps
    assert "  - set-control: {part-id: ds18b20, control: temperature, value: -10.125}" in steps
    assert "  - set-control: {part-id: ds18b20, control: plugged, value: 0}" in steps
    assert any(s.startswith("  - write-serial: \"") for s in steps)
    assert steps[-1].startswith("  - delay: ")
    # The delays add up to the board time the page shows.
    units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}
    total = sum(int(m.group(1)) * units[m.group(2)] for m in
                (re.fullmatch(r"  - delay: (\d+)(ns|us|ms|s)", s) for s in steps) if m)
    assert abs(total - board_time(browser)) < 0.0015
    if scenario_runner_exists():
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"recorded-{board.port}.yaml")
        with open(path, "w") as f:
            f.write(yaml)
        replay = subprocess.run([SIM, "--scenario", path, os.environ["KELVANE_FIRMWARE_ELF"]], capture_output=True,
                                text=True, timeout=120)
        assert replay.stdout.replace("\r", "") == console_text(browser)  # the page's mirror drops the CRs


@pytest.mark.parametrize("image, args, ended, status", [
    (os.path.join(IMAGES, "runner_exit.elf"), [], "exited", 7),   # the image's own status
    (os.path.join(IMAGES, "runner_fault.elf"), [], "fault", 3),
    (FIRMWARE, ["--seconds", "0.5"], "deadline", 0),
])
def test_a_board_that_stops_is_still_shown_and_ctrl_c_gives_its_status(browser, image, args, ended, status):
    board = Board(image, *args)
    try:
        browser.get(board.url)
        wait_for(browser, lambda d: by_name(d, "Connection").text == f"the board stopped: {ended}")
        stopped_at = board_time(browser)
        time.sleep(0.3)
        assert board_time(browser) == stopped_at
    finally:
        assert board.stop() == status
