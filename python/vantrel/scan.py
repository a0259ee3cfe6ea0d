"""Corpus scans on Dask's distributed scheduler.

`scan()` runs the businesses on every image of a list and writes one JSON
Lines record per image, in input order:

    {"image": "photos/a.jpg", "result": {...the frame's JSON text...}}
    {"image": "photos/b.jpg", "error": "cannot read image ...: an empty file"}

The images are cut into batches, one Dask task each. Every worker process
builds its multitask handle once (per thread) and reuses it for all its
batches; the library shares loaded businesses within a process. A worker that
dies is replaced by its nanny and the scheduler runs its batches again; a
batch whose workers keep dying is split into single images, and an image that
still kills its worker is recorded with an error. Each image is written once.

`main()` is the command line of `vantrel-scan`.
"""
import argparse
import collections
import glob
import json
import os
import sys
import threading
import time

import vantrel

# Exit statuses, as vantrel-run's; when several apply the highest is returned.
OK, IMAGE_REFUSED, USAGE, BUSINESS_FAILED, WRITE_FAILED = 0, 1, 2, 3, 4

# Times the scheduler retries a task whose worker died before it gives up
# (Dask's "distributed.scheduler.allowed-failures").
ALLOWED_FAILURES = 3


class Spec(collections.namedtuple("Spec", "businesses flags threads quiet_stdout")):
    """What a worker needs to build its handle: (business, directory) pairs,
    detail flags, engine threads (0: the library's rule) and whether to send
    the worker's standard output to its standard error."""


# ---------------------------------------------------------------- workers

_pool = {}  # spec -> handles not in use by a task now
_pool_lock = threading.Lock()
_stdout_quiet = False


def _quiet_stdout():
    # The library prints some messages to standard output, which local
    # workers share with the scan's JSON output: send them to standard error.
    global _stdout_quiet
    if not _stdout_quiet:
        sys.stdout.flush()
        os.dup2(2, 1)
        _stdout_quiet = True


def _acquire(spec):
    with _pool_lock:
        idle = _pool.setdefault(spec, [])
        if idle:
            return idle.pop()
        if spec.quiet_stdout:
            _quiet_stdout()
        if spec.threads:
            vantrel.set_threads(spec.threads)
    return vantrel.Multitask(list(spec.businesses))


def _release(spec, mt):
    with _pool_lock:
        _pool[spec].append(mt)


def analyse_batch(spec, batch):
    """Runs one batch on this worker: `batch` is a list of (path to open,
    path as given). Returns the worker's pid, the texts or errors in batch
    order as (True, text) or (False, message), and the businesses that failed
    to load as (name, code, reason)."""
    mt = _acquire(spec)
    try:
        records = []
        for path, given in batch:
            try:
                records.append((True, mt.run_text(path, spec.flags)))
            except (OSError, ValueError) as e:
                if isinstance(e, OSError) and e.strerror:
                    message = "cannot read image '%s': %s" % (given, e.strerror)
                else:
                    message = str(e).replace(path, given)
                records.append((False, message))
        failed = [(b["name"], b["code"], b["reason"]) for b in mt.businesses if not b["loaded"]]
    finally:
        _release(spec, mt)
    return {"pid": os.getpid(), "records": records, "failed": failed}


# ----------------------------------------------------------------- inputs

def _is_glob(text):
    return any(c in text for c in "*?[")


def expand_inputs(inputs, list_files=()):
    """Image paths in order: a folder stands for its images sorted by name
    (as vantrel-run takes them), a pattern with * ? [ ] for its sorted
    matches (** reaches into subfolders), anything else for itself; then each
    list file's lines (blank lines and lines starting with # left out).
    Returns (paths, problems), problems being messages for inputs that gave
    no image."""
    paths, problems = [], []
    for item in inputs:
        if os.path.isdir(item):
            try:
                found = vantrel.list_images(item)
            except ValueError as e:
                problems.append(str(e))
                continue
            if not found:
                problems.append("folder '%s' holds no image files" % item)
            paths.extend(found)
        elif _is_glob(item) and not os.path.exists(item):
            found = sorted(p for p in glob.glob(item, recursive=True) if not os.path.isdir(p))
            if not found:
                problems.append("pattern '%s' matches no file" % item)
            paths.extend(found)
        else:
            paths.append(item)
    for name in list_files:
        try:
            if name == "-":
                lines = sys.stdin.read().splitlines()
            else:
                with open(name, encoding="utf-8", errors="surrogateescape") as f:
                    lines = f.read().splitlines()
        except OSError as e:
            problems.append("cannot read list file '%s': %s" % (name, e.strerror))
            continue
        paths.extend(line for line in lines if line.strip() and not line.startswith("#"))
    return paths, problems


def done_in_output(path):
    """The images already recorded in an output file, as a count per path,
    after cutting off a last line that an interrupted run left unfinished.
    Lines that are not records are an error (ValueError): the file is not
    an output of this tool."""
    done = collections.Counter()
    if not os.path.exists(path):
        return done
    with open(path, "rb+") as f:
        data = f.read()
        end = data.rfind(b"\n") + 1
        if end < len(data):
            f.truncate(end)
        for number, line in enumerate(data[:end].splitlines(), 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
                done[record["image"]] += 1
            except (ValueError, KeyError, TypeError):
                raise ValueError("line %d of '%s' is not a vantrel-scan record" % (number, path))
    return done


def fitted_workers(cpus, workers=0, threads=0):
    """Workers and engine threads per worker fitted to `cpus`: by default one
    worker per CPU with one engine thread each; given the workers, the CPUs
    shared among them; given both, as given."""
    workers = workers or max(1, cpus // (threads or 1))
    threads = threads or max(1, cpus // workers)
    return workers, threads


def available_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# ------------------------------------------------------------------- scan

def _record(given, ok, payload):
    # Paths and messages are escaped to ASCII (a file name that is not UTF-8
    # keeps its bytes as escaped surrogates); the library's text is written
    # as it stands, byte for byte.
    if ok:
        return '{"image":%s,"result":%s}\n' % (json.dumps(given), payload)
    return '{"image":%s,"error":%s}\n' % (json.dumps(given), json.dumps(payload))


class WriteError(Exception):
    """The output stream refused a record."""


class ScanSummary(collections.namedtuple("ScanSummary", "images errors failed retried")):
    """Images written, how many of them with an error, businesses that failed
    to load ({name: (code, reason)}) and batches run again as single images."""


def scan(client, spec, paths, out, batch_size=16, progress=None, on_batch=None, task=analyse_batch):
    """Runs `spec` on every path with the cluster behind `client` and writes
    one record per path to the text stream `out`, in order, as soon as the
    records before it are written. `progress(done)` is called after each
    write, `on_batch(result)` with each finished batch's result (the pid of
    the worker that ran it among them); `task` is the function the workers
    run on a batch, analyse_batch or one that wraps it. Returns a
    ScanSummary.

    A few tasks per worker are in flight at a time. When the scheduler gives
    up on a batch because its workers kept dying, the batch's images are run
    one by one in its place. A single image given up on may only have waited
    on a worker that another image killed: once the tasks in flight are done,
    it is tried again alone, and an image that kills its worker even then is
    recorded with an error."""
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    batch_size = max(1, int(batch_size))
    # Workers open absolute paths; records name the paths as given.
    items = [(os.path.abspath(p), p) for p in paths]
    todo = collections.deque(((n,), items[i:i + batch_size])
                             for n, i in enumerate(range(0, len(items), batch_size)))
    # The output's slots in order; a split batch's slot becomes one slot per
    # image in its place.
    order = [key for key, _ in todo]
    slots = {}
    inflight = {}
    suspects = collections.deque()
    completed = as_completed()
    token = "%x-%x" % (os.getpid(), int(time.time() * 1e6))
    written = errors = retried = 0
    failed = {}
    next_slot = 0
    window = 0

    def submit(key, batch, alone=False):
        f = client.submit(task, spec, batch, key="vantrel-scan-%s-%s" % (token, "-".join(map(str, key))), pure=False)
        inflight[f] = (key, batch, alone)
        completed.add(f)

    def flush():
        nonlocal next_slot, written, errors
        try:
            while next_slot < len(order) and order[next_slot] in slots:
                for given, (ok, payload) in slots.pop(order[next_slot]):
                    out.write(_record(given, ok, payload))
                    written += 1
                    errors += not ok
                next_slot += 1
            out.flush()
        except OSError as e:
            raise WriteError(e.strerror or str(e)) from e
        if progress:
            progress(written)

    finished = 0
    while True:
        if finished % 64 == 0:
            window = 4 * max(1, len(client.scheduler_info().get("workers", {})))
        if not suspects:
            while todo and len(inflight) < window:
                submit(*todo.popleft())
        if not inflight:
            if not suspects:
                break
            submit(*suspects.popleft(), alone=True)
        future = next(completed)
        key, batch, alone = inflight.pop(future)
        finished += 1
        if future.status == "cancelled":
            raise RuntimeError("the cluster dropped a task (was the scheduler lost?)")
        if future.status == "error":
            exc = future.exception()
            if not isinstance(exc, KilledWorker):
                raise exc
            if len(batch) > 1:
                retried += 1
                singles = [key + (j,) for j in range(len(batch))]
                at = order.index(key)
                order[at:at + 1] = singles
                todo.extendleft(reversed(list(zip(singles, ([item] for item in batch)))))
            elif not alone:
                suspects.append((key, batch))
            else:
                given = batch[0][1]
                slots[key] = [(given, (False, "the worker process died analysing '%s', each time it was tried"
                                       % given))]
        else:
            result = future.result()
            if on_batch:
                on_batch(result)
            for name, code, reason in result["failed"]:
                failed.setdefault(name, (code, reason))
            slots[key] = [(given, r) for (_, given), r in zip(batch, result["records"])]
        future.release()
        flush()
    flush()
    return ScanSummary(written, errors, failed, retried)


# ----------------------------------------------------------- command line

def _parser():
    p = argparse.ArgumentParser(
        prog="vantrel-scan",
        description="Runs businesses on every image of folders, patterns and list files on a Dask cluster and "
                    "writes one JSON Lines record per image, in input order: {\"image\":PATH,\"result\":{...}} or "
                    "{\"image\":PATH,\"error\":MESSAGE}.",
        epilog="exit status: 0 every image analysed and every business loaded; 1 an image was refused; 2 bad "
               "arguments, no configuration directory or no cluster; 3 a business failed to load (the images are "
               "still answered); 4 the output could not be written. When several apply, the highest.")
    p.add_argument("inputs", nargs="*", metavar="IMAGE|FOLDER|PATTERN",
                   help="an image file, a folder (its images sorted by name) or a quoted pattern such as "
                        "'photos/**/*.jpg'")
    p.add_argument("--config-dir", required=True, metavar="DIR", help="the configuration directory")
    p.add_argument("--business", action="append", required=True, metavar="NAME",
                   help="a business to run (repeatable)")
    p.add_argument("--list", action="append", default=[], metavar="FILE",
                   help="a file of image paths, one a line ('-': standard input)")
    p.add_argument("--output", metavar="FILE", help="write the records to FILE instead of standard output")
    p.add_argument("--resume", action="store_true",
                   help="skip the images already recorded in --output and append the others")
    p.add_argument("--flags", type=int, default=0, help="detail flags: 1 businesses, 2 debug, 4 faces")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="use the Dask cluster of this scheduler (e.g. tcp://10.0.0.5:8786) instead of a local one")
    p.add_argument("--workers", type=int, default=0,
                   help="worker processes of the local cluster (default: the CPUs this process may use, divided "
                        "by --threads)")
    p.add_argument("--threads", type=int, default=0,
                   help="engine threads of each worker's businesses (default: the local cluster's CPUs shared among "
                        "its workers; the library's rule on an existing cluster)")
    p.add_argument("--batch", type=int, default=0, metavar="N",
                   help="images per task (default: about eight tasks per worker, at most 256 images each)")
    p.add_argument("--progress", dest="progress", action="store_const", const="on", default="auto",
                   help="always show the progress bar on standard error")
    p.add_argument("--no-progress", dest="progress", action="store_const", const="off",
                   help="never show it (default: on a terminal, once the scan has lasted a second)")
    return p


def _fail(status, message):
    sys.stderr.write("vantrel-scan: %s\n" % message)
    return status


def _default_batch(images, workers):
    # About eight tasks per worker: enough to balance the tail, few enough
    # that the hand-overs between processes (each a wake-up, slow on a busy
    # machine) cost little per image.
    return max(1, min(256, images // (workers * 8)))


def main(argv=None):
    args = _parser().parse_args(argv)
    if args.resume and not args.output:
        return _fail(USAGE, "--resume needs --output")
    for name, value, low, high in (("--flags", args.flags, 0, 2**32 - 1), ("--workers", args.workers, 0, 1024),
                                   ("--threads", args.threads, 0, 64), ("--batch", args.batch, 0, 100000)):
        if not low <= value <= high:
            return _fail(USAGE, "%s must be from %d to %d, got %d" % (name, low, high, value))
    if not args.inputs and not args.list:
        return _fail(USAGE, "at least one image, folder, pattern or --list is required")
    if args.scheduler is None and not os.path.isdir(args.config_dir):
        return _fail(USAGE, "configuration directory '%s' does not exist" % args.config_dir)

    status = OK
    paths, problems = expand_inputs(args.inputs, args.list)
    for message in problems:
        sys.stderr.write("vantrel-scan: %s\n" % message)
        status = IMAGE_REFUSED
    if args.output and os.path.exists(args.output):
        if any(os.path.exists(p) and os.path.samefile(p, args.output) for p in paths):
            return _fail(USAGE, "the output '%s' is one of the images" % args.output)

    if args.resume:
        try:
            done = done_in_output(args.output)
        except (OSError, ValueError) as e:
            return _fail(USAGE, "cannot resume from '%s': %s" % (args.output, getattr(e, "strerror", None) or e))
        todo = []
        for p in paths:
            if done[p] > 0:
                done[p] -= 1
            else:
                todo.append(p)
        skipped, paths = len(paths) - len(todo), todo
        if skipped:
            sys.stderr.write("vantrel-scan: %d image(s) already in '%s'\n" % (skipped, args.output))

    if args.output:
        try:
            out = open(args.output, "a" if args.resume else "w", encoding="utf-8")
        except OSError as e:
            return _fail(WRITE_FAILED, "cannot write '%s': %s" % (args.output, e.strerror))
    else:
        # Only records reach the real standard output; whatever else this
        # process prints there goes to standard error.
        sys.stdout.flush()
        out = os.fdopen(os.dup(1), "w", encoding="utf-8")
        os.dup2(2, 1)

    if not paths:
        out.close()
        return status
    bar = vantrel._vantrel._ProgressBar(len(paths), args.progress, sys.stderr.isatty())
    cluster = client = None
    try:
        import logging

        import dask
        from distributed import Client, LocalCluster

        pairs = tuple((b, args.config_dir) for b in args.business)
        if args.scheduler:
            client = Client(args.scheduler, timeout="30s")
            workers = max(1, len(client.scheduler_info().get("workers", {})))
            spec = Spec(pairs, args.flags, args.threads, False)
        else:
            workers, threads = fitted_workers(available_cpus(), args.workers, args.threads)
            workers = min(workers, max(1, len(paths)))  # no idle workers for a small scan
            # Workers import this package from where this process did.
            here = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
            os.environ["PYTHONPATH"] = os.pathsep.join(
                [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != here])
            # Tasks go to the workers as soon as they are submitted (scan()
            # keeps a few per worker in flight), so that a worker finishing
            # one starts the next without waiting for the scheduler.
            dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES,
                             "distributed.scheduler.worker-saturation": float("inf")})
            # Scheduler, workers and their HTTP endpoints on the loopback
            # interface alone.
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
            client = Client(cluster)
            spec = Spec(pairs, args.flags, threads, True)
        batch = args.batch or _default_batch(len(paths), workers)
        summary = scan(client, spec, paths, out, batch, progress=bar.update)
    except WriteError as e:
        bar.finish()
        return _fail(WRITE_FAILED, "cannot write the records: %s" % e)
    except KeyboardInterrupt:
        bar.finish()
        return _fail(130, "interrupted; the records written so far stay (continue with --resume)")
    except Exception as e:  # the cluster could not start, was lost, or a worker could not run the task
        bar.finish()
        return _fail(USAGE, "the scan stopped: %s: %s" % (type(e).__name__, e))
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    bar.finish()
    try:
        out.close()
    except OSError as e:
        return _fail(WRITE_FAILED, "cannot write the records: %s" % e.strerror)

    for name, (code, reason) in sorted(summary.failed.items()):
        sys.stderr.write("vantrel-scan: business '%s' failed to load: code %d, %s\n" % (name, code, reason))
        status = max(status, BUSINESS_FAILED)
    if summary.errors:
        sys.stderr.write("vantrel-scan: %d of %d image(s) could not be analysed\n" % (summary.errors, summary.images))
        status = max(status, IMAGE_REFUSED)
    return status
