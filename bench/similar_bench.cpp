// Similarity business: the fingerprint of a 1280x720 frame next to the same
// pipeline built from OpenCV calls, and the block-list search next to a plain
// sum over the same bytes (the memory-bound limit).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "VTBusinessImpl/VTSimilarImpl.h"

using namespace Vantrel;

namespace {
// Times two parts of the similarity business, each beside a yardstick. The fingerprint benchmarks
// run similarFingerprint and a chain of OpenCV calls on blurred noise frames made here. The search
// benchmarks run over a table of random 32-byte rows, and a plain 64-bit sum reads an equal table
// to show how fast the memory can be walked.
cv::Mat frame1280() {
    cv::Mat m(720, 1280, CV_8UC3);
    cv::randu(m, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(9, 9), 3);
    return m;
}

// The fixed seed gives the search and the sum identical bytes for the same row count.
std::vector<unsigned char> randomRows(int rows) {
    std::vector<unsigned char> v((size_t)rows * 32);
    std::mt19937 rng(7);
    for (auto& b : v) b = (unsigned char)rng();
    return v;
}
}  // namespace

static void BM_Fingerprint_Ours(benchmark::State& state) {
    cv::Mat m = frame1280();
    VTMat frame(m.rows, m.cols, VT_Uint8C3, m.data, false);
    unsigned char fp[32];
    for (auto _ : state) {
        similarFingerprint(frame, fp);
        benchmark::DoNotOptimize(fp);
    }
}
BENCHMARK(BM_Fingerprint_Ours)->Unit(benchmark::kMillisecond);

static void BM_Fingerprint_OpenCV(benchmark::State& state) {
    cv::Mat m = frame1280();
    // Declared outside the loop so that OpenCV reuses the buffers; after the first pass no
    // iteration pays for allocating them.
    cv::Mat gray, blurred, small, f, coeffs;
    for (auto _ : state) {
        cv::cvtColor(m, gray, cv::COLOR_RGB2GRAY);
        cv::blur(gray, blurred, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        cv::resize(blurred, small, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
        // cv::dct works on floating-point input, so the 64x64 bytes are converted first.
        small.convertTo(f, CV_32F);
        cv::dct(f, coeffs);
        benchmark::DoNotOptimize(coeffs.data);
    }
}
BENCHMARK(BM_Fingerprint_OpenCV)->Unit(benchmark::kMillisecond);

static void BM_BlockList_Search(benchmark::State& state) {
    const int rows = (int)state.range(0);
    std::vector<unsigned char> list = randomRows(rows);
    unsigned char fp[32] = {0};
    for (auto _ : state) {
        float best = 0;
        int row = VTSimilarImpl::searchBlockList(list.data(), rows, fp, 2.0f, best);  // never matches: full scan
        benchmark::DoNotOptimize(row);
        benchmark::DoNotOptimize(best);
    }
    // Throughput is counted from the table size, for example 10000 rows * 32 = 320000 bytes per
    // iteration, and the same way in the plain sum, so the two rates compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * rows * 32);
}
BENCHMARK(BM_BlockList_Search)->Arg(10000)->Arg(100000);

static void BM_BlockList_PlainSum(benchmark::State& state) {
    const int rows = (int)state.range(0);
    std::vector<unsigned char> list = randomRows(rows);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < list.size(); i += 8) {
            uint64_t w;
            // memcpy reads a word without alignment or aliasing trouble. The table size is a
            // multiple of 32, so the last 8-byte read ends exactly at its end.
            std::memcpy(&w, &list[i], 8);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * rows * 32);
}
BENCHMARK(BM_BlockList_PlainSum)->Arg(10000)->Arg(100000);
