"""expect's timeout is board time; the failure shows the console's tail."""

import re

import pytest

import kelvane


def test_an_expect_that_never_matches_times_out_in_board_time(board):
    with pytest.raises(kelvane.ExpectTimeout) as timeout:
        board.console.expect(r"overheat", timeout=30.0)
    assert board.time == pytest.approx(30.0, abs=1e-6)  # to the instruction
    assert isinstance(timeout.value, AssertionError)
    message = str(timeout.value)
    assert "no match for 'overheat' within 30.0 s of board time" in message
    # The tail: the last lines with their board times, the banner's line gone past twelve lines.
    assert message.endswith("\n" + board.console.timestamped().split("\n")[-1])
    assert re.search(r"\n\[ +28\.\d{6}\] 21\.5$", message)
    assert "Hello 1wire" not in message.split("the console's last lines:")[1]


def test_expect_matches_only_after_the_previous_match(board):
    board.console.expect_exact("21.5", timeout=1.5)
    second = board.console.expect(r"(21)\.5\r\n", timeout=1.5)
    assert second.start() > len("Hello 1wire")
    assert second.group(1) == "21" and second[0] == "21.5\r\n" and second.span() == (second.start(), second.end())
    board.run_for(0.5)
    board.console.skip()
    with pytest.raises(kelvane.ExpectTimeout, match="text since the last match: ''"):
        board.console.expect_exact("21.5", timeout=0.5)


def test_an_exited_image_ends_the_wait_at_once(test_image):
    board = kelvane.Board(test_image("adc_scan_dma"))
    with pytest.raises(kelvane.ExpectTimeout, match="the image exited with status 0"):
        board.console.expect("anything", timeout=100.0)
    assert board.time < 1.0
