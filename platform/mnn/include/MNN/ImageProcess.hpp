// Image processor: turns 8-bit pixels into a 4-dimensional tensor by
// sampling the source through a matrix (destination to source), converting
// the colour format, then writing (value - mean[c]) * normal[c] per channel.
#pragma once

#include <cstdint>

#include "MNN/ErrorCode.hpp"
#include "MNN/Matrix.h"
#include "MNN/Tensor.hpp"

namespace MNN {
namespace CV {

enum ImageFormat {
    RGBA = 0,
    RGB = 1,
    BGR = 2,
    GRAY = 3,
};

enum Filter {
    NEAREST = 0,
    BILINEAR = 1,
};

class ImageProcess {
public:
    struct Config {
        Filter filterType = NEAREST;
        ImageFormat sourceFormat = RGBA;
        ImageFormat destFormat = RGBA;
        float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float normal[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    };

    // `dstTensor` is not used; pass null. Null for an unknown format or filter.
    static ImageProcess* create(const Config& config, const Tensor* dstTensor = nullptr);
    ~ImageProcess() = default;

    void setMatrix(const Matrix& matrix) { matrix_ = matrix; }
    const Matrix& matrix() const { return matrix_; }

    // Converts `iw` x `ih` pixels of the source format (rows `stride` bytes
    // apart, 0 meaning tightly packed) into batch 0 of `dest`, a float or
    // 8-bit tensor of rank 4 whose channel count is that of the destination
    // format. Positions outside the source take the nearest edge pixel.
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest) const;

    static int channelsOf(ImageFormat format);

private:
    explicit ImageProcess(const Config& config) : config_(config) {}
    Config config_;
    Matrix matrix_;
};

}  // namespace CV
}  // namespace MNN
