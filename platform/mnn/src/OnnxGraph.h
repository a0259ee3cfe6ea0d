// ONNX models on the graph executor. Once the model has passed the checks
// of checkOnnxModel (structure, definitions, attributes, size caps), its graph is
// read into executor tensors and operators, once per model; each session
// makes its own executor from them and prepares it for its input sizes.
//
// Layout: ONNX activations are channel-plane (NCHW), the executor's spatial
// operators channel-last (NHWC). Each ONNX tensor of rank 4 may exist in
// either form or both; operators with spatial dimensions take and give the
// channel-last form, element-wise operators, concatenations and the like
// work in whichever form their inputs have, and everything that reads
// dimensions by position (reshapes, slices, shapes, gathers, products)
// takes the channel-plane form. Transposes are placed only where a form is
// needed and missing: at the graph's inputs and outputs, and where a
// channel-plane operator reads a channel-last result or the reverse.
// Constants are converted while reading (filters to [out, kh, kw, in],
// per-channel constants to channel-last) and BatchNormalization is folded
// into the convolution before it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Model.h"
#include "vtgraph/executor.h"

namespace MNN {
namespace rt {

class OnnxGraphModel : public Model {
public:
    // Checks and reads the model; false with one reason (naming the node
    // and operator) when it is malformed or uses what the executor lacks.
    bool load(const uint8_t* data, size_t size, std::string* error);

    std::unique_ptr<Runner> makeRunner(int threads) const override;

    struct NodeDesc {
        vtgraph::Op op = vtgraph::Op::kCount;
        std::string name;
        int index = 0;  // ONNX node number
        std::vector<int> inputs, outputs;
        vtgraph::Attrs attrs;
    };
    // The executor graph every session is made from. Constants point into
    // `storage`, which sessions share (read only).
    struct Graph {
        std::vector<vtgraph::Tensor> tensors;
        std::vector<NodeDesc> nodes;
        std::vector<int> inputs, outputs;
        std::vector<std::unique_ptr<vtgraph::AlignedBuffer>> storage;
    };
    const Graph& graph() const { return graph_; }

private:
    Graph graph_;
};

// The graph sessions are made from, out of an executor a front-end filled
// and prepared: model constants move into shared storage (the executor keeps
// views of them). Used by every front-end on the executor.
void exportGraph(vtgraph::Executor& ex, OnnxGraphModel::Graph& out);

// A runner (one executor per session) on such a graph.
std::unique_ptr<Runner> makeGraphRunner(const OnnxGraphModel::Graph& graph, int threads);

}  // namespace rt
}  // namespace MNN
