"""The virtual board running a firmware image, driven from Python."""

import os
import struct

import _kelvane

from .console import Console
from .errors import BoardFault, Timeout
from .units import PS_PER_SECOND, picos, seconds

__all__ = ["Board", "Sensor", "Button", "Snapshot"]

# Called with each Board made (the pytest plugin lists them to show their consoles on failure).
board_made_hooks = []


def _format_time(ps):
    return f"{ps // PS_PER_SECOND}.{ps % PS_PER_SECOND:012d} s"


class Snapshot:
    """The board at one moment: restoring it (``Board.restore``) makes the board continue exactly as
    it did from there. It holds the image's path, the options and every action made on the board,
    so it is small; ``save`` writes it to a text file."""

    def __init__(self, native):
        self._native = native

    @property
    def time(self):
        """Board time (seconds) when it was taken."""
        return seconds(self._native.time_ps)

    @property
    def cycles(self):
        return self._native.cycles

    @property
    def image_path(self):
        return self._native.image_path

    def save(self, path):
        """Writes the snapshot to ``path``; SnapshotError when it cannot."""
        self._native.save(os.fspath(path))

    @classmethod
    def load(cls, path):
        """Reads a snapshot file; SnapshotError when it is unreadable or malformed."""
        return cls(_kelvane.Snapshot.load(os.fspath(path)))

    def __repr__(self):
        return f"<kelvane.Snapshot of {self.image_path} at {self.time:.6f} s>"


class Sensor:
    """The DS18B20 on the 1-Wire line (``board.sensor``)."""

    def __init__(self, session):
        self._session = session

    @property
    def temperature(self):
        """What the sensor measures, in degrees Celsius; setting it (-55 to 125, else ValueError)
        takes effect at the board's current time."""
        return self._session.temperature()

    @temperature.setter
    def temperature(self, celsius):
        self._session.set_temperature(float(celsius))

    def unplug(self):
        self._session.unplug_sensor()

    def plug(self):
        """Connects the sensor; it powers up afresh."""
        self._session.plug_sensor()

    @property
    def plugged(self):
        return self._session.sensor_plugged()


class Button:
    """The user button B1 on PA0 (``board.button``)."""

    def __init__(self, session):
        self._session = session

    def press(self, ms=200):
        """Presses B1 now and lets it go ``ms`` milliseconds of board time later (the board does
        not run here)."""
        self._session.press_button(picos(ms / 1000))

    def hold(self):
        self._session.set_button(True)

    def release(self):
        self._session.set_button(False)


class Board:
    """The STM32F0DISCOVERY board with a DS18B20 on PA2 and a console terminal on USART1, running
    the firmware ELF at ``elf``. The options are kelvane-sim's:

    ``temp=21.5`` (degrees C, -55 to 125) or ``temp_profile=PATH`` (CSV of "seconds, celsius"),
    ``sensor=True``, ``unplug_at=[s, ...]``, ``plug_at=[s, ...]``, ``presence_high_us=30``,
    ``presence_low_us=120``, ``bit_error_rate=0.0``, ``seed=1``, ``hse_fail=False``,
    ``hse_fail_at=None`` (s), ``boot="flash"`` or ``"system"``, ``fast_forward=True``,
    ``strict=False``, ``console_input=b""``, ``flood=False``, ``analog={"PA1": 1.65, ...}`` and
    ``vcd=PATH`` (a waveform of the run, written until ``close()`` or the first ``restore``).

    An unknown option or a value out of range is a ValueError, a missing or malformed ELF an
    ImageError. The board starts at power-on, board time 0; it runs only inside ``run_for``,
    ``run_until``, ``console.expect`` and ``wait_pin``, without holding the GIL (boards in threads
    run side by side). A HardFault or lockup in the image ends the run with BoardFault.
    """

    def __init__(self, elf, **options):
        self.elf = os.fspath(elf)
        self.options = options
        paths = {name: os.fspath(options[name]) for name in ("vcd", "temp_profile") if options.get(name) is not None}
        options = dict(options, **paths)
        self._attach(_kelvane.Session(self.elf, options))

    @classmethod
    def load_snapshot(cls, path):
        """A board made from a snapshot file (``save_snapshot``): the image and options it names,
        brought to the snapshot's moment. ImageError when the image is gone, SnapshotError when
        the file is unreadable or the image has changed since."""
        native = _kelvane.Snapshot.load(os.fspath(path))
        board = cls.__new__(cls)
        board.elf = native.image_path
        board.options = {}
        board._attach(_kelvane.Session(native))
        return board

    def _attach(self, session):
        self._session = session
        self.console = Console(self)
        self.console._restart()
        self.sensor = Sensor(session)
        self.button = Button(session)
        for hook in board_made_hooks:
            hook(self)

    # --- Time ---------------------------------------------------------------------------------

    @property
    def time(self):
        """Board time in seconds."""
        return seconds(self._session.now_ps())

    @property
    def cycles(self):
        """Core clock cycles since power-on."""
        return self._session.cycles()

    @property
    def speed(self):
        """Pacing: 0 (the default) runs as fast as the host can, 1 in step with the wall clock."""
        return self._session.speed

    @speed.setter
    def speed(self, factor):
        self._session.speed = float(factor)

    def run_for(self, secs):
        """Runs exactly ``secs`` seconds of board time (less if the image exits)."""
        self._run_to(self._session.now_ps() + picos(secs))

    def run_until(self, time):
        """Runs to board time ``time`` (seconds since power-on); nothing when the board is there
        already."""
        self._run_to(picos(time))

    def _run_to(self, deadline):
        if deadline > self._session.now_ps():
            self._run(lambda: self._session.run_until(deadline))

    @property
    def exited(self):
        """Whether the image exited through semihosting (see ``exit_status``)."""
        return self._session.exited()

    @property
    def exit_status(self):
        return self._session.exit_status() if self.exited else None

    # --- Pins and the Discovery board ---------------------------------------------------------

    def pin(self, name):
        """The level of the pin's net, 0 or 1 ("PC8", "pa0"); ValueError for a pin the package
        does not have."""
        return int(self._session.pin(name))

    def wait_pin(self, name, level, timeout=10.0):
        """Runs until the pin's net is at ``level`` (0 or 1) and returns the board time (seconds);
        at once when it is there already. kelvane.Timeout when ``timeout`` board seconds pass."""
        deadline = self._session.now_ps() + picos(timeout)
        end = self._run(lambda: self._session.run_until_pin(deadline, name, bool(level)))
        if end != "condition":
            raise Timeout(f"{name} did not go to {int(bool(level))} within {timeout} s of board time "
                          f"(board at {self.time:.6f} s, {end})")
        return self.time

    @property
    def leds(self):
        """{"LD3": lit, "LD4": lit}: LD3 (green) on PC9, LD4 (blue) on PC8."""
        return dict(self._session.leds())

    def analog(self, pin, volts):
        """Puts a voltage source of ``volts`` (0 to 3.3) on the pin from now on, for the ADC."""
        self._session.set_analog(pin, float(volts))

    # --- Memory and the core ------------------------------------------------------------------

    def symbol(self, name):
        """The address an ELF symbol names (a function's without its Thumb bit); ValueError when
        the image has no such symbol."""
        address = self._session.symbol(name)
        if address is None:
            raise ValueError(f"{self.elf} has no symbol {name!r}")
        return address

    def read(self, address, length):
        """``length`` bytes from ``address`` as a debug probe reads them (reading a peripheral's
        register acts on it as the core's read would). ValueError when something in the range
        does not answer."""
        data = self._session.read_memory(address, length)
        if len(data) < length:
            raise ValueError(f"nothing answers at 0x{address + len(data):08X} (reading {length} bytes from 0x{address:08X})")
        return data

    def read_u32(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def write(self, address, data):
        """Writes ``data`` through the bus as a debug probe does (flash is programmed). ValueError
        when something in the range does not answer; the bytes before it may have been written."""
        if not self._session.write_memory(address, bytes(data)):
            raise ValueError(f"nothing answers in 0x{address:08X}..0x{address + len(data) - 1:08X} (writing {len(data)} bytes)")

    def write_u32(self, address, value):
        self.write(address, struct.pack("<I", value))

    @property
    def registers(self):
        """The core's registers: r0..r12, sp, lr, pc, xpsr, msp, psp, primask, control."""
        return self._session.registers()

    # --- Findings -----------------------------------------------------------------------------

    @property
    def findings(self):
        """What ``strict=True`` reports (unclocked accesses, bus errors, ...) and faults so far, as
        kelvane-sim prints them: "KIND at TIME, pc=0x...: what"."""
        return [f"{kind} at {_format_time(t)}, pc=0x{pc:08X}: {message}"
                for kind, t, pc, message in self._session.findings()]

    # --- Snapshots ----------------------------------------------------------------------------

    def snapshot(self):
        return Snapshot(self._session.snapshot())

    def restore(self, snapshot):
        """Puts the board back to the snapshot (of this board, or of one with the same image and
        options). The console's text is then the snapshot's and the next ``expect`` looks after
        all of it. A VCD being written ends here."""
        self._session.restore(snapshot._native)
        self.console._restart()

    def save_snapshot(self, path):
        self.snapshot().save(path)

    # --- The end ------------------------------------------------------------------------------

    @property
    def vcd(self):
        """The VCD's path, when one is being or was written."""
        return self._session.vcd_path() or None

    def close(self):
        """Finishes the VCD; the board can still be asked and run."""
        self._session.close_trace()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<kelvane.Board {self.elf} at {self.time:.6f} s>"

    def _run(self, run):
        """Makes a run of the session; raises BoardFault when it ended in one."""
        end, _ = run()
        if end == "fault":
            fault = self._session.fault()
            if fault is None:
                raise BoardFault("fault", self.time, "the core stopped", self.registers)
            kind, t, message, registers = fault
            raise BoardFault(kind, seconds(t), message, registers)
        return end
