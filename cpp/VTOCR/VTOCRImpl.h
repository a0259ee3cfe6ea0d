// VTOCRImpl: text reading in three model stages. The detector (task 0) finds
// text quadrilaterals; each is cut out upright, turned by 180 degrees when the
// orientation classifier (task 1) says it is upside down, and read by a
// recogniser (task 2, one model instance per configured aspect bucket). The
// classifier and the recognisers are loaded by the first frame with text.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTCommon.h"

namespace Vantrel {

class VTOCRImpl : public VTBSAbstract {
public:
    VTOCRImpl(const std::string& name, const VTConfigManager& manager);
    VTOCRImpl(const std::string& configDir, const std::string& name);
    ~VTOCRImpl() override = default;

    void init(const std::string& name, const VTConfigManager& manager);
    // Loads the classifier and the recognisers: 0, or 1 on a load failure.
    int lazyLoad();
    // The bucket of a crop of `rows` x `cols`: the first whose width / height
    // ratio is not below the crop's, else the last.
    int getRatioIndex(int rows, int cols) const;
    std::unique_ptr<VTResult> predict(const VTMat& image) override;
    std::unique_ptr<VTResult> runOCR(const VTMat& image);

    int statusCode() const override { return clinic_.statusCode(); }
    int detectorMaxSide() const { return detMaxSide_; }
    const std::vector<float>& bucketRatios() const { return ratios_; }

    // The recogniser's text is its fifth output.
    static constexpr int kRecOutputs = 5;

private:
    void addModelInfo(const VTCVInference& task);
    // Detection, crops, orientation and recognition of one frame (locked).
    void readText(const VTMat& image, VTResult& result);

    std::unique_ptr<VTCVInference> detector_;
    std::unique_ptr<VTCVInference> classifier_;
    std::vector<std::shared_ptr<VTCVInference>> recognisers_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTClinic clinic_;
    std::mutex mutex_;
    int detMaxSide_ = 960;
    std::vector<int> clsShape_;
    std::vector<std::array<int, 3>> recShapes_;
    std::vector<float> ratios_;
};

class VTOCRImplCreator : public BusinessFactory::Creator {
public:
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new VTOCRImpl(name, manager);
    }
};

bool __VTOCRImpl_CV_OCR();

}  // namespace Vantrel
