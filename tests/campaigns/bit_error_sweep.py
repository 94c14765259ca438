"""The bit-error campaign's test: 30 s of readings on a board with bit errors, each line classed as the
right value, "read error" or wrong. A wrong value fails the case."""

import math

SECONDS = 30.0


def expected_text(celsius):
    """The board's text for a temperature: the sensor's 1/16 degC steps, truncated to tenths."""
    sixteenths = round(celsius * 16)
    tenths = math.trunc(sixteenths * 10 / 16)
    sign = "-" if sixteenths < 0 else ""
    return f"{sign}{abs(tenths) // 10}.{abs(tenths) % 10}"


def classify_lines(board):
    board.run_for(SECONDS)
    lines = board.console.text.split("\r\n")[:-1]  # complete lines only
    lines[0] = lines[0].removeprefix("Hello 1wire")
    expected = expected_text(board.sensor.temperature)
    right = sum(line == expected for line in lines)
    read_error = sum(line == "read error" for line in lines)
    wrong = len(lines) - right - read_error
    assert wrong == 0, f"{wrong} wrong line(s) of {len(lines)}: {[l for l in lines if l not in (expected, 'read error')]}"
    return {"right": right, "read_error": read_error, "wrong": wrong}
