"""The pytest plugin for testing firmware on the virtual board.

Load it with ``pytest -p kelvane.pytest_plugin`` or ``pytest_plugins = ["kelvane.pytest_plugin"]``
in a conftest.py. It gives

- ``--kelvane-elf PATH``: the firmware image (default: build/firmware/kelvane.elf under the
  rootdir), the ``kelvane_elf`` fixture;
- the ``board`` fixture: a ``kelvane.Board`` of that image at power-on, with the options of the
  test's ``@pytest.mark.board(...)`` marks (``elf=PATH`` runs another image, ``vcd=True`` writes a
  waveform into the test's tmp_path);
- scenario files (``*.yaml`` in a folder named ``scenarios``) collected as tests;
- on a failure, the console of each board the test made or used, with board times (and the VCD's
  path), as a section of the report.

Each part is a plugin module of its own under kelvane._pytest.
"""

pytest_plugins = [
    "kelvane._pytest.board_fixture",
    "kelvane._pytest.failure_report",
    "kelvane._pytest.scenario_items",
]
