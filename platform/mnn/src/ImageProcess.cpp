#include "MNN/ImageProcess.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <vector>
#include <new>

namespace MNN {
namespace CV {

namespace {

// OpenCV colour conversion from one format to another; -1 when the formats
// have the same pixel layout.
int conversionCode(ImageFormat from, ImageFormat to) {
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

// Writes (value - mean[c]) * normal[c] of every pixel into the tensor memory,
// interleaved or as channel planes, as float or saturated 8-bit values.
void normalise(const cv::Mat& pixels, void* out, int depth, bool interleaved, const float* mean, const float* normal) {
    const int C = pixels.channels(), H = pixels.rows, W = pixels.cols;
    bool uniform = true;
    for (int c = 1; c < C; ++c)
        if (mean[c] != mean[0] || normal[c] != normal[0]) uniform = false;
    const size_t elem = depth == CV_32F ? 4 : 1;
    if (interleaved) {
        cv::Mat dst(H, W, CV_MAKETYPE(depth, C), out);
        if (uniform) {
            pixels.convertTo(dst, depth, normal[0], -mean[0] * normal[0]);
        } else {
            cv::Scalar a, b;
            for (int c = 0; c < C; ++c) {
                a[c] = normal[c];
                b[c] = -mean[c] * normal[c];
            }
            cv::Mat scaled;
            cv::multiply(pixels, a, depth == CV_32F ? dst : scaled, 1.0, depth == CV_32F ? CV_32F : CV_32F);
            if (depth == CV_32F) {
                cv::add(dst, b, dst);
            } else {
                cv::add(scaled, b, scaled);
                scaled.convertTo(dst, depth);
            }
        }
        return;
    }
    std::vector<cv::Mat> planes;
    cv::split(pixels, planes);
    for (int c = 0; c < C; ++c) {
        cv::Mat dst(H, W, depth, static_cast<uint8_t*>(out) + (size_t)c * H * W * elem);
        planes[c].convertTo(dst, depth, normal[c], -mean[c] * normal[c]);
    }
}

}  // namespace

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
    const long long minStride = (long long)iw * sc;
    if (stride == 0) stride = (int)minStride;
    if (stride < minStride) return INVALID_VALUE;
    try {
        cv::Mat src(ih, iw, CV_8UC(sc), const_cast<uint8_t*>(source), (size_t)stride);
        cv::Mat sampled;
        const Matrix& m = matrix_;
        const bool linear = config_.filterType == BILINEAR;
        // Pixel centres: destination pixel (x, y) takes the source value at
        // M * (x + 0.5, y + 0.5), source pixel (u, v) being centred at
        // (u + 0.5, v + 0.5). A matrix that stretches the whole source over
        // the whole destination is then exactly OpenCV's resize.
        const float sx = (float)iw / (float)W, sy = (float)ih / (float)H;
        const bool stretch = m.isAffine() && m.get(1) == 0.0f && m.get(3) == 0.0f && m.get(2) == 0.0f &&
                             m.get(5) == 0.0f && std::fabs(m.get(0) - sx) <= 1e-6f * sx &&
                             std::fabs(m.get(4) - sy) <= 1e-6f * sy;
        if (stretch) {
            if (iw == W && ih == H)
                sampled = src;
            else
                cv::resize(src, sampled, cv::Size(W, H), 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_NEAREST);
        } else {
            // T(-0.5) * M * T(0.5): the same mapping on pixel indices.
            double M[9];
            for (int i = 0; i < 9; ++i) M[i] = m.get(i);
            double A[9];
            for (int r = 0; r < 3; ++r) {
                A[r * 3 + 0] = M[r * 3 + 0];
                A[r * 3 + 1] = M[r * 3 + 1];
                A[r * 3 + 2] = 0.5 * (M[r * 3 + 0] + M[r * 3 + 1]) + M[r * 3 + 2];
            }
            for (int c = 0; c < 3; ++c) {
                A[0 * 3 + c] -= 0.5 * A[2 * 3 + c];
                A[1 * 3 + c] -= 0.5 * A[2 * 3 + c];
            }
            const int interp = (linear ? cv::INTER_LINEAR : cv::INTER_NEAREST) | cv::WARP_INVERSE_MAP;
            if (m.isAffine()) {
                cv::Mat T = (cv::Mat_<double>(2, 3) << A[0], A[1], A[2], A[3], A[4], A[5]);
                cv::warpAffine(src, sampled, T, cv::Size(W, H), interp, cv::BORDER_REPLICATE);
            } else {
                cv::Mat T(3, 3, CV_64F, A);
                cv::warpPerspective(src, sampled, T, cv::Size(W, H), interp, cv::BORDER_REPLICATE);
            }
        }
        cv::Mat pixels = sampled;
        int code = conversionCode(config_.sourceFormat, config_.destFormat);
        if (code >= 0) cv::cvtColor(sampled, pixels, code);
        if (pixels.channels() != dc) return INPUT_DATA_ERROR;
        normalise(pixels, dest->host<void>(), type == floatType() ? CV_32F : CV_8U,
                  dest->getDimensionType() == Tensor::TENSORFLOW, config_.mean, config_.normal);
    } catch (const std::exception&) {
        return INPUT_DATA_ERROR;
    } catch (...) {
        return INPUT_DATA_ERROR;
    }
    return NO_ERROR;
}

}  // namespace CV
}  // namespace MNN
