#include "OnnxGraph.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "OnnxCheck.h"
#include "OnnxImporter.h"
#include "RuntimeLog.h"
#include "TensorAccess.h"

namespace MNN {
namespace rt {

namespace {

vtgraph::DataType executorTypeOf(ElementType t) {
    if (t == uint8Type()) return vtgraph::kUInt8;
    if (t == int32Type()) return vtgraph::kInt32;
    return vtgraph::kFloat32;
}

ElementType elementTypeOf(vtgraph::DataType t) {
    if (t == vtgraph::kUInt8) return uint8Type();
    if (t == vtgraph::kInt32) return int32Type();
    return floatType();
}

class GraphRunner : public Runner {
public:
    GraphRunner(const OnnxGraphModel::Graph& g, int threads) {
        exec_.options.threads = std::max(1, threads);
        exec_.options.reporter = vtgraph::Reporter(&GraphRunner::capture, this, "MNN");
        for (const vtgraph::Tensor& t : g.tensors) {
            vtgraph::Tensor c;
            c.name = t.name;
            c.type = t.type;
            c.quant = t.quant;
            c.shape = t.shape;
            c.bytes = t.bytes;
            c.modelConst = t.modelConst;
            c.slack = t.slack;
            c.setData(t.data<void>());
            exec_.addTensor(std::move(c));
        }
        for (const auto& n : g.nodes) exec_.addNode(n.op, n.name, n.index, n.inputs, n.outputs, n.attrs);
        exec_.inputs = g.inputs;
        exec_.outputs = g.outputs;
        finalized_ = exec_.finalize();
        if (!finalized_) finalizeError_ = lastError_;
    }

    bool prepare(const std::vector<std::vector<int>>& dims, std::vector<std::vector<int>>& outDims,
                 std::vector<ElementType>& outTypes, std::string* error) override {
        if (!finalized_) {
            *error = finalizeError_;
            return false;
        }
        if (dims.size() != exec_.inputs.size()) {
            *error = "wrong number of input sizes";
            return false;
        }
        lastError_.clear();
        std::vector<vtgraph::Shape> previous;
        for (int id : exec_.inputs) previous.push_back(exec_.tensors[id].shape);
        bool ok = true;
        for (size_t i = 0; i < dims.size() && ok; ++i) ok = exec_.resizeInput(i, dims[i]);
        ok = ok && exec_.prepare() && exec_.allocate();
        if (!ok) {
            *error = lastError_.empty() ? std::string("the model cannot run at these sizes") : lastError_;
            // Back to the sizes that worked.
            for (size_t i = 0; i < previous.size(); ++i) exec_.resizeInput(i, previous[i]);
            if (ready_) ready_ = exec_.prepare() && exec_.allocate();
            return false;
        }
        ready_ = true;
        outDims.clear();
        outTypes.clear();
        for (int id : exec_.outputs) {
            outDims.push_back(exec_.tensors[id].shape);
            outTypes.push_back(elementTypeOf(exec_.tensors[id].type));
        }
        return true;
    }

    ErrorCode run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (!ready_ || inputs.size() != exec_.inputs.size() || outputs.size() != exec_.outputs.size()) return NO_EXECUTION;
        // One input whose readers take its address when they run (the layout
        // transpose of an image input) is read from the session tensor
        // itself: one copy of the frame less.
        int borrowed = -1;
        for (size_t i = 0; i < inputs.size(); ++i) {
            vtgraph::Tensor& t = exec_.tensors[exec_.inputs[i]];
            if (inputs[i]->size() != t.bytes || inputs[i]->shape() != t.shape ||
                executorTypeOf(inputs[i]->getType()) != t.type)
                return INPUT_DATA_ERROR;
            if (borrowed < 0 && t.bytes && exec_.inputBorrowable(i)) {
                borrowed = (int)i;
                continue;
            }
            if (t.bytes) std::memcpy(t.data<void>(), inputs[i]->host<uint8_t>(), t.bytes);
        }
        lastError_.clear();
        const bool ran = borrowed >= 0 ? exec_.invokeWithInput((size_t)borrowed, inputs[borrowed]->host<uint8_t>())
                                       : exec_.invoke();
        if (!ran) {
            logError("runSession failed: %s", lastError_.c_str());
            return NO_EXECUTION;
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const vtgraph::Tensor& t = exec_.tensors[exec_.outputs[i]];
            Tensor& o = *outputs[i];
            const ElementType type = elementTypeOf(t.type);
            // An output in the executor's own memory is shown where it lies
            // (the session bound its tensor there when it prepared).
            if (void* mem = outputMemory(i)) {
                if (o.host<void>() != mem || o.size() != t.bytes) TensorAccess::show(o, mem, t.shape, type);
                if (o.size() != t.bytes) return NO_EXECUTION;
                continue;
            }
            if (o.shape() != t.shape || o.getType() != type || !o.host<uint8_t>()) {
                if (!TensorAccess::reshape(o, t.shape, type)) return OUT_OF_MEMORY;
            }
            if (o.size() != t.bytes) return NO_EXECUTION;
            if (t.bytes) std::memcpy(o.host<uint8_t>(), t.data<void>(), t.bytes);
        }
        return NO_ERROR;
    }

    void* outputMemory(size_t index) const override {
        if (!ready_ || index >= exec_.outputs.size()) return nullptr;
        const vtgraph::Tensor& t = exec_.tensors[exec_.outputs[index]];
        // Element types the session tensors cannot show are copied.
        if (executorTypeOf(elementTypeOf(t.type)) != t.type) return nullptr;
        return const_cast<void*>(exec_.outputMemory(index));
    }

private:
    static void capture(void* self, const char* format, va_list args) {
        char buf[600];
        std::vsnprintf(buf, sizeof buf, format, args);
        auto* me = static_cast<GraphRunner*>(self);
        if (me->lastError_.empty()) me->lastError_ = buf;
    }

    vtgraph::Executor exec_;
    bool finalized_ = false, ready_ = false;
    std::string lastError_, finalizeError_;
};

}  // namespace

void exportGraph(vtgraph::Executor& ex, OnnxGraphModel::Graph& out) {
    // Model constants move into shared storage, everything computed is left
    // to each session's prepare.
    for (vtgraph::Tensor& t : ex.tensors) {
        vtgraph::Tensor c;
        c.name = t.name;
        c.type = t.type;
        c.quant = t.quant;
        if (t.modelConst) {
            c.shape = t.shape;
            c.bytes = t.bytes;
            c.modelConst = c.isConst = c.shaped = c.slack = true;
            out.storage.emplace_back(new vtgraph::AlignedBuffer(std::move(t.owned)));
            c.setData(out.storage.back()->data());
        } else if (t.isInput) {
            c.shape = t.shape;
            c.bytes = t.bytes;
        }
        out.tensors.push_back(std::move(c));
    }
    for (const vtgraph::Node& n : ex.nodes) {
        OnnxGraphModel::NodeDesc d;
        d.op = n.op;
        d.name = n.name;
        d.index = n.index;
        d.inputs = n.graphInputs;
        d.outputs = n.outputs;
        d.attrs = n.attrs;
        out.nodes.push_back(std::move(d));
    }
    out.inputs = ex.inputs;
    out.outputs = ex.outputs;
}

std::unique_ptr<Runner> makeGraphRunner(const OnnxGraphModel::Graph& graph, int threads) {
    return std::make_unique<GraphRunner>(graph, threads);
}

bool OnnxGraphModel::load(const uint8_t* data, size_t size, std::string* error) {
    formatName_ = "ONNX";
    // Every check of the format first: nothing is read into the executor
    // before every node input is defined and every attribute checked.
    if (!checkOnnxModel(data, size, inputs_, outputs_, error)) return false;
    for (const TensorDesc& d : inputs_)
        if (d.dims.empty()) {
            if (error) *error = "ONNX graph input " + d.name + " has no dimensions";
            return false;
        }
    std::string why;
    onnx::Importer importer(&why);
    graph_ = Graph();
    if (!importer.run(data, size, graph_, inputs_, outputs_)) {
        if (error) *error = why.empty() ? std::string("ONNX graph could not be read") : why;
        return false;
    }
    return true;
}

std::unique_ptr<Runner> OnnxGraphModel::makeRunner(int threads) const { return makeGraphRunner(graph_, threads); }

}  // namespace rt
}  // namespace MNN
