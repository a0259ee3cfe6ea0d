// VTRecommend: a classifier whose aggregated labels contain "2-23" is followed
// by face recognition; a face the recognition does not know is enrolled under
// a fresh identity (milliseconds since the epoch), one face a frame, so that
// the person is recognised from the next frame on. Known faces are not
// enrolled again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTFace/VTFaceRecogImpl.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTRecommend : public VTBSAbstract {
public:
    VTRecommend(const std::string& configDir, const std::string& name);
    VTRecommend(const std::string& name, const VTConfigManager& manager);

    void init(const std::string& name, const VTConfigManager& manager);
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }
    std::unique_ptr<VTResult> detect(const VTMat& image);
    // How many faces this business has enrolled so far.
    size_t enrolledFaces();

private:
    // A new identity: the current milliseconds since the epoch, or one more
    // than the previous identity when the clock has not moved past it.
    std::string newIdentity();

    std::unique_ptr<VTCVInference> classify_;
    std::unique_ptr<VTFaceRecogImpl> face_;
    // Every enrolled embedding, one after another; the face business's
    // database borrows this storage.
    std::vector<float> enrolled_;
    size_t enrolledFaces_ = 0;
    int64_t lastIdentity_ = 0;
    VTClinic clinic_;
    std::mutex mutex_;
};

class VTRecommendCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTRecommend(name, manager);
    }
};

}  // namespace Vantrel
