"""The firmware's variables and the core, read and written as a debug probe does."""

import pytest

READING = r"(-?\d+\.\d|no sensor|read error)\r\n"

FLASH = range(0x0800_0000, 0x0801_0000)
SRAM = range(0x2000_0000, 0x2000_2000)


def test_the_tick_counts_the_delay_down_once_a_millisecond(board):
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    board.run_for(0.1)  # inside the conversion's 1000 ms wait
    delay = board.symbol("TimingDelay")
    assert delay in SRAM
    before = board.read_u32(delay)
    assert 800 < before < 1000
    board.run_for(0.25)
    assert before - board.read_u32(delay) == 250


def test_a_longer_wait_written_into_the_delay_delays_the_reading(board):
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    board.run_for(0.1)
    written_at = board.time
    board.write_u32(board.symbol("TimingDelay"), 3000)
    reading = board.console.expect(READING, timeout=5.0)
    assert reading.group(1) == "21.5"
    # What is left after the wait: the scratchpad's read and the line's bytes, a few ms.
    assert 3.0 < reading.time - written_at < 3.02


def test_registers_show_the_core_in_the_firmware(board):
    board.run_for(0.5)
    registers = board.registers
    assert set(registers) == {f"r{n}" for n in range(13)} | {"sp", "lr", "pc", "xpsr", "msp", "psp",
                                                               "primask", "control"}
    assert registers["pc"] in FLASH
    assert registers["sp"] in SRAM and registers["sp"] == registers["msp"]
    assert registers["xpsr"] & (1 << 24)  # Thumb state


def test_a_functions_symbol_is_its_address_without_the_thumb_bit(board):
    delay_ms = board.symbol("Delay_mS")
    assert delay_ms in FLASH and delay_ms % 2 == 0
    assert board.read(delay_ms, 2) != b"\xff\xff"
