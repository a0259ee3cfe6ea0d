// Operator patterns read as one executor operator: an activation or a batch
// norm after a convolution becomes part of the convolution, x * Clip(x + 3,
// 0, 6) / 6 one HARD_SWISH and x * Sigmoid(x) one SILU. The operators a
// pattern replaces are left unread and dropped.
#include <cmath>

#include "GraphLowering.h"
#include "OnnxImporter.h"

namespace MNN {
namespace rt {
namespace onnx {

// An activation after a convolution that is its input's only reader, as
// the convolution's fused activation.
bool Importer::fuseActivation(const std::string& input, int act, float lo, float hi) {
    const Value v = value(input);
    if (v.conv < 0 || v.nchw >= 0 || consumers(input) != 1) return false;
    if (!setConvActivation(ex_.nodes[v.conv], act, lo, hi)) return false;
    if (!ex_.prepareNode((size_t)v.conv)) return false;
    setOutput(out(0), v.nhwc, true, -1);
    return true;
}

// A batch norm (x * mul + add per channel) after a convolution that is its
// input's only reader: the convolution's weights and bias are scaled per
// output channel instead.
bool Importer::foldBatchNorm(const std::string& x, const std::vector<float>& mul, const std::vector<float>& add) {
    const Value v = value(x);
    if (v.conv < 0 || v.nchw >= 0 || consumers(x) != 1) return false;
    if (!scaleConvolution(ex_, ex_.nodes[v.conv], mul, &add)) return false;
    setOutput(out(0), v.nhwc, true, v.conv);
    return true;
}

// x * Clip(x + 3, 0, 6) / 6 as one HARD_SWISH, in the two orders exporters
// write it: Div(Mul(x, Clip(Add(x, 3))), 6) and Mul(x, Div(Clip(Add(x, 3)), 6))
// (a division by 6 may be a product with 1/6). The operators it replaces are
// left unread and dropped.
bool Importer::tryHardSwish() {
    auto producer = [&](const std::string& name) -> const OnnxNode* {
        auto it = producerOf_.find(name);
        return it == producerOf_.end() ? nullptr : &nodes_[it->second];
    };
    auto scalarIs = [&](const std::string& name, float want) {
        std::vector<float> v;
        auto it = values_.find(name);
        if (it == values_.end()) return false;
        const int id = it->second.nchw >= 0 ? it->second.nchw : it->second.nhwc;
        return id >= 0 && staticFloats(id, v) && v.size() == 1 && std::fabs(v[0] - want) <= 1e-6f * std::fabs(want);
    };
    auto isSixth = [&](const OnnxNode* n, std::string* operand) {
        if (!n || n->inputs.size() != 2) return false;
        if ((n->opType == "Div" && scalarIs(n->inputs[1], 6.0f)) || (n->opType == "Mul" && scalarIs(n->inputs[1], 1.0f / 6.0f))) {
            *operand = n->inputs[0];
            return true;
        }
        return false;
    };
    // Clip(Add(x, 3), 0, 6) with x the given tensor, each read once.
    auto isGate = [&](const std::string& name, const std::string& x) {
        const OnnxNode* clip = producer(name);
        if (!clip || clip->opType != "Clip" || clip->inputs.empty() || consumers(name) != 1) return false;
        if (opset_ >= 11) {
            if (clip->inputs.size() < 3 || !scalarIs(clip->inputs[1], 0.0f) || !scalarIs(clip->inputs[2], 6.0f)) return false;
        } else {
            const Attr* mn = clip->attr("min");
            const Attr* mx = clip->attr("max");
            if (!mn || !mx || mn->f != 0.0f || mx->f != 6.0f) return false;
        }
        const OnnxNode* add = producer(clip->inputs[0]);
        return add && add->opType == "Add" && add->inputs.size() == 2 && add->inputs[0] == x &&
               scalarIs(add->inputs[1], 3.0f) && consumers(clip->inputs[0]) == 1;
    };
    std::string x;
    std::string inner;
    if (isSixth(node_, &inner)) {
        // Div(Mul(x, gate), 6)
        const OnnxNode* mul = producer(inner);
        if (!mul || mul->opType != "Mul" || mul->inputs.size() != 2 || consumers(inner) != 1) return false;
        if (isGate(mul->inputs[1], mul->inputs[0]))
            x = mul->inputs[0];
        else if (isGate(mul->inputs[0], mul->inputs[1]))
            x = mul->inputs[1];
        else
            return false;
    } else if (node_->opType == "Mul") {
        // Mul(x, Div(gate, 6))
        for (int side = 0; side < 2 && x.empty(); ++side) {
            const std::string& cand = in(side);
            const OnnxNode* scale = producer(in(1 - side));
            std::string g;
            if (consumers(in(1 - side)) == 1 && isSixth(scale, &g) && isGate(g, cand)) x = cand;
        }
        if (x.empty()) return false;
    } else {
        return false;
    }
    const bool last = hasOnlyNhwc(x) || preferNhwc({x});
    const int X = last ? nhwc(x) : nchw(x);
    if (X < 0) return false;
    const int o = emit1(Op::kHardSwish, {X}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOutput(out(0), o, last);
    return true;
}

// x * Sigmoid(x), the sigmoid read only there, as one SILU.
bool Importer::trySilu() {
    for (int side = 0; side < 2; ++side) {
        const std::string& x = in(side);
        const std::string& s = in(1 - side);
        auto it = producerOf_.find(s);
        if (it == producerOf_.end() || consumers(s) != 1) continue;
        const OnnxNode& sig = nodes_[it->second];
        if (sig.opType != "Sigmoid" || sig.inputs.size() != 1 || sig.inputs[0] != x) continue;
        const bool last = hasOnlyNhwc(x) || preferNhwc({x});
        const int X = last ? nhwc(x) : nchw(x);
        if (X < 0) return false;
        if (T(X).type != vtgraph::kFloat32) return false;
        const int o = emit1(Op::kSilu, {X}, vtgraph::kFloat32, Attrs(), outName() + (last ? "#nhwc" : ""));
        if (o < 0) return false;
        setOutput(out(0), o, last);
        return true;
    }
    return false;
}

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
