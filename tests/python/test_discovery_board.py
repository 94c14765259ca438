"""The Discovery board's LEDs and user button, and the ADC's pins, with small test images."""

import pytest

import kelvane


def test_ld3_blinks_at_two_hertz(test_image):
    board = kelvane.Board(test_image("discovery_demo"))
    lit = board.wait_pin("PC9", 1, timeout=1.0)
    assert board.leds["LD3"] and board.pin("PC9") == 1
    dark = board.wait_pin("PC9", 0, timeout=1.0)
    assert not board.leds["LD3"]
    assert dark - lit == pytest.approx(0.25, abs=1e-5)
    assert board.wait_pin("PC9", 0, timeout=1.0) == dark  # already there: no run


def test_each_press_of_b1_toggles_ld4(test_image):
    board = kelvane.Board(test_image("discovery_demo"))
    board.run_for(0.1)
    assert board.leds == {"LD3": False, "LD4": False}
    for lit in (True, False, True):
        board.button.press(ms=50)
        board.run_for(0.01)
        assert board.pin("PA0") == 1
        assert board.leds["LD4"] is lit
        board.run_for(0.1)
        assert board.pin("PA0") == 0
        assert board.leds["LD4"] is lit  # the release is no rising edge


def test_b1_held_and_released(test_image):
    board = kelvane.Board(test_image("discovery_demo"))
    board.run_for(0.1)
    board.button.hold()
    assert board.wait_pin("PC8", 1, timeout=0.01) < 0.1 + 1e-4
    board.run_for(0.5)
    board.button.release()
    board.run_for(0.01)
    assert board.pin("PA0") == 0 and board.leds["LD4"]


def test_a_pin_that_never_changes_times_out_in_board_time(test_image):
    board = kelvane.Board(test_image("discovery_demo"))
    with pytest.raises(kelvane.Timeout, match="PC8 did not go to 1 within 0.5 s"):
        board.wait_pin("PC8", 1, timeout=0.5)
    assert board.time == pytest.approx(0.5, abs=1e-6)


def samples(board):
    """The first scan of adc_scan_dma's buffer: (PA1, PA4) codes."""
    first = board.read_u32(board.symbol("samples"))
    return first & 0xFFFF, first >> 16


def test_analog_sources_are_what_the_adc_converts(test_image):
    board = kelvane.Board(test_image("adc_scan_dma"), analog={"PA1": 1.0, "pa4": 2.5})
    board.run_for(1.0)
    assert board.exited and board.exit_status == 0
    assert samples(board) == (1241, 3102)  # 4095 * V / 3.3, rounded


def test_an_analog_source_set_while_the_board_runs(test_image):
    board = kelvane.Board(test_image("adc_scan_dma"))
    board.analog("PA1", 3.3)
    board.analog("PA4", 0.5)
    board.run_for(1.0)
    assert samples(board) == (4095, 620)
