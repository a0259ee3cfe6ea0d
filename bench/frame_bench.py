#!/usr/bin/python3
"""Frame benchmark of the example businesses through vantrel-run.

For every business, CPU set and thread setting, and for each runner binary
given (interleaved, so two builds are compared in the same run):
  - first frame: fresh processes that analyse the image twice; the first
    frame's "time" (median over --fresh processes) and the second's;
  - for businesses that load a model on their first frame (ocr, pose), the
    first frame of the image after a primer frame (the image scaled by 0.8)
    has made that load: that figure is the one compared with the median;
  - steady state: one process with --warmup 3 --repeat R, median and p90 of
    the whole frame, and the CPU time per frame (the process's CPU time minus
    that of a two-frame process, over the frames in between).
Prints a Markdown table per binary and writes every figure as JSON.

  /usr/bin/python3 bench/frame_bench.py --bin build/bin/vantrel-run \
      --configs build/examples/configs --cpus 7-8 --cpus 7-10 --cpus 0-14
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# name, image (under the model set or the configuration folder), whether a
# model is loaded on the first frame.
BUSINESSES = [
    ("classifier", "models:images/parrot.jpg", False),
    ("detector", "models:images/kite_and_cold.jpg", False),
    ("pose", "models:images/squat.bmp", True),
    ("faces", "models:images/grace_hopper.bmp", False),
    ("recommend", "models:images/grace_hopper.bmp", False),
    ("ocr", "models:images/ppocr_sample.jpg", True),
    ("qrcode", "configs:qr_photo.png", False),
    ("similar", "models:images/parrot.jpg", False),
]


def child_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000.0


def run(cmd):
    c0 = child_cpu_ms()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    cpu = child_cpu_ms() - c0
    if p.returncode != 0:
        sys.exit("frame_bench: %s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr[-2000:]))
    return p.stdout, cpu


def frame_times(stdout):
    times = []
    for line in stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            doc = json.loads(line)
            # A record per input names its image and holds the result.
            if isinstance(doc.get("result"), dict):
                doc = doc["result"]
            if "time" in doc:
                times.append(float(doc["time"]))
    return times


def measure(binary, configs, cpus, threads, business, image, primer, fresh, seconds):
    base = ["taskset", "-c", cpus, binary, "--config-dir", configs, "--business", business, "--no-progress"]
    if threads:
        base += ["--threads", str(threads)]
    firsts, seconds_frame, short_cpu = [], [], []
    for _ in range(fresh):
        out, cpu = run(base + [image, image])
        t = frame_times(out)
        firsts.append(t[0])
        seconds_frame.append(t[1])
        short_cpu.append(cpu)
    after_load = None
    if primer:
        values = []
        for _ in range(fresh):
            out, _ = run(base + [primer, image])
            values.append(frame_times(out)[1])
        after_load = statistics.median(values)
    guess = max(statistics.median(seconds_frame), 0.05)
    warmup = 3
    repeat = int(min(3000, max(15, seconds * 1000.0 / guess)))
    out, cpu = run(base + ["--warmup", str(warmup), "--repeat", str(repeat), image])
    bench = None
    for line in out.splitlines():
        if line.startswith('{"benchmark"'):
            bench = json.loads(line)["benchmark"]
    frame = bench["frame"]
    cpu_per_frame = (cpu - statistics.median(short_cpu)) / (warmup + repeat - 2)
    return {
        "median_ms": frame["median_ms"],
        "p90_ms": frame["p90_ms"],
        "first_ms": statistics.median(firsts),
        "first_after_load_ms": after_load,
        "cpu_ms_per_frame": cpu_per_frame,
        "runs": repeat,
        "engine_threads": bench["threads"],
    }


def fmt(v):
    if v is None:
        return ""
    return "%.1f" % v if v >= 10 else "%.2f" % v if v >= 1 else "%.3f" % v


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", action="append", required=True, help="vantrel-run binary (repeat to compare builds)")
    ap.add_argument("--label", action="append", help="name of each --bin in the tables")
    ap.add_argument("--configs", required=True, help="example configuration folder (scripts/run-examples.sh)")
    ap.add_argument("--models", default=os.path.join(HERE, "..", "..", "shared", "models"))
    ap.add_argument("--cpus", action="append", required=True, help="taskset CPU list (repeatable)")
    ap.add_argument("--business", action="append", help="only these businesses")
    ap.add_argument("--fresh", type=int, default=3, help="fresh processes per first-frame figure")
    ap.add_argument("--seconds", type=float, default=1.5, help="timed seconds of the steady run")
    ap.add_argument("--json", default="frame_bench.json")
    args = ap.parse_args()
    labels = args.label or [os.path.basename(os.path.dirname(os.path.dirname(b))) or b for b in args.bin]
    if len(labels) != len(args.bin):
        sys.exit("frame_bench: one --label per --bin")

    work = tempfile.mkdtemp(prefix="frame_bench.")
    results = []
    for cpus in args.cpus:
        settings = [None, 1]
        # On two CPUs: more engine threads than CPUs, against as many as CPUs.
        if cpus.count(",") == 0 and "-" in cpus:
            lo, hi = cpus.split("-")
            if int(hi) - int(lo) + 1 == 2:
                settings += [2, 8]
        for name, where, lazy in BUSINESSES:
            if args.business and name not in args.business:
                continue
            root, rel = where.split(":", 1)
            image = os.path.join(args.models if root == "models" else args.configs, rel)
            primer = None
            if lazy:
                import cv2  # Debian's python3-opencv

                primer = os.path.join(work, name + "_primer.png")
                img = cv2.imread(image)
                cv2.imwrite(primer, cv2.resize(img, None, fx=0.8, fy=0.8, interpolation=cv2.INTER_AREA))
            for threads in settings:
                for k, binary in enumerate(args.bin):
                    r = measure(binary, args.configs, cpus, threads, name, image, primer, args.fresh, args.seconds)
                    r.update({"build": labels[k], "cpus": cpus, "threads": threads or "default", "business": name})
                    results.append(r)
                    print("%-10s cpus %-6s threads %-7s %-8s median %8s p90 %8s first %8s after-load %8s cpu/frame %8s" % (
                        labels[k], cpus, r["threads"], name, fmt(r["median_ms"]), fmt(r["p90_ms"]), fmt(r["first_ms"]),
                        fmt(r["first_after_load_ms"]), fmt(r["cpu_ms_per_frame"])), file=sys.stderr, flush=True)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)

    def find(build, cpus, threads, name):
        for r in results:
            if r["build"] == build and r["cpus"] == cpus and r["threads"] == threads and r["business"] == name:
                return r
        return None

    for build in labels:
        print("\n### %s\n" % build)
        print("| CPUs | business | threads | median ms | p90 ms | first ms | first after load ms | CPU ms/frame |"
              " default / 1 thread (median) | CPU default / 1 thread | first / median |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for r in results:
            if r["build"] != build:
                continue
            one = find(build, r["cpus"], 1, r["business"])
            ratio = cpu_ratio = ""
            if r["threads"] == "default" and one:
                ratio = "%.2f" % (r["median_ms"] / one["median_ms"])
                cpu_ratio = "%.2f" % (r["cpu_ms_per_frame"] / max(one["cpu_ms_per_frame"], 1e-6))
            if r["threads"] == 8:
                two = find(build, r["cpus"], 2, r["business"])
                if two:
                    ratio = "8 / 2 threads: %.2f" % (r["median_ms"] / two["median_ms"])
            first = r["first_after_load_ms"] if r["first_after_load_ms"] is not None else r["first_ms"]
            print("| %s | %s | %s (%d) | %s | %s | %s | %s | %s | %s | %s | %.2f |" % (
                r["cpus"], r["business"], r["threads"], r["engine_threads"], fmt(r["median_ms"]), fmt(r["p90_ms"]),
                fmt(r["first_ms"]), fmt(r["first_after_load_ms"]), fmt(r["cpu_ms_per_frame"]), ratio, cpu_ratio,
                first / r["median_ms"]))


if __name__ == "__main__":
    main()
