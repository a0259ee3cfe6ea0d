// The .tflite runtime on every shared model, with 1 and 4 threads, and
// OpenCV DNN on the ONNX twin of the same network where one exists.
//
// Counters per benchmark: median_ms (median time of one Invoke / forward),
// load_ms (model bytes in memory to the end of the first Invoke), heap_MB
// (heap growth from before loading to after the first Invoke: tensors,
// packed weights, plans) and peak_MB (the largest heap in use during that
// span, sampled after each step).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "tensorflow/lite/c/c_api.h"

namespace {

using Clock = std::chrono::steady_clock;

using vtbench::shared;
using vtbench::readAll;

// Compares model runtimes on load time, heap use and the median time of one run. registerAll()
// turns the model table into benchmarks during static initialisation, one per TFLite model and one
// more for each ONNX twin. Both benchmark functions take the same path: read the file, note the
// heap, load, fill the input with a fixed pattern, run once, then time repeated runs. heapBytes()
// is read between those steps to get the growth and the peak.
double heapBytes() {
    struct mallinfo2 mi = mallinfo2();
    // hblkhd adds the blocks malloc takes directly from mmap, which uordblks leaves out; large
    // tensors and weights would otherwise be missed.
    return (double)mi.uordblks + (double)mi.hblkhd;
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper
// middle value: for 1, 2, 3, 4 it is v[2] = 3. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct TfliteModel {
    const char* file;
    const char* onnxTwin;  // nullptr when there is none
};

const TfliteModel kModels[] = {
    {"blazeface_short_range", nullptr},
    {"mobilefacenet_112", nullptr},
    {"mobilenet_v1_0.25_128_quant", nullptr},
    {"mobilenet_v2_1.0_224_quant", nullptr},
    {"pose_hourglass_48x48x14", nullptr},
    {"ultraface_rfb320_raw", "ultraface_rfb320_raw"},
    {"yunet_120x160_float32", "yunet_120x160"},
    {"yunet_120x160_full_integer_quant", nullptr},
};

// Writes a repeatable pattern 0, 37, 74 and so on, wrapping at 256, so element 7 is 259 % 256 = 3.
// Float tensors get it as numbers; any other type has its raw bytes filled.
void fillInput(TfLiteTensor* t) {
    if (t->type == kTfLiteFloat32) {
        for (size_t i = 0; i < t->bytes / 4; ++i) t->data.f[i] = (float)((i * 37) % 256);
    } else {
        for (size_t i = 0; i < t->bytes; ++i) t->data.uint8[i] = (uint8_t)((i * 37) % 256);
    }
}

void BM_Tflite(benchmark::State& state, const std::string& name) {
    const int threads = (int)state.range(0);
    const std::string bytes = readAll(shared("tflite/" + name + ".tflite"));
    if (bytes.empty()) {
        state.SkipWithError("model file missing");
        return;
    }
    // Taken after the file has been read, so the model's own bytes don't count as heap growth.
    const double heap0 = heapBytes();
    double peak = heap0;
    auto sample = [&] { peak = std::max(peak, heapBytes()); };
    const auto t0 = Clock::now();
    // The C API doesn't copy the model data, so bytes has to outlive the model and interpreter; it
    // is released on return, after the deletes.
    TfLiteModel* model = TfLiteModelCreate(bytes.data(), bytes.size());
    TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(options, threads);
    TfLiteInterpreter* it = TfLiteInterpreterCreate(model, options);
    sample();
    if (!it || TfLiteInterpreterAllocateTensors(it) != kTfLiteOk) {
        state.SkipWithError("model refused");
        TfLiteInterpreterDelete(it);
        TfLiteInterpreterOptionsDelete(options);
        TfLiteModelDelete(model);
        return;
    }
    sample();
    // The input tensor has usable memory only after AllocateTensors has succeeded.
    fillInput(TfLiteInterpreterGetInputTensor(it, 0));
    // The first run belongs to the load figures, so work put off until then doesn't disturb the
    // timed runs.
    TfLiteInterpreterInvoke(it);
    sample();
    const double loadMs = ms(t0, Clock::now());
    const double heap1 = heapBytes();
    std::vector<double> times;
    for (auto _ : state) {
        const auto a = Clock::now();
        if (TfLiteInterpreterInvoke(it) != kTfLiteOk) state.SkipWithError("invoke failed");
        times.push_back(ms(a, Clock::now()));
    }
    state.counters["median_ms"] = median(times);
    state.counters["load_ms"] = loadMs;
    // 1048576 is 1024 * 1024. Both figures are relative to heap0, so what the process already held
    // isn't charged to the model.
    state.counters["heap_MB"] = (heap1 - heap0) / 1048576.0;
    state.counters["peak_MB"] = (peak - heap0) / 1048576.0;
    TfLiteInterpreterDelete(it);
    TfLiteInterpreterOptionsDelete(options);
    TfLiteModelDelete(model);
}

void BM_OpenCvDnn(benchmark::State& state, const std::string& name) {
    const int threads = (int)state.range(0);
    const std::string bytes = readAll(shared("onnx/" + name + ".onnx"));
    if (bytes.empty()) {
        state.SkipWithError("model file missing");
        return;
    }
    // This setting is process-wide, so each call sets its own count and a run with 1 thread
    // doesn't inherit 4 from an earlier one.
    cv::setNumThreads(threads);
    const double heap0 = heapBytes();
    double peak = heap0;
    auto sample = [&] { peak = std::max(peak, heapBytes()); };
    const auto t0 = Clock::now();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    sample();
    // The twins take NCHW float input of the TFLite model's size.
    const int h = name == "yunet_120x160" ? 120 : 240, w = name == "yunet_120x160" ? 160 : 320;
    // The size was picked by name: 120x160 for yunet_120x160 and 240x320 for anything else. A twin
    // of another size needs its own case there.
    const int shape[4] = {1, 3, h, w};
    cv::Mat blob(4, shape, CV_32F);
    // A newly allocated Mat is one continuous block, so its four dimensions can be filled as a
    // flat array; for 1x3x120x160 that is 57600 floats.
    for (size_t i = 0; i < blob.total(); ++i) blob.ptr<float>()[i] = (float)((i * 37) % 256);
    const std::vector<std::string> outNames = net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> outs;
    net.setInput(blob);
    net.forward(outs, outNames);
    sample();
    const double loadMs = ms(t0, Clock::now());
    const double heap1 = heapBytes();
    std::vector<double> times;
    for (auto _ : state) {
        const auto a = Clock::now();
        // Setting the input is inside the timed span here, while the TFLite loop reuses the input
        // filled before it.
        net.setInput(blob);
        net.forward(outs, outNames);
        times.push_back(ms(a, Clock::now()));
    }
    state.counters["median_ms"] = median(times);
    state.counters["load_ms"] = loadMs;
    state.counters["heap_MB"] = (heap1 - heap0) / 1048576.0;
    state.counters["peak_MB"] = (peak - heap0) / 1048576.0;
}

// Eight models and two twins, each with 1 and 4 threads, make 20 runs. Wall-clock time is used
// because CPU time of the calling thread would miss the worker threads.
int registerAll() {
    for (const TfliteModel& m : kModels) {
        benchmark::RegisterBenchmark(("tflite/" + std::string(m.file)).c_str(), BM_Tflite, std::string(m.file))
            ->Arg(1)
            ->Arg(4)
            ->ArgName("threads")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(1.0);
        if (m.onnxTwin)
            benchmark::RegisterBenchmark(("opencv_dnn/" + std::string(m.onnxTwin)).c_str(), BM_OpenCvDnn,
                                         std::string(m.onnxTwin))
                ->Arg(1)
                ->Arg(4)
                ->ArgName("threads")
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0);
    }
    return 0;
}

// Exists for its initialiser, which registers the benchmarks before main's body runs; without it
// none of them would be listed.
const int kRegistered = registerAll();

}  // namespace
