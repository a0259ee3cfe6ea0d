#include "VTFace/VTRecommend.h"

#include <algorithm>
#include <chrono>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {
const char kRecommendLabel[] = "2-23";
}  // namespace

VTRecommend::VTRecommend(const std::string& configDir, const std::string& name) {
    VTConfigManager manager(configDir, name);
    init(name, manager);
}

VTRecommend::VTRecommend(const std::string& name, const VTConfigManager& manager) { init(name, manager); }

void VTRecommend::init(const std::string&, const VTConfigManager& manager) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> subs;
    int code = manager.getSubBusinesses(subs);
    if (code != 0 || subs.empty()) {
        VT_LOGE("No sub business!!\n");
        // An empty list can come with code 0, which would read as success, so a configuration
        // error is stored instead.
        clinic_.setStatus(code != 0 ? code : kBusinessConfigError);
        return;
    }
    classify_.reset(new VTCVInference(manager, 0));
    code = classify_->loadModel();
    if (code != 0) {
        VT_LOGE("Load model error!!\n");
        clinic_.setStatus(code);
        return;
    }
    face_.reset(new VTFaceRecogImpl(manager.getConfigDir(), subs.front()));
    clinic_.setStatus(0);
}

std::unique_ptr<VTResult> VTRecommend::predict(const VTMat& image) { return detect(image); }

size_t VTRecommend::enrolledFaces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enrolledFaces_;
}

std::string VTRecommend::newIdentity() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Keeps identities strictly increasing. If the last one was 1000 and the clock still says
    // 1000, or has stepped back to 990, the next is 1001.
    lastIdentity_ = now > lastIdentity_ ? now : lastIdentity_ + 1;
    return std::to_string(lastIdentity_);
}

std::unique_ptr<VTResult> VTRecommend::detect(const VTMat& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clinic_.isHealth()) return std::unique_ptr<VTResult>(new VTResult(clinic_.statusCode(), 0.0, ""));
    std::unique_ptr<VTResult> result = classify_->predict(image);
    if (result->aggInfo && result->aggInfo->labelSet.count(kRecommendLabel) == 0) return result;

    result = face_->faceRecognition(image);
    VTResult& f = *result;
    if (!f.features || f.features->empty() || !f.classifies || f.classifies->empty()) return result;
    // Only a face the database does not know is enrolled: the last one with
    // an embedding, under a new identity, with its own embedding. A frame
    // whose faces are all known enrols nothing, so the database grows with
    // the people seen, not with the frames.
    const size_t faces = std::min(f.classifies->size(), f.features->size());
    std::string label;
    for (size_t i = faces; i-- > 0 && label.empty();) {
        const VTensor& emb = (*f.features)[i];
        if ((*f.classifies)[i].label != "-1" || emb.type() != VT_Float32 || emb.size() == 0) continue;
        label = newIdentity();
        (*f.classifies)[i].label = label;
        // A grown copy, handed over before the old storage goes: the database
        // borrows the matrix and must never see it freed.
        std::vector<float> grown;
        grown.reserve(enrolled_.size() + emb.size());
        grown = enrolled_;
        grown.insert(grown.end(), emb.data<float>(), emb.data<float>() + emb.size());
        if (face_->updateFaceDatabase(grown, label) == 0) {
            enrolled_.swap(grown);
            ++enrolledFaces_;
        }
    }
    // Otherwise the label is the first known face's identity.
    for (size_t i = 0; i < f.classifies->size() && label.empty(); ++i)
        if ((*f.classifies)[i].label != "-1") label = (*f.classifies)[i].label;
    if (label.empty()) return result;
    if (!f.aggInfo) f.aggInfo = std::make_shared<AggInfo>();
    f.aggInfo->labelSet.insert(label);
    return result;
}

VT_BUSINESS_REGISTRATION(VTRecommend, CV_Recommend)

}  // namespace Vantrel
