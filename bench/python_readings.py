"""What the Python package costs over kelvane-sim: ten readings taken with Console.expect (the
board stopping at every console byte) against kelvane-sim --seconds over the same board time, in
CPU time, the two interleaved. And a snapshot's cost: taking, saving, loading and restoring one.

    PYTHONPATH=build/host/python /usr/bin/python3 bench/python_readings.py [ROUNDS]
"""

import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kelvane

ROOT = Path(__file__).resolve().parents[1]
ELF = ROOT / "build/firmware/kelvane.elf"
SIM = ROOT / "build/host/sim/kelvane-sim"
READING = r"(-?\d+\.\d)\r\n"


def ten_readings():
    board = kelvane.Board(ELF)
    for _ in range(10):
        board.console.expect(READING, timeout=2.0)
    return board.time


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cli_run(seconds):
    before = children_cpu()
    subprocess.run([SIM, "--seconds", f"{seconds:.9f}", ELF], check=True, stdout=subprocess.DEVNULL)
    return children_cpu() - before


def python_run():
    before = time.process_time()
    board_time = ten_readings()
    return time.process_time() - before, board_time


def snapshot_costs(board_seconds):
    board = kelvane.Board(ELF)
    board.run_for(board_seconds / 2)
    board.sensor.temperature = -5.0
    board.run_for(board_seconds / 2)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "board.snapshot")
        t0 = time.perf_counter()
        snapshot = board.snapshot()
        t1 = time.perf_counter()
        board.save_snapshot(path)
        t2 = time.perf_counter()
        board.restore(snapshot)
        t3 = time.perf_counter()
        kelvane.Board.load_snapshot(path)
        t4 = time.perf_counter()
        size = os.path.getsize(path)
    return {"take": t1 - t0, "save": t2 - t1, "restore": t3 - t2, "load": t4 - t3, "size": size}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    _, board_time = python_run()  # warm caches; the board time to compare over
    python, cli = [], []
    for _ in range(rounds):
        python.append(python_run()[0])
        cli.append(cli_run(board_time))
    python.sort()
    cli.sort()
    median = rounds // 2
    print(f"ten readings, {board_time:.6f} s of board time, {rounds} rounds interleaved (CPU s):")
    print(f"  Python expect: median {python[median]:.4f}, min {python[0]:.4f}")
    print(f"  kelvane-sim:   median {cli[median]:.4f}, min {cli[0]:.4f}")
    print(f"  ratio of medians {python[median] / cli[median]:.3f}, of minima {python[0] / cli[0]:.3f}")
    for seconds in (10, 600, 3600):
        c = snapshot_costs(seconds)
        print(f"snapshot at {seconds} s: take {c['take'] * 1e3:.2f} ms, save {c['save'] * 1e3:.2f} ms, "
              f"restore {c['restore'] * 1e3:.1f} ms, load {c['load'] * 1e3:.1f} ms, file {c['size']} bytes")


if __name__ == "__main__":
    main()
