/*
 * Samples a source image through the matrix to the size of a destination tensor, converts its
 * pixel format and writes normalised values in the tensor's type and layout. The factory function
 * refuses unsupported formats and filters, so the conversion can derive channel counts and colour
 * codes from the configuration unchecked. Sampling comes before colour conversion, so
 * interpolation works on the source channels.
 */
#include "MNN/ImageProcess.hpp"

#include <opencv2/imgproc.hpp>

#include <exception>
#include <new>

namespace MNN {
namespace CV {

namespace {

// OpenCV colour conversion from one format to another; -1 when the formats
// have the same pixel layout.
int conversionCode(ImageFormat from, ImageFormat to) {
    // The last choice in each row is simply the one format left over, so this holds only for the
    // four formats that create lets through. A new format needs a row and a branch here.
    if (from == to) return -1;
    switch (from) {
        case RGBA:
            return to == RGB ? cv::COLOR_RGBA2RGB : to == BGR ? cv::COLOR_RGBA2BGR : cv::COLOR_RGBA2GRAY;
        case RGB:
            return to == RGBA ? cv::COLOR_RGB2RGBA : to == BGR ? cv::COLOR_RGB2BGR : cv::COLOR_RGB2GRAY;
        case BGR:
            return to == RGBA ? cv::COLOR_BGR2RGBA : to == RGB ? cv::COLOR_BGR2RGB : cv::COLOR_BGR2GRAY;
        case GRAY:
        default:
            return to == RGBA ? cv::COLOR_GRAY2RGBA : to == RGB ? cv::COLOR_GRAY2RGB : cv::COLOR_GRAY2BGR;
    }
}

// Each value becomes (pixel - mean) * normal, with mean and normal indexed by destination channel,
// not source channel. The cast to uint8 rounds and clamps: pixel 250 with mean 0 and normal 2
// gives 500, stored as 255.
template <typename Out, bool Interleaved>
void normalise(const cv::Mat& pixels, Out* out, int channels, const float* mean, const float* normal) {
    const int H = pixels.rows, W = pixels.cols;
    const size_t plane = (size_t)H * W;
    for (int y = 0; y < H; ++y) {
        const uint8_t* p = pixels.ptr<uint8_t>(y);
        if (Interleaved) {
            Out* o = out + (size_t)y * W * channels;
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < channels; ++c) {
                    float v = ((float)p[x * channels + c] - mean[c]) * normal[c];
                    o[x * channels + c] = cv::saturate_cast<Out>(v);
                }
        } else {
            for (int c = 0; c < channels; ++c) {
                // Planes follow one another: with W = 4 and H = 3, row 1 of channel 2 starts at 2
                // * 12 + 4 = 28.
                Out* o = out + c * plane + (size_t)y * W;
                for (int x = 0; x < W; ++x) o[x] = cv::saturate_cast<Out>(((float)p[x * channels + c] - mean[c]) * normal[c]);
            }
        }
    }
}

}  // namespace

// Zero marks a format that is not supported; create relies on it.
int ImageProcess::channelsOf(ImageFormat format) {
    switch (format) {
        case RGBA: return 4;
        case RGB: case BGR: return 3;
        case GRAY: return 1;
        default: return 0;
    }
}

ImageProcess* ImageProcess::create(const Config& config, const Tensor*) {
    if (channelsOf(config.sourceFormat) == 0 || channelsOf(config.destFormat) == 0) return nullptr;
    if (config.filterType != NEAREST && config.filterType != BILINEAR) return nullptr;
    return new (std::nothrow) ImageProcess(config);
}

ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest) const {
    if (!source || iw <= 0 || ih <= 0 || stride < 0 || !dest || !dest->host<uint8_t>()) return INVALID_VALUE;
    const int sc = channelsOf(config_.sourceFormat), dc = channelsOf(config_.destFormat);
    if (dest->dimensions() != 4 || dest->channel() != dc) return INPUT_DATA_ERROR;
    const ElementType type = dest->getType();
    if (type != floatType() && type != uint8Type()) return INPUT_DATA_ERROR;
    const int W = dest->width(), H = dest->height();
    if (W <= 0 || H <= 0) return INPUT_DATA_ERROR;
    // Strides are in bytes and 0 means tightly packed rows. For 10 RGBA pixels the minimum is 40,
    // so 0 becomes 40 and 39 is refused. The product is taken in 64 bits so that a huge width
    // cannot wrap before the comparison.
    const long long minStride = (long long)iw * sc;
    if (stride == 0) stride = (int)minStride;
    if (stride < minStride) return INVALID_VALUE;
    try {
        // This header wraps the caller's pixels without copying. The cast is needed because
        // cv::Mat takes a non-const pointer; the image is only read.
        cv::Mat src(ih, iw, CV_8UC(sc), const_cast<uint8_t*>(source), (size_t)stride);
        cv::Mat sampled;
        // The inverse flag tells OpenCV that the matrix already maps destination pixels to source
        // positions. Without it, OpenCV would invert the matrix first.
        const int interp = (config_.filterType == BILINEAR ? cv::INTER_LINEAR : cv::INTER_NEAREST) | cv::WARP_INVERSE_MAP;
        const Matrix& m = matrix_;
        if (m.isAffine()) {
            cv::Mat M = (cv::Mat_<double>(2, 3) << m.get(0), m.get(1), m.get(2), m.get(3), m.get(4), m.get(5));
            cv::warpAffine(src, sampled, M, cv::Size(W, H), interp, cv::BORDER_REPLICATE);
        } else {
            cv::Mat M(3, 3, CV_64F);
            for (int i = 0; i < 9; ++i) M.at<double>(i / 3, i % 3) = m.get(i);
            cv::warpPerspective(src, sampled, M, cv::Size(W, H), interp, cv::BORDER_REPLICATE);
        }
        // Copying a cv::Mat shares its pixels, so equal formats cost neither a conversion nor a
        // copy.
        cv::Mat pixels = sampled;
        int code = conversionCode(config_.sourceFormat, config_.destFormat);
        if (code >= 0) cv::cvtColor(sampled, pixels, code);
        // The loops in normalise index rows by dc and the tensor was checked against dc, so the
        // pixels must have that many channels too.
        if (!pixels.isContinuous() || pixels.channels() != dc) return INPUT_DATA_ERROR;
        const bool interleaved = dest->getDimensionType() == Tensor::TENSORFLOW;
        if (type == floatType()) {
            if (interleaved)
                normalise<float, true>(pixels, dest->host<float>(), dc, config_.mean, config_.normal);
            else
                normalise<float, false>(pixels, dest->host<float>(), dc, config_.mean, config_.normal);
        } else {
            if (interleaved)
                normalise<uint8_t, true>(pixels, dest->host<uint8_t>(), dc, config_.mean, config_.normal);
            else
                normalise<uint8_t, false>(pixels, dest->host<uint8_t>(), dc, config_.mean, config_.normal);
        }
    } catch (const std::exception&) {
        return INPUT_DATA_ERROR;
    } catch (...) {
        return INPUT_DATA_ERROR;
    }
    return NO_ERROR;
}

}  // namespace CV
}  // namespace MNN
