"""On a failure, the console of every board the test made or used, as a section of its report."""

import pytest

from kelvane import board as board_module
from kelvane.board import Board

# A failing test's report shows this much of each console (the lines before are counted).
REPORT_LINES = 200

_made = []  # the boards made while the current test runs


def _remember(made):
    _made.append(made)


board_module.board_made_hooks.append(_remember)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    _made.clear()
    yield
    _made.clear()  # the boards may go as soon as the test is done with them


def boards_of(item):
    """The boards the test made (in its fixtures too) and those of its fixtures' values."""
    seen = {}
    for candidate in [*_made, *getattr(item, "funcargs", {}).values()]:
        if isinstance(candidate, Board):
            seen.setdefault(id(candidate), candidate)
    return list(seen.values())


def console_section(made):
    lines = made.console.timestamped().split("\n") if made.console.text else ["(nothing printed)"]
    left_out = len(lines) - REPORT_LINES
    if left_out > 0:
        lines = [f"({left_out} earlier lines left out)"] + lines[-REPORT_LINES:]
    head = [f"image: {made.elf}", f"board time: {made.time:.6f} s"]
    if made.options:
        head.append("options: " + ", ".join(f"{k}={v!r}" for k, v in made.options.items()))
    if made.vcd:
        head.append(f"vcd: {made.vcd}")
    head += [f"finding: {f}" for f in made.findings[:20]]
    return "\n".join(head + [""] + lines)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    boards = boards_of(item)
    for number, made in enumerate(boards, 1):
        name = "kelvane board console" + (f" {number}" if len(boards) > 1 else "")
        report.sections.append((f"{name} ({report.when})", console_section(made)))
