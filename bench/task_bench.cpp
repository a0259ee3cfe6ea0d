// One 1280x720 RGBA frame through the MobileNet classification business
// (run + JSON) next to the bare engine invocation of the same model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <unistd.h>

#include "BenchFiles.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTEngine/VTTFLiteCore.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

using namespace Vantrel;

namespace {

using vtbench::readAll;

// Measures what the classification business costs on top of the network itself. ClassifierDir
// writes an enciphered model and a FlatBuffers configuration to a temporary directory, and
// VTMultitaskImpl is opened on it. TFCore loads the same model straight from its file bytes. Each
// iteration times the business on a full frame and then one bare run, and the counters give the
// averages and their ratio.
const std::string kModel = std::string(VANTREL_SHARED_MODELS) + "/tflite/mobilenet_v1_0.25_128_quant.tflite";

// A configuration directory holding the enciphered MobileNet and its business.
struct ClassifierDir {
    std::string path;
    ClassifierDir() {
        path = (std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(path);
        PackedModel p;
        // Fills p with the cipher written below and with the size, md5 and secret that the model
        // entry needs, so it has to come before the configuration is built.
        packModel(readAll(kModel), randomKey(), VTSecurity::iv_, p);
        std::ofstream(path + "/mobilenet.model", std::ios::binary) << p.cipher;

        flatbuffers::FlatBufferBuilder b;
        // Strings and vectors must be finished before the table that refers to them is started, so
        // the buffer is built from the inside out: labels, classes, content, chain, preprocessing,
        // task, root.
        std::vector<flatbuffers::Offset<flatbuffers::String>> labels;
        // The labels run from class_0 to class_1000, so a label's number is its position in the
        // list.
        for (int i = 0; i < 1001; ++i) labels.push_back(b.CreateString("class_" + std::to_string(i)));
        auto db = conf_::CreateFeatureDatabaseDirect(b, nullptr, 0, 0, 0, &labels);
        std::vector<flatbuffers::Offset<flatbuffers::String>> spamLabels{b.CreateString("class_89")};
        // One group, "Block", with the single label class_89. The string must match a name from
        // the list above exactly.
        std::vector<flatbuffers::Offset<conf_::Classes>> classes{
            conf_::CreateClassesDirect(b, "Block", &spamLabels)};
        auto content = conf_::CreatePostProcessContentDirect(b, 0, nullptr, db, nullptr, &classes);
        std::vector<int8_t> chain{conf_::PostProcessType_VTPostClassify, conf_::PostProcessType_VTPostThreshold,
                                  conf_::PostProcessType_VTPostAggInfo};
        auto post = conf_::CreatePostProcessConfigDirect(b, &chain, content);
        // The input is 1x128x128x3 while the frames are 1280x720 with four channels, so fitting
        // them to the network is part of the business's time.
        std::vector<int> shape{1, 128, 128, 3};
        auto transform = conf_::CreateCVTransConfigDirect(b, 2);
        auto pre = conf_::CreateCVPreConfigDirect(b, &shape, transform);
        auto task = conf_::CreateModelTaskConfDirect(b, 1, conf_::Technique_Classification, "mobilenet.model", "1",
                                                     p.size, p.md5.c_str(), p.secret.c_str(), 0,
                                                     conf_::PreProcessConfig_cvConfig, pre.Union(), post);
        std::vector<flatbuffers::Offset<conf_::ModelTaskConf>> tasks{task};
        // The name here, the stem of mobilenet.bin and the name given to VTMultitaskImpl are the
        // same and must stay so.
        auto root = conf_::CreateVantrelConfDirect(b, "mobilenet", conf_::BusinessFactorySign_CV_Single, &tasks);
        conf_::FinishVantrelConfBuffer(b, root);
        std::ofstream(path + "/mobilenet.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.GetBufferPointer()), (std::streamsize)b.GetSize());
    }
    ~ClassifierDir() { std::filesystem::remove_all(path); }
};

// Built on first use and shared by the flags 0 and flags 2 benchmarks, so the model is enciphered
// once per process.
ClassifierDir& classifierDir() {
    static ClassifierDir dir;
    return dir;
}

// 1280 * 720 * 4 = 3686400 random bytes; the fixed seed repeats the same frame in every run.
std::vector<unsigned char> rgbaFrame() {
    std::vector<unsigned char> px(1280 * 720 * 4);
    std::mt19937 rng(3);
    for (auto& v : px) v = (unsigned char)rng();
    return px;
}

}  // namespace

// Both sides alternately in every iteration, timed by the wall clock (the
// engine runs on its own worker threads): the business's frame (run + JSON)
// and the bare invocation of the same model. ratio = business / invoke, so
// the library's own per-frame cost is (ratio - 1) of the inference time.
static void BM_Classifier(benchmark::State& state) {
    const unsigned flags = (unsigned)state.range(0);
    VTMultitaskImpl mt(classifierDir().path, {"mobilenet"});
    // Declared before core, so the model bytes are destroyed after it.
    std::string model = readAll(kModel);
    TFCore core;
    if (core.loadModel(model.data(), (unsigned)model.size(), getNumOfCores()) != 0) {
        state.SkipWithError("model did not load");
        return;
    }
    std::vector<unsigned char> px = rgbaFrame();
    VTMat frame(720, 1280, VT_Uint8C4, px.data(), false);
    using Clock = std::chrono::steady_clock;
    double business = 0, invoke = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        MultitaskResult_t r = mt.run(frame);
        AggInfo agg;
        std::string text = mt.encodeMultiTaskResult(r, agg, flags);
        auto b = Clock::now();
        // Nothing here writes the network's input, so this side times the run alone, with no image
        // preparation or JSON.
        benchmark::DoNotOptimize(core.run());
        auto c = Clock::now();
        bytes = text.size();
        // With 5200 us for the business and 5000 us for the bare run the ratio is 1.04, which puts
        // the library's own work at 4% of the inference time.
        business += std::chrono::duration<double, std::micro>(b - a).count();
        invoke += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    const double n = (double)state.iterations();
    state.counters["ours_us"] = business / n;
    state.counters["theirs_us"] = invoke / n;
    state.counters["ratio"] = invoke > 0 ? business / invoke : 0;
    // The length of the JSON from the last iteration, which shows how much text the chosen flags
    // produce.
    state.counters["json_bytes"] = (double)bytes;
}
BENCHMARK(BM_Classifier)->Name("classifier_frame/flags0/vs_invoke")->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The same function with flags 2; a separate registration gives it its own name in the results.
BENCHMARK(BM_Classifier)->Name("classifier_frame/flags2/vs_invoke")->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
