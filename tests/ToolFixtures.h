// Small models and images shared by the tests of the command-line tools.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tflite_model_builder.h"

namespace vttest {

// uint8 image [1,2,2,3] -> 2x2 average -> 3 scores: the mean of each channel,
// so the dominant colour of a frame is its class.
inline std::string colourModel() {
    using namespace vtlite_test;
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {1, 2, 2, 3}, q8(1.0f / 255, 0), std::string(), "image");
    int pooled = m.tensor(kTfLiteUInt8, {1, 1, 1, 3}, q8(1.0f / 255, 0));
    int flat = m.tensor(kTfLiteUInt8, {1, 3}, q8(1.0f / 255, 0), std::string(), "scores");
    m.op(kAveragePool2D, {x}, {pooled}, poolOptions(1, 2, 2, 2));
    m.op(kReshape, {pooled, m.ints({1, 3})}, {flat});
    m.inputs({x});
    m.outputs({flat});
    return m.finish();
}

// float image [1,2,2,1] -> reshape [1,4]: a float-input model of 4 values.
inline std::string floatModel() {
    using namespace vtlite_test;
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 1}, {}, std::string(), "image");
    int e = m.tensor(kTfLiteFloat32, {1, 4}, {}, std::string(), "values");
    m.op(kReshape, {x, m.ints({1, 4})}, {e});
    m.inputs({x});
    m.outputs({e});
    return m.finish();
}

// float image [1,rows,cols,1] -> reshape `out`: a model whose one output has
// the layout of a detection head (rows x cols values in all).
inline std::string headModel(int rows, int cols, const std::vector<int>& out) {
    using namespace vtlite_test;
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, rows, cols, 1}, {}, std::string(), "image");
    int y = m.tensor(kTfLiteFloat32, out, {}, std::string(), "head");
    m.op(kReshape, {x, m.ints(out)}, {y});
    m.inputs({x});
    m.outputs({y});
    return m.finish();
}

// Noise of one seed over a dominant channel (0 red, 1 green, 2 blue), as BGR.
inline cv::Mat noiseImage(int channel, int seed, int rows = 48, int cols = 64) {
    cv::RNG rng((uint64_t)seed);
    cv::Mat bgr(rows, cols, CV_8UC3);
    rng.fill(bgr, cv::RNG::UNIFORM, 0, 90);
    const int plane = 2 - channel;  // BGR order on disk
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) bgr.at<cv::Vec3b>(y, x)[plane] += 160;
    return bgr;
}

}  // namespace vttest
