// Detection heads: decoding, score filtering and non-maximum suppression of
// raw detector outputs, chosen by the configured head type ("YOLOX",
// "QRCode", anything else NanoDet), into detections in frame pixels.
#pragma once

#include <string>
#include <vector>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostDetect2 : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostDetect2"; }
};

// One cell of a head's grid: column, row and stride in input pixels.
struct GridAndStride {
    int grid0;
    int grid1;
    int stride;
};

// Cells of every stride in turn, row by row, for a square input of `size`.
void generate_grids_and_stride(int size, const std::vector<int>& strides, std::vector<GridAndStride>& out);
// Overlap area of two boxes (x1, y1, x2, y2); 0 when they are apart.
float intersection_area(const DetectData& a, const DetectData& b);
// Softmax of `length` values with the bit-pattern exponent; returns 0.
int activation_function_softmax(const float* src, float* dst, int length);
// Approximate e^x from the float bit pattern (a few per cent off).
float fast_exp(float x);
// QR detector rows (class, score, x0, y0, x1, y1, ...), corners normalised;
// appends the rows scoring above `threshold`.
void headWithQRCode(std::vector<DetectData>& out, const VTensor& tensor, float threshold, int cols, int rows);

// Anchor-free head with objectness on strides 8, 16, 32.
class VTDetHeadYolo {
public:
    VTDetHeadYolo(const std::vector<std::string>& labels, int inputSize, float nmsThresh, float scoreThresh)
        : labels_(labels), inputSize_(inputSize), nmsThresh_(nmsThresh), scoreThresh_(scoreThresh) {}

    // Decodes, sorts, suppresses across classes and maps back by 1/scale;
    // replaces the content of out.
    void headWithYOLOX(std::vector<DetectData>& out, const VTensor& tensor, float cols, float rows, float scale);
    void generate_yolox_proposals(std::vector<GridAndStride> grids, const float* data, int classCount,
                                  std::vector<DetectData>& out);
    // Descending by score, left and right inclusive.
    static void qsort_descent_inplace(std::vector<DetectData>& list, int left, int right);
    void nms_sorted_bboxes(const std::vector<DetectData>& list, std::vector<int>& picked);

private:
    std::vector<std::string> labels_;
    int inputSize_;
    float nmsThresh_;
    float scoreThresh_;
};

// Class-score head with distance distributions on strides 8, 16, 32, 64.
class VTDetHeadNano {
public:
    VTDetHeadNano(const std::vector<std::string>& labels, int inputSize, float nmsThresh, float scoreThresh)
        : labels_(labels), inputSize_(inputSize), nmsThresh_(nmsThresh), scoreThresh_(scoreThresh) {}

    // Decodes per class, suppresses per class, maps back through the padding
    // and 1/scale; appends to out.
    void headWithNanodet(std::vector<DetectData>& out, const VTensor& tensor, float cols, float rows, int padX,
                         int padY, float scale);
    void generate_nanodet_proposals(const std::vector<GridAndStride>& grids, const float* data, int rowLength,
                                    int regMax, std::vector<std::vector<DetectData>>& perClass);
    static void nms(std::vector<DetectData>& list, float threshold);

private:
    std::vector<std::string> labels_;
    int inputSize_;
    float nmsThresh_;
    float scoreThresh_;
};

}  // namespace Vantrel
