"""The pytest plugin: the board fixture and its mark, the console in a failure's report, and
runs spread over processes by pytest-xdist."""

import os
from pathlib import Path

import _kelvane

import kelvane

PACKAGE_PATH = os.pathsep.join({str(Path(kelvane.__file__).parent.parent), str(Path(_kelvane.__file__).parent)})

FAILING = """
import pytest

@pytest.mark.board(temp=-10.125, vcd=True)
def test_reading(board):
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    board.console.expect_exact("-10.2", timeout=2.0)
"""

PASSING = """
import pytest

@pytest.mark.parametrize("temp, text", [(1.0, "1.0"), (-2.0, "-2.0"), (3.5, "3.5"), (-4.5, "-4.5")])
def test_reading(kelvane_elf, temp, text):
    import kelvane
    board = kelvane.Board(kelvane_elf, temp=temp)
    board.console.expect_exact("Hello 1wire" + text + "\\r\\n", timeout=1.5)
"""


def run_pytest(pytester, kelvane_elf, monkeypatch, *args):
    monkeypatch.setenv("PYTHONPATH", PACKAGE_PATH)
    # --kelvane-elf=PATH in one word: pytest takes a separate path argument for one of the paths it
    # finds its rootdir and ini file from.
    return pytester.runpytest_subprocess("-p", "kelvane.pytest_plugin", f"--kelvane-elf={kelvane_elf}", *args)


def test_a_failure_shows_the_console_with_board_times_and_the_vcd(pytester, kelvane_elf, monkeypatch):
    pytester.makepyfile(test_failing=FAILING)
    result = run_pytest(pytester, kelvane_elf, monkeypatch)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines([
        "*ExpectTimeout: no match for '\\\\-10\\\\.2' within 2.0 s of board time*",
        "*- kelvane board console (call) -*",
        f"image: {kelvane_elf}",
        "board time: 2.10*",
        "options: temp=-10.125, vcd=*",
        "vcd: */board.vcd",
        "",
        "[[]    0.102308] Hello 1wire-10.1",  # ([[] is fnmatch's literal [)
    ])
    vcd = next(Path(line[len("vcd: "):]) for line in result.outlines if line.startswith("vcd: "))
    assert "$enddefinitions" in vcd.read_text()  # finished when the fixture closed the board


def test_an_unbuilt_image_fails_the_fixture_with_what_to_do(pytester, monkeypatch):
    pytester.makepyfile(test_one="def test_one(board):\n    pass\n")
    result = run_pytest(pytester, "no/such.elf", monkeypatch)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*no firmware image at */no/such.elf: build it (make firmware) or name one with --kelvane-elf*"])


def test_boards_run_in_xdist_workers(pytester, kelvane_elf, monkeypatch):
    pytester.makepyfile(test_passing=PASSING)
    result = run_pytest(pytester, kelvane_elf, monkeypatch, "-n", "2")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines(["gw0 [[]4] / gw1 [[]4]"])
