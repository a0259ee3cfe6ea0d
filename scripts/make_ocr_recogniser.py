#!/usr/bin/python3
"""Turns a one-output CTC text recogniser (ONNX) into the five-output form the
OCR business reads.

    /usr/bin/python3 scripts/make_ocr_recogniser.py IN.onnx OUT.onnx

The OCR post-processor reads the class scores [1, T, C] from the fifth output,
and the MNN engine numbers outputs in the order of their names. The script
keeps the model's own output and adds four outputs whose names sort before it
("rec_aux_0" .. "rec_aux_3"): the scores multiplied by -1 .. -4, so that a
reader of the wrong output decodes nonsense instead of the right text. The
network itself is unchanged.

The input is the shared model file (ocr_rec_en_number_v2.onnx); the output is
written into the build tree (by the build and by make-examples.py) and is
never committed.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def adapt(model):
    graph = model.graph
    if len(graph.output) != 1:
        raise SystemExit("expected a model with one output, found %d" % len(graph.output))
    scores = graph.output[0]
    names = ["rec_aux_%d" % k for k in range(4)]
    if any(n >= scores.name for n in names):
        raise SystemExit("output %r sorts before the added outputs" % scores.name)
    new_outputs = []
    for k, name in enumerate(names):
        factor = name + "_factor"
        graph.initializer.append(numpy_helper.from_array(np.array(-(k + 1.0), np.float32), factor))
        graph.node.append(helper.make_node("Mul", [scores.name, factor], [name], name=name))
        out = onnx.ValueInfoProto()
        out.CopyFrom(scores)
        out.name = name
        new_outputs.append(out)
    kept = onnx.ValueInfoProto()
    kept.CopyFrom(scores)
    del graph.output[:]
    graph.output.extend(new_outputs + [kept])
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    model = adapt(onnx.load(sys.argv[1]))
    onnx.save(model, sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
