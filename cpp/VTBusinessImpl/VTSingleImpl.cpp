/*
 * Puts a single inference task behind the business interface. The load code is kept as the status
 * and decides whether a frame reaches the task. A mutex lets one frame run at a time.
 */
#include "VTBusinessImpl/VTSingleImpl.h"

#include "VTUtils/VTLog.h"

namespace Vantrel {

VTSingleImpl::VTSingleImpl(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTSingleImpl::VTSingleImpl(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTSingleImpl::init(const std::string&, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    inference_.reset(new VTCVInference(manager, 0));
    int code = inference_->loadModel();
    if (code == 0) {
        clinic_.setStatus(0);
    } else {
        VT_LOGE("Load model error!!\n");
        clinic_.setStatus(code);
    }
}

std::unique_ptr<VTResult> VTSingleImpl::predict(const VTMat& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clinic_.isHealth()) return inference_->predict(image);
    // An unhealthy business still answers, with a result carrying the load error and zero time.
    return std::unique_ptr<VTResult>(new VTResult(clinic_.statusCode(), 0.0, ""));
}

VT_BUSINESS_REGISTRATION(VTSingleImpl, CV_Single)

}  // namespace Vantrel
