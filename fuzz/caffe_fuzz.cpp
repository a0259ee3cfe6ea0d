// Fuzzes Caffe bundles through the MNN runtime's public interface. An input
// that starts with the bundle magic is taken as a whole bundle (header
// included); any other input is split into a network text and weights (the
// first two bytes give the text's share) and packed, so that mutations reach
// the network text and the weights rather than only the header.
#include <opencv2/core/utils/logger.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSession.h"
#include "MNN/Interpreter.hpp"
#include "VTCaffeBundle.h"

namespace {
constexpr size_t kMaxRunBytes = size_t(16) << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bundle;
    if (Vantrel::isCaffeBundle(data, size)) {
        bundle.assign(reinterpret_cast<const char*>(data), size);
    } else {
        if (size < 2) return 0;
        const size_t textSize = ((size_t)data[0] | (size_t)data[1] << 8) % (size - 1);
        const char* rest = reinterpret_cast<const char*>(data) + 2;
        if (!Vantrel::packCaffeBundle(std::string(rest, textSize), std::string(rest + textSize, size - 2 - textSize),
                                      bundle))
            return 0;
    }
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(bundle.data(), bundle.size()));
    if (!net) return 0;
    vtfuzz::runSession(*net, kMaxRunBytes, true);
    return 0;
}
