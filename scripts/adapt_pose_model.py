#!/usr/bin/python3
"""Adapts the shared heatmap pose model to the keypoint model of the human pose business.

    adapt_pose_model.py --flatc PATH/flatc --schema platform/tflite/schema/tflite_model.fbs \
                        --source ../shared/models/tflite/pose_hourglass_48x48x14.tflite --out FILE.tflite

The source network ends in heatmaps [1, H, W, J] stored channel-last, for a
square input. The pose business cuts 3:4 crops (width : height) around the
persons, resizes them to the model input, and maps the heatmap back with one
scale, crop width / heatmap width, on both axes: the heatmaps must have the
crop's shape. It reads two outputs: the heatmaps stored joint by joint (each
joint a row-major H' x W plane) under the shape [1, H', W, J], and the index of
each plane's maximum as int32 [1, J]. Appended to the graph:

    RESIZE_BILINEAR to H' = W * 4 / 3 rows (half-pixel centres)
                            -> [1, H', W, J]  heatmaps of the crop's shape
    TRANSPOSE (0, 3, 1, 2)  -> [1, J, H', W]  the planes
    RESHAPE [1, H', W, J]   -> output 0       the same bytes under the read shape
    RESHAPE [1, J, H'*W]    -> ARG_MAX axis 2 -> output 1 (int32)

The rewrite goes through the runtime's schema (tflite_graph.py). The output is generated into
the build tree (by the build and by make-examples.py); it is not kept in the
repository.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_graph  # noqa: E402
from tflite_graph import FLOAT32, INT32, Graph  # noqa: E402

RESIZE_BILINEAR, RESHAPE, TRANSPOSE, ARG_MAX = 23, 22, 39, 56


def adapt(model):
    g = Graph(model, "pose_head")
    if len(g.sg["outputs"]) != 1:
        raise SystemExit("adapt_pose_model: the source has %d outputs, one heatmap output expected"
                         % len(g.sg["outputs"]))
    src = g.sg["outputs"][0]
    shape = g.sg["tensors"][src]["shape"]
    if len(shape) != 4 or shape[0] != 1 or g.sg["tensors"][src].get("type", FLOAT32) != FLOAT32:
        raise SystemExit("adapt_pose_model: unexpected heatmap output %s" % shape)
    _, square, w, j = shape
    if square != w:
        raise SystemExit("adapt_pose_model: heatmaps of a square input expected, got %s" % shape)
    h = (w * 4 + 2) // 3
    tall = g.tensor([1, h, w, j])
    g.op(RESIZE_BILINEAR, [src, g.ints([h, w])], [tall],
         ("ResizeBilinearOptions", {"align_corners": False, "half_pixel_centers": True}))
    planes = g.tensor([1, j, h, w])
    g.op(TRANSPOSE, [tall, g.ints([0, 3, 1, 2])], [planes])
    heatmaps = g.tensor([1, h, w, j], name="heatmaps_by_joint")
    g.op(RESHAPE, [planes, g.ints([1, h, w, j])], [heatmaps], ("ReshapeOptions", {"new_shape": [1, h, w, j]}))
    flat = g.tensor([1, j, h * w])
    g.op(RESHAPE, [planes, g.ints([1, j, h * w])], [flat], ("ReshapeOptions", {"new_shape": [1, j, h * w]}))
    argmax = g.tensor([1, j], INT32, name="joint_argmax")
    g.op(ARG_MAX, [flat, g.ints([2], shape=[])], [argmax], ("ArgMaxOptions", {"output_type": INT32}))
    g.sg["outputs"] = [heatmaps, argmax]
    return h, w, j


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--flatc", required=True)
    p.add_argument("--schema", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    try:
        model = tflite_graph.load(args.flatc, args.schema, args.source)
        h, w, j = adapt(model)
        tflite_graph.save(args.flatc, args.schema, model, args.out)
    except tflite_graph.FlatcError as e:
        sys.stderr.write("adapt_pose_model: flatc failed: %s\n" % e)
        return 1
    print("adapt_pose_model: %s -> %s (heatmaps %dx%d, %d joints, argmax added)" % (args.source, args.out, h, w, j))
    return 0


if __name__ == "__main__":
    sys.exit(main())
