// Per-frame image operations of the toolkit next to the nearest equivalents of
// OpenCV and libyuv on the same input, one thread each.
//
// Every benchmark "<op>/<case>/vs_<library>" runs our operation and the
// library's alternately in each iteration and times both with the thread's
// CPU clock, so that the load of a shared machine falls on both sides alike.
// The reported time is ours; the counters ours_us, theirs_us and ratio
// (ours / theirs) go into the table printed at the end (medians when
// repetitions are asked for).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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

// YUV 4:2:0 frame of even size: luma plane, then w * h / 2 chroma bytes
// (I420 planes or NV21 pairs).
std::vector<unsigned char> yuvFrame(int w, int h) {
    std::vector<unsigned char> f = picture(w, h, 1, 1);
    std::vector<unsigned char> chroma = picture(w, h / 2, 1, 2);
    f.insert(f.end(), chroma.begin(), chroma.end());
    return f;
}

double threadSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Our operation and the library's, on inputs prepared once.
struct Pair {
    std::function<void()> ours, theirs;
};

void runPair(benchmark::State& state, const std::function<Pair()>& make) {
    Pair p = make();
    p.ours();
    p.theirs();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        p.ours();
        const double t1 = threadSeconds();
        p.theirs();
        const double t2 = threadSeconds();
        ours += t1 - t0;
        theirs += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    const double n = (double)state.iterations();
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["theirs_us"] = theirs / n * 1e6;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

template <typename T>
std::shared_ptr<T> keep(T&& v) {
    return std::make_shared<T>(std::move(v));
}

// ---------------------------------------------------------------------------
// The operations

Pair yuvPair(Size s, bool nv21, bool libyuvSide) {
    auto f = keep(yuvFrame(s.w, s.h));
    auto ours = keep(std::vector<unsigned char>((size_t)s.w * s.h * 3));
    auto out = keep(std::vector<unsigned char>((size_t)s.w * s.h * 3));
    Pair p;
    p.ours = [=] {
        (void)f;
        if (nv21)
            yuv420spToRGB888(f->data(), ours->data(), s.w, s.h);
        else
            yuv420pToRGB888(f->data(), ours->data(), s.w, s.h);
        benchmark::DoNotOptimize(ours->data());
    };
    if (!libyuvSide) {
        auto in = keep(cv::Mat(s.h * 3 / 2, s.w, CV_8UC1, f->data()));
        auto dst = keep(cv::Mat(s.h, s.w, CV_8UC3));
        p.theirs = [=] {
            (void)f;  // the frame the Mat wraps
            cv::cvtColor(*in, *dst, nv21 ? cv::COLOR_YUV2RGB_NV21 : cv::COLOR_YUV2RGB_I420);
            benchmark::DoNotOptimize(dst->data);
        };
    } else {
#ifdef VANTREL_HAVE_LIBYUV
        p.theirs = [=] {
            const unsigned char* y = f->data();
            const unsigned char* c = y + (size_t)s.w * s.h;
            if (nv21)
                libyuv::NV21ToRGB24(y, s.w, c, s.w, out->data(), s.w * 3, s.w, s.h);
            else
                libyuv::I420ToRGB24(y, s.w, c, s.w / 2, c + (size_t)(s.w / 2) * (s.h / 2), s.w / 2, out->data(),
                                    s.w * 3, s.w, s.h);
            benchmark::DoNotOptimize(out->data());
        };
#endif
    }
    return p;
}

Pair grayPair(Size s) {
    auto px = keep(picture(s.w, s.h, 3, 3));
    auto src = std::make_shared<VTMat>(s.h, s.w, VT_Uint8C3, px->data(), false);
    auto dst = std::make_shared<VTMat>();
    auto csrc = keep(cv::Mat(s.h, s.w, CV_8UC3, px->data()));
    auto cdst = std::make_shared<cv::Mat>();
    return {[=] {
                (void)px;  // the pixels the images wrap
                rgb2Gray(*src, *dst);
                benchmark::DoNotOptimize(dst->data);
            },
            [=] {
                (void)px;
                cv::cvtColor(*csrc, *cdst, cv::COLOR_RGB2GRAY);
                benchmark::DoNotOptimize(cdst->data);
            }};
}

// Stretching resize into an out x out model input of c channels, 8-bit or
// normalised float ((v - 127.5) * 0.0078).
Pair resizePair(Size s, int out, int c, bool toFloat, bool libyuvSide) {
    auto px = keep(picture(s.w, s.h, c, 4));
    auto src = std::make_shared<VTMat>(s.h, s.w, VTMat::getType(c, 1), px->data(), false);
    auto dst = std::make_shared<VTMat>(out, out, VTMat::getType(c, toFloat ? 4 : 1), true);
    const std::vector<float> means(c, 127.5f), stds(c, 0.0078f);
    Pair p;
    p.ours = [=] {
        (void)px;  // the pixels the images wrap
        if (toFloat)
            resizeBilinearFloat(*src, *dst, CV_PadNone, 0, means, stds);
        else
            resizeBilinearUint8(*src, *dst, CV_PadNone, 0);
        benchmark::DoNotOptimize(dst->data);
    };
    if (!libyuvSide) {
        auto csrc = keep(cv::Mat(s.h, s.w, CV_8UC(c), px->data()));
        auto small = keep(cv::Mat(out, out, CV_8UC(c)));
        auto fdst = keep(cv::Mat(out, out, CV_32FC(c)));
        p.theirs = [=] {
            (void)px;
            cv::resize(*csrc, *small, cv::Size(out, out), 0, 0, cv::INTER_LINEAR);
            if (toFloat) small->convertTo(*fdst, CV_32F, 0.0078, -127.5 * 0.0078);
            benchmark::DoNotOptimize(small->data);
        };
    } else {
#ifdef VANTREL_HAVE_LIBYUV
        auto ydst = keep(std::vector<unsigned char>((size_t)out * out));
        p.theirs = [=] {
            libyuv::ScalePlane(px->data(), s.w, s.w, s.h, ydst->data(), out, out, out, libyuv::kFilterBilinear);
            benchmark::DoNotOptimize(ydst->data());
        };
#endif
    }
    return p;
}

// Face alignment into 112 x 112: output pixel (x, y) samples the frame around
// its centre at scale 2.1, turned by 0.2 radians.
Pair warpPair(Size s, bool toFloat) {
    const float sc = 2.1f, co = std::cos(0.2f) * sc, sn = std::sin(0.2f) * sc;
    const float cx = s.w * 0.5f, cy = s.h * 0.5f;
    const std::vector<float> m{co, -sn, cx - co * 56 + sn * 56, sn, co, cy - sn * 56 - co * 56};
    auto px = keep(picture(s.w, s.h, 3, 6));
    auto src = std::make_shared<VTMat>(s.h, s.w, VT_Uint8C3, px->data(), false);
    auto dst = std::make_shared<VTMat>(112, 112, toFloat ? VT_Float32C3 : VT_Uint8C3, true);
    auto csrc = keep(cv::Mat(s.h, s.w, CV_8UC3, px->data()));
    auto cdst = keep(cv::Mat(112, 112, CV_8UC3));
    auto cf = keep(cv::Mat(112, 112, CV_32FC3));
    auto M = keep(cv::Mat((cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5])));
    return {[=] {
                (void)px;  // the pixels the images wrap
                warpAffine(*src, *dst, m);
                benchmark::DoNotOptimize(dst->data);
            },
            [=] {
                (void)px;
                cv::warpAffine(*csrc, *cdst, *M, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                               cv::BORDER_CONSTANT, cv::Scalar());
                if (toFloat) cdst->convertTo(*cf, CV_32F, 1.0 / 127.5, -1.0);
                benchmark::DoNotOptimize(cdst->data);
            }};
}

// A face-sized square, inside the frame or sticking out of it (the rest
// filled with 114).
Pair cropPair(Size s, bool outside) {
    auto px = keep(picture(s.w, s.h, 3, 7));
    auto src = std::make_shared<VTMat>(s.h, s.w, VT_Uint8C3, px->data(), false);
    auto dst = std::make_shared<VTMat>();
    auto csrc = keep(cv::Mat(s.h, s.w, CV_8UC3, px->data()));
    auto cdst = std::make_shared<cv::Mat>();
    const int side = 400, x = outside ? s.w - side / 2 : 300, y = outside ? -side / 4 : 100;
    return {[=] {
                (void)px;  // the pixels the images wrap
                crop(*src, *dst, x, y, side, side);
                benchmark::DoNotOptimize(dst->data);
            },
            [=] {
                (void)px;
                if (!outside) {
                    (*csrc)(cv::Rect(x, y, side, side)).copyTo(*cdst);
                } else {
                    cv::Rect r = cv::Rect(x, y, side, side) & cv::Rect(0, 0, s.w, s.h);
                    cv::copyMakeBorder((*csrc)(r), *cdst, r.y - y, y + side - r.y - r.height, r.x - x,
                                       x + side - r.x - r.width, cv::BORDER_CONSTANT, cv::Scalar::all(114));
                }
                benchmark::DoNotOptimize(cdst->data);
            }};
}

// Box filter of a gray frame. Ours works in place on the image's own storage;
// its cost does not depend on the pixel values, so the image is not restored
// between calls.
Pair boxPair(Size s, int k) {
    auto px = keep(picture(s.w, s.h, 1, 8));
    auto img = std::make_shared<VTMat>(s.h, s.w, VT_Uint8C1, px->data(), true);
    auto csrc = keep(cv::Mat(s.h, s.w, CV_8UC1, px->data()));
    auto cdst = std::make_shared<cv::Mat>();
    return {[=] {
                meanfilter(*img, k);
                benchmark::DoNotOptimize(img->data);
            },
            [=] {
                (void)px;
                cv::blur(*csrc, *cdst, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                benchmark::DoNotOptimize(cdst->data);
            }};
}

// ---------------------------------------------------------------------------

void reg(const std::string& name, std::function<Pair()> make) {
    benchmark::RegisterBenchmark(name.c_str(), [make](benchmark::State& st) { runPair(st, make); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void registerAll() {
    for (const Size& s : kFrames) {
        const std::string f = s.name;
        reg("nv21_to_rgb/" + f + "/vs_opencv", [=] { return yuvPair(s, true, false); });
        reg("i420_to_rgb/" + f + "/vs_opencv", [=] { return yuvPair(s, false, false); });
#ifdef VANTREL_HAVE_LIBYUV
        reg("nv21_to_rgb/" + f + "/vs_libyuv", [=] { return yuvPair(s, true, true); });
        reg("i420_to_rgb/" + f + "/vs_libyuv", [=] { return yuvPair(s, false, true); });
#endif
        reg("rgb_to_gray/" + f + "/vs_opencv", [=] { return grayPair(s); });
        for (int out : {320, 224}) {
            const std::string cs = f + "_to_" + std::to_string(out);
            reg("resize_u8_rgb/" + cs + "/vs_opencv", [=] { return resizePair(s, out, 3, false, false); });
            reg("resize_u8_gray/" + cs + "/vs_opencv", [=] { return resizePair(s, out, 1, false, false); });
#ifdef VANTREL_HAVE_LIBYUV
            reg("resize_u8_gray/" + cs + "/vs_libyuv", [=] { return resizePair(s, out, 1, false, true); });
#endif
            reg("resize_f32_rgb/" + cs + "/vs_opencv", [=] { return resizePair(s, out, 3, true, false); });
        }
        reg("warp_u8_rgb/" + f + "_to_112/vs_opencv", [=] { return warpPair(s, false); });
        reg("warp_f32_rgb/" + f + "_to_112/vs_opencv", [=] { return warpPair(s, true); });
        reg("crop_inside/" + f + "_400/vs_opencv", [=] { return cropPair(s, false); });
        reg("crop_outside/" + f + "_400/vs_opencv", [=] { return cropPair(s, true); });
        for (int k : {3, 7}) reg("box_" + std::to_string(k) + "/" + f + "/vs_opencv", [=] { return boxPair(s, k); });
    }
}

}  // namespace

// Registered when the program starts; both sides run on one thread.
const bool kToolkitBenchmarks = [] {
    cv::setNumThreads(1);
    registerAll();
    return true;
}();
