// VTMirelFaceImpl: the face-and-body check. A face detector runs first and,
// when it is not confident, a body detector; the best score of the kept
// detections against a threshold gives the label "2-53".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTMirelFaceImpl : public VTBSAbstract {
public:
    VTMirelFaceImpl(const std::string& configDir, const std::string& name);
    VTMirelFaceImpl(const std::string& name, const VTConfigManager& manager);

    void init(const std::string& name, const VTConfigManager& manager);
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }

private:
    std::unique_ptr<VTCVInference> faceDetect_;
    std::unique_ptr<VTCVInference> bodyDetect_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
};

class VTMirelFaceImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTMirelFaceImpl(name, manager);
    }
};

}  // namespace Vantrel
