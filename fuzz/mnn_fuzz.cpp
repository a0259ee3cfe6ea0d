// Fuzzes the MNN runtime's .mnn front-end through the runtime's public
// interface: arbitrary bytes as a model, one session, one inference on the
// session's inputs, every output read.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"

namespace {
// Sessions whose inputs or outputs exceed this are not run: they only make
// the fuzzer slow, the checks that matter come before.
constexpr size_t kMaxRunBytes = size_t(4) << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only what the runtime takes for a FlatBuffers net: the other formats
    // have targets of their own.
    if (size < 16 || data[0] == 0x08 || (size >= 8 && data[0] == 'V' && data[1] == 'T')) return 0;
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(data, size));
    if (!net) return 0;
    MNN::ScheduleConfig config;
    config.numThread = 1;
    MNN::Session* session = net->createSession(config);
    if (!session) return 0;
    for (const auto& in : net->getSessionInputAll(session)) {
        MNN::Tensor* t = in.second;
        if (t->size() > kMaxRunBytes) return 0;
        if (unsigned char* p = t->host<unsigned char>())
            for (size_t k = 0; k < t->size(); ++k) p[k] = (unsigned char)(k * 29 + 7);
    }
    for (const auto& out : net->getSessionOutputAll(session))
        if (out.second->size() > kMaxRunBytes) return 0;
    if (net->runSession(session) == MNN::NO_ERROR) {
        volatile unsigned sum = 0;
        for (const auto& out : net->getSessionOutputAll(session)) {
            const unsigned char* p = out.second->host<unsigned char>();
            for (size_t k = 0; p && k < out.second->size(); ++k) sum += p[k];
        }
    }
    net->releaseSession(session);
    return 0;
}
