"""Fixtures of the Python tests: the build's tools, a configuration directory
made by vantrel-config from the shared classifier, and generated images.

The build's CTest run sets PYTHONPATH to <build>/python and VANTREL_BIN to
<build>/bin; run by hand, the defaults are the checkout's build/ folder."""
import os
import re
import subprocess

import numpy as np
import pytest

import vantrel

# One engine thread in this process and in the tools the tests run: on a
# shared machine more threads than the CPUs left free cost far more than
# they bring, and the texts do not depend on it.
vantrel.set_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("VANTREL_BIN", os.path.join(SOURCE, "build", "bin"))
SHARED = os.environ.get("VANTREL_SHARED_MODELS", os.path.join(SOURCE, "..", "shared", "models"))
CLASSIFIER = os.path.join(SHARED, "tflite", "mobilenet_v1_0.25_128_quant.tflite")
LABELS = os.path.join(SHARED, "tflite", "imagenet_labels.txt")
IMAGES = os.path.join(SHARED, "images")

_TIME = re.compile(r'"time":-?[0-9.]+')


def masked(text):
    """The text with every "time" member's value replaced: the only member
    that differs between two runs of the same frame."""
    return _TIME.sub('"time":T', text)


def library_texts(output):
    """The library's texts in a runner's output, one per line that holds one,
    as they stand: a line that is the text, or a record with the text inside
    it (the text is the JSON object starting at its first '{"e_c":')."""
    import json
    texts = []
    for line in output.splitlines():
        at = line.find('{"e_c":')
        if at >= 0:
            _, end = json.JSONDecoder().raw_decode(line, at)
            texts.append(line[at:end])
    return texts


def untimed(result):
    """A text, parsed, or a parsed result with every "time" member set to 0."""
    import json

    def zero(v):
        if isinstance(v, dict):
            return {k: 0 if k == "time" else zero(x) for k, x in v.items()}
        return [zero(x) for x in v] if isinstance(v, list) else v
    return zero(json.loads(result) if isinstance(result, str) else result)


def tool(name):
    return os.path.join(BIN, name)


def run_tool(name, *args, **kwargs):
    return subprocess.run([tool(name)] + [str(a) for a in args], capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="session")
def configs(tmp_path_factory):
    """A configuration directory with two businesses over the shared uint8
    MobileNet: "parrots" (tops below 0.3 folded into "0", "macaw" a spam class)
    and "kites" ("kite" a spam class, every top kept)."""
    if not os.path.exists(CLASSIFIER):
        pytest.skip("shared model set missing: " + SHARED)
    out = tmp_path_factory.mktemp("configs")
    for name, extra in (("parrots", ["--min-score", "0.3", "--spam", "macaw"]), ("kites", ["--spam", "kite"])):
        r = run_tool("vantrel-config", "new", "--model", CLASSIFIER, "--labels", LABELS, "--name", name,
                     "--out", out, *extra)
        assert r.returncode == 0, r.stderr
    return str(out)


def noise(seed, height=48, width=64, channels=3):
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), dtype=np.uint8)


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    """300 small generated images (PNG and JPEG noise, some of them scaled
    copies of the shared parrot so that spam verdicts occur), a truncated PNG
    and an empty JPEG, in a folder; returns (folder, sorted paths)."""
    import cv2
    if not os.path.exists(os.path.join(IMAGES, "parrot.jpg")):
        pytest.skip("shared model set missing: " + SHARED)
    folder = tmp_path_factory.mktemp("corpus")
    parrot = cv2.imread(os.path.join(IMAGES, "parrot.jpg"))
    for i in range(300):
        if i % 10 == 3:
            img = cv2.resize(parrot, (100 + i % 7, 150 + i % 5))
        else:
            img = noise(i)
        assert cv2.imwrite(str(folder / ("img%04d.%s" % (i, "jpg" if i % 2 else "png"))), img)
    png = (folder / "img0000.png").read_bytes()
    (folder / "img0150.png").write_bytes(png[:len(png) // 2])
    (folder / "img0151.jpg").write_bytes(b"")
    return str(folder), sorted(str(p) for p in folder.iterdir())
