// Where each ONNX tensor lives in the executor. ONNX activations are
// channel-plane (NCHW), the executor's spatial operators channel-last
// (NHWC); a rank-4 tensor may exist in either form or both, and a form is
// made (a transpose, or a constant permuted at import) only when an operator
// needs it and it is missing.
#include <algorithm>
#include <cstring>

#include "GraphLowering.h"
#include "OnnxImporter.h"

namespace MNN {
namespace rt {
namespace onnx {

const int kToNHWC[4] = {0, 2, 3, 1};
const int kToNCHW[4] = {0, 3, 1, 2};

int Importer::transpose(int id, const int* perm, int rank, const std::string& name) {
    std::vector<int64_t> p(perm, perm + rank);
    return emit1(Op::kTranspose, {id, intConstant(p)}, T(id).type, Attrs(), name);
}

// A rank-4 constant known at import, transposed channel-plane to
// channel-last at import (lower ranks first take leading unit
// dimensions, as broadcasting reads them).
int Importer::permutedConstant(int id) {
    const vtgraph::Tensor& t = T(id);
    Constant c;
    c.type = t.type;
    c.data.reset(new AlignedBuffer());
    if (!c.data->allocate(t.bytes)) return -1;
    c.dims = planesToLast(t, c.data->data());
    return addConstant(std::move(c), t.name + "#nhwc");
}

int Importer::nchw(const std::string& name) {
    Value& v = value(name);
    if (v.nchw < 0 && v.nhwc >= 0 && v.unitSpatial) {
        Attrs a;
        a.set("new_shape", std::vector<int64_t>{0, T(v.nhwc).shape[3], 1, 1});
        a.set("zero_copies", (int64_t)1);
        v.nchw = emit1(Op::kReshape, {v.nhwc}, T(v.nhwc).type, a, name);
    }
    if (v.nchw < 0 && v.nhwc >= 0) v.nchw = transpose(v.nhwc, kToNCHW, 4, name);
    return v.nchw;
}

int Importer::nhwc(const std::string& name) {
    Value& v = value(name);
    if (v.nhwc >= 0) return v.nhwc;
    if (v.nchw < 0) return -1;
    if (rankOf(v.nchw) > 4) return -1;
    if (isStatic(v.nchw)) {
        v.nhwc = permutedConstant(v.nchw);
    } else if (rankOf(v.nchw) == 4) {
        v.nhwc = transpose(v.nchw, kToNHWC, 4, name + "#nhwc");
    } else {
        // Leading unit dimensions first, as broadcasting reads them.
        int id = v.nchw;
        while (id >= 0 && rankOf(id) < 4) {
            Attrs a;
            id = emit1(Op::kExpandDims, {id, intConstant({0})}, T(id).type, a, name + "#4d");
        }
        if (id < 0) return -1;
        v.nhwc = transpose(id, kToNHWC, 4, name + "#nhwc");
    }
    return v.nhwc;
}

bool Importer::hasOnlyNhwc(const std::string& name) {
    const Value& v = value(name);
    return v.nhwc >= 0 && v.nchw < 0;
}

int Importer::anyForm(const std::string& name) {
    const Value& v = value(name);
    return v.nchw >= 0 ? v.nchw : v.nhwc;
}

// Rank of an ONNX tensor (its channel-last form is rank 4).
int Importer::onnxRank(const std::string& name) {
    const Value& v = value(name);
    return v.nchw >= 0 ? rankOf(v.nchw) : 4;
}

// Whether an element-wise operator over these tensors runs channel-last:
// its output has rank 4 and more of its non-constant operands exist only
// channel-last than only channel-plane.
bool Importer::preferNhwc(const std::vector<std::string>& names) {
    int rank = 0, last = 0, plane = 0;
    for (const auto& n : names) {
        if (n.empty()) continue;
        rank = std::max(rank, onnxRank(n));
        const Value& v = value(n);
        if (v.nhwc >= 0 && v.nchw < 0) ++last;
        if (v.nchw >= 0 && v.nhwc < 0 && !isStatic(v.nchw)) ++plane;
    }
    return rank == 4 && last > 0 && last >= plane;
}

void Importer::setOutput(const std::string& name, int id, bool channelLast, int conv) {
    Value v;
    if (channelLast)
        v.nhwc = id;
    else
        v.nchw = id;
    v.conv = channelLast ? conv : -1;
    values_[name] = v;
}

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
