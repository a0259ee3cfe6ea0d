// Frame intake: the conversions VTBitmapUtil runs once it holds a frame's
// bytes (raw NV21, I420, RGB565, RGBA, gray; RGB_565 bitmaps with their
// stride), next to OpenCV's cvtColor (or copy) for the same conversion.
// RGBA_8888 bitmaps are borrowed, not converted: that path costs nothing and
// is not measured here. The full r2 call through a JVM is timed by the Java
// program com.pellux.vantrel.FrameTiming (target jni_timing).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <vector>

#include "../src/main/native/VTBusiness/VTFrameIntake.h"

using namespace Vantrel;

namespace {

std::vector<unsigned char> frameBytes(int w, int h, int format) {
    std::vector<unsigned char> v((size_t)rawBytesNeeded(w, h, format));
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = (unsigned char)(x >> 24);
    }
    return v;
}

void setSize(benchmark::State& state, int w, int h) {
    state.SetItemsProcessed(state.iterations() * (int64_t)w * h);
    state.counters["Mpix/s"] =
        benchmark::Counter((double)w * h * (double)state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_Intake(benchmark::State& state) {
    const int w = (int)state.range(0), h = (int)state.range(1), format = (int)state.range(2);
    std::vector<unsigned char> src = frameBytes(w, h, format);
    for (auto _ : state) {
        VTMat image;
        int rc = convertRawFrame(src.data(), (int64_t)src.size(), w, h, format, image);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(image.data);
    }
    setSize(state, w, h);
}

// The same conversion with OpenCV, into a new matrix each time as intake does;
// on OpenCV's thread pool (threads 0) or on the calling thread only (threads 1),
// which is how the library itself runs.
void BM_OpenCV(benchmark::State& state) {
    const int w = (int)state.range(0), h = (int)state.range(1), format = (int)state.range(2);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(state.range(3) == 1 ? 1 : -1);
    std::vector<unsigned char> src = frameBytes(w, h, format);
    for (auto _ : state) {
        cv::Mat out;
        switch (format) {
            case VT_RawGray: cv::cvtColor(cv::Mat(h, w, CV_8UC1, src.data()), out, cv::COLOR_GRAY2RGB); break;
            case VT_RawRGB: out = cv::Mat(h, w, CV_8UC3, src.data()).clone(); break;
            case VT_RawRGBA: out = cv::Mat(h, w, CV_8UC4, src.data()).clone(); break;
            case VT_RawRGB565: cv::cvtColor(cv::Mat(h, w, CV_8UC2, src.data()), out, cv::COLOR_BGR5652RGB); break;
            case VT_RawI420: cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, src.data()), out, cv::COLOR_YUV2RGB_I420); break;
            case VT_RawNV21: cv::cvtColor(cv::Mat(h * 3 / 2, w, CV_8UC1, src.data()), out, cv::COLOR_YUV2RGB_NV21); break;
        }
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(previous);
    setSize(state, w, h);
}

// An RGB_565 bitmap with padded rows (64 bytes per row of padding).
void BM_IntakeRgb565Bitmap(benchmark::State& state) {
    const int w = (int)state.range(0), h = (int)state.range(1), stride = 2 * w + 64;
    std::vector<unsigned char> px((size_t)stride * h, 0x5A);
    for (auto _ : state) {
        VTMat image;
        int rc = convertRGB565(px.data(), w, h, stride, image);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(image.data);
    }
    setSize(state, w, h);
}

const int kFormats[] = {VT_RawNV21, VT_RawI420, VT_RawRGB565, VT_RawRGBA, VT_RawGray};
const std::pair<int, int> kSizes[] = {{1280, 720}, {1920, 1080}};

void sizesAndFormats(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "format"});
    for (int format : kFormats)
        for (auto size : kSizes) b->Args({size.first, size.second, format});
    b->Unit(benchmark::kMicrosecond);
}

void sizesFormatsAndThreads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h", "format", "threads"});
    for (int format : kFormats)
        for (auto size : kSizes)
            for (int threads : {1, 0}) b->Args({size.first, size.second, format, threads});
    b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Intake)->Apply(sizesAndFormats);
BENCHMARK(BM_OpenCV)->Apply(sizesFormatsAndThreads);
BENCHMARK(BM_IntakeRgb565Bitmap)->ArgNames({"w", "h"})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
