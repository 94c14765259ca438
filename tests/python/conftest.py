"""The firmware tested through the kelvane package. Run from the repository's root:

    /usr/bin/python3 -m pytest            (after make sim; ctest runs it as python.pytest)
"""

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# The package and its extension as the host build leaves them, unless PYTHONPATH names them.
try:
    import _kelvane  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build/host/python"))

pytest_plugins = ["kelvane.pytest_plugin", "pytester"]


@pytest.fixture(scope="session")
def test_image():
    """The path of a small ARM test image (tests/images/NAME.c or .S, built by the host build)."""
    image_dir = Path(os.environ.get("KELVANE_TEST_IMAGE_DIR", ROOT / "build/host/tests/images"))

    def path(name):
        elf = image_dir / f"{name}.elf"
        if not elf.is_file():
            pytest.fail(f"no test image at {elf}: build the host tree (make sim)", pytrace=False)
        return elf

    return path
