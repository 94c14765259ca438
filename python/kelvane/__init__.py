"""kelvane: the virtual kelvane board (STM32F051 Discovery board, DS18B20, console) from Python.

    import kelvane
    board = kelvane.Board("build/firmware/kelvane.elf", temp=-10.125)
    board.console.expect_exact("Hello 1wire", timeout=1.0)
    m = board.console.expect(r"(-?\\d+\\.\\d)\\r\\n", timeout=3.0)
    print(m.group(1), m.time)   # -10.1 at 1.2 s of board time

Board times are in seconds of board time; the board runs only when asked to.
"""

from .board import Board, Button, Sensor, Snapshot
from .console import Console, Match
from .errors import BoardFault, ExpectTimeout, ImageError, ScenarioError, SnapshotError, Timeout
from .scenario import ScenarioResult, run_scenario

__all__ = [
    "Board", "Button", "Sensor", "Snapshot", "Console", "Match",
    "BoardFault", "ExpectTimeout", "ImageError", "ScenarioError", "SnapshotError", "Timeout",
    "ScenarioResult", "run_scenario",
]
