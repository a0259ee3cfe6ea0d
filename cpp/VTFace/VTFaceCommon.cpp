#include "VTFace/VTFaceCommon.h"

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLinalg.h"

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

bool loadDetectTask(const VTConfigManager& manager, std::unique_ptr<VTCVInference>& detect,
                    std::shared_ptr<AdditionalInfo>& info, VTClinic& clinic) {
    detect.reset(new VTCVInference(manager, 0));
    const int code = detect->loadModel();
    if (code != 0) {
        VT_LOGE("Load detect model error!!\n");
        clinic.setStatus(code);
        return false;
    }
    if (!info) info = std::make_shared<AdditionalInfo>();
    appendModelInfo(*info, *detect);
    return true;
}

void finishInit(const std::string& name, AdditionalInfo& info, VTClinic& clinic) {
    info.business = name;
    info.selfEncode();
    clinic.setStatus(0);
}

bool VTFaceSteps::stop(int code) {
    clinic_.setStatus(code);
    result_.code = code;
    stopCode_ = code;
    return false;
}

void VTFaceSteps::ran() {
    if (firstFailure_ == 0) firstFailure_ = result_.code;
}

void VTFaceSteps::skip() { keepPlace(); }

void VTFaceSteps::keepPlace() {
    VTResult& r = result_;
    const size_t place = ++face_;
    if (!r.classifies) r.classifies = std::make_shared<std::vector<ClassifyData>>();
    while (r.classifies->size() < place) r.classifies->emplace_back("-1", 0.0f);
    if (!r.features) r.features = std::make_shared<std::vector<VTensor>>();
    while (r.features->size() < place) r.features->emplace_back();
    if (landmarkEntries_) {
        if (!r.kpts) r.kpts = std::make_shared<std::vector<KPTData>>();
        while (r.kpts->size() < place) r.kpts->emplace_back();
    }
}

bool VTFaceSteps::recognise(std::vector<float>* marks, const std::function<void(std::vector<float>&)>& toFrame) {
    VTResult& r = result_;
    if (!marks || marks->size() != 10) {
        VT_LOGE("Landmarks's size error! Or key point label error!\n");
        return stop(kBusinessCountMismatch);
    }
    toFrame(*marks);
    const std::vector<float> t = getTransWithVector(faceTemplate(), *marks, 2, 5);
    if (t.empty()) {
        VT_LOGE("getTransformation error!\n");
        keepPlace();
        return true;
    }
    if (aligned_.empty()) {
        const ModelInfo& info = recog_.cContextC().getModelInfo();
        if (info.inputsSize > 0 && !info.inputsInfo.empty()) prepareAlignedFace(info.inputsInfo.front(), aligned_);
        if (aligned_.empty()) {
            VT_LOGE("FaceRecognition model init error!!\n");
            return stop(kBusinessNoModelInput);
        }
    }
    warpAffine(image_, aligned_, t);
    recog_.predict(aligned_, r);
    ran();
    // A failed run appends nothing: the face is then unknown.
    keepPlace();
    return !(r.aggInfo && r.aggInfo->spamInfo.isSpam);
}

}  // namespace Vantrel
