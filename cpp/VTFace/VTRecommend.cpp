/*
 * Runs a classifier on the frame and, unless its aggregated labels lack "2-23", replaces its
 * result with that of face recognition. One face per call is then enrolled: the last unknown one
 * under a new identity, or the first one again under the label it matched. The embeddings lie end
 * to end in enrolled_, whose storage the face database borrows, so growing it means handing over a
 * new buffer before releasing the old. mutex_ covers the whole of detect, including the identity
 * counter.
 */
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
    // Without both a label and an embedding there is nothing to enrol, and the recognition result
    // goes out as it is.
    if (!f.features || f.features->empty() || !f.classifies || f.classifies->empty()) return result;
    // The face to enrol goes with its own embedding: the last face the
    // database does not know, under a new identity; when every face is known,
    // the first face under its identity.
    const size_t faces = std::min(f.classifies->size(), f.features->size());
    size_t face = 0;
    bool unknown = false;
    // Counts down safely with an unsigned index: for three faces it visits 2, 1, 0 and stops. With
    // labels "7", "-1", "-1", face 2 gets the new identity and face 1 keeps "-1" in this result.
    for (size_t i = faces; i-- > 0;) {
        if ((*f.classifies)[i].label == "-1") {
            face = i;
            unknown = true;
            break;
        }
    }
    std::string label;
    if (unknown) {
        label = newIdentity();
        (*f.classifies)[face].label = label;
    } else {
        label = f.classifies->front().label;
    }
    const VTensor& emb = (*f.features)[face];
    if (emb.type() == VT_Float32 && emb.size() > 0) {
        // A grown copy, handed over before the old storage goes: the database
        // borrows the matrix and must never see it freed.
        std::vector<float> grown;
        // Room for everything is reserved first, so the assignment and the insert below fill one
        // buffer without reallocating.
        grown.reserve(enrolled_.size() + emb.size());
        grown = enrolled_;
        grown.insert(grown.end(), emb.data<float>(), emb.data<float>() + emb.size());
        // Swapping vectors exchanges their buffers without moving elements, so the pointer lent to
        // the database stays valid, now owned by enrolled_. If the update is refused, enrolled_
        // keeps the old buffer that the database still uses.
        if (face_->updateFaceDatabase(grown, label) == 0) enrolled_.swap(grown);
    }
    if (!f.aggInfo) f.aggInfo = std::make_shared<AggInfo>();
    // Added even when the enrolment was skipped or refused.
    f.aggInfo->labelSet.insert(label);
    return result;
}

VT_BUSINESS_REGISTRATION(VTRecommend, CV_Recommend)

}  // namespace Vantrel
