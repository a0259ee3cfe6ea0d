"""The module `vantrel`: the same texts as vantrel-run, images in every numpy
layout, raw frames, refused arguments, handle lifetime and threads."""
import gc
import os
import sys
import threading

import numpy as np
import pytest

import vantrel
from conftest import IMAGES, library_texts, masked, noise, run_tool, untimed


def image(name):
    return os.path.join(IMAGES, name)


def decoded(name):
    import cv2
    return cv2.cvtColor(cv2.imread(image(name)), cv2.COLOR_BGR2RGB)


@pytest.fixture
def mt(configs):
    with vantrel.Multitask(configs, ["parrots", "kites"]) as handle:
        yield handle


def test_version_is_the_tools_library_version():
    r = run_tool("vantrel-run", "--version")
    assert r.stdout == "vantrel-run %s (library %s)\n" % (vantrel.version(), vantrel.version())
    assert vantrel.__version__ == vantrel.version()


def test_texts_equal_vantrel_run_byte_for_byte(configs, tmp_path):
    import cv2
    rgba = np.dstack([noise(5), np.full((48, 64), 200, np.uint8)])
    cv2.imwrite(str(tmp_path / "alpha.png"), cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGRA))
    gray = tmp_path / "gray.png"
    cv2.imwrite(str(gray), noise(6)[:, :, 0])
    paths = [image("parrot.jpg"), image("face.jpg"), image("grace_hopper.bmp"), str(tmp_path / "alpha.png"),
             str(gray)]
    businesses = ["parrots", "kites", "absent"]
    with vantrel.Multitask(configs, businesses) as m:
        for flags in (0, 1, 2):
            args = ["--config-dir", configs, "--flags", flags, "--threads", 1]
            for b in businesses:
                args += ["--business", b]
            r = run_tool("vantrel-run", *args, *paths)
            assert r.returncode == 3, r.stderr  # "absent" does not load
            expected = library_texts(r.stdout)
            assert len(expected) == len(paths), r.stdout
            for path, text in zip(paths, expected):
                ours = m.run_text(path, flags)
                assert masked(ours) == masked(text), (path, flags)
                assert untimed(m.run(path, flags)) == untimed(ours)
        # A decoded array gives the text its file gives.
        assert masked(m.run_text(decoded("parrot.jpg"), 2)) == masked(m.run_text(image("parrot.jpg"), 2))


def test_results_and_spam_verdicts(mt):
    parrot = mt.run(image("parrot.jpg"), 1)
    assert parrot["e_c"] == 0 and parrot["v"] == vantrel.version()
    assert parrot["image_info"]["spam_info"] == {"is_spam": 1, "spam_label": "macaw", "action": "Block"}
    assert set(parrot) >= {"parrots", "kites"}
    assert mt.is_spam(image("parrot.jpg")) and mt.is_spam(decoded("parrot.jpg"))
    assert not mt.is_spam(image("face.jpg"))
    assert [b["name"] for b in mt.businesses] == ["parrots", "kites"]
    assert all(b["loaded"] and b["code"] == 0 and b["reason"] is None for b in mt.businesses)


def test_every_numpy_layout_gives_the_text_of_its_packed_copy(mt):
    rgb = decoded("parrot.jpg")
    rgba = np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])
    padded = np.zeros((rgb.shape[0], rgb.shape[1] + 13, 3), np.uint8)
    padded[:, :rgb.shape[1]] = rgb
    fortran = np.asfortranarray(rgb)
    readonly = rgb.copy()
    readonly.setflags(write=False)
    views = {
        "packed": rgb,
        "padded rows": padded[:, :rgb.shape[1]],
        "column-major": fortran,
        "rows upside down": rgb[::-1],
        "mirrored": rgb[:, ::-1],
        "channels reversed": rgb[:, :, ::-1],
        "every other row and third column": rgb[::2, ::3],
        "transposed": rgb.transpose(1, 0, 2),
        "read-only": readonly,
        "RGBA": rgba,
        "RGBA, padded rows": np.pad(rgba, ((0, 0), (0, 7), (0, 0)))[:, :rgba.shape[1]],
        "RGBA, planes": np.moveaxis(np.ascontiguousarray(np.moveaxis(rgba, 2, 0)), 0, 2),
    }
    base = masked(mt.run_text(rgb, 2))
    for name, view in views.items():
        text = masked(mt.run_text(view, 2))
        packed = masked(mt.run_text(np.ascontiguousarray(view), 2))
        assert text == packed, name
        if name in ("padded rows", "column-major", "read-only", "RGBA", "RGBA, padded rows", "RGBA, planes"):
            assert text == base, name  # the same pixels
    # Gray images, HxW or HxWx1 and in any layout, are the RGB image of the
    # same values in all three channels.
    g = rgb[:, :, 1]
    as_rgb = masked(mt.run_text(np.dstack([g, g, g]), 2))
    for name, view in {"HxW": np.ascontiguousarray(g), "HxWx1": g[:, :, None].copy(), "strided": g,
                       "transposed": np.ascontiguousarray(g.T).T}.items():
        assert masked(mt.run_text(view, 2)) == as_rgb, name


def rgb565(rgb):
    r, g, b = (rgb[..., i].astype(np.uint16) for i in range(3))
    return ((r >> 3) << 11 | (g >> 2) << 5 | b >> 3).astype("<u2")


def i420(rgb):
    import cv2
    h, w = rgb.shape[:2]
    return cv2.cvtColor(rgb[: h // 2 * 2, : w // 2 * 2], cv2.COLOR_RGB2YUV_I420)


def nv21(rgb):
    planes = i420(rgb).reshape(-1)
    h, w = rgb.shape[0] // 2 * 2, rgb.shape[1] // 2 * 2
    y, u, v = planes[: w * h], planes[w * h: w * h * 5 // 4], planes[w * h * 5 // 4:]
    return np.concatenate([y, np.stack([v, u], 1).reshape(-1)])


def test_raw_frames_go_through_the_bridge_intake(mt):
    rgb = decoded("parrot.jpg")
    h, w = rgb.shape[:2]
    rgba = np.dstack([rgb, np.full((h, w), 255, np.uint8)])
    # Packed RGB, RGBA and gray are the arrays' frames; bytes, bytearray,
    # memoryview and arrays hold them alike, longer buffers too.
    expected = masked(mt.run_text(rgb, 2))
    for data in (rgb.tobytes(), bytearray(rgb.tobytes()), memoryview(rgb.tobytes()), rgb, rgb.tobytes() + b"\0" * 9):
        assert masked(mt.run_raw_text(data, w, h, vantrel.RGB, 2)) == expected
    assert masked(mt.run_raw_text(rgba, w, h, vantrel.RGBA, 2)) == masked(mt.run_text(rgba, 2))
    g = np.ascontiguousarray(rgb[:, :, 0])
    assert masked(mt.run_raw_text(g, w, h, vantrel.GRAY, 2)) == masked(mt.run_text(g, 2))
    # Camera formats are converted close enough for the same verdict.
    for name, data, fw, fh in (("RGB565", rgb565(rgb), w, h), ("I420", i420(rgb), w // 2 * 2, h // 2 * 2),
                               ("NV21", nv21(rgb), w // 2 * 2, h // 2 * 2)):
        result = mt.run_raw(data, fw, fh, getattr(vantrel, name), 1)
        assert result["image_info"]["label"] == "macaw", name
        assert mt.is_spam_raw(data, fw, fh, getattr(vantrel, name)), name
    # 4:2:0 frames of odd sizes need the rounded-up chroma planes.
    for fw, fh in ((5, 3), (4, 4), (1, 1)):
        need = fw * fh + 2 * ((fw + 1) // 2) * ((fh + 1) // 2)
        assert vantrel.raw_frame_bytes(fw, fh, vantrel.NV21) == need
        for fmt in (vantrel.NV21, vantrel.I420):
            assert mt.run_raw(bytes(need), fw, fh, fmt)["e_c"] == 0
            with pytest.raises(ValueError, match="needs at least %d bytes, got %d" % (need, need - 1)):
                mt.run_raw(bytes(need - 1), fw, fh, fmt)


def refusals(configs, tmp_path):
    """(call, exception, message) of arguments the module refuses."""
    rgb = noise(1)
    frame = rgb.tobytes()
    truncated = tmp_path / "truncated.jpg"
    with open(image("parrot.jpg"), "rb") as f:
        truncated.write_bytes(f.read()[:5000])
    (tmp_path / "empty.png").write_bytes(b"")
    return [
        # Construction.
        (lambda m: vantrel.Multitask(42, ["parrots"]), TypeError, "config_dir must be a str or an os.PathLike"),
        (lambda m: vantrel.Multitask(configs, "parrots"), TypeError, "businesses must be a list of names"),
        (lambda m: vantrel.Multitask(configs, [b"parrots"]), TypeError, "a business name must be a str"),
        (lambda m: vantrel.Multitask(configs, [None]), TypeError, "a business name must be a str"),
        (lambda m: vantrel.Multitask(configs), TypeError, "needs the list of business names"),
        (lambda m: vantrel.Multitask([("parrots",)]), TypeError, r"must be a \(business, directory\) tuple"),
        (lambda m: vantrel.Multitask(["parrots"]), TypeError, r"must be a \(business, directory\) tuple"),
        (lambda m: vantrel.Multitask([("parrots", 3)]), TypeError, "a business directory must be a str"),
        (lambda m: vantrel.Multitask(7), TypeError, r"Multitask takes \(config_dir, businesses\)"),
        # Images.
        (lambda m: m.run(rgb.astype(np.float32)), TypeError, "uint8 array, got dtype float32"),
        (lambda m: m.run(rgb.astype(np.int8)), TypeError, "uint8 array, got dtype int8"),
        (lambda m: m.run(rgb.astype(np.uint16)), TypeError, "uint8 array, got dtype uint16"),
        (lambda m: m.run(rgb.astype(bool)), TypeError, "uint8 array, got dtype bool"),
        (lambda m: m.run(rgb[:, :, :2]), ValueError, r"\(H, W, 4\) for RGBA, got \(48, 64, 2\)"),
        (lambda m: m.run(rgb[0, :, 0]), ValueError, r"got \(64,\)"),
        (lambda m: m.run(rgb[None]), ValueError, r"got \(1, 48, 64, 3\)"),
        (lambda m: m.run(np.zeros((0, 64, 3), np.uint8)), ValueError, "at least one row and one column"),
        (lambda m: m.run(rgb.tolist()), TypeError, "or a file path, not list"),
        (lambda m: m.run(None), TypeError, "or a file path, not NoneType"),
        (lambda m: m.run(frame), TypeError, "not bytes; raw frames go to run_raw"),
        (lambda m: m.run(str(tmp_path / "missing.png")), FileNotFoundError, "missing.png"),
        (lambda m: m.run(str(tmp_path)), ValueError, "a folder, not an image file"),
        (lambda m: m.run(str(truncated)), ValueError, "truncated.jpg': .*(end|truncated)"),
        (lambda m: m.run(tmp_path / "empty.png"), ValueError, "an empty file"),
        (lambda m: m.run(""), ValueError, "image path is empty"),
        (lambda m: m.run("a\0b.png"), ValueError, "NUL character"),
        (lambda m: m.is_spam(rgb.astype(np.float64)), TypeError, "uint8 array"),
        # Flags.
        (lambda m: m.run(rgb, -1), ValueError, "flags must be a non-negative int below 2\\*\\*32"),
        (lambda m: m.run(rgb, 2 ** 32), ValueError, "flags must be"),
        (lambda m: m.run(rgb, 10 ** 30), ValueError, "flags must be"),
        (lambda m: m.run(rgb, "1"), TypeError, "flags must be an int, not str"),
        (lambda m: m.run(rgb, 1.0), TypeError, "flags must be an int, not float"),
        # Raw frames.
        (lambda m: m.run_raw(frame, 0, 48, vantrel.RGB), ValueError, "width must be a positive pixel count, got 0"),
        (lambda m: m.run_raw(frame, 64, -48, vantrel.RGB), ValueError, "height must be a positive pixel count"),
        (lambda m: m.run_raw(frame, 2 ** 40, 1, vantrel.RGB), ValueError, "width must be a positive pixel count"),
        (lambda m: m.run_raw(frame, "64", 48, vantrel.RGB), TypeError, "width must be an int, not str"),
        (lambda m: m.run_raw(frame, 64, 48, 0), ValueError, r"format must be one of vantrel.GRAY \(1\)"),
        (lambda m: m.run_raw(frame, 64, 48, 7), ValueError, "format must be one of"),
        (lambda m: m.run_raw(frame, 64, 48, "RGB"), TypeError, "format must be an int"),
        (lambda m: m.run_raw(frame, 64, 49, vantrel.RGB), ValueError, "a 64x49 RGB frame needs at least 9408 bytes, "
                                                                      "got 9216"),
        (lambda m: m.run_raw(frame[:-1], 64, 48, vantrel.RGB), ValueError, "needs at least 9216 bytes, got 9215"),
        (lambda m: m.run_raw(b"", 1, 1, vantrel.GRAY), ValueError, "needs at least 1 bytes, got 0"),
        (lambda m: m.run_raw("x" * 9216, 64, 48, vantrel.RGB), TypeError, "bytes-like object of raw pixels, not str"),
        (lambda m: m.run_raw([0] * 9216, 64, 48, vantrel.RGB), TypeError, "contiguous bytes-like object"),
        (lambda m: m.run_raw(memoryview(frame)[::2], 32, 48, vantrel.RGB), TypeError, "contiguous bytes-like"),
        (lambda m: m.run_raw(b"", 4097, 4096, vantrel.GRAY), ValueError, "frame too large: 4097x4096 pixels, "
                                                                         "at most 16777216"),
        (lambda m: m.is_spam_raw(frame, 64, 48, 9), ValueError, "format must be one of"),
        (lambda m: vantrel.raw_frame_bytes(4, 4, 0), ValueError, "format must be one of"),
        # The process-wide thread count.
        (lambda m: vantrel.set_threads(65), ValueError, "threads must be an int from 1 to 64"),
        (lambda m: vantrel.set_threads(-1), ValueError, "threads must be an int from 1 to 64"),
        (lambda m: vantrel.list_images(tmp_path / "missing"), ValueError, "cannot read folder"),
    ]


def test_hostile_arguments_raise_with_what_was_expected(configs, tmp_path, mt):
    for call, exception, message in refusals(configs, tmp_path):
        with pytest.raises(exception, match=message):
            call(mt)
    # The handle is untouched by them.
    assert mt.run(image("parrot.jpg"))["image_info"]["label"] == "macaw"


def test_library_codes_stay_in_the_text(configs, tmp_path):
    # A business that does not load answers its code in its member; an
    # empty list makes a handle without businesses, as the Java bridge does.
    with vantrel.Multitask([("absent", configs), ("parrots", str(tmp_path))]) as m:
        text = m.run_text(noise(2), 1)
        assert text.endswith('"absent": {"e_c":-1,"time":0.000},"parrots": {"e_c":-1,"time":0.000}}'), text
        assert [(b["name"], b["code"], b["loaded"]) for b in m.businesses] == [("absent", -1, False),
                                                                               ("parrots", -1, False)]
        assert m.businesses[0]["reason"] == "the configuration file is missing or unreadable"
    for m in (vantrel.Multitask([]), vantrel.Multitask(configs, [])):
        assert m.status == -5
        assert masked(m.run_text(noise(2), 3)) == ('{"e_c":0,"v":"%s","time":T,"image_info":{"label":"0","labels":[],'
                                                   '"spam_info":{"is_spam":0,"action":"None"}}}' % vantrel.version())
        assert not m.is_spam(noise(2))
        m.close()


def test_handles_close_deterministically(configs):
    m = vantrel.Multitask(configs, ["parrots"])
    assert not m.closed and "closed" not in repr(m)
    with m as same:
        assert same is m
    assert m.closed and repr(m) == "<vantrel.Multitask ['parrots'] closed>"
    m.close()  # twice is harmless
    frame = noise(3)
    for call in (lambda: m.run(frame), lambda: m.run_text(frame), lambda: m.is_spam(frame),
                 lambda: m.run_raw(frame, 64, 48, vantrel.RGB), lambda: m.is_spam_raw(frame, 64, 48, vantrel.RGB),
                 lambda: m.businesses, lambda: m.status):
        with pytest.raises(ValueError, match="the Multitask handle is closed"):
            call()
    # Arguments are checked after the handle: a closed handle says so first.
    with pytest.raises(ValueError, match="closed"):
        m.run(None)
    # Handles dropped without close() are released by the garbage collector.
    for _ in range(3):
        vantrel.Multitask(configs, ["parrots"]).run(frame)
    gc.collect()


def big_png(tmp_path):
    import cv2
    path = tmp_path / "big.png"
    cv2.imwrite(str(path), noise(9, 2400, 3200), [cv2.IMWRITE_PNG_COMPRESSION, 1])
    return str(path)


def test_the_interpreter_lock_is_released_while_a_frame_runs(configs, tmp_path):
    # With a switch interval far beyond the test, the interpreter lock only
    # changes hands when its holder gives it up. The main thread gets it back
    # while the other thread is still inside run_text only if the call
    # released it.
    path = big_png(tmp_path)
    with vantrel.Multitask(configs, ["parrots"]) as m:
        started, finished = threading.Event(), threading.Event()

        def frame():
            started.set()
            m.run_text(path)
            finished.set()

        old = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        try:
            t = threading.Thread(target=frame)
            t.start()
            started.wait()
            inside = not finished.is_set()
            t.join()
        finally:
            sys.setswitchinterval(old)
        assert inside, "run_text held the interpreter lock"


def test_threads_run_handles_side_by_side_and_close_waits_for_a_running_frame(configs, tmp_path):
    frames = [noise(s) for s in range(12)] + [decoded("parrot.jpg")]
    with vantrel.Multitask(configs, ["parrots", "kites"]) as m:
        expected = [masked(m.run_text(f, 2)) for f in frames]
    results, errors = {}, []

    def worker(k):
        try:
            with vantrel.Multitask(configs, ["parrots", "kites"]) as h:
                results[k] = [masked(h.run_text(f, 2)) for f in frames * 3]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(results[k] == expected * 3 for k in range(4))

    # close() from another thread while a frame runs: that frame finishes
    # with its text, the next call raises.
    path = big_png(tmp_path)
    m = vantrel.Multitask(configs, ["parrots"])
    out, started = [], threading.Event()

    def long_frame():
        started.set()
        out.append(m.run_text(path))

    t = threading.Thread(target=long_frame)
    t.start()
    started.wait()
    m.close()
    t.join()
    assert len(out) == 1 and out[0].startswith('{"e_c":0,')
    with pytest.raises(ValueError, match="closed"):
        m.run(path)


def test_thread_count_setting_and_folder_listing(tmp_path):
    before = vantrel.threads()
    try:
        vantrel.set_threads(3)
        assert vantrel.threads() == 3
        vantrel.set_threads(0)  # the library's rule: the hardware threads, at most 4
        assert 1 <= vantrel.threads() <= 4
    finally:
        vantrel.set_threads(before)
    for name in ("b.png", "a.JPG", ".hidden.png", "notes.txt"):
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "folder.png").mkdir()
    assert vantrel.list_images(tmp_path) == [str(tmp_path / "a.JPG"), str(tmp_path / "b.png")]
