"""Scenario files as test items: every ``*.yaml`` in a folder named ``scenarios`` (tests/scenarios)
is one test, run by the same loader and runner as ``kelvane-sim --scenario``. The image is the one
the file names (``image:``), else ``--kelvane-elf``'s."""

import pytest

from kelvane.errors import ScenarioError
from kelvane.scenario import load_scenario, run_scenario


def pytest_collect_file(file_path, parent):
    if file_path.suffix == ".yaml" and file_path.parent.name == "scenarios":
        return ScenarioFile.from_parent(parent, path=file_path)
    return None


class ScenarioFile(pytest.File):
    def collect(self):
        yield ScenarioItem.from_parent(self, name=self.path.stem)


class ScenarioFailed(Exception):
    pass


class ScenarioItem(pytest.Item):
    def runtest(self):
        try:
            image = load_scenario(self.path)["image"]
        except ScenarioError as e:
            raise ScenarioFailed(str(e)) from None
        if image is None:
            image = self.config.getoption("kelvane_elf") or self.config.rootpath / "build/firmware/kelvane.elf"
        result = run_scenario(self.path, image)
        for name, value in result.records.items():
            self.user_properties.append((name, value))
        if not result.passed:
            raise ScenarioFailed(result.message)

    def repr_failure(self, excinfo, style=None):
        if excinfo.errisinstance(ScenarioFailed):
            return str(excinfo.value)
        return super().repr_failure(excinfo, style)

    def reportinfo(self):
        return self.path, 0, f"scenario {self.path.name}"
