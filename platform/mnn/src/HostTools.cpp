#include "VTMnnHost.h"

#include "OnnxModel.h"

namespace Vantrel {

std::string mnnHostRewrittenOnnx(const void* data, size_t size, const std::vector<std::vector<int>>& inputDims) {
    if (!data || !size || !MNN::rt::OnnxModel::looksLike(static_cast<const uint8_t*>(data), size)) return {};
    try {
        MNN::rt::OnnxModel model;
        if (!model.load(static_cast<const uint8_t*>(data), size, nullptr)) return {};
        return model.serialize(inputDims);
    } catch (...) {
        return {};
    }
}

}  // namespace Vantrel
