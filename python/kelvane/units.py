"""Board time: seconds (float) in the package, whole picoseconds in the session layer."""

PS_PER_SECOND = 10**12


def picos(secs):
    """Seconds of board time as picoseconds; negative or non-finite durations are a ValueError."""
    value = float(secs)
    if not value >= 0 or value == float("inf"):
        raise ValueError(f"{secs!r} is not a duration in seconds (a number from 0 up)")
    return round(value * PS_PER_SECOND)


def seconds(ps):
    return ps / PS_PER_SECOND
