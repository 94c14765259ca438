"""Scenario files from Python and as pytest items, and campaigns on a real Dask LocalCluster."""

import csv
import json
import os
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import _kelvane
import pytest

import kelvane
from kelvane import campaign as campaigns

ROOT = Path(__file__).resolve().parents[2]
SCENARIOS = ROOT / "tests/scenarios"
PACKAGE_PATH = os.pathsep.join({str(Path(kelvane.__file__).parent.parent), str(Path(_kelvane.__file__).parent)})
SIM = Path(os.environ.get("KELVANE_SIM", ROOT / "build/host/sim/kelvane-sim"))

HEADER = "name: t\nboard: {temp: 21.5}\nsteps:\n"


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_python_and_kelvane_sim_give_the_same_result(kelvane_elf, tmp_path):
    junit = tmp_path / "report.xml"
    run = subprocess.run([str(SIM), "--scenario", str(SCENARIOS / "negative.yaml"), "--junit", str(junit), str(kelvane_elf)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    properties = {p.get("name"): p.get("value") for p in ET.parse(junit).iter("property")}

    result = kelvane.run_scenario(SCENARIOS / "negative.yaml", kelvane_elf)
    assert result.passed and result.failed_step is None
    assert result.records == {"coldest": "-55.0"} == {"coldest": properties["record.coldest"]}
    assert f"{result.board_time:.12f}" == properties["board_time"]


def test_a_failed_step_is_named_with_its_line_and_parameters_override_the_board(kelvane_elf, tmp_path):
    path = write(tmp_path, "s.yaml", HEADER + '  - wait-serial: "Hello 1wire"\n'
                                             '  - wait-serial: {text: "{expected}\\r\\n", timeout: 1500ms}\n')
    passed = kelvane.run_scenario(path, kelvane_elf, params={"temp": -3, "expected": "-3.0"})
    assert passed.passed, passed.message

    failed = kelvane.run_scenario(path, kelvane_elf, params={"expected": "-3.0"})
    assert not failed.passed
    assert (failed.failed_step, failed.failed_line) == (2, 5)
    # 1.5 s after the banner's last byte (at 0.103177 s), to within an instruction.
    assert failed.board_time == pytest.approx(0.103177 + 1.5, abs=1e-6)
    assert "s.yaml:5: step 2 failed" in failed.message and "not seen within 1500ms" in failed.message
    assert failed.console.startswith("Hello 1wire21.5\r\n")


def test_a_bad_file_is_a_scenario_error_with_line_and_column(kelvane_elf, tmp_path):
    path = write(tmp_path, "bad.yaml", HEADER + "  - expect-pin: {pin: PZ3, value: 1}\n")
    with pytest.raises(kelvane.ScenarioError, match=r"bad\.yaml:4:23: 'PZ3' is not a pin"):
        kelvane.run_scenario(path, kelvane_elf)


def test_scenario_files_are_collected_as_pytest_items(pytester, kelvane_elf, monkeypatch):
    folder = pytester.mkdir("scenarios")
    (folder / "good.yaml").write_text(HEADER + '  - wait-serial: "21.5\\r\\n"\n')
    (folder / "late.yaml").write_text(HEADER + '  - wait-serial: {text: "22.0", timeout: 2s}\n')
    (folder / "typo.yaml").write_text(HEADER + "  - wait-serail: x\n")
    (pytester.path / "other.yaml").write_text("not: a scenario\n")  # outside a scenarios folder
    monkeypatch.setenv("PYTHONPATH", PACKAGE_PATH)
    result = pytester.runpytest_subprocess("-p", "kelvane.pytest_plugin", "--kelvane-elf", str(kelvane_elf),
                                           "-p", "no:cacheprovider", "-rA")
    result.assert_outcomes(passed=1, failed=2)
    result.stdout.fnmatch_lines(["*late.yaml:4: step 1 failed: wait-serial \"22.0\": not seen within 2s*",
                                 "*typo.yaml:4:5: unknown step 'wait-serail'*"])


# --- Campaigns -------------------------------------------------------------------------------

def small_campaign(tmp_path, kelvane_elf, matrix="  temp: [-10.125, 21.5, 85]\n  seed: [1, 2]\n  bit_error_rate: [0, 0.05]\n"):
    write(tmp_path, "first.yaml", "board: {temp: 21.5}\nsteps:\n"
                                  '  - record: {regex: "Hello 1wire([^\\\\r]*)\\\\r\\\\n", as: first, timeout: 2s}\n'
                                  '  - record: {regex: "([^\\\\r\\\\n]*)\\\\r\\\\n", as: second, timeout: 2s}\n'
                                  '  - expect-serial-not: {text: "read error", for: 1200ms}\n')
    return write(tmp_path, "c.yaml", f"name: small\nscenario: first.yaml\nimage: {kelvane_elf}\nmatrix:\n{matrix}")


def run_cli(*args, **kwargs):
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH)
    return subprocess.run([sys.executable, "-m", "kelvane.campaign", *map(str, args)], env=env, capture_output=True,
                          text=True, **kwargs)


def test_a_campaign_gives_the_same_results_on_two_workers_as_on_one(tmp_path, kelvane_elf):
    path = small_campaign(tmp_path, kelvane_elf)
    one = run_cli(path, "--workers", 1, "--out", tmp_path / "one.csv")
    two = run_cli(path, "--workers", 2, "--out", tmp_path / "two.csv")
    assert one.returncode == two.returncode == 1, one.stderr + two.stderr  # some cases see read errors
    assert (tmp_path / "one.csv").read_text() == (tmp_path / "two.csv").read_text()
    assert (tmp_path / "one.jsonl").read_text() == (tmp_path / "two.jsonl").read_text()

    rows = list(csv.DictReader((tmp_path / "two.csv").open()))
    assert len(rows) == 12
    assert list(rows[0]) == ["temp", "seed", "bit_error_rate", "passed", "failed_step", "board_time", "first", "second"]
    assert [r["temp"] for r in rows[:4]] == ["-10.125"] * 4  # matrix order
    clean = [r for r in rows if r["bit_error_rate"] == "0"]
    assert {(r["temp"], r["first"], r["passed"]) for r in clean} == {
        ("-10.125", "-10.1", "True"), ("21.5", "21.5", "True"), ("85", "85.0", "True")}
    failed = [r for r in rows if r["passed"] == "False"]
    assert failed and all(r["failed_step"] == "3" for r in failed)
    assert len(two.stderr.splitlines()) >= 12  # a progress line per case
    lines = [json.loads(line) for line in (tmp_path / "two.jsonl").open()]
    assert [line["case"] for line in lines] == list(range(12))


@pytest.mark.parametrize("text, message", [
    ("name: x\nscenario: first.yaml\nimage: {elf}\nmatrix: {tmep: [1]}\n", "tmep: not a board option"),
    ("name: x\nscenario: first.yaml\nimage: {elf}\nmatrix: {temp: [200]}\n", "200 is outside -55 to 125"),
    ("name: x\nscenario: missing.yaml\nimage: {elf}\n", "scenario:"),
    ("name: x\nscenario: first.yaml\ntest: m:f\nimage: {elf}\n", "either scenario"),
    ("name: x\nscenario: first.yaml\nimage: nowhere.elf\n", "no image"),
])
def test_a_bad_campaign_file_exits_with_2(tmp_path, kelvane_elf, text, message):
    small_campaign(tmp_path, kelvane_elf)
    path = write(tmp_path, "bad.yaml", text.replace("{elf}", str(kelvane_elf)))
    run = run_cli(path, "--workers", 1)
    assert run.returncode == 2
    assert message in run.stderr


TEST_MODULE = """
import os, time
from pathlib import Path

MARK = Path({mark!r})

def die_once(board):
    # The first attempt of case temp=30 kills its worker process.
    if board.sensor.temperature == 30 and not MARK.exists():
        MARK.write_text("died")
        os._exit(1)
    board.console.expect(r"(-?\\d+\\.\\d)\\r\\n", timeout=2.0)
    return {{"reading": board.console.text.splitlines()[0]}}

def slow(board):
    time.sleep(1.0)
    board.run_for(0.2)
"""


def test_a_crashed_workers_case_is_run_again(tmp_path, kelvane_elf):
    write(tmp_path, "cases.py", TEST_MODULE.format(mark=str(tmp_path / "died")))
    path = write(tmp_path, "c.yaml", f"test: cases:die_once\nimage: {kelvane_elf}\nmatrix: {{temp: [10, 20, 30, 40]}}\n")
    run = run_cli(path, "--workers", 2, "--out", tmp_path / "r.csv")
    assert (tmp_path / "died").exists()
    assert run.returncode == 0, run.stderr
    rows = list(csv.DictReader((tmp_path / "r.csv").open()))
    assert [(r["temp"], r["reading"]) for r in rows] == [
        ("10", "Hello 1wire10.0"), ("20", "Hello 1wire20.0"), ("30", "Hello 1wire30.0"), ("40", "Hello 1wire40.0")]


def test_ctrl_c_stops_and_keeps_the_finished_rows(tmp_path, kelvane_elf):
    write(tmp_path, "cases.py", TEST_MODULE.format(mark=str(tmp_path / "unused")))
    path = write(tmp_path, "c.yaml", f"test: cases:slow\nimage: {kelvane_elf}\nmatrix: {{seed: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}}\n")
    env = dict(os.environ, PYTHONPATH=PACKAGE_PATH)
    proc = subprocess.Popen([sys.executable, "-m", "kelvane.campaign", str(path), "--workers", "1", "--out",
                             str(tmp_path / "r.csv")], env=env, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    for line in proc.stderr:
        if line.startswith("[2/12]"):
            break
    os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C reaches the whole group
    rest = proc.stderr.read()
    assert proc.wait(timeout=60) == 130, rest
    rows = list(csv.DictReader((tmp_path / "r.csv").open()))
    assert 2 <= len(rows) < 12
    assert [r["seed"] for r in rows] == sorted((r["seed"] for r in rows), key=int)
