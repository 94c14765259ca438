"""The readings the firmware prints, as a user of the board sees them on the console."""

import pytest

import kelvane

# One line of the measurement cycle.
READING = r"(-?\d+\.\d|no sensor|read error)\r\n"


@pytest.fixture(scope="module")
def after_banner(kelvane_elf):
    """A board just after its banner, and its snapshot there: each case restores it."""
    board = kelvane.Board(kelvane_elf)
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    return board, board.snapshot()


@pytest.mark.parametrize("celsius, text", [
    (21.5, "21.5"),
    (25.0625, "25.0"),
    (0.0, "0.0"),
    (-0.0625, "-0.0"),
    (-0.5, "-0.5"),
    (-1.9375, "-1.9"),
    (-10.125, "-10.1"),
    (-55.0, "-55.0"),
    (85.0, "85.0"),
    (125.0, "125.0"),
])
def test_a_reading_is_the_temperature_truncated_to_tenths(after_banner, celsius, text):
    board, snapshot = after_banner
    board.restore(snapshot)
    board.sensor.temperature = celsius
    reading = board.console.expect(READING, timeout=2.0)
    assert reading.group(1) == text
    assert board.console.text.startswith("Hello 1wire" + text + "\r\n")


def test_expect_stops_the_board_at_the_byte_that_completes_the_match(board):
    banner = board.console.expect_exact("Hello 1wire", timeout=1.0)
    # The board stops at the first instruction boundary after the byte's stop bit.
    assert 0 <= board.time - banner.time < 1e-7
    assert 0.100 < banner.time < 0.105
    times = []
    for _ in range(3):
        reading = board.console.expect(READING, timeout=2.0)
        assert reading.group(1) == "21.5"
        assert 0 <= board.time - reading.time < 1e-7
        assert board.console.times()[reading.end() - 1] == reading.time
        times.append(reading.time)
    # A cycle: conversion request, 1 s wait, the scratchpad's read, the line, 100 ms pause.
    for earlier, later in zip(times, times[1:]):
        assert later - earlier == pytest.approx(1.113, abs=0.002)


@pytest.mark.board(temp=-10.125)
def test_the_mark_sets_the_boards_options(board):
    board.console.expect_exact("Hello 1wire-10.1\r\n", timeout=1.5)
    assert board.sensor.temperature == -10.125


def test_a_temperature_profile_is_followed_over_board_time(kelvane_elf, tmp_path):
    profile = tmp_path / "thaw.csv"
    profile.write_text("# seconds, celsius\n0, 2\n8, -3\n")
    board = kelvane.Board(kelvane_elf, temp_profile=profile)
    readings = [board.console.expect(READING, timeout=2.0).group(1) for _ in range(5)]
    assert readings == ["1.4", "0.7", "0.0", "-0.6", "-1.3"]
