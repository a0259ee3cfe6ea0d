#include "MnnGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <flatbuffers/flexbuffers.h>

#include "GraphLowering.h"
#include "MNN/Interpreter.hpp"
#include "MnnCheck.h"

namespace MNN {
namespace rt {

namespace {

namespace fb = vtmnn::fb;
using vtgraph::AlignedBuffer;
using vtgraph::Attrs;
using vtgraph::DataType;
using vtgraph::Op;
using vtgraph::Shape;

// Dimension orders of a 4-D tensor: channel-plane to channel-last and back.
const int kPlaneToLast[4] = {0, 2, 3, 1};
const int kLastToPlane[4] = {0, 3, 1, 2};

DataType executorType(int t) {
    switch (t) {
        case fb::DataType_DT_FLOAT: return vtgraph::kFloat32;
        case fb::DataType_DT_INT32: return vtgraph::kInt32;
        case fb::DataType_DT_UINT8: return vtgraph::kUInt8;
        case fb::DataType_DT_INT8: return vtgraph::kInt8;
        case fb::DataType_DT_INT64: return vtgraph::kInt64;
        default: return vtgraph::kNoType;
    }
}

// Where an MNN tensor lives in the executor.
struct Value {
    // The tensor in its own dimension order (NCHW for NCHW and NC4HW4, NHWC
    // for NHWC), and its channel-last form (4-D only). For an NHWC tensor
    // both are the same executor tensor.
    int own = -1;
    int last = -1;
    bool nhwc = false;
    // The convolution (executor node) whose output is this channel-last form
    // and nothing else yet: a following activation or scale may be folded
    // into it.
    int conv = -1;
    // Height and width are 1 at every input size (global pooling): both
    // forms hold the same bytes, so the own form is a reshape.
    bool unitSpatial = false;
};

class Reader {
public:
    Reader(const MnnNet& net, std::string* error) : net_(net), error_(error) {
        ex_.options.useXnnpack = false;
        ex_.options.reporter = vtgraph::Reporter(&Reader::capture, this, "MNN");
    }

    bool run(OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs, std::vector<TensorDesc>& outputs);

private:
    // The executor's messages, kept for the operator being read.
    static void capture(void* self, const char* format, va_list args) {
        char buf[600];
        std::vsnprintf(buf, sizeof buf, format, args);
        auto* me = static_cast<Reader*>(self);
        if (me->executorMessage_.empty()) me->executorMessage_ = buf;
    }
    bool fail(const std::string& why) {
        if (error_ && error_->empty()) *error_ = why;
        return false;
    }
    bool failOp(const std::string& why) { return fail(mnnOpLabel(op_, index_) + ": " + why); }

    // ----- the operator being read
    size_t numIn() const { return op_->inputs() ? op_->inputs()->size() : 0; }
    int inT(size_t k) const { return op_->inputs()->Get((flatbuffers::uoffset_t)k); }
    int outT(size_t k = 0) const { return op_->outputs()->Get((flatbuffers::uoffset_t)k); }
    const std::string& outName(size_t k = 0) const { return net_.names[outT(k)]; }

    // ----- executor tensors and operators
    vtgraph::Tensor& T(int id) { return ex_.tensors[id]; }
    int rankOf(int id) const { return ex_.tensors[id].rank(); }
    bool isStatic(int id) const { return id >= 0 && (ex_.tensors[id].modelConst || ex_.tensors[id].staticConst); }

    int newConstant(DataType type, const Shape& dims, const void* data, size_t bytes, const std::string& name) {
        vtgraph::Tensor t;
        t.type = type;
        t.name = name;
        t.shape = dims;
        t.bytes = bytes;
        t.modelConst = t.isConst = t.shaped = t.slack = true;
        if (!t.owned.allocate(bytes)) return -1;
        if (bytes) std::memcpy(t.owned.data(), data, bytes);
        t.setData(t.owned.data());
        return ex_.addTensor(std::move(t));
    }
    int floats(const Shape& dims, const std::vector<float>& v, const std::string& name) {
        return newConstant(vtgraph::kFloat32, dims, v.data(), v.size() * 4, name);
    }
    int ints(const std::vector<int64_t>& v, Shape dims = {}) {
        std::vector<int32_t> w;
        for (int64_t x : v) w.push_back((int32_t)std::max<int64_t>(std::min<int64_t>(x, INT32_MAX), INT32_MIN));
        return newConstant(vtgraph::kInt32, dims.empty() ? Shape{(int)w.size()} : dims, w.data(), w.size() * 4, "const");
    }
    bool staticInts(int id, std::vector<int64_t>& v) {
        if (!isStatic(id)) return false;
        const vtgraph::Tensor& t = T(id);
        v.clear();
        if (t.type == vtgraph::kInt32)
            v.assign(t.data<int32_t>(), t.data<int32_t>() + t.count());
        else if (t.type == vtgraph::kInt64)
            v.assign(t.data<int64_t>(), t.data<int64_t>() + t.count());
        else
            return false;
        return true;
    }
    bool staticFloats(int id, std::vector<float>& v) {
        if (!isStatic(id)) return false;
        const vtgraph::Tensor& t = T(id);
        if (t.type == vtgraph::kFloat32) {
            v.assign(t.data<float>(), t.data<float>() + t.count());
            return true;
        }
        std::vector<int64_t> iv;
        if (!staticInts(id, iv)) return false;
        v.assign(iv.begin(), iv.end());
        return true;
    }

    // Adds an operator and prepares it at once, so that shapes and constants
    // are known while reading. The first output, or -1 after one message.
    int emit(Op op, std::vector<int> ins, const std::vector<DataType>& types, Attrs attrs, const std::string& name,
             std::vector<int>* outs = nullptr) {
        std::vector<int> o;
        for (size_t k = 0; k < types.size(); ++k) {
            vtgraph::Tensor t;
            t.type = types[k];
            t.name = types.size() == 1 ? name : name + ":" + std::to_string(k);
            o.push_back(ex_.addTensor(std::move(t)));
        }
        const char* type = op_ ? mnnOpName(op_->code()) : nullptr;
        const int idx = ex_.addNode(op, type ? type : "graph", (int)index_, std::move(ins), o, std::move(attrs));
        if (!prepare((size_t)idx)) return -1;
        if (outs) *outs = o;
        return o.empty() ? -1 : o[0];
    }
    bool prepare(size_t node) {
        executorMessage_.clear();
        if (ex_.prepareNode(node)) return true;
        return op_ ? failOp(executorMessage_) : fail(executorMessage_);
    }
    int emit1(Op op, std::vector<int> ins, DataType type, Attrs attrs = Attrs(), const std::string& name = "") {
        return emit(op, std::move(ins), {type}, std::move(attrs), name.empty() ? outName() : name);
    }
    int transpose(int id, const int* perm, int rank, const std::string& name) {
        return emit1(Op::kTranspose, {id, ints(std::vector<int64_t>(perm, perm + rank))}, T(id).type, Attrs(), name);
    }

    // ----- layouts
    // The tensor in its own dimension order.
    int own(int t) {
        Value& v = values_[t];
        if (v.own >= 0) return v.own;
        if (v.last < 0) return -1;
        const std::string& name = net_.names[t];
        if (v.unitSpatial) {
            Attrs a;
            a.set("new_shape", std::vector<int64_t>{0, T(v.last).shape[3], 1, 1});
            a.set("zero_copies", (int64_t)1);
            v.own = emit1(Op::kReshape, {v.last}, T(v.last).type, a, name);
        } else {
            v.own = transpose(v.last, kLastToPlane, 4, name);
        }
        return v.own;
    }
    // The channel-last form. Channel-plane tensors of lower rank first take
    // leading unit dimensions, as broadcasting reads them.
    int channelLast(int t) {
        Value& v = values_[t];
        if (v.last >= 0) return v.last;
        if (v.own < 0 || v.nhwc) return -1;
        const std::string& name = net_.names[t];
        int id = v.own;
        if (rankOf(id) > 4) return -1;
        if (isStatic(id)) {
            v.last = permutedConstant(id);
            return v.last;
        }
        while (id >= 0 && rankOf(id) < 4) id = emit1(Op::kExpandDims, {id, ints({0})}, T(id).type, Attrs(), name + "#4d");
        if (id < 0) return -1;
        v.last = transpose(id, kPlaneToLast, 4, name + "#nhwc");
        return v.last;
    }
    // A constant of rank 4 or less, channel-plane, transposed to
    // channel-last while reading.
    int permutedConstant(int id) {
        const vtgraph::Tensor& t = T(id);
        std::vector<uint8_t> dst(t.bytes);
        const Shape dims = planesToLast(t, dst.data());
        return newConstant(t.type, dims, dst.data(), dst.size(), t.name + "#nhwc");
    }
    // Rank of an MNN tensor (a channel-last form is 4-D).
    int rankOfValue(int t) const {
        const Value& v = values_[t];
        return v.own >= 0 ? ex_.tensors[v.own].rank() : 4;
    }
    bool onlyLast(int t) const { return values_[t].last >= 0 && values_[t].own < 0; }
    // Whether an element-wise operator over these tensors runs channel-last:
    // none of them is NHWC, the result is 4-D, and more of its non-constant
    // operands exist only channel-last than only in their own order.
    bool preferLast(const std::vector<int>& ts) const {
        int rank = 0, last = 0, plane = 0;
        for (int t : ts) {
            const Value& v = values_[t];
            if (v.nhwc) return false;
            rank = std::max(rank, rankOfValue(t));
            if (v.last >= 0 && v.own < 0) ++last;
            if (v.own >= 0 && v.last < 0 && !isStatic(v.own)) ++plane;
        }
        return rank == 4 && last > 0 && last >= plane;
    }
    // Records the executor tensor of output `k`: channel-last or in its
    // own order, NHWC or not.
    void setOut(size_t k, int id, bool channelLast, bool nhwc, int conv = -1) {
        Value v;
        v.nhwc = nhwc;
        if (nhwc) {
            v.own = id;
            v.last = rankOf(id) == 4 ? id : -1;
        } else if (channelLast) {
            v.last = id;
            v.conv = conv;
        } else {
            v.own = id;
        }
        values_[outT(k)] = v;
    }
    // Whether the first non-constant input is NHWC.
    bool inputsNhwc() const {
        for (size_t k = 0; k < numIn(); ++k) {
            const Value& v = values_[inT(k)];
            if (!(v.own >= 0 && isStatic(v.own))) return v.nhwc;
        }
        return numIn() > 0 && values_[inT(0)].nhwc;
    }

    bool lower();
    bool lowerInput(std::vector<TensorDesc>& inputs);
    bool lowerConst();
    bool lowerConv();
    bool lowerPool();
    bool lowerActivation(Op op, Attrs attrs, int fused, float lo, float hi);
    bool lowerUnaryOp();
    bool lowerElementwise(Op op, const std::vector<int>& ts, int act = 0);
    bool lowerEltwise();
    bool lowerBinary();
    bool lowerScale();
    bool lowerPrelu();
    bool lowerDense();
    bool lowerConcat();
    bool lowerPermute();
    bool lowerReshape();
    bool lowerFlatten();
    bool lowerSqueeze(bool unsqueeze);
    bool lowerSlice();
    bool lowerStridedSlice();
    bool lowerSoftmax();
    bool lowerInterp();
    bool lowerPadding();
    bool lowerConvert();
    bool lowerCast();
    bool lowerDetection();
    bool fuseActivation(int t, int act, float lo, float hi);
    bool perChannel(int t, const std::vector<float>& scale, const std::vector<float>* bias);

    const MnnNet& net_;
    std::string* error_;
    vtgraph::Executor ex_;
    std::vector<Value> values_;
    const fb::Operator* op_ = nullptr;
    size_t index_ = 0;
    std::string executorMessage_;
};

// ---------------------------------------------------------------- operators

bool Reader::lowerInput(std::vector<TensorDesc>& inputs) {
    const fb::InputParams* p = op_->parameters_as_InputParams();
    TensorDesc d;
    d.name = d.netName = outName();
    const DataType type = executorType(p->element_type());
    d.type = type == vtgraph::kUInt8 ? uint8Type() : type == vtgraph::kInt32 ? int32Type() : floatType();
    for (int32_t x : *p->dims()) d.dims.push_back(x > 0 ? x : -1);
    const bool nhwc = p->format() == fb::DataFormat_NHWC && d.dims.size() == 4;
    // Sessions hold channel-plane inputs.
    if (nhwc) d.dims = {d.dims[0], d.dims[3], d.dims[1], d.dims[2]};
    vtgraph::Tensor t;
    t.type = type;
    t.name = d.name;
    for (size_t k = 0; k < d.dims.size(); ++k)
        t.shape.push_back(d.dims[k] > 0 ? d.dims[k] : (k == 0 ? 1 : Interpreter::kDefaultOpenDimension));
    if (!vtgraph::byteSize(t.shape, t.type, &t.bytes)) return failOp("the input is too large");
    t.isInput = t.shaped = true;
    const int id = ex_.addTensor(std::move(t));
    ex_.inputs.push_back(id);
    inputs.push_back(d);
    if (nhwc) {
        const int x = transpose(id, kPlaneToLast, 4, d.name + "#nhwc");
        if (x < 0) return false;
        setOut(0, x, true, true);
    } else {
        setOut(0, id, false, p->format() == fb::DataFormat_NHWC);
    }
    return true;
}

bool Reader::lowerConst() {
    const fb::ConstantBlob* b = op_->parameters_as_ConstantBlob();
    Shape dims;
    if (b->dims())
        for (int32_t d : *b->dims()) dims.push_back(d);
    const DataType type = executorType(b->element_type());
    const void* src = nullptr;
    size_t n = 0;
    switch (b->element_type()) {
        case fb::DataType_DT_FLOAT: src = b->float_values() ? b->float_values()->data() : nullptr; n = vtgraph::flatSize(dims) * 4; break;
        case fb::DataType_DT_INT32: src = b->int32_values() ? b->int32_values()->data() : nullptr; n = vtgraph::flatSize(dims) * 4; break;
        case fb::DataType_DT_UINT8: src = b->uint8_values() ? b->uint8_values()->data() : nullptr; n = vtgraph::flatSize(dims); break;
        case fb::DataType_DT_INT8: src = b->int8_values() ? b->int8_values()->data() : nullptr; n = vtgraph::flatSize(dims); break;
        default: src = b->int64_values() ? b->int64_values()->data() : nullptr; n = vtgraph::flatSize(dims) * 8; break;
    }
    const int id = newConstant(type, dims, src, n, outName());
    if (id < 0) return failOp("out of memory");
    setOut(0, id, false, b->format() == fb::DataFormat_NHWC);
    return true;
}

bool Reader::fuseActivation(int t, int act, float lo, float hi) {
    const Value v = values_[t];
    if (v.conv < 0 || v.own >= 0 || net_.readers[t] != 1) return false;
    if (!setConvActivation(ex_.nodes[v.conv], act, lo, hi)) return false;
    if (!prepare((size_t)v.conv)) return false;
    setOut(0, v.last, true, false);
    return true;
}

bool Reader::lowerConv() {
    const fb::ConvParams* p = op_->parameters_as_ConvParams();
    const fb::ConvWindow* w = p->window();
    const bool deconv = op_->code() == fb::OpType_Deconvolution || op_->code() == fb::OpType_DeconvolutionDepthwise;
    const int X = channelLast(inT(0));
    if (X < 0) return failOp("only 2-D convolutions (4-D inputs) are supported");
    const int oc = w->outputs(), group = w->group(), kh = w->kernel_h(), kw = w->kernel_w();
    const size_t n = p->weights()->size();
    const size_t window = (size_t)kh * kw;
    // Filters: convolutions [out, in / group, kh, kw], deconvolutions
    // [in, out / group, kh, kw].
    const int gic = deconv ? (int)(n / ((size_t)(oc / group) * window)) / group : (int)(n / ((size_t)oc * window));
    const std::vector<float> filter = filterToOhwi(p->weights()->data(), oc, kh, kw, gic, group, deconv);
    const int channels = T(X).shape[3];
    if (channels != gic * group)
        return failOp("the input has " + std::to_string(channels) + " channels, the weights take " +
                      std::to_string(gic * group));
    std::vector<float> bias(oc, 0.0f);
    if (p->biases() && p->biases()->size() > 0) bias.assign(p->biases()->begin(), p->biases()->end());
    Attrs a;
    switch (w->pad_mode()) {
        case fb::PadMode_SAME:
            if (deconv) return failOp("SAME padding is not supported on deconvolutions");
            a.set("padding", (int64_t)0);
            break;
        case fb::PadMode_VALID: a.set("padding", (int64_t)1); break;
        default:
            a.set("padding", (int64_t)2);
            if (w->pads()) {
                a.set("pad_top", (int64_t)w->pads()->Get(0));
                a.set("pad_left", (int64_t)w->pads()->Get(1));
                a.set("pad_bottom", (int64_t)w->pads()->Get(2));
                a.set("pad_right", (int64_t)w->pads()->Get(3));
            } else {
                a.set("pad_top", (int64_t)w->pad_h());
                a.set("pad_bottom", (int64_t)w->pad_h());
                a.set("pad_left", (int64_t)w->pad_w());
                a.set("pad_right", (int64_t)w->pad_w());
            }
    }
    a.set("stride_h", (int64_t)w->stride_h());
    a.set("stride_w", (int64_t)w->stride_w());
    a.set("dilation_h", (int64_t)w->dilation_h());
    a.set("dilation_w", (int64_t)w->dilation_w());
    if (deconv) {
        a.set("output_padding_h", (int64_t)(w->output_pads() ? w->output_pads()->Get(0) : 0));
        a.set("output_padding_w", (int64_t)(w->output_pads() ? w->output_pads()->Get(1) : 0));
    }
    if (w->relu6())
        a.set("activation", (int64_t)3);
    else if (w->relu())
        a.set("activation", (int64_t)1);
    const std::string& name = outName();
    const int wt = floats({oc, kh, kw, gic}, filter, name + "#filter");
    const int bt = floats({oc}, bias, name + "#bias");
    if (wt < 0 || bt < 0) return failOp("out of memory");
    const int y = emit1(deconv ? Op::kTransposeConv2D : Op::kConv2D, {X, wt, bt}, vtgraph::kFloat32, a, name + "#nhwc");
    if (y < 0) return false;
    setOut(0, y, true, false, deconv || w->relu() || w->relu6() ? -1 : (int)ex_.nodes.size() - 1);
    return true;
}

bool Reader::lowerPool() {
    const fb::PoolParams* p = op_->parameters_as_PoolParams();
    const int X = channelLast(inT(0));
    if (X < 0) return failOp("only 2-D pooling (4-D inputs) is supported");
    Attrs a;
    if (p->global()) {
        a.set("global", (int64_t)1);
    } else {
        a.set("filter_h", (int64_t)p->kernel_h());
        a.set("filter_w", (int64_t)p->kernel_w());
        a.set("stride_h", (int64_t)p->stride_h());
        a.set("stride_w", (int64_t)p->stride_w());
        switch (p->pad_type()) {
            case fb::PoolPadType_SAME: a.set("padding", (int64_t)0); break;
            case fb::PoolPadType_VALID: a.set("padding", (int64_t)1); break;
            default:
                a.set("padding", (int64_t)2);
                if (p->pads()) {
                    a.set("pad_top", (int64_t)p->pads()->Get(0));
                    a.set("pad_left", (int64_t)p->pads()->Get(1));
                    a.set("pad_bottom", (int64_t)p->pads()->Get(2));
                    a.set("pad_right", (int64_t)p->pads()->Get(3));
                } else {
                    a.set("pad_top", (int64_t)p->pad_h());
                    a.set("pad_bottom", (int64_t)p->pad_h());
                    a.set("pad_left", (int64_t)p->pad_w());
                    a.set("pad_right", (int64_t)p->pad_w());
                }
        }
        a.set("ceil_mode", (int64_t)(p->ceil_mode() ? 1 : 0));
    }
    const bool average = p->kind() == fb::PoolKind_AVEPOOL;
    if (average) {
        const bool include = p->count_type() == fb::AverageCount_INCLUDE_PADDING ||
                             (p->count_type() == fb::AverageCount_DEFAULT && p->pad_type() == fb::PoolPadType_CAFFE);
        a.set("count_include_pad", (int64_t)(include ? 1 : 0));
    }
    const int o = emit1(average ? Op::kAveragePool2D : Op::kMaxPool2D, {X}, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOut(0, o, true, false);
    values_[outT()].unitSpatial = p->global();
    return true;
}

bool Reader::lowerElementwise(Op op, const std::vector<int>& ts, int act) {
    const bool nhwc = inputsNhwc();
    const bool last = !nhwc && preferLast(ts);
    std::vector<int> ids;
    for (int t : ts) {
        const int id = last ? channelLast(t) : own(t);
        if (id < 0) return failOp("an input cannot be read in the layout of the others");
        ids.push_back(id);
    }
    const std::string name = outName() + (last ? "#nhwc" : "");
    int o = ids[0];
    // Several operands: applied in turn.
    for (size_t k = 1; k < ids.size(); ++k) {
        o = emit1(op, {o, ids[k]}, T(ids[0]).type, Attrs(), k + 1 == ids.size() && act == 0 ? name : name + "#" + std::to_string(k));
        if (o < 0) return false;
    }
    if (ids.size() == 1) o = emit1(op, {o}, T(o).type, Attrs(), name);
    if (o < 0) return false;
    if (act == 1) o = emit1(Op::kRelu, {o}, T(o).type, Attrs(), name);
    if (o < 0) return false;
    setOut(0, o, last, nhwc);
    return true;
}

bool Reader::lowerActivation(Op op, Attrs attrs, int fused, float lo, float hi) {
    const int t = inT(0);
    if (fused >= 0 && fuseActivation(t, fused, lo, hi)) return true;
    if (!error_->empty()) return false;
    const Value& v = values_[t];
    const bool last = !v.nhwc && (onlyLast(t) || preferLast({t}));
    const int X = last ? channelLast(t) : own(t);
    if (X < 0) return false;
    const int o = emit1(op, {X}, T(X).type, std::move(attrs), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOut(0, o, last, v.nhwc);
    return true;
}

bool Reader::lowerUnaryOp() {
    const int code = op_->parameters_as_UnaryParams()->operation();
    Attrs a;
    switch (code) {
        case 0: return lowerActivation(Op::kAbs, a, -1, 0, 0);
        case 1: return lowerActivation(Op::kNeg, a, -1, 0, 0);
        case 2: return lowerActivation(Op::kFloor, a, -1, 0, 0);
        case 4: return lowerElementwise(Op::kMul, {inT(0), inT(0)});
        case 5: return lowerActivation(Op::kSqrt, a, -1, 0, 0);
        case 6: return lowerActivation(Op::kRsqrt, a, -1, 0, 0);
        case 7: return lowerActivation(Op::kExp, a, -1, 0, 0);
        case 8: return lowerActivation(Op::kLog, a, -1, 0, 0);
        case 25: return lowerActivation(Op::kErf, a, -1, 0, 0);
        case 29: return lowerActivation(Op::kLogistic, a, -1, 0, 0);
        case 30: return lowerActivation(Op::kTanh, a, -1, 0, 0);
        case 31: return lowerActivation(Op::kHardSwish, a, -1, 0, 0);
        case 32:
            a.set("approximate", (int64_t)1);
            return lowerActivation(Op::kGelu, a, -1, 0, 0);
        case 33: return lowerActivation(Op::kGelu, a, -1, 0, 0);
        default: return failOp("unary operation " + std::to_string(code) + " is not supported");
    }
}

bool Reader::lowerBinary() {
    const fb::BinaryParams* p = op_->parameters_as_BinaryParams();
    if (p->activation() != 0 && p->activation() != 1) return failOp("activation " + std::to_string(p->activation()) + " is not supported");
    Op op;
    switch (p->operation()) {
        case 0: op = Op::kAdd; break;
        case 1: op = Op::kSub; break;
        case 2: op = Op::kMul; break;
        case 3:
        case 7: op = Op::kDiv; break;
        case 4:
        case 9: op = Op::kMaximum; break;
        case 5:
        case 8: op = Op::kMinimum; break;
        case 6: op = Op::kPow; break;
        case 14: op = Op::kSquaredDifference; break;
        default: return failOp("binary operation " + std::to_string(p->operation()) + " is not supported");
    }
    return lowerElementwise(op, {inT(0), inT(1)}, p->activation());
}

bool Reader::lowerEltwise() {
    const fb::EltwiseParams* p = op_->parameters_as_EltwiseParams();
    std::vector<int> ts;
    for (size_t k = 0; k < numIn(); ++k) ts.push_back(inT(k));
    switch (p->kind()) {
        case fb::EltwiseKind_PROD: return lowerElementwise(Op::kMul, ts);
        case fb::EltwiseKind_MAXIMUM: return lowerElementwise(Op::kMaximum, ts);
        case fb::EltwiseKind_SUB: return lowerElementwise(Op::kSub, ts);
        default: break;
    }
    const auto* coeff = p->coefficients();
    bool plain = true;
    if (coeff)
        for (float c : *coeff) plain = plain && c == 1.0f;
    if (plain) return lowerElementwise(Op::kAdd, ts);
    // A weighted sum: each operand times its coefficient, then the sum.
    const bool nhwc = inputsNhwc();
    const bool last = !nhwc && preferLast(ts);
    const std::string name = outName() + (last ? "#nhwc" : "");
    int sum = -1;
    for (size_t k = 0; k < ts.size(); ++k) {
        int id = last ? channelLast(ts[k]) : own(ts[k]);
        if (id < 0) return failOp("an input cannot be read in the layout of the others");
        const float c = coeff->Get((flatbuffers::uoffset_t)k);
        if (c != 1.0f) id = emit1(Op::kMul, {id, floats({}, {c}, "coefficient")}, vtgraph::kFloat32, Attrs(), name + "#w" + std::to_string(k));
        if (id < 0) return false;
        sum = sum < 0 ? id : emit1(Op::kAdd, {sum, id}, vtgraph::kFloat32, Attrs(), name + (k + 1 == ts.size() ? "" : "#s" + std::to_string(k)));
        if (sum < 0) return false;
    }
    setOut(0, sum, last, nhwc);
    return true;
}

// x * scale[c] (+ bias[c]) over the channels: folded into the convolution
// before it where that is its only reader, otherwise channel-last for 4-D
// channel-plane tensors, along the channel dimension of the own order else.
bool Reader::perChannel(int t, const std::vector<float>& scale, const std::vector<float>* bias) {
    const size_t C = scale.size();
    const Value v = values_[t];
    if (v.conv >= 0 && v.own < 0 && net_.readers[t] == 1 && scaleConvolution(ex_, ex_.nodes[v.conv], scale, bias)) {
        if (!prepare((size_t)v.conv)) return false;
        setOut(0, v.last, true, false, v.conv);
        return true;
    }
    const int rank = rankOfValue(t);
    if (rank < 2 && !v.nhwc) return failOp("the input must have a channel dimension");
    const bool last = v.nhwc || rank == 4;
    Shape s{(int)C};
    if (!last)
        for (int k = 2; k < rank; ++k) s.push_back(1);
    const int X = v.nhwc ? own(t) : last ? channelLast(t) : own(t);
    if (X < 0) return false;
    const std::string name = outName() + (last && !v.nhwc ? "#nhwc" : "");
    int o = emit1(Op::kMul, {X, floats(s, scale, name + "#scale")}, vtgraph::kFloat32, Attrs(), bias ? name + "#scaled" : name);
    if (o < 0) return false;
    if (bias) o = emit1(Op::kAdd, {o, floats(s, *bias, name + "#shift")}, vtgraph::kFloat32, Attrs(), name);
    if (o < 0) return false;
    setOut(0, o, last, v.nhwc);
    return true;
}

bool Reader::lowerScale() {
    const fb::ScaleParams* p = op_->parameters_as_ScaleParams();
    std::vector<float> s(p->scales()->begin(), p->scales()->end());
    std::vector<float> b;
    if (p->biases() && p->biases()->size() > 0) b.assign(p->biases()->begin(), p->biases()->end());
    return perChannel(inT(0), s, b.empty() ? nullptr : &b);
}

bool Reader::lowerPrelu() {
    const fb::PreluParams* p = op_->parameters_as_PreluParams();
    std::vector<float> slopes(p->slopes()->begin(), p->slopes()->end());
    if (slopes.size() == 1) {
        Attrs a;
        a.setFloat("alpha", slopes[0]);
        return lowerActivation(Op::kLeakyRelu, a, -1, 0, 0);
    }
    const int t = inT(0);
    const Value v = values_[t];
    const int rank = rankOfValue(t);
    const bool last = v.nhwc || rank == 4;
    Shape s{(int)slopes.size()};
    if (!last)
        for (int k = 2; k < rank; ++k) s.push_back(1);
    if (!last && rank < 2) return failOp("the input must have a channel dimension");
    const int X = v.nhwc ? own(t) : last ? channelLast(t) : own(t);
    if (X < 0) return false;
    const std::string name = outName() + (last && !v.nhwc ? "#nhwc" : "");
    const int o = emit1(Op::kPrelu, {X, floats(s, slopes, name + "#slope")}, vtgraph::kFloat32, Attrs(), name);
    if (o < 0) return false;
    setOut(0, o, last, v.nhwc);
    return true;
}

bool Reader::lowerDense() {
    const fb::DenseParams* p = op_->parameters_as_DenseParams();
    const int N = p->outputs();
    const int K = (int)(p->weights()->size() / (size_t)N);
    int X = own(inT(0));
    if (X < 0) return false;
    const int axis = p->axis() <= 0 ? 1 : p->axis();
    if (axis >= rankOf(X)) return failOp("axis is out of range");
    if (rankOf(X) != axis + 1) {
        Attrs f;
        f.set("flatten_axis", (int64_t)axis);
        X = emit1(Op::kReshape, {X}, T(X).type, f, outName() + "#rows");
        if (X < 0) return false;
    }
    std::vector<float> w(p->weights()->begin(), p->weights()->end());
    std::vector<float> b(N, 0.0f);
    if (p->biases() && p->biases()->size() > 0) b.assign(p->biases()->begin(), p->biases()->end());
    const int o = emit1(Op::kFullyConnected, {X, floats({N, K}, w, outName() + "#weights"), floats({N}, b, outName() + "#bias")},
                        vtgraph::kFloat32);
    if (o < 0) return false;
    setOut(0, o, false, false);
    return true;
}

bool Reader::lowerConcat() {
    std::vector<int> ts;
    for (size_t k = 0; k < numIn(); ++k) ts.push_back(inT(k));
    const int rank = rankOfValue(ts[0]);
    const bool nhwc = inputsNhwc();
    const bool last = !nhwc && rank == 4 && preferLast(ts);
    std::vector<int> ids;
    for (int t : ts) {
        const int id = last ? channelLast(t) : own(t);
        if (id < 0) return failOp("an input cannot be read in the layout of the others");
        ids.push_back(id);
    }
    int64_t ax = op_->parameters_as_AxisParams()->axis();
    if (ax < 0) ax += rank;
    if (ax < 0 || ax >= rank) return failOp("axis is out of range");
    if (last) ax = lastFormAxis(ax);
    Attrs a;
    a.set("axis", ax);
    const int o = emit1(Op::kConcatenation, ids, T(ids[0]).type, a, outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOut(0, o, last, nhwc);
    return true;
}

bool Reader::lowerPermute() {
    const auto* dims = op_->parameters_as_PermuteParams()->dims();
    std::vector<int64_t> perm(dims->begin(), dims->end());
    const int t = inT(0);
    const Value v = values_[t];
    if ((int)perm.size() != rankOfValue(t)) return failOp("the permutation does not fit the input's rank");
    if (perm.size() == 4 && onlyLast(t)) {
        // From the channel-last form: out = last.permute(q), q = the
        // channel-plane order applied to perm.
        const std::vector<int64_t> q = lastFormPermutation(perm);
        if (q == std::vector<int64_t>{0, 1, 2, 3}) {
            setOut(0, v.last, false, false);
            return true;
        }
        const int o = emit1(Op::kTranspose, {v.last, ints(q)}, T(v.last).type);
        if (o < 0) return false;
        setOut(0, o, false, false);
        return true;
    }
    const int X = own(t);
    if (X < 0) return false;
    const int o = emit1(Op::kTranspose, {X, ints(perm)}, T(X).type);
    if (o < 0) return false;
    setOut(0, o, false, v.nhwc);
    return true;
}

bool Reader::lowerReshape() {
    const fb::ReshapeParams* p = op_->parameters_as_ReshapeParams();
    const int t = inT(0);
    const Value v = values_[t];
    // The dimensions read in their layout: the input is taken in that
    // order first.
    const bool toNhwc = p && p->dims_format() == fb::DataFormat_NHWC;
    int X;
    if (toNhwc == v.nhwc || rankOfValue(t) != 4)
        X = own(t);
    else if (toNhwc)
        X = channelLast(t);
    else
        X = own(t) < 0 ? -1 : transpose(own(t), kLastToPlane, 4, net_.names[t] + "#nchw");
    if (X < 0) return false;
    std::vector<int> ins{X};
    if (p && p->dims() && p->dims()->size() > 0) {
        ins.push_back(ints(std::vector<int64_t>(p->dims()->begin(), p->dims()->end())));
    } else {
        const int s = own(inT(1));
        if (s < 0 || (T(s).type != vtgraph::kInt32 && T(s).type != vtgraph::kInt64)) return failOp("the shape must be integers");
        ins.push_back(s);
    }
    Attrs a;
    a.set("zero_copies", (int64_t)1);
    const int o = emit1(Op::kReshape, ins, T(X).type, a);
    if (o < 0) return false;
    setOut(0, o, false, toNhwc);
    return true;
}

bool Reader::lowerFlatten() {
    const fb::FlattenParams* p = op_->parameters_as_FlattenParams();
    const int t = inT(0);
    const int X = own(t);
    if (X < 0) return false;
    const int rank = rankOf(X);
    int axis = p ? p->axis() : 1;
    int end = p ? p->end_axis() : -1;
    if (axis < 0) axis += rank;
    if (end < 0) end += rank;
    // An end of 0 past a later start is the format's default: to the end.
    if (p && p->end_axis() == 0 && axis > 0) end = rank - 1;
    if (axis < 0 || axis >= rank || end != rank - 1) return failOp("only flattening up to the last dimension is supported");
    Attrs a;
    a.set("flatten_axis", (int64_t)axis);
    const int o = emit1(Op::kReshape, {X}, T(X).type, a);
    if (o < 0) return false;
    setOut(0, o, false, values_[t].nhwc);
    return true;
}

bool Reader::lowerSqueeze(bool unsqueeze) {
    const fb::AxesParams* p = op_->parameters_as_AxesParams();
    std::vector<int64_t> axes;
    if (p && p->axes()) axes.assign(p->axes()->begin(), p->axes()->end());
    const int t = inT(0);
    int X = own(t);
    if (X < 0) return false;
    if (!unsqueeze) {
        Attrs a;
        if (!axes.empty()) a.set("squeeze_dims", axes);
        const int o = emit1(Op::kSqueeze, {X}, T(X).type, a);
        if (o < 0) return false;
        setOut(0, o, false, values_[t].nhwc);
        return true;
    }
    const char* why = nullptr;
    if (!unsqueezeAxes(axes, rankOf(X), &why)) return failOp(why);
    for (size_t k = 0; k < axes.size(); ++k) {
        X = emit1(Op::kExpandDims, {X, ints({axes[k]})}, T(X).type, Attrs(),
                  k + 1 == axes.size() ? outName() : outName() + "#" + std::to_string(k));
        if (X < 0) return false;
    }
    setOut(0, X, false, values_[t].nhwc);
    return true;
}

bool Reader::lowerSlice() {
    const fb::SliceParams* p = op_->parameters_as_SliceParams();
    const int t = inT(0);
    const Value v = values_[t];
    const int rank = rankOfValue(t);
    int64_t axis = p->axis();
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failOp("axis is out of range");
    // A channel-plane tensor that exists only channel-last is split there.
    const bool last = onlyLast(t) && !v.nhwc;
    const int X = last ? v.last : own(t);
    if (X < 0) return false;
    const int ax = (int)(last ? lastFormAxis(axis) : axis);
    const int dim = T(X).shape[ax];
    const size_t parts = op_->outputs()->size();
    Attrs a;
    a.set("axis", (int64_t)ax);
    const auto* points = p->points();
    if (points && points->size() > 0) {
        std::vector<int64_t> sizes;
        if (p->source() == fb::NetSource_CAFFE) {
            // Split positions, ascending, one fewer than the parts.
            if (points->size() + 1 != parts) return failOp("the split positions do not fit the outputs");
            int64_t at = 0;
            for (int32_t x : *points) {
                if (x < at || x > dim) return failOp("the split positions are out of order or range");
                sizes.push_back(x - at);
                at = x;
            }
            sizes.push_back(dim - at);
        } else {
            // Part sizes; one of them may be -1 (the rest).
            if (points->size() != parts) return failOp("the part sizes do not fit the outputs");
            int64_t known = 0;
            int rest = -1;
            for (size_t k = 0; k < parts; ++k) {
                const int32_t x = points->Get((flatbuffers::uoffset_t)k);
                if (x == -1 && rest < 0) {
                    rest = (int)k;
                } else if (x < 0) {
                    return failOp("a part size is negative");
                } else {
                    known += x;
                }
                sizes.push_back(x);
            }
            if (rest >= 0) sizes[rest] = std::max<int64_t>(0, dim - known);
        }
        a.set("split", sizes);
    }
    std::vector<DataType> types(parts, T(X).type);
    std::vector<int> outs;
    if (emit(Op::kSplit, {X}, types, a, outName() + (last ? "#nhwc" : ""), &outs) < 0) return false;
    for (size_t k = 0; k < outs.size(); ++k) setOut(k, outs[k], last, v.nhwc);
    return true;
}

bool Reader::lowerStridedSlice() {
    const fb::StridedSliceParams* p = op_->parameters_as_StridedSliceParams();
    const int t = inT(0);
    const int X = own(t);
    if (X < 0) return false;
    std::vector<int> ins{X};
    for (size_t k = 1; k < 4; ++k) {
        const int id = k < numIn() ? own(inT(k)) : ints(std::vector<int64_t>(T(ins[1]).count(), 1));
        if (id < 0) return false;
        ins.push_back(id);
    }
    Attrs a;
    if (p) {
        a.set("begin_mask", (int64_t)p->begin_mask());
        a.set("end_mask", (int64_t)p->end_mask());
        a.set("ellipsis_mask", (int64_t)p->ellipsis_mask());
        a.set("new_axis_mask", (int64_t)p->new_axis_mask());
        a.set("shrink_axis_mask", (int64_t)p->shrink_axis_mask());
    }
    const int o = emit1(Op::kStridedSlice, ins, T(X).type, a);
    if (o < 0) return false;
    setOut(0, o, false, values_[t].nhwc);
    return true;
}

bool Reader::lowerSoftmax() {
    const fb::AxisParams* p = op_->parameters_as_AxisParams();
    const int t = inT(0);
    const Value v = values_[t];
    const int rank = rankOfValue(t);
    int64_t axis = p ? p->axis() : 1;
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return failOp("axis is out of range");
    // Over the channels of a channel-plane tensor that exists channel-last:
    // the last axis there.
    if (rank == 4 && axis == 1 && !v.nhwc && v.last >= 0) {
        const int o = emit1(Op::kSoftmax, {v.last}, vtgraph::kFloat32, Attrs(), outName() + "#nhwc");
        if (o < 0) return false;
        setOut(0, o, true, false);
        return true;
    }
    const int X = own(t);
    if (X < 0) return false;
    if (axis == rank - 1) {
        const int o = emit1(Op::kSoftmax, {X}, vtgraph::kFloat32);
        if (o < 0) return false;
        setOut(0, o, false, v.nhwc);
        return true;
    }
    // Another axis: moved last, and back.
    std::vector<int64_t> perm;
    for (int k = 0; k < rank; ++k)
        if (k != axis) perm.push_back(k);
    perm.push_back(axis);
    std::vector<int64_t> back(rank);
    for (int k = 0; k < rank; ++k) back[perm[k]] = k;
    int o = emit1(Op::kTranspose, {X, ints(perm)}, vtgraph::kFloat32, Attrs(), outName() + "#moved");
    if (o >= 0) o = emit1(Op::kSoftmax, {o}, vtgraph::kFloat32, Attrs(), outName() + "#soft");
    if (o >= 0) o = emit1(Op::kTranspose, {o, ints(back)}, vtgraph::kFloat32);
    if (o < 0) return false;
    setOut(0, o, false, v.nhwc);
    return true;
}

bool Reader::lowerInterp() {
    const fb::ResizeParams* p = op_->parameters_as_ResizeParams();
    Attrs a;
    const bool bilinear = p->mode() == 2;
    fb::ResizeCoordinates coords = p->coordinates();
    if (coords == fb::ResizeCoordinates_NotSet)
        coords = p->align_corners()        ? fb::ResizeCoordinates_AlignCorners
                 : p->half_pixel_centers() ? fb::ResizeCoordinates_HalfPixels
                                           : fb::ResizeCoordinates_Asymmetric;
    switch (coords) {
        case fb::ResizeCoordinates_AlignCorners: a.set("align_corners", (int64_t)1); break;
        case fb::ResizeCoordinates_HalfPixels:
        case fb::ResizeCoordinates_PytorchHalfPixels:
        case fb::ResizeCoordinates_TensorflowHalfPixels: a.set("half_pixel_centers", (int64_t)1); break;
        case fb::ResizeCoordinates_Asymmetric: break;
        default: return failOp("the coordinate mode is not supported");
    }
    if (!bilinear && coords != fb::ResizeCoordinates_Asymmetric)
        return failOp("nearest resizing supports asymmetric coordinates only");
    const int X = channelLast(inT(0));
    if (X < 0) return failOp("only 4-D inputs are supported");
    std::vector<int> ins{X};
    if (p->output_w() > 0 && p->output_h() > 0) {
        ins.push_back(ints({p->output_h(), p->output_w()}));
    } else if (numIn() > 1) {
        const int s = own(inT(1));
        if (s < 0) return false;
        std::vector<float> scales;
        if (T(s).type == vtgraph::kFloat32) {
            if (!staticFloats(s, scales)) return failOp("the scales must be a constant");
            if (scales.size() == 4 && (scales[0] != 1.0f || scales[1] != 1.0f))
                return failOp("only the spatial dimensions may be scaled");
            if (scales.size() != 4 && scales.size() != 2) return failOp("the scales must hold 2 or 4 values");
            a.setFloat("scale_h", scales[scales.size() - 2]);
            a.setFloat("scale_w", scales[scales.size() - 1]);
        } else {
            if (T(s).count() == 4) a.set("sizes_nchw", (int64_t)1);
            ins.push_back(s);
        }
    } else if (p->scale_h() > 0 && p->scale_w() > 0) {
        a.setFloat("scale_h", p->scale_h());
        a.setFloat("scale_w", p->scale_w());
    } else {
        return failOp("needs an output size or scales");
    }
    const int o = emit1(bilinear ? Op::kResizeBilinear : Op::kResizeNearestNeighbor, ins, T(X).type, a, outName() + "#nhwc");
    if (o < 0) return false;
    setOut(0, o, true, false);
    return true;
}

bool Reader::lowerPadding() {
    const int t = inT(0);
    const Value v = values_[t];
    std::vector<int64_t> pads;
    if (!staticInts(own(inT(1)), pads)) return failOp("the paddings must be a constant");
    float fill = 0.0f;
    if (numIn() > 2) {
        std::vector<float> f;
        if (!staticFloats(own(inT(2)), f) || f.size() != 1) return failOp("the pad value must be a constant scalar");
        fill = f[0];
    }
    const int rank = rankOfValue(t);
    if ((int)pads.size() != 2 * rank) return failOp("the paddings must hold two values per dimension");
    const bool last = rank == 4 && onlyLast(t) && !v.nhwc;
    const int X = last ? v.last : own(t);
    if (X < 0) return false;
    if (T(X).type != vtgraph::kFloat32) return failOp("only float inputs are supported");
    std::vector<int64_t> table(2 * rank);
    for (int d = 0; d < rank; ++d) {
        const int src = last ? kPlaneToLast[d] : d;
        table[2 * d] = pads[2 * src];
        table[2 * d + 1] = pads[2 * src + 1];
    }
    const int o = emit1(Op::kPadV2, {X, ints(table, {rank, 2}), floats({}, {fill}, "pad_value")}, vtgraph::kFloat32,
                        Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOut(0, o, last, v.nhwc);
    return true;
}

bool Reader::lowerConvert() {
    const fb::ConvertParams* p = op_->parameters_as_ConvertParams();
    const int t = inT(0);
    const Value v = values_[t];
    const bool toNhwc = p->dest() == fb::DataFormat_NHWC;
    if (toNhwc == v.nhwc || rankOfValue(t) != 4) {
        // Same dimension order (NCHW and NC4HW4 differ in memory only).
        Value out = v;
        out.conv = -1;
        out.nhwc = toNhwc;
        values_[outT()] = out;
        return true;
    }
    if (toNhwc) {
        const int id = channelLast(t);
        if (id < 0) return false;
        setOut(0, id, true, true);
        return true;
    }
    // NHWC to channel-plane: the NHWC tensor is the channel-last form.
    Value out;
    out.last = v.own;
    values_[outT()] = out;
    return true;
}

bool Reader::lowerCast() {
    const fb::CastParams* p = op_->parameters_as_CastParams();
    const int t = inT(0);
    const Value v = values_[t];
    const bool last = onlyLast(t) && !v.nhwc;
    const int X = last ? v.last : own(t);
    if (X < 0) return false;
    const int o = emit1(Op::kCast, {X}, executorType(p->to_type()), Attrs(), outName() + (last ? "#nhwc" : ""));
    if (o < 0) return false;
    setOut(0, o, last, v.nhwc);
    return true;
}

bool Reader::lowerDetection() {
    const fb::DetectionParams* p = op_->parameters_as_DetectionParams();
    std::vector<int> ins;
    for (size_t k = 0; k < 3; ++k) {
        const int id = own(inT(k));
        if (id < 0) return false;
        ins.push_back(id);
    }
    // The executor's operator takes its settings as a FlexBuffers map.
    flexbuffers::Builder m;
    m.Map([&] {
        m.Int("max_detections", p->max_detections());
        m.Int("max_classes_per_detection", p->max_classes_per_detection());
        m.Int("detections_per_class", p->detections_per_class());
        m.Int("num_classes", p->classes());
        m.Bool("use_regular_nms", p->regular_nms());
        m.Double("nms_score_threshold", p->score_threshold());
        m.Double("nms_iou_threshold", p->iou_threshold());
        m.Double("y_scale", p->center_size_scales()->Get(0));
        m.Double("x_scale", p->center_size_scales()->Get(1));
        m.Double("h_scale", p->center_size_scales()->Get(2));
        m.Double("w_scale", p->center_size_scales()->Get(3));
    });
    m.Finish();
    Attrs a;
    a.setBytes("custom_options", m.GetBuffer());
    std::vector<int> outs;
    if (emit(Op::kDetectionPostProcess, ins, std::vector<DataType>(4, vtgraph::kFloat32), a, outName(), &outs) < 0)
        return false;
    for (size_t k = 0; k < 4; ++k) setOut(k, outs[k], false, false);
    return true;
}

bool Reader::lower() {
    switch (op_->code()) {
        case fb::OpType_Const: return lowerConst();
        case fb::OpType_Convolution:
        case fb::OpType_ConvolutionDepthwise:
        case fb::OpType_Deconvolution:
        case fb::OpType_DeconvolutionDepthwise: return lowerConv();
        case fb::OpType_Pooling: return lowerPool();
        case fb::OpType_ReLU: {
            const fb::ReluParams* p = op_->parameters_as_ReluParams();
            const float slope = p ? p->slope() : 0.0f;
            if (slope == 0.0f) return lowerActivation(Op::kRelu, Attrs(), 1, 0, 0);
            Attrs a;
            a.setFloat("alpha", slope);
            return lowerActivation(Op::kLeakyRelu, a, -1, 0, 0);
        }
        case fb::OpType_ReLU6: {
            const fb::ClampParams* p = op_->parameters_as_ClampParams();
            const float lo = p ? p->min() : 0.0f, hi = p ? p->max() : 6.0f;
            if (!(lo <= hi)) return failOp("min is above max");
            if (lo == 0.0f && hi == 6.0f) return lowerActivation(Op::kRelu6, Attrs(), 3, lo, hi);
            Attrs a;
            a.setFloat("min", lo);
            a.setFloat("max", hi);
            return lowerActivation(Op::kClamp, a, 6, lo, hi);
        }
        case fb::OpType_Sigmoid: return lowerActivation(Op::kLogistic, Attrs(), -1, 0, 0);
        case fb::OpType_TanH: return lowerActivation(Op::kTanh, Attrs(), -1, 0, 0);
        case fb::OpType_UnaryOp: return lowerUnaryOp();
        case fb::OpType_BinaryOp: return lowerBinary();
        case fb::OpType_Eltwise: return lowerEltwise();
        case fb::OpType_Scale: return lowerScale();
        case fb::OpType_PReLU: return lowerPrelu();
        case fb::OpType_InnerProduct: return lowerDense();
        case fb::OpType_Concat: return lowerConcat();
        case fb::OpType_Permute: return lowerPermute();
        case fb::OpType_Reshape: return lowerReshape();
        case fb::OpType_Flatten: return lowerFlatten();
        case fb::OpType_Squeeze: return lowerSqueeze(false);
        case fb::OpType_Unsqueeze: return lowerSqueeze(true);
        case fb::OpType_Slice: return lowerSlice();
        case fb::OpType_StridedSlice: return lowerStridedSlice();
        case fb::OpType_Softmax: return lowerSoftmax();
        case fb::OpType_Interp: return lowerInterp();
        case fb::OpType_Padding: return lowerPadding();
        case fb::OpType_ConvertTensor: return lowerConvert();
        case fb::OpType_Cast: return lowerCast();
        case fb::OpType_DetectionPostProcess: return lowerDetection();
        default: return failOp("is not supported");
    }
}

// ---------------------------------------------------------------- the net

bool Reader::run(OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs, std::vector<TensorDesc>& outputs) {
    const auto* ops = net_.net->operators();
    values_.assign(net_.names.size(), Value());
    for (index_ = 0; index_ < ops->size(); ++index_) {
        op_ = ops->Get((flatbuffers::uoffset_t)index_);
        const bool ok = op_->code() == fb::OpType_Input ? lowerInput(inputs) : lower();
        if (!ok) return failOp("could not be read");
    }
    op_ = nullptr;
    // Outputs in channel-plane order, in the element types sessions hold.
    for (int t : net_.outputs) {
        const Value& v = values_[t];
        int id = v.nhwc && v.own >= 0 && rankOf(v.own) == 4 ? transpose(v.own, kLastToPlane, 4, net_.names[t]) : own(t);
        if (id < 0) return fail("MNN net output \"" + net_.names[t].substr(0, 64) + "\" could not be read");
        const DataType type = T(id).type;
        DataType want = type;
        if (type == vtgraph::kInt64 || type == vtgraph::kInt16 || type == vtgraph::kInt8 || type == vtgraph::kBool)
            want = vtgraph::kInt32;
        if (type == vtgraph::kFloat16) want = vtgraph::kFloat32;
        // A tensor of its own for each output (a copy when an output is an
        // input, a constant or another output).
        if (want != type || T(id).isInput || isStatic(id) ||
            std::find(ex_.outputs.begin(), ex_.outputs.end(), id) != ex_.outputs.end())
            id = emit1(Op::kCast, {id}, want, Attrs(), net_.names[t]);
        if (id < 0) return false;
        T(id).name = net_.names[t];
        TensorDesc d;
        d.name = d.netName = net_.names[t];
        d.type = want == vtgraph::kUInt8 ? uint8Type() : want == vtgraph::kInt32 ? int32Type() : floatType();
        outputs.push_back(d);
        ex_.outputs.push_back(id);
    }
    exportGraph(ex_, out);
    return true;
}

}  // namespace

bool MnnGraphModel::load(const uint8_t* data, size_t size, std::string* error) {
    formatName_ = "MNN";
    MnnNet net;
    std::string why;
    if (!checkMnn(data, size, net, &why)) {
        if (error) *error = why;
        return false;
    }
    inputs_.clear();
    outputs_.clear();
    graph_ = OnnxGraphModel::Graph();
    Reader reader(net, &why);
    if (!reader.run(graph_, inputs_, outputs_)) {
        if (error) *error = why.empty() ? std::string("MNN net could not be read") : why;
        return false;
    }
    return true;
}

std::unique_ptr<Runner> MnnGraphModel::makeRunner(int threads) const { return makeGraphRunner(graph_, threads); }

}  // namespace rt
}  // namespace MNN
