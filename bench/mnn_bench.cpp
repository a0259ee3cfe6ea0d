// MNN engine on the host runtime: per-inference time of every shared ONNX
// model, the engine's own per-frame work (input and output copies, layout
// conversion, raw-frame preprocessing), and the image processor against
// OpenCV's resize, colour conversion and convertTo.
//
//   build/bench/vantrel_bench --benchmark_filter=Mnn --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchFiles.h"
#include "MNN/ImageProcess.hpp"
#include "MNN/Interpreter.hpp"
#include "VTEngine/VTMNNCore.h"

namespace {

struct ModelCase {
    const char* name;
    std::vector<int> shape;  // NCHW input of the goldens
};

const std::vector<ModelCase>& modelCases() {
    static const std::vector<ModelCase> cases = {
        {"mtcnn_onet", {1, 3, 48, 48}},           {"ocr_cls_ppocr_mobile_v2", {1, 3, 48, 192}},
        {"ocr_det_en_ppocrv3", {1, 3, 320, 480}}, {"ocr_rec_en_number_v2", {1, 3, 32, 320}},
        {"ultraface_rfb320", {1, 3, 240, 320}},   {"ultraface_rfb320_raw", {1, 3, 240, 320}},
        {"yolox_nano", {1, 3, 416, 416}},         {"yunet_120x160", {1, 3, 120, 160}},
    };
    return cases;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using vtbench::shared;

// The golden image input (NCHW floats), or a ramp when it is missing.
std::vector<float> imageInput(const ModelCase& m) {
    size_t n = 1;
    for (int d : m.shape) n *= (size_t)d;
    std::vector<float> x(n);
    std::string bytes = readFile(shared(std::string("golden/onnx/inputs/") + m.name + "__image.bin"));
    if (bytes.size() == n * 4)
        std::memcpy(x.data(), bytes.data(), bytes.size());
    else
        for (size_t i = 0; i < n; ++i) x[i] = (float)((i * 37) % 256) / 255.0f;
    return x;
}

std::vector<float> toInterleaved(const std::vector<float>& planes, const std::vector<int>& s) {
    const int C = s[1], HW = s[2] * s[3];
    std::vector<float> out(planes.size());
    for (int c = 0; c < C; ++c)
        for (int i = 0; i < HW; ++i) out[(size_t)i * C + c] = planes[(size_t)c * HW + i];
    return out;
}

// The runtime with one session, input resized and filled.
struct LayerState {
    std::unique_ptr<MNN::Interpreter> interpreter;
    MNN::Session* session = nullptr;
};

LayerState* layerFor(const ModelCase& m, int threads) {
    static std::map<std::string, std::unique_ptr<LayerState>> cache;
    std::string key = std::string(m.name) + "/" + std::to_string(threads);
    auto& slot = cache[key];
    if (slot) return slot.get();
    auto s = std::make_unique<LayerState>();
    s->interpreter.reset(MNN::Interpreter::createFromFile(shared(std::string("onnx/") + m.name + ".onnx").c_str()));
    if (!s->interpreter) return nullptr;
    MNN::ScheduleConfig config;
    config.numThread = threads;
    s->session = s->interpreter->createSession(config);
    if (!s->session) return nullptr;
    MNN::Tensor* in = s->interpreter->getSessionInput(s->session, nullptr);
    s->interpreter->resizeTensor(in, m.shape);
    s->interpreter->resizeSession(s->session);
    in = s->interpreter->getSessionInput(s->session, nullptr);
    if (in->shape() != m.shape) return nullptr;
    std::vector<float> x = imageInput(m);
    std::memcpy(in->host<float>(), x.data(), x.size() * 4);
    slot = std::move(s);
    return slot.get();
}

// The engine with the input resized, and the frame's float input.
struct EngineState {
    Vantrel::MNNCore engine;
    Vantrel::VTensor input;
};

EngineState* engineFor(const ModelCase& m, int threads) {
    static std::map<std::string, std::unique_ptr<EngineState>> cache;
    std::string key = std::string(m.name) + "/" + std::to_string(threads);
    auto& slot = cache[key];
    if (slot) return slot.get();
    auto s = std::make_unique<EngineState>();
    // The file form: the memory form raises the thread count to 2.
    if (s->engine.loadModel(shared(std::string("onnx/") + m.name + ".onnx"), threads) != 0) return nullptr;
    std::vector<int> nhwc = {1, m.shape[2], m.shape[3], m.shape[1]};
    if (s->engine.getInputsInfo()[0].getDims() != nhwc && s->engine.resizeModel(m.shape) != 1) return nullptr;
    std::vector<float> x = toInterleaved(imageInput(m), m.shape);
    s->input.create(nhwc, Vantrel::VT_Float32, true);
    std::memcpy(s->input.data<float>(), x.data(), x.size() * 4);
    slot = std::move(s);
    return slot.get();
}

void BM_MnnLayerRunSession(benchmark::State& state, const ModelCase* m) {
    LayerState* s = layerFor(*m, (int)state.range(0));
    if (!s) return state.SkipWithError("model not available");
    for (auto _ : state)
        if (s->interpreter->runSession(s->session) != MNN::NO_ERROR) return state.SkipWithError("run failed");
}

// One frame through the engine: float input set (layout conversion), run,
// every output copied out.
void BM_MnnEngineFrame(benchmark::State& state, const ModelCase* m) {
    EngineState* s = engineFor(*m, (int)state.range(0));
    if (!s) return state.SkipWithError("model not available");
    Vantrel::CVTransConfig t;
    for (auto _ : state) {
        if (s->engine.setInput(s->input, t, 0) != 0 || s->engine.run() != 0) return state.SkipWithError("run failed");
        for (int i = 0; i < s->engine.getOutputsSize(); ++i) benchmark::DoNotOptimize(s->engine.getOutput(i).data<float>());
    }
}

// The engine's own per-frame work without the inference.
void BM_MnnEngineCopiesOnly(benchmark::State& state, const ModelCase* m) {
    EngineState* s = engineFor(*m, 1);
    if (!s) return state.SkipWithError("model not available");
    Vantrel::CVTransConfig t;
    for (auto _ : state) {
        if (s->engine.setInput(s->input, t, 0) != 0) return state.SkipWithError("setInput failed");
        for (int i = 0; i < s->engine.getOutputsSize(); ++i) benchmark::DoNotOptimize(s->engine.getOutput(i).data<float>());
    }
}

// A 640 x 480 RGBA camera frame through the image processor into the input.
void BM_MnnEngineRawFrameInput(benchmark::State& state, const ModelCase* m) {
    EngineState* s = engineFor(*m, 1);
    if (!s) return state.SkipWithError("model not available");
    Vantrel::VTensor frame({480, 640, 4}, Vantrel::VT_Uint8, true);
    for (unsigned i = 0; i < frame.size(); ++i) frame.data<unsigned char>()[i] = (unsigned char)(i * 7);
    Vantrel::CVTransConfig t;
    t.colorSpace = "BGR";
    for (auto _ : state)
        if (s->engine.setInput(frame, t, 0) != 0) return state.SkipWithError("setInput failed");
}

// Resizing the recogniser's input per text line: each new width builds a
// network (the runtime keeps the last four per session); widths seen
// recently are cheap.
void BM_MnnResizeModel(benchmark::State& state) {
    static Vantrel::MNNCore engine;
    static bool loaded = engine.loadModel(shared("onnx/ocr_rec_en_number_v2.onnx"), 1) == 0;
    if (!loaded) return state.SkipWithError("model not available");
    const int widths = (int)state.range(0);
    int k = 0;
    for (auto _ : state) {
        int w = 160 + 16 * (k++ % widths);
        if (engine.resizeModel({1, 3, 32, w}) != 1) return state.SkipWithError("resize refused");
    }
}

struct ConvertFrame {
    cv::Mat rgba;
    ConvertFrame() : rgba(720, 1280, CV_8UC4) { cv::randu(rgba, 0, 256); }
};

const ConvertFrame& convertFrame() {
    static ConvertFrame f;
    return f;
}

void BM_MnnImageProcessConvert(benchmark::State& state) {
    cv::setNumThreads((int)state.range(0));
    const cv::Mat& src = convertFrame().rgba;
    MNN::Tensor dst(std::vector<int>{1, 240, 320, 3}, MNN::floatType(), MNN::Tensor::TENSORFLOW);
    MNN::CV::ImageProcess::Config c;
    c.filterType = MNN::CV::BILINEAR;
    c.sourceFormat = MNN::CV::RGBA;
    c.destFormat = MNN::CV::BGR;
    for (int i = 0; i < 3; ++i) {
        c.mean[i] = 127.5f;
        c.normal[i] = 1.0f / 127.5f;
    }
    std::unique_ptr<MNN::CV::ImageProcess> p(MNN::CV::ImageProcess::create(c));
    MNN::CV::Matrix mx;
    mx.postScale(1280.0f / 320.0f, 720.0f / 240.0f);
    p->setMatrix(mx);
    for (auto _ : state) {
        if (p->convert(src.data, 1280, 720, 0, &dst) != MNN::NO_ERROR) return state.SkipWithError("convert failed");
        benchmark::DoNotOptimize(dst.host<float>());
    }
    cv::setNumThreads(-1);
}

void BM_MnnOpenCvResizeCvtConvert(benchmark::State& state) {
    cv::setNumThreads((int)state.range(0));
    const cv::Mat& src = convertFrame().rgba;
    cv::Mat small, bgr, out;
    for (auto _ : state) {
        cv::resize(src, small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(small, bgr, cv::COLOR_RGBA2BGR);
        bgr.convertTo(out, CV_32F, 1.0 / 127.5, -1.0);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(-1);
}

struct Registration {
    Registration() {
        for (const ModelCase& m : modelCases()) {
            std::string n = m.name;
            benchmark::RegisterBenchmark(("BM_MnnLayerRunSession/" + n).c_str(), BM_MnnLayerRunSession, &m)
                ->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
            benchmark::RegisterBenchmark(("BM_MnnEngineFrame/" + n).c_str(), BM_MnnEngineFrame, &m)
                ->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
            benchmark::RegisterBenchmark(("BM_MnnEngineCopiesOnly/" + n).c_str(), BM_MnnEngineCopiesOnly, &m)
                ->Unit(benchmark::kMicrosecond)->UseRealTime();
            benchmark::RegisterBenchmark(("BM_MnnEngineRawFrameInput/" + n).c_str(), BM_MnnEngineRawFrameInput, &m)
                ->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
        benchmark::RegisterBenchmark("BM_MnnResizeModel/ocr_rec_en_number_v2/widths", BM_MnnResizeModel)
            ->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_MnnImageProcessConvert/1280x720_to_320x240", BM_MnnImageProcessConvert)
            ->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark("BM_MnnOpenCvResizeCvtConvert/1280x720_to_320x240", BM_MnnOpenCvResizeCvtConvert)
            ->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
} gRegistration;

}  // namespace
