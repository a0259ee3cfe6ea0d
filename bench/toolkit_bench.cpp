// Per-frame image operations of the toolkit next to the nearest equivalents of
// OpenCV and libyuv on the same input, one thread each. After the runs a
// table of the ratios ours / theirs (CPU time) is printed.
//
// Benchmarks are named "<op>/<case>/<impl>" with impl "ours", "opencv" or
// "libyuv"; every op/case with "ours" and a reference gets a ratio line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#ifdef VANTREL_HAVE_LIBYUV
#include <libyuv.h>
#endif

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTImageProc.h"

using namespace Vantrel;

namespace {

struct Size {
    int w, h;
    const char* name;
};
const Size kFrames[] = {{1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}};

// A smooth picture with noise, so that neither side profits from constant data.
std::vector<unsigned char> picture(int w, int h, int c, unsigned seed) {
    std::vector<unsigned char> px((size_t)w * h * c);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-20, 20);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) {
                int v = (x * (k + 1) / 7 + y * (3 - k) / 5 + (x ^ y) % 31) % 236 + noise(rng);
                px[((size_t)y * w + x) * c + k] = (unsigned char)std::min(255, std::max(0, v + 10));
            }
    return px;
}

// YUV 4:2:0 frame: luma plane, then the chroma bytes (I420 planes or NV21 pairs).
std::vector<unsigned char> yuvFrame(int w, int h) {
    std::vector<unsigned char> f = picture(w, h, 1, 1);
    std::vector<unsigned char> chroma = picture((w + 1) / 2 * 2, (h + 1) / 2, 1, 2);
    f.insert(f.end(), chroma.begin(), chroma.end());
    return f;
}

void setLabels(benchmark::State& state, double pixels) {
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)pixels);
}

// ---------------------------------------------------------------------------
// YUV 4:2:0 to RGB

void BM_Nv21Ours(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h), out((size_t)s.w * s.h * 3);
    for (auto _ : state) {
        yuv420spToRGB888(f.data(), out.data(), s.w, s.h);
        benchmark::DoNotOptimize(out.data());
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_Nv21OpenCV(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h);
    cv::Mat in(s.h * 3 / 2, s.w, CV_8UC1, f.data()), out(s.h, s.w, CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_YUV2RGB_NV21);
        benchmark::DoNotOptimize(out.data);
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_I420Ours(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h), out((size_t)s.w * s.h * 3);
    for (auto _ : state) {
        yuv420pToRGB888(f.data(), out.data(), s.w, s.h);
        benchmark::DoNotOptimize(out.data());
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_I420OpenCV(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h);
    cv::Mat in(s.h * 3 / 2, s.w, CV_8UC1, f.data()), out(s.h, s.w, CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_YUV2RGB_I420);
        benchmark::DoNotOptimize(out.data);
    }
    setLabels(state, (double)s.w * s.h);
}

#ifdef VANTREL_HAVE_LIBYUV
void BM_Nv21Libyuv(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h), out((size_t)s.w * s.h * 3);
    const unsigned char* vu = f.data() + (size_t)s.w * s.h;
    for (auto _ : state) {
        libyuv::NV21ToRGB24(f.data(), s.w, vu, s.w, out.data(), s.w * 3, s.w, s.h);
        benchmark::DoNotOptimize(out.data());
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_I420Libyuv(benchmark::State& state, Size s) {
    std::vector<unsigned char> f = yuvFrame(s.w, s.h), out((size_t)s.w * s.h * 3);
    const unsigned char* u = f.data() + (size_t)s.w * s.h;
    const unsigned char* v = u + (size_t)(s.w / 2) * (s.h / 2);
    for (auto _ : state) {
        libyuv::I420ToRGB24(f.data(), s.w, u, s.w / 2, v, s.w / 2, out.data(), s.w * 3, s.w, s.h);
        benchmark::DoNotOptimize(out.data());
    }
    setLabels(state, (double)s.w * s.h);
}
#endif

// ---------------------------------------------------------------------------
// RGB to gray

void BM_GrayOurs(benchmark::State& state, Size s) {
    std::vector<unsigned char> px = picture(s.w, s.h, 3, 3);
    VTMat src(s.h, s.w, VT_Uint8C3, px.data(), false), dst;
    for (auto _ : state) {
        rgb2Gray(src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_GrayOpenCV(benchmark::State& state, Size s) {
    std::vector<unsigned char> px = picture(s.w, s.h, 3, 3);
    cv::Mat src(s.h, s.w, CV_8UC3, px.data()), dst;
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)s.w * s.h);
}

// ---------------------------------------------------------------------------
// Bilinear resize (stretch) into 8-bit and normalised float model inputs

void BM_ResizeOurs(benchmark::State& state, Size s, int out, int c) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 4);
    VTMat src(s.h, s.w, VTMat::getType(c, 1), px.data(), false), dst(out, out, VTMat::getType(c, 1), true);
    for (auto _ : state) {
        resizeBilinearUint8(src, dst, CV_PadNone, 0);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)out * out);
}

void BM_ResizeOpenCV(benchmark::State& state, Size s, int out, int c) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 4);
    cv::Mat src(s.h, s.w, CV_8UC(c), px.data()), dst(out, out, CV_8UC(c));
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(out, out), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)out * out);
}

#ifdef VANTREL_HAVE_LIBYUV
void BM_ResizeLibyuv(benchmark::State& state, Size s, int out, int c) {
    std::vector<unsigned char> px = picture(s.w, s.h, 1, 4), dst((size_t)out * out);
    for (auto _ : state) {
        libyuv::ScalePlane(px.data(), s.w, s.w, s.h, dst.data(), out, out, out, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(dst.data());
    }
    setLabels(state, (double)out * out);
}
#endif

void BM_ResizeFloatOurs(benchmark::State& state, Size s, int out, int c) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 5);
    VTMat src(s.h, s.w, VTMat::getType(c, 1), px.data(), false), dst(out, out, VTMat::getType(c, 4), true);
    std::vector<float> means(c, 127.5f), stds(c, 0.0078f);
    for (auto _ : state) {
        resizeBilinearFloat(src, dst, CV_PadNone, 0, means, stds);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)out * out);
}

void BM_ResizeFloatOpenCV(benchmark::State& state, Size s, int out, int c) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 5);
    cv::Mat src(s.h, s.w, CV_8UC(c), px.data()), small(out, out, CV_8UC(c)), dst(out, out, CV_32FC(c));
    for (auto _ : state) {
        cv::resize(src, small, cv::Size(out, out), 0, 0, cv::INTER_LINEAR);
        small.convertTo(dst, CV_32F, 0.0078, -127.5 * 0.0078);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)out * out);
}

// ---------------------------------------------------------------------------
// Face alignment warp into 112 x 112

// Output pixel (x, y) samples the frame around its centre at scale 2.1,
// turned by 0.2 radians.
std::vector<float> faceMatrix(Size s) {
    const float sc = 2.1f, c = std::cos(0.2f) * sc, sn = std::sin(0.2f) * sc;
    const float cx = s.w * 0.5f, cy = s.h * 0.5f;
    return {c, -sn, cx - c * 56 + sn * 56, sn, c, cy - sn * 56 - c * 56};
}

void BM_WarpOurs(benchmark::State& state, Size s, int c, bool toFloat) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 6);
    VTMat src(s.h, s.w, VTMat::getType(c, 1), px.data(), false), dst(112, 112, VTMat::getType(c, toFloat ? 4 : 1), true);
    std::vector<float> m = faceMatrix(s);
    for (auto _ : state) {
        warpAffine(src, dst, m);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, 112.0 * 112.0);
}

void BM_WarpOpenCV(benchmark::State& state, Size s, int c, bool toFloat) {
    std::vector<unsigned char> px = picture(s.w, s.h, c, 6);
    cv::Mat src(s.h, s.w, CV_8UC(c), px.data()), dst(112, 112, CV_8UC(c)), fdst(112, 112, CV_32FC(c));
    std::vector<float> m = faceMatrix(s);
    cv::Mat M = (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    for (auto _ : state) {
        cv::warpAffine(src, dst, M, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                       cv::Scalar());
        if (toFloat) dst.convertTo(fdst, CV_32F, 1.0 / 127.5, -1.0);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, 112.0 * 112.0);
}

// ---------------------------------------------------------------------------
// Crop of a face-sized square, inside and sticking out of the frame

void BM_CropOurs(benchmark::State& state, Size s, bool outside) {
    std::vector<unsigned char> px = picture(s.w, s.h, 3, 7);
    VTMat src(s.h, s.w, VT_Uint8C3, px.data(), false), dst;
    const int side = 400, x = outside ? s.w - side / 2 : 300, y = outside ? -side / 4 : 100;
    for (auto _ : state) {
        crop(src, dst, x, y, side, side);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)side * side);
}

void BM_CropOpenCV(benchmark::State& state, Size s, bool outside) {
    std::vector<unsigned char> px = picture(s.w, s.h, 3, 7);
    cv::Mat src(s.h, s.w, CV_8UC3, px.data()), dst;
    const int side = 400, x = outside ? s.w - side / 2 : 300, y = outside ? -side / 4 : 100;
    for (auto _ : state) {
        if (!outside) {
            src(cv::Rect(x, y, side, side)).copyTo(dst);
        } else {
            // The overlap, with the rest filled by 114.
            cv::Rect r = cv::Rect(x, y, side, side) & cv::Rect(0, 0, s.w, s.h);
            cv::copyMakeBorder(src(r), dst, r.y - y, y + side - r.y - r.height, r.x - x, x + side - r.x - r.width,
                               cv::BORDER_CONSTANT, cv::Scalar::all(114));
        }
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)side * side);
}

// ---------------------------------------------------------------------------
// Box filter

void BM_BoxOurs(benchmark::State& state, Size s, int k) {
    std::vector<unsigned char> px = picture(s.w, s.h, 1, 8);
    // The filter works in place on the image's own storage; its cost does
    // not depend on the pixel values, so the image is not restored between
    // calls.
    VTMat img(s.h, s.w, VT_Uint8C1, px.data(), true);
    for (auto _ : state) {
        meanfilter(img, k);
        benchmark::DoNotOptimize(img.data);
    }
    setLabels(state, (double)s.w * s.h);
}

void BM_BoxOpenCV(benchmark::State& state, Size s, int k) {
    std::vector<unsigned char> px = picture(s.w, s.h, 1, 8);
    cv::Mat src(s.h, s.w, CV_8UC1, px.data()), dst;
    for (auto _ : state) {
        cv::blur(src, dst, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    setLabels(state, (double)s.w * s.h);
}

// ---------------------------------------------------------------------------

template <typename Fn, typename... Args>
void reg(const std::string& name, Fn fn, Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { fn(st, args...); })
        ->Unit(benchmark::kMicrosecond);
}

void registerAll() {
    for (const Size& s : kFrames) {
        const std::string f = s.name;
        reg("nv21_to_rgb/" + f + "/ours", BM_Nv21Ours, s);
        reg("nv21_to_rgb/" + f + "/opencv", BM_Nv21OpenCV, s);
        reg("i420_to_rgb/" + f + "/ours", BM_I420Ours, s);
        reg("i420_to_rgb/" + f + "/opencv", BM_I420OpenCV, s);
#ifdef VANTREL_HAVE_LIBYUV
        reg("nv21_to_rgb/" + f + "/libyuv", BM_Nv21Libyuv, s);
        reg("i420_to_rgb/" + f + "/libyuv", BM_I420Libyuv, s);
#endif
        reg("rgb_to_gray/" + f + "/ours", BM_GrayOurs, s);
        reg("rgb_to_gray/" + f + "/opencv", BM_GrayOpenCV, s);
        for (int out : {320, 224}) {
            const std::string cs = f + "_to_" + std::to_string(out);
            reg("resize_u8_rgb/" + cs + "/ours", BM_ResizeOurs, s, out, 3);
            reg("resize_u8_rgb/" + cs + "/opencv", BM_ResizeOpenCV, s, out, 3);
            reg("resize_u8_gray/" + cs + "/ours", BM_ResizeOurs, s, out, 1);
            reg("resize_u8_gray/" + cs + "/opencv", BM_ResizeOpenCV, s, out, 1);
#ifdef VANTREL_HAVE_LIBYUV
            reg("resize_u8_gray/" + cs + "/libyuv", BM_ResizeLibyuv, s, out, 1);
#endif
            reg("resize_f32_rgb/" + cs + "/ours", BM_ResizeFloatOurs, s, out, 3);
            reg("resize_f32_rgb/" + cs + "/opencv", BM_ResizeFloatOpenCV, s, out, 3);
        }
        reg("warp_u8_rgb/" + f + "_to_112/ours", BM_WarpOurs, s, 3, false);
        reg("warp_u8_rgb/" + f + "_to_112/opencv", BM_WarpOpenCV, s, 3, false);
        reg("warp_f32_rgb/" + f + "_to_112/ours", BM_WarpOurs, s, 3, true);
        reg("warp_f32_rgb/" + f + "_to_112/opencv", BM_WarpOpenCV, s, 3, true);
        reg("crop_inside/" + f + "_400/ours", BM_CropOurs, s, false);
        reg("crop_inside/" + f + "_400/opencv", BM_CropOpenCV, s, false);
        reg("crop_outside/" + f + "_400/ours", BM_CropOurs, s, true);
        reg("crop_outside/" + f + "_400/opencv", BM_CropOpenCV, s, true);
        for (int k : {3, 7}) {
            reg("box_" + std::to_string(k) + "/" + f + "/ours", BM_BoxOurs, s, k);
            reg("box_" + std::to_string(k) + "/" + f + "/opencv", BM_BoxOpenCV, s, k);
        }
    }
}

// Console output as usual, plus the CPU time per iteration of every run (the
// median when repetitions are asked for) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name;
            if (!aggregate && seenMedian_.count(name)) continue;
            if (aggregate) seenMedian_[name] = true;
            times_[name] = r.GetAdjustedCPUTime();
        }
    }

    void printRatios() const {
        std::printf("\nRatio ours / theirs (CPU time; below 1.0 means ours is faster)\n");
        std::printf("%-38s %10s %10s %10s %8s %8s\n", "operation", "ours", "opencv", "libyuv", "/opencv", "/libyuv");
        for (const auto& kv : times_) {
            const std::string& name = kv.first;
            const std::string suffix = "/ours";
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string op = name.substr(0, name.size() - suffix.size());
            auto cv = times_.find(op + "/opencv");
            auto yuv = times_.find(op + "/libyuv");
            char cvT[16] = "-", yuvT[16] = "-", cvR[16] = "-", yuvR[16] = "-";
            if (cv != times_.end()) {
                std::snprintf(cvT, sizeof cvT, "%.1f", cv->second);
                std::snprintf(cvR, sizeof cvR, "%.2f", kv.second / cv->second);
            }
            if (yuv != times_.end()) {
                std::snprintf(yuvT, sizeof yuvT, "%.1f", yuv->second);
                std::snprintf(yuvR, sizeof yuvR, "%.2f", kv.second / yuv->second);
            }
            std::printf("%-38s %10.1f %10s %10s %8s %8s\n", op.c_str(), kv.second, cvT, yuvT, cvR, yuvR);
        }
        std::printf("(times in microseconds per call)\n");
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> seenMedian_;
};

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);  // one thread on both sides
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
