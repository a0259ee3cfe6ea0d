#include "VTBusinessImpl/VTHumanPoseImpl.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// Model name without its last extension, and version, into the model lists.
void addModel(AdditionalInfo& info, const VTCVInference& task) {
    const Config& cfg = task.cContextC().getConfigConst();
    const size_t dot = cfg.model_name.rfind('.');
    info.models.push_back(dot == std::string::npos ? cfg.model_name : cfg.model_name.substr(0, dot));
    info.modelVersions.push_back(cfg.model_version);
}

// A crop edge rounded half up; false for values no pixel index can hold.
bool edgeOf(float v, int& out) {
    const double r = (double)v + 0.5;
    if (!(r > (double)INT_MIN && r < (double)INT_MAX)) return false;
    out = (int)r;
    return true;
}

}  // namespace

VTHumanPoseImpl::VTHumanPoseImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

VTHumanPoseImpl::VTHumanPoseImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

void VTHumanPoseImpl::init(const std::string& name, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    detectTask_.reset(new VTCVInference(manager, 0));
    const int code = detectTask_->loadModel();
    if (code != 0) {
        VT_LOGE("Load detect model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    addModel(*additionalInfo_, *detectTask_);
    minPersonScore_ = std::max(0.0f, detectTask_->cContextC().getPostpConfig().database.threshold);
    keypointTask_.reset(new VTCVInference(manager, 1));
    addModel(*additionalInfo_, *keypointTask_);
    additionalInfo_->business = name;
    additionalInfo_->selfEncode();
    clinic_.setStatus(0);
}

int VTHumanPoseImpl::lazyLoad() {
    const int code = keypointTask_->loadModel();
    if (code != 0) {
        VT_LOGE("Load person keypoint detect model error!!\n");
        clinic_.setStatus(code);
    }
    const VTContext& ctx = keypointTask_->cContextC();
    jointNum_ = ctx.getKVInteger("joint_num", INT_MIN);
    if (jointNum_ < 1) {
        VT_LOGE("Load person keypoint model failed: error joint_num(%d).\n", jointNum_);
        clinic_.setStatus(kBusinessBadSettings);
    }
    minBoxLen_ = ctx.getKVInteger("min_box_len", INT_MIN);
    if (minBoxLen_ < 1) {
        VT_LOGE("Load person keypoint model failed: error min_box_len(%d).\n", minBoxLen_);
        clinic_.setStatus(kBusinessBadSettings);
    }
    return code;
}

std::unique_ptr<VTResult> VTHumanPoseImpl::predict(const VTMat& frame) { return kptDetect(frame); }

void VTHumanPoseImpl::getKPTCropSize(float& x1, float& y1, float& x2, float& y2, int, int, float ratio) {
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    float hh = (y2 - y1) / 2, hw = (x2 - x1) / 2;
    if (3 * hh > 4 * hw)
        hw = 0.75f * hh;
    else
        hh = hw * 4 / 3;
    x1 = cx - hw * ratio;
    y1 = cy - hh * ratio;
    x2 = cx + hw * ratio;
    y2 = cy + hh * ratio;
}

std::unique_ptr<VTResult> VTHumanPoseImpl::kptDetect(const VTMat& frame) {
    std::unique_ptr<VTResult> result(new VTResult(businessKind(conf_::BusinessFactorySign_CV_HumanPose)));
    double elapsed = 0.0;
    // The status changes during runs (lazy load, size errors): read it under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clinic_.isHealth()) {
        VT_LOGE("VTHumanPoseImpl init error!\n");
        result->code = clinic_.statusCode();
    } else {
        VTTimer timer(elapsed);
        detectTask_->predict(frame, *result);
        // The list is held here: the keypoint runs share the result.
        const std::shared_ptr<std::vector<DetectData>> detects = result->detects;
        if (!detects) {
            VT_LOGE("Detector result erorr! lack element!\n");
            result->code = kBusinessMissingItems;
        } else if (!detects->empty()) {
            int code = keypointTask_->isHealth() ? 0 : lazyLoad();
            if (code != 0) {
                VT_LOGE("lazy load error!\n");
                result->code = code;
            } else {
                result->dks = std::make_shared<std::vector<DKData>>();
                for (const DetectData& det : *detects) {
                    if (det.label != "person" || det.score < minPersonScore_ || det.bbox.size() < 4) continue;
                    const std::vector<float>& b = det.bbox;
                    const float h = b[3] - b[1] + 1, w = b[2] - b[0] + 1;
                    if (std::max(h, w) < (float)minBoxLen_) continue;
                    float x1 = b[0], y1 = b[1], x2 = b[2], y2 = b[3];
                    getKPTCropSize(x1, y1, x2, y2, frame.h, frame.w, 1.15f);
                    int left = 0, top = 0, right = 0, bottom = 0;
                    const bool edges = edgeOf(x1, left) && edgeOf(y1, top) && edgeOf(x2, right) && edgeOf(y2, bottom);
                    // Edges far apart or far out (a hostile box) overflow int
                    // sums: sizes and centre are formed in 64 bits.
                    const long long cropW = (long long)right - left + 1, cropH = (long long)bottom - top + 1;
                    VTMat cropped;
                    if (!edges || cropW < 0 || cropW > INT_MAX || cropH < 0 || cropH > INT_MAX ||
                        crop(frame, cropped, left, top, (int)cropW, (int)cropH) != 0 || cropped.empty()) {
                        VT_LOGE("Person crop error! box (%g, %g, %g, %g) skipped.\n", (double)b[0], (double)b[1],
                                (double)b[2], (double)b[3]);
                        continue;
                    }
                    DKData dk;
                    dk.bbox = b;
                    dk.score = det.score;
                    dk.center = {(float)((long long)left + right) / 2, (float)((long long)top + bottom) / 2};
                    dk.scale = {(float)cropW, (float)cropH};
                    result->dks->push_back(std::move(dk));
                    keypointTask_->predict(cropped, *result);
                    // A joint count below 1 has already set the status (-3) at
                    // the load; this frame still runs, and its persons must
                    // hold that many joints (none, for a count of 0).
                    const DKData& last = result->dks->back();
                    if (jointNum_ < 0 || last.kptsScores.size() != (size_t)jointNum_ ||
                        last.kpts.size() != 2 * (size_t)jointNum_) {
                        VT_LOGE("Human Keypoints size error!\n");
                        clinic_.setStatus(kBusinessCountMismatch);
                        result->code = kBusinessCountMismatch;
                        break;
                    }
                }
            }
        }
    }
    result->time = elapsed;
    result->additionalInfo = additionalInfo_;
    return result;
}

VT_BUSINESS_REGISTRATION(VTHumanPoseImpl, CV_HumanPose)

}  // namespace Vantrel
