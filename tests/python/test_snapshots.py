"""Snapshots: a board restored, or made from a snapshot file, continues exactly as it did."""

import kelvane

READING = r"(-?\d+\.\d|no sensor|read error)\r\n"


def run_and_record(board, seconds):
    start = len(board.console.text)
    board.run_for(seconds)
    return board.console.text[start:], board.console.times()[start:]


def test_a_board_from_a_snapshot_file_continues_as_the_original(kelvane_elf, tmp_path):
    board = kelvane.Board(kelvane_elf)
    board.run_for(0.5)
    board.sensor.temperature = -5.0
    board.button.press(ms=20)
    board.console.write(b"abc\r")
    board.console.expect(READING, timeout=2.0)
    board.run_for(0.3)
    path = tmp_path / "board.snapshot"
    board.save_snapshot(path)

    loaded = kelvane.Board.load_snapshot(path)
    assert loaded.time == board.time and loaded.cycles == board.cycles
    assert loaded.console.text == board.console.text
    assert loaded.sensor.temperature == -5.0
    assert loaded.elf == str(kelvane_elf)
    assert run_and_record(loaded, 3.0) == run_and_record(board, 3.0)
    assert "-5.0\r\n" in loaded.console.text
    assert loaded.registers == board.registers


def test_restoring_takes_back_what_came_after_the_snapshot(board):
    board.console.expect(READING, timeout=2.0)
    snapshot = board.snapshot()
    text_then = board.console.text
    assert snapshot.time == board.time

    board.sensor.unplug()
    first = run_and_record(board, 2.5)
    assert "no sensor" in first[0]

    board.restore(snapshot)
    assert board.time == snapshot.time and board.cycles == snapshot.cycles
    assert board.console.text == text_then
    assert board.sensor.plugged
    again = run_and_record(board, 2.5)
    assert "no sensor" not in again[0] and "21.5" in again[0]
    # The same board later in time, restored a second time: the same run as the first time.
    board.restore(snapshot)
    board.sensor.unplug()
    assert run_and_record(board, 2.5) == first


def test_expect_after_a_restore_looks_at_what_comes_after_the_snapshot(board):
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    snapshot = board.snapshot()
    board.console.expect(READING, timeout=2.0)
    board.restore(snapshot)
    reading = board.console.expect(READING, timeout=2.0)
    assert reading.start() == len("Hello 1wire")
