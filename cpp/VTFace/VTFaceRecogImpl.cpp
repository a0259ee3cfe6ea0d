#include "VTFace/VTFaceRecogImpl.h"

#include <algorithm>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTFaceRecogImpl::VTFaceRecogImpl(const std::string& configDir, const std::string& name)
    : VTFaceRecogImpl(name, VTConfigManager(configDir, name)) {}

VTFaceRecogImpl::VTFaceRecogImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTFaceRecogImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loadDetectTask(manager, detect_, additionalInfo_, clinic_)) return;
    recog_.reset(new VTCVInference(manager, 1));
    appendModelInfo(*additionalInfo_, *recog_);
    finishInit(name, *additionalInfo_, clinic_);
}

// Takes no lock itself: faceRecognition calls it with mutex_ held, and a std::mutex must not be
// locked twice by one thread.
int VTFaceRecogImpl::lazyLoad() {
    if (!recog_) return clinic_.statusCode();
    const int code = recog_->isHealth() ? 0 : recog_->loadModel();
    if (code != 0) {
        VT_LOGE("Load faceRecognition model error!!\n");
        clinic_.setStatus(code);
    }
    return code;
}

std::unique_ptr<VTResult> VTFaceRecogImpl::predict(const VTMat& image) { return faceRecognition(image); }

std::unique_ptr<VTResult> VTFaceRecogImpl::faceRecognition(const VTMat& image) {
    std::unique_ptr<VTResult> result = runUnderStatus(
        conf_::BusinessFactorySign_CV_FaceReg2, mutex_, clinic_, "VTFaceRecogImpl init error!\n", additionalInfo_,
        [&](VTResult& r) { run(image, r); });
    VTPostAggFaceInfo::getInstance()->process(detect_->cContextC(), *result);
    return result;
}

void VTFaceRecogImpl::run(const VTMat& image, VTResult& r) {
    detect_->predict(image, r);
    if (!r.detects || !r.kpts) {
        VT_LOGE("Detector result erorr! lack element!\n");
        r.code = kBusinessMissingItems;
        return;
    }
    // The detector's object count check failed: no alignment.
    if (r.code == kBusinessDetectionCount) return;
    if (r.detects->size() != r.kpts->size()) {
        VT_LOGE("Object's size does not equal keypoints %zu != %zu!\n", r.detects->size(), r.kpts->size());
        r.code = kBusinessMissingItems;
        return;
    }
    if (!r.detects->empty() && !recog_->isHealth()) {
        const int code = lazyLoad();
        if (code != 0) {
            VT_LOGE("lazy load error!\n");
            r.code = code;
            return;
        }
    }
    // Landmarks come as fractions of the longer frame side.
    const float side = (float)std::max(image.h, image.w);
    auto toFrame = [side](std::vector<float>& marks) {
        for (float& v : marks) v *= side;
    };
    VTFaceSteps faces(image, r, *recog_, aligned_, clinic_, false);
    for (size_t i = 0; i < r.detects->size(); ++i)
        if (!faces.recognise(&(*r.kpts)[i].kpts, toFrame)) break;
    r.code = faces.code();
}

// Waits for a run in progress, so the database does not change between two faces of one frame.
int VTFaceRecogImpl::updateFaceDatabase(const std::vector<float>& features, const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recog_) return kBusinessNotReady;
    return recog_->updateContextDatabase(features, label);
}

VT_BUSINESS_REGISTRATION(VTFaceRecogImpl, CV_FaceReg2)

}  // namespace Vantrel
