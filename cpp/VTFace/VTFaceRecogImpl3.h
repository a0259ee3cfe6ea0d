// VTFaceRecogImpl3: face recognition with three models. A detector gives the
// face boxes, a landmark model finds five landmarks on a square crop around
// each face, and the recognition model embeds the aligned face and matches
// it against its feature database.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTFaceRecogImpl3 : public VTBSAbstract {
public:
    VTFaceRecogImpl3(const std::string& configDir, const std::string& name);
    VTFaceRecogImpl3(const std::string& name, const VTConfigManager& manager);

    void init(const std::string& name, const VTConfigManager& manager);
    // Loads the landmark and the recognition task; 0 or the first load code.
    int lazyLoad();
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }
    std::unique_ptr<VTResult> faceRecognition(const VTMat& image);

private:
    // The detector and the lazy tasks, then every face (under the lock).
    void run(const VTMat& image, VTResult& r);
    // The landmarks of every detected face on a square crop around it, then
    // the shared per-face step.
    void recogniseFaces(const VTMat& image, VTResult& r);

    std::unique_ptr<VTCVInference> detect_;
    std::unique_ptr<VTCVInference> landmark_;
    std::unique_ptr<VTCVInference> recog_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
    VTMat aligned_;
};

class VTFaceRecogImpl3Creator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTFaceRecogImpl3(name, manager);
    }
};

}  // namespace Vantrel
