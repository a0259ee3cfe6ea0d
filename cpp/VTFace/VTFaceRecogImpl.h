// VTFaceRecogImpl: face recognition with a detector that also gives five
// landmarks per face. Each face is aligned onto the reference template,
// embedded by the recognition model and matched against its feature database.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTFaceRecogImpl : public VTBSAbstract {
public:
    VTFaceRecogImpl(const std::string& configDir, const std::string& name);
    VTFaceRecogImpl(const std::string& name, const VTConfigManager& manager);

    void init(const std::string& name, const VTConfigManager& manager);
    // Loads the recognition task; 0 or its load code (also kept as status).
    int lazyLoad();
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }
    std::unique_ptr<VTResult> faceRecognition(const VTMat& image);
    // Enrols one face: `features` holds every enrolled embedding so far (the
    // new one last) and must stay alive and unmoved until the next update,
    // since the recognition database borrows it. Serialised with the runs, so
    // the next frame of every holder of this business knows the face.
    // 0, or a negative code when there is no recognition task or the matrix
    // is refused (the database is then unchanged).
    int updateFaceDatabase(const std::vector<float>& features, const std::string& label);

private:
    // The detector, then the per-face step for every face (under the lock).
    void run(const VTMat& image, VTResult& r);

    std::unique_ptr<VTCVInference> detect_;
    std::unique_ptr<VTCVInference> recog_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
    VTMat aligned_;
};

class VTFaceRecogImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTFaceRecogImpl(name, manager);
    }
};

}  // namespace Vantrel
