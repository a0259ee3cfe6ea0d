// The operators the importer reads: the table (name, inputs and outputs,
// lowering) and one lowering function per operator or family of operators.
// A lowering reads the node's inputs in the form it needs (OnnxLayout.cpp),
// adds its executor operators and records where its outputs live.
#include <algorithm>
#include <cmath>

#include "GraphLowering.h"
#include "OnnxImporter.h"

namespace MNN {
namespace rt {
namespace onnx {

// Every operator the importer reads (standard domain): the inputs and
// outputs it takes (at the model's opset where they changed), and its
// lowering. Anything else is refused before any node is read.
const std::vector<OperatorEntry>& Importer::operators() {
    using M = Importer;
    static const std::vector<OperatorEntry> table = {
        {"Constant", takes(0, 0, 0), nullptr, [](M& m) { return m.lowerConstant(); }},
        {"Identity", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerIdentity(); }},
        {"Dropout", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 12 ? 3 : 1, 1, 2), true; },
         [](M& m) { return m.lowerIdentity(); }},
        {"Conv", takes(2, 3, 2), nullptr, [](M& m) { return m.lowerConv(false); }},
        {"ConvTranspose", takes(2, 3, 2), nullptr, [](M& m) { return m.lowerConv(true); }},
        {"BatchNormalization", takes(5, 5, 5, 5), nullptr, [](M& m) { return m.lowerBatchNorm(); }},
        {"Relu", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerActivation(Op::kRelu, Attrs(), 1, 0, 0); }},
        {"Clip", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 11 ? 3 : 1, 1), true; },
         [](M& m) { return m.lowerClip(); }},
        {"Sigmoid", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kLogistic); }},
        {"Tanh", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kTanh); }},
        {"Exp", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kExp); }},
        {"Log", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kLog); }},
        {"Sqrt", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kSqrt); }},
        {"Erf", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kErf); }},
        {"Abs", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kAbs); }},
        {"Neg", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kNeg); }},
        {"Floor", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kFloor); }},
        {"HardSwish", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerUnary(Op::kHardSwish); }},
        {"HardSigmoid", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerHardSigmoid(); }},
        {"LeakyRelu", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerLeakyRelu(); }},
        {"Gelu", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerGelu(); }},
        {"Add", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kAdd); }},
        {"Sub", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kSub); }},
        {"Mul", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kMul); }},
        {"Div", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kDiv); }},
        {"Pow", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kPow); }},
        {"Max", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kMaximum); }},
        {"Min", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerBinary(Op::kMinimum); }},
        {"PRelu", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerPrelu(); }},
        {"MaxPool", takes(1, 1, 1, 2), nullptr, [](M& m) { return m.lowerPool(); }},
        {"AveragePool", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerPool(); }},
        {"GlobalAveragePool", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerPool(); }},
        {"GlobalMaxPool", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerPool(); }},
        {"Resize", {},
         [](int64_t opset, Arity& a) { return a = opset >= 11 ? takes(opset >= 13 ? 1 : 3, 4, 1) : takes(2, 2, 2), true; },
         [](M& m) { return m.lowerResize(); }},
        {"Upsample", {}, [](int64_t opset, Arity& a) { return a = takes(2, 2, 2), opset >= 9; },
         [](M& m) { return m.lowerResize(); }},
        {"Concat", takes(1, kAnyCount, 1), nullptr, [](M& m) { return m.lowerConcat(); }},
        {"Transpose", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerTranspose(); }},
        {"Gemm", takes(2, 3, 2), nullptr, [](M& m) { return m.lowerGemm(); }},
        {"MatMul", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerMatMul(); }},
        {"Softmax", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerSoftmax(false); }},
        {"LogSoftmax", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerSoftmax(true); }},
        {"Reshape", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerReshapeLike(); }},
        {"Flatten", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerReshapeLike(); }},
        {"Squeeze", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 13 ? 2 : 1, 1), true; },
         [](M& m) { return m.lowerSqueeze(false); }},
        {"Unsqueeze", {}, [](int64_t opset, Arity& a) { return a = opset >= 13 ? takes(2, 2, 2) : takes(1, 1, 1), true; },
         [](M& m) { return m.lowerSqueeze(true); }},
        {"Slice", {}, [](int64_t opset, Arity& a) { return a = opset >= 10 ? takes(3, 5, 3) : takes(1, 1, 1), true; },
         [](M& m) { return m.lowerSlice(); }},
        {"Gather", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerGather(); }},
        {"Pad", {},
         [](int64_t opset, Arity& a) { return a = opset >= 11 ? takes(2, opset >= 18 ? 4 : 3, 2) : takes(1, 1, 1), true; },
         [](M& m) { return m.lowerPad(); }},
        {"ReduceMean", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 18 ? 2 : 1, 1), true; },
         [](M& m) { return m.lowerReduce(Op::kMean); }},
        {"ReduceSum", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 13 ? 2 : 1, 1), true; },
         [](M& m) { return m.lowerReduce(Op::kSum); }},
        {"ReduceMax", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 18 ? 2 : 1, 1), true; },
         [](M& m) { return m.lowerReduce(Op::kReduceMax); }},
        {"ArgMax", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerArgMax(Op::kArgMax); }},
        {"ArgMin", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerArgMax(Op::kArgMin); }},
        {"Split", {}, [](int64_t opset, Arity& a) { return a = takes(1, opset >= 13 ? 2 : 1, 1, kAnyCount), true; },
         [](M& m) { return m.lowerSplit(); }},
        {"LSTM", takes(3, 8, 3, 3, 0), nullptr, [](M& m) { return m.lowerLstm(); }},
        {"Shape", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerShape(); }},
        {"Cast", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerCast(); }},
        {"Tile", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerTile(); }},
        {"ConstantOfShape", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerConstantOfShape(); }},
        {"Expand", takes(2, 2, 2), nullptr, [](M& m) { return m.lowerExpand(); }},
        {"DepthToSpace", takes(1, 1, 1), nullptr, [](M& m) { return m.lowerDepthToSpace(); }},
    };
    return table;
}

const OperatorEntry* Importer::operatorFor(const std::string& name, int64_t opset, Arity& a) {
    for (const OperatorEntry& e : operators()) {
        if (name != e.name) continue;
        if (!e.arityAt) {
            a = e.arity;
            return &e;
        }
        return e.arityAt(opset, a) ? &e : nullptr;
    }
    return nullptr;
}

bool Importer::lowerConstant() {
    const Attr* v = node_->attr("value");
    if (!v || !v->hasT) return failNode("only tensor values are supported");
    Constant c;
    std::string why;
    if (!decodeTensor(v->t, c, why)) return failNode(why);
    const int id = addConstant(std::move(c), out(0));
    setOutput(out(0), id, false);
    return true;
}

bool Importer::lowerIdentity() {
    if (!node_->hasInput(0)) return failNode("needs an input");
    values_[out(0)] = value(in(0));
    values_[out(0)].conv = -1;
    if (node_->opType == "Dropout" && node_->outputs.size() > 1 && !out(1).empty())
        return failNode("the mask output is not supported");
    return true;
}

bool Importer::lowerShape() {
    if (node_->attr("start") || node_->attr("end")) return failNode("start and end are not supported");
    const Value v = value(in(0));
    Attrs a;
    int src = v.nchw;
    if (src < 0) {
        // Dimensions of the channel-last form, read in channel-plane order.
        src = v.nhwc;
        a.set("perm", std::vector<int64_t>(kToNCHW, kToNCHW + 4));
    }
    const int o = emit1(Op::kShape, {src}, vtgraph::kInt64, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerCast() {
    const DataType to = executorType((int)attrI("to", 0));
    if (to == vtgraph::kNoType || to == vtgraph::kFloat16 || attrI("to", 0) == kODouble)
        return failNode("cast to type " + std::to_string(attrI("to", 0)) + " is not supported");
    if (!node_->hasInput(0)) return failNode("needs an input");
    const std::string& x = in(0);
    const bool last = hasOnlyNhwc(x);
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    const int o = emit1(Op::kCast, {X}, to, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerTile() {
    const int X = nchw(in(0));
    if (X < 0 || !node_->hasInput(1)) return failNode("needs repeats");
    const int o = emit1(Op::kTile, {X, anyForm(in(1))}, T(X).type);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerConstantOfShape() {
    if (!node_->hasInput(0)) return failNode("needs a shape");
    Constant c;
    if (const Attr* v = node_->attr("value")) {
        std::string why;
        if (!v->hasT || !decodeTensor(v->t, c, why) || c.count() != 1) return failNode("value must be a one-element tensor");
    } else {
        c.type = vtgraph::kFloat32;
        c.data.reset(new AlignedBuffer());
        if (!c.data->allocate(4)) return failNode("out of memory");
    }
    c.dims = {};
    const DataType type = c.type;
    const int value = addConstant(std::move(c), outName() + "#value");
    const int o = emit1(Op::kFill, {nchw(in(0)), value}, type);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerExpand() {
    if (node_->inputs.size() != 2) return failNode("needs an input and a shape");
    const int X = nchw(in(0));
    if (X < 0) return false;
    Attrs a;
    a.set("bidirectional", (int64_t)1);
    const int o = emit1(Op::kBroadcastTo, {X, nchw(in(1))}, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerDepthToSpace() {
    if (attrS("mode", "DCR") != "DCR") return failNode("only DCR mode is supported");
    Attrs a;
    a.set("block_size", attrI("blocksize", 0));
    const int X = nhwc(in(0));
    if (X < 0) return false;
    const int o = emit1(Op::kDepthToSpace, {X}, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOutput(out(0), o, true);
    return true;
}

bool Importer::lowerHardSigmoid() {
    Attrs a;
    a.setFloat("alpha", attrF("alpha", 0.2f));
    a.setFloat("beta", attrF("beta", 0.5f));
    return lowerUnary(Op::kHardSigmoid, a);
}

bool Importer::lowerLeakyRelu() {
    Attrs a;
    a.setFloat("alpha", attrF("alpha", 0.01f));
    return lowerUnary(Op::kLeakyRelu, a);
}

bool Importer::lowerGelu() {
    Attrs a;
    a.set("approximate", (int64_t)(attrS("approximate", "none") == "tanh"));
    return lowerUnary(Op::kGelu, a);
}

bool Importer::lowerConv(bool transposed) {
    if (node_->inputs.size() < 2 || !node_->hasInput(0) || !node_->hasInput(1))
        return failNode("needs its data and weight inputs");
    const std::string& x = in(0);
    if (onnxRank(x) != 4) return failNode("only 2-D convolutions (rank-4 inputs) are supported");
    const int wid = anyForm(in(1));
    if (!isStatic(wid) || T(wid).type != vtgraph::kFloat32 || rankOf(wid) != 4)
        return failNode("the weights must be a float constant of rank 4");
    const vtgraph::Tensor& W = T(wid);
    const int64_t group = attrI("group", 1);
    if (group < 1 || group > (1 << 16)) return failNode("group is out of range");
    const int d0 = W.shape[0], d1 = W.shape[1], kh = W.shape[2], kw = W.shape[3];
    // Output channels and input channels per group.
    const int oc = transposed ? d1 * (int)group : d0;
    const int gic = transposed ? d0 / (int)group : d1;
    if (transposed && d0 % group != 0) return failNode("group does not divide the weight's channels");
    if (!transposed && d0 % group != 0) return failNode("group does not divide the output channels");
    const std::vector<float> w = filterToOhwi(W.data<float>(), oc, kh, kw, gic, (int)group, transposed);
    std::vector<float> b(oc, 0.0f);
    if (node_->hasInput(2)) {
        std::vector<float> bv;
        if (!staticFloats(anyForm(in(2)), bv) || bv.size() != (size_t)oc) return failNode("the bias must be a constant of one value per output channel");
        b = bv;
    }
    Attrs a;
    const std::string autoPad = attrS("auto_pad", "NOTSET");
    if (autoPad == "SAME_UPPER") {
        a.set("padding", (int64_t)0);
    } else if (autoPad == "VALID") {
        a.set("padding", (int64_t)1);
    } else if (autoPad == "NOTSET") {
        const std::vector<int64_t>* pads = attrInts("pads");
        a.set("padding", (int64_t)2);
        if (pads) {
            if (pads->size() != 4) return failNode("pads must hold 4 values");
            a.set("pad_top", (*pads)[0]);
            a.set("pad_left", (*pads)[1]);
            a.set("pad_bottom", (*pads)[2]);
            a.set("pad_right", (*pads)[3]);
        }
    } else {
        return failNode("auto_pad " + autoPad + " is not supported");
    }
    auto pair = [&](const char* n, const char* h, const char* wkey) {
        const std::vector<int64_t>* v = attrInts(n);
        if (v && v->size() != 2) return false;
        a.set(h, v ? (*v)[0] : 1);
        a.set(wkey, v ? (*v)[1] : 1);
        return true;
    };
    if (!pair("strides", "stride_h", "stride_w") || !pair("dilations", "dilation_h", "dilation_w"))
        return failNode("strides and dilations must hold 2 values");
    if (transposed) {
        if (attrInts("output_shape")) return failNode("output_shape is not supported");
        const std::vector<int64_t>* op = attrInts("output_padding");
        if (op && op->size() != 2) return failNode("output_padding must hold 2 values");
        a.set("output_padding_h", op ? (*op)[0] : 0);
        a.set("output_padding_w", op ? (*op)[1] : 0);
        if (autoPad == "SAME_UPPER") return failNode("auto_pad SAME_UPPER is not supported on transposed convolutions");
    }
    const int X = nhwc(x);
    if (X < 0) return false;
    const int wt = floatConstant({oc, kh, kw, gic}, w, in(1) + "#ohwi");
    const int bt = floatConstant({oc}, b, node_->hasInput(2) ? in(2) : in(1) + "#bias");
    const int y = emit1(transposed ? Op::kTransposeConv2D : Op::kConv2D, {X, wt, bt}, vtgraph::kFloat32, a,
                        outName() + "#nhwc");
    if (y < 0) return false;
    setOutput(out(0), y, true, transposed ? -1 : (int)ex_.nodes.size() - 1);
    return true;
}

bool Importer::lowerBatchNorm() {
    if (node_->inputs.size() < 5) return failNode("needs scale, bias, mean and variance");
    std::vector<float> scale, bias, mean, var;
    if (!staticFloats(anyForm(in(1)), scale) || !staticFloats(anyForm(in(2)), bias) ||
        !staticFloats(anyForm(in(3)), mean) || !staticFloats(anyForm(in(4)), var))
        return failNode("scale, bias, mean and variance must be constants");
    const size_t C = scale.size();
    if (bias.size() != C || mean.size() != C || var.size() != C || C == 0)
        return failNode("scale, bias, mean and variance differ in length");
    const float eps = attrF("epsilon", 1e-5f);
    std::vector<float> mul(C), add(C);
    for (size_t c = 0; c < C; ++c) {
        mul[c] = scale[c] / std::sqrt(var[c] + eps);
        add[c] = bias[c] - mean[c] * mul[c];
    }
    const std::string& x = in(0);
    if (foldBatchNorm(x, mul, add)) return true;
    const Value v = value(x);
    const int r = onnxRank(x);
    if (r < 2) return failNode("input must have rank 2 or more");
    if (r == 4 && !(v.nchw >= 0 && v.nhwc < 0 && !preferNhwc({x}))) {
        const int X = nhwc(x);
        const int m = floatConstant({(int)C}, mul, x + "#bn_scale"), a = floatConstant({(int)C}, add, x + "#bn_shift");
        const int t = emit1(Op::kMul, {X, m}, vtgraph::kFloat32, Attrs(), outName() + "#scaled");
        if (t < 0) return false;
        const int o = emit1(Op::kAdd, {t, a}, vtgraph::kFloat32, Attrs(), outName() + "#nhwc");
        if (o < 0) return false;
        setOutput(out(0), o, true);
        return true;
    }
    // Channel-plane: constants of shape [C, 1, ..., 1].
    Shape s{(int)C};
    for (int k = 2; k < r; ++k) s.push_back(1);
    const int m = floatConstant(s, mul, x + "#bn_scale"), a = floatConstant(s, add, x + "#bn_shift");
    const int t = emit1(Op::kMul, {nchw(x), m}, vtgraph::kFloat32, Attrs(), outName() + "#scaled");
    if (t < 0) return false;
    const int o = emit1(Op::kAdd, {t, a}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerUnary(Op op, Attrs attrs) {
    if (!node_->hasInput(0)) return failNode("needs an input");
    const std::string& x = in(0);
    const bool last = preferNhwc({x}) || hasOnlyNhwc(x);
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    const int o = emit1(op, {X}, T(X).type, std::move(attrs), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerActivation(Op op, Attrs attrs, int fusedAct, float lo, float hi) {
    if (!node_->hasInput(0)) return failNode("needs an input");
    if (fusedAct >= 0 && fuseActivation(in(0), fusedAct, lo, hi)) return true;
    if (!error_->empty()) return false;
    return lowerUnary(op, std::move(attrs));
}

bool Importer::lowerClip() {
    float lo = -INFINITY, hi = INFINITY;
    if (opset_ < 11) {
        lo = attrF("min", lo);
        hi = attrF("max", hi);
    } else {
        std::vector<float> v;
        if (node_->hasInput(1)) {
            if (!staticFloats(anyForm(in(1)), v) || v.size() != 1) return failNode("min must be a constant scalar");
            lo = v[0];
        }
        if (node_->hasInput(2)) {
            if (!staticFloats(anyForm(in(2)), v) || v.size() != 1) return failNode("max must be a constant scalar");
            hi = v[0];
        }
    }
    if (!(lo <= hi)) return failNode("min is above max");
    if (lo == 0.0f && hi == 6.0f) return lowerActivation(Op::kRelu6, Attrs(), 3, lo, hi);
    if (lo == 0.0f && hi == INFINITY) return lowerActivation(Op::kRelu, Attrs(), 1, lo, hi);
    Attrs a;
    a.setFloat("min", lo);
    a.setFloat("max", hi);
    return lowerActivation(Op::kClamp, a, 6, lo, hi);
}

bool Importer::lowerBinary(Op op) {
    if (node_->inputs.size() != 2 || !node_->hasInput(0) || !node_->hasInput(1)) return failNode("needs two inputs");
    if ((op == Op::kMul || op == Op::kDiv) && tryHardSwish()) return true;
    if (!error_->empty()) return false;
    if (op == Op::kMul && trySilu()) return true;
    if (!error_->empty()) return false;
    const std::string &a = in(0), &b = in(1);
    const bool last = preferNhwc({a, b});
    const int A = last ? nhwc(a) : nchw(a);
    const int B = last ? nhwc(b) : nchw(b);
    if (A < 0 || B < 0) return false;
    const int o = emit1(op, {A, B}, T(A).type, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerPrelu() {
    if (node_->inputs.size() != 2) return failNode("needs two inputs");
    const std::string& x = in(0);
    const int slope = anyForm(in(1));
    if (onnxRank(x) == 4 && isStatic(slope)) {
        // [C, 1, 1] (or [C]) slopes become per-channel slopes [C].
        std::vector<float> v;
        staticFloats(slope, v);
        const vtgraph::Tensor& s = T(slope);
        bool perChannel = s.rank() >= 1 && s.rank() <= 3;
        for (int k = 1; k < s.rank(); ++k)
            if (s.shape[k] != 1) perChannel = false;
        if (s.rank() == 4) perChannel = false;
        if (perChannel) {
            const int X = nhwc(x);
            if (X < 0) return false;
            const int st = floatConstant({(int)v.size()}, v, in(1) + "#c");
            const int o = emit1(Op::kPrelu, {X, st}, vtgraph::kFloat32, Attrs(), outName() + "#nhwc");
            if (o < 0) return false;
            setOutput(out(0), o, true);
            return true;
        }
    }
    const bool last = preferNhwc({x, in(1)});
    const int X = last ? nhwc(x) : nchw(x);
    const int S = last ? nhwc(in(1)) : nchw(in(1));
    if (X < 0 || S < 0) return false;
    const int o = emit1(Op::kPrelu, {X, S}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerPool() {
    const std::string& type = node_->opType;
    const bool global = type == "GlobalAveragePool" || type == "GlobalMaxPool";
    const bool average = type == "AveragePool" || type == "GlobalAveragePool";
    if (!node_->hasInput(0) || onnxRank(in(0)) != 4) return failNode("only 2-D pooling (rank-4 inputs) is supported");
    Attrs a;
    if (global) {
        a.set("global", (int64_t)1);
    } else {
        const std::vector<int64_t>* k = attrInts("kernel_shape");
        if (!k || k->size() != 2) return failNode("kernel_shape must hold 2 values");
        a.set("filter_h", (*k)[0]);
        a.set("filter_w", (*k)[1]);
        const std::vector<int64_t>* s = attrInts("strides");
        if (s && s->size() != 2) return failNode("strides must hold 2 values");
        a.set("stride_h", s ? (*s)[0] : 1);
        a.set("stride_w", s ? (*s)[1] : 1);
        if (const std::vector<int64_t>* d = attrInts("dilations"))
            for (int64_t v : *d)
                if (v != 1) return failNode("dilated pooling is not supported");
        if (attrI("storage_order", 0) != 0) return failNode("storage_order 1 is not supported");
        const std::string autoPad = attrS("auto_pad", "NOTSET");
        if (autoPad == "SAME_UPPER") {
            a.set("padding", (int64_t)0);
        } else if (autoPad == "VALID") {
            a.set("padding", (int64_t)1);
        } else if (autoPad == "NOTSET") {
            a.set("padding", (int64_t)2);
            if (const std::vector<int64_t>* p = attrInts("pads")) {
                if (p->size() != 4) return failNode("pads must hold 4 values");
                a.set("pad_top", (*p)[0]);
                a.set("pad_left", (*p)[1]);
                a.set("pad_bottom", (*p)[2]);
                a.set("pad_right", (*p)[3]);
            }
        } else {
            return failNode("auto_pad " + autoPad + " is not supported");
        }
        a.set("ceil_mode", attrI("ceil_mode", 0));
        if (average) a.set("count_include_pad", attrI("count_include_pad", 0));
    }
    const int X = nhwc(in(0));
    if (X < 0) return false;
    const int o = emit1(average ? Op::kAveragePool2D : Op::kMaxPool2D, {X}, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOutput(out(0), o, true);
    values_[out(0)].unitSpatial = global;
    return true;
}

bool Importer::lowerResize() {
    if (!node_->hasInput(0) || onnxRank(in(0)) != 4) return failNode("only rank-4 inputs are supported");
    const std::string mode = attrS("mode", "nearest");
    const std::string coord = attrS("coordinate_transformation_mode", opset_ >= 11 ? "half_pixel" : "asymmetric");
    const std::string nearest = attrS("nearest_mode", "round_prefer_floor");
    Attrs a;
    Op op;
    if (mode == "nearest") {
        op = Op::kResizeNearestNeighbor;
        if (coord != "asymmetric" || nearest != "floor")
            return failNode("nearest resizing supports asymmetric coordinates rounded down only");
    } else if (mode == "linear" || mode == "bilinear") {
        op = Op::kResizeBilinear;
        if (coord == "half_pixel" || coord == "pytorch_half_pixel")
            a.set("half_pixel_centers", (int64_t)1);
        else if (coord == "align_corners")
            a.set("align_corners", (int64_t)1);
        else if (coord != "asymmetric")
            return failNode("coordinate mode " + coord + " is not supported");
    } else {
        return failNode("mode " + mode + " is not supported");
    }
    if (attrI("exclude_outside", 0) != 0) return failNode("exclude_outside is not supported");
    // Inputs: X, scales (opset 10) or X, roi, scales, sizes (opset 11+).
    const size_t scalesAt = opset_ >= 11 ? 2 : 1;
    std::vector<int> ins{-1};
    std::vector<float> scales;
    if (node_->hasInput(scalesAt)) {
        const int sid = anyForm(in(scalesAt));
        if (!staticFloats(sid, scales)) return failNode("scales must be a constant");
    }
    if (scales.size() == 4) {
        if (scales[0] != 1.0f || scales[1] != 1.0f) return failNode("only the spatial dimensions may be scaled");
        a.setFloat("scale_h", scales[2]);
        a.setFloat("scale_w", scales[3]);
    } else if (!scales.empty()) {
        return failNode("scales must hold 4 values");
    } else if (opset_ >= 11 && node_->hasInput(3)) {
        // Sizes [N, C, H, W] (possibly computed): the kernel checks the batch
        // and channels against its input and takes the spatial pair.
        const int sid = nchw(in(3));
        if (T(sid).type != vtgraph::kInt64 || rankOf(sid) != 1) return failNode("sizes must be an INT64 vector");
        a.set("sizes_nchw", (int64_t)1);
        ins.push_back(sid);
    } else {
        return failNode("needs scales or sizes");
    }
    const int X = nhwc(in(0));
    if (X < 0) return false;
    ins[0] = X;
    const int o = emit1(op, ins, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOutput(out(0), o, true);
    return true;
}

bool Importer::lowerConcat() {
    if (node_->inputs.empty()) return failNode("needs inputs");
    const int64_t axis = attrI("axis", 0);
    std::vector<std::string> names;
    for (const auto& n : node_->inputs)
        if (!n.empty()) names.push_back(n);
    if (names.empty()) return failNode("needs inputs");
    const int rank = onnxRank(names[0]);
    const bool last = rank == 4 && preferNhwc(names);
    std::vector<int> ins;
    for (const auto& n : names) {
        const int id = last ? nhwc(n) : nchw(n);
        if (id < 0) return false;
        ins.push_back(id);
    }
    int64_t ax = axis < 0 ? axis + rank : axis;
    if (ax < 0 || ax >= rank) return failNode("axis is out of range");
    if (last) ax = lastFormAxis(ax);
    Attrs a;
    a.set("axis", ax);
    const int o = emit1(Op::kConcatenation, ins, T(ins[0]).type, a, outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerTranspose() {
    const std::string& x = in(0);
    const int rank = onnxRank(x);
    std::vector<int64_t> perm;
    if (const std::vector<int64_t>* p = attrInts("perm"))
        perm = *p;
    else
        for (int k = rank - 1; k >= 0; --k) perm.push_back(k);
    if ((int)perm.size() != rank) return failNode("perm does not fit the input's rank");
    for (int64_t& v : perm) {
        if (v < 0) v += rank;
        if (v < 0 || v >= rank) return failNode("perm is out of range");
    }
    const Value v = value(x);
    if (rank == 4 && v.nhwc >= 0 && v.nchw < 0) {
        // Through the channel-last form: out = nhwc.permute(q), q = inverse
        // of the channel-last order applied to perm.
        const std::vector<int64_t> q = lastFormPermutation(perm);
        if (q == std::vector<int64_t>{0, 1, 2, 3}) {
            setOutput(out(0), v.nhwc, false);
            return true;
        }
        const int o = emit1(Op::kTranspose, {v.nhwc, intConstant(q)}, T(v.nhwc).type);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    const int X = nchw(x);
    const int o = emit1(Op::kTranspose, {X, intConstant(perm)}, T(X).type);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerGemm() {
    if (node_->inputs.size() < 2) return failNode("needs A and B");
    const int B = anyForm(in(1));
    std::vector<float> bv;
    if (!staticFloats(B, bv) || rankOf(B) != 2) return failNode("B must be a constant matrix");
    const bool transA = attrI("transA", 0) != 0, transB = attrI("transB", 0) != 0;
    const float alpha = attrF("alpha", 1.0f), beta = attrF("beta", 1.0f);
    const int K = transB ? T(B).shape[1] : T(B).shape[0];
    const int N = transB ? T(B).shape[0] : T(B).shape[1];
    // Weights [N, K] times alpha.
    std::vector<float> w((size_t)N * K);
    for (int n = 0; n < N; ++n)
        for (int k = 0; k < K; ++k) w[(size_t)n * K + k] = alpha * (transB ? bv[(size_t)n * K + k] : bv[(size_t)k * N + n]);
    std::vector<float> bias(N, 0.0f);
    int extraAdd = -1;
    if (node_->hasInput(2)) {
        std::vector<float> c;
        const int C = anyForm(in(2));
        if (staticFloats(C, c) && (c.size() == (size_t)N || c.size() == 1) && T(C).rank() <= 2 &&
            (T(C).rank() < 2 || T(C).shape[0] == 1)) {
            for (int n = 0; n < N; ++n) bias[n] = beta * c[c.size() == 1 ? 0 : n];
        } else {
            extraAdd = nchw(in(2));
        }
    }
    int A = nchw(in(0));
    if (A < 0) return false;
    if (rankOf(A) != 2) return failNode("A must be a matrix");
    if (transA) A = emit1(Op::kTranspose, {A, intConstant({1, 0})}, vtgraph::kFloat32, Attrs(), outName() + "#at");
    if (A < 0) return false;
    const int wt = floatConstant({N, K}, w, in(1) + "#nk");
    const int bt = floatConstant({N}, bias, in(1) + "#bias");
    int o = emit1(Op::kFullyConnected, {A, wt, bt}, vtgraph::kFloat32, Attrs(), extraAdd >= 0 ? outName() + "#ab" : "");
    if (o < 0) return false;
    if (extraAdd >= 0) {
        if (beta != 1.0f) {
            const int s = floatConstant({}, {beta}, "beta");
            extraAdd = emit1(Op::kMul, {extraAdd, s}, vtgraph::kFloat32, Attrs(), outName() + "#c");
            if (extraAdd < 0) return false;
        }
        o = emit1(Op::kAdd, {o, extraAdd}, vtgraph::kFloat32);
        if (o < 0) return false;
    }
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerMatMul() {
    if (node_->inputs.size() != 2) return failNode("needs two inputs");
    const int A = nchw(in(0));
    if (A < 0) return false;
    const int Bany = anyForm(in(1));
    std::vector<float> bv;
    if (isStatic(Bany) && rankOf(Bany) == 2 && rankOf(A) >= 2 && staticFloats(Bany, bv)) {
        // A [..., K] times a constant [K, N]: a fully connected layer with
        // weights [N, K], keeping A's leading dimensions.
        const int K = T(Bany).shape[0], N = T(Bany).shape[1];
        std::vector<float> w((size_t)N * K);
        for (int n = 0; n < N; ++n)
            for (int k = 0; k < K; ++k) w[(size_t)n * K + k] = bv[(size_t)k * N + n];
        Attrs a;
        a.set("keep_num_dims", (int64_t)1);
        const int o = emit1(Op::kFullyConnected, {A, floatConstant({N, K}, w, in(1) + "#nk")}, vtgraph::kFloat32, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    const int B = nchw(in(1));
    if (B < 0) return false;
    if (rankOf(A) < 2 || rankOf(B) < 2) return failNode("inputs of rank 1 are not supported");
    const int o = emit1(Op::kBatchMatMul, {A, B}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSoftmax(bool log) {
    const std::string& x = in(0);
    const int X = nchw(x);
    if (X < 0) return false;
    const int rank = rankOf(X);
    int64_t axis = attrI("axis", opset_ >= 13 ? -1 : 1);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failNode("axis is out of range");
    const Op op = log ? Op::kLogSoftmax : Op::kSoftmax;
    if (axis == rank - 1) {
        const int o = emit1(op, {X}, vtgraph::kFloat32);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (opset_ >= 13) return failNode("softmax along an inner axis is not supported");
    // Before opset 13: over all dimensions from the axis on, as one row.
    Attrs f;
    f.set("flatten_axis", axis);
    const int flat = emit1(Op::kReshape, {X}, vtgraph::kFloat32, f, outName() + "#rows");
    if (flat < 0) return false;
    const int s = emit1(op, {flat}, vtgraph::kFloat32, Attrs(), outName() + "#soft");
    if (s < 0) return false;
    const int shape = emit1(Op::kShape, {X}, vtgraph::kInt32, Attrs(), outName() + "#shape");
    if (shape < 0) return false;
    const int o = emit1(Op::kReshape, {s, shape}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerReshapeLike() {
    const std::string& type = node_->opType;
    const int X = nchw(in(0));
    if (X < 0) return false;
    Attrs a;
    std::vector<int> ins{X};
    if (type == "Flatten") {
        a.set("flatten_axis", attrI("axis", 1));
    } else {
        if (!node_->hasInput(1)) return failNode("needs a shape input");
        const int s = anyForm(in(1));
        if (T(s).type != vtgraph::kInt64 && T(s).type != vtgraph::kInt32) return failNode("shape must be INT64");
        ins.push_back(s);
        if (attrI("allowzero", 0) == 0) a.set("zero_copies", (int64_t)1);
    }
    const int o = emit1(Op::kReshape, ins, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSqueeze(bool unsqueeze) {
    std::vector<int64_t> axes;
    if (opset_ >= 13 && node_->hasInput(1)) {
        if (!staticInts(anyForm(in(1)), axes)) return failNode("axes must be a constant");
    } else if (const std::vector<int64_t>* a = attrInts("axes")) {
        axes = *a;
    }
    int X = nchw(in(0));
    if (X < 0) return false;
    if (!unsqueeze) {
        Attrs a;
        if (!axes.empty()) a.set("squeeze_dims", axes);
        const int o = emit1(Op::kSqueeze, {X}, T(X).type, a);
        if (o < 0) return false;
        setOutput(out(0), o, false);
        return true;
    }
    if (axes.empty()) return failNode("needs axes");
    const char* why = nullptr;
    if (!unsqueezeAxes(axes, rankOf(X), &why)) return failNode(why);
    for (size_t k = 0; k < axes.size(); ++k) {
        X = emit1(Op::kExpandDims, {X, intConstant({axes[k]})}, T(X).type, Attrs(),
                  k + 1 == axes.size() ? outName() : outName() + "#" + std::to_string(k));
        if (X < 0) return false;
    }
    setOutput(out(0), X, false);
    return true;
}

bool Importer::lowerSlice() {
    const int X = nchw(in(0));
    if (X < 0) return false;
    std::vector<int> ins{X};
    if (opset_ < 10) {
        const std::vector<int64_t>* s = attrInts("starts");
        const std::vector<int64_t>* e = attrInts("ends");
        if (!s || !e) return failNode("needs starts and ends");
        ins.push_back(intConstant(*s, vtgraph::kInt64));
        ins.push_back(intConstant(*e, vtgraph::kInt64));
        if (const std::vector<int64_t>* a = attrInts("axes")) ins.push_back(intConstant(*a, vtgraph::kInt64));
    } else {
        if (node_->inputs.size() < 3) return failNode("needs starts and ends");
        for (size_t k = 1; k < node_->inputs.size() && k < 5; ++k) ins.push_back(node_->hasInput(k) ? anyForm(in(k)) : -1);
    }
    Attrs a;
    a.set("onnx", (int64_t)1);
    const int o = emit1(Op::kSlice, ins, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerGather() {
    if (node_->inputs.size() != 2) return failNode("needs data and indices");
    const int X = nchw(in(0));
    const int I = nchw(in(1));
    if (X < 0 || I < 0) return false;
    Attrs a;
    a.set("axis", attrI("axis", 0));
    a.set("negative_indices", (int64_t)1);
    const int o = emit1(Op::kGather, {X, I}, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerPad() {
    if (attrS("mode", "constant") != "constant") return failNode("only constant padding is supported");
    std::vector<int64_t> pads;
    float fill = 0.0f;
    if (opset_ < 11) {
        const std::vector<int64_t>* p = attrInts("pads");
        if (!p) return failNode("needs pads");
        pads = *p;
        fill = attrF("value", 0.0f);
    } else {
        if (!node_->hasInput(1) || !staticInts(anyForm(in(1)), pads)) return failNode("pads must be a constant");
        if (node_->hasInput(2)) {
            std::vector<float> v;
            if (!staticFloats(anyForm(in(2)), v) || v.size() != 1) return failNode("the pad value must be a constant scalar");
            fill = v[0];
        }
        if (node_->hasInput(3)) return failNode("axes are not supported");
    }
    const std::string& x = in(0);
    const int rank = onnxRank(x);
    if ((int)pads.size() != 2 * rank) return failNode("pads must hold two values per dimension");
    const bool last = rank == 4 && hasOnlyNhwc(x);
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    if (T(X).type != vtgraph::kFloat32) return failNode("only float inputs are supported");
    std::vector<int64_t> table(2 * rank);
    for (int d = 0; d < rank; ++d) {
        const int src = last ? kToNHWC[d] : d;
        table[2 * d] = pads[src];
        table[2 * d + 1] = pads[src + rank];
    }
    const int o = emit1(Op::kPadV2, {X, intConstant(table, vtgraph::kInt32, {rank, 2}), floatConstant({}, {fill}, "pad_value")},
                        vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

bool Importer::lowerReduce(Op op) {
    const int X = nchw(in(0));
    if (X < 0) return false;
    std::vector<int64_t> axes;
    if (node_->hasInput(1)) {
        if (!staticInts(anyForm(in(1)), axes)) return failNode("axes must be a constant");
    } else if (const std::vector<int64_t>* a = attrInts("axes")) {
        axes = *a;
    } else {
        if (attrI("noop_with_empty_axes", 0) != 0) return failNode("noop_with_empty_axes is not supported");
        for (int k = 0; k < rankOf(X); ++k) axes.push_back(k);
    }
    Attrs a;
    a.set("keep_dims", attrI("keepdims", 1));
    const int o = emit1(op, {X, intConstant(axes)}, T(X).type, a);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerArgMax(Op op) {
    if (attrI("select_last_index", 0) != 0) return failNode("select_last_index is not supported");
    const int X = nchw(in(0));
    if (X < 0) return false;
    int64_t axis = attrI("axis", 0);
    const int rank = rankOf(X);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failNode("axis is out of range");
    int o = emit1(op, {X, intConstant({axis})}, vtgraph::kInt64, Attrs(), attrI("keepdims", 1) ? outName() + "#arg" : "");
    if (o < 0) return false;
    if (attrI("keepdims", 1)) o = emit1(Op::kExpandDims, {o, intConstant({axis})}, vtgraph::kInt64);
    if (o < 0) return false;
    setOutput(out(0), o, false);
    return true;
}

bool Importer::lowerSplit() {
    const int X = nchw(in(0));
    if (X < 0) return false;
    Attrs a;
    a.set("axis", attrI("axis", 0));
    std::vector<int> ins{X};
    if (opset_ >= 13 && node_->hasInput(1))
        ins.push_back(anyForm(in(1)));
    else if (const std::vector<int64_t>* s = attrInts("split"))
        a.set("split", *s);
    std::vector<DataType> types(node_->outputs.size(), T(X).type);
    std::vector<int> outs;
    if (emit(Op::kSplit, ins, types, a, outName(), &outs) < 0) return false;
    for (size_t k = 0; k < outs.size(); ++k) setOutput(out(k), outs[k], false);
    return true;
}

bool Importer::lowerLstm() {
    if (node_->inputs.size() < 3) return failNode("needs X, W and R");
    if (attrI("layout", 0) != 0) return failNode("layout 1 is not supported");
    if (attrI("input_forget", 0) != 0) return failNode("input_forget is not supported");
    if (node_->attr("clip")) return failNode("clip is not supported");
    if (const Attr* acts = node_->attr("activations")) {
        (void)acts;
        return failNode("activations other than the defaults are not supported");
    }
    const std::string dir = attrS("direction", "forward");
    Attrs a;
    a.set("direction", (int64_t)(dir == "forward" ? 0 : dir == "reverse" ? 1 : dir == "bidirectional" ? 2 : -1));
    a.set("hidden_size", attrI("hidden_size", 0));
    if (node_->hasInput(7)) return failNode("peepholes are not supported");
    std::vector<int> ins;
    for (size_t k = 0; k < 7; ++k) {
        if (!node_->hasInput(k)) {
            ins.push_back(-1);
            continue;
        }
        const int id = nchw(in(k));
        if (id < 0) return false;
        ins.push_back(id);
    }
    while (!ins.empty() && ins.back() < 0) ins.pop_back();
    size_t nOut = node_->outputs.size();
    while (nOut > 1 && out(nOut - 1).empty()) --nOut;
    std::vector<DataType> types(nOut, vtgraph::kFloat32);
    std::vector<int> outs;
    if (emit(Op::kLstm, ins, types, a, outName(), &outs) < 0) return false;
    for (size_t k = 0; k < outs.size(); ++k)
        if (!out(k).empty()) setOutput(out(k), outs[k], false);
    return true;
}

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
