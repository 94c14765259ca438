"""The board's console (USART1 at 115200 8N1) as a test sees it: the text so far with the board
time of each byte, ``expect`` over it in board time, and bytes typed into the board."""

import re

from .errors import ExpectTimeout
from .units import picos, seconds

__all__ = ["Console", "Match"]

# The console's bytes as text: one character per byte, so that text positions are byte positions.
ENCODING = "latin-1"
# How much of the console an ExpectTimeout shows.
TAIL_LINES = 12


class Match:
    """An ``re.Match`` on the console's text, with ``time``: the board time (seconds) at which the
    byte completing the match had arrived (its stop bit's end).

    Everything else (``group``, ``groups``, ``groupdict``, ``start``, ``end``, ``span``, ``[n]``,
    ...) is the ``re.Match``'s; positions are positions in ``Console.text``.
    """

    def __init__(self, match, time):
        self.match = match
        self.time = time

    def __getattr__(self, name):
        return getattr(self.match, name)

    def __getitem__(self, group):
        return self.match[group]

    def __bool__(self):
        return True

    def __repr__(self):
        return f"<kelvane.Match {self.match.group(0)!r} at {self.time:.6f} s>"


class Console:
    """The console of a ``Board`` (``board.console``)."""

    def __init__(self, board):
        self._board = board
        self._session = board._session
        self._text = ""
        self._times = []  # board time (ps) of each byte of _text
        self._pos = 0  # where the next expect starts looking

    # --- What the board printed ---------------------------------------------------------------

    @property
    def text(self):
        """Everything the board has printed, decoded one character a byte (latin-1)."""
        self._sync()
        return self._text

    def times(self):
        """The board time (seconds) at which each byte of ``text`` had arrived."""
        self._sync()
        return [seconds(t) for t in self._times]

    def timestamped(self):
        """The text as ``kelvane-sim --timestamps`` prints it: each line after the board time of
        its first byte, in seconds (CR LF line ends shown as line breaks)."""
        self._sync()
        lines = []
        start = 0
        while start < len(self._text):
            end = self._text.find("\n", start)
            end = len(self._text) if end < 0 else end + 1
            line = self._text[start:end].replace("\r\n", "\n").rstrip("\n")
            lines.append(f"[{seconds(self._times[start]):12.6f}] {line}")
            start = end
        return "\n".join(lines)

    # --- Waiting for text ---------------------------------------------------------------------

    def expect(self, pattern, timeout=10.0):
        """Runs the board until ``pattern`` (a regular expression, str or compiled) matches the
        console's text after the previous match, and returns a ``Match`` whose ``time`` is that
        of the byte completing the match. When the board has to run for it, it stops at that
        byte: the board's time is then ``Match.time``.

        ``timeout`` is in board seconds; when it runs out, ``ExpectTimeout`` (an AssertionError)
        shows the console's last lines. A fault in the image raises ``BoardFault``.
        """
        regex = re.compile(pattern)
        deadline = self._session.now_ps() + picos(timeout)
        while True:
            self._sync()
            match = regex.search(self._text, self._pos)
            if match:
                self._pos = match.end()
                # An empty match is complete when it is looked for.
                completed = self._times[match.end() - 1] if match.end() > match.start() else self._session.now_ps()
                return Match(match, seconds(completed))
            if self._session.now_ps() >= deadline or self._board.exited:
                raise ExpectTimeout(self._timeout_message(regex.pattern, timeout))
            self._board._run(lambda: self._session.run_until_console(deadline))

    def expect_exact(self, text, timeout=10.0):
        """``expect`` for the literal ``text``."""
        return self.expect(re.escape(text), timeout)

    def skip(self):
        """Makes the next ``expect`` look only at text printed from now on."""
        self._sync()
        self._pos = len(self._text)

    # --- Typing -------------------------------------------------------------------------------

    def write(self, data):
        """Types ``data`` (bytes, or str encoded as latin-1) into the board's console input, one
        byte after the other at 115200 Bd from the board's current time."""
        if isinstance(data, str):
            data = data.encode(ENCODING)
        self._session.console_write(bytes(data))

    # --- For the board ------------------------------------------------------------------------

    def _sync(self):
        new, times = self._session.console_since(len(self._times))
        if new:
            self._text += new.decode(ENCODING)
            self._times += times

    def _restart(self):
        """After a restore: the text is the restored board's, expect looks after all of it."""
        self._text = ""
        self._times = []
        self._sync()
        self._pos = len(self._text)

    def _timeout_message(self, pattern, timeout):
        now = seconds(self._session.now_ps())
        why = f"; the image exited with status {self._board.exit_status}" if self._board.exited else ""
        tail = self.timestamped().split("\n")[-TAIL_LINES:] if self._text else ["(nothing printed)"]
        unmatched = self._text[self._pos :]
        return (
            f"no match for {pattern!r} within {timeout} s of board time (board at {now:.6f} s{why})\n"
            f"text since the last match: {unmatched[-200:]!r}\n"
            "the console's last lines:\n" + "\n".join(tail)
        )
