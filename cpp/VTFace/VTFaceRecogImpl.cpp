/*
 * Turns one frame into a result holding its faces, their landmarks and a match for the faces that
 * could be aligned. init loads the detector but merely constructs the recognition task, which is
 * loaded when a frame first has faces. A run scales the detector's landmarks to pixels, warps the
 * face into the reused buffer aligned_ and passes that to the recognition task, which writes into
 * the same result. Runs, init and database updates share mutex_, and a failure kept in clinic_ is
 * checked before the next run starts detecting.
 */
#include "VTFace/VTFaceRecogImpl.h"

#include <algorithm>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLinalg.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTFaceRecogImpl::VTFaceRecogImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTFaceRecogImpl::VTFaceRecogImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTFaceRecogImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    detect_.reset(new VTCVInference(manager, 0));
    // A failed load returns before recog_ is created, which is why lazyLoad and updateFaceDatabase
    // test that pointer first.
    const int code = detect_->loadModel();
    if (code != 0) {
        VT_LOGE("Load detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    appendModelInfo(*additionalInfo_, *detect_);
    recog_.reset(new VTCVInference(manager, 1));
    appendModelInfo(*additionalInfo_, *recog_);
    additionalInfo_->business = name;
    // Comes after both models and the business name are in, so that the encoding can cover them.
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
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
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_FaceReg2)));
    VTResult& r = *result;
    double elapsed = 0.0;
    {
        // The status is read under the lock: a run on another thread may
        // change it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clinic_.isHealth()) {
            VT_LOGE("VTFaceRecogImpl init error!\n");
            r.code = clinic_.statusCode();
        } else {
            VTTimer timer(elapsed);
            detect_->predict(image, r);
            // The null test has to come first, because the branches below dereference both lists.
            if (!r.detects || !r.kpts) {
                VT_LOGE("Detector result erorr! lack element!\n");
                r.code = kBusinessMissingItems;
            } else if (r.code == kBusinessDetectionCount) {
                // The detector's object count check failed: no alignment.
            } else if (r.detects->size() != r.kpts->size()) {
                VT_LOGE("Object's size does not equal keypoints %zu != %zu!\n", r.detects->size(), r.kpts->size());
                r.code = kBusinessMissingItems;
            } else {
                int code = 0;
                // A frame without faces skips the load, so the recognition model costs nothing
                // until a face appears.
                if (!r.detects->empty() && !recog_->isHealth()) {
                    code = lazyLoad();
                    if (code != 0) {
                        VT_LOGE("lazy load error!\n");
                        r.code = code;
                    }
                }
                // Landmarks come as fractions of the longer frame side.
                const float side = (float)std::max(image.h, image.w);
                for (size_t i = 0; code == 0 && i < r.detects->size(); ++i) {
                    std::vector<float>& marks = (*r.kpts)[i].kpts;
                    // Ten values are five x, y pairs, the 2 by 5 shape passed to
                    // getTransWithVector below.
                    if (marks.size() != 10) {
                        VT_LOGE("Landmarks's size error! Or key point label error!\n");
                        clinic_.setStatus(kBusinessCountMismatch);
                        r.code = kBusinessCountMismatch;
                        break;
                    }
                    // Scaled in place, so the result also leaves with pixel landmarks. x and y
                    // share one factor: in a 1280 by 720 frame, 0.25 becomes 320 on either axis.
                    for (float& v : marks) v *= side;
                    const std::vector<float> t = getTransWithVector(faceTemplate(), marks, 2, 5);
                    // This face gets no recognition run, and the loop goes on with the next one.
                    if (t.empty()) {
                        VT_LOGE("getTransformation error!\n");
                        continue;
                    }
                    // Built from the model's first input on the first aligned face, then reused by
                    // later faces and frames; mutex_ keeps two runs from writing to it at once.
                    if (aligned_.empty()) {
                        const ModelInfo& info = recog_->cContextC().getModelInfo();
                        if (info.inputsSize <= 0 || info.inputsInfo.empty()) {
                            VT_LOGE("FaceRecognition model init error!!\n");
                            clinic_.setStatus(kBusinessNoModelInput);
                            r.code = kBusinessNoModelInput;
                            break;
                        }
                        prepareAlignedFace(info.inputsInfo.front(), aligned_);
                    }
                    warpAffine(image, aligned_, t);
                    recog_->predict(aligned_, r);
                    if (r.aggInfo && r.aggInfo->spamInfo.isSpam) break;
                }
            }
        }
    }
    // Read after the timer's scope has closed; it stays 0 when the health check failed.
    r.time = elapsed;
    r.additionalInfo = additionalInfo_;
    VTPostAggFaceInfo::getInstance()->process(detect_->cContextC(), r);
    return result;
}

// Waits for a run in progress, so the database does not change between two faces of one frame.
int VTFaceRecogImpl::updateFaceDatabase(const std::vector<float>& features, const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recog_) return kBusinessNotReady;
    return recog_->updateContextDatabase(features, label);
}

VT_BUSINESS_REGISTRATION(VTFaceRecogImpl, CV_FaceReg2)

}  // namespace Vantrel
