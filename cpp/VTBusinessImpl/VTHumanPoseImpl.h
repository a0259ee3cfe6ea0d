// VTHumanPoseImpl: two-stage human pose. Model task 0 detects persons; for
// every person large and confident enough a 3:4 crop around it goes through
// model task 1, a heatmap keypoint model loaded on the first frame that
// needs it, and its joints land in one pose item per person.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTHumanPoseImpl : public VTBSAbstract {
public:
    VTHumanPoseImpl(const std::string& name, const VTConfigManager& manager);
    VTHumanPoseImpl(const std::string& configDir, const std::string& name);
    void init(const std::string& name, const VTConfigManager& manager);
    // Loads the keypoint model and reads its settings; the model's load code.
    int lazyLoad();
    std::unique_ptr<VTResult> predict(const VTMat& frame) override;
    int statusCode() const override { return clinic_.statusCode(); }
    std::unique_ptr<VTResult> kptDetect(const VTMat& frame);
    // Rewrites the box to the 3:4 box around it, enlarged by `ratio`; the
    // frame size is not used (the crop may leave the frame).
    static void getKPTCropSize(float& x1, float& y1, float& x2, float& y2, int rows, int cols, float ratio);

private:
    std::unique_ptr<VTCVInference> detectTask_;
    std::unique_ptr<VTCVInference> keypointTask_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
    float minPersonScore_ = 0.0f;
    int minBoxLen_ = 0;
    int jointNum_ = 0;
};

class VTHumanPoseImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTHumanPoseImpl(name, manager);
    }
};

bool __VTHumanPoseImpl_CV_HumanPose();

}  // namespace Vantrel
