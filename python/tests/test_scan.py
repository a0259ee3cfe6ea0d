"""vantrel-scan on two-worker local clusters: the records equal the
single-process texts in input order, a worker killed by its pid mid-scan
loses and repeats no image, an image that kills every worker is recorded with
an error, and --resume completes an interrupted output."""
import contextlib
import io
import json
import os
import shutil
import signal

import pytest

import vantrel
from vantrel import scan
from conftest import masked, run_tool


def records(text):
    return [json.loads(line) for line in text.splitlines()]


def single_process(configs, paths, businesses=("parrots", "kites"), flags=0):
    """What one process gives for each path: the text, or the error message."""
    out = []
    with vantrel.Multitask(configs, list(businesses)) as m:
        for p in paths:
            try:
                out.append((p, masked(m.run_text(p, flags))))
            except (OSError, ValueError):
                out.append((p, None))
    return out


def parsed(lines):
    """(image, the library's text as the record holds it, masked, or None for
    an error record) of each line."""
    out = []
    for line in lines.splitlines():
        record = json.loads(line)
        text = line[line.index(',"result":') + len(',"result":'):-1] if "result" in record else None
        if text is not None:
            assert json.loads(text) == record["result"]
        out.append((record["image"], masked(text) if text is not None else None))
    return out


def check_records(lines, expected):
    """Every expected path once, in order, with the single-process text byte
    for byte or, where that process refused the image, an error."""
    got = parsed(lines)
    assert [p for p, _ in got] == [p for p, _ in expected]
    for (path, text), (_, want) in zip(got, expected):
        assert text == want, path


def test_scan_on_two_workers_equals_the_single_process_results(configs, corpus, tmp_path):
    folder, paths = corpus
    # Inputs of every kind: a folder, a pattern, a list file and a file.
    listed = paths[10:20]
    (tmp_path / "list.txt").write_text("# ten images\n" + "\n".join(listed) + "\n\n")
    inputs = [folder, os.path.join(folder, "img01[0-4]?.png"), paths[3]]
    pattern = sorted(p for p in paths if os.path.basename(p).startswith("img01") and p.endswith(".png")
                     and os.path.basename(p)[5] in "01234")
    order = paths + pattern + [paths[3]] + listed
    out = tmp_path / "scan.jsonl"
    r = run_tool("vantrel-scan", "--threads", 1, "--config-dir", configs, "--business", "parrots",
                 "--business", "kites", "--workers", 2, "--batch", 7, "--output", out, *inputs, "--list", tmp_path / "list.txt")
    assert r.returncode == 1, r.stderr  # the truncated PNG and the empty JPEG
    assert r.stdout == ""
    assert "2 of %d image(s) could not be analysed" % len(order) in r.stderr
    text = out.read_text()
    check_records(text, single_process(configs, order))
    errors = {r["image"]: r["error"] for r in records(text) if "error" in r}
    assert errors[paths[150]].endswith("img0150.png': the PNG data ends before its IEND chunk (truncated file)")
    assert errors[paths[151]] == "cannot read image '%s': an empty file" % paths[151]
    spam = [r["image"] for r in records(text) if "result" in r and r["result"]["image_info"]["spam_info"]["is_spam"]]
    assert spam and all(os.path.basename(p)[-5] == "3" for p in spam)


def test_records_go_to_standard_output_alone_and_load_failures_are_named(configs, corpus):
    _, paths = corpus
    r = run_tool("vantrel-scan", "--threads", 1, "--config-dir", configs, "--business", "parrots",
                 "--business", "absent", "--workers", 2, "--flags", 1, *paths[:20])
    assert r.returncode == 3, r.stderr
    assert "business 'absent' failed to load: code -1, the configuration file is missing or unreadable" in r.stderr
    check_records(r.stdout, single_process(configs, paths[:20], ("parrots", "absent"), 1))


def test_arguments_refused_before_any_cluster_starts(configs, tmp_path):
    (tmp_path / "other.txt").write_text("not records\n")
    cases = [
        ([], 2, "the following arguments are required: --config-dir, --business"),
        (["--config-dir", configs, "--business", "parrots"], 2, "at least one image, folder, pattern or --list"),
        (["--config-dir", tmp_path / "none", "--business", "parrots", "x.png"], 2, "does not exist"),
        (["--config-dir", configs, "--business", "parrots", "--resume", "x.png"], 2, "--resume needs --output"),
        (["--config-dir", configs, "--business", "parrots", "--workers", "-1", "x.png"], 2,
         "--workers must be from 0 to 1024"),
        (["--config-dir", configs, "--business", "parrots", "--flags", "x", "x.png"], 2, "invalid int value"),
        (["--config-dir", configs, "--business", "parrots", "--resume", "--output", tmp_path / "other.txt",
          "x.png"], 2, "line 1 of .* is not a vantrel-scan record"),
        (["--config-dir", configs, "--business", "parrots", "--output", tmp_path / "other.txt",
          tmp_path / "other.txt"], 2, "is one of the images"),
        (["--config-dir", configs, "--business", "parrots", str(tmp_path / "*.nothing")], 1, "matches no file"),
    ]
    for args, status, message in cases:
        r = run_tool("vantrel-scan", *args)
        assert r.returncode == status, (args, r.stderr)
        assert __import__("re").search(message, r.stderr), (args, r.stderr)
    assert (tmp_path / "other.txt").read_text() == "not records\n"


def test_resume_completes_an_interrupted_output(configs, corpus, tmp_path):
    _, paths = corpus
    paths = paths[:60]
    out = tmp_path / "scan.jsonl"
    args = ["--threads", 1, "--config-dir", configs, "--business", "parrots", "--workers", 2, "--output", out, *paths]
    assert run_tool("vantrel-scan", *args).returncode == 0
    full = out.read_text()
    lines = full.splitlines(True)
    # Cut in the middle of a record, as a killed run leaves it.
    out.write_text("".join(lines[:25]) + lines[25][:40])
    r = run_tool("vantrel-scan", "--resume", *args)
    assert r.returncode == 0, r.stderr
    assert "25 image(s) already in" in r.stderr
    assert masked(out.read_text()) == masked(full)
    # Nothing left to do: the output stays as it is.
    r = run_tool("vantrel-scan", "--resume", *args)
    assert r.returncode == 0 and masked(out.read_text()) == masked(full)


def test_fitting_workers_and_engine_threads_to_the_cpus():
    cases = [
        # cpus, --workers, --threads -> workers, threads
        ((4, 0, 0), (4, 1)),
        ((4, 2, 0), (2, 2)),
        ((4, 0, 2), (2, 2)),
        ((4, 3, 0), (3, 1)),
        ((1, 4, 0), (4, 1)),
        ((15, 4, 0), (4, 3)),
        ((2, 0, 4), (1, 4)),
        ((8, 2, 1), (2, 1)),
    ]
    for args, expected in cases:
        assert scan.fitted_workers(*args) == expected, args


# ------------------------------------------------- failures on a cluster

@contextlib.contextmanager
def local_cluster(allowed_failures):
    """A client of two worker processes; the scheduler gives a task up after
    its workers died `allowed_failures` + 1 times."""
    import dask
    from distributed import Client, LocalCluster
    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}):
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", silence_logs=50) as c, Client(c) as client:
            yield client


def poisoned(spec, batch):
    # A batch holding "poison.png" ends its worker process.
    if any(os.path.basename(given) == "poison.png" for _, given in batch):
        os._exit(3)
    return scan.analyse_batch(spec, batch)


def test_a_worker_killed_by_its_pid_mid_scan_loses_and_repeats_no_image(configs, corpus):
    with local_cluster(scan.ALLOWED_FAILURES) as cluster:
        killed_worker_scan(configs, corpus, cluster)


def killed_worker_scan(configs, corpus, cluster):
    _, paths = corpus
    spec = scan.Spec((("parrots", configs), ("kites", configs)), 0, 1, True)
    pids = set(cluster.run(os.getpid).values())
    assert len(pids) == 2
    killed, seen, after = [], set(), []

    def on_batch(result):
        seen.add(result["pid"])
        if not killed:
            victim = next(p for p in pids if p != result["pid"])
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)
        else:
            after.append(result["pid"])

    out = io.StringIO()
    summary = scan.scan(cluster, spec, paths, out, batch_size=5, on_batch=on_batch)
    assert killed and after, "the kill came before the last batch"
    assert summary.images == len(paths) and summary.errors == 2
    check_records(out.getvalue(), single_process(configs, paths))
    # The nanny replaced the worker.
    cluster.wait_for_workers(2, timeout=60)
    now = set(cluster.run(os.getpid).values())
    assert killed[0] not in now and len(now) == 2


def test_an_image_that_kills_every_worker_is_recorded_with_an_error(configs, corpus, tmp_path):
    # Given up after one death, tasks waiting on the poisoned worker fail
    # with the poison; they must not be lost with it.
    with local_cluster(0) as cluster:
        poisoned_scan(configs, corpus, cluster, tmp_path)


def poisoned_scan(configs, corpus, cluster, tmp_path):
    _, paths = corpus
    poison = tmp_path / "poison.png"
    shutil.copy(paths[0], poison)
    order = paths[:12] + [str(poison)] + paths[12:20]
    spec = scan.Spec((("parrots", configs),), 0, 1, True)
    out = io.StringIO()
    summary = scan.scan(cluster, spec, order, out, batch_size=4, task=poisoned)
    # The poisoned batch, and any batch that waited on the same worker, ran
    # again image by image; only the poison is lost.
    assert summary.retried >= 1 and summary.errors == 1 and summary.images == len(order)
    expected = single_process(configs, order, ("parrots",))
    expected[12] = (str(poison), None)
    check_records(out.getvalue(), expected)
    assert records(out.getvalue())[12]["error"] == \
        "the worker process died analysing '%s', each time it was tried" % poison


def test_an_existing_cluster_is_used_by_its_address(configs, corpus):
    _, paths = corpus
    with local_cluster(scan.ALLOWED_FAILURES) as cluster:
        r = run_tool("vantrel-scan", "--scheduler", cluster.scheduler.address, "--threads", 1,
                     "--config-dir", configs, "--business", "kites", *paths[40:70])
        assert r.returncode == 0, r.stderr
        check_records(r.stdout, single_process(configs, paths[40:70], ("kites",)))
        # The cluster's own workers built the handles.
        assert sum(cluster.run(lambda: len(scan._pool)).values()) >= 1
