"""Boards in threads run side by side (the GIL is released while a board runs) and each keeps to
its own options: the same bytes at the same board times as the board alone."""

import threading

import pytest

import kelvane


def readings(elf, temp, out):
    board = kelvane.Board(elf, temp=temp)
    board.run_for(6.0)
    out[temp] = (board.console.text, board.console.times())


def test_two_boards_in_threads_run_as_each_would_alone(kelvane_elf):
    results = {}
    threads = [threading.Thread(target=readings, args=(kelvane_elf, temp, results)) for temp in (-7.5, 30.25)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    alone = {}
    for temp in (-7.5, 30.25):
        readings(kelvane_elf, temp, alone)
    assert results == alone
    assert results[-7.5][0].startswith("Hello 1wire-7.5\r\n-7.5\r\n")
    assert results[30.25][0].startswith("Hello 1wire30.2\r\n30.2\r\n")


def test_python_runs_while_a_board_runs_in_another_thread(kelvane_elf):
    board = kelvane.Board(kelvane_elf)
    started = threading.Event()

    def run():
        started.set()
        board.run_for(3600.0)

    thread = threading.Thread(target=run)
    thread.start()
    started.wait()
    # Holding the GIL for its run, the board would keep this loop from starting until it ended.
    turns = 0
    while thread.is_alive():
        turns += 1
    thread.join()
    assert turns > 0
    assert board.time == pytest.approx(3600.0, abs=1e-6)
