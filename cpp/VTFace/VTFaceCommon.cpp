#include "VTFace/VTFaceCommon.h"

#include "VTTechniques/VTCVInference.h"

namespace Vantrel {

const std::vector<float>& faceTemplate() {
    static const std::vector<float> points = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                              72.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
    return points;
}

void prepareAlignedFace(const VTensor& input, VTMat& aligned) {
    if (!aligned.empty()) return;
    VTMatType type = VT_MatNone;
    switch (input.channel()) {
        case 1: type = VT_Uint8C1; break;
        case 3: type = VT_Uint8C3; break;
        case 4: type = VT_Uint8C4; break;
        default: break;
    }
    aligned.reset(input.height(), input.width(), type, true);
}

void appendModelInfo(AdditionalInfo& info, const VTCVInference& task) {
    const Config& cfg = task.cContextC().getConfigConst();
    const size_t dot = cfg.model_name.rfind('.');
    info.models.push_back(dot == std::string::npos ? cfg.model_name : cfg.model_name.substr(0, dot));
    info.modelVersions.push_back(cfg.model_version);
}

}  // namespace Vantrel
