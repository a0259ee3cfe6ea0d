// The whole read of an ONNX graph into executor tensors and operators (run),
// the check of every node's operator and arity, and the constants and
// operators the stages add to the executor.
#include "OnnxImporter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "MNN/Interpreter.hpp"

namespace MNN {
namespace rt {
namespace onnx {

Importer::Importer(std::string* error) : error_(error) {
    ex_.options.useXnnpack = false;
    ex_.options.reporter = vtgraph::Reporter(&Importer::capture, this, "MNN");
}

void Importer::capture(void* self, const char* format, va_list args) {
    char buf[600];
    std::vsnprintf(buf, sizeof buf, format, args);
    auto* me = static_cast<Importer*>(self);
    if (me->error_ && me->error_->empty()) *me->error_ = buf;
}

int Importer::newTensor(DataType type, const std::string& name) {
    vtgraph::Tensor t;
    t.type = type;
    t.name = name;
    return ex_.addTensor(std::move(t));
}

int Importer::addConstant(Constant c, const std::string& name) {
    vtgraph::Tensor t;
    t.type = c.type;
    t.name = name;
    t.shape = c.dims;
    t.bytes = c.count() * vtgraph::typeSize(c.type);
    t.modelConst = t.isConst = t.shaped = true;
    t.slack = true;
    t.owned = std::move(*c.data);
    t.setData(t.owned.data());
    return ex_.addTensor(std::move(t));
}

int Importer::floatConstant(const Shape& dims, const std::vector<float>& v, const std::string& name) {
    Constant c;
    c.type = vtgraph::kFloat32;
    c.dims = dims;
    c.data.reset(new AlignedBuffer());
    if (!c.data->allocate(v.size() * 4)) return -1;
    if (!v.empty()) std::memcpy(c.data->data(), v.data(), v.size() * 4);
    return addConstant(std::move(c), name);
}

int Importer::intConstant(const std::vector<int64_t>& v, DataType type, Shape dims) {
    Constant c;
    c.type = type;
    c.dims = dims.empty() ? Shape{(int)v.size()} : dims;
    c.data.reset(new AlignedBuffer());
    const size_t es = vtgraph::typeSize(type);
    if (!c.data->allocate(v.size() * es)) return -1;
    for (size_t k = 0; k < v.size(); ++k) {
        if (type == vtgraph::kInt64) {
            std::memcpy(c.data->data() + k * 8, &v[k], 8);
        } else {
            int32_t x = (int32_t)std::max<int64_t>(std::min<int64_t>(v[k], INT32_MAX), INT32_MIN);
            std::memcpy(c.data->data() + k * 4, &x, 4);
        }
    }
    return addConstant(std::move(c), "const");
}

// Integer values of a constant known at import.
bool Importer::staticInts(int id, std::vector<int64_t>& v) {
    if (!isStatic(id)) return false;
    const vtgraph::Tensor& t = T(id);
    v.clear();
    const size_t n = t.count();
    if (t.type == vtgraph::kInt64) {
        for (size_t k = 0; k < n; ++k) v.push_back(t.data<int64_t>()[k]);
    } else if (t.type == vtgraph::kInt32) {
        for (size_t k = 0; k < n; ++k) v.push_back(t.data<int32_t>()[k]);
    } else {
        return false;
    }
    return true;
}

bool Importer::staticFloats(int id, std::vector<float>& v) {
    if (!isStatic(id)) return false;
    const vtgraph::Tensor& t = T(id);
    v.clear();
    const size_t n = t.count();
    if (t.type == vtgraph::kFloat32) {
        v.assign(t.data<float>(), t.data<float>() + n);
    } else if (t.type == vtgraph::kFloat16) {
        for (size_t k = 0; k < n; ++k) v.push_back(vtgraph::halfToFloat(t.data<uint16_t>()[k]));
    } else if (t.type == vtgraph::kInt64 || t.type == vtgraph::kInt32) {
        std::vector<int64_t> iv;
        staticInts(id, iv);
        for (int64_t x : iv) v.push_back((float)x);
    } else {
        return false;
    }
    return true;
}

int Importer::emit(Op op, std::vector<int> ins, std::vector<DataType> outTypes, Attrs attrs, const std::string& outName,
                   std::vector<int>* outs) {
    std::vector<int> o;
    for (size_t k = 0; k < outTypes.size(); ++k)
        o.push_back(newTensor(outTypes[k], outTypes.size() == 1 ? outName : outName + ":" + std::to_string(k)));
    const int idx = ex_.addNode(op, node_ ? node_->opType : std::string("graph"), nodeIndex_, std::move(ins), o,
                                std::move(attrs));
    if (!ex_.prepareNode((size_t)idx)) return -1;
    if (outs) *outs = o;
    return o.empty() ? -1 : o[0];
}

// The node's operator is one the importer reads, with as many inputs and
// outputs as it takes: every input and output the lowering reads is then in
// the node's lists.
bool Importer::checkNode() {
    const OnnxNode& n = *node_;
    const std::string& t = n.opType;
    if (!n.domain.empty() && n.domain != "ai.onnx")
        return failNode("the domain " + shown(n.domain) + " is not supported");
    Arity a;
    if (!operatorFor(t, opset_, a)) return failUnsupported();
    auto range = [](size_t lo, size_t hi) {
        if (lo == hi) return std::to_string(lo);
        if (hi == kAnyCount) return std::to_string(lo) + " or more";
        return std::to_string(lo) + " to " + std::to_string(hi);
    };
    auto count = [](size_t k, const char* what) { return std::to_string(k) + " " + what + (k == 1 ? "" : "s"); };
    if (n.inputs.size() < a.minIn || n.inputs.size() > a.maxIn)
        return failNode("has " + count(n.inputs.size(), "input") + ", the operator takes " + range(a.minIn, a.maxIn));
    if (n.outputs.size() < a.minOut || n.outputs.size() > a.maxOut)
        return failNode("has " + count(n.outputs.size(), "output") + ", the operator gives " + range(a.minOut, a.maxOut));
    for (size_t k = 0; k < a.needIn; ++k)
        if (n.inputs[k].empty()) return failNode("input " + std::to_string(k) + " is left out, the operator needs it");
    for (size_t k = 0; k < a.needOut; ++k)
        if (n.outputs[k].empty()) return failNode("output " + std::to_string(k) + " is left out, the operator gives it");
    return true;
}

// One ONNX node.
bool Importer::lower() {
    const OnnxNode& n = *node_;
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!n.inputs[k].empty() && !values_.count(n.inputs[k])) return failNode("reads a tensor defined nowhere before it");
    Arity a;
    const OperatorEntry* op = operatorFor(n.opType, opset_, a);
    if (!op) return failUnsupported();
    return op->lower(*this);
}

bool Importer::run(const uint8_t* data, size_t size, OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs,
                   std::vector<TensorDesc>& outputs) {
    ModelProto model;
    {
        std::string why;
        if (!readModel(data, size, model, why)) return fail(why);
    }
    opset_ = model.opset;
    nodes_ = std::move(model.nodes);
    initializers_ = std::move(model.initializers);
    // Initializers, then the graph inputs that are not initializers.
    for (const auto& kv : initializers_) {
        Constant c;
        std::string why;
        if (!decodeTensor(kv.second, c, why)) return fail("ONNX initializer " + kv.first + ": " + why);
        setOutput(kv.first, addConstant(std::move(c), kv.first), false);
    }
    for (const TensorDesc& d : inputs) {
        DataType type = d.type == uint8Type() ? vtgraph::kUInt8 : d.type == int32Type() ? vtgraph::kInt32 : vtgraph::kFloat32;
        const int id = newTensor(type, d.name);
        vtgraph::Tensor& t = T(id);
        for (size_t k = 0; k < d.dims.size(); ++k)
            t.shape.push_back(d.dims[k] > 0 ? d.dims[k] : (k == 0 ? 1 : Interpreter::kDefaultOpenDimension));
        if (!vtgraph::byteSize(t.shape, t.type, &t.bytes)) return fail("ONNX graph input " + d.name + " is too large");
        t.isInput = t.shaped = true;
        ex_.inputs.push_back(id);
        setOutput(d.name, id, false);
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
        for (const auto& i : nodes_[k].inputs)
            if (!i.empty()) ++consumers_[i];
        for (const auto& o : nodes_[k].outputs)
            if (!o.empty()) producerOf_[o] = k;
    }
    for (const TensorDesc& d : outputs) ++consumers_[d.name];
    // Every node's operator and arity before any is lowered: a lowering
    // looks at other nodes too (patterns of several operators).
    for (size_t k = 0; k < nodes_.size(); ++k) {
        nodeIndex_ = k;
        node_ = &nodes_[k];
        if (!checkNode()) return false;
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
        nodeIndex_ = k;
        node_ = &nodes_[k];
        if (!lower()) return fail("ONNX node " + std::to_string(k) + " (" + node_->opType + ") could not be read");
    }
    node_ = nullptr;
    // Outputs in channel-plane form, in the element types sessions hold.
    for (TensorDesc& d : outputs) {
        if (!values_.count(d.name)) return fail("ONNX graph output " + d.name + " is never computed");
        int id = nchw(d.name);
        if (id < 0) return false;
        const DataType t = T(id).type;
        DataType want = t;
        if (t == vtgraph::kInt64 || t == vtgraph::kInt16 || t == vtgraph::kInt8 || t == vtgraph::kBool) want = vtgraph::kInt32;
        if (t == vtgraph::kFloat16) want = vtgraph::kFloat32;
        // A tensor of its own for each output (a copy when an output is an
        // input or another output).
        if (want != t || T(id).isInput || std::find(ex_.outputs.begin(), ex_.outputs.end(), id) != ex_.outputs.end())
            id = emit1(Op::kCast, {id}, want, Attrs(), d.name);
        if (id < 0) return false;
        T(id).name = d.name;
        d.type = want == vtgraph::kUInt8 ? uint8Type() : want == vtgraph::kInt32 ? int32Type() : floatType();
        ex_.outputs.push_back(id);
    }
    exportGraph(ex_, out);
    return true;
}

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
