// Detection and pose post-processing on real model outputs:
//  - the YOLOX head (decode, sort, NMS, map back) on YOLOX-nano's output for
//    kite_and_cold.jpg next to the same decode with OpenCV's cv::dnn::NMSBoxes;
//  - the human pose business per person (crop, preparation, keypoint model,
//    keypoint post-processing) next to the bare invocation of the keypoint
//    model, and the keypoint post-processing alone on the same heatmaps.
//
//   build/bench/vantrel_bench --benchmark_filter='yolox_head|pose_' --benchmark_repetitions=5 \
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "BenchFiles.h"
#include "VTBusinessImpl/VTHumanPoseImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTEngine/VTTFLiteCore.h"
#include "VTPack.h"
#include "VTTechniques/VTCVInference.h"
#include "VTTechniques/VTPost/VTPostDetect2.h"
#include "VTTechniques/VTPost/VTPostKeyPoint.h"
#include "VTUtils/VTStringUtil.h"
#include "tflite_model_builder.h"

using namespace Vantrel;

namespace {

using Clock = std::chrono::steady_clock;

using vtbench::shared;
using vtbench::readAll;

struct TempDir {
    std::string path;
    explicit TempDir(const char* tag) {
        path = (std::filesystem::temp_directory_path() /
                ("vantrel-bench-" + std::string(tag) + "-" + std::to_string(::getpid())))
                   .string();
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// "md5", "secret", "size" and "model_name" members of a packed model file.
std::string packInto(const TempDir& dir, const std::string& plain, const std::string& name) {
    PackedModel p;
    packModel(plain, randomKey(), VTSecurity::iv_, p);
    std::ofstream(dir.path + "/" + name, std::ios::binary) << p.cipher;
    return "\"model_name\":\"" + name + "\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
           "\",\"size\":" + std::to_string(p.size);
}

// flatc turns the JSON into the configuration binary <dir>/<name>.bin.
bool writeConfig(const TempDir& dir, const std::string& name, const std::string& json) {
    const std::string jsonPath = dir.path + "/" + name + ".json";
    std::ofstream(jsonPath) << json;
    const std::string cmd = std::string("\"") + VANTREL_FLATC + "\" -b -o \"" + dir.path + "\" \"" +
                            VANTREL_SCHEMA_FILE + "\" \"" + jsonPath + "\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> cocoLabels() {
    std::vector<std::string> labels;
    unsigned n = 0;
    if (readFileLines(shared("onnx/coco_classes.txt"), &labels, &n)) labels.resize(n);
    return labels;
}

std::string labelsJson(const std::vector<std::string>& labels) {
    std::string s;
    for (const auto& l : labels) s += (s.empty() ? "\"" : ",\"") + l + "\"";
    return s;
}

std::string yoloxTask(const TempDir& dir, float threshold) {
    return "{\"engine\":2,\"tech\":\"Detection\",\"ordinal\":0," +
           packInto(dir, readAll(shared("onnx/yolox_nano.onnx")), "yolox.bin") +
           ",\"kv_interger\":[{\"key\":\"nms_thresh\",\"value\":45},{\"key\":\"conf_thresh\",\"value\":30}],"
           "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,416,416],\"transform\":{"
           "\"normType\":2,\"padType\":1,\"padValue\":114,\"colorSpace\":\"BGR\"}},\"postprocess\":{\"chain\":["
           "\"VTPostDetect2\"],\"content\":{\"head_type\":\"YOLOX\",\"database\":{\"threshold\":" +
           std::to_string(threshold) + ",\"labels\":[" + labelsJson(cocoLabels()) + "]}}}}";
}

// YOLOX-nano's output tensor for the kite photo, through the library's own
// model task (MNN engine, letterboxed input).
struct YoloxOutput {
    VTensor tensor;
    int cols = 0, rows = 0;
    bool ok = false;
    YoloxOutput() {
        TempDir dir("yolox");
        if (!writeConfig(dir, "detector", "{\"business\":\"detector\",\"modelTasks\":[" + yoloxTask(dir, 0) + "]}"))
            return;
        cv::Mat bgr = cv::imread(shared("images/kite_and_cold.jpg"), cv::IMREAD_COLOR), rgb;
        if (bgr.empty()) return;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        VTMat frame(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);
        VTCVInference task(VTConfigManager(dir.path, "detector"), 0);
        if (task.loadModel() != 0) return;
        std::unique_ptr<VTResult> r = task.predict(frame);
        if (r->code != 0 || !r->outputs || r->outputs->empty()) return;
        tensor = r->outputs->front().clone();
        cols = rgb.cols;
        rows = rgb.rows;
        ok = true;
    }
};

const YoloxOutput& yoloxOutput() {
    static YoloxOutput out;
    return out;
}

// The same decoding written plainly with OpenCV: class scores above conf as
// candidates, cv::dnn::NMSBoxes (class-agnostic), the kept boxes mapped back
// into labelled detections.
void referenceYolox(const float* data, int classes, const std::vector<std::string>& labels, float conf, float nms,
                    float scale, float cols, float rows, std::vector<DetectData>& out) {
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    std::vector<int> ids;
    const int strides[3] = {8, 16, 32};
    const float* r = data;
    for (int stride : strides) {
        const int n = (416 + stride - 1) / stride;
        for (int gy = 0; gy < n; ++gy)
            for (int gx = 0; gx < n; ++gx, r += classes + 5) {
                for (int k = 0; k < classes; ++k) {
                    const float p = r[4] * r[5 + k];
                    if (p <= conf) continue;
                    const float cx = (r[0] + gx) * stride, cy = (r[1] + gy) * stride;
                    const float w = std::exp(r[2]) * stride, h = std::exp(r[3]) * stride;
                    boxes.emplace_back(cx - 0.5f * w, cy - 0.5f * h, w, h);
                    scores.push_back(p);
                    ids.push_back(k);
                }
            }
    }
    std::vector<int> kept;
    cv::dnn::NMSBoxes(boxes, scores, conf, nms, kept);
    out.clear();
    for (int i : kept) {
        const cv::Rect2d& b = boxes[(size_t)i];
        auto limit = [](double v, float size) { return std::max(std::min((float)v, size - 1), 0.0f); };
        DetectData d;
        d.bbox = {limit(b.x / scale, cols), limit(b.y / scale, rows), limit((b.x + b.width) / scale, cols),
                  limit((b.y + b.height) / scale, rows)};
        d.label = labels[(size_t)ids[(size_t)i]];
        d.score = scores[(size_t)i];
        out.push_back(std::move(d));
    }
}

}  // namespace

// Both sides alternately: ours = the "YOLOX" head, theirs = the plain decode
// with NMSBoxes. ratio = ours / theirs.
static void BM_YoloxHead(benchmark::State& state) {
    const YoloxOutput& y = yoloxOutput();
    if (!y.ok) {
        state.SkipWithError("YOLOX-nano did not run (shared model set missing?)");
        return;
    }
    const std::vector<std::string> labels = cocoLabels();
    const float conf = 0.3f, nms = 0.45f;
    const float scale = 416.0f / (float)std::max(y.cols, y.rows);
    std::vector<DetectData> ours, theirs;
    double tOurs = 0, tTheirs = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        VTDetHeadYolo(labels, 416, nms, conf).headWithYOLOX(ours, y.tensor, (float)y.cols, (float)y.rows, scale);
        auto b = Clock::now();
        referenceYolox(y.tensor.data<float>(), 80, labels, conf, nms, scale, (float)y.cols, (float)y.rows, theirs);
        auto c = Clock::now();
        tOurs += std::chrono::duration<double, std::micro>(b - a).count();
        tTheirs += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    if (ours.size() != theirs.size()) {
        state.SkipWithError("the two decodings keep different boxes");
        return;
    }
    const double n = (double)state.iterations();
    state.counters["ours_us"] = tOurs / n;
    state.counters["theirs_us"] = tTheirs / n;
    state.counters["ratio"] = tTheirs > 0 ? tOurs / tTheirs : 0;
    state.counters["boxes"] = (double)ours.size();
}
BENCHMARK(BM_YoloxHead)->Name("yolox_head/kite/vs_NMSBoxes")->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

constexpr int kPersons = 4;

// A pose business whose detector is a tiny built model with fixed outputs
// (kPersons persons on the squat photo), so that the business's time is its
// per-person work; and the adapted keypoint model for the bare invocation.
struct PoseSetup {
    TempDir dir{"pose"};
    std::string keypointModel;
    std::unique_ptr<VTHumanPoseImpl> business;
    cv::Mat rgb;
    bool ok = false;
    PoseSetup() {
        keypointModel = readAll(VANTREL_POSE_MODEL);
        rgb = cv::imread(shared("images/squat.bmp"), cv::IMREAD_COLOR);
        if (keypointModel.empty() || rgb.empty()) return;
        cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
        using namespace vtlite_test;
        // The person of the photo, shifted by a few pixels per copy.
        std::vector<float> boxes, classes, scores;
        for (int i = 0; i < kPersons; ++i) {
            const float d = 0.01f * (float)i;
            boxes.insert(boxes.end(), {0.22f + d, 0.2f + d, 0.96f, 0.73f});
            classes.push_back(0);
            scores.push_back(0.9f);
        }
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 3}, {}, std::string(), "image");
        int mean = m.tensor(kTfLiteFloat32, {1});
        m.op(kMean, {x, m.ints({1, 2, 3})}, {mean}, reducerOptions(false));
        int zero = m.tensor(kTfLiteFloat32, {1});
        m.op(kMul, {mean, m.floats({1}, {0.0f})}, {zero});
        auto fixed = [&](std::vector<int> shape, const std::vector<float>& v) {
            int out = m.tensor(kTfLiteFloat32, shape);
            m.op(kAdd, {m.floats(shape, v), zero}, {out}, addOptions());
            return out;
        };
        int ob = fixed({1, kPersons, 4}, boxes), oc = fixed({1, kPersons}, classes),
            os = fixed({1, kPersons}, scores), on = fixed({1}, {(float)kPersons});
        m.inputs({x});
        m.outputs({ob, oc, os, on});
        const std::string json =
            "{\"business\":\"pose\",\"factory_sign\":\"CV_HumanPose\",\"modelTasks\":["
            "{\"engine\":1,\"tech\":\"Detection\",\"ordinal\":0," + packInto(dir, m.finish(), "persons.bin") +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],\"transform\":{"
            "\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{"
            "\"labels\":[\"person\"]}}}},"
            "{\"engine\":1,\"tech\":\"KeyPoint\",\"ordinal\":1," + packInto(dir, keypointModel, "hourglass.bin") +
            ",\"kv_interger\":[{\"key\":\"joint_num\",\"value\":14},{\"key\":\"min_box_len\",\"value\":32}],"
            "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,192,192,3],\"transform\":{"
            "\"normType\":2,\"colorSpace\":\"BGR\"}},\"postprocess\":{\"chain\":[\"VTPostKeyPoint\"]}}]}";
        if (!writeConfig(dir, "pose", json)) return;
        business.reset(new VTHumanPoseImpl(dir.path, "pose"));
        ok = true;
    }
};

PoseSetup& poseSetup() {
    static PoseSetup setup;
    return setup;
}

}  // namespace

// Both sides alternately: ours = one frame of the pose business divided by
// its persons, theirs = one bare invocation of the keypoint model (same
// thread count). ratio - 1 is the business's own share per person: crop,
// resize into the model input, keypoint post-processing and result items.
static void BM_PosePerPerson(benchmark::State& state) {
    PoseSetup& s = poseSetup();
    if (!s.ok) {
        state.SkipWithError("pose models missing");
        return;
    }
    TFCore core;
    if (core.loadModel(s.keypointModel.data(), (unsigned)s.keypointModel.size(), getNumOfCores()) != 0) {
        state.SkipWithError("keypoint model did not load");
        return;
    }
    VTMat frame(s.rgb.rows, s.rgb.cols, VT_Uint8C3, s.rgb.data, false);
    double tBusiness = 0, tInvoke = 0;
    size_t persons = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        std::unique_ptr<VTResult> r = s.business->predict(frame);
        auto b = Clock::now();
        for (int i = 0; i < kPersons; ++i) benchmark::DoNotOptimize(core.run());
        auto c = Clock::now();
        persons = r->dks ? r->dks->size() : 0;
        tBusiness += std::chrono::duration<double, std::micro>(b - a).count();
        tInvoke += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    if (persons != (size_t)kPersons) {
        state.SkipWithError("the business did not answer every person");
        return;
    }
    const double n = (double)state.iterations() * kPersons;
    state.counters["ours_us"] = tBusiness / n;
    state.counters["theirs_us"] = tInvoke / n;
    state.counters["ratio"] = tInvoke > 0 ? tBusiness / tInvoke : 0;
}
BENCHMARK(BM_PosePerPerson)->Name("pose_person/squat/vs_invoke")->MinTime(4.0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The keypoint post-processing alone (DARK on 14 heatmaps of 64x48, mapping
// back) on the model's real output for the squat crop, next to the bare
// invocation that produced it. ratio = post-processing / invocation.
static void BM_PosePostprocess(benchmark::State& state) {
    PoseSetup& s = poseSetup();
    if (!s.ok) {
        state.SkipWithError("pose models missing");
        return;
    }
    TFCore core;
    if (core.loadModel(s.keypointModel.data(), (unsigned)s.keypointModel.size(), getNumOfCores()) != 0) {
        state.SkipWithError("keypoint model did not load");
        return;
    }
    // The squat crop, BGR 0..255, as the model input.
    VTensor input = core.getInput(0);
    cv::Mat crop = s.rgb(cv::Rect(60, 90, 350, 466)).clone(), resized, bgr;
    cv::resize(crop, resized, cv::Size(192, 192));
    cv::cvtColor(resized, bgr, cv::COLOR_RGB2BGR);
    cv::Mat asFloat(192, 192, CV_32FC3, input.data<float>());
    bgr.convertTo(asFloat, CV_32FC3);
    core.run();
    VTensor heatmaps = core.getOutput(0), indices = core.getOutput(1);
    VTPostKeyPoint post;
    double tPost = 0, tInvoke = 0;
    size_t joints = 0;
    for (auto _ : state) {
        DKData dk;
        dk.center = {235, 323};
        dk.scale = {350, 466};
        auto a = Clock::now();
        post.processHumanKPT(dk, heatmaps, indices);
        auto b = Clock::now();
        benchmark::DoNotOptimize(core.run());
        auto c = Clock::now();
        joints = dk.kptsScores.size();
        tPost += std::chrono::duration<double, std::micro>(b - a).count();
        tInvoke += std::chrono::duration<double, std::micro>(c - b).count();
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    if (joints != 14) {
        state.SkipWithError("no joints");
        return;
    }
    const double n = (double)state.iterations();
    state.counters["ours_us"] = tPost / n;
    state.counters["theirs_us"] = tInvoke / n;
    state.counters["ratio"] = tInvoke > 0 ? tPost / tInvoke : 0;
}
BENCHMARK(BM_PosePostprocess)->Name("pose_postprocess/squat/vs_invoke")->UseManualTime()->Unit(benchmark::kMicrosecond);
