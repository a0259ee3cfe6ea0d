// MNN model files (.mnn) on the graph executor. Once the file has passed
// the checks of checkMnn, its operators are read into executor tensors and
// operators, once per model; each session makes its own executor from them
// (as for ONNX models).
//
// Layout: an MNN tensor is NCHW, NC4HW4 (the same dimensions, channels
// packed in memory) or NHWC; its dimensions are read in that order by every
// operator that reads dimensions by position. The executor's spatial
// operators are channel-last, so a 4-D NCHW or NC4HW4 tensor may exist in
// its own order, channel-last, or both, and a transpose is placed only where
// a form is needed and missing; an NHWC tensor is channel-last already, and
// a ConvertTensor between the two costs nothing where the form it gives
// exists. Session tensors are channel-plane: 4-D NHWC inputs and outputs
// are transposed at the boundary.
#pragma once

#include <memory>
#include <string>

#include "Model.h"
#include "OnnxGraph.h"

namespace MNN {
namespace rt {

class MnnGraphModel : public Model {
public:
    // Checks and reads the file; false with one reason (naming the operator
    // and its index) when it is malformed or uses what the executor lacks.
    bool load(const uint8_t* data, size_t size, std::string* error);

    std::unique_ptr<Runner> makeRunner(int threads) const override;

private:
    OnnxGraphModel::Graph graph_;
};

}  // namespace rt
}  // namespace MNN
