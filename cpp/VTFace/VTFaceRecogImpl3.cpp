#include "VTFace/VTFaceRecogImpl3.h"

#include <cmath>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTFaceRecogImpl3::VTFaceRecogImpl3(const std::string& configDir, const std::string& name)
    : VTFaceRecogImpl3(name, VTConfigManager(configDir, name)) {}

VTFaceRecogImpl3::VTFaceRecogImpl3(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTFaceRecogImpl3::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loadDetectTask(manager, detect_, additionalInfo_, clinic_)) return;
    landmark_.reset(new VTCVInference(manager, 1));
    recog_.reset(new VTCVInference(manager, 2));
    appendModelInfo(*additionalInfo_, *landmark_);
    appendModelInfo(*additionalInfo_, *recog_);
    finishInit(name, *additionalInfo_, clinic_);
}

// Loads the landmark task first and stops there if it fails. A task that is already healthy is
// skipped, so a repeated call loads just what is still missing. The code is returned without being
// stored; faceRecognition puts it into clinic_. The caller must hold mutex_.
int VTFaceRecogImpl3::lazyLoad() {
    if (!landmark_ || !recog_) return clinic_.statusCode();
    int code = landmark_->isHealth() ? 0 : landmark_->loadModel();
    if (code != 0) {
        VT_LOGE("Load detect model error!!\n");
        return code;
    }
    code = recog_->isHealth() ? 0 : recog_->loadModel();
    if (code != 0) VT_LOGE("Load faceRecognition model error!!\n");
    return code;
}

std::unique_ptr<VTResult> VTFaceRecogImpl3::predict(const VTMat& image) { return faceRecognition(image); }

std::unique_ptr<VTResult> VTFaceRecogImpl3::faceRecognition(const VTMat& image) {
    std::unique_ptr<VTResult> result = runUnderStatus(
        conf_::BusinessFactorySign_CV_FaceReg3, mutex_, clinic_, "VTFaceRecogImpl init error!\n", additionalInfo_,
        [&](VTResult& r) { run(image, r); });
    VTPostAggFaceInfo::getInstance()->process(detect_->cContextC(), *result);
    return result;
}

void VTFaceRecogImpl3::run(const VTMat& image, VTResult& r) {
    detect_->predict(image, r);
    if (!r.detects) {
        VT_LOGE("Dectect facebox error!\n");
        r.code = kBusinessNoDetections;
        return;
    }
    if (r.code == kBusinessDetectionCount) return;
    if (!landmark_->isHealth() || !recog_->isHealth()) {
        const int code = lazyLoad();
        if (code != 0) {
            VT_LOGE("lazy load error!\n");
            clinic_.setStatus(code);
            r.code = code;
            return;
        }
    }
    recogniseFaces(image, r);
}

void VTFaceRecogImpl3::recogniseFaces(const VTMat& image, VTResult& r) {
    const std::vector<VTensor>& inputs = landmark_->cContextC().getModelInfo().inputsInfo;
    const float side = inputs.empty() ? 0.0f : (float)inputs.front().width();
    // The detector's boxes are copied: the landmark and recognition runs
    // write into the same result.
    const std::vector<DetectData> boxes = *r.detects;
    VTFaceSteps faces(image, r, *recog_, aligned_, clinic_, true);
    for (const DetectData& det : boxes) {
        if (det.bbox.size() < 4 || side <= 0.0f) {
            faces.skip();
            continue;
        }
        const float h = det.bbox[3] - det.bbox[1] + 1.0f;
        const float w = det.bbox[2] - det.bbox[0] + 1.0f;
        const float d = std::sqrt(w * w + h * h);
        // Degenerate and huge boxes have no crop.
        if (!(d >= 1.0f && d <= 16777216.0f)) {
            faces.skip();
            continue;
        }
        const float u = d / side;
        const int top = (int)(det.bbox[1] - (d - h) / 2.0f);
        const int left = (int)(det.bbox[0] - (d - w) / 2.0f);
        VTMat square;
        if (crop(image, square, left, top, (int)d, (int)d) != 0 || square.empty()) {
            faces.skip();
            continue;
        }
        const size_t before = r.kpts ? r.kpts->size() : 0;
        landmark_->predict(square, r);
        faces.ran();
        const bool appended = r.kpts && r.kpts->size() > before;
        // An engine failure leaves no landmarks for this face: the last entry
        // is then an earlier face's, not to be mapped again.
        if (!appended && r.code != 0) {
            faces.skip();
            continue;
        }
        // From the landmark model's input pixels to frame pixels.
        auto toFrame = [left, top, u](std::vector<float>& marks) {
            for (size_t k = 0; k + 1 < marks.size(); k += 2) {
                marks[k] = (float)left + marks[k] * u;
                marks[k + 1] = (float)top + marks[k + 1] * u;
            }
        };
        if (!faces.recognise(appended ? &r.kpts->back().kpts : nullptr, toFrame)) break;
    }
    r.code = faces.code();
}

VT_BUSINESS_REGISTRATION(VTFaceRecogImpl3, CV_FaceReg3)

}  // namespace Vantrel
