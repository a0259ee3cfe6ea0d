"""Converts the shared .tflite models that have no ONNX twin into ONNX files for
the ONNX Runtime side of vantrel_infer_bench (benchmark setup only: the
library never reads these files).

The ONNX graph is the same network in ONNX's own conventions: channel-plane
(NCHW) activations, OIHW filters, explicit paddings. Float16 weights stay
float16 initializers behind a Cast (ONNX Runtime turns them into float32 once,
at session creation); quantised models become QDQ graphs (QuantizeLinear /
DequantizeLinear around float operators, per-channel weights per axis 0), the
form ONNX Runtime runs on its integer kernels. Outputs keep the .tflite
file's order and layout, so they compare with its goldens; each model's
golden image input is written transposed to NCHW beside it.

    python3 bench/tflite_to_onnx.py --flatc flatc --schema SCHEMA --shared MODELS --out DIR
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import tflite_graph  # noqa: E402

MODELS = [
    "blazeface_short_range",
    "mobilefacenet_112",
    "mobilenet_v1_0.25_128_quant",
    "mobilenet_v2_1.0_224_quant",
    "pose_hourglass_48x48x14",
    "yunet_120x160_full_integer_quant",
]

CODES = {
    "ADD": 0, "AVERAGE_POOL_2D": 1, "CONCATENATION": 2, "CONV_2D": 3, "DEPTHWISE_CONV_2D": 4, "DEQUANTIZE": 6,
    "FULLY_CONNECTED": 9, "MAX_POOL_2D": 17, "MUL": 18, "RELU": 19, "RELU6": 21, "RESHAPE": 22,
    "RESIZE_BILINEAR": 23, "SOFTMAX": 25, "PAD": 34, "SUB": 41, "MAXIMUM": 55, "MINIMUM": 57, "SLICE": 65,
    "QUANTIZE": 114,
}
NAMES = {v: k for k, v in CODES.items()}
NP_TYPES = {"FLOAT32": np.float32, "FLOAT16": np.float16, "INT32": np.int32, "UINT8": np.uint8, "INT8": np.int8,
            "INT64": np.int64}
ONNX_TYPES = {np.float32: TensorProto.FLOAT, np.uint8: TensorProto.UINT8, np.int8: TensorProto.INT8}
TO_NCHW, TO_NHWC = [0, 3, 1, 2], [0, 2, 3, 1]
NHWC_AXIS_TO_NCHW = {0: 0, 1: 2, 2: 3, 3: 1}


class Unsupported(Exception):
    pass


class Converter:
    def __init__(self, model, name):
        self.m = model
        self.sg = model["subgraphs"][0]
        self.name = name
        self.nodes, self.inits = [], []
        self.names = {}      # tflite tensor -> ONNX name of its float value (or quantised bytes, see qnames)
        self.qnames = {}     # quantised activation -> ONNX name of its quantised bytes
        self.nchw = set()    # tensors whose ONNX value is NCHW (4-D activations)
        self.fp16 = {}       # DEQUANTIZE outputs of float16 constants -> the float16 array
        self.serial = 0

    # ---------------------------------------------------------------- tensors
    def t(self, i):
        return self.sg["tensors"][i]

    def ttype(self, i):
        return self.t(i).get("type", "FLOAT32")

    def shape(self, i):
        return list(self.t(i).get("shape", []))

    def quant(self, i):
        q = self.t(i).get("quantization", {})
        return q if q.get("scale") else None

    def is_quant(self, i):
        return self.ttype(i) in ("UINT8", "INT8") and self.quant(i) is not None

    def data(self, i):
        buf = self.m["buffers"][self.t(i).get("buffer", 0)].get("data")
        if not buf:
            return None
        return np.frombuffer(bytes(buf), dtype=NP_TYPES[self.ttype(i)]).reshape(self.shape(i))

    def is_const(self, i):
        return self.data(i) is not None or i in self.fp16

    def fresh(self, base):
        self.serial += 1
        return "%s__%d" % (base.replace(";", "_")[:60], self.serial)

    def init(self, arr, base="c"):
        n = self.fresh(base)
        self.inits.append(numpy_helper.from_array(np.array(arr, order="C"), n))
        return n

    def node(self, op, inputs, base, **attrs):
        out = self.fresh(base)
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def float_const(self, arr, base):
        """A float constant; float16 arrays stay float16 behind a Cast."""
        if arr.dtype == np.float16:
            return self.node("Cast", [self.init(arr, base + "_f16")], base, to=TensorProto.FLOAT)
        return self.init(arr.astype(np.float32), base)

    def qparams(self, i, axis_len=None):
        q = self.quant(i)
        scale = np.array(q["scale"], dtype=np.float32)
        zp = np.array(q.get("zero_point", [0] * len(scale)), dtype=np.int64)
        zt = {"UINT8": np.uint8, "INT8": np.int8, "INT32": np.int32}[self.ttype(i)]
        if len(scale) == 1:
            return self.init(scale.reshape([])), self.init(zp.astype(zt).reshape([])), None
        return self.init(scale), self.init(zp.astype(zt)), 0

    def weight(self, i, perm):
        """A filter or bias constant in ONNX layout, as a float value."""
        base = self.t(i).get("name", "w")
        if i in self.fp16:
            return self.float_const(np.transpose(self.fp16[i], perm) if perm else self.fp16[i], base)
        arr = self.data(i)
        if arr is None:
            raise Unsupported("non-constant weights %s" % base)
        if perm:
            arr = np.transpose(arr, perm)
        if self.quant(i) is not None and self.ttype(i) in ("UINT8", "INT8", "INT32"):
            s, z, axis = self.qparams(i)
            kw = {} if axis is None else {"axis": axis}
            return self.node("DequantizeLinear", [self.init(arr, base), s, z], base + "_dq", **kw)
        return self.float_const(arr, base)

    def value(self, i, want_nchw=None):
        """The float value of tensor i; constants broadcast against an NCHW operand are laid out as NCHW."""
        if i in self.names:
            return self.names[i]
        if i in self.qnames:
            s, z, _ = self.qparams(i)
            n = self.node("DequantizeLinear", [self.qnames[i], s, z], self.t(i).get("name", "dq") + "_dq")
            self.names[i] = n
            return n
        arr = self.fp16.get(i)
        if arr is None:
            arr = self.data(i)
        if arr is None:
            raise Unsupported("tensor %d has no value" % i)
        if want_nchw:
            arr = arr.reshape([1] * (4 - arr.ndim) + list(arr.shape)).transpose(TO_NCHW)
        if self.quant(i) is not None and self.ttype(i) in ("UINT8", "INT8"):
            s, z, _ = self.qparams(i)
            return self.node("DequantizeLinear", [self.init(arr), s, z], "dq")
        return self.float_const(arr, self.t(i).get("name", "c"))

    def set_out(self, i, name, nchw):
        """Tensor i is the float value `name` (quantised again when i is quantised)."""
        if nchw:
            self.nchw.add(i)
        if self.is_quant(i):
            s, z, _ = self.qparams(i)
            self.qnames[i] = self.node("QuantizeLinear", [name, s, z], self.t(i).get("name", "q"))
        else:
            self.names[i] = name

    # ---------------------------------------------------------------- helpers
    def act(self, name, code):
        if code in (0, None):
            return name
        if code == 1:
            return self.node("Relu", [name], "relu")
        if code == 2:
            return self.node("Clip", [name, self.init(np.float32(-1)), self.init(np.float32(1))], "clip")
        if code == 3:
            return self.node("Clip", [name, self.init(np.float32(0)), self.init(np.float32(6))], "relu6")
        raise Unsupported("fused activation %s" % code)

    @staticmethod
    def same_pads(size, k, s, d):
        out = (size + s - 1) // s
        total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
        return total // 2, total - total // 2

    def spatial_pads(self, opts, in_shape, kh, kw, sh, sw, dh=1, dw=1):
        if opts.get("padding", 0) == 1:  # VALID
            return [0, 0, 0, 0]
        t, b = self.same_pads(in_shape[1], kh, sh, dh)
        l, r = self.same_pads(in_shape[2], kw, sw, dw)
        return [t, l, b, r]

    def as_nhwc(self, i):
        v = self.value(i)
        return self.node("Transpose", [v], "to_nhwc", perm=TO_NHWC) if i in self.nchw else v

    # ---------------------------------------------------------------- operators
    def convert(self, op):
        c = self.m["operator_codes"][op.get("opcode_index", 0)]
        code = c.get("deprecated_builtin_code", 0)
        if code == 127 or isinstance(c.get("builtin_code"), int):
            code = c.get("builtin_code", code)
        kind = NAMES.get(code)
        if kind is None:
            raise Unsupported("operator code %d" % code)
        ins = [x for x in op.get("inputs", [])]
        out = op["outputs"][0]
        opts = op.get("builtin_options", {})
        getattr(self, "op_" + kind.lower())(ins, out, opts)

    def op_dequantize(self, ins, out, opts):
        src = self.data(ins[0])
        if src is not None and src.dtype == np.float16:
            self.fp16[out] = src
            return
        self.set_out(out, self.value(ins[0]), ins[0] in self.nchw)

    def op_quantize(self, ins, out, opts):
        self.set_out(out, self.value(ins[0]), ins[0] in self.nchw)

    def conv(self, ins, out, opts, depthwise):
        x = self.value(ins[0])
        shp = self.shape(ins[0])
        wshape = self.shape(ins[1])
        if depthwise:
            w = self.weight(ins[1], [3, 0, 1, 2])  # [1,H,W,C*M] -> [C*M,1,H,W]
            kh, kw, group = wshape[1], wshape[2], shp[3]
        else:
            w = self.weight(ins[1], [0, 3, 1, 2])  # OHWI -> OIHW
            kh, kw, group = wshape[1], wshape[2], 1
        sh, sw = opts.get("stride_h", 1), opts.get("stride_w", 1)
        dh, dw = opts.get("dilation_h_factor", 1), opts.get("dilation_w_factor", 1)
        pads = self.spatial_pads(opts, shp, kh, kw, sh, sw, dh, dw)
        inputs = [x, w] + ([self.weight(ins[2], None)] if len(ins) > 2 and ins[2] >= 0 else [])
        y = self.node("Conv", inputs, self.t(out).get("name", "conv"), kernel_shape=[kh, kw], strides=[sh, sw],
                      dilations=[dh, dw], pads=pads, group=group)
        self.set_out(out, self.act(y, opts.get("fused_activation_function")), True)

    def op_conv_2d(self, ins, out, opts):
        self.conv(ins, out, opts, False)

    def op_depthwise_conv_2d(self, ins, out, opts):
        self.conv(ins, out, opts, True)

    def binary(self, onnx_op, ins, out, opts):
        nchw = any(i in self.nchw for i in ins)
        a, b = (self.value(i, want_nchw=nchw and i not in self.nchw) for i in ins)
        y = self.node(onnx_op, [a, b], self.t(out).get("name", onnx_op))
        self.set_out(out, self.act(y, opts.get("fused_activation_function")), nchw)

    def op_add(self, ins, out, opts):
        self.binary("Add", ins, out, opts)

    def op_sub(self, ins, out, opts):
        self.binary("Sub", ins, out, opts)

    def op_mul(self, ins, out, opts):
        self.binary("Mul", ins, out, opts)

    def op_maximum(self, ins, out, opts):
        self.binary("Max", ins, out, opts)

    def op_minimum(self, ins, out, opts):
        self.binary("Min", ins, out, opts)

    def op_relu(self, ins, out, opts):
        self.set_out(out, self.act(self.value(ins[0]), 1), ins[0] in self.nchw)

    def op_relu6(self, ins, out, opts):
        self.set_out(out, self.act(self.value(ins[0]), 3), ins[0] in self.nchw)

    def op_pad(self, ins, out, opts):
        p = self.data(ins[1]).astype(np.int64)
        if ins[0] in self.nchw:
            p = p[TO_NCHW]
        pads = self.init(np.concatenate([p[:, 0], p[:, 1]]).astype(np.int64), "pads")
        self.set_out(out, self.node("Pad", [self.value(ins[0]), pads], "pad"), ins[0] in self.nchw)

    def pool(self, onnx_op, ins, out, opts):
        kh, kw = opts.get("filter_height", 1), opts.get("filter_width", 1)
        sh, sw = opts.get("stride_h", 1), opts.get("stride_w", 1)
        pads = self.spatial_pads(opts, self.shape(ins[0]), kh, kw, sh, sw)
        y = self.node(onnx_op, [self.value(ins[0])], onnx_op, kernel_shape=[kh, kw], strides=[sh, sw], pads=pads)
        self.set_out(out, self.act(y, opts.get("fused_activation_function")), True)

    def op_max_pool_2d(self, ins, out, opts):
        self.pool("MaxPool", ins, out, opts)

    def op_average_pool_2d(self, ins, out, opts):
        self.pool("AveragePool", ins, out, opts)

    def op_reshape(self, ins, out, opts):
        target = self.shape(out)
        y = self.node("Reshape", [self.as_nhwc(ins[0]), self.init(np.array(target, dtype=np.int64), "shape")],
                      "reshape")
        if len(target) == 4:
            y = self.node("Transpose", [y], "to_nchw", perm=TO_NCHW)
        self.set_out(out, y, len(target) == 4)

    def op_concatenation(self, ins, out, opts):
        rank = len(self.shape(out))
        axis = opts.get("axis", 0) % rank
        nchw = rank == 4 and all(i in self.nchw or self.is_const(i) for i in ins)
        if rank == 4 and not nchw:
            raise Unsupported("mixed-layout concatenation")
        vals = [self.value(i, want_nchw=nchw and i not in self.nchw) for i in ins]
        y = self.node("Concat", vals, "concat", axis=NHWC_AXIS_TO_NCHW[axis] if nchw else axis)
        self.set_out(out, self.act(y, opts.get("fused_activation_function")), nchw)

    def op_resize_bilinear(self, ins, out, opts):
        size = self.data(ins[1]).astype(np.int64)
        n, _, _, ch = self.shape(ins[0])
        mode = "align_corners" if opts.get("align_corners") else (
            "half_pixel" if opts.get("half_pixel_centers") else "asymmetric")
        sizes = self.init(np.array([n, ch, size[0], size[1]], dtype=np.int64), "sizes")
        y = self.node("Resize", [self.value(ins[0]), "", "", sizes], "resize", mode="linear",
                      coordinate_transformation_mode=mode)
        self.set_out(out, y, True)

    def op_softmax(self, ins, out, opts):
        if opts.get("beta", 1.0) != 1.0:
            raise Unsupported("softmax beta")
        if ins[0] in self.nchw:
            raise Unsupported("softmax over NCHW")
        self.set_out(out, self.node("Softmax", [self.value(ins[0])], "softmax", axis=-1), False)

    def op_fully_connected(self, ins, out, opts):
        w = self.shape(ins[1])
        x = self.node("Reshape", [self.as_nhwc(ins[0]), self.init(np.array([-1, w[1]], dtype=np.int64), "shape")],
                      "flatten")
        inputs = [x, self.weight(ins[1], None)] + (
            [self.weight(ins[2], None)] if len(ins) > 2 and ins[2] >= 0 else [])
        y = self.node("Gemm", inputs, "fc", transB=1)
        y = self.act(y, opts.get("fused_activation_function"))
        target = self.shape(out)
        if len(target) != 2:
            y = self.node("Reshape", [y, self.init(np.array(target, dtype=np.int64), "shape")], "reshape")
        self.set_out(out, y, False)

    def op_slice(self, ins, out, opts):
        if ins[0] in self.nchw:
            raise Unsupported("slice over NCHW")
        begin = self.data(ins[1]).astype(np.int64)
        size = self.data(ins[2]).astype(np.int64)
        dims = self.shape(ins[0])
        end = np.array([dims[k] if size[k] < 0 else begin[k] + size[k] for k in range(len(dims))], dtype=np.int64)
        y = self.node("Slice", [self.value(ins[0]), self.init(begin, "starts"), self.init(end, "ends")], "slice")
        self.set_out(out, y, False)

    # ---------------------------------------------------------------- graph
    def run(self):
        (inp,) = self.sg["inputs"]
        shp = self.shape(inp)
        in_type = NP_TYPES[self.ttype(inp)]
        in_name = self.t(inp)["name"]
        nchw_in = len(shp) == 4
        onnx_in_shape = [shp[0], shp[3], shp[1], shp[2]] if nchw_in else shp
        if nchw_in:
            self.nchw.add(inp)
        if self.is_quant(inp):
            self.qnames[inp] = in_name
        else:
            self.names[inp] = in_name
        for op in self.sg["operators"]:
            self.convert(op)
        outputs = []
        for o in self.sg["outputs"]:
            if self.is_quant(o):
                v = self.qnames[o]
                if o in self.nchw:
                    raise Unsupported("quantised NCHW output")
            else:
                v = self.value(o)
                if o in self.nchw:
                    v = self.node("Transpose", [v], "to_nhwc", perm=TO_NHWC)
            oname = self.t(o)["name"]
            self.nodes.append(helper.make_node("Identity", [v], [oname], name=oname + "__out"))
            otype = ONNX_TYPES[NP_TYPES[self.ttype(o)]]
            outputs.append(helper.make_tensor_value_info(oname, otype, self.shape(o)))
        graph = helper.make_graph(self.nodes, self.name,
                                  [helper.make_tensor_value_info(in_name, ONNX_TYPES[in_type], onnx_in_shape)],
                                  outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                                  producer_name="vantrel tflite_to_onnx")
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model, in_name, onnx_in_shape, in_type


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--flatc", required=True)
    ap.add_argument("--schema", required=True)
    ap.add_argument("--shared", required=True, help="the shared model folder")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    entries = []
    for name in MODELS:
        src = os.path.join(args.shared, "tflite", name + ".tflite")
        golden_in = os.path.join(args.shared, "golden", "tflite", "inputs", name + "__image.bin")
        if not os.path.exists(src) or not os.path.exists(golden_in):
            print("tflite_to_onnx: %s missing, skipped" % name, file=sys.stderr)
            continue
        try:
            model, in_name, in_shape, in_type = Converter(tflite_graph.load(args.flatc, args.schema, src), name).run()
        except Unsupported as e:
            print("tflite_to_onnx: %s not converted: %s" % (name, e), file=sys.stderr)
            continue
        onnx.save(model, os.path.join(args.out, name + ".onnx"))
        x = np.fromfile(golden_in, dtype=in_type)
        if len(in_shape) == 4:
            n, c, h, w = in_shape
            x = x.reshape(n, h, w, c).transpose(TO_NCHW)
        x.tofile(os.path.join(args.out, name + "__image.bin"))
        entries.append({"tflite": name, "onnx": name + ".onnx",
                        "input": {"name": in_name, "shape": in_shape,
                                  "dtype": "uint8" if in_type == np.uint8 else "float32",
                                  "file": name + "__image.bin"}})
        print("tflite_to_onnx: %s (%d nodes)" % (name, len(model.graph.node)))
    with open(os.path.join(args.out, "manifest.json"), "w") as f:
        json.dump({"models": entries}, f, indent=1)


if __name__ == "__main__":
    main()
