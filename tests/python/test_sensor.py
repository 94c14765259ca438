"""The board without its sensor, with one that comes and goes, and with corrupted reads."""

import pytest

import kelvane

READING = r"(-?\d+\.\d|no sensor|read error)\r\n"


def readings(board, count):
    return [board.console.expect(READING, timeout=2.0).group(1) for _ in range(count)]


@pytest.mark.board(sensor=False)
def test_without_a_sensor_every_cycle_says_so(board):
    assert not board.sensor.plugged
    board.console.expect_exact("Hello 1wireno sensor\r\n", timeout=1.5)
    assert readings(board, 2) == ["no sensor", "no sensor"]


def test_a_sensor_plugged_in_mid_cycle_never_shows_its_power_up_value(board):
    assert readings(board, 2) == ["21.5", "21.5"]
    board.run_until(2.5)
    board.sensor.unplug()
    assert not board.sensor.plugged
    assert readings(board, 2) == ["no sensor", "no sensor"]
    board.run_until(5.0)
    board.sensor.plug()
    assert board.sensor.plugged
    # The cycle under way missed the conversion request: it says so rather than print 85.0.
    assert readings(board, 2) == ["no sensor", "21.5"]


def test_a_sensor_plugged_into_a_board_built_without_one_is_read(kelvane_elf):
    board = kelvane.Board(kelvane_elf, sensor=False, temp=-3.5)
    assert readings(board, 1) == ["no sensor"]
    board.sensor.plug()
    assert readings(board, 3)[-1] == "-3.5"


@pytest.mark.board(bit_error_rate=0.01, seed=3)
def test_corrupted_reads_are_caught_by_the_crc(board):
    assert readings(board, 3) == ["21.5", "read error", "read error"]

