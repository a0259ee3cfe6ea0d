#!/usr/bin/python3
"""Writes the tiny ONNX models the MNN runtime tests load (tests/data/mnn/).

Run with Debian's interpreter: /usr/bin/python3 scripts/gen_mnn_test_models.py [outdir]
The files are small and checked in; rerun this script after changing it.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data", "mnn")


def vi(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, arr):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(arr), name))


def save(name, graph, opset=11, check=True):
    model = helper.make_model(graph, producer_name="vantrel-tests", opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    if check:
        onnx.checker.check_model(model)
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
    print("wrote", path, os.path.getsize(path), "bytes")


def main():
    os.makedirs(OUT, exist_ok=True)

    # Outputs declared as scores, boxes; the runtime numbers them by name (boxes first).
    # boxes = 2 * input, scores = per-channel mean of the input.
    save("two_outputs.onnx", helper.make_graph(
        [const("two", np.array(2.0, np.float32)),
         helper.make_node("Mul", ["input", "two"], ["boxes"]),
         helper.make_node("GlobalAveragePool", ["input"], ["scores"])],
        "two_outputs", [vi("input", [1, 3, 4, 4])], [vi("scores", [1, 3, 1, 1]), vi("boxes", [1, 3, 4, 4])]))

    # Two channel planes of 7x7: output = input + 1.
    save("planes_2x7x7.onnx", helper.make_graph(
        [const("one", np.array(1.0, np.float32)),
         helper.make_node("Add", ["x", "one"], ["y"])],
        "planes", [vi("x", [1, 2, 7, 7])], [vi("y", [1, 2, 7, 7])]))

    # Classifier-shaped output [1, 1000]: channel means times a fixed weight matrix.
    w = (np.arange(1000 * 3, dtype=np.float32).reshape(1000, 3) % 7) - 3.0
    save("classes_1000.onnx", helper.make_graph(
        [helper.make_node("GlobalAveragePool", ["data"], ["gap"]),
         helper.make_node("Flatten", ["gap"], ["flat"], axis=1),
         helper.make_node("Gemm", ["flat", "w"], ["prob"], transB=1)],
        "classes", [vi("data", [1, 3, 8, 8])], [vi("prob", [1, 1000])],
        initializer=[numpy_helper.from_array(w, "w")]))

    # Clip with its bounds as inputs, in every form an exporter writes them:
    # Constant nodes, an initializer, an omitted lower bound and a lower bound only.
    save("clip_forms.onnx", helper.make_graph(
        [const("lo", np.array(0.0, np.float32)), const("hi", np.array(6.0, np.float32)),
         helper.make_node("Clip", ["x", "lo", "hi"], ["c1"]),
         helper.make_node("Clip", ["x", "", "hi_init"], ["c2"]),
         helper.make_node("Clip", ["x", "lo_init"], ["c3"]),
         helper.make_node("Clip", ["x", "lo_init", "hi_init"], ["c4"])],
        "clips", [vi("x", [1, 1, 2, 4])],
        [vi("c1", [1, 1, 2, 4]), vi("c2", [1, 1, 2, 4]), vi("c3", [1, 1, 2, 4]), vi("c4", [1, 1, 2, 4])],
        initializer=[numpy_helper.from_array(np.array(-1.5, np.float32), "lo_init"),
                     numpy_helper.from_array(np.array(2.5, np.float32), "hi_init")]))

    # A uniform constant tiled by a count read from the input's shape (how
    # exporters write batch-sized zero states), then added to the input.
    save("tile_uniform.onnx", helper.make_graph(
        [const("fill", np.full((1, 1, 4), 0.25, np.float32)),
         helper.make_node("Shape", ["x"], ["shp"]),
         const("s0", np.array([0], np.int64)), const("s1", np.array([1], np.int64)),
         helper.make_node("Slice", ["shp", "s0", "s1"], ["batch"]),
         const("rest", np.array([3, 1], np.int64)),
         helper.make_node("Concat", ["batch", "rest"], ["reps"], axis=0),
         helper.make_node("Tile", ["fill", "reps"], ["tiled"]),
         helper.make_node("Reshape", ["tiled", "shape4"], ["tiled4"]),
         helper.make_node("Add", ["x", "tiled4"], ["y"])],
        "tile", [vi("x", [1, 3, 1, 4])], [vi("y", [1, 3, 1, 4])],
        initializer=[numpy_helper.from_array(np.array([1, 3, 1, 4], np.int64), "shape4")]))

    # Dynamic batch and spatial size: y = relu(x).
    save("dynamic_relu.onnx", helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])],
        "dynamic", [vi("x", ["N", 3, "H", "W"])], [vi("y", ["N", 3, "H", "W"])]))

    # Two inputs named so that name order differs from declaration order: out = b - a.
    save("two_inputs.onnx", helper.make_graph(
        [helper.make_node("Sub", ["b", "a"], ["out"])],
        "two_inputs", [vi("b", [1, 1, 2, 2]), vi("a", [1, 1, 2, 2])], [vi("out", [1, 1, 2, 2])]))

    # Three-channel image model for the raw-frame path: out = x (identity through a 1x1 conv).
    wid = np.eye(3, dtype=np.float32).reshape(3, 3, 1, 1)
    save("rgb_identity.onnx", helper.make_graph(
        [helper.make_node("Conv", ["x", "wid"], ["out"], kernel_shape=[1, 1])],
        "rgb_identity", [vi("x", [1, 3, 6, 8])], [vi("out", [1, 3, 6, 8])],
        initializer=[numpy_helper.from_array(wid, "wid")]))

    # A constant filled to a size given by a constant: small, and far too large.
    for name, dims in (("fill_small.onnx", [2, 3]), ("fill_oversized.onnx", [65536, 65536])):
        save(name, helper.make_graph(
            [const("dims", np.array(dims, np.int64)),
             helper.make_node("ConstantOfShape", ["dims"], ["fill"],
                              value=numpy_helper.from_array(np.array([1.5], np.float32))),
             helper.make_node("Add", ["x", "fill"], ["y"])],
            "fill", [vi("x", [2, 3])], [vi("y", dims)]))

    # Models the importer would crash on or blow up with; the checker must
    # refuse each before a network is built.
    w = numpy_helper.from_array(np.ones((4, 3, 3, 3), np.float32), "w")
    wt = numpy_helper.from_array(np.ones((3, 4, 3, 3), np.float32), "w")
    x, y = [vi("x", [1, 3, 8, 8])], [vi("y", [1, 4, 6, 6])]
    bad = [
        ("bad_conv_undefined_weight.onnx", [helper.make_node("Conv", ["x", "nowhere"], ["y"], kernel_shape=[3, 3])], []),
        ("bad_conv_group0.onnx", [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], group=0)], [w]),
        ("bad_conv_transpose_group0.onnx",
         [helper.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[3, 3], group=0)], [wt]),
        ("bad_conv_group3.onnx", [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], group=3)], [w]),
        ("bad_conv_stride0.onnx", [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], strides=[0, 0])], [w]),
        ("bad_conv_kernel_not_weight.onnx", [helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[5, 5])], [w]),
        ("bad_conv_short_bias.onnx", [helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3])],
         [w, numpy_helper.from_array(np.ones(2, np.float32), "b")]),
        ("bad_pool_stride0.onnx", [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[0, 0])], []),
        ("bad_input_defined_later.onnx",
         [helper.make_node("Relu", ["z"], ["y"]), helper.make_node("Relu", ["x"], ["z"])], []),
        # Found by fuzzing: the executor's reader took a Shape's first input.
        ("bad_shape_without_input.onnx", [helper.make_node("Shape", [], ["y"])], []),
        ("bad_add_of_one_input.onnx", [helper.make_node("Add", ["x"], ["y"])], []),
    ]
    for name, nodes, inits in bad:
        save(name, helper.make_graph(nodes, "bad", x, y, initializer=inits), check=False)
    # Found by fuzzing: a Transpose without inputs after other nodes (the
    # executor's reader took its first input).
    save("bad_transpose_no_input.onnx", helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Transpose", [], ["y"], perm=[0, 2, 3, 1])],
        "bad", x, y), check=False)
    # Counts the checker lets through but the executor's reader does not
    # take: a needed input left out, an input its opset does not have (the
    # reader ignored it) and an output the operator does not give.
    split = numpy_helper.from_array(np.array([3], np.int64), "s")
    arity = [
        ("bad_gather_unnamed_indices.onnx", [helper.make_node("Gather", ["x", ""], ["y"])], []),
        ("bad_split_ignored_input.onnx", [helper.make_node("Split", ["x", "s"], ["y"], axis=1)], [split]),
        ("bad_relu_two_outputs.onnx", [helper.make_node("Relu", ["x"], ["y", "z"])], []),
    ]
    for name, nodes, inits in arity:
        save(name, helper.make_graph(nodes, "bad", x, y, initializer=inits), check=False)
    # A 20000 x 20000 fill whose size comes from a Constant whose attribute is
    # not named "value" (the importer takes it all the same).
    dims = helper.make_node("Constant", [], ["dims"], size=numpy_helper.from_array(np.array([20000, 20000], np.int64)))
    save("bad_fill_renamed_constant.onnx", helper.make_graph(
        [dims, helper.make_node("ConstantOfShape", ["dims"], ["y"],
                                value=numpy_helper.from_array(np.array([1.5], np.float32)))],
        "fill", [vi("x", [2, 3])], [vi("y", [20000, 20000])]), check=False)

    # An operator unknown to ONNX: the tests register a probe layer of this
    # type with OpenCV to see how many threads an inference may use.
    save("thread_probe.onnx", helper.make_graph(
        [helper.make_node("VtThreadProbe", ["x"], ["y"])],
        "thread_probe", [vi("x", [1, 1, 2, 2])], [vi("y", [1, 1, 2, 2])]), check=False)


if __name__ == "__main__":
    main()
