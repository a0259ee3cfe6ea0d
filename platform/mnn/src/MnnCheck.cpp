#include "MnnCheck.h"

#include <cmath>
#include <cstring>
#include <set>

#include "vtgraph/common.h"

namespace MNN {
namespace rt {

namespace fb = vtmnn::fb;

namespace {

// Window sizes, strides, dilations, paddings and groups above this are
// refused: no vision model comes near, and the kernels multiply them.
constexpr int kMaxWindow = 1 << 16;
// Operators and tensors a file may hold.
constexpr size_t kMaxOperators = size_t(1) << 20;
constexpr int64_t kMaxTensors = int64_t(1) << 20;

// A name from the file as it may appear in a log line: printable ASCII, at
// most 64 characters.
std::string shown(const flatbuffers::String* s) {
    if (!s) return std::string();
    std::string r;
    for (size_t k = 0; k < s->size() && k < 64; ++k) {
        const char c = s->c_str()[k];
        r += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s->size() > 64 ? r + "..." : r;
}

uint32_t readU32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// What an operator code takes: its parameter table (NONE: none allowed),
// whether the table may be left out, and its input and output counts.
struct OpRule {
    int code;
    const char* name;
    fb::Parameters params;
    bool paramsOptional;
    int minIn, maxIn, minOut, maxOut;
};

constexpr int kMany = 1 << 16;

const OpRule kRules[] = {
    {fb::OpType_BinaryOp, "BinaryOp", fb::Parameters_BinaryParams, false, 2, 2, 1, 1},
    {fb::OpType_Cast, "Cast", fb::Parameters_CastParams, false, 1, 1, 1, 1},
    {fb::OpType_Concat, "Concat", fb::Parameters_AxisParams, false, 1, kMany, 1, 1},
    {fb::OpType_Const, "Const", fb::Parameters_ConstantBlob, false, 0, 0, 1, 1},
    {fb::OpType_Convolution, "Convolution", fb::Parameters_ConvParams, false, 1, 1, 1, 1},
    {fb::OpType_ConvolutionDepthwise, "ConvolutionDepthwise", fb::Parameters_ConvParams, false, 1, 1, 1, 1},
    {fb::OpType_Deconvolution, "Deconvolution", fb::Parameters_ConvParams, false, 1, 1, 1, 1},
    {fb::OpType_DeconvolutionDepthwise, "DeconvolutionDepthwise", fb::Parameters_ConvParams, false, 1, 1, 1, 1},
    {fb::OpType_Eltwise, "Eltwise", fb::Parameters_EltwiseParams, false, 2, kMany, 1, 1},
    {fb::OpType_Flatten, "Flatten", fb::Parameters_FlattenParams, true, 1, 1, 1, 1},
    {fb::OpType_InnerProduct, "InnerProduct", fb::Parameters_DenseParams, false, 1, 1, 1, 1},
    {fb::OpType_Input, "Input", fb::Parameters_InputParams, false, 0, 0, 1, 1},
    {fb::OpType_Interp, "Interp", fb::Parameters_ResizeParams, false, 1, 2, 1, 1},
    {fb::OpType_Padding, "Padding", fb::Parameters_PadParams, true, 2, 3, 1, 1},
    {fb::OpType_Permute, "Permute", fb::Parameters_PermuteParams, false, 1, 1, 1, 1},
    {fb::OpType_Pooling, "Pooling", fb::Parameters_PoolParams, false, 1, 1, 1, 1},
    {fb::OpType_PReLU, "PReLU", fb::Parameters_PreluParams, false, 1, 1, 1, 1},
    {fb::OpType_ReLU, "ReLU", fb::Parameters_ReluParams, true, 1, 1, 1, 1},
    {fb::OpType_ReLU6, "ReLU6", fb::Parameters_ClampParams, true, 1, 1, 1, 1},
    {fb::OpType_Reshape, "Reshape", fb::Parameters_ReshapeParams, true, 1, 2, 1, 1},
    {fb::OpType_Scale, "Scale", fb::Parameters_ScaleParams, false, 1, 1, 1, 1},
    {fb::OpType_Sigmoid, "Sigmoid", fb::Parameters_NONE, true, 1, 1, 1, 1},
    {fb::OpType_Slice, "Slice", fb::Parameters_SliceParams, false, 1, 1, 1, kMany},
    {fb::OpType_Softmax, "Softmax", fb::Parameters_AxisParams, true, 1, 1, 1, 1},
    {fb::OpType_Squeeze, "Squeeze", fb::Parameters_AxesParams, true, 1, 1, 1, 1},
    {fb::OpType_StridedSlice, "StridedSlice", fb::Parameters_StridedSliceParams, true, 3, 4, 1, 1},
    {fb::OpType_TanH, "TanH", fb::Parameters_NONE, true, 1, 1, 1, 1},
    {fb::OpType_UnaryOp, "UnaryOp", fb::Parameters_UnaryParams, false, 1, 1, 1, 1},
    {fb::OpType_Unsqueeze, "Unsqueeze", fb::Parameters_AxesParams, true, 1, 1, 1, 1},
    {fb::OpType_DetectionPostProcess, "DetectionPostProcess", fb::Parameters_DetectionParams, false, 3, 3, 4, 4},
    {fb::OpType_ConvertTensor, "ConvertTensor", fb::Parameters_ConvertParams, false, 1, 1, 1, 1},
};

const OpRule* ruleOf(int code) {
    for (const OpRule& r : kRules)
        if (r.code == code) return &r;
    return nullptr;
}

bool inWindow(int v, int lo) { return v >= lo && v <= kMaxWindow; }


bool knownFormat(int f) { return f == fb::DataFormat_NCHW || f == fb::DataFormat_NHWC || f == fb::DataFormat_NC4HW4; }

class Checker {
public:
    Checker(const fb::Net* net, MnnNet& out, std::string* error) : net_(net), out_(out), error_(error) {}
    bool run();

private:
    bool fail(const std::string& why) {
        if (error_ && error_->empty()) *error_ = why;
        return false;
    }
    bool failOp(const std::string& why) { return fail(mnnOpLabel(op_, index_) + ": " + why); }

    bool checkParams(const OpRule& rule);
    bool checkBlob(const fb::ConstantBlob* b);
    bool checkConv();
    bool checkPool();
    bool checkOther(int code);

    const fb::Net* net_;
    MnnNet& out_;
    std::string* error_;
    const fb::Operator* op_ = nullptr;
    size_t index_ = 0;
};

bool Checker::checkBlob(const fb::ConstantBlob* b) {
    if (b->external() && b->external()->size() > 0) return failOp("its values are stored outside the file");
    vtgraph::Shape dims;
    if (b->dims()) {
        if (b->dims()->size() > (flatbuffers::uoffset_t)vtgraph::kMaxRank)
            return failOp("the constant has more than " + std::to_string(vtgraph::kMaxRank) + " dimensions");
        for (int32_t d : *b->dims()) {
            if (d < 0) return failOp("the constant has a negative dimension");
            dims.push_back(d);
        }
    }
    const int t = b->element_type();
    size_t held = 0, es = 0;
    switch (t) {
        case fb::DataType_DT_FLOAT: held = b->float_values() ? b->float_values()->size() : 0; es = 4; break;
        case fb::DataType_DT_INT32: held = b->int32_values() ? b->int32_values()->size() : 0; es = 4; break;
        case fb::DataType_DT_UINT8: held = b->uint8_values() ? b->uint8_values()->size() : 0; es = 1; break;
        case fb::DataType_DT_INT8: held = b->int8_values() ? b->int8_values()->size() : 0; es = 1; break;
        case fb::DataType_DT_INT64: held = b->int64_values() ? b->int64_values()->size() : 0; es = 8; break;
        default: return failOp("constants of element type " + std::to_string(t) + " are not supported");
    }
    size_t count = 0, bytes = 0;
    if (!vtgraph::elementCount(dims, &count) || !vtgraph::mulOk(count, es, &bytes) || bytes > vtgraph::kMaxTensorBytes)
        return failOp("the constant is too large");
    if (held != count)
        return failOp("the constant holds " + std::to_string(held) + " values but its dimensions " +
                      vtgraph::shapeText(dims) + " need " + std::to_string(count));
    if (!knownFormat(b->format())) return failOp("the constant's layout is not supported");
    return true;
}

bool Checker::checkConv() {
    const fb::ConvParams* p = op_->parameters_as_ConvParams();
    const fb::ConvWindow* w = p->window();
    if (!w) return failOp("has no window settings");
    if (p->weight_quantisation() || p->symmetric_quantisation())
        return failOp("quantised weights are not supported");
    if (p->sparse_weights()) return failOp("sparse weights are not supported");
    if (p->external() && p->external()->size() > 0) return failOp("its weights are stored outside the file");
    if (!inWindow(w->kernel_w(), 1) || !inWindow(w->kernel_h(), 1)) return failOp("the kernel size is out of range");
    if (!inWindow(w->stride_w(), 1) || !inWindow(w->stride_h(), 1)) return failOp("the stride is out of range");
    if (!inWindow(w->dilation_w(), 1) || !inWindow(w->dilation_h(), 1)) return failOp("the dilation is out of range");
    if (!inWindow(w->pad_w(), 0) || !inWindow(w->pad_h(), 0)) return failOp("the padding is out of range");
    if (!inWindow(w->group(), 1)) return failOp("the group count is out of range");
    if (!inWindow(w->outputs(), 1)) return failOp("the output channel count is out of range");
    if (w->inputs() < 0 || w->inputs() > kMaxWindow) return failOp("the input channel count is out of range");
    if (w->pad_mode() > fb::PadMode_SAME) return failOp("the padding mode is not supported");
    if (w->pads()) {
        if (w->pads()->size() != 4) return failOp("pads must hold 4 values");
        for (int32_t v : *w->pads())
            if (!inWindow(v, 0)) return failOp("the padding is out of range");
    }
    const bool deconv = op_->code() == fb::OpType_Deconvolution || op_->code() == fb::OpType_DeconvolutionDepthwise;
    if (w->output_pads()) {
        if (!deconv) return failOp("output padding is only read on deconvolutions");
        if (w->output_pads()->size() != 2) return failOp("output pads must hold 2 values");
        for (int32_t v : *w->output_pads())
            if (!inWindow(v, 0)) return failOp("the output padding is out of range");
    }
    if (w->has_output_shape()) return failOp("an output shape given as an input is not supported");
    const size_t n = p->weights() ? p->weights()->size() : 0;
    if (n == 0) return failOp("the weights must be stored in the operator");
    const int group = w->group(), outs = w->outputs();
    // Weights: convolutions [out, in / group, kh, kw], deconvolutions
    // [in, out / group, kh, kw]; the per-group input count follows from
    // their number.
    // In 64 bits: a window and a channel count of up to 2^16 each would wrap
    // a 32-bit size_t to 0 and divide by it.
    const unsigned long long window = (unsigned long long)w->kernel_w() * (unsigned long long)w->kernel_h();
    if (deconv) {
        if (outs % group != 0) return failOp("the group count does not divide the output channels");
        const unsigned long long per = (unsigned long long)(outs / group) * window;
        if (n % per != 0) return failOp("the weight count does not fit the kernel and output channels");
        const unsigned long long ins = n / per;
        if (ins % (unsigned long long)group != 0) return failOp("the group count does not divide the input channels");
        if (w->inputs() > 0 && (unsigned long long)w->inputs() != ins)
            return failOp("the weight count does not fit the input channels");
    } else {
        if (outs % group != 0) return failOp("the group count does not divide the output channels");
        const unsigned long long per = (unsigned long long)outs * window;
        if (n % per != 0) return failOp("the weight count does not fit the kernel and output channels");
        const unsigned long long groupIns = n / per;
        if (w->inputs() > 0 && (unsigned long long)w->inputs() != groupIns * (unsigned long long)group)
            return failOp("the weight count does not fit the input channels");
    }
    const size_t nb = p->biases() ? p->biases()->size() : 0;
    if (nb != 0 && nb != (size_t)outs) return failOp("the bias does not hold one value per output channel");
    return true;
}

bool Checker::checkPool() {
    const fb::PoolParams* p = op_->parameters_as_PoolParams();
    if (p->kind() > fb::PoolKind_AVEPOOL) return failOp("the pooling kind is not supported");
    if (p->pad_type() > fb::PoolPadType_SAME) return failOp("the padding mode is not supported");
    if (p->count_type() > fb::AverageCount_EXCLUDE_PADDING) return failOp("the averaging mode is not supported");
    if (p->global()) return true;
    if (!inWindow(p->kernel_w(), 1) || !inWindow(p->kernel_h(), 1)) return failOp("the window size is out of range");
    if (!inWindow(p->stride_w(), 1) || !inWindow(p->stride_h(), 1)) return failOp("the stride is out of range");
    if (!inWindow(p->pad_w(), 0) || !inWindow(p->pad_h(), 0)) return failOp("the padding is out of range");
    if (p->pads()) {
        if (p->pads()->size() != 4) return failOp("pads must hold 4 values");
        for (int32_t v : *p->pads())
            if (!inWindow(v, 0)) return failOp("the padding is out of range");
    }
    return true;
}

bool Checker::checkOther(int code) {
    switch (code) {
        case fb::OpType_Input: {
            const fb::InputParams* p = op_->parameters_as_InputParams();
            if (!p->dims() || p->dims()->size() == 0) return failOp("declares no dimensions");
            if (p->dims()->size() > (flatbuffers::uoffset_t)vtgraph::kMaxRank)
                return failOp("has more than " + std::to_string(vtgraph::kMaxRank) + " dimensions");
            for (int32_t d : *p->dims())
                if (d < -1) return failOp("has a negative dimension");
            const int t = p->element_type();
            if (t != fb::DataType_DT_FLOAT && t != fb::DataType_DT_INT32 && t != fb::DataType_DT_UINT8)
                return failOp("inputs of element type " + std::to_string(t) + " are not supported");
            if (!knownFormat(p->format())) return failOp("the input's layout is not supported");
            return true;
        }
        case fb::OpType_Const: return checkBlob(op_->parameters_as_ConstantBlob());
        case fb::OpType_Convolution:
        case fb::OpType_ConvolutionDepthwise:
        case fb::OpType_Deconvolution:
        case fb::OpType_DeconvolutionDepthwise: return checkConv();
        case fb::OpType_Pooling: return checkPool();
        case fb::OpType_InnerProduct: {
            const fb::DenseParams* p = op_->parameters_as_DenseParams();
            if (p->weight_quantisation()) return failOp("quantised weights are not supported");
            if (p->transpose()) return failOp("transposed weights are not supported");
            if (!inWindow(p->outputs(), 1)) return failOp("the output count is out of range");
            const size_t n = p->weights() ? p->weights()->size() : 0;
            if (n == 0 || n % (size_t)p->outputs() != 0) return failOp("the weight count does not fit the outputs");
            const size_t nb = p->biases() ? p->biases()->size() : 0;
            if (nb != 0 && nb != (size_t)p->outputs()) return failOp("the bias does not hold one value per output");
            return true;
        }
        case fb::OpType_Scale: {
            const fb::ScaleParams* p = op_->parameters_as_ScaleParams();
            if (p->external() && p->external()->size() > 0) return failOp("its values are stored outside the file");
            const size_t n = p->scales() ? p->scales()->size() : 0;
            const size_t nb = p->biases() ? p->biases()->size() : 0;
            if (n == 0) return failOp("has no scales");
            if (nb != 0 && nb != n) return failOp("scales and biases differ in count");
            if (p->channels() != 0 && (size_t)p->channels() != n) return failOp("the scale count does not fit the channels");
            return true;
        }
        case fb::OpType_PReLU: {
            const fb::PreluParams* p = op_->parameters_as_PreluParams();
            const size_t n = p->slopes() ? p->slopes()->size() : 0;
            if (n == 0) return failOp("has no slopes");
            if (p->slope_count() != 0 && (size_t)p->slope_count() != n) return failOp("the slope count does not fit its slopes");
            return true;
        }
        case fb::OpType_Eltwise: {
            const fb::EltwiseParams* p = op_->parameters_as_EltwiseParams();
            if (p->kind() > fb::EltwiseKind_SUB) return failOp("the element-wise kind is not supported");
            const size_t nc = p->coefficients() ? p->coefficients()->size() : 0;
            if (nc != 0 && nc != op_->inputs()->size()) return failOp("the coefficients do not fit the inputs");
            if (nc != 0 && p->kind() != fb::EltwiseKind_SUM) return failOp("coefficients are only read for sums");
            return true;
        }
        case fb::OpType_Permute: {
            const fb::PermuteParams* p = op_->parameters_as_PermuteParams();
            const size_t n = p->dims() ? p->dims()->size() : 0;
            if (n == 0 || n > (size_t)vtgraph::kMaxRank) return failOp("the permutation is empty or too long");
            std::set<int> seen;
            for (int32_t d : *p->dims())
                if (d < 0 || (size_t)d >= n || !seen.insert(d).second) return failOp("the dimensions are not a permutation");
            return true;
        }
        case fb::OpType_Reshape: {
            const fb::ReshapeParams* p = op_->parameters_as_ReshapeParams();
            const bool dims = p && p->dims() && p->dims()->size() > 0;
            if (!dims && op_->inputs()->size() < 2) return failOp("needs its dimensions or a shape input");
            if (dims && p->dims()->size() > (flatbuffers::uoffset_t)vtgraph::kMaxRank)
                return failOp("has more than " + std::to_string(vtgraph::kMaxRank) + " dimensions");
            if (p && !knownFormat(p->dims_format())) return failOp("the layout of its dimensions is not supported");
            return true;
        }
        case fb::OpType_Slice: {
            const fb::SliceParams* p = op_->parameters_as_SliceParams();
            if (p->points() && p->points()->size() > (flatbuffers::uoffset_t)kMaxWindow) return failOp("has too many parts");
            return true;
        }
        case fb::OpType_Squeeze:
        case fb::OpType_Unsqueeze: {
            const fb::AxesParams* p = op_->parameters_as_AxesParams();
            if (p && p->axes() && p->axes()->size() > (flatbuffers::uoffset_t)vtgraph::kMaxRank) return failOp("has too many axes");
            if (code == fb::OpType_Unsqueeze && !(p && p->axes() && p->axes()->size() > 0)) return failOp("needs axes");
            return true;
        }
        case fb::OpType_Interp: {
            const fb::ResizeParams* p = op_->parameters_as_ResizeParams();
            if (p->mode() != 1 && p->mode() != 2)
                return failOp("resize mode " + std::to_string(p->mode()) + " is not supported (only nearest 1 and bilinear 2)");
            if (p->output_w() < 0 || p->output_h() < 0 || p->output_w() > (1 << 20) || p->output_h() > (1 << 20))
                return failOp("the output size is out of range");
            if (!std::isfinite(p->scale_w()) || !std::isfinite(p->scale_h()) || p->scale_w() < 0 || p->scale_h() < 0)
                return failOp("the scales are out of range");
            if (p->coordinates() > fb::ResizeCoordinates_TensorflowCropAndResize) return failOp("the coordinate mode is not supported");
            return true;
        }
        case fb::OpType_Padding: {
            const fb::PadParams* p = op_->parameters_as_PadParams();
            if (p && p->mode() != fb::PadKind_CONSTANT) return failOp("only constant padding is supported");
            return true;
        }
        case fb::OpType_ConvertTensor: {
            const fb::ConvertParams* p = op_->parameters_as_ConvertParams();
            if (!knownFormat(p->source()) || !knownFormat(p->dest())) return failOp("the layouts are not supported");
            return true;
        }
        case fb::OpType_DetectionPostProcess: {
            const fb::DetectionParams* p = op_->parameters_as_DetectionParams();
            if (!p->center_size_scales() || p->center_size_scales()->size() != 4)
                return failOp("needs four box scales");
            for (float v : *p->center_size_scales())
                if (!(v > 0.0f && v < 1e6f)) return failOp("the box scales must be positive");
            if (!inWindow(p->max_detections(), 1) || !inWindow(p->max_classes_per_detection(), 1) ||
                p->detections_per_class() < 1 || p->detections_per_class() > (1 << 20) || p->classes() < 1 ||
                p->classes() > (1 << 20))
                return failOp("the detection counts are out of range");
            if (!(p->iou_threshold() >= 0.0f && p->iou_threshold() <= 1.0f) || !std::isfinite(p->score_threshold()))
                return failOp("the thresholds are out of range");
            return true;
        }
        case fb::OpType_Cast: {
            const fb::CastParams* p = op_->parameters_as_CastParams();
            const int t = p->to_type();
            if (t != fb::DataType_DT_FLOAT && t != fb::DataType_DT_INT32 && t != fb::DataType_DT_UINT8 &&
                t != fb::DataType_DT_INT8)
                return failOp("casts to element type " + std::to_string(t) + " are not supported");
            return true;
        }
        default: return true;
    }
}

bool Checker::checkParams(const OpRule& rule) {
    const fb::Parameters kind = op_->parameters_type();
    if (kind == fb::Parameters_NONE) {
        if (!rule.paramsOptional) return failOp("has no parameters");
        return true;
    }
    if (kind != rule.params) return failOp("carries parameters of the wrong kind (" + std::to_string((int)kind) + ")");
    if (!op_->parameters()) return failOp("its parameters are missing");
    return true;
}

bool Checker::run() {
    const auto* ops = net_->operators();
    if (!ops || ops->size() == 0) return fail("MNN net has no operators");
    if (ops->size() > kMaxOperators) return fail("MNN net has too many operators");
    if (net_->subgraphs() && net_->subgraphs()->size() > 0) return fail("MNN nets with subgraphs are not supported");
    const size_t named = net_->tensor_names() ? net_->tensor_names()->size() : 0;
    if (net_->tensor_count() < 0 || net_->tensor_count() > kMaxTensors || (int64_t)named > kMaxTensors)
        return fail("MNN net has an invalid tensor count");
    const size_t count = std::max(named, (size_t)net_->tensor_count());
    out_.names.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const flatbuffers::String* s = i < named ? net_->tensor_names()->Get((flatbuffers::uoffset_t)i) : nullptr;
        out_.names[i] = s && s->size() > 0 ? s->str() : "#" + std::to_string(i);
    }
    out_.producer.assign(count, -1);
    out_.readers.assign(count, 0);
    std::vector<bool> constant(count, false);
    for (index_ = 0; index_ < ops->size(); ++index_) {
        op_ = ops->Get((flatbuffers::uoffset_t)index_);
        const OpRule* rule = ruleOf(op_->code());
        if (!rule)
            return fail("MNN operator " + std::to_string(index_) + " \"" + shown(op_->name()) + "\" (code " +
                        std::to_string(op_->code()) + ") is not supported");
        const size_t nIn = op_->inputs() ? op_->inputs()->size() : 0;
        const size_t nOut = op_->outputs() ? op_->outputs()->size() : 0;
        if ((int)nIn < rule->minIn || nIn > (size_t)rule->maxIn)
            return failOp("has " + std::to_string(nIn) + " inputs");
        if ((int)nOut < rule->minOut || nOut > (size_t)rule->maxOut)
            return failOp("has " + std::to_string(nOut) + " outputs");
        for (size_t k = 0; k < nIn; ++k) {
            const int32_t t = op_->inputs()->Get((flatbuffers::uoffset_t)k);
            if (t < 0 || (size_t)t >= count) return failOp("input " + std::to_string(k) + " is tensor " + std::to_string(t) + " of " + std::to_string(count));
            if (out_.producer[t] < 0) return failOp("reads tensor " + std::to_string(t) + " before any operator writes it");
            ++out_.readers[t];
        }
        for (size_t k = 0; k < nOut; ++k) {
            const int32_t t = op_->outputs()->Get((flatbuffers::uoffset_t)k);
            if (t < 0 || (size_t)t >= count) return failOp("output " + std::to_string(k) + " is tensor " + std::to_string(t) + " of " + std::to_string(count));
            if (out_.producer[t] >= 0) return failOp("writes tensor " + std::to_string(t) + ", which operator " + std::to_string(out_.producer[t]) + " writes");
            out_.producer[t] = (int)index_;
            constant[t] = op_->code() == fb::OpType_Const;
        }
        if (!checkParams(*rule) || !checkOther(op_->code())) return false;
        if (op_->code() == fb::OpType_Input) out_.inputOps.push_back((int)index_);
    }
    op_ = nullptr;
    if (out_.inputOps.empty()) return fail("MNN net has no input");
    const auto* outNames = net_->output_names();
    if (outNames && outNames->size() > 0) {
        for (const flatbuffers::String* s : *outNames) {
            const std::string name = s ? s->str() : std::string();
            size_t t = 0;
            while (t < count && out_.names[t] != name) ++t;
            if (t == count) return fail("MNN net output \"" + shown(s) + "\" names no tensor");
            if (out_.producer[t] < 0) return fail("MNN net output \"" + shown(s) + "\" is never computed");
            out_.outputs.push_back((int)t);
        }
    } else {
        // Without a list: every computed tensor no operator reads.
        for (size_t t = 0; t < count; ++t) {
            if (out_.producer[t] < 0 || out_.readers[t] > 0 || constant[t]) continue;
            if (ops->Get((flatbuffers::uoffset_t)out_.producer[t])->code() == fb::OpType_Input) continue;
            out_.outputs.push_back((int)t);
        }
    }
    if (out_.outputs.empty()) return fail("MNN net has no output");
    std::set<std::string> seen;
    for (int i : out_.inputOps)
        if (!seen.insert(out_.names[ops->Get((flatbuffers::uoffset_t)i)->outputs()->Get(0)]).second)
            return fail("MNN net has two inputs of one name");
    for (int t : out_.outputs)
        if (!seen.insert(out_.names[t]).second)
            return fail("MNN net output \"" + out_.names[t].substr(0, 64) + "\" is listed twice or is an input");
    return true;
}

}  // namespace

const char* mnnOpName(int code) {
    const OpRule* r = ruleOf(code);
    return r ? r->name : nullptr;
}

std::string mnnOpLabel(const fb::Operator* op, size_t index) {
    const char* type = mnnOpName(op->code());
    std::string label = "MNN operator " + std::to_string(index);
    if (op->name() && op->name()->size() > 0) label += " \"" + shown(op->name()) + "\"";
    return label + " (" + (type ? std::string(type) : "code " + std::to_string(op->code())) + ")";
}

bool looksLikeMnn(const uint8_t* data, size_t size) {
    if (!data || size < 16 || size >= (size_t)FLATBUFFERS_MAX_BUFFER_SIZE) return false;
    // The root table, its vtable, and the net's operator list among its
    // fields.
    const uint32_t root = readU32(data);
    if (root % 4 != 0 || root < 8 || (size_t)root + 4 > size) return false;
    const int64_t vt = (int64_t)root - (int32_t)readU32(data + root);
    if (vt < 4 || vt % 2 != 0 || (size_t)vt + 4 > size) return false;
    const uint16_t vlen = (uint16_t)(data[vt] | data[vt + 1] << 8);
    if (vlen < 12 || vlen % 2 != 0 || (size_t)vt + vlen > size) return false;
    const uint16_t opsField = (uint16_t)(data[vt + 10] | data[vt + 11] << 8);
    if (opsField == 0) return false;
    // An ONNX file starts with the byte 0x08 too: there the whole structure
    // decides.
    if (data[0] != 0x08) return true;
    flatbuffers::Verifier::Options vo;
    vo.max_depth = 64;
    vo.max_tables = 1u << 22;
    flatbuffers::Verifier verifier(data, size, vo);
    return fb::VerifyNetBuffer(verifier);
}

bool checkMnn(const uint8_t* data, size_t size, MnnNet& out, std::string* error) {
    if (!data || size < 16 || size >= (size_t)FLATBUFFERS_MAX_BUFFER_SIZE) {
        if (error) *error = "MNN model of " + std::to_string(size) + " bytes is not a valid model file";
        return false;
    }
    flatbuffers::Verifier::Options vo;
    vo.max_depth = 64;
    vo.max_tables = 1u << 22;
    flatbuffers::Verifier verifier(data, size, vo);
    if (!fb::VerifyNetBuffer(verifier)) {
        if (error) *error = "MNN model is corrupt (structure check failed)";
        return false;
    }
    out = MnnNet();
    out.net = fb::GetNet(data);
    std::string why;
    Checker c(out.net, out, &why);
    if (!c.run()) {
        if (error) *error = why;
        return false;
    }
    return true;
}

}  // namespace rt
}  // namespace MNN
