#!/usr/bin/python3
"""Draws the campaign figures of docs/scenarios-and-campaigns.md from their results:

    /usr/bin/python3 -m kelvane.campaign tests/campaigns/presence_timing.yaml --out build/presence.csv
    /usr/bin/python3 -m kelvane.campaign tests/campaigns/bit_error_sweep.yaml --out build/bit_errors.csv
    scripts/plot-campaigns.py build/presence.csv build/bit_errors.csv docs/
"""

import csv
import sys
from collections import defaultdict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def rows(path):
    return list(csv.DictReader(open(path)))


def plot_presence(path, out):
    data = rows(path)
    highs = sorted({float(r["presence_high_us"]) for r in data})
    lows = sorted({float(r["presence_low_us"]) for r in data})
    fig, ax = plt.subplots(figsize=(6.4, 4.8))
    for r in data:
        heard = r["first_line"] not in ("no sensor", "")
        ax.scatter(float(r["presence_high_us"]), float(r["presence_low_us"]), s=140,
                   c="tab:green" if heard else "tab:red", marker="o" if heard else "x")
    ax.add_patch(plt.Rectangle((15, 60), 45, 180, fill=False, ls="--", color="grey"))
    ax.text(16, 243, "datasheet window", color="grey", fontsize=8)
    ax.set_xticks(highs)
    ax.set_yticks(lows)
    ax.set_xlabel("presence delay tPDHIGH (us)")
    ax.set_ylabel("presence pulse tPDLOW (us)")
    ax.set_title("Presence pulse: heard (o) or not (x)")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def plot_bit_errors(path, out):
    data = rows(path)
    totals = defaultdict(lambda: [0, 0, 0])
    for r in data:
        t = totals[float(r["bit_error_rate"])]
        t[0] += int(r["right"] or 0)
        t[1] += int(r["read_error"] or 0)
        t[2] += int(r["wrong"] or 0)
    rates = sorted(totals)
    x = range(len(rates))
    fig, ax = plt.subplots(figsize=(6.4, 4.8))
    right = [totals[r][0] for r in rates]
    errors = [totals[r][1] for r in rates]
    wrong = [totals[r][2] for r in rates]
    ax.bar(x, right, label="right value", color="tab:green")
    ax.bar(x, errors, bottom=right, label='"read error"', color="tab:orange")
    ax.bar(x, wrong, bottom=[a + b for a, b in zip(right, errors)], label="wrong value", color="tab:red")
    tallest = max(a + b + c for a, b, c in zip(right, errors, wrong))
    for i, w in zip(x, wrong):
        ax.text(i, right[i] + errors[i] + w + tallest * 0.02, f"wrong: {w}", ha="center", fontsize=8)
    ax.set_ylim(0, tallest * 1.25)  # room above the bars for their labels and the legend
    ax.set_xticks(list(x), [str(r) for r in rates])
    ax.set_xlabel("bit error rate")
    ax.set_ylabel("lines (all temperatures and seeds)")
    ax.set_title("Readings under bit errors")
    ax.legend(loc="upper center", ncol=3, fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=90)


if __name__ == "__main__":
    presence, bit_errors, folder = sys.argv[1:4]
    plot_presence(presence, Path(folder) / "campaign-presence.png")
    plot_bit_errors(bit_errors, Path(folder) / "campaign-bit-errors.png")
