#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTBusinessImpl/VTSingleImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTStringUtil.h"
#include "tflite_model_builder.h"

using namespace Vantrel;
using namespace vtlite_test;

namespace {

// uint8 image [1,2,2,3] -> AVERAGE_POOL 2x2 -> [1,1,1,3] -> RESHAPE [1,3], and
// two more outputs: the pooled tensor itself and a float DEQUANTIZE of it.
std::string threeOutputModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {1, 2, 2, 3}, q8(1.0f / 255, 0), std::string(), "image");
    int pooled = m.tensor(kTfLiteUInt8, {1, 1, 1, 3}, q8(1.0f / 255, 0), std::string(), "pooled");
    int flat = m.tensor(kTfLiteUInt8, {1, 3}, q8(1.0f / 255, 0), std::string(), "scores");
    int real = m.tensor(kTfLiteFloat32, {1, 1, 1, 3}, {}, std::string(), "real");
    m.op(kAveragePool2D, {x}, {pooled}, poolOptions(1, 2, 2, 2));
    m.op(kReshape, {pooled, m.ints({1, 3})}, {flat});
    m.op(kDequantize, {pooled}, {real});
    m.inputs({x});
    m.outputs({flat, pooled, real});
    return m.finish();
}

// Classifier: uint8 image [1,2,2,3] -> pool -> reshape: 3 scores.
std::string classifierModel() {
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

// Float embedding: float image [1,2,2,1] -> reshape [1,4].
std::string embeddingModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 1}, {}, std::string(), "image");
    int e = m.tensor(kTfLiteFloat32, {1, 4}, {}, std::string(), "emb");
    m.op(kReshape, {x, m.ints({1, 4})}, {e});
    m.inputs({x});
    m.outputs({e});
    return m.finish();
}

// A two-channel input has no image type.
std::string twoChannelModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 2});
    int y = m.tensor(kTfLiteFloat32, {1, 2, 2, 2});
    m.op(kRelu, {x}, {y});
    m.inputs({x});
    m.outputs({y});
    return m.finish();
}

struct Packed {
    std::string md5, secret;
    int size;
};

class TaskTest : public ::testing::Test {
protected:
    Packed pack(const std::string& fileName, const std::string& plain) {
        PackedModel p;
        EXPECT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(fileName), p.cipher);
        return {p.md5, p.secret, p.size};
    }
    // One task configuration; `extra` is spliced into the task object.
    void config(const std::string& business, const std::string& modelName, const Packed& p, const std::string& tech,
                const std::string& extra = "", int sign = 1, int engine = 1) {
        std::string json = "{\"business\":\"" + business + "\",\"factory_sign\":" + std::to_string(sign) +
                           ",\"modelTasks\":[{\"engine\":" + std::to_string(engine) +
                           ",\"ordinal\":0,\"tech\":\"" + tech + "\",\"model_name\":\"" +
                           modelName + "\",\"model_version\":\"7\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
                           "\",\"size\":" + std::to_string(p.size) + extra + "}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(business + ".bin"), bin);
    }
    VTConfigManager manager(const std::string& business) { return VTConfigManager(dir_.path(), business); }

    vttest::TempDir dir_;
    // Every pixel alike: the prepared input equals the frame whatever the resize.
    unsigned char px_[2 * 2 * 3] = {70, 78, 87, 70, 78, 87, 70, 78, 87, 70, 78, 87};
    VTMat frame_{2, 2, VT_Uint8C3, px_, false};
};

}  // namespace

TEST_F(TaskTest, LoadsRunsAndCopiesEveryOutput) {
    Packed p = pack("three.tflite.bin", threeOutputModel());
    config("three", "three.tflite.bin", p, "RawInference");
    VTCVInference task(manager("three"), 0);
    ASSERT_EQ(task.loadModel(), 0);
    EXPECT_TRUE(task.isHealth());
    EXPECT_EQ(task.cContextC().getModelInfo().outputsSize, 3);
    std::unique_ptr<VTResult> r = task.predict(frame_);
    EXPECT_EQ(r->kind, "RawInference");
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->outputs);
    ASSERT_EQ(r->outputs->size(), 3u);
    const VTensor& scores = r->outputs->at(0);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores.data<unsigned char>()[2], 87);
    EXPECT_EQ(r->outputs->at(1).getDims(), (std::vector<int>{1, 1, 3}));
    EXPECT_FLOAT_EQ(r->outputs->at(2).data<float>()[1], 78.0f / 255);
    EXPECT_FLOAT_EQ(scores.getParams().scale, 1.0f / 255);
    EXPECT_TRUE(r->outputs->at(0).uniqueMem());
    EXPECT_GT(r->time, 0.0);
    // Two dots in the file name: only the last extension is dropped.
    EXPECT_NE(r->encode(2).find("\"m\":\"three.tflite\",\"m_v\":\"7\""), std::string::npos);
    EXPECT_TRUE(vttest::isValidJson(r->encode(2)));
}

TEST_F(TaskTest, LoadFailures) {
    Packed good = pack("model.tflite", classifierModel());
    Packed wrongMd5 = good;
    wrongMd5.md5 = std::string(32, 'a');
    Packed badSecret = good;
    badSecret.secret = "AAAA";
    Packed tooLong = good;
    tooLong.size = good.size + 1000;
    Packed negative = good;
    negative.size = -1;
    // The stored file holds more than the configured size and one block of filler.
    Packed tooShort = good;
    tooShort.size = good.size - 40;
    Packed huge = good;
    huge.size = 300 << 20;
    // A FIFO (opening it must not wait for a writer), a device behind a link,
    // and a sparse file above the library's bound.
    ASSERT_EQ(mkfifo(dir_.file("pipe.model").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir_.file("zero.model").c_str()), 0);
    vttest::writeFile(dir_.file("huge.model"), "");
    ASSERT_EQ(truncate(dir_.file("huge.model").c_str(), (off_t)(300 << 20) + 16), 0);
    struct Case {
        std::string name;
        Packed p;
        std::string model, tech, extra;
        int code;
        std::vector<std::string> logs;
    } cases[] = {
        {"md5", wrongMd5, "model.tflite", "Classification", "", -6, {"md5 mismatch!", "Decrypt error!"}},
        {"secret", badSecret, "model.tflite", "Classification", "", -6, {"Decrypt error!"}},
        {"size", tooLong, "model.tflite", "Classification", "", -6, {"Model size error!"}},
        {"nofile", good, "absent.bin", "Classification", "", -101, {"no model buffer", "Load model error, error code = -101!!"}},
        {"negative", negative, "model.tflite", "Classification", "", -6, {"Model size error! configured size -1."}},
        {"short", tooShort, "model.tflite", "Classification", "", -101, {"bytes it may have", "no model buffer"}},
        {"fifo", good, "pipe.model", "Classification", "", -101, {"Failed to get file size of", "no model buffer"}},
        {"device", good, "zero.model", "Classification", "", -101, {"Failed to get file size of", "no model buffer"}},
        {"huge", huge, "huge.model", "Classification", "", -101,
         {"of 314572816 bytes is larger than the 268435456 bytes it may have", "no model buffer"}},
        {"noname", good, "", "Classification", "", -2, {"Load model error, error code = -2!!"}},
        {"labels", good, "model.tflite", "Classification",
         ",\"postprocess\":{\"content\":{\"database\":{\"labels\":[\"a\",\"b\"]}}}", -4,
         {"Classify labels error!", "Model's information or postprocess data error!!"}},
    };
    for (const auto& c : cases) {
        config(c.name, c.model, c.p, c.tech, c.extra);
        vttest::LogCapture log;
        VTCVInference task(manager(c.name), 0);
        EXPECT_EQ(task.loadModel(), c.code) << c.name;
        for (const auto& l : c.logs) EXPECT_TRUE(log.contains(l)) << c.name << ": " << l;
        EXPECT_EQ(task.loadModel(), c.code) << c.name;  // a failed task stays failed
        std::unique_ptr<VTResult> r = task.predict(frame_);
        EXPECT_EQ(r->code, c.code) << c.name;
        EXPECT_FALSE(r->outputs) << c.name;
    }
    // Unknown ordinal: -2 before any file is touched.
    vttest::LogCapture log;
    VTCVInference missing(manager("md5"), 3);
    EXPECT_EQ(missing.loadModel(), -2);
    EXPECT_FALSE(log.contains("Could not open"));
    EXPECT_FALSE(log.contains("md5 mismatch"));

    Packed two = pack("two.tflite", twoChannelModel());
    config("two", "two.tflite", two, "KeyPoint");
    VTCVInference twoCh(manager("two"), 0);
    EXPECT_EQ(twoCh.loadModel(), -3);
    EXPECT_TRUE(log.contains("Model's input tensor convert image struct error!"));

    Packed three = pack("three.tflite", threeOutputModel());
    config("threecls", "three.tflite", three, "Classification");
    VTCVInference multi(manager("threecls"), 0);
    EXPECT_EQ(multi.loadModel(), -3);
    EXPECT_TRUE(log.contains("Classify model outputs(tensor) size is not 1! value = 3"));
}

TEST_F(TaskTest, ClassifierChainAndBusiness) {
    Packed p = pack("cls.tflite", classifierModel());
    config("cls", "cls.tflite", p, "Classification",
           ",\"postprocess\":{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"],\"content\":{\"database\":{\"labels\":["
           "\"red\",\"green\",\"blue\"]},\"spam_labels\":[{\"name\":\"Warn\",\"labels\":[\"blue\"]}]}}");
    VTMultitaskImpl mt(dir_.path(), {"cls"});
    std::string text = mt.predict(frame_, 2);
    EXPECT_TRUE(vttest::isValidJson(text)) << text;
    EXPECT_NE(text.find("\"cls\":{\"e_c\":0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"classify\":{\"label\":\"blue\",\"score\":0.341176,\"scores\":{\"red\":0.274510,"
                        "\"green\":0.305882,\"blue\":0.341176}}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"spam_info\":{\"is_spam\":1,\"spam_label\":\"blue\",\"action\":\"Warn\"}"), std::string::npos);
    EXPECT_TRUE(mt.isSpam(frame_));

    // A business whose model is missing is listed with its load error.
    config("broken", "nothing.bin", p, "Classification");
    vttest::LogCapture log;
    VTMultitaskImpl withBroken(dir_.path(), {"broken"});
    EXPECT_TRUE(log.contains("Load model error!!"));
    std::string err = withBroken.predict(frame_, 1);
    EXPECT_NE(err.find("\"broken\":{\"e_c\":-101,\"time\":0.000}"), std::string::npos) << err;
    EXPECT_FALSE(withBroken.isSpam(frame_));
}

TEST_F(TaskTest, DatabaseUpdates) {
    Packed p = pack("emb.tflite", embeddingModel());
    config("emb", "emb.tflite", p, "RawInference");
    VTCVInference task(manager("emb"), 0);
    ASSERT_EQ(task.loadModel(), 0);
    std::vector<float> enrolled = {1, 2, 3, 4};
    task.updateContextDatabase(enrolled, "first");
    const DatabaseConfig& db = task.cContextC().getPostpConfig().database;
    EXPECT_EQ(db.features.getDims(), (std::vector<int>{1, 1, 4, 1}));
    EXPECT_EQ(db.features.data<float>(), enrolled.data());  // borrowed
    enrolled.insert(enrolled.end(), {5, 6, 7, 8});
    task.updateContextDatabase(enrolled, "second");
    EXPECT_EQ(db.features.getDims(), (std::vector<int>{1, 2, 4, 1}));
    EXPECT_EQ(db.labels, (std::vector<std::string>{"first", "second"}));
    // A matrix too short for the new row is refused.
    vttest::LogCapture log;
    task.updateContextDatabase(enrolled, "third");
    EXPECT_TRUE(log.contains("Feature database update error"));
    EXPECT_EQ(db.labels.size(), 2u);

    // Configured rows stay in front of the enrolled ones.
    config("embdb", "emb.tflite", p, "RawInference",
           ",\"postprocess\":{\"content\":{\"database\":{\"type\":1,\"size\":1,\"feature_size\":4,\"labels\":[\"cfg\"],"
           "\"data\":[0,0,128,63,0,0,0,64,0,0,64,64,0,0,128,64]}}}");
    VTCVInference configured(manager("embdb"), 0);
    ASSERT_EQ(configured.loadModel(), 0);
    std::vector<float> mine = {9, 9, 9, 9};
    configured.updateContextDatabase(mine, "new");
    const DatabaseConfig& cdb = configured.cContextC().getPostpConfig().database;
    ASSERT_EQ(cdb.features.getDims(), (std::vector<int>{1, 2, 4, 1}));
    EXPECT_EQ(cdb.features.data<float>()[0], 1.0f);
    EXPECT_EQ(cdb.features.data<float>()[4], 9.0f);
    EXPECT_EQ(cdb.labels, (std::vector<std::string>{"cfg", "new"}));
    mine.insert(mine.end(), {8, 8, 8, 8});
    configured.updateContextDatabase(mine, "newer");
    ASSERT_EQ(cdb.features.getDims(), (std::vector<int>{1, 3, 4, 1}));
    EXPECT_EQ(cdb.features.data<float>()[3], 4.0f);
    EXPECT_EQ(cdb.features.data<float>()[11], 8.0f);
}

TEST_F(TaskTest, ConcurrentFramesOnASharedBusiness) {
    Packed p = pack("cls.tflite", classifierModel());
    config("shared", "cls.tflite", p, "Classification", ",\"postprocess\":{\"chain\":[\"VTPostClassify\"]}");
    VTMultitaskImpl a(dir_.path(), {"shared"});
    VTMultitaskImpl b(dir_.path(), {"shared"});
    std::atomic<int> bad{0};
    auto work = [&](VTMultitaskImpl& mt, int seed) {
        std::vector<unsigned char> px(12);
        for (int i = 0; i < 12; ++i) px[i] = (unsigned char)(seed * 40 + (i % 3) * 3);
        VTMat frame(2, 2, VT_Uint8C3, px.data(), false);
        int expectBlue = px[2];
        char want[64];
        std::snprintf(want, sizeof want, "\"label\":\"2\",\"score\":%f", expectBlue * 0.0039215689f);
        for (int i = 0; i < 50; ++i) {
            std::string text = mt.predict(frame, 2);
            if (text.find(want) == std::string::npos) ++bad;
        }
    };
    std::thread t1(work, std::ref(a), 1), t2(work, std::ref(b), 2);
    t1.join();
    t2.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(TaskRealModel, MobileNetClassifiesTheParrot) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    vttest::TempDir dir;
    std::string plain = vttest::readFile(vttest::sharedModel("tflite/mobilenet_v1_0.25_128_quant.tflite"));
    ASSERT_FALSE(plain.empty());
    PackedModel p;
    ASSERT_EQ(packModel(plain, randomKey(), VTSecurity::iv_, p), 0);
    // Configuration in a subdirectory named after the business, model beside it.
    vttest::writeFile(dir.file("mobilenet/mobilenet_v1.model"), p.cipher);
    std::vector<std::string> labels;
    unsigned n = 0;
    ASSERT_TRUE(readFileLines(vttest::sharedModel("tflite/imagenet_labels.txt"), &labels, &n));
    labels.resize(n);
    std::string lj;
    for (const auto& l : labels) lj += (lj.empty() ? "\"" : ",\"") + jsonEscape(l) + "\"";
    std::string json = "{\"business\":\"mobilenet\",\"modelTasks\":[{\"engine\":1,\"tech\":\"Classification\","
                       "\"model_name\":\"mobilenet_v1.model\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
                       "\",\"size\":" + std::to_string(p.size) +
                       ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,128,128,3],"
                       "\"transform\":{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostClassify\",\"VTPostThreshold\","
                       "\"VTPostAggInfo\"],\"content\":{\"database\":{\"labels\":[" + lj +
                       "]},\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"macaw\"]}]}}}]}";
    std::string bin = vttest::configFromJson(json);
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir.file("mobilenet/mobilenet.bin"), bin);

    auto frameOf = [](const std::string& path, cv::Mat& rgb) {
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        return VTMat(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);
    };
    VTMultitaskImpl mt(dir.path(), {"mobilenet"});
    cv::Mat parrotPx, facePx;
    VTMat parrot = frameOf(vttest::sharedModel("images/parrot.jpg"), parrotPx);
    VTMat face = frameOf(vttest::sharedModel("images/face.jpg"), facePx);
    for (unsigned flags : {0u, 1u, 2u}) {
        std::string text = mt.predict(parrot, flags);
        EXPECT_TRUE(vttest::isValidJson(text)) << flags;
        EXPECT_NE(text.find("\"image_info\":{\"label\":\"macaw\""), std::string::npos) << text.substr(0, 300);
        EXPECT_EQ(text.find("\"mobilenet\":") != std::string::npos, flags != 0);
    }
    std::string debug = mt.predict(parrot, 2);
    EXPECT_NE(debug.find("\"classify\":{\"label\":\"macaw\",\"score\":0.8"), std::string::npos);
    EXPECT_NE(debug.find("\"m\":\"mobilenet_v1\""), std::string::npos);
    EXPECT_TRUE(mt.isSpam(parrot));
    EXPECT_FALSE(mt.isSpam(face));
}

TEST_F(TaskTest, OnnxClassifierThroughTheSecondEngine) {
    std::string plain = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/classes_1000.onnx");
    ASSERT_FALSE(plain.empty());
    Packed p = pack("classes.onnx.bin", plain);
    config("onnxcls", "classes.onnx.bin", p, "Classification",
           ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,8,8],\"transform\":{\"normType\":2}},"
           "\"postprocess\":{\"chain\":[\"VTPostClassify\"]}",
           1, 2);

    // The model scores class k as sum over channels c of ((3k + c) % 7 - 3) * mean_c.
    const double means[3] = {70, 78, 87};
    int top = 0;
    double best = -1e30;
    for (int k = 0; k < 1000; ++k) {
        double s = 0;
        for (int c = 0; c < 3; ++c) s += (((3 * k + c) % 7) - 3.0) * means[c];
        if (s > best) {
            best = s;
            top = k;
        }
    }
    VTMultitaskImpl mt(dir_.path(), {"onnxcls"});
    MultitaskResult_t r = mt.run(frame_);
    ASSERT_EQ(r.results.size(), 1u);
    const VTResult& res = *r.results[0].second;
    ASSERT_EQ(res.code, 0);
    ASSERT_TRUE(res.classify);
    EXPECT_EQ(res.classify->label, std::to_string(top));
    EXPECT_NEAR(res.classify->score, best, 1e-3);
    EXPECT_EQ(res.classify->scores.size(), 1000u);
    AggInfo agg;
    EXPECT_TRUE(vttest::isValidJson(mt.encodeMultiTaskResult(r, agg, 2)));
}

TEST_F(TaskTest, ResizedModelGetsFramesOfItsNewShape) {
    std::string plain = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/dynamic_relu.onnx");
    ASSERT_FALSE(plain.empty());
    Packed p = pack("relu.onnx.bin", plain);
    config("relu", "relu.onnx.bin", p, "RawInference",
           ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,4,4],"
           "\"transform\":{\"normType\":2,\"padType\":1,\"padValue\":5}}",
           1, 2);
    VTCVInference task(manager("relu"), 0);
    ASSERT_EQ(task.loadModel(), 0);
    ASSERT_EQ(task.resizeModel({1, 3, 6, 8}), 1);
    EXPECT_EQ(task.cContextC().getModelInfo().inputsInfo.at(0).height(), 6);
    std::unique_ptr<VTResult> r = task.predict(frame_);
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->outputs);
    const VTensor& out = r->outputs->at(0);
    ASSERT_EQ(out.size(), 3u * 6 * 8);
    // Channel planes of 6 x 8: the square frame fills the first 6 columns
    // (top-left letterbox), the pad value the last two.
    const float* v = out.data<float>();
    EXPECT_EQ(v[0], 70.0f);
    EXPECT_EQ(v[48 + 5], 78.0f);
    EXPECT_EQ(v[96 + 47 - 2], 87.0f);
    EXPECT_EQ(v[7], 5.0f);
}

// uint8 image [1,1,4,1] -> ARG_MAX over the columns -> GATHER from a 2-row
// table: a frame whose brightest column is 2 or 3 makes the invocation fail.
std::string failingGatherModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {1, 1, 4, 1}, q8(1.0f, 0), std::string(), "image");
    int am = m.tensor(kTfLiteInt32, {1, 1, 1});
    m.op(kArgMax, {x, m.scalar(2)}, {am});
    int table = m.floats({2, 2}, {1, 2, 3, 4});
    int y = m.tensor(kTfLiteFloat32, {1, 1, 1, 2}, {}, std::string(), "row");
    m.op(kGather, {table, am}, {y});
    m.inputs({x});
    m.outputs({y});
    return m.finish();
}

TEST_F(TaskTest, EngineRunFailureSkipsTheChain) {
    Packed p = pack("gather.tflite", failingGatherModel());
    config("gather", "gather.tflite", p, "RawInference", ",\"postprocess\":{\"chain\":[\"VTPostAggInfo\"]}");
    VTCVInference task(manager("gather"), 0);
    ASSERT_EQ(task.loadModel(), 0);
    unsigned char left[4 * 3] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char right[4 * 3] = {0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0};
    VTMat good(1, 4, VT_Uint8C3, left, false), bad(1, 4, VT_Uint8C3, right, false);
    std::unique_ptr<VTResult> ok = task.predict(good);
    ASSERT_EQ(ok->code, 0);
    EXPECT_TRUE(ok->outputs);
    EXPECT_TRUE(ok->aggInfo);  // the chain ran
    vttest::LogCapture log;
    std::unique_ptr<VTResult> failed = task.predict(bad);
    EXPECT_EQ(failed->code, -113);
    EXPECT_TRUE(log.contains("Invoke error!"));
    EXPECT_FALSE(failed->outputs);
    EXPECT_FALSE(failed->aggInfo);  // no post-processor ran
    EXPECT_EQ(failed->encode(2), "{\"e_c\":-113,\"time\":" + stringFormat("%.3f", failed->time) +
                                     ",\"m\":\"gather\",\"m_v\":\"7\",\"raw\":[]}");
}

// Float image [1,2,2,3] -> reshape [1,12].
std::string floatRgbModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 3}, {}, std::string(), "image");
    int y = m.tensor(kTfLiteFloat32, {1, 12}, {}, std::string(), "flat");
    m.op(kReshape, {x, m.ints({1, 12})}, {y});
    m.inputs({x});
    m.outputs({y});
    return m.finish();
}

TEST_F(TaskTest, FrameThatCannotBePreparedSkipsTheRunAndTheChain) {
    // A frame the resizer refuses must not run the model on the previous
    // frame's input: the result carries the engine's input code and neither
    // outputs nor post-processing.
    const std::string chain = ",\"postprocess\":{\"chain\":[\"VTPostAggInfo\"]}";
    const std::string oneMean = "\"normType\":3,\"means\":[127.5],\"stds\":[0.0078],\"padType\":1";
    struct Case {
        const char* name;
        int engine;
        const char* transform;
        bool grayFrame;
        int code;
    };
    const Case cases[] = {
        {"tflite_means_shorter_than_channels", 1, oneMean.c_str(), false, -112},
        {"tflite_frame_with_fewer_channels", 1, "\"normType\":2", true, -112},
        {"mnn_means_shorter_than_channels", 2, oneMean.c_str(), false, -212},
        {"mnn_frame_with_fewer_channels", 2, "\"normType\":2,\"padType\":1", true, -212},
    };
    const std::string tflite = floatRgbModel();
    const std::string onnx = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/dynamic_relu.onnx");
    ASSERT_FALSE(onnx.empty());
    unsigned char grayPx[4] = {10, 20, 30, 40};
    VTMat gray(2, 2, VT_Uint8C1, grayPx, false);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string model = std::string(tc.name) + ".model";
        Packed p = pack(model, tc.engine == 2 ? onnx : tflite);
        config(tc.name, model, p, "RawInference",
               ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,2,2],\"transform\":{" +
                   std::string(tc.transform) + "}}" + chain,
               1, tc.engine);
        VTCVInference task(manager(tc.name), 0);
        ASSERT_EQ(task.loadModel(), 0);
        if (tc.grayFrame) {
            std::unique_ptr<VTResult> ok = task.predict(frame_);
            ASSERT_EQ(ok->code, 0);
            EXPECT_TRUE(ok->outputs);
            EXPECT_TRUE(ok->aggInfo);
        }
        vttest::LogCapture log;
        std::unique_ptr<VTResult> failed;
        vttest::stdoutOf([&] { failed = task.predict(tc.grayFrame ? gray : frame_); });
        EXPECT_EQ(failed->code, tc.code);
        EXPECT_FALSE(failed->outputs);
        EXPECT_FALSE(failed->aggInfo);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains("Preprocess error, error code = " + std::to_string(tc.code) + "!\n"));
        EXPECT_EQ(failed->encode(0).rfind("{\"e_c\":" + std::to_string(tc.code) + ",", 0), 0u);
        EXPECT_TRUE(task.isHealth());  // the next frame runs again
    }
}
