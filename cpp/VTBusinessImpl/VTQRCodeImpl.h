// VTQRCodeImpl: QR codes located by a detection model (task 0) on the grey
// frame and decoded crop by crop at one to three scales; small crops are
// enlarged two-fold by a super-resolution model (task 1, loaded on first use).
// Each detection's label becomes the decoded text (empty when nothing was read).
//
// What one frame may cost is bounded: at most three decoder calls per
// detection, each on an image of at most kMaxDecodeSide pixels a side, and
// none on a crop whose neighbouring pixels are no more alike than noise (the
// decoder spends seconds on such a crop and can read nothing in it).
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
    // The scales a crop is decoded at: getScaleList's, in its order, each
    // lowered so that the scaled crop's longer side stays within
    // kMaxDecodeSide; a scale that comes out as one already listed is dropped.
    std::vector<float> decodeScales(int cols, int rows) const;
    void scaleProcess(const VTMat& cropped, VTMat& scaled, float scale);
    void superResolutionScale(const VTMat& cropped, VTMat& scaled);
    std::string qrDecode(const VTMat& gray, const std::vector<float>& bbox);

    // The longest side of an image handed to the decoder: a version-40 code
    // (177 modules and its quiet zone) filling it still has more than four
    // pixels per module, and the decoder tries half of it too.
    static constexpr int kMaxDecodeSide = 1024;
    // Below this neighbour likeness (see pixelLikeness) a crop counts as noise.
    static constexpr double kMinPixelLikeness = 0.2;
    // How much more alike neighbouring pixels of a grey image are than two
    // pixels picked at random: 1 - E[(neighbour difference)^2] / (2 variance)
    // over horizontal and vertical neighbours, from at most about 256 rows.
    // About 0 for noise, 1 - 1/m for a code of m pixels per module (0.5 at
    // two), near 1 for photographs; 1 for a flat image or one too small to
    // tell (at least two rows and two columns are needed).
    static double pixelLikeness(const VTMat& gray);

    int minDetectSize() const { return minDetectSize_; }
    int status() const { return clinic_.statusCode(); }
    // The two model tasks (null before init built them), for inspection.
    const VTCVInference* detectionTask() const { return detector_.get(); }
    const VTCVInference* superResolutionTask() const { return superResolution_.get(); }

private:
    // The crop rectangle of qrCrop (left, top, width, height) inside the
    // frame; false when nothing is left to cut.
    static bool cropRect(const VTMat& gray, const std::vector<float>& bbox, int& left, int& top, int& width,
                         int& height);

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
