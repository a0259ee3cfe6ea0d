#!/usr/bin/python3
"""Writes the tiny OCR models the OCR business tests run (tests/data/ocr/).

Run with Debian's interpreter: /usr/bin/python3 scripts/gen_ocr_test_models.py [outdir]
The files are small and checked in; rerun this script after changing it.

The models read synthetic frames (pixel values 0..255, RGB, no normalisation):
- text_det.onnx: x [1,3,H,W] -> prob [1,1,H,W] = R / 255: text is where red is.
- text_det_gray.onnx: x [1,1,H,W] -> prob [1,1,H,W] = x / 255: the same
  detector for one channel.
- text_cls.onnx: x [1,3,48,192] -> cls_prob [1,2], the softmax of 0.1 times the
  mean green of the left and of the right half: a green mark at the start of a
  line makes it upright (class 0), at its end upside down (class 1).
- text_rec_1out.onnx: x [1,3,32,W] -> softmax_out [1,W/4,4]: per 4 columns the
  maximum blue b picks the nearest of the levels 0 (blank), 85, 170, 255
  (classes 1, 2, 3).
- text_rec.onnx: the same in the five-output form of make_ocr_recogniser.py.
"""
import importlib.util
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "data", "ocr")

LEVELS = [0.0, 85.0, 170.0, 255.0]


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def init(name, arr):
    return numpy_helper.from_array(np.asarray(arr, np.float32), name)


def save(name, model):
    onnx.checker.check_model(model)
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
    print("wrote", path, os.path.getsize(path), "bytes")


def model(graph):
    m = helper.make_model(graph, producer_name="vantrel-tests", opset_imports=[helper.make_opsetid("", 11)])
    m.ir_version = 7
    return m


def main():
    os.makedirs(OUT, exist_ok=True)

    w = np.zeros((1, 3, 1, 1), np.float32)
    w[0, 0, 0, 0] = 1.0 / 255.0
    save("text_det.onnx", model(helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["prob"], kernel_shape=[1, 1])],
        "text_det", [vi("x", [1, 3, "H", "W"])], [vi("prob", [1, 1, "H", "W"])],
        initializer=[init("w", w)])))

    save("text_det_gray.onnx", model(helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["prob"], kernel_shape=[1, 1])],
        "text_det_gray", [vi("x", [1, 1, "H", "W"])], [vi("prob", [1, 1, "H", "W"])],
        initializer=[init("w", w[:, :1])])))

    # Flattened pooled input: (R left, R right, G left, G right, B left, B right).
    g = np.zeros((2, 6), np.float32)
    g[0, 2] = 0.1
    g[1, 3] = 0.1
    save("text_cls.onnx", model(helper.make_graph(
        [helper.make_node("AveragePool", ["x"], ["halves"], kernel_shape=[48, 96], strides=[48, 96]),
         helper.make_node("Flatten", ["halves"], ["flat"], axis=1),
         helper.make_node("Gemm", ["flat", "g"], ["logits"], transB=1),
         helper.make_node("Softmax", ["logits"], ["cls_prob"], axis=1)],
        "text_cls", [vi("x", [1, 3, 48, 192])], [vi("cls_prob", [1, 2])],
        initializer=[init("g", g)])))

    # Score of level L for a value b: k (2 L b - L^2), the negated squared
    # distance without the b^2 that all levels share.
    k = 0.002
    cw = np.zeros((4, 3, 1, 1), np.float32)
    cb = np.zeros((4,), np.float32)
    for c, level in enumerate(LEVELS):
        cw[c, 2, 0, 0] = k * 2.0 * level
        cb[c] = -k * level * level
    rec = model(helper.make_graph(
        [helper.make_node("MaxPool", ["x"], ["steps"], kernel_shape=[32, 4], strides=[32, 4]),
         helper.make_node("Conv", ["steps", "cw", "cb"], ["logits"], kernel_shape=[1, 1]),
         helper.make_node("Reshape", ["logits", "flat_shape"], ["flat"]),
         helper.make_node("Transpose", ["flat"], ["per_step"], perm=[0, 2, 1]),
         helper.make_node("Softmax", ["per_step"], ["softmax_out"], axis=2)],
        "text_rec", [vi("x", [1, 3, 32, "W"])], [vi("softmax_out", [1, "T", 4])],
        initializer=[init("cw", cw), init("cb", cb),
                     numpy_helper.from_array(np.array([1, 4, -1], np.int64), "flat_shape")]))
    save("text_rec_1out.onnx", rec)

    spec = importlib.util.spec_from_file_location("make_ocr_recogniser", os.path.join(HERE, "make_ocr_recogniser.py"))
    adapter = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(adapter)
    five = onnx.ModelProto()
    five.CopyFrom(rec)
    save("text_rec.onnx", adapter.adapt(five))


if __name__ == "__main__":
    main()
