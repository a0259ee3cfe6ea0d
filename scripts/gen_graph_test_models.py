#!/usr/bin/python3
"""Writes the small ONNX models of the graph executor's ONNX tests and their
reference outputs (tests/data/graph/), computed here with plain numpy
definitions of each operator.

Run with Debian's interpreter: /usr/bin/python3 scripts/gen_graph_test_models.py [outdir]
Every input is the ramp x[i] = ((i * 37) % 256) / 127.5 - 1 (float32) over
the input's NCHW elements. Outputs are raw little-endian float32 files named
<model>__<input dims joined by x>__<output index>.bin.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "data", "graph")
rng = np.random.RandomState(16)


def ramp(shape):
    n = int(np.prod(shape))
    return (((np.arange(n) * 37) % 256) / 127.5 - 1.0).astype(np.float32).reshape(shape)


def vi(name, shape, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def init(name, arr):
    return numpy_helper.from_array(np.asarray(arr), name)


def const(name, arr):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(arr), name))


def weights(*shape, scale=0.5):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def save(name, graph, opset=11):
    model = helper.make_model(graph, producer_name="vantrel-tests", opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    with open(os.path.join(OUT, name + ".onnx"), "wb") as f:
        f.write(model.SerializeToString())


def write_outputs(name, dims, outputs):
    tag = "x".join(str(d) for d in dims)
    for k, y in enumerate(outputs):
        np.asarray(y, np.float32).tofile(os.path.join(OUT, "%s__%s__%d.bin" % (name, tag, k)))


# ---------------------------------------------------------------- numpy definitions

def conv(x, w, b=None, pads=(0, 0, 0, 0), strides=(1, 1), dilations=(1, 1), group=1):
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    pt, pl, pb, pr = pads
    sh, sw = strides
    dh, dw = dilations
    xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (pt, pb), (pl, pr)))
    oh = (h + pt + pb - ((kh - 1) * dh + 1)) // sh + 1
    ow = (wd + pl + pr - ((kw - 1) * dw + 1)) // sw + 1
    out = np.zeros((n, o, oh, ow))
    og = o // group
    for oc in range(o):
        g = oc // og
        for ky in range(kh):
            for kx in range(kw):
                patch = xp[:, g * cg:(g + 1) * cg, ky * dh:ky * dh + sh * (oh - 1) + 1:sh, kx * dw:kx * dw + sw * (ow - 1) + 1:sw]
                out[:, oc] += np.einsum("nchw,c->nhw", patch, w[oc, :, ky, kx].astype(np.float64))
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out


def conv_transpose(x, w, b=None, pads=(0, 0, 0, 0), strides=(1, 1), output_padding=(0, 0), group=1):
    n, c, h, wd = x.shape
    ci, og, kh, kw = w.shape
    pt, pl, pb, pr = pads
    sh, sw = strides
    fh = sh * (h - 1) + kh + output_padding[0]
    fw = sw * (wd - 1) + kw + output_padding[1]
    full = np.zeros((n, og * group, fh, fw))
    cg = c // group
    for ic in range(c):
        g = ic // cg
        for o in range(og):
            for ky in range(kh):
                for kx in range(kw):
                    full[:, g * og + o, ky:ky + sh * (h - 1) + 1:sh, kx:kx + sw * (wd - 1) + 1:sw] += x[:, ic] * w[ic, o, ky, kx]
    out = full[:, :, pt:fh - pb, pl:fw - pr]
    if b is not None:
        out = out + b.reshape(1, -1, 1, 1)
    return out


def batch_norm(x, scale, bias, mean, var, eps):
    s = (1, -1) + (1,) * (x.ndim - 2)
    return (x - mean.reshape(s)) / np.sqrt(var.reshape(s) + eps) * scale.reshape(s) + bias.reshape(s)


def max_pool(x, k, s, pads, ceil):
    n, c, h, w = x.shape
    pt, pl, pb, pr = pads
    def size(i, p0, p1, kk, ss):
        full = i + p0 + p1 - kk
        o = (-(-full // ss) if ceil else full // ss) + 1
        if ceil and (o - 1) * ss >= i + p0:
            o -= 1
        return o
    oh, ow = size(h, pt, pb, k[0], s[0]), size(w, pl, pr, k[1], s[1])
    xp = np.full((n, c, h + pt + k[0] + s[0] * oh, w + pl + k[1] + s[1] * ow), -np.inf)
    xp[:, :, pt:pt + h, pl:pl + w] = x
    out = np.full((n, c, oh, ow), -np.inf)
    for y in range(oh):
        for xx in range(ow):
            out[:, :, y, xx] = xp[:, :, y * s[0]:y * s[0] + k[0], xx * s[1]:xx * s[1] + k[1]].max(axis=(2, 3))
    return out


def resize_nearest(x, scale):
    n, c, h, w = x.shape
    oh, ow = int(np.floor(h * scale)), int(np.floor(w * scale))
    ys = np.minimum(np.floor(np.arange(oh) / scale).astype(int), h - 1)
    xs = np.minimum(np.floor(np.arange(ow) / scale).astype(int), w - 1)
    return x[:, :, ys][:, :, :, xs]


def resize_linear(x, oh, ow, mode):
    n, c, h, w = x.shape
    def coords(o, i):
        r = np.arange(o, dtype=np.float64)
        if mode == "align_corners":
            f = r * (i - 1) / (o - 1) if o > 1 else np.zeros(o)
        else:
            f = (r + 0.5) * i / o - 0.5
        f = np.clip(f, 0, i - 1)
        lo = np.floor(f).astype(int)
        hi = np.minimum(lo + 1, i - 1)
        return lo, hi, f - lo
    y0, y1, fy = coords(oh, h)
    x0, x1, fx = coords(ow, w)
    top = x[:, :, y0][:, :, :, x0] * (1 - fx) + x[:, :, y0][:, :, :, x1] * fx
    bot = x[:, :, y1][:, :, :, x0] * (1 - fx) + x[:, :, y1][:, :, :, x1] * fx
    return top * (1 - fy[:, None]) + bot * fy[:, None]


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def lstm(X, W, R, B, h0, c0, direction):
    T, N, I = X.shape
    D, G, _ = W.shape
    H = G // 4
    Y = np.zeros((T, D, N, H))
    Yh = np.zeros((D, N, H))
    Yc = np.zeros((D, N, H))
    for d in range(D):
        h, c = h0[d].astype(np.float64), c0[d].astype(np.float64)
        back = direction == "reverse" or (direction == "bidirectional" and d == 1)
        for t in (reversed(range(T)) if back else range(T)):
            g = X[t] @ W[d].T + h @ R[d].T + B[d][:G] + B[d][G:]
            i, o, f, cc = np.split(g, 4, axis=-1)
            c = sigmoid(f) * c + sigmoid(i) * np.tanh(cc)
            h = sigmoid(o) * np.tanh(c)
            Y[t, d] = h
        Yh[d], Yc[d] = h, c
    return Y, Yh, Yc


def softmax(v, axis=-1):
    e = np.exp(v - v.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def hard_swish(v):
    return v * np.clip(v + 3, 0, 6) / 6


# ---------------------------------------------------------------- models

def conv_block():
    """Convolution, batch norm and ReLU folded together, a depthwise
    convolution with a clamp, a per-channel constant, a HardSwish pattern,
    global pooling, Flatten and Gemm; open height and width."""
    w1, b1 = weights(6, 3, 3, 3), weights(6)
    bn = [rng.uniform(0.5, 1.5, 6).astype(np.float32), weights(6), weights(6, scale=0.1), rng.uniform(0.5, 2, 6).astype(np.float32)]
    w2 = weights(6, 1, 3, 3)
    shift = weights(6, 1, 1)
    wg, bg = weights(4, 6), weights(4)
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 2, 1, 0], strides=[2, 1], dilations=[1, 2]),
        helper.make_node("BatchNormalization", ["c1", "s", "bb", "m", "v"], ["n1"], epsilon=1e-3),
        helper.make_node("Relu", ["n1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2"], ["c2"], pads=[1, 1, 1, 1], group=6),
        const("lo", np.array(-0.5, np.float32)), const("hi", np.array(0.75, np.float32)),
        helper.make_node("Clip", ["c2", "lo", "hi"], ["k2"]),
        helper.make_node("Add", ["k2", "shift"], ["a2"]),
        const("three", np.array([3.0], np.float32)), const("six", np.array(6.0, np.float32)),
        const("zero", np.array(0.0, np.float32)),
        helper.make_node("Add", ["a2", "three"], ["hs1"]),
        helper.make_node("Clip", ["hs1", "zero", "six"], ["hs2"]),
        helper.make_node("Mul", ["a2", "hs2"], ["hs3"]),
        helper.make_node("Div", ["hs3", "six"], ["y"]),
        helper.make_node("GlobalAveragePool", ["y"], ["gap"]),
        helper.make_node("Flatten", ["gap"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "wg", "bg"], ["z"], transB=1, alpha=0.5),
    ]
    inits = [init("w1", w1), init("b1", b1), init("s", bn[0]), init("bb", bn[1]), init("m", bn[2]), init("v", bn[3]),
             init("w2", w2), init("shift", shift), init("wg", wg), init("bg", bg)]
    save("conv_block", helper.make_graph(nodes, "conv_block", [vi("x", [1, 3, "H", "W"])],
                                         [vi("y", [1, 6, "H2", "W2"]), vi("z", [1, 4])], initializer=inits))
    for dims in ([1, 3, 9, 11], [1, 3, 14, 7]):
        x = ramp(dims)
        r1 = np.maximum(batch_norm(conv(x, w1, b1, (1, 2, 1, 0), (2, 1), (1, 2)), *bn, 1e-3), 0)
        y = hard_swish(np.clip(conv(r1, w2, None, (1, 1, 1, 1), group=6), -0.5, 0.75) + shift)
        z = 0.5 * y.mean(axis=(2, 3)) @ wg.T + bg
        write_outputs("conv_block", dims, [y, z])


def layouts():
    """Channel-last results read by channel-plane operators and the reverse:
    a transpose that undoes the layout, Shape, Reshape and Slice of
    convolution outputs, Concat along channels, ceil-mode pooling, nearest
    resizing, Pad, and a Softmax over trailing dimensions (opset 11)."""
    wa, wb = weights(4, 4, 1, 1), weights(2, 4, 3, 3)
    nodes = [
        helper.make_node("Conv", ["x", "wa"], ["ca"]),
        helper.make_node("Conv", ["x", "wb"], ["cb"], pads=[1, 1, 1, 1]),
        helper.make_node("Transpose", ["ca"], ["t"], perm=[0, 2, 3, 1]),
        helper.make_node("Shape", ["ca"], ["shape"]),
        const("i0", np.array([0], np.int64)), const("i2", np.array([2], np.int64)),
        helper.make_node("Gather", ["shape", "i0"], ["n"], axis=0),
        const("rest", np.array([-1, 4], np.int64)),
        helper.make_node("Concat", ["n", "rest"], ["target"], axis=0),
        helper.make_node("Reshape", ["t", "target"], ["a"]),
        helper.make_node("Concat", ["ca", "cb"], ["cat"], axis=1),
        helper.make_node("MaxPool", ["cat"], ["p"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 0, 0], ceil_mode=1),
        const("scales", np.array([1, 1, 2, 2], np.float32)), const("roi", np.array([], np.float32)),
        helper.make_node("Resize", ["p", "roi", "scales"], ["up"], mode="nearest",
                         coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
        const("pads", np.array([0, 0, 1, 0, 0, 0, 0, 2], np.int64)), const("pv", np.array(0.25, np.float32)),
        helper.make_node("Pad", ["up", "pads", "pv"], ["b"]),
        const("st", np.array([1, 0], np.int64)), const("en", np.array([3, 100], np.int64)),
        const("ax", np.array([1, 3], np.int64)), const("sp", np.array([1, 2], np.int64)),
        helper.make_node("Slice", ["cb", "st", "en", "ax", "sp"], ["sl"]),
        helper.make_node("Softmax", ["sl"], ["c"], axis=1),
    ]
    x = ramp([1, 4, 6, 8])
    ca, cb = conv(x, wa), conv(x, wb, None, (1, 1, 1, 1))
    a = ca.transpose(0, 2, 3, 1).reshape(1, -1, 4)
    p = max_pool(np.concatenate([ca, cb], axis=1), (3, 3), (2, 2), (1, 1, 0, 0), True)
    b = np.pad(resize_nearest(p, 2), ((0, 0), (0, 0), (1, 0), (0, 2)), constant_values=0.25)
    sl = cb[:, 1:3, :, 0::2]
    c = softmax(sl.reshape(1, -1)).reshape(sl.shape)
    save("layouts", helper.make_graph(nodes, "layouts", [vi("x", [1, 4, 6, 8])],
                                      [vi("a", a.shape), vi("b", b.shape), vi("c", c.shape)],
                                      initializer=[init("wa", wa), init("wb", wb)]))
    write_outputs("layouts", [1, 4, 6, 8], [a, b, c])


def recurrent():
    """A bidirectional LSTM with biases and initial states from a Tile of
    zeros sized by the input's batch, then one forward and one reverse
    layer, as text recognisers use them."""
    T, N, I, H = 5, 2, 3, 4
    W, R, B = weights(2, 4 * H, I), weights(2, 4 * H, H), weights(2, 8 * H)
    W2, R2, B2 = weights(1, 4 * H, 2 * H), weights(1, 4 * H, H), weights(1, 8 * H)
    nodes = [
        helper.make_node("Shape", ["x"], ["shape"]),
        const("s1", np.array([1], np.int64)), const("s2", np.array([2], np.int64)),
        helper.make_node("Slice", ["shape", "s1", "s2"], ["batch"]),
        const("two", np.array([2], np.int64)), const("one", np.array([1], np.int64)),
        helper.make_node("Concat", ["two", "batch", "one"], ["reps"], axis=0),
        const("zeros", np.zeros((1, 1, H), np.float32)),
        helper.make_node("Tile", ["zeros", "reps"], ["h0"]),
        helper.make_node("LSTM", ["x", "W", "R", "B", "", "h0", "h0"], ["y", "yh"], hidden_size=H,
                         direction="bidirectional"),
        helper.make_node("Transpose", ["y"], ["yt"], perm=[0, 2, 1, 3]),
        const("flat", np.array([T, N, 2 * H], np.int64)),
        helper.make_node("Reshape", ["yt", "flat"], ["y2"]),
        helper.make_node("LSTM", ["y2", "W2", "R2", "B2"], ["y3"], hidden_size=H, direction="reverse"),
    ]
    save("recurrent", helper.make_graph(nodes, "recurrent", [vi("x", [T, N, I])], [vi("y3", [T, 1, N, H]), vi("yh", [2, N, H])],
                                        initializer=[init("W", W), init("R", R), init("B", B), init("W2", W2),
                                                     init("R2", R2), init("B2", B2)]))
    x = ramp([T, N, I])
    zeros = np.zeros((2, N, H))
    y, yh, _ = lstm(x, W, R, B, zeros, zeros, "bidirectional")
    y2 = y.transpose(0, 2, 1, 3).reshape(T, N, 2 * H)
    y3, _, _ = lstm(y2, W2, R2, B2, np.zeros((1, N, H)), np.zeros((1, N, H)), "reverse")
    write_outputs("recurrent", [T, N, I], [y3, yh])


def layer_norm_head():
    """The head of recognisers with layer normalisation: a convolution, its
    map turned into a sequence, layer normalisation written out (a 1-D
    scale and shift multiplied into the 3-D sequence), a product with a
    constant matrix, GELU through Erf, and a softmax per step."""
    C, K = 6, 5
    wc = weights(C, 3, 3, 3)
    gamma, beta = rng.uniform(0.5, 1.5, C).astype(np.float32), weights(C)
    wm = weights(C, K)
    nodes = [
        helper.make_node("Conv", ["x", "wc"], ["f"], pads=[1, 1, 1, 1], strides=[2, 1]),
        const("seq", np.array([0, C, -1], np.int64)),
        helper.make_node("Reshape", ["f", "seq"], ["fs"]),
        helper.make_node("Transpose", ["fs"], ["s"], perm=[0, 2, 1]),
        helper.make_node("ReduceMean", ["s"], ["mu"], axes=[-1]),
        helper.make_node("Sub", ["s", "mu"], ["d"]),
        const("p2", np.array(2.0, np.float32)),
        helper.make_node("Pow", ["d", "p2"], ["d2"]),
        helper.make_node("ReduceMean", ["d2"], ["var"], axes=[-1]),
        const("eps", np.array(1e-5, np.float32)),
        helper.make_node("Add", ["var", "eps"], ["ve"]),
        helper.make_node("Sqrt", ["ve"], ["sd"]),
        helper.make_node("Div", ["d", "sd"], ["nrm"]),
        helper.make_node("Mul", ["nrm", "gamma"], ["sc"]),
        helper.make_node("Add", ["sc", "beta"], ["ln"]),
        helper.make_node("MatMul", ["ln", "wm"], ["mm"]),
        const("rt2", np.array(np.sqrt(2.0), np.float32)), const("half", np.array(0.5, np.float32)),
        const("onef", np.array(1.0, np.float32)),
        helper.make_node("Div", ["mm", "rt2"], ["g1"]),
        helper.make_node("Erf", ["g1"], ["g2"]),
        helper.make_node("Add", ["g2", "onef"], ["g3"]),
        helper.make_node("Mul", ["mm", "g3"], ["g4"]),
        helper.make_node("Mul", ["g4", "half"], ["g"]),
        helper.make_node("Softmax", ["g"], ["y"], axis=2),
    ]
    save("layer_norm_head", helper.make_graph(nodes, "layer_norm_head", [vi("x", [1, 3, 4, "W"])], [vi("y", [1, "T", K])],
                                              initializer=[init("wc", wc), init("gamma", gamma), init("beta", beta),
                                                           init("wm", wm)]))
    from math import erf
    verf = np.vectorize(erf)
    for dims in ([1, 3, 4, 10], [1, 3, 4, 17]):
        f = conv(ramp(dims), wc, None, (1, 1, 1, 1), (2, 1))
        s = f.reshape(1, C, -1).transpose(0, 2, 1)
        d = s - s.mean(axis=-1, keepdims=True)
        ln = d / np.sqrt((d ** 2).mean(axis=-1, keepdims=True) + 1e-5) * gamma + beta
        mm = ln @ wm
        g = mm * (verf(mm / np.sqrt(2.0)) + 1) * 0.5
        write_outputs("layer_norm_head", dims, [softmax(g, axis=2)])


def upsampling():
    """Transposed convolutions (plain and grouped with padding and output
    padding), bilinear resizing by scale (half-pixel) and to given sizes
    (aligned corners), and HardSigmoid, as text detectors use them."""
    w1, b1 = weights(4, 3, 2, 2), weights(3)
    w2 = weights(4, 2, 3, 3)
    nodes = [
        helper.make_node("ConvTranspose", ["x", "w1", "b1"], ["u1"], strides=[2, 2]),
        helper.make_node("ConvTranspose", ["x", "w2"], ["u2"], strides=[2, 2], pads=[1, 1, 1, 1],
                         output_padding=[1, 1], group=2),
        const("roi", np.array([], np.float32)), const("scales", np.array([1, 1, 2, 2], np.float32)),
        helper.make_node("Resize", ["u1", "roi", "scales"], ["r1"], mode="linear",
                         coordinate_transformation_mode="half_pixel"),
        const("noscale", np.array([], np.float32)), const("sizes", np.array([1, 4, 5, 9], np.int64)),
        helper.make_node("Resize", ["u2", "roi", "noscale", "sizes"], ["r2"], mode="linear",
                         coordinate_transformation_mode="align_corners"),
        helper.make_node("HardSigmoid", ["r2"], ["y2"], alpha=0.25, beta=0.4),
    ]
    save("upsampling", helper.make_graph(nodes, "upsampling", [vi("x", [1, 4, 3, 5])], [vi("r1", [1, 3, 12, 20]), vi("y2", [1, 4, 5, 9])],
                                         initializer=[init("w1", w1), init("b1", b1), init("w2", w2)]))
    x = ramp([1, 4, 3, 5])
    u1 = conv_transpose(x, w1, b1, strides=(2, 2))
    u2 = conv_transpose(x, w2, None, (1, 1, 1, 1), (2, 2), (1, 1), group=2)
    r1 = resize_linear(u1, u1.shape[2] * 2, u1.shape[3] * 2, "half_pixel")
    y2 = np.clip(resize_linear(u2, 5, 9, "align_corners") * 0.25 + 0.4, 0, 1)
    write_outputs("upsampling", [1, 4, 3, 5], [r1, y2])


def main():
    os.makedirs(OUT, exist_ok=True)
    conv_block()
    layouts()
    recurrent()
    layer_norm_head()
    upsampling()
    print("wrote", OUT)


if __name__ == "__main__":
    main()
