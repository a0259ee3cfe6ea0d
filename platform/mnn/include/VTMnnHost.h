// Host-only helpers of the MNN stand-in runtime, for diagnostics and
// benchmarks (not part of the runtime's interface on a device).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Vantrel {

// The ONNX bytes the runtime hands to OpenCV's importer for a model and the
// given input dimensions (model input order; missing entries keep the
// declared ones). Empty when the runtime refuses the model.
std::string mnnHostRewrittenOnnx(const void* data, size_t size, const std::vector<std::vector<int>>& inputDims);

// The executor operators an ONNX model is read into, as "NAME count" lines
// in first-use order (for example how many TRANSPOSE the layout needs).
// Empty when the runtime refuses the model.
std::string mnnHostExecutorOps(const void* data, size_t size);

}  // namespace Vantrel
