"""Runs vantrel_infer_bench several times and prints its two tables with, per
model and thread count, the median over the runs of each figure and the
range of the ratio (benchmark helper; the library never uses it).

    python3 bench/infer_runs.py --runs 3 [--cpus 11] [--keep DIR] -- build/bench/vantrel_infer_bench --threads 1 --rounds 12
"""
import argparse
import os
import statistics
import subprocess
import sys


def tables(text):
    """The Markdown tables of one run, each as {(model, threads, ...): cells}."""
    found, rows, header = [], None, None
    for line in text.splitlines():
        if not line.startswith("|"):
            if rows is not None:
                found.append((header, rows))
                rows = None
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] == "Model":
            header, rows = cells, {}
            continue
        if cells[0] == "---":
            continue
        # The new-size table is keyed by its size column too.
        key = tuple(cells[:3]) if header[2] == "new input size" else tuple(cells[:2])
        rows[key] = cells[len(key):]
    if rows is not None:
        found.append((header, rows))
    return found


def num(cell):
    try:
        return float(cell)
    except ValueError:
        return None


def median_cell(cells, fmt):
    vals = [v for v in (num(c) for c in cells) if v is not None]
    return fmt % statistics.median(vals) if vals else "–"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", help="taskset CPU list for every run")
    ap.add_argument("--keep", help="folder for each run's own output (run1.md, ...)")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = [c for c in args.command if c != "--"]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus] + cmd
    runs = []
    for k in range(args.runs):
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            with open(os.path.join(args.keep, "run%d.md" % (k + 1)), "w") as f:
                f.write(out)
        runs.append(tables(out))
        print("run %d of %d done" % (k + 1, args.runs), file=sys.stderr)
    for t, (header, first) in enumerate(runs[0]):
        ratio_col = header.index("ratio") - 2 if "ratio" in header else None
        shown = [h if h != "ratio" else "ratio (median, range)" for h in header]
        print("| " + " | ".join(shown) + " |")
        print("|" + "---|" * len(header))
        for key in first:
            cols = list(zip(*[r[t][1][key] for r in runs if len(r) > t and key in r[t][1]]))
            cells = []
            for i, col in enumerate(cols):
                if i == ratio_col:
                    vals = [v for v in (num(c) for c in col) if v is not None]
                    cells.append("%.2f (%.2f–%.2f)" % (statistics.median(vals), min(vals), max(vals)) if vals else "–")
                else:
                    # ms columns of the main table keep three decimals, the others one
                    # (the new-size table's steady times two).
                    name = header[len(key) + i]
                    fmt = "%.3f" if name in ("executor ms", "ONNX Runtime ms") else (
                        "%.2f" if "at that size" in name else "%.1f")
                    cells.append(median_cell(col, fmt))
            print("| " + " | ".join(list(key) + cells) + " |")
        print()


if __name__ == "__main__":
    main()
