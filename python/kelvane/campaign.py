"""Campaigns: one scenario (or a Python test function) run over every combination of board options,
case by case on a Dask cluster.

    /usr/bin/python3 -m kelvane.campaign FILE.yaml [--workers N | --scheduler tcp://HOST:PORT] [--out results.csv]

A campaign file::

    name: bit errors never show as wrong values
    scenario: bit_errors.yaml        # relative to this file; or test: module:function
    image: ../build/firmware/kelvane.elf
    matrix:                          # every combination; keys are board options
      temp: [-10.0, 21.5, 85.0]
      bit_error_rate: [0, 0.01, 0.05]
      seed: [1, 2, 3]

A scenario's text may use a case's parameters ("{temp}"); each parameter is also the board option of
that name. A test function gets a ``kelvane.Board`` built with the case's options and may return a
dict of values to keep; an exception fails the case.

Results: one row per case, sorted by case, as CSV (``--out``, else stdout) and as JSON lines beside
the CSV (``results.jsonl``): a column per parameter, then passed, failed_step, board_time and the
recorded values. The file is the same whatever the number of workers. Exit status: 0 every case
passed, 1 some failed, 2 a bad campaign or scenario file, 130 Ctrl-C (the finished rows are kept).
"""

import argparse
import csv
import hashlib
import importlib
import io
import itertools
import json
import os
import sys
import tempfile
import time
from concurrent.futures import CancelledError
from dataclasses import dataclass, field
from pathlib import Path

import yaml

EXIT_PASSED, EXIT_FAILED, EXIT_BAD_FILE, EXIT_INTERRUPTED = 0, 1, 2, 130
# Attempts beyond the first for a case whose run raised (its worker's death is re-run by the
# scheduler itself).
RETRIES = 2


class CampaignError(Exception):
    """A campaign file that cannot run: its message names the file and what is wrong."""


@dataclass
class Campaign:
    path: Path
    name: str
    image: Path
    keys: list
    cases: list                      # one dict of parameters per case, in matrix order
    scenario: Path = None
    scenario_text: str = None
    test: str = None                 # "module:function"


@dataclass
class CaseResult:
    case: int
    params: dict
    passed: bool
    failed_step: object = None       # 1-based step number (a scenario), or None
    board_time: float = 0.0          # seconds of board time at the end
    records: dict = field(default_factory=dict)
    message: str = ""
    wall_seconds: float = 0.0        # host time, not written to the results


def load_campaign(path):
    """Reads and checks a campaign file (and its scenario for every case); CampaignError if bad."""
    path = Path(path)
    try:
        doc = yaml.safe_load(path.read_text())
    except (OSError, yaml.YAMLError) as e:
        raise CampaignError(f"{path}: {e}") from None
    if not isinstance(doc, dict):
        raise CampaignError(f"{path}: a campaign is a mapping with name, scenario or test, image and matrix")
    known = {"name", "scenario", "test", "image", "matrix"}
    unknown = set(doc) - known
    if unknown:
        raise CampaignError(f"{path}: unknown key(s) {', '.join(sorted(unknown))} (known: {', '.join(sorted(known))})")
    if ("scenario" in doc) == ("test" in doc):
        raise CampaignError(f"{path}: give either scenario: FILE or test: module:function")
    if "image" not in doc:
        raise CampaignError(f"{path}: no image")
    matrix = doc.get("matrix") or {}
    if not isinstance(matrix, dict) or not all(isinstance(v, list) and v for v in matrix.values()):
        raise CampaignError(f"{path}: matrix must map each board option to a non-empty list of values")
    keys = list(matrix)
    cases = [dict(zip(keys, values)) for values in itertools.product(*(matrix[k] for k in keys))]
    folder = path.parent
    campaign = Campaign(path=path, name=str(doc.get("name", path.stem)), image=(folder / str(doc["image"])),
                        keys=keys, cases=cases)
    from . import scenario as scenario_module
    unknown_options = [k for k in keys if not scenario_module.is_board_option(k)]
    if unknown_options:
        raise CampaignError(f"{path}: {', '.join(unknown_options)}: not a board option "
                            f"(known: {', '.join(scenario_module.board_option_names())})")
    if "scenario" in doc:
        campaign.scenario = folder / str(doc["scenario"])
        try:
            campaign.scenario_text = campaign.scenario.read_text()
        except OSError as e:
            raise CampaignError(f"{path}: scenario: {e}") from None
        for params in cases:
            try:
                scenario_module.check_scenario_text(campaign.scenario_text, str(campaign.scenario), _texts(params))
            except scenario_module.ScenarioError as e:
                raise CampaignError(f"{e} (case {params})") from None
    else:
        campaign.test = str(doc["test"])
        if ":" not in campaign.test:
            raise CampaignError(f"{path}: test must be module:function, not {campaign.test!r}")
    return campaign


def _texts(params):
    """A case's parameters as the scenario's text shows them."""
    return {k: v if isinstance(v, str) else json.dumps(v) for k, v in params.items()}


def _image_file(image_bytes):
    """The image written once per worker machine, named by its hash."""
    digest = hashlib.sha256(image_bytes).hexdigest()[:16]
    folder = Path(tempfile.gettempdir()) / "kelvane-campaign"
    folder.mkdir(exist_ok=True)
    path = folder / f"{digest}.elf"
    if not path.exists():
        partial = folder / f"{digest}.{os.getpid()}.part"
        partial.write_bytes(image_bytes)
        partial.replace(path)
    return path


def run_case(case, params, image_bytes, scenario_text=None, scenario_name=None, test=None):
    """Runs one case (on a worker): the scenario with the case's parameters, or the test function on a
    board with the case's options."""
    from . import scenario as scenario_module
    image = _image_file(image_bytes)
    start = time.perf_counter()
    if scenario_text is not None:
        r = scenario_module.run_scenario_text(scenario_text, scenario_name, image, _texts(params))
        result = CaseResult(case, params, r.passed, r.failed_step, r.board_time, dict(r.records), r.message)
    else:
        from .board import Board
        module_name, function_name = test.split(":", 1)
        function = getattr(importlib.import_module(module_name), function_name)
        with Board(image, **params) as board:
            try:
                kept = function(board) or {}
                result = CaseResult(case, params, True, None, board.time, dict(kept))
            except Exception as e:  # noqa: BLE001 - any failure of the test is the case's result
                result = CaseResult(case, params, False, None, board.time, {}, f"{type(e).__name__}: {e}")
    result.wall_seconds = time.perf_counter() - start
    return result


def result_rows(campaign, results):
    """Rows in case order: parameters, passed, failed_step, board_time, then each record's value."""
    records = []
    for r in results:
        records += [name for name in r.records if name not in records]
    header = list(campaign.keys) + ["passed", "failed_step", "board_time"] + records
    rows = [[r.params[k] for k in campaign.keys]
            + [r.passed, "" if r.failed_step is None else r.failed_step, f"{r.board_time:.12f}"]
            + [r.records.get(name, "") for name in records]
            for r in sorted(results, key=lambda r: r.case)]
    return header, rows


def write_results(campaign, results, out):
    """The CSV to `out` (a path, or None for stdout) and, beside a path, the JSON lines."""
    header, rows = result_rows(campaign, results)
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    if out is None:
        sys.stdout.write(text.getvalue())
        return
    out = Path(out)
    out.write_text(text.getvalue())
    with open(out.with_suffix(".jsonl"), "w") as lines:
        for r in sorted(results, key=lambda r: r.case):
            lines.write(json.dumps({"case": r.case, **r.params, "passed": r.passed, "failed_step": r.failed_step,
                                    "board_time": r.board_time, "records": r.records, "message": r.message}) + "\n")


def _describe(params):
    return " ".join(f"{k}={v}" for k, v in params.items())


def run_campaign(campaign, client, progress=sys.stderr):
    """Submits every case to the Dask client and gathers them as they finish. Returns the results
    (in the order they finished) and whether it was interrupted."""
    from distributed import as_completed
    # The image goes with each case rather than scattered once: a scattered copy is lost with the
    # workers holding it, and the scheduler then cancels every case that depends on it.
    image_bytes = campaign.image.read_bytes()
    if campaign.test:
        module_file = campaign.path.parent / (campaign.test.split(":")[0].replace(".", "/") + ".py")
        if module_file.is_file():
            client.upload_file(str(module_file))
    def submit(i):
        return client.submit(run_case, i, campaign.cases[i], image_bytes, campaign.scenario_text,
                             str(campaign.scenario) if campaign.scenario else None, campaign.test,
                             key=f"{campaign.name}-case-{i}-{os.getpid()}-{time.time_ns()}", retries=RETRIES, pure=False)

    case_of = {}
    for i in range(len(campaign.cases)):
        case_of[submit(i)] = i
    resubmitted = [0] * len(campaign.cases)
    results = []
    pending = as_completed(list(case_of))
    try:
        for future in pending:
            i = case_of.pop(future)
            try:
                r = future.result()
            except CancelledError:
                # A finished result lives on its worker until gathered: when that worker dies (a
                # case crashed it) the scheduler may drop the key instead of recomputing it.
                if resubmitted[i] == RETRIES:
                    raise
                resubmitted[i] += 1
                again = submit(i)
                case_of[again] = i
                pending.add(again)
                continue
            results.append(r)
            state = "passed" if r.passed else f"FAILED at step {r.failed_step}: {r.message}"
            print(f"[{len(results)}/{len(campaign.cases)}] case {r.case} {_describe(r.params)}: {state} "
                  f"(board {r.board_time:.3f} s, {r.wall_seconds:.2f} s)", file=progress, flush=True)
    except KeyboardInterrupt:
        client.cancel(list(case_of))
        return results, True
    return results, False


def make_client(workers=None, scheduler=None):
    """A client of the cluster at `scheduler`, or of a LocalCluster of `workers` processes on
    127.0.0.1 (one per core by default)."""
    from distributed import Client, LocalCluster
    if scheduler:
        return Client(scheduler)
    # Worker processes import kelvane the way this one did.
    package_parent = str(Path(__file__).resolve().parent.parent)
    paths = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    if package_parent not in paths:
        os.environ["PYTHONPATH"] = os.pathsep.join([package_parent] + [p for p in paths if p])
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None)
    return Client(cluster)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kelvane.campaign", description=__doc__.split("\n\n")[0],
                                     epilog="Exit status: 0 every case passed, 1 some failed, 2 a bad file, "
                                            "130 interrupted (finished rows kept).")
    parser.add_argument("file", help="the campaign (YAML)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="worker processes on this machine (default: one per core)")
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="an existing Dask cluster's scheduler")
    parser.add_argument("--out", metavar="results.csv", help="the CSV (JSON lines beside it); default stdout")
    args = parser.parse_args(argv)
    try:
        campaign = load_campaign(args.file)
        if not campaign.image.is_file():
            raise CampaignError(f"{args.file}: no image at {campaign.image}")
    except CampaignError as e:
        print(f"kelvane.campaign: {e}", file=sys.stderr)
        return EXIT_BAD_FILE
    start = time.perf_counter()
    client = make_client(args.workers, args.scheduler)
    try:
        results, interrupted = run_campaign(campaign, client)
    except KeyboardInterrupt:
        results, interrupted = [], True
    finally:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()
    write_results(campaign, results, args.out)
    passed = sum(r.passed for r in results)
    print(f"{campaign.name}: {passed}/{len(campaign.cases)} passed, {len(results) - passed} failed"
          f"{', interrupted' if interrupted else ''} ({time.perf_counter() - start:.1f} s)", file=sys.stderr)
    if interrupted:
        return EXIT_INTERRUPTED
    return EXIT_PASSED if passed == len(campaign.cases) else EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
