// Fuzzes the MNN runtime's .mnn front-end through the runtime's public
// interface: arbitrary bytes as a model, one session, one inference on the
// session's inputs, every output read.
#include <cstddef>
#include <cstdint>
#include <memory>


#include "FuzzSession.h"
#include "MNN/Interpreter.hpp"

namespace {
constexpr size_t kMaxRunBytes = size_t(4) << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only what the runtime takes for a FlatBuffers net: the other formats
    // have targets of their own.
    if (size < 16 || data[0] == 0x08 || (size >= 8 && data[0] == 'V' && data[1] == 'T')) return 0;
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(data, size));
    if (!net) return 0;
    vtfuzz::runSession(*net, kMaxRunBytes, false);
    return 0;
}
