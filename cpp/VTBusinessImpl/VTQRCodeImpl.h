// VTQRCodeImpl: QR codes located by a detection model (task 0) on the grey
// frame and decoded crop by crop at one to three scales; small crops are
// enlarged two-fold by a super-resolution model (task 1, loaded on first use).
// Each detection's label becomes the decoded text (empty when nothing was read).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTQRCodeImpl : public VTBSAbstract {
public:
    VTQRCodeImpl(const std::string& name, const VTConfigManager& manager);
    VTQRCodeImpl(const std::string& configDir, const std::string& name);
    ~VTQRCodeImpl() override;

    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    int statusCode() const override { return clinic_.statusCode(); }

    void init(const std::string& name, const VTConfigManager& manager);
    // Loads the super-resolution task: 0, or 1 (and the business turns
    // unhealthy) when it fails.
    int lazyLoad();

    bool checkInputValid(int rows, int cols) const;
    // Runs the detector on the grey frame, its input resized to about 160000
    // pixels with the frame's aspect ratio. Returns the task's status.
    int qrDetect(const VTMat& gray, int rows, int cols, VTResult& result);
    // The detection box (x1, y1, x2, y2) with a margin of a tenth of its size,
    // at least 15 pixels, cut out of the frame. 0, or -1 (crop left empty).
    int qrCrop(const VTMat& gray, VTMat& cropped, const std::vector<float>& bbox) const;
    std::vector<float> getScaleList(int cols, int rows) const;
    void scaleProcess(const VTMat& cropped, VTMat& scaled, float scale);
    void superResolutionScale(const VTMat& cropped, VTMat& scaled);
    std::string qrDecode(const VTMat& gray, const std::vector<float>& bbox);

    int minDetectSize() const { return minDetectSize_; }
    int status() const { return clinic_.statusCode(); }
    // The two model tasks (null before init built them), for inspection.
    const VTCVInference* detectionTask() const { return detector_.get(); }
    const VTCVInference* superResolutionTask() const { return superResolution_.get(); }

private:
    std::unique_ptr<VTCVInference> detector_;
    std::unique_ptr<VTCVInference> superResolution_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
    int minDetectSize_ = 20;
};

class VTQRCodeImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTQRCodeImpl(name, manager);
    }
};


}  // namespace Vantrel
