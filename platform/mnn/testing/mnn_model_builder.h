// Writes small .mnn nets in tests: tensors by name, operators in order, each
// with its parameter table, serialised with the runtime's own schema.
// Nothing here checks the net, so malformed files are as easy to state as
// valid ones.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mnn_model_generated.h"

namespace vtmnn_test {

namespace fb = vtmnn::fb;

class NetBuilder {
public:
    using Params = std::pair<fb::Parameters, flatbuffers::Offset<void>>;

    flatbuffers::FlatBufferBuilder b;

    // The tensor of this name, added on first use.
    int t(const std::string& name) {
        for (size_t k = 0; k < names_.size(); ++k)
            if (names_[k] == name) return (int)k;
        names_.push_back(name);
        return (int)names_.size() - 1;
    }

    void op(int code, const std::string& name, const std::vector<int>& ins, const std::vector<int>& outs,
            Params params = {fb::Parameters_NONE, 0}) {
        auto n = b.CreateString(name);
        auto i = b.CreateVector(ins);
        auto o = b.CreateVector(outs);
        fb::OperatorBuilder ob(b);
        ob.add_inputs(i);
        ob.add_outputs(o);
        ob.add_name(n);
        ob.add_code(code);
        if (params.first != fb::Parameters_NONE) {
            ob.add_parameters_type(params.first);
            ob.add_parameters(params.second);
        }
        ops_.push_back(ob.Finish());
    }

    // ----- operators with their parameters
    void input(const std::string& name, const std::vector<int>& dims, fb::DataFormat format = fb::DataFormat_NC4HW4,
               fb::DataType type = fb::DataType_DT_FLOAT) {
        auto p = fb::CreateInputParamsDirect(b, &dims, type, format);
        op(fb::OpType_Input, name, {}, {t(name)}, {fb::Parameters_InputParams, p.Union()});
    }
    void constant(const std::string& name, const std::vector<int>& dims, const std::vector<float>& v,
                  fb::DataFormat format = fb::DataFormat_NCHW) {
        auto p = fb::CreateConstantBlobDirect(b, &dims, format, fb::DataType_DT_FLOAT, nullptr, nullptr, nullptr,
                                              nullptr, &v);
        op(fb::OpType_Const, name, {}, {t(name)}, {fb::Parameters_ConstantBlob, p.Union()});
    }
    void intConstant(const std::string& name, const std::vector<int>& dims, const std::vector<int>& v) {
        auto p = fb::CreateConstantBlobDirect(b, &dims, fb::DataFormat_NCHW, fb::DataType_DT_INT32, nullptr,
                                              nullptr, &v);
        op(fb::OpType_Const, name, {}, {t(name)}, {fb::Parameters_ConstantBlob, p.Union()});
    }
    // A convolution window: kernel, stride, padding, group, channels.
    struct Window {
        int kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1, group = 1, outputs = 1, inputs = 0;
        bool relu = false, relu6 = false;
        fb::PadMode mode = fb::PadMode_CAFFE;
        std::vector<int> pads;      // top, left, bottom, right
        std::vector<int> outPads;   // deconvolutions
    };
    Params convParams(const Window& w, const std::vector<float>& weights, const std::vector<float>& bias,
                      bool quantised = false) {
        auto window = fb::CreateConvWindowDirect(b, w.pw, w.ph, w.kw, w.kh, w.sw, w.sh, w.dw, w.dh, w.mode, w.group,
                                                 w.outputs, w.inputs, w.relu, w.relu6,
                                                 w.pads.empty() ? nullptr : &w.pads,
                                                 w.outPads.empty() ? nullptr : &w.outPads);
        flatbuffers::Offset<fb::Unread> quant = quantised ? fb::CreateUnread(b) : 0;
        auto p = fb::CreateConvParamsDirect(b, window, &weights, bias.empty() ? nullptr : &bias, quant);
        return {fb::Parameters_ConvParams, p.Union()};
    }
    void conv(const std::string& out, const std::string& in, const Window& w, const std::vector<float>& weights,
              const std::vector<float>& bias = {}, int code = fb::OpType_Convolution) {
        op(code, out, {t(in)}, {t(out)}, convParams(w, weights, bias));
    }
    Params axis(int a) { return {fb::Parameters_AxisParams, fb::CreateAxisParams(b, a).Union()}; }
    Params eltwise(fb::EltwiseKind kind, const std::vector<float>& coeff = {}) {
        return {fb::Parameters_EltwiseParams,
                fb::CreateEltwiseParamsDirect(b, kind, coeff.empty() ? nullptr : &coeff).Union()};
    }
    Params binary(int operation, int activation = 0) {
        return {fb::Parameters_BinaryParams,
                fb::CreateBinaryParams(b, operation, fb::DataType_DT_FLOAT, activation).Union()};
    }
    Params unary(int operation) { return {fb::Parameters_UnaryParams, fb::CreateUnaryParams(b, operation).Union()}; }
    Params permute(const std::vector<int>& dims) {
        return {fb::Parameters_PermuteParams, fb::CreatePermuteParamsDirect(b, &dims).Union()};
    }
    Params reshape(const std::vector<int>& dims, fb::DataFormat format = fb::DataFormat_NCHW) {
        return {fb::Parameters_ReshapeParams,
                fb::CreateReshapeParamsDirect(b, dims.empty() ? nullptr : &dims, format).Union()};
    }
    Params convert(fb::DataFormat from, fb::DataFormat to) {
        return {fb::Parameters_ConvertParams, fb::CreateConvertParams(b, from, to).Union()};
    }
    Params resize(int mode, float scaleW, float scaleH, int outW = 0, int outH = 0,
                  fb::ResizeCoordinates coords = fb::ResizeCoordinates_NotSet, bool alignCorners = false) {
        return {fb::Parameters_ResizeParams, fb::CreateResizeParams(b, scaleW, scaleH, outW, outH, mode, alignCorners,
                                                                    false, coords)
                                                 .Union()};
    }
    Params slice(int axis, const std::vector<int>& points, fb::NetSource source = fb::NetSource_CAFFE) {
        return {fb::Parameters_SliceParams, fb::CreateSliceParamsDirect(b, axis, &points, source).Union()};
    }
    Params scale(const std::vector<float>& s, const std::vector<float>& bias) {
        return {fb::Parameters_ScaleParams,
                fb::CreateScaleParamsDirect(b, (int)s.size(), &s, bias.empty() ? nullptr : &bias).Union()};
    }
    Params prelu(const std::vector<float>& slopes) {
        return {fb::Parameters_PreluParams, fb::CreatePreluParamsDirect(b, (int)slopes.size(), &slopes).Union()};
    }
    Params dense(int outputs, const std::vector<float>& w, const std::vector<float>& bias) {
        return {fb::Parameters_DenseParams,
                fb::CreateDenseParamsDirect(b, outputs, bias.empty() ? 0 : 1, (int)w.size(), &w, &bias, 1).Union()};
    }
    struct Pool {
        int kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0;
        bool global = false, ceil = false;
        fb::PoolKind kind = fb::PoolKind_MAXPOOL;
        fb::PoolPadType padType = fb::PoolPadType_CAFFE;
        fb::AverageCount count = fb::AverageCount_DEFAULT;
    };
    Params pool(const Pool& p) {
        return {fb::Parameters_PoolParams,
                fb::CreatePoolParams(b, p.pw, p.ph, p.global, p.kw, p.kh, p.sw, p.sh, p.kind, p.padType,
                                     fb::DataType_DT_FLOAT, p.ceil, 0, p.count)
                    .Union()};
    }

    // The file. Output names are written when given (otherwise the net's
    // outputs are the tensors no operator reads).
    std::string finish(const std::vector<std::string>& outputNames = {}) {
        std::vector<flatbuffers::Offset<flatbuffers::String>> names, outs;
        for (const auto& n : names_) names.push_back(b.CreateString(n));
        for (const auto& n : outputNames) outs.push_back(b.CreateString(n));
        auto opv = b.CreateVector(ops_);
        auto nv = b.CreateVector(names);
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> ov = 0;
        if (!outs.empty()) ov = b.CreateVector(outs);
        fb::NetBuilder nb(b);
        nb.add_operators(opv);
        nb.add_tensor_names(nv);
        if (!outs.empty()) nb.add_output_names(ov);
        nb.add_source(source);
        nb.add_tensor_count(tensorCount >= 0 ? tensorCount : (int)names_.size());
        b.Finish(nb.Finish());
        return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
    }

    fb::NetSource source = fb::NetSource_ONNX;
    int tensorCount = -1;  // -1: the number of names

private:
    std::vector<std::string> names_;
    std::vector<flatbuffers::Offset<fb::Operator>> ops_;
};

}  // namespace vtmnn_test
