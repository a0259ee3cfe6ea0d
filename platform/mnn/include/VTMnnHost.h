// Host-only helpers of the MNN stand-in runtime, for diagnostics and
// benchmarks (not part of the runtime's interface on a device).
#pragma once

#include <cstddef>
#include <string>

namespace Vantrel {

// The executor operators an ONNX model is read into, as "NAME count" lines
// in first-use order (for example how many TRANSPOSE the layout needs).
// Empty when the runtime refuses the model.
std::string mnnHostExecutorOps(const void* data, size_t size);

}  // namespace Vantrel
