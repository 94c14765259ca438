"""Bad input gets an exception that says what is wrong, never a crash."""

import re

import pytest

import kelvane


@pytest.mark.parametrize("elf, message", [
    ("no/such/image.elf", "no/such/image.elf"),
    (__file__, "test_errors.py"),
])
def test_an_image_that_is_missing_or_no_elf_is_an_image_error(elf, message):
    with pytest.raises(kelvane.ImageError, match=re.escape(message)):
        kelvane.Board(elf)


@pytest.mark.parametrize("options, error, message", [
    ({"tmep": 20}, ValueError, "unknown option 'tmep'"),
    ({"temp": 126}, ValueError, "'temp': 126 is outside -55 to 125"),
    ({"temp": "warm"}, TypeError, "'temp' takes a number, not str"),
    ({"temp": 20, "temp_profile": "room.csv"}, ValueError, "exclude each other"),
    ({"temp_profile": "no/such.csv"}, ValueError, "no/such.csv"),
    ({"bit_error_rate": 1.5}, ValueError, "'bit_error_rate': 1.5 is outside 0 to 1"),
    ({"boot": "usb"}, ValueError, "'boot': 'usb'"),
    ({"sensor": 1}, TypeError, "'sensor' takes True or False"),
    ({"seed": -1}, TypeError, "'seed' takes a whole number"),
    ({"unplug_at": [1, -2]}, ValueError, "'unplug_at': -2"),
    ({"analog": {"PZ9": 1.0}}, ValueError, "'PZ9' is not a pin"),
    ({"analog": {"PA1": 3.4}}, ValueError, "'analog PA1': 3.4 is outside 0 to 3.3"),
    ({"vcd": "no/such/dir/wave.vcd"}, FileNotFoundError, "no/such/dir/wave.vcd"),
])
def test_a_bad_option_says_which_and_why(kelvane_elf, options, error, message):
    with pytest.raises(error, match=re.escape(message)):
        kelvane.Board(kelvane_elf, **options)


@pytest.mark.parametrize("action, message", [
    (lambda b: b.pin("PZ3"), "PZ3"),
    (lambda b: b.pin("PA16"), "PA16"),
    (lambda b: b.wait_pin("PB99", 1, timeout=0.1), "PB99"),
    (lambda b: b.analog("PA1", 3.5), "3.5"),
    (lambda b: b.analog("PQ1", 1.0), "PQ1"),
    (lambda b: setattr(b.sensor, "temperature", 125.5), "125.5"),
    (lambda b: setattr(b.sensor, "temperature", -56), "-56"),
    (lambda b: b.symbol("no_such_symbol"), "no symbol 'no_such_symbol'"),
    (lambda b: b.read(0x6000_0000, 4), "nothing answers at 0x60000000"),
    (lambda b: b.read(0x2000_1FFE, 4), "nothing answers at 0x20002000"),
    (lambda b: b.write(0xA000_0000, b"\x01"), "nothing answers in 0xA0000000"),
    (lambda b: b.run_for(-1), "-1 is not a duration"),
    (lambda b: b.console.expect("x", timeout=float("nan")), "nan is not a duration"),
])
def test_a_bad_request_to_a_running_board_is_a_value_error(board, action, message):
    board.run_for(0.2)
    with pytest.raises(ValueError, match=re.escape(message)):
        action(board)
    board.console.expect_exact("Hello 1wire21.5\r\n", timeout=2.0)  # and the board goes on


@pytest.mark.parametrize("content", ["", "kelvane-snapshot 999\n", "kelvane-snapshot 1\ntime banana\n"])
def test_a_snapshot_file_that_cannot_be_used_is_a_snapshot_error(tmp_path, content):
    path = tmp_path / "board.snapshot"
    path.write_text(content)
    with pytest.raises(kelvane.SnapshotError):
        kelvane.Board.load_snapshot(path)


def test_a_missing_snapshot_file_is_a_snapshot_error(tmp_path):
    with pytest.raises(kelvane.SnapshotError, match="absent.snapshot"):
        kelvane.Board.load_snapshot(tmp_path / "absent.snapshot")


# A HardFault's handler (a spin) gets 100 ms of board time to exit; a lockup ends the run at once.
@pytest.mark.parametrize("image, run_ends_by", [("runner_fault", 0.101), ("runner_lockup", 0.001)])
def test_a_fault_in_the_image_stops_the_run_with_the_cores_registers(test_image, image, run_ends_by):
    board = kelvane.Board(test_image(image))
    with pytest.raises(kelvane.BoardFault) as fault:
        board.run_for(1.0)
    assert fault.value.kind == "HardFault"  # the first fault, taken at the undefined instruction
    assert fault.value.time < 1e-3
    assert fault.value.registers["pc"] in range(0x0800_0000, 0x0801_0000)
    assert "HardFault" in str(fault.value) and "pc=0x0800" in str(fault.value)
    assert run_ends_by - 0.001 < board.time < run_ends_by
