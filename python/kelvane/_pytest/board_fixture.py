"""The firmware image option and the ``board`` fixture with its ``board`` mark."""

from pathlib import Path

import pytest

from kelvane.board import Board

DEFAULT_ELF = Path("build/firmware/kelvane.elf")  # under the rootdir


def pytest_addoption(parser):
    group = parser.getgroup("kelvane", "the kelvane virtual board")
    group.addoption("--kelvane-elf", metavar="PATH", default=None,
                    help=f"firmware image the board fixture runs (default: {DEFAULT_ELF} under the rootdir)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "board(**options): the board fixture's kelvane.Board options (kelvane-sim's: temp=, sensor=, "
        "bit_error_rate=, ...; elf=PATH for another image; vcd=True for a VCD in the test's tmp_path)")


@pytest.fixture(scope="session")
def kelvane_elf(pytestconfig):
    """The firmware image's path (``--kelvane-elf``)."""
    option = pytestconfig.getoption("kelvane_elf")
    path = (Path(option) if option else pytestconfig.rootpath / DEFAULT_ELF).resolve()
    if not path.is_file():
        pytest.fail(f"no firmware image at {path}: build it (make firmware) or name one with --kelvane-elf",
                    pytrace=False)
    return path


def board_options(node, tmp_path):
    """The options of the node's ``board`` marks, the closest mark's winning."""
    options = {}
    for mark in reversed(list(node.iter_markers("board"))):
        if mark.args:
            raise TypeError("@pytest.mark.board takes keyword options only")
        options.update(mark.kwargs)
    if options.get("vcd") is True:
        options["vcd"] = tmp_path / "board.vcd"
    return options


@pytest.fixture
def board(request, kelvane_elf, tmp_path):
    """A kelvane.Board of the firmware image at power-on, with the test's ``board`` mark options."""
    options = board_options(request.node, tmp_path)
    elf = options.pop("elf", kelvane_elf)
    with Board(elf, **options) as made:
        yield made
