// Reading an ONNX graph into executor tensors and operators, in stages:
//  - OnnxReader: the model's nodes, opset and constants (protobuf);
//  - OnnxImporter.cpp: the whole read (constants, inputs, every node's
//    operator and arity, the lowering of each node in order, the outputs)
//    and what the stages share: constants and operators added to the
//    executor and prepared at once, so shapes and constants are known while
//    reading;
//  - OnnxLayout.cpp: where each tensor lives (channel-plane, channel-last or
//    both) and the transposes between the forms;
//  - OnnxFusions.cpp: operator patterns read as one executor operator
//    (activations and batch norm folded into convolutions, HardSwish, SiLU);
//  - OnnxOperators.cpp: the table of operators read, each with the inputs
//    and outputs it takes and its lowering. Adding an operator is one entry
//    there (and its lowering function beside it).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OnnxGraph.h"
#include "OnnxReader.h"
#include "vtgraph/executor.h"

namespace MNN {
namespace rt {
namespace onnx {

// The executor names every stage of the import uses.
using vtgraph::AlignedBuffer;
using vtgraph::Attrs;
using vtgraph::DataType;
using vtgraph::Op;
using vtgraph::Shape;

extern const int kToNHWC[4];
extern const int kToNCHW[4];

// Where an ONNX tensor lives in the executor: its channel-plane form, its
// channel-last form (rank 4 only), or both.
struct Value {
    int nchw = -1;
    int nhwc = -1;
    // The convolution (executor node) whose output is this channel-last
    // form and nothing else yet: a following activation or batch norm may
    // be folded into it.
    int conv = -1;
    // Height and width are 1 at every input size (global pooling): both
    // forms hold the same bytes, so the channel-plane form is a reshape.
    bool unitSpatial = false;
};

// How many inputs and outputs an operator takes at the model's opset, as the
// importer reads them. At least `minIn` and at most `maxIn` inputs are
// listed, the first `needIn` of them named; an input past those may be an
// empty name (left out). Outputs likewise.
struct Arity {
    size_t minIn, maxIn, needIn;
    size_t minOut, maxOut, needOut;
};
constexpr size_t kAnyCount = SIZE_MAX;

// Takes minIn..maxIn inputs (the first needIn named) and at most maxOut
// outputs (the first needOut named, at least one listed).
constexpr Arity takes(size_t minIn, size_t maxIn, size_t needIn, size_t maxOut = 1, size_t needOut = 1) {
    return Arity{minIn, maxIn, needIn, needOut > 1 ? needOut : 1, maxOut, needOut};
}

class Importer;

// One operator the importer reads.
struct OperatorEntry {
    const char* name;
    Arity arity;
    // When the inputs and outputs depend on the opset: gives them, or false
    // when the operator is not read at that opset. Null: `arity` holds.
    bool (*arityAt)(int64_t opset, Arity& a);
    bool (*lower)(Importer& m);
};

class Importer {
public:
    explicit Importer(std::string* error);

    bool run(const uint8_t* data, size_t size, OnnxGraphModel::Graph& out, std::vector<TensorDesc>& inputs,
             std::vector<TensorDesc>& outputs);

private:
    // ----- the whole read (OnnxImporter.cpp)
    static void capture(void* self, const char* format, va_list args);
    bool fail(const std::string& why) {
        if (error_ && error_->empty()) *error_ = why;
        return false;
    }
    bool failNode(const std::string& why) {
        const std::string name = node_->name.empty() ? std::string() : " \"" + shown(node_->name) + "\"";
        return fail("ONNX node " + std::to_string(nodeIndex_) + name + " (" + shown(node_->opType) + "): " + why);
    }
    bool failUnsupported() {
        return fail("ONNX operator " + shown(node_->opType) + " (node " + std::to_string(nodeIndex_) + ") is not supported");
    }
    bool checkNode();
    bool lower();

    // ----- tensors and constants (OnnxImporter.cpp)
    vtgraph::Tensor& T(int id) { return ex_.tensors[id]; }
    int newTensor(vtgraph::DataType type, const std::string& name);
    int addConstant(Constant c, const std::string& name);
    int floatConstant(const vtgraph::Shape& dims, const std::vector<float>& v, const std::string& name);
    int intConstant(const std::vector<int64_t>& v, vtgraph::DataType type = vtgraph::kInt32, vtgraph::Shape dims = {});
    bool isStatic(int id) const { return id >= 0 && (ex_.tensors[id].modelConst || ex_.tensors[id].staticConst); }
    int rankOf(int id) const { return ex_.tensors[id].rank(); }
    // Integer and float values of a constant known at import.
    bool staticInts(int id, std::vector<int64_t>& v);
    bool staticFloats(int id, std::vector<float>& v);

    // ----- operators: added and prepared at once, so that shapes and
    // constants are known while reading (OnnxImporter.cpp).
    int emit(vtgraph::Op op, std::vector<int> ins, std::vector<vtgraph::DataType> outTypes, vtgraph::Attrs attrs,
             const std::string& outName, std::vector<int>* outs = nullptr);
    int emit1(vtgraph::Op op, std::vector<int> ins, vtgraph::DataType type, vtgraph::Attrs attrs = vtgraph::Attrs(),
              const std::string& name = "") {
        return emit(op, std::move(ins), {type}, std::move(attrs), name.empty() ? outName() : name);
    }
    std::string outName() const { return node_ && !node_->outputs.empty() ? node_->outputs[0] : std::string("tmp"); }

    // ----- layouts (OnnxLayout.cpp)
    int transpose(int id, const int* perm, int rank, const std::string& name);
    int permutedConstant(int id);
    Value& value(const std::string& name) { return values_[name]; }
    int nchw(const std::string& name);
    int nhwc(const std::string& name);
    bool hasOnlyNhwc(const std::string& name);
    int anyForm(const std::string& name);
    int onnxRank(const std::string& name);
    bool preferNhwc(const std::vector<std::string>& names);
    void setOutput(const std::string& name, int id, bool channelLast, int conv = -1);

    // ----- the node being read
    int consumers(const std::string& name) const {
        auto it = consumers_.find(name);
        return it == consumers_.end() ? 0 : it->second;
    }
    // Input and output `k` of the node; past the end of its list, an empty
    // name (as for one left out).
    const std::string& in(size_t k) const { return k < node_->inputs.size() ? node_->inputs[k] : noName_; }
    const std::string& out(size_t k) const { return k < node_->outputs.size() ? node_->outputs[k] : noName_; }

    // Integer and float attributes with defaults.
    int64_t attrI(const char* n, int64_t def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasI ? a->i : def;
    }
    float attrF(const char* n, float def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasF ? a->f : def;
    }
    std::string attrS(const char* n, const std::string& def) const {
        const Attr* a = node_->attr(n);
        return a && a->hasS ? a->s : def;
    }
    const std::vector<int64_t>* attrInts(const char* n) const {
        const Attr* a = node_->attr(n);
        return a && !a->ints.empty() ? &a->ints : nullptr;
    }

    // ----- operators read (OnnxOperators.cpp)
    static const std::vector<OperatorEntry>& operators();
    // The entry of an operator read at this opset, with its arity; null
    // when it is not read.
    static const OperatorEntry* operatorFor(const std::string& name, int64_t opset, Arity& a);
    bool lowerConstant();
    bool lowerIdentity();
    bool lowerConv(bool transposed);
    bool lowerBatchNorm();
    bool lowerActivation(vtgraph::Op op, vtgraph::Attrs attrs, int fusedAct, float lo, float hi);
    bool lowerClip();
    bool lowerBinary(vtgraph::Op op);
    bool lowerUnary(vtgraph::Op op, vtgraph::Attrs attrs = vtgraph::Attrs());
    bool lowerHardSigmoid();
    bool lowerLeakyRelu();
    bool lowerGelu();
    bool lowerPool();
    bool lowerResize();
    bool lowerConcat();
    bool lowerTranspose();
    bool lowerGemm();
    bool lowerMatMul();
    bool lowerSoftmax(bool log);
    bool lowerReshapeLike();
    bool lowerSqueeze(bool unsqueeze);
    bool lowerSlice();
    bool lowerGather();
    bool lowerPad();
    bool lowerReduce(vtgraph::Op op);
    bool lowerArgMax(vtgraph::Op op);
    bool lowerLstm();
    bool lowerSplit();
    bool lowerPrelu();
    bool lowerShape();
    bool lowerCast();
    bool lowerTile();
    bool lowerConstantOfShape();
    bool lowerExpand();
    bool lowerDepthToSpace();

    // ----- fusions (OnnxFusions.cpp)
    bool fuseActivation(const std::string& input, int act, float lo, float hi);
    bool foldBatchNorm(const std::string& input, const std::vector<float>& mul, const std::vector<float>& add);
    bool tryHardSwish();
    bool trySilu();

    vtgraph::Executor ex_;
    std::string* error_;
    std::map<std::string, Value> values_;
    std::map<std::string, std::string_view> initializers_;
    std::map<std::string, int> consumers_;
    std::map<std::string, size_t> producerOf_;  // ONNX tensor -> node index
    std::vector<OnnxNode> nodes_;
    const OnnxNode* node_ = nullptr;
    size_t nodeIndex_ = 0;
    const std::string noName_;
    int64_t opset_ = 1;
};

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
