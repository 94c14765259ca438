"""Scenario files (tests/scenarios/*.yaml) run from Python: the same loader and runner as
``kelvane-sim --scenario``, so a file gives the same result from either.

    result = kelvane.run_scenario("tests/scenarios/negative.yaml", "build/firmware/kelvane.elf")
    result.passed, result.failed_step, result.board_time, result.records
"""

import os
from dataclasses import dataclass, field

import _kelvane

from .errors import ScenarioError

__all__ = ["ScenarioResult", "ScenarioError", "run_scenario", "load_scenario"]


@dataclass
class ScenarioResult:
    passed: bool
    failed_step: object      # the failed step's number, from 1; None when every step passed
    failed_line: object      # its line in the file
    message: str             # why it failed: the step, its line, the board time, the console's tail
    board_time: float        # seconds of board time when the run ended
    records: dict = field(default_factory=dict)   # record steps' values by name, in step order
    console: str = ""        # every console byte (as Latin-1 text)


def _result(native):
    return ScenarioResult(passed=native["passed"], failed_step=native["failed_step"],
                          failed_line=native["failed_line"], message=native["message"],
                          board_time=native["board_time_ps"] / 1e12, records=dict(native["records"]),
                          console=native["console"].decode("latin-1"))


def load_scenario(path, params=None):
    """Checks a scenario file whole; ScenarioError (a ValueError) names the line and column at fault.
    Returns the scenario's name, image (or None) and step count."""
    path = os.fspath(path)
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    return _kelvane.scenario_info(text, path, {k: str(v) for k, v in (params or {}).items()})


def check_scenario_text(text, name, params):
    _kelvane.scenario_info(text, name, params)


def run_scenario_text(text, name, image, params=None):
    return _result(_kelvane.run_scenario(text, name, os.fspath(image), dict(params or {})))


def run_scenario(path, image=None, params=None):
    """Runs a scenario file on a board of `image` (default: the image the file names). `params`
    fill its "{name}" fields and override its board options. Returns a ScenarioResult."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    texts = {k: str(v) for k, v in (params or {}).items()}
    if image is None:
        image = _kelvane.scenario_info(text, path, texts)["image"]
        if not image:
            raise ScenarioError(f"{path}: names no image; give one")
    return run_scenario_text(text, path, image, texts)


def is_board_option(name):
    return _kelvane.scenario_is_board_option(name)


def board_option_names():
    return list(_kelvane.scenario_board_option_names())
