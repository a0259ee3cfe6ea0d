// VTRevidazImpl: the real-person check. A person/face detector and a
// six-class classifier run on the frame; a fixed rule over the six class
// scores and the detected boxes gives the label "0" (real) or "2-52".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTRevidazImpl : public VTBSAbstract {
public:
    VTRevidazImpl(const std::string& configDir, const std::string& name);
    VTRevidazImpl(const std::string& name, const VTConfigManager& manager);

    void init(const std::string& name, const VTConfigManager& manager);
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }
    // The decision over the classifier's first six scores and the boxes
    // (compared in double precision); true for a real person.
    bool checkValid(std::shared_ptr<std::vector<DetectData>> detections,
                    std::vector<std::pair<std::string, float>>& scores);

private:
    std::unique_ptr<VTCVInference> detect_;
    std::unique_ptr<VTCVInference> classify_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
};

class VTRevidazImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTRevidazImpl(name, manager);
    }
};

}  // namespace Vantrel
