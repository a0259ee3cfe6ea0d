// Fuzzes the MNN runtime's ONNX front-end through the runtime's public
// interface (whatever builds the network behind it): arbitrary bytes as a
// model, one session, one inference on the session's inputs, every output
// read.
#include <opencv2/core/utils/logger.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"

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
