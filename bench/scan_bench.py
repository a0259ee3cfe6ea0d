#!/usr/bin/python3
"""Images per second of vantrel-scan on local clusters of 1, 2 and 4 workers
against vantrel-run on the same images and CPUs, and the Python module's
per-frame cost against the C++ runner's.

Run it pinned, every process of a run on the same CPUs:
    taskset -c 3-6 /usr/bin/python3 bench/scan_bench.py [--build build] [--images 3000]

It makes a classifier business from the shared uint8 MobileNet (vantrel-config
new) and a corpus of JPEG crops of the shared photographs, then measures in
rounds, each command once per round in turn (A B C ... A B C ...), and prints
medians. Every engine runs one thread; each scan worker is one process.

- end to end: the wall time of the whole command (vantrel-run, or vantrel-scan
  starting its cluster, loading the model in each worker, scanning and
  stopping) per image;
- steady: a cluster already started and warmed in this process, the wall time
  of scan() over the corpus alone;
- apart: W vantrel-run processes side by side, each on every W-th image, the
  rate the CPUs give W independent processes (on a shared machine, less than
  W times one process's).
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def make_corpus(folder, count, shared, size):
    import cv2
    import numpy as np
    photos = [cv2.imread(os.path.join(shared, "images", n)) for n in
              ("parrot.jpg", "face.jpg", "kite_and_cold.jpg", "grace_hopper.bmp", "squat.bmp")]
    rng = np.random.default_rng(7)
    w, h = size
    paths = []
    for i in range(count):
        img = photos[i % len(photos)]
        ch, cw = img.shape[:2]
        s = rng.uniform(0.5, 1.0)
        cw2, ch2 = int(cw * s), int(ch * s)
        x, y = rng.integers(0, cw - cw2 + 1), rng.integers(0, ch - ch2 + 1)
        crop = cv2.resize(img[y:y + ch2, x:x + cw2], (w, h))
        path = os.path.join(folder, "img%05d.jpg" % i)
        cv2.imwrite(path, crop, [cv2.IMWRITE_JPEG_QUALITY, 90])
        paths.append(path)
    return paths


def wall(cmd):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("command failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr))
    return seconds


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(SOURCE, "build"))
    p.add_argument("--shared", default=os.path.join(SOURCE, "..", "shared", "models"))
    p.add_argument("--images", type=int, default=3000)
    p.add_argument("--size", default="320x240")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--workers", default="1,2,4")
    p.add_argument("--frames", type=int, default=40, help="frames of the per-frame comparison")
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vantrel
    from vantrel import scan

    bin_ = os.path.join(args.build, "bin")
    cpus = sorted(os.sched_getaffinity(0))
    workers = [int(w) for w in args.workers.split(",")]
    size = tuple(int(v) for v in args.size.split("x"))
    tmp = tempfile.mkdtemp(prefix="vantrel-scan-bench-")
    configs, corpus = os.path.join(tmp, "configs"), os.path.join(tmp, "corpus")
    os.makedirs(corpus)
    subprocess.run([os.path.join(bin_, "vantrel-config"), "new", "--model",
                    os.path.join(args.shared, "tflite", "mobilenet_v1_0.25_128_quant.tflite"), "--labels",
                    os.path.join(args.shared, "tflite", "imagenet_labels.txt"), "--min-score", "0.3", "--spam",
                    "macaw", "--name", "classifier", "--out", configs], check=True, stdout=subprocess.DEVNULL)
    paths = make_corpus(corpus, args.images, args.shared, size)
    print("CPUs %s (%d), %d images of %dx%d, %d rounds, one engine thread per process"
          % (",".join(map(str, cpus)), len(cpus), len(paths), size[0], size[1], args.rounds))

    # --- end to end, whole commands in turn
    out = os.path.join(tmp, "out.jsonl")
    common = ["--config-dir", configs, "--business", "classifier", "--threads", "1", "--no-progress"]
    commands = {"vantrel-run": [os.path.join(bin_, "vantrel-run")] + common + ["--output", out, corpus]}
    for w in workers:
        commands["vantrel-scan %d" % w] = [os.path.join(bin_, "vantrel-scan")] + common + [
            "--workers", str(w), "--output", out, corpus]
    # W vantrel-run processes side by side, each on its share of the images:
    # what the CPUs give W independent processes, the ceiling of a scan.
    shards = {}
    for w in workers:
        shards[w] = []
        for k in range(w):
            d = os.path.join(tmp, "shard-%d-%d" % (w, k))
            os.makedirs(d)
            for pth in paths[k::w]:
                os.symlink(pth, os.path.join(d, os.path.basename(pth)))
            shards[w].append(d)

    def parallel_runs(w):
        start = time.perf_counter()
        procs = [subprocess.Popen([os.path.join(bin_, "vantrel-run")] + common + ["--output", os.devnull, d],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for d in shards[w]]
        if any(p.wait() != 0 for p in procs):
            sys.exit("vantrel-run failed")
        return time.perf_counter() - start

    e2e = {k: [] for k in commands}
    apart = {w: [] for w in workers}
    for _ in range(args.rounds):
        for name, cmd in commands.items():
            e2e[name].append(len(paths) / wall(cmd))
        for w in workers:
            apart[w].append(len(paths) / parallel_runs(w))

    # --- steady state: warmed clusters in this process
    import dask
    from distributed import Client, LocalCluster
    dask.config.set({"distributed.scheduler.worker-saturation": float("inf")})  # as vantrel-scan's own cluster
    steady = {w: [] for w in workers}
    vantrel.set_threads(1)
    spec = scan.Spec((("classifier", configs),), 0, 1, True)
    clusters = {}
    try:
        for w in workers:
            c = LocalCluster(n_workers=w, threads_per_worker=1, processes=True, host="127.0.0.1",
                             dashboard_address="127.0.0.1:0", silence_logs=50)
            clusters[w] = (c, Client(c))
            scan.scan(clusters[w][1], spec, paths[:8 * w], io.StringIO(), 1)  # a handle in each worker
        for _ in range(args.rounds):
            for w in workers:
                batch = scan._default_batch(len(paths), w)
                start = time.perf_counter()
                scan.scan(clusters[w][1], spec, paths, io.StringIO(), batch)
                steady[w].append(len(paths) / (time.perf_counter() - start))
    finally:
        for c, client in clusters.values():
            client.close()
            c.close()

    # --- per frame: the module against vantrel-run's benchmark mode, the
    # same decoded frames, run and encoding without decoding
    import cv2
    frames = [cv2.cvtColor(cv2.imread(pth), cv2.COLOR_BGR2RGB) for pth in paths[:args.frames]]
    reps = 25
    cpp, py_text, py_dict = [], [], []
    with vantrel.Multitask(configs, ["classifier"]) as mt:
        for f in frames:
            mt.run_text(f)
        for _ in range(args.rounds):
            r = subprocess.run([os.path.join(bin_, "vantrel-run")] + common + [
                "--warmup", "2", "--repeat", str(reps)] + paths[:args.frames], capture_output=True, text=True)
            cpp.append(json.loads(r.stdout.splitlines()[-1])["benchmark"]["frame"]["median_ms"])
            # As vantrel-run's benchmark mode does: each frame its runs in a row.
            for fn, sink in ((mt.run_text, py_text), (mt.run, py_dict)):
                samples = []
                for f in frames:
                    for _ in range(reps):
                        t0 = time.perf_counter()
                        fn(f)
                        samples.append((time.perf_counter() - t0) * 1000)
                sink.append(statistics.median(samples))

    med = statistics.median
    r1 = med(e2e["vantrel-run"])
    print("\nImages per second (median of %d rounds)" % args.rounds)
    print("| workers | vantrel-scan end to end | steady | / vantrel-run | target | W vantrel-run apart | "
          "steady / apart |")
    print("|---|---|---|---|---|---|---|")
    print("| vantrel-run | %.0f | | 1.00 | | | |" % r1)
    for w in workers:
        e, s, a = med(e2e["vantrel-scan %d" % w]), med(steady[w]), med(apart[w])
        print("| %d | %.0f | %.0f | %.2f | %.1f | %.0f | %.2f |" % (w, e, s, s / r1, 0.8 * w, a, s / a))
    c, t, d = med(cpp), med(py_text), med(py_dict)
    print("\nPer frame (median ms over %d frames x %d runs, median of %d rounds)" % (len(frames), reps, args.rounds))
    print("| call | ms | / vantrel-run frame |")
    print("|---|---|---|")
    print("| vantrel-run frame (run + encoding) | %.3f | 1.00 |" % c)
    print("| Multitask.run_text (array) | %.3f | %.3f |" % (t, t / c))
    print("| Multitask.run (array, parsed dict) | %.3f | %.3f |" % (d, d / c))


if __name__ == "__main__":
    main()
