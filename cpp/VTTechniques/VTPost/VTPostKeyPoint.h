// Keypoint post-processor. Generic mode: (y, x) pairs of the last output
// become (x, y) keypoints, optionally averaged per landmark group. Human pose
// mode: per-joint heatmaps and their argmax indices become sub-pixel joints
// in frame pixels, written into the last pose item of the result.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostKeyPoint : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostKeyPoint"; }

    // Generic decoding of one tensor (8-bit elements read as unsigned bytes,
    // anything else as 32-bit floats). A malformed tensor (odd element count,
    // fewer bytes than its elements need, a landmark index past the points)
    // gives an empty item after one error line.
    KPTData processKPT(const VTContext& ctx, const VTensor& tensor) const;

    // Fills dk's keypoints and scores from heatmaps [1, H, W, J] stored joint
    // by joint and their argmax indices [1, J]; leaves dk unchanged when the
    // two do not fit together.
    void processHumanKPT(DKData& dk, const VTensor& heatmaps, const VTensor& indices);

    // preds receives (score, x, y) per joint, in frame pixels.
    void get_final_preds(const float* heatmaps, const std::vector<int>& hmDims, const int* indices,
                         const std::vector<int>& idxDims, const std::vector<float>& center, std::vector<float> scale,
                         std::vector<float>& preds, int unused, bool dark);
    // Sub-pixel refinement of joint `joint` at (x, y) on the log of the
    // blurred heatmap plane starting at `offset`.
    void dark_parse(const float* heatmaps, const std::vector<int>& hmDims, std::vector<float>& coords, int x, int y,
                    int offset, int joint);
    void transform_preds(const std::vector<float>& coords, const std::vector<float>& center,
                         const std::vector<float>& scale, const std::vector<int>& outputSize,
                         const std::vector<int>& hmDims, std::vector<float>& preds);

    static void get_affine_transform(const std::vector<float>& center, const std::vector<float>& scale, float rot,
                                     const std::vector<int>& outputSize, cv::Mat& trans, bool inv);
    static std::vector<float> get_dir(float x, float y, float rotRad);
    static cv::Point2f get_3rd_point(const cv::Point2f& a, const cv::Point2f& b);
    static void affine_tranform(float x, float y, const cv::Mat& trans, std::vector<float>& preds, int joint);

private:
    // processKPT's work; false (after one error line) for a refused tensor.
    bool decodeKPT(const VTContext& ctx, const VTensor& tensor, KPTData& item) const;

    int jointNum_ = 0;
};

}  // namespace Vantrel
