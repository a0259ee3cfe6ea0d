"""Runs vantrel_infer_bench several times and prints its first table with, per
model and thread count, the median over the runs of each figure and the
range of the ratio (benchmark helper; the library never uses it).

    python3 bench/infer_runs.py --runs 3 [--cpus 11] -- build/bench/vantrel_infer_bench --threads 1 --rounds 12
"""
import argparse
import statistics
import subprocess
import sys


def table(text):
    """Rows of the first Markdown table: model, threads -> list of cells."""
    rows, seen = {}, False
    for line in text.splitlines():
        if not line.startswith("|"):
            if seen:
                break
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] in ("Model", "---"):
            seen = True
            continue
        rows[(cells[0], cells[1])] = cells[2:]
    return rows


def num(cell):
    try:
        return float(cell)
    except ValueError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", help="taskset CPU list for every run")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = [c for c in args.command if c != "--"]
    if args.cpus:
        cmd = ["taskset", "-c", args.cpus] + cmd
    runs = []
    for k in range(args.runs):
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        runs.append(table(out))
        print("run %d of %d done" % (k + 1, args.runs), file=sys.stderr)
    print("| Model | threads | executor ms | ONNX Runtime ms | ratio (median, range) | executor load ms | ORT load ms | "
          "executor peak MB | ORT peak MB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for key in runs[0]:
        cols = list(zip(*[r[key] for r in runs if key in r]))

        def med(i, fmt):
            vals = [v for v in (num(c) for c in cols[i]) if v is not None]
            return fmt % statistics.median(vals) if vals else "–"

        ratios = [v for v in (num(c) for c in cols[2]) if v is not None]
        ratio = "%.2f (%.2f–%.2f)" % (statistics.median(ratios), min(ratios), max(ratios)) if ratios else "–"
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            key[0], key[1], med(0, "%.3f"), med(1, "%.3f"), ratio, med(3, "%.1f"), med(4, "%.1f"), med(5, "%.1f"),
            med(6, "%.1f")))


if __name__ == "__main__":
    main()
