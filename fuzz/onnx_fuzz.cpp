// Fuzzes the MNN runtime's ONNX front-end through the runtime's public
// interface (whatever builds the network behind it): arbitrary bytes as a
// model, one session, one inference on the session's inputs, every output
// read.
#include <opencv2/core/utils/logger.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzSession.h"
#include "MNN/Interpreter.hpp"

namespace {
// Sessions whose inputs or outputs exceed this are not run: they only make
// the fuzzer slow, the checks that matter come before.
constexpr size_t kMaxRunBytes = size_t(16) << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only what the runtime takes for ONNX (its first byte, the IR version
    // tag): the Caffe bundles have a target of their own.
    if (size == 0 || data[0] != 0x08) return 0;
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(data, size));
    if (!net) return 0;
    vtfuzz::runSession(*net, kMaxRunBytes, false);
    return 0;
}
