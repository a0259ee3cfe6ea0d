/*
 * Finds faces, locates five landmarks on a square crop around each usable box, and uses them to
 * align the face for recognition. Detector, landmark and recognition tasks write into one result,
 * so the boxes are copied and the newest landmark entry is checked before use. init loads the
 * detector alone; the other two are loaded by the first run that gets past the detector checks.
 * Runs hold mutex_, which also guards the reused buffer aligned_. Trouble with a single face
 * usually skips that face, while a wrong landmark count or a missing model input ends the loop and
 * is kept in clinic_.
 */
#include "VTFace/VTFaceRecogImpl3.h"

#include <cmath>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLinalg.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTFaceRecogImpl3::VTFaceRecogImpl3(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTFaceRecogImpl3::VTFaceRecogImpl3(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTFaceRecogImpl3::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    detect_.reset(new VTCVInference(manager, 0));
    const int code = detect_->loadModel();
    if (code != 0) {
        VT_LOGE("Load detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    appendModelInfo(*additionalInfo_, *detect_);
    // Constructed here but not loaded; lazyLoad does that during a run.
    landmark_.reset(new VTCVInference(manager, 1));
    recog_.reset(new VTCVInference(manager, 2));
    appendModelInfo(*additionalInfo_, *landmark_);
    appendModelInfo(*additionalInfo_, *recog_);
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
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
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_FaceReg3)));
    VTResult& r = *result;
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clinic_.isHealth()) {
            VT_LOGE("VTFaceRecogImpl init error!\n");
            r.code = clinic_.statusCode();
        } else {
            VTTimer timer(elapsed);
            detect_->predict(image, r);
            // Gate for the face loop: a missing box list, a failed count check or a failed load
            // makes it nonzero, and r.code is then left as set.
            int code = 0;
            if (!r.detects) {
                VT_LOGE("Dectect facebox error!\n");
                r.code = kBusinessNoDetections;
                code = r.code;
            } else if (r.code == kBusinessDetectionCount) {
                code = r.code;
            } else if (!landmark_->isHealth() || !recog_->isHealth()) {
                code = lazyLoad();
                if (code != 0) {
                    VT_LOGE("lazy load error!\n");
                    clinic_.setStatus(code);
                    r.code = code;
                }
            }
            if (code == 0) {
                // Read after the load step, since the input width is needed to scale landmarks
                // back to the frame.
                const std::vector<VTensor>& inputs = landmark_->cContextC().getModelInfo().inputsInfo;
                const float side = inputs.empty() ? 0.0f : (float)inputs.front().width();
                // The detector's boxes are copied: the landmark and recognition
                // runs write into the same result.
                const std::vector<DetectData> boxes = *r.detects;
                bool countError = false;  // a failure that keeps its code
                for (const DetectData& det : boxes) {
                    if (det.bbox.size() < 4 || side <= 0.0f) continue;
                    // Box corners are inclusive, hence the + 1. The crop is a square whose side is
                    // the box diagonal, centred on the box. For a box from (10, 20) to (39, 59), w
                    // is 30, h is 40 and d is 50, so left is 0 and top is 15.
                    const float h = det.bbox[3] - det.bbox[1] + 1.0f;
                    const float w = det.bbox[2] - det.bbox[0] + 1.0f;
                    // The range test below is written as a negation so that a NaN diagonal is
                    // skipped too; its upper bound keeps the casts of d to int in range.
                    const float d = std::sqrt(w * w + h * h);
                    // Degenerate and huge boxes have no crop.
                    if (!(d >= 1.0f && d <= 16777216.0f)) continue;
                    // Frame pixels per landmark input pixel: a 50 pixel crop with an input width
                    // of 100 gives 0.5.
                    const float u = d / side;
                    const int top = (int)(det.bbox[1] - (d - h) / 2.0f);
                    const int left = (int)(det.bbox[0] - (d - w) / 2.0f);
                    VTMat square;
                    if (crop(image, square, left, top, (int)d, (int)d) != 0 || square.empty()) continue;
                    // The count before the run shows afterwards whether this face really added an
                    // entry.
                    const size_t before = r.kpts ? r.kpts->size() : 0;
                    landmark_->predict(square, r);
                    const bool appended = r.kpts && r.kpts->size() > before;
                    // An engine failure leaves no landmarks for this face: the
                    // last entry is then an earlier face's, not to be mapped again.
                    if (!appended && r.code != 0) continue;
                    if (!appended || r.kpts->back().kpts.size() != 10) {
                        VT_LOGE("Landmarks's size error! Or key point label error!\n");
                        clinic_.setStatus(kBusinessCountMismatch);
                        r.code = kBusinessCountMismatch;
                        countError = true;
                        break;
                    }
                    std::vector<float>& marks = r.kpts->back().kpts;
                    // Maps landmarks from model input pixels to the frame, in place, so the result
                    // reports frame coordinates. With left 0, top 15 and u 0.5, the point (40, 60)
                    // becomes (20, 45).
                    for (size_t k = 0; k + 1 < marks.size(); k += 2) {
                        marks[k] = (float)left + marks[k] * u;
                        marks[k + 1] = (float)top + marks[k + 1] * u;
                    }
                    const std::vector<float> t = getTransWithVector(faceTemplate(), marks, 2, 5);
                    if (t.empty()) {
                        VT_LOGE("getTransformation error!\n");
                        continue;
                    }
                    // Sized once from the recognition model's first input; the second test covers
                    // both a model without inputs and a buffer that could not be prepared.
                    if (aligned_.empty()) {
                        const ModelInfo& info = recog_->cContextC().getModelInfo();
                        if (!info.inputsInfo.empty()) prepareAlignedFace(info.inputsInfo.front(), aligned_);
                        if (aligned_.empty()) {
                            VT_LOGE("FaceRecognition model init error!!\n");
                            clinic_.setStatus(kBusinessNoModelInput);
                            r.code = kBusinessNoModelInput;
                            countError = true;
                            break;
                        }
                    }
                    // Warps from the whole frame, not from the square crop, which is why the
                    // landmarks had to be mapped back first.
                    warpAffine(image, aligned_, t);
                    recog_->predict(aligned_, r);
                    if (r.aggInfo && r.aggInfo->spamInfo.isSpam) break;
                }
                // Codes left behind by runs on single faces are cleared here; the two failures
                // that set countError keep theirs.
                if (!countError) r.code = 0;
            }
        }
    }
    r.time = elapsed;
    r.additionalInfo = additionalInfo_;
    VTPostAggFaceInfo::getInstance()->process(detect_->cContextC(), r);
    return result;
}

VT_BUSINESS_REGISTRATION(VTFaceRecogImpl3, CV_FaceReg3)

}  // namespace Vantrel
