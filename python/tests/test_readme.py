"""The README's Python walk, run as written in a checkout-like folder after
the walk that makes my-configs."""
import json
import os
import re
import subprocess

import pytest

import vantrel

from conftest import BIN, SHARED, SOURCE


def block(readme, heading):
    """The first plain fenced block after `heading`."""
    at = readme.index(heading)
    start = readme.index("```\n", at) + 4
    return readme[start:readme.index("```", start)]


def test_the_python_walk_works_as_written(tmp_path):
    if not os.path.isdir(os.path.join(SHARED, "images")):
        pytest.skip("shared model set missing")
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    walk = block(readme, "## From a model file to a flagged frame")
    make = re.match(r"(.*?[^\\]\n)", walk, re.S).group(1)  # its first command: vantrel-config new
    assert "vantrel-config new" in make
    python = block(readme, "## From Python and on a cluster")
    repo = tmp_path / "repo"
    (repo / "build").mkdir(parents=True)
    (tmp_path / "shared").mkdir()
    os.symlink(BIN, repo / "build" / "bin")
    os.symlink(os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__))),
               repo / "build" / "python")
    os.symlink(os.path.abspath(SHARED), tmp_path / "shared" / "models")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the walk sets its own
    r = subprocess.run(["/bin/sh", "-ec", make + python], cwd=repo, capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("{'is_spam': 1, 'spam_label': 'macaw', 'action': 'Block'}\nFalse\n"), r.stdout
    records = [json.loads(line) for line in (repo / "scan.jsonl").read_text().splitlines()]
    images = vantrel.list_images(os.path.join(SHARED, "images"))
    assert [r["image"] for r in records] == [os.path.join("../shared/models/images", os.path.basename(p))
                                             for p in images]
    parrot = next(r for r in records if r["image"].endswith("/parrot.jpg"))
    assert parrot["result"]["image_info"]["spam_info"]["spam_label"] == "macaw"
