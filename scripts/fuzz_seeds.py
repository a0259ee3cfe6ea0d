#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets that are not kept in the
repository: built from the shared model set and the tests' fixtures.

    /usr/bin/python3 scripts/fuzz_seeds.py OUTDIR [SHARED_MODELS]

Creates OUTDIR/seed-<target>/ for tflite, onnx, mnn, caffe, task, intake and json.
A missing shared model is skipped.
"""
import glob
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def small(paths, limit):
    return [p for p in paths if os.path.isfile(p) and os.path.getsize(p) < limit]


def bundle(text, weights):
    return b"VTCAFFE1" + struct.pack("<II", len(text), len(weights)) + text + weights


def varint(v):
    out = b""
    while True:
        b, v = v & 0x7F, v >> 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def tiny_caffe():
    """A 3x3 convolution with two outputs and its weights (float values)."""
    text = (b'input: "data" input_dim: 1 input_dim: 1 input_dim: 4 input_dim: 4\n'
            b'layer { name: "conv" type: "Convolution" bottom: "data" top: "conv" '
            b'convolution_param { num_output: 2 kernel_size: 3 } }\n'
            b'layer { name: "relu" type: "ReLU" bottom: "conv" top: "out" }\n')

    def blob(dims, n):
        return field(7, field(1, b"".join(varint(d) for d in dims))) + field(5, struct.pack("<%df" % n, *([0.25] * n)))

    layer = field(1, b"conv") + field(2, b"Convolution") + field(7, blob([2, 1, 3, 3], 18)) + field(7, blob([2], 2))
    return text, field(100, layer)


def tiny_mnn():
    """A small .mnn net: input [1,2,6,6] -> 3x3 convolution with ReLU -> 2x2
    max pool -> bilinear x2 -> sum with the convolution -> permute to NHWC
    order -> reshape [1,-1,2] from a constant -> softmax over the last axis."""
    sys.path.insert(0, HERE)
    from mnn_net import Net, NCHW, NC4HW4, DT_FLOAT, DT_INT32  # noqa: E402

    n = Net()
    n.op("Input", "x", [], ["x"], "Input", [(0, "off", n.vec([1, 2, 6, 6])), (1, "i32", DT_FLOAT), (2, "u8", NC4HW4)])
    window = n.table([(0, "i32", 1), (1, "i32", 1), (2, "i32", 3), (3, "i32", 3), (4, "i32", 1), (5, "i32", 1),
                      (6, "i32", 1), (7, "i32", 1), (8, "u8", 0), (9, "i32", 1), (10, "i32", 4), (11, "i32", 2),
                      (12, "u8", 1)])
    weights = n.vec([((k * 5) % 7 - 3) / 8.0 for k in range(72)], "f")
    bias = n.vec([0.1, -0.2, 0.3, 0.0], "f")
    n.op("Convolution", "conv", ["x"], ["conv"], "Conv", [(0, "off", window), (1, "off", weights), (2, "off", bias)])
    n.op("Pooling", "pool", ["conv"], ["pool"], "Pool", [(3, "i32", 2), (4, "i32", 2), (5, "i32", 2), (6, "i32", 2)])
    # Bilinear x2, half-pixel coordinates.
    n.op("Interp", "up", ["pool"], ["up"], "Resize", [(0, "f32", 2.0), (1, "f32", 2.0), (4, "i32", 2), (10, "u8", 2)])
    n.op("Eltwise", "sum", ["conv", "up"], ["sum"], "Eltwise", [(0, "u8", 1)])
    n.op("Permute", "perm", ["sum"], ["perm"], "Permute", [(0, "off", n.vec([0, 2, 3, 1]))])
    n.op("ConvertTensor", "perm_nchw", ["perm"], ["perm_nchw"], "Convert", [(0, "u8", NC4HW4), (1, "u8", NCHW)])
    n.blob("shape", [3], [1, -1, 2], DT_INT32)
    n.op("Reshape", "flat", ["perm_nchw", "shape"], ["flat"], "Reshape", [(1, "u8", NCHW)])
    n.op("Softmax", "scores", ["flat"], ["scores"], "Axis", [(0, "i32", 2)])
    return n.finish()


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    models = argv[2] if len(argv) > 2 else os.path.join(ROOT, "..", "shared", "models")
    fixtures = sorted(glob.glob(os.path.join(ROOT, "tests", "data", "mnn", "*.onnx")) +
                      glob.glob(os.path.join(ROOT, "tests", "data", "graph", "*.onnx")))

    tflite = small(sorted(glob.glob(os.path.join(models, "tflite", "*.tflite"))), 800000)
    for p in tflite:
        write(os.path.join(out, "seed-tflite"), os.path.basename(p), read(p))

    onnx = fixtures + small(sorted(glob.glob(os.path.join(models, "onnx", "*.onnx"))), 400000)
    for p in onnx:
        write(os.path.join(out, "seed-onnx"), os.path.basename(p), read(p))

    write(os.path.join(out, "seed-mnn"), "tiny_net.mnn", tiny_mnn())
    for p in sorted(glob.glob(os.path.join(models, "mnn", "*.mnn"))):
        write(os.path.join(out, "seed-mnn"), os.path.basename(p), read(p))

    text, weights = tiny_caffe()
    write(os.path.join(out, "seed-caffe"), "tiny_conv.bundle", bundle(text, weights))
    # The same network split as the target splits inputs that are not bundles.
    write(os.path.join(out, "seed-caffe"), "tiny_conv.split", struct.pack("<H", len(text)) + text + weights)
    qr = (os.path.join(models, "caffe", "qr_sr.prototxt"), os.path.join(models, "caffe", "qr_sr.caffemodel"))
    if all(os.path.isfile(p) for p in qr):
        write(os.path.join(out, "seed-caffe"), "qr_sr.bundle", bundle(read(qr[0]), read(qr[1])))

    # Model-task inputs: engine 1 for .tflite, 2 for the rest; right digest,
    # key and size; one prediction.
    for p in small(tflite + fixtures, 600000):
        engine = 1 if p.endswith(".tflite") else 2
        header = bytes([engine]) + struct.pack("<i", 0) + bytes([0])
        write(os.path.join(out, "seed-task"), os.path.basename(p), header + read(p))
    write(os.path.join(out, "seed-task"), "tiny_conv.bundle", bytes([2, 0, 0, 0, 0, 0]) + bundle(text, weights))

    # Frame intake: every format at 8 x 6 (and odd 7 x 5) with enough bytes.
    for fmt, bpp in ((1, 1.0), (2, 3.0), (3, 4.0), (4, 2.0), (5, 1.5), (6, 1.5)):
        for w, h in ((8, 6), (7, 5)):
            n = int(w * h * bpp) + (w + h if fmt >= 5 else 0)
            header = bytes([0x41]) + struct.pack("<iib", w, h, fmt) + struct.pack("<I", n << 8)[:4]
            write(os.path.join(out, "seed-intake"), "f%d_%dx%d" % (fmt, w, h),
                  header + bytes((i * 37) & 0xFF for i in range(n)))

    # JSON writers: texts from the label files of the model set and the
    # fixtures, one result of every kind.
    labels = []
    for p in glob.glob(os.path.join(models, "*", "*.txt")):
        labels += [l for l in read(p).split(b"\n") if l][:8]
    labels += ["Grüße €".encode(), "名前".encode(), b"\xF0\x9F\x98\x80", b"caf\xC3(\xFF", b'a"b\\c\n']
    for kind in range(14):
        body = bytes([1, 2])  # frame time, one business
        for k, l in enumerate(labels[kind::14][:6] or labels[:6]):
            body += bytes([len(l[:63])]) + l[:63] + bytes([k * 17 & 0xFF])
        seed = bytes([0, 1, 3, 8]) + bytes([kind]) + bytes([1, 1, 1]) + body
        write(os.path.join(out, "seed-json"), "kind%d" % kind, seed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
