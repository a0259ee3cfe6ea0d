// Face businesses: the alignment of one face (similarity transform from five
// landmarks and the warp into a 112x112 crop) next to OpenCV's
// estimateAffinePartial2D + warpAffine, and the matching of one 128-d
// embedding against a database of 10000 rows (the whole post-processing
// call: conversion, normalisation, product, best row, embedding copy) next to
// a plain cv::gemm of the same product. Both sides run alternately.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceProc/VTPostFaceRecog.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLinalg.h"

using namespace Vantrel;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// Takes the summed microseconds of all iterations and sets them per call: 1000 iterations with
// 50000 and 100000 summed give 50, 100 and a ratio of 0.5. The ratio table picks up a benchmark
// only by these exact counter names. A zero sum for theirs gives ratio 0 instead of a division by
// zero.
void report(benchmark::State& state, double ours, double theirs) {
    const double n = (double)state.iterations();
    state.counters["ours_us"] = ours / n;
    state.counters["theirs_us"] = theirs / n;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

}  // namespace

static void BM_FaceAlignment(benchmark::State& state) {
    cv::setNumThreads(1);  // the library runs on the caller's thread
    cv::Mat frame(720, 1280, CV_8UC3);
    // The upper bound is exclusive, so the bytes span 0 to 255; the blur then turns the pure noise
    // into smoother content.
    cv::randu(frame, 0, 256);
    cv::GaussianBlur(frame, frame, cv::Size(7, 7), 2);
    VTMat image(frame.rows, frame.cols, VT_Uint8C3, frame.data, false);
    // A face about 2.5 times the template's size, turned by 10 degrees, with
    // landmarks a little off the template's shape.
    const std::vector<float>& tpl = faceTemplate();
    std::vector<float> marks(10);
    const float c = 2.5f * std::cos(0.1745f), s = 2.5f * std::sin(0.1745f);
    const float jitter[10] = {1.5f, -0.5f, -1.0f, 0.5f, 0.5f, 1.5f, -0.5f, -1.0f, 1.0f, 0.0f};
    // Each template point is turned, scaled and shifted by (500, 200) before its jitter. With c
    // about 2.462 and s about 0.434, a first point at (40, 50) would land near (578.3, 340.0).
    for (int k = 0; k < 5; ++k) {
        marks[2 * k] = c * tpl[2 * k] - s * tpl[2 * k + 1] + 500.0f + jitter[2 * k];
        marks[2 * k + 1] = s * tpl[2 * k] + c * tpl[2 * k + 1] + 200.0f + jitter[2 * k + 1];
    }
    // The same landmarks as point pairs, from frame to template, because cv::warpAffine expects
    // the forward matrix by default and inverts it itself.
    std::vector<cv::Point2f> src(5), dst(5);
    for (int k = 0; k < 5; ++k) {
        src[k] = cv::Point2f(marks[2 * k], marks[2 * k + 1]);
        dst[k] = cv::Point2f(tpl[2 * k], tpl[2 * k + 1]);
    }
    // Both crops live outside the loop, so OpenCV allocates its output only in the first iteration
    // and reuses it afterwards.
    VTMat aligned(112, 112, VT_Uint8C3, true);
    cv::Mat theirs;
    // This local named cv does not hide the namespace: a name before :: is looked up only among
    // namespaces and types.
    double ours = 0, cv = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        std::vector<float> t = getTransWithVector(tpl, marks, 2, 5);
        warpAffine(image, aligned, t);
        benchmark::DoNotOptimize(aligned.data);
        auto b = Clock::now();
        cv::Mat m = cv::estimateAffinePartial2D(src, dst);
        cv::warpAffine(frame, theirs, m, cv::Size(112, 112));
        benchmark::DoNotOptimize(theirs.data);
        auto e = Clock::now();
        ours += micros(a, b);
        cv += micros(b, e);
        // The manual time covers both sides together; the separate times are found only in the
        // counters.
        state.SetIterationTime(std::chrono::duration<double>(e - a).count());
    }
    report(state, ours, cv);
}
BENCHMARK(BM_FaceAlignment)->Name("face_alignment/112x112/vs_opencv")->UseManualTime()->Unit(benchmark::kMicrosecond);

static void BM_FaceMatching(benchmark::State& state) {
    cv::setNumThreads(1);
    const int rows = (int)state.range(0), dim = 128;
    // The fixed seed keeps table and query the same from run to run.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<float> table((size_t)rows * dim), query(dim);
    for (auto& v : table) v = normal(rng);
    for (auto& v : query) v = normal(rng);

    VTContext ctx;
    ctx.setErrorCode(0);
    ModelInfo info;
    info.outputsSize = 1;
    info.outputsInfo.emplace_back(std::vector<int>{dim}, VT_Float32, false);
    ctx.setModelInfo(std::move(info));
    DatabaseConfig& db = ctx.getPostPConfig().database;
    db.features.create({1, rows, dim, 1}, reinterpret_cast<char*>(table.data()), VT_Float32, true);
    db.threshold = 0.6f;
    VTPostFaceRecog recog;

    // These headers share the memory of table and query, which must outlive them. The query is a
    // column, so the product has one similarity per row.
    cv::Mat dbMat(rows, dim, CV_32F, table.data()), q(dim, 1, CV_32F, query.data()), sims;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // A fresh result is filled before the clock starts, so its allocation is not charged to
        // ours.
        VTResult r(0, 0.0, "RawInference");
        r.outputs = std::make_shared<std::vector<VTensor>>();
        r.outputs->emplace_back(std::vector<int>{dim}, reinterpret_cast<char*>(query.data()), VT_Float32, true);
        auto a = Clock::now();
        recog.process(ctx, r);
        // Reading the last score needs at least one entry in classifies after process.
        benchmark::DoNotOptimize(r.classifies->back().score);
        auto b = Clock::now();
        cv::gemm(dbMat, q, 1.0, cv::noArray(), 0.0, sims);
        benchmark::DoNotOptimize(sims.data);
        auto e = Clock::now();
        ours += micros(a, b);
        theirs += micros(b, e);
        state.SetIterationTime(std::chrono::duration<double>(e - a).count());
    }
    report(state, ours, theirs);
}
// The argument sets the row count through range(0), while the name spells it out by hand; change
// both together.
BENCHMARK(BM_FaceMatching)->Name("face_matching/10000x128/vs_gemm")->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
