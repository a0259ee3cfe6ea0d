// VTSingleImpl: the single-model business. Loads model task 0 of its
// configuration and answers every frame with that task's result.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTSingleImpl : public VTBSAbstract {
public:
    VTSingleImpl(const std::string& configDir, const std::string& name);
    VTSingleImpl(const std::string& name, const VTConfigManager& manager);
    void init(const std::string& name, const VTConfigManager& manager);
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }

private:
    std::unique_ptr<VTCVInference> inference_;
    VTClinic clinic_;
    std::mutex mutex_;
};

class VTSingleImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTSingleImpl(name, manager);
    }
};

bool __VTSingleImpl_CV_Single();

}  // namespace Vantrel
