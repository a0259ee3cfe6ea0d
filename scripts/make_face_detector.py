#!/usr/bin/python3
"""Builds the face detector of the face businesses from the YuNet TFLite file.

    make_face_detector.py --flatc PATH/flatc --schema platform/tflite/schema/tflite_model.fbs \
                          --source ../shared/models/tflite/yunet_120x160_float32.tflite --out FILE.tflite

The source network takes a 160x120 RGB image (values 0..255) and gives, per
prior, two class scores, an IoU estimate and 14 regression values (box, then
five landmarks). The face businesses read a detector whose graph ends in a
detection stage: boxes (ymin, xmin, ymax, xmax), classes, scores, the number
of valid rows and, per row, the five landmarks as (y, x) pairs, all as
fractions of the longer input side. This script rewrites the graph into that
form:

- the input becomes square (160x160 by default, --size): the face businesses
  letterbox frames into the top-left corner (padType 1) and scale every value
  by the longer frame side, which is only right for a square input. The
  network is fully convolutional and its reshapes are written with -1, so only
  the prior table depends on the size;
- the score sqrt(conf[1] * clip(iou, 0, 1)) is computed in the graph (the
  square root by Newton steps, the runtime has no SQRT operator);
- the custom operator TFLite_Detection_PostProcess decodes the boxes against
  YuNet's priors (variances 0.1 and 0.2, i.e. scales 10 and 5) and selects
  them by non-maximum suppression;
- the landmarks of every prior are decoded in the graph, and those of each
  selected box are picked by the prior whose decoded box lies nearest to it
  (ARG_MIN over squared corner distances, then GATHER).

The rewrite goes through the runtime's schema: flatc turns the source file
into JSON, the JSON is edited, flatc turns it back. The output is generated
into the build tree (by the build and by make-examples.py); it is not kept in
the repository.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from flatbuffers import flexbuffers

# Builtin operator codes of the TFLite format.
ADD, CONCATENATION, CUSTOM, DIV, EXP, GATHER, MAXIMUM, MINIMUM, MUL, RESHAPE, SLICE, SUB, SUM, ARG_MIN = (
    0, 2, 32, 42, 47, 36, 55, 57, 18, 22, 65, 41, 74, 79)
FLOAT32, INT32 = 0, 2

STEPS = (8, 16, 32, 64)
MIN_SIZES = ((10, 16, 24), (32, 48), (64, 96), (128, 192, 256))


def feature_maps(h, w):
    """Output grid of each detection level: two halvings to stride 4, then one per level."""
    fh, fw = (h + 1) // 2 // 2, (w + 1) // 2 // 2
    maps = []
    for _ in STEPS:
        fh, fw = fh // 2, fw // 2
        maps.append((fh, fw))
    return maps


def priors(size):
    """(cy, cx, h, w) of every prior, as fractions of the input side, in the
    order of the network's rows: level, cell row, cell column, prior size."""
    out = []
    for (fh, fw), step, sizes in zip(feature_maps(size, size), STEPS, MIN_SIZES):
        for i in range(fh):
            for j in range(fw):
                for s in sizes:
                    out.append(((i + 0.5) * step / size, (j + 0.5) * step / size, s / size, s / size))
    return out


class Graph:
    """The decoded model JSON with helpers to append tensors and operators."""

    def __init__(self, model):
        self.m = model
        self.sg = model["subgraphs"][0]
        self.codes = {}

    def tensor(self, shape, ttype=FLOAT32, data=None, name=None):
        t = {"shape": list(shape), "name": name or "face_head/t%d" % len(self.sg["tensors"])}
        if ttype != FLOAT32:
            t["type"] = ttype
        if data is not None:
            self.m["buffers"].append({"data": list(data)})
        else:
            self.m["buffers"].append({})
        t["buffer"] = len(self.m["buffers"]) - 1
        self.sg["tensors"].append(t)
        return len(self.sg["tensors"]) - 1

    def floats(self, shape, values):
        return self.tensor(shape, FLOAT32, struct.pack("<%df" % len(values), *values))

    def ints(self, values, shape=None):
        return self.tensor(shape if shape is not None else [len(values)], INT32,
                           struct.pack("<%di" % len(values), *values))

    def code(self, builtin, custom=None):
        key = (builtin, custom)
        if key not in self.codes:
            entry = {"deprecated_builtin_code": min(builtin, 127), "version": 1, "builtin_code": builtin}
            if custom:
                entry["custom_code"] = custom
            self.m["operator_codes"].append(entry)
            self.codes[key] = len(self.m["operator_codes"]) - 1
        return self.codes[key]

    def op(self, builtin, inputs, out_shapes, options=None, custom=None, custom_options=None, out_types=None):
        outs = [self.tensor(s, (out_types or [FLOAT32] * len(out_shapes))[k]) for k, s in enumerate(out_shapes)]
        o = {"opcode_index": self.code(builtin, custom), "inputs": list(inputs), "outputs": outs}
        if options:
            o["builtin_options_type"], o["builtin_options"] = options
        if custom_options is not None:
            o["custom_options"] = list(custom_options)
        self.sg["operators"].append(o)
        return outs if len(outs) > 1 else outs[0]


def find_output(g, rows, cols):
    for t in g.sg["outputs"]:
        if g.sg["tensors"][t]["shape"][-1] == cols and len(g.sg["tensors"][t]["shape"]) == 2:
            return t
    raise SystemExit("make_face_detector: the source has no output of %d columns" % cols)


def build(model, size, max_faces, score_threshold, iou_threshold):
    g = Graph(model)
    inp = g.sg["tensors"][g.sg["inputs"][0]]
    if inp["shape"] != [1, 120, 160, 3]:
        raise SystemExit("make_face_detector: unexpected source input %s" % inp["shape"])
    inp["shape"] = [1, size, size, 3]
    conf, iou, loc = find_output(g, 0, 2), find_output(g, 0, 1), find_output(g, 0, 14)
    pri = priors(size)
    n = len(pri)
    for t in (conf, iou, loc):  # the placeholder shapes follow the new input
        g.sg["tensors"][t]["shape"][0] = n

    # Score per prior: sqrt(face score * IoU clipped to [0, 1]).
    face = g.op(SLICE, [conf, g.ints([0, 1]), g.ints([n, 1])], [[n, 1]])
    clipped = g.op(MINIMUM, [g.op(MAXIMUM, [iou, g.floats([1], [0.0])], [[n, 1]]), g.floats([1], [1.0])], [[n, 1]])
    x = g.op(MUL, [face, clipped], [[n, 1]])
    y = g.floats([1], [1.0])
    half = g.floats([1], [0.5])
    for _ in range(7):  # Newton steps from 1: exact to float precision for scores above 0.2
        y = g.op(MUL, [g.op(ADD, [y, g.op(DIV, [x, y], [[n, 1]])], [[n, 1]]), half], [[n, 1]])
    scores = g.op(RESHAPE, [y, g.ints([1, n, 1])], [[1, n, 1]])

    # Box encodings in the operator's order (y, x, h, w) and the priors as anchors.
    enc = g.op(GATHER, [loc, g.ints([1, 0, 3, 2])], [[n, 4]], ("GatherOptions", {"axis": 1}))
    enc3 = g.op(RESHAPE, [enc, g.ints([1, n, 4])], [[1, n, 4]])
    anchors = g.floats([n, 4], [v for p in pri for v in p])
    opts = flexbuffers.Dumps({
        "max_detections": max_faces, "max_classes_per_detection": 1, "detections_per_class": max_faces,
        "num_classes": 1, "use_regular_nms": False, "nms_score_threshold": float(score_threshold),
        "nms_iou_threshold": float(iou_threshold), "y_scale": 10.0, "x_scale": 10.0, "h_scale": 5.0, "w_scale": 5.0,
    })
    boxes, classes, kept, count = g.op(CUSTOM, [enc3, scores, anchors],
                                       [[1, max_faces, 4], [1, max_faces], [1, max_faces], [1]],
                                       custom="TFLite_Detection_PostProcess", custom_options=opts)

    # The same boxes decoded for every prior, as corners.
    centre_scale = g.floats([n, 2], [v for p in pri for v in (0.1 * p[2], 0.1 * p[3])])
    centre_base = g.floats([n, 2], [v for p in pri for v in (p[0], p[1])])
    sizes = g.floats([n, 2], [v for p in pri for v in (p[2], p[3])])
    c = g.op(SLICE, [enc, g.ints([0, 0]), g.ints([n, 2])], [[n, 2]])
    s = g.op(SLICE, [enc, g.ints([0, 2]), g.ints([n, 2])], [[n, 2]])
    centre = g.op(ADD, [g.op(MUL, [c, centre_scale], [[n, 2]]), centre_base], [[n, 2]])
    extent = g.op(MUL, [g.op(EXP, [g.op(MUL, [s, g.floats([1], [0.2])], [[n, 2]])], [[n, 2]]), sizes], [[n, 2]])
    halfext = g.op(MUL, [extent, half], [[n, 2]])
    corners = g.op(CONCATENATION, [g.op(SUB, [centre, halfext], [[n, 2]]), g.op(ADD, [centre, halfext], [[n, 2]])],
                   [[n, 4]], ("ConcatenationOptions", {"axis": 1}))

    # Nearest prior of each selected box.
    sel = g.op(RESHAPE, [boxes, g.ints([max_faces, 1, 4])], [[max_faces, 1, 4]])
    allc = g.op(RESHAPE, [corners, g.ints([1, n, 4])], [[1, n, 4]])
    diff = g.op(SUB, [sel, allc], [[max_faces, n, 4]])
    dist = g.op(SUM, [g.op(MUL, [diff, diff], [[max_faces, n, 4]]), g.ints([2])], [[max_faces, n]],
                ("ReducerOptions", {"keep_dims": False}))
    nearest = g.op(ARG_MIN, [dist, g.ints([1])], [[max_faces]], ("ArgMinOptions", {"output_type": INT32}),
                   out_types=[INT32])

    # Landmarks of every prior as (y, x) pairs, then those of the selected boxes.
    swapped = g.op(GATHER, [loc, g.ints([5, 4, 7, 6, 9, 8, 11, 10, 13, 12])], [[n, 10]], ("GatherOptions", {"axis": 1}))
    lm_scale = g.floats([n, 10], [v for p in pri for _ in range(5) for v in (0.1 * p[2], 0.1 * p[3])])
    lm_base = g.floats([n, 10], [v for p in pri for _ in range(5) for v in (p[0], p[1])])
    marks = g.op(ADD, [g.op(MUL, [swapped, lm_scale], [[n, 10]]), lm_base], [[n, 10]])
    picked = g.op(GATHER, [marks, nearest], [[max_faces, 10]], ("GatherOptions", {"axis": 0}))
    landmarks = g.op(RESHAPE, [picked, g.ints([1, max_faces, 10])], [[1, max_faces, 10]])

    names = ["boxes", "classes", "scores", "count", "landmarks"]
    outs = [boxes, classes, kept, count, landmarks]
    for t, name in zip(outs, names):
        g.sg["tensors"][t]["name"] = name
    g.sg["outputs"] = outs
    model["description"] = "YuNet face detector, %dx%d input, detection stage and landmarks appended" % (size, size)
    return n


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--flatc", required=True)
    p.add_argument("--schema", required=True, help="the runtime's tflite_model.fbs")
    p.add_argument("--source", required=True, help="yunet_120x160_float32.tflite")
    p.add_argument("--out", required=True)
    p.add_argument("--size", type=int, default=160, help="side of the square input (a multiple of 32)")
    p.add_argument("--max-faces", type=int, default=16)
    p.add_argument("--score", type=float, default=0.3, help="lowest score kept by the detection stage")
    p.add_argument("--iou", type=float, default=0.3, help="overlap above which a weaker box is suppressed")
    args = p.parse_args()
    if args.size < 64 or args.size % 32:
        raise SystemExit("make_face_detector: --size must be a multiple of 32, at least 64")
    tmp = tempfile.mkdtemp(prefix="vantrel-face-")
    try:
        subprocess.run([args.flatc, "--json", "--raw-binary", "--strict-json", "-o", tmp, args.schema, "--",
                        args.source], check=True)
        src_json = os.path.join(tmp, os.path.splitext(os.path.basename(args.source))[0] + ".json")
        with open(src_json) as f:
            model = json.load(f)
        n = build(model, args.size, args.max_faces, args.score, args.iou)
        out_json = os.path.join(tmp, os.path.splitext(os.path.basename(args.out))[0] + ".json")
        with open(out_json, "w") as f:
            json.dump(model, f)
        subprocess.run([args.flatc, "-b", "-o", tmp, args.schema, out_json], check=True)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        shutil.move(os.path.splitext(out_json)[0] + ".bin", args.out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("make_face_detector: wrote %s (%d priors, %d faces at most)" % (args.out, n, args.max_faces))
    return 0


if __name__ == "__main__":
    sys.exit(main())
