#include "VTFace/VTRevidazImpl.h"

#include <cmath>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTFace/VTFaceCommon.h"
#include "VTTechniques/VTPost/VTPostAggInfo.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

VTRevidazImpl::VTRevidazImpl(const std::string& configDir, const std::string& name)
    : VTRevidazImpl(name, VTConfigManager(configDir, name)) {}

VTRevidazImpl::VTRevidazImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTRevidazImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loadDetectTask(manager, detect_, additionalInfo_, clinic_)) return;
    classify_.reset(new VTCVInference(manager, 1));
    const int code = classify_->loadModel();
    if (code != 0) {
        VT_LOGE("Load trueman model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    appendModelInfo(*additionalInfo_, *classify_);
    finishInit(name, *additionalInfo_, clinic_);
}

bool VTRevidazImpl::checkValid(std::shared_ptr<std::vector<DetectData>> detections,
                               std::vector<std::pair<std::string, float>>& scores) {
    if (scores.size() < 6) return false;
    double p[6];
    for (int i = 0; i < 6; ++i) p[i] = (double)scores[(size_t)i].second;
    const bool hasDetections = detections && !detections->empty();

    if (p[5] > 0.5 || (p[0] < 0.5 && p[1] < 0.01 && p[2] < 0.5 && p[3] < 0.5 && p[4] < 0.1)) return true;
    if (!hasDetections && p[0] > 0.66 && p[5] < 0.25) return false;
    if (p[0] > 0.97 || p[1] > 0.35 || p[2] > 0.98 || p[3] > 0.97 || p[4] > 0.79 || p[5] < 0.02) return false;

    const double votes = (p[0] > 0.66 ? 1.0 : 0.0) + (p[1] > 0.33 ? 1.0 : 0.0) + (p[2] > 0.9 ? 0.5 : 0.0) +
                         (p[3] > 0.62 ? 1.0 : 0.0) + (p[4] > 0.67 ? 1.0 : 0.0) + (p[5] < 0.03 ? 1.0 : 0.0);
    if (votes >= 2.0) return false;
    const bool weak = votes >= 0.5;

    const int count = (p[0] > 0.3) + (p[1] > 0.35) + (p[2] > 0.3) + (p[3] > 0.3) + (p[4] > 0.3) + (p[5] < 0.25);
    if (count >= 4 || (count >= 3 && weak)) return false;

    if (hasDetections) {
        // The two largest boxes of at least 50 x 50: one must clearly dominate.
        unsigned first = 0, second = 0;
        for (const DetectData& d : *detections) {
            if (d.bbox.size() < 4) continue;
            const float bw = std::fabs(d.bbox[0] - d.bbox[2]);
            const float bh = std::fabs(d.bbox[1] - d.bbox[3]);
            if (!(bw >= 50.0f && bh >= 50.0f)) continue;
            const float areaF = bw * bh;
            const unsigned area = areaF >= 4294967296.0f ? 4294967295u : (unsigned)areaF;
            if (area > first) {
                second = first;
                first = area;
            } else if (area > second) {
                second = area;
            }
        }
        if (first == 0 || (second != 0 && (double)first / (double)second < 3.0)) return false;
    }
    return !(p[3] > 0.5 && p[5] < 0.15);
}

std::unique_ptr<VTResult> VTRevidazImpl::predict(const VTMat& image) {
    // The detector, the classifier and the decision, under the lock.
    auto decide = [&](VTResult& r) {
        detect_->predict(image, r);
        if (!r.detects) {
            VT_LOGE("Revidaz predict erorr: lack of detectRes!\n");
            r.code = kBusinessMissingItems;
            return;
        }
        classify_->predict(image, r);
        if (!r.classify || r.classify->scores.size() <= 5) {
            VT_LOGE("Revidaz predict erorr: lack of labelInfo!\n");
            r.code = kBusinessMissingItems;
            return;
        }
        const bool valid = checkValid(r.detects, r.classify->scores);
        r.classify->label = valid ? "0" : "2-52";
        r.classify->score = 1.0f;
        VTPostAggInfo::getInstance().process(classify_->cContextC(), r);
    };
    return runUnderStatus(conf_::BusinessFactorySign_CV_Revidaz, mutex_, clinic_, "VTRevidazImpl init error!\n",
                          additionalInfo_, decide);
}

VT_BUSINESS_REGISTRATION(VTRevidazImpl, CV_Revidaz)

}  // namespace Vantrel
