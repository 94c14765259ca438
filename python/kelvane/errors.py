"""The exceptions the package raises.

Bad input is a ``ValueError`` (an unknown option, pin or symbol, a value out of range, an address
nothing answers at) or a ``TypeError`` (a value of the wrong type); the classes here are the rest.
"""

from _kelvane import ImageError, ScenarioError, SnapshotError

__all__ = ["ImageError", "ScenarioError", "SnapshotError", "BoardFault", "Timeout", "ExpectTimeout"]

ImageError.__doc__ = "The firmware image is missing or is no ARM executable for the chip's memory map."
ScenarioError.__doc__ = "A scenario file that cannot run: the message names its line and column (a ValueError)."
SnapshotError.__doc__ = "A snapshot file cannot be read or written, or does not fit the board or its image."


class BoardFault(Exception):
    """The image took a HardFault (and did not exit through semihosting within the grace the board
    gives its handler) or locked the core up.

    ``kind`` is "HardFault" or "lockup", ``time`` the board time in seconds, ``registers`` the
    core's registers when the fault was taken (as ``Board.registers`` names them).
    """

    def __init__(self, kind, time, message, registers):
        self.kind = kind
        self.time = time
        self.message = message
        self.registers = registers
        regs = " ".join(f"{name}=0x{registers[name]:08X}" for name in ("pc", "lr", "sp", "xpsr"))
        super().__init__(f"{kind} at {time:.6f} s: {message} ({regs})")


class Timeout(AssertionError):
    """A wait for something on the board (a pin's level, console text) ran out of board time.

    An AssertionError, so that pytest shows it as a failed expectation.
    """


class ExpectTimeout(Timeout):
    """``Console.expect`` found no match within its timeout; the message shows the console's tail."""
