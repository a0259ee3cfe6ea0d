/*
 * Decides whether a frame earns the label "2-53" from the scores of two detectors. Both are loaded
 * by init, so a run has no loading step. The face detector runs first, and a best score above
 * 0.585 settles the verdict; otherwise the body detector adds its boxes to the same result and the
 * best remaining score is held against 0.483. The verdict sits in r.classify just long enough for
 * aggregation to read it. Runs and init are serialised by mutex_.
 */
#include "VTFace/VTMirelFaceImpl.h"

#include <algorithm>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTTechniques/VTPost/VTPostAggInfo.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {
const char kVerdictLabel[] = "2-53";

// Starts from 0, so an empty list gives 0 and fails both thresholds. A NaN score is passed over,
// because std::max keeps its first argument when the comparison is false.
float bestScore(const std::vector<DetectData>& dets) {
    float best = 0.0f;
    for (const DetectData& d : dets) best = std::max(best, d.score);
    return best;
}
}  // namespace

VTMirelFaceImpl::VTMirelFaceImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTMirelFaceImpl::VTMirelFaceImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTMirelFaceImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    faceDetect_.reset(new VTCVInference(manager, 0));
    int code = faceDetect_->loadModel();
    if (code != 0) {
        VT_LOGE("VTMirelFaceImpl: load face detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    appendModelInfo(*additionalInfo_, *faceDetect_);
    bodyDetect_.reset(new VTCVInference(manager, 1));
    // Returning here or above leaves a nonzero status, and predict then stops before using either
    // detector.
    code = bodyDetect_->loadModel();
    if (code != 0) {
        VT_LOGE("VTMirelFaceImpl: load body detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    appendModelInfo(*additionalInfo_, *bodyDetect_);
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
}

std::unique_ptr<VTResult> VTMirelFaceImpl::predict(const VTMat& image) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_MirelFace)));
    VTResult& r = *result;
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!clinic_.isHealth()) {
            VT_LOGE("VTMirelFaceImpl init error!\n");
            r.code = clinic_.statusCode();
        } else {
            VTTimer timer(elapsed);
            faceDetect_->predict(image, r);
            if (!r.detects) {
                VT_LOGE("VTMirelFaceImpl predict erorr: lack of face detectRes!\n");
                r.code = kBusinessMissingItems;
            } else {
                // Done before the body detector runs, so just the face boxes are renamed; it also
                // protects them from the removal of "person" boxes below.
                for (DetectData& d : *r.detects) d.label = "face";
                float best = bestScore(*r.detects);
                if (!r.detects->empty() && best > 0.585) {
                    r.classify = std::make_shared<ClassifyData>(kVerdictLabel, best);
                } else {
                    // The body detector appends its boxes; its "person" boxes
                    // are not reported.
                    bodyDetect_->predict(image, r);
                    // Tested again because the body detector was given the same result to write
                    // to.
                    if (r.detects) {
                        auto& dets = *r.detects;
                        dets.erase(std::remove_if(dets.begin(), dets.end(),
                                                  [](const DetectData& d) { return d.label == "person"; }),
                                   dets.end());
                        // Taken over face boxes and kept body boxes together. A face at 0.5 misses
                        // the first threshold but passes the second even if the body detector adds
                        // nothing. With a face at 0.45 and a "person" at 0.9, the latter is gone
                        // by now and there is no verdict.
                        best = bestScore(dets);
                    }
                    if (best > 0.483) r.classify = std::make_shared<ClassifyData>(kVerdictLabel, best);
                }
            }
        }
    }
    // The verdict becomes aggregated labels; the top classification itself is
    // not part of this business's items.
    VTPostAggInfo::getInstance().process(faceDetect_->cContextC(), r);
    // Must stay after the aggregation, which needs the verdict that is dropped here.
    r.classify.reset();
    r.time = elapsed;
    r.additionalInfo = additionalInfo_;
    return result;
}

VT_BUSINESS_REGISTRATION(VTMirelFaceImpl, CV_MirelFace)

}  // namespace Vantrel
