// vantrel-config: a business made from a model file, offline checks that
// explain each problem, and strict JSON dumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <rapidjson/document.h>

#include "TestSupport.h"
#include "ToolFixtures.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTCodeText.h"
#include "VTConfigCheck.h"
#include "VTConfigText.h"
#include "VTSchemaText.h"
#include "VTPack.h"

using namespace Vantrel;
using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {

ToolRun config(const std::string& args) { return runTool(VANTREL_CONFIG_TOOL, args); }

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool strictJson(const std::string& text, rapidjson::Document& d) {
    d.Parse<rapidjson::kParseDefaultFlags>(text.c_str(), text.size());
    return !d.HasParseError() && d.IsObject();
}

}  // namespace

TEST(ConfigToolNew, MakesAWorkingBusinessFromAModelFile) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("colour.tflite"), vttest::colourModel());
    vttest::writeFile(dir.file("labels.txt"), "red\r\ngreen\nblue\n\n");
    ASSERT_TRUE(cv::imwrite(dir.file("green.png"), vttest::noiseImage(1, 2)));
    ASSERT_TRUE(cv::imwrite(dir.file("red.png"), vttest::noiseImage(0, 1)));
    const std::string out = dir.file("configs");
    ToolRun made = config("new --model " + quoted(dir.file("colour.tflite")) + " --labels " +
                          quoted(dir.file("labels.txt")) + " --spam green --name colours --out " + quoted(out));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_NE(made.out.find("colours: note: the model takes 8-bit input: frames go in as bytes (normType 2)"),
              std::string::npos) << made.out;
    EXPECT_NE(made.out.find("colours: the library loads the business and runs it on a generated 640x480 frame\n"
                            "colours: 0 errors, 0 warnings\n"),
              std::string::npos) << made.out;
    EXPECT_NE(made.out.find("run it: vantrel-run --config-dir " + out + " --business colours --spam IMAGE..."),
              std::string::npos);
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"colours.bin", "colours.json", "colours.model"}));

    rapidjson::Document d;
    ASSERT_TRUE(strictJson(vttest::readFile(out + "/colours.json"), d));
    const auto& task = d["modelTasks"][0];
    EXPECT_EQ(task["engine"].GetInt(), 1);
    EXPECT_STREQ(task["model_name"].GetString(), "colours.model");
    const auto& shape = task["preprocess"]["inputShape"];
    ASSERT_EQ(shape.Size(), 4u);
    EXPECT_EQ(shape[0].GetInt(), 1);
    EXPECT_EQ(shape[1].GetInt(), 2);
    EXPECT_EQ(shape[3].GetInt(), 3);
    EXPECT_EQ(task["preprocess"]["transform"]["normType"].GetInt(), 2);
    const auto& labels = task["postprocess"]["content"]["database"]["labels"];
    ASSERT_EQ(labels.Size(), 3u);
    EXPECT_STREQ(labels[0].GetString(), "red");  // the carriage return is gone
    EXPECT_STREQ(task["postprocess"]["content"]["spam_labels"][0]["name"].GetString(), "Block");

    // The binary is the JSON's, and the runner flags the green frame.
    std::string binary, error;
    ASSERT_TRUE(vttools::configJsonToBinary(vttest::readFile(out + "/colours.json"), binary, error)) << error;
    EXPECT_EQ(binary, vttest::readFile(out + "/colours.bin"));
    ToolRun run = runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(out) + " --business colours --spam " +
                                                quoted(dir.file("green.png")) + " " + quoted(dir.file("red.png")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"spam_label\":\"green\",\"action\":\"Block\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"image\":" + quoted(dir.file("red.png")) + ",\"spam\":false}"), std::string::npos);

    // --min-score folds uncertain tops into "0"; a float model gets normType 0.
    vttest::writeFile(dir.file("float.tflite"), vttest::floatModel());
    ToolRun floats = config("new --model " + quoted(dir.file("float.tflite")) + " --min-score 0.4 --spam 2 --action Warn "
                            "--name floats --out " + quoted(out));
    ASSERT_EQ(floats.status, 0) << floats.out << floats.err;
    EXPECT_NE(floats.out.find("frames are scaled to [-1, 1] (normType 0)"), std::string::npos) << floats.out;
    EXPECT_NE(floats.out.find("the labels are the class numbers \"0\" to \"3\""), std::string::npos);
    ASSERT_TRUE(strictJson(vttest::readFile(out + "/floats.json"), d));
    const auto& content = d["modelTasks"][0]["postprocess"]["content"];
    EXPECT_STREQ(content["restrictions"][0]["label"].GetString(), "all");
    EXPECT_DOUBLE_EQ(content["restrictions"][0]["threshold"]["high"].GetDouble(), 0.4);
    EXPECT_STREQ(content["restrictions"][0]["alias"].GetString(), "0");
    EXPECT_STREQ(content["spam_labels"][0]["name"].GetString(), "Warn");

    // An ONNX model runs on engine 2 and keeps its own NCHW input shape.
    ToolRun onnx = config("new --model " + quoted(std::string(VANTREL_TEST_DATA) + "/mnn/classes_1000.onnx") +
                          " --name onnx --out " + quoted(out));
    ASSERT_EQ(onnx.status, 0) << onnx.out << onnx.err;
    EXPECT_NE(onnx.out.find("onnx: the library loads the business"), std::string::npos) << onnx.out;
    ASSERT_TRUE(strictJson(vttest::readFile(out + "/onnx.json"), d));
    EXPECT_EQ(d["modelTasks"][0]["engine"].GetInt(), 2);
    const auto& nchw = d["modelTasks"][0]["preprocess"]["inputShape"];
    ASSERT_EQ(nchw.Size(), 4u);
    EXPECT_EQ(nchw[1].GetInt(), 3);
    EXPECT_EQ(nchw[2].GetInt(), 8);
}

TEST(ConfigToolNew, RefusesWhatCannotWorkAndWritesNothing) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("colour.tflite"), vttest::colourModel());
    vttest::writeFile(dir.file("labels.txt"), "red\ngreen\nblue\n");
    vttest::writeFile(dir.file("four.txt"), "red\ngreen\nblue\nviolet\n");
    vttest::writeFile(dir.file("notes.txt"), "not a model");
    vttest::writeFile(dir.file("net.prototxt"), "name: \"n\"\nlayer {\n  name: \"data\"\n}\n");
    vttest::writeFile(dir.file("head.tflite"), vttest::headModel(16, 3, {1, 6, 8}));
    const std::string model = " --model " + quoted(dir.file("colour.tflite"));
    const std::string out = " --name x --out " + quoted(dir.file("out"));
    struct Case {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {model + " --labels " + quoted(dir.file("four.txt")) + out, 1,
         "the labels file has 4 labels but the model gives 3 scores"},
        {model + " --labels " + quoted(dir.file("labels.txt")) + " --spam violet" + out, 1,
         "the spam label \"violet\" is not one of the labels"},
        {model + " --spam 3" + out, 1, "the spam label \"3\" is not a class number of the model"},
        // Class numbers beyond an unsigned long of 32 and of 64 bits.
        {model + " --spam 4294967296" + out, 1, "the spam label \"4294967296\" is not a class number of the model"},
        {model + " --spam 99999999999999999999999" + out, 1,
         "the spam label \"99999999999999999999999\" is not a class number of the model"},
        {model + " --spam 1 --action block" + out, 1, "one of None, Warn, Block, Exempt (case-sensitive), not \"block\""},
        {" --model " + quoted(dir.file("notes.txt")) + out, 1, "is not a TensorFlow Lite, ONNX, MNN or Caffe bundle model"},
        {" --model " + quoted(dir.file("net.prototxt")) + out, 1,
         "a Caffe network text or weights go in together, --caffe-bundle PROTOTXT CAFFEMODEL"},
        {model + " --spam ,," + out, 2, "--spam needs labels separated by commas, without an empty one; got ',,'"},
        {model + " --spam red,,blue" + out, 2, "--spam needs labels separated by commas"},
        {model + " --min-score 1.5" + out, 2, "--min-score needs a number from 0 to 1, got '1.5'"},
        {model + " --min-score -1" + out, 2, "--min-score needs a number from 0 to 1, got '-1'"},
        {model + " --input-size 64" + out, 2, "--input-size needs WIDTHxHEIGHT, each 1 to 16384, got '64'"},
        {" --model " + quoted(dir.file("head.tflite")) + " --labels " + quoted(dir.file("labels.txt")) + out, 1,
         "the labels file has 3 labels but the model gives 48 scores: there must be one label per score; the output "
         "[6,8] is not one vector of class scores: --tech RawInference reports the outputs as they are; a detector "
         "needs a Detection task"},
        {" --model " + quoted(dir.file("missing.tflite")) + out, 1, "cannot read the model file"},
        {model + " --labels " + quoted(dir.file("missing.txt")) + out, 1, "cannot read the labels file"},
        {model + " --min-score x" + out, 2, "--min-score needs a number"},
        {model + " --out " + quoted(dir.file("out")), 2, "new needs --model (or --caffe-bundle), --name and --out"},
    };
    for (const auto& c : cases) {
        ToolRun r = config("new" + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << c.args;
    }
}

TEST(ConfigToolNew, NeverWritesOverItsInputsNorAnExistingBusiness) {
    vttest::TempDir dir;
    const std::string model = vttest::colourModel(), labels = "red\ngreen\nblue\n";
    vttest::writeFile(dir.file("x.model"), model);
    vttest::writeFile(dir.file("x.json"), labels);
    vttest::writeFile(dir.file("colour.tflite"), model);
    ASSERT_EQ(symlink("colour.tflite", dir.file("y.bin").c_str()), 0);
    const std::string out = " --out " + quoted(dir.path());
    struct Case {
        std::string args, output, input;
    } cases[] = {
        {"--model " + quoted(dir.file("x.model")) + " --name x" + out, "x.model", "x.model"},
        {"--model " + quoted(dir.file("colour.tflite")) + " --labels " + quoted(dir.file("x.json")) + " --name x" + out,
         "x.json", "x.json"},
        {"--model " + quoted(dir.file("colour.tflite")) + " --name y" + out, "y.bin", "colour.tflite"},
    };
    for (const auto& c : cases) {
        ToolRun r = config("new " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("'" + dir.file(c.output) + "' is the "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'" + dir.file(c.input) + "' (the same file)"), std::string::npos) << r.err;
    }
    EXPECT_EQ(vttest::readFile(dir.file("x.model")), model);
    EXPECT_EQ(vttest::readFile(dir.file("x.json")), labels);
    EXPECT_EQ(vttest::readFile(dir.file("colour.tflite")), model);

    // A second new of the same name is refused; --force replaces the three
    // files, each by a new file (the old one stays whole under another name).
    const std::string args = "new --model " + quoted(dir.file("colour.tflite")) + " --name c" + out;
    ASSERT_EQ(config(args).status, 0);
    const std::string first = vttest::readFile(dir.file("c.json"));
    ASSERT_EQ(link(dir.file("c.model").c_str(), dir.file("c.model.old").c_str()), 0);
    ToolRun again = config(args);
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("c.model exists: the business c is there already (--force replaces it"),
              std::string::npos) << again.err;
    EXPECT_EQ(vttest::readFile(dir.file("c.json")), first);
    ToolRun forced = config(args + " --force");
    ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_NE(vttest::readFile(dir.file("c.json")), first) << "a new key, a new secret";
    EXPECT_NE(vttest::readFile(dir.file("c.model")), vttest::readFile(dir.file("c.model.old")));
    EXPECT_NE(forced.out.find("c: the library loads the business"), std::string::npos) << forced.out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

namespace {

// A configuration directory for the checks: the colour model packed as
// colour.model, and configurations written from a JSON template whose
// pieces each case replaces.
class ConfigCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        EXPECT_EQ(packModel(vttest::colourModel(), "0123456789abcdef", VTSecurity::iv_, packed_), 0);
        vttest::writeFile(dir_.file("colour.model"), packed_.cipher);
        PackedModel other;
        EXPECT_EQ(packModel(vttest::floatModel(), "fedcba9876543210", VTSecurity::iv_, other), 0);
        otherSecret_ = other.secret;
    }

    struct Parts {
        std::string sign = "CV_Single";
        std::string task = "\"engine\":1,\"tech\":\"Classification\",\"model_name\":\"colour.model\"";
        std::string md5, secret, size;
        std::string preprocess = "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],"
                                 "\"transform\":{\"normType\":2}}";
        std::string chain = "\"VTPostClassify\",\"VTPostThreshold\",\"VTPostAggInfo\"";
        std::string content = "\"database\":{\"labels\":[\"red\",\"green\",\"blue\"]},"
                              "\"restrictions\":[{\"label\":\"all\",\"threshold\":{\"low\":0,\"high\":0.5},"
                              "\"alias\":\"0\"}],"
                              "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"green\"]}]";
        std::string extra;
    };

    std::string json(const Parts& p) const {
        return "{\"business\":\"b\",\"factory_sign\":\"" + p.sign + "\",\"modelTasks\":[{" + p.task + ",\"md5\":\"" +
               (p.md5.empty() ? packed_.md5 : p.md5) + "\",\"secret\":\"" +
               (p.secret.empty() ? packed_.secret : p.secret) + "\",\"size\":" +
               (p.size.empty() ? std::to_string(packed_.size) : p.size) + "," + p.preprocess + p.extra +
               ",\"postprocess\":{\"chain\":[" + p.chain + "],\"content\":{" + p.content + "}}}]}";
    }

    ToolRun check(const Parts& p) {
        std::string bin = vttest::configFromJson(json(p));
        EXPECT_FALSE(bin.empty()) << json(p);
        vttest::writeFile(dir_.file("b.bin"), bin);
        return config("check " + quoted(dir_.file("b.bin")));
    }

    vttest::TempDir dir_;
    PackedModel packed_;
    std::string otherSecret_;
};

}  // namespace

TEST_F(ConfigCheckTest, ACleanConfigurationPasses) {
    ToolRun r = check(Parts());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "b: the library loads the business and runs it on a generated 640x480 frame\nb: 0 errors, 0 warnings\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ConfigCheckTest, EachProblemIsExplained) {
    struct Case {
        std::string what;
        Parts parts;
        bool error;
        std::string finding;
    };
    std::vector<Case> cases;
    auto add = [&](const std::string& what, bool error, const std::string& finding, auto edit) {
        Parts p;
        edit(p);
        cases.push_back({what, p, error, finding});
    };
    add("label count", true, "4 labels for a model with 3 output values",
        [](Parts& p) { p.content = "\"database\":{\"labels\":[\"red\",\"green\",\"blue\",\"violet\"]}"; });
    add("renamed spam label", false,
        "the spam label \"green\" is renamed to \"grass\" for scores from 0.5 up to (not including) 1.01 by the "
        "restriction of \"green\" before the spam classes are looked up",
        [](Parts& p) {
            p.content = "\"database\":{\"labels\":[\"red\",\"green\",\"blue\"]},\"restrictions\":[{\"label\":"
                        "\"green\",\"threshold\":{\"low\":0.5,\"high\":1.01},\"alias\":\"grass\"}],"
                        "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"green\"]}]";
        });
    add("always renamed", true, "the spam label \"green\" can never occur: the restrictions rename every score",
        [](Parts& p) {
            p.content = "\"database\":{\"labels\":[\"red\",\"green\",\"blue\"]},\"restrictions\":[{\"label\":"
                        "\"green\",\"threshold\":{\"low\":0,\"high\":1.01},\"alias\":\"grass\"}],"
                        "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"green\"]}]";
        });
    add("index instead of label", true,
        "the spam label \"1\" can never occur: it is neither a label of the model nor an alias of a restriction "
        "(spam classes name the label after the restrictions renamed it; class 1 is labelled \"green\")",
        [](Parts& p) {
            p.content = "\"database\":{\"labels\":[\"red\",\"green\",\"blue\"]},"
                        "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"1\"]}]";
        });
    add("window without 1.0", false, "leaves out a score of exactly 1.0", [](Parts& p) {
        p.content = "\"restrictions\":[{\"label\":\"1\",\"threshold\":{\"low\":0.5,\"high\":1.0},\"alias\":\"g\"}]";
    });
    add("empty window", false, "holds no score", [](Parts& p) {
        p.content = "\"restrictions\":[{\"label\":\"1\",\"threshold\":{\"low\":0.8,\"high\":0.2},\"alias\":\"g\"}]";
    });
    add("action case", false, "is not an action name (None, Warn, Block, Exempt) (the names are case-sensitive: "
                              "\"Block\")",
        [](Parts& p) { p.content = "\"spam_labels\":[{\"name\":\"block\",\"labels\":[\"1\"]}]"; });
    add("no aggregation", false, "the spam classes have no effect: the chain has no VTPostAggInfo",
        [](Parts& p) { p.chain = "\"VTPostClassify\""; });
    add("unknown post-processor", true, "the post-processor VTPostNone is not implemented in this build",
        [](Parts& p) { p.chain = "\"VTPostClassify\",\"VTPostNone\",\"VTPostAggInfo\""; });
    add("unassigned chain value", true, "chain entry 1 is a value that names no post-processor",
        [](Parts& p) { p.chain = "\"VTPostClassify\",5,\"VTPostAggInfo\""; });
    add("threshold first", false, "VTPostThreshold runs before VTPostClassify",
        [](Parts& p) { p.chain = "\"VTPostThreshold\",\"VTPostClassify\",\"VTPostAggInfo\""; });
    add("unused integer", false, "the named integer \"top_k\" is read by nothing in this build",
        [](Parts& p) { p.extra = ",\"kv_interger\":[{\"key\":\"top_k\",\"value\":5}]"; });
    add("missing model", true, "the model file " + dir_.file("gone.model") + " is missing or unreadable", [](Parts& p) {
        p.task = "\"engine\":1,\"tech\":\"Classification\",\"model_name\":\"gone.model\"";
    });
    add("md5", true, "but the configuration's \"md5\" is \"0123\"", [](Parts& p) { p.md5 = "0123"; });
    add("secret of another file", true, "is no TensorFlow Lite, ONNX, MNN or Caffe bundle model: the \"secret\" belongs",
        [this](Parts& p) { p.secret = otherSecret_; });
    add("size", true, "\"size\" is 999999 but the deciphered file holds", [](Parts& p) { p.size = "999999"; });
    add("size too small", true, "\"size\" is " + std::to_string(packed_.size - 100) + " but the model in " +
                                    dir_.file("colour.model") + " is longer (it is whole with ",
        [this](Parts& p) { p.size = std::to_string(packed_.size - 100); });
    add("engine", true, "the model is a TensorFlow Lite model, which engine 1 runs, but the task asks for engine 2",
        [](Parts& p) { p.task = "\"engine\":2,\"tech\":\"Classification\",\"model_name\":\"colour.model\""; });
    add("engine number", false, "engine 7 is neither 1 (TensorFlow Lite) nor 2 (MNN)",
        [](Parts& p) { p.task = "\"engine\":7,\"tech\":\"Classification\",\"model_name\":\"colour.model\""; });
    add("sign", true, "the business sign CV_FaceAlign (17) has no implementation in this build",
        [](Parts& p) { p.sign = "CV_FaceAlign"; });
    add("preprocessing", true, "normType 3 needs \"means\" and \"stds\", two lists of the same length", [](Parts& p) {
        p.preprocess = "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],"
                       "\"transform\":{\"normType\":3,\"means\":[1,2]}}";
    });

    // What the runtime refused is said beside the library's code.
    Parts otherKey;
    otherKey.secret = otherSecret_;
    ToolRun refused = check(otherKey);
    EXPECT_NE(refused.out.find("b: the library does not load the business either: code -103, the runtime makes no "
                               "interpreter of the model"),
              std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("; the runtime says: model"), std::string::npos) << refused.out;

    for (const auto& c : cases) {
        ToolRun r = check(c.parts);
        const std::string line = std::string("b: ") + (c.error ? "error" : "warning") + ": task 0 (ordinal 0): ";
        const bool taskLevel = c.what != "sign";
        const std::string prefix = taskLevel ? line : std::string("b: error: ");
        size_t at = r.out.find(prefix);
        ASSERT_NE(at, std::string::npos) << c.what << ":\n" << r.out;
        EXPECT_NE(r.out.find(c.finding, at), std::string::npos) << c.what << ":\n" << r.out;
        EXPECT_EQ(r.status, c.error ? 1 : 0) << c.what << ":\n" << r.out;
        EXPECT_EQ(r.err, "") << c.what << ": the library's own log lines stay out of the report";
    }
}

TEST(ConfigCheckDetector, FaultsThatLeaveEveryFrameWithoutObjects) {
    // Models with the one output of a detection head (rows of values per grid
    // cell of the input's side; the engine leaves out the batch of one): YOLOX with 3 classes on a 16-row input (6
    // cells), YOLOX with 11 classes on a 320-row input (2100 cells), NanoDet
    // with 16 classes on a 16-row input (7 cells).
    vttest::TempDir dir;
    struct Model {
        const char* file;
        std::string plain;
    } models[] = {{"yolo.model", vttest::headModel(16, 3, {1, 6, 8})},
                  {"big.model", vttest::headModel(320, 105, {1, 2100, 16})},
                  {"nano.model", vttest::headModel(16, 21, {1, 7, 48})}};
    std::map<std::string, PackedModel> packed;
    for (const auto& m : models) {
        ASSERT_EQ(packModel(m.plain, "0123456789abcdef", VTSecurity::iv_, packed[m.file]), 0);
        vttest::writeFile(dir.file(m.file), packed[m.file].cipher);
    }
    auto labels = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
        return out;
    };
    const std::string detect2 = "\"VTPostDetect2\"", good = "nms_thresh:45,conf_thresh:30";
    struct Case {
        std::string what, model, head;
        int labels;
        std::string chain, kv;
        int status;
        std::string finding;
    } cases[] = {
        {"clean YOLOX", "yolo.model", "YOLOX", 3, detect2, good, 0, ""},
        {"clean NanoDet", "nano.model", "", 16, detect2, good, 0, ""},
        {"misspelt head", "yolo.model", "YoloX", 3, detect2, good, 1,
         "error: task 0 (ordinal 0): \"head_type\" \"YoloX\" is not a head name (the names are case-sensitive: "
         "\"YOLOX\"): the NanoDet head decodes the outputs instead"},
        {"absent head", "yolo.model", "", 3, detect2, good, 1,
         "error: task 0 (ordinal 0): output 0 [6,8] is the layout of a YOLOX head (one row of 5 + classes values "
         "per grid cell of strides 8, 16, 32) but the NanoDet head (\"head_type\" is absent) decodes it: set "
         "\"head_type\": \"YOLOX\""},
        {"label short", "yolo.model", "YOLOX", 2, detect2, good, 1,
         "error: task 0 (ordinal 0): 2 labels for the model's 3 classes: the YOLOX head reports nothing"},
        {"NanoDet labels", "nano.model", "", 15, detect2, good, 1,
         "error: task 0 (ordinal 0): the NanoDet head (\"head_type\" is absent) reads one row of 15 class scores and 32 "
         "distance values for each of the 7 grid cells of input 16; output 0 [7,48] holds 7 rows of 48"},
        {"classification chain", "yolo.model", "YOLOX", 3, "\"VTPostClassify\",\"VTPostAggInfo\"", good, 1,
         "error: task 0 (ordinal 0): a Detection task whose chain has no detection post-processor reports no objects "
         "(VTPostClassify classifies, it finds no boxes)"},
        {"stage outputs", "yolo.model", "", 3, "\"VTPostDetect\"", good, 1,
         "error: task 0 (ordinal 0): VTPostDetect reads the four outputs of a detection stage (boxes, classes, scores, "
         "count) but the model has 1"},
        {"minutes of suppression", "big.model", "YOLOX", 11, detect2, "nms_thresh:4500,conf_thresh:-30", 1,
         "error: task 0 (ordinal 0): \"conf_thresh\" -30 lets every score pass: every one of the 23100 proposals of a "
         "frame goes to the suppression, which compares them pairwise (give a score threshold in hundredths, such as "
         "30): a frame takes minutes"},
        {"suppression off", "big.model", "YOLOX", 11, detect2, "nms_thresh:4500,conf_thresh:30", 0,
         "warning: task 0 (ordinal 0): \"nms_thresh\" 4500 is above 100 (hundredths of an overlap): no box is ever "
         "suppressed"},
        {"no score passes", "yolo.model", "YOLOX", 3, detect2, "nms_thresh:45,conf_thresh:101", 1,
         "error: task 0 (ordinal 0): \"conf_thresh\" 101 is above 100 (hundredths of a score): no score reaches it"},
        {"few proposals", "yolo.model", "YOLOX", 3, detect2, "nms_thresh:45", 0,
         "warning: task 0 (ordinal 0): without \"conf_thresh\" every score passes: every one of the 18 proposals"},
        {"one box", "yolo.model", "YOLOX", 3, detect2, "conf_thresh:30", 0,
         "warning: task 0 (ordinal 0): without \"nms_thresh\" the suppression keeps only the best box of a frame"},
    };
    for (const auto& c : cases) {
        const PackedModel& p = packed[c.model];
        std::string kv;
        std::istringstream items(c.kv);
        for (std::string item; std::getline(items, item, ',');)
            kv += std::string(kv.empty() ? "" : ",") + "{\"key\":\"" + item.substr(0, item.find(':')) +
                  "\",\"value\":" + item.substr(item.find(':') + 1) + "}";
        const std::string json =
            "{\"business\":\"d\",\"modelTasks\":[{\"engine\":1,\"tech\":\"Detection\",\"model_name\":\"" + c.model +
            "\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
            ",\"kv_interger\":[" + kv + "],\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"transform\":"
            "{\"normType\":2,\"padType\":1}},\"postprocess\":{\"chain\":[" + c.chain + "],\"content\":{" +
            (c.head.empty() ? "" : "\"head_type\":\"" + c.head + "\",") + "\"database\":{\"labels\":[" +
            labels(c.labels) + "]}}}}]}";
        const std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir.file("d.bin"), bin);
        ToolRun r = config("check " + quoted(dir.file("d.bin")));
        EXPECT_EQ(r.status, c.status) << c.what << ":\n" << r.out;
        if (c.finding.empty())
            EXPECT_NE(r.out.find("d: 0 errors, 0 warnings"), std::string::npos) << c.what << ":\n" << r.out;
        else
            EXPECT_NE(r.out.find("d: " + c.finding), std::string::npos) << c.what << ":\n" << r.out;
    }
}

TEST(ConfigToolNew, SaysWhatAModelNeedsAndWhatToRun) {
    vttest::TempDir dir;
    vttest::writeFile(dir.file("head.tflite"), vttest::headModel(16, 3, {1, 6, 8}));
    vttest::writeFile(dir.file("colour.tflite"), vttest::colourModel());
    const std::string out = dir.file("my 'configs'");

    // A model whose output is no vector of class scores: said, with what to
    // use instead.
    ToolRun head = config("new --model " + quoted(dir.file("head.tflite")) + " --name head --out " + quoted(out));
    EXPECT_EQ(head.status, 0) << head.out << head.err;
    EXPECT_NE(head.out.find("head: note: the output [6,8] is not one vector of class scores, and the business takes "
                            "the top of its 48 values as the class: --tech RawInference reports the outputs as they "
                            "are"),
              std::string::npos) << head.out;
    // The hint to run it is one the shell takes as it stands.
    EXPECT_NE(head.out.find("head: run it: vantrel-run --config-dir '" + dir.path() +
                            "/my '\\''configs'\\''' --business head IMAGE..."),
              std::string::npos) << head.out;

    // An ONNX input with open sizes: said, and --input-size sets them in the
    // packed copy; a model whose sizes are all fixed takes no --input-size.
    const std::string dynamic = quoted(std::string(VANTREL_TEST_DATA) + "/mnn/dynamic_relu.onnx");
    ToolRun open = config("new --model " + dynamic + " --tech RawInference --name open --out " + quoted(out));
    ASSERT_EQ(open.status, 0) << open.out << open.err;
    EXPECT_NE(open.out.find("open: note: the model leaves sizes of its input open: the runtime makes an open batch 1 "
                            "and every other open size 256, so frames go in at 256x256; --input-size WxH sets them"),
              std::string::npos) << open.out;
    ToolRun sized = config("new --model " + dynamic + " --tech RawInference --input-size 64x48 --name sized --out " +
                           quoted(out));
    ASSERT_EQ(sized.status, 0) << sized.out << sized.err;
    rapidjson::Document shape;
    ASSERT_TRUE(strictJson(vttest::readFile(out + "/sized.json"), shape));
    const auto& dims = shape["modelTasks"][0]["preprocess"]["inputShape"];
    ASSERT_EQ(dims.Size(), 4u);
    EXPECT_EQ(dims[2].GetInt(), 48);
    EXPECT_EQ(dims[3].GetInt(), 64);
    ToolRun fixedSizes = config("new --model " + quoted(std::string(VANTREL_TEST_DATA) + "/mnn/classes_1000.onnx") +
                                " --input-size 64x48 --name fixed --out " + quoted(out));
    EXPECT_EQ(fixedSizes.status, 1);
    EXPECT_NE(fixedSizes.err.find("leaves none open"), std::string::npos) << fixedSizes.err;

    // The JSON edited and the binary not rebuilt: check says the JSON is not
    // what the library reads.
    ASSERT_EQ(config("new --model " + quoted(dir.file("colour.tflite")) + " --name colour --out " + quoted(out)).status,
              0);
    std::string json = vttest::readFile(out + "/colour.json");
    const size_t norm = json.find("\"normType\": 2");
    ASSERT_NE(norm, std::string::npos) << json;
    json.replace(norm, 13, "\"normType\": 1");
    vttest::writeFile(out + "/colour.json", json);
    ToolRun stale = config("check " + quoted(out) + " colour");
    EXPECT_EQ(stale.status, 0) << stale.out;
    EXPECT_NE(stale.out.find("colour: warning: " + out + "/colour.json differs from the binary beside it: the library "
                             "reads the binary, so the JSON's edits are not in effect"),
              std::string::npos) << stale.out;
    vttest::writeFile(out + "/colour.json", "{ not json");
    EXPECT_NE(config("check " + quoted(out) + " colour").out.find("colour.json beside the binary is not a configuration"),
              std::string::npos);

    // A Caffe network text and its weights go in directly.
    if (!vttest::haveSharedModels()) return;
    ToolRun caffe = config("new --caffe-bundle " + quoted(vttest::sharedModel("caffe/qr_sr.prototxt")) + " " +
                           quoted(vttest::sharedModel("caffe/qr_sr.caffemodel")) +
                           " --tech RawInference --name sr --out " + quoted(dir.file("caffe")));
    ASSERT_EQ(caffe.status, 0) << caffe.out << caffe.err;
    EXPECT_NE(caffe.out.find("sr: the library loads the business and runs it on a generated 640x480 frame"),
              std::string::npos) << caffe.out;
    rapidjson::Document d;
    ASSERT_TRUE(strictJson(vttest::readFile(dir.file("caffe/sr.json")), d));
    EXPECT_EQ(d["modelTasks"][0]["engine"].GetInt(), 2);
}

TEST(ConfigToolNew, ABusinessRunsOnAFrameBeforeItIsCalledGood) {
    // A one-channel ONNX model: the MNN engine takes a frame into it only
    // when the frame is first resized into the model's input (padType 1).
    vttest::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("red.png"), vttest::noiseImage(0, 1)));
    const std::string out = dir.file("configs");
    ToolRun made = config("new --model " + quoted(std::string(VANTREL_TEST_DATA) + "/mnn/clip_forms.onnx") +
                          " --tech RawInference --name gray --out " + quoted(out));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_NE(made.out.find("gray: note: the model takes one channel"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("gray: the library loads the business and runs it on a generated 640x480 frame"),
              std::string::npos) << made.out;
    ToolRun run = runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(out) + " --business gray --flags 1 " +
                                                quoted(dir.file("red.png")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"gray\":{\"e_c\":0"), std::string::npos) << run.out;

    // The same business stretching the frame over the input fails on every
    // frame: check says so, with the code and what it means.
    std::string json = vttest::readFile(out + "/gray.json");
    const size_t pad = json.find("\"padType\": 1");
    ASSERT_NE(pad, std::string::npos) << json;
    json.replace(pad, 12, "\"padType\": 0");
    std::string bin, error;
    ASSERT_TRUE(vttools::configJsonToBinary(json, bin, error)) << error;
    vttest::writeFile(out + "/gray.bin", bin);
    vttest::writeFile(out + "/gray.json", json);
    ToolRun checked = config("check " + quoted(out) + " gray");
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("gray: error: on a generated 640x480 frame the business answers code -212 (the input "
                               "cannot be set), as it will on every frame; the library logs: Preprocess error"),
              std::string::npos)
        << checked.out;
}

TEST_F(ConfigCheckTest, FilesFormsAndDumps) {
    std::string bin = vttest::configFromJson(json(Parts()));
    ASSERT_FALSE(bin.empty());
    // NAME/NAME.bin inside the directory, found by DIR NAME like the library does.
    vttest::writeFile(dir_.file("inner/inner.bin"), bin);
    vttest::writeFile(dir_.file("inner/colour.model"), packed_.cipher);
    ToolRun byName = config("check " + quoted(dir_.path()) + " inner");
    EXPECT_EQ(byName.status, 0) << byName.out;
    EXPECT_NE(byName.out.find("inner: warning: the file belongs to business 'inner' but its \"business\" member "
                              "says 'b'"),
              std::string::npos)
        << byName.out;
    EXPECT_NE(byName.out.find("inner: the library loads the business"), std::string::npos);

    // The JSON text is checked without the library, which reads binaries.
    vttest::writeFile(dir_.file("b.json"), json(Parts()));
    ToolRun fromJson = config("check " + quoted(dir_.file("b.json")));
    EXPECT_EQ(fromJson.status, 0) << fromJson.out;
    EXPECT_NE(fromJson.out.find("b: the library reads binaries only: build b.bin from the JSON"), std::string::npos);
    vttest::writeFile(dir_.file("bad.json"), "{\"business\": \"b\", \"no_such_member\": 1}");
    ToolRun badJson = config("check " + quoted(dir_.file("bad.json")));
    EXPECT_EQ(badJson.status, 1);
    EXPECT_NE(badJson.out.find("bad: error: the JSON text is not a configuration"), std::string::npos);

    vttest::writeFile(dir_.file("garbage.bin"), "not a configuration at all");
    ToolRun garbage = config("check " + quoted(dir_.file("garbage.bin")));
    EXPECT_EQ(garbage.status, 1);
    EXPECT_NE(garbage.out.find("its identifier is not \"VT02\" (code -8)"), std::string::npos);
    EXPECT_EQ(config("check " + quoted(dir_.file("none.bin"))).status, 2);

    // dump: strict JSON on standard output, no file written anywhere.
    vttest::writeFile(dir_.file("b.bin"), bin);
    const std::vector<std::string> before = filesIn(dir_.path());
    ToolRun dumped = runTool("/bin/sh", "-c " + quoted("cd '" + dir_.path() + "' && " + vttest::emulatorFor(VANTREL_CONFIG_TOOL) + "'" + VANTREL_CONFIG_TOOL +
                                                       "' dump b.bin"));
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(filesIn(dir_.path()), before);
    rapidjson::Document d;
    ASSERT_TRUE(strictJson(dumped.out, d)) << dumped.out;
    EXPECT_STREQ(d["factory_sign"].GetString(), "CV_Single");  // defaults are written out
    EXPECT_STREQ(d["modelTasks"][0]["postprocess"]["content"]["spam_labels"][0]["labels"][0].GetString(), "green");
    std::string again, error;
    ASSERT_TRUE(vttools::configJsonToBinary(dumped.out, again, error)) << error;
    std::string redumped;
    ASSERT_TRUE(vttools::configBinaryToJson(again, redumped, error));
    EXPECT_EQ(redumped, dumped.out);
    ToolRun bad = config("dump " + quoted(dir_.file("garbage.bin")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("its identifier is not \"VT02\""), std::string::npos);
    EXPECT_EQ(bad.out, "");
}

TEST(ConfigReference, ListsEveryMemberCodeKeyAndAction) {
    const std::string doc = vttest::readFile(std::string(VANTREL_SOURCE_DIR) + "/docs/configuration.md");
    ASSERT_FALSE(doc.empty());
    for (const auto& c : vttools::codeTable()) {
        const std::string row = "| " + std::to_string(c.code) + " | " + c.where + " | " + c.meaning + " |";
        EXPECT_NE(doc.find(row), std::string::npos) << "docs/configuration.md lacks the code row\n" << row;
    }
    for (const auto& key : vttools::knownIntegerKeys())
        EXPECT_NE(doc.find("| `" + key + "` |"), std::string::npos)
            << "document the named integer \"" << key << "\" in docs/configuration.md";
    for (const auto& action : vttools::actionNames())
        EXPECT_NE(doc.find("| \"" + action + "\" |"), std::string::npos) << action;
    // Every field of the schema, under its own name.
    const std::string schema = vttools::kConfigSchemaText;
    std::regex field("\\n\\s+([A-Za-z_]+)\\s*:\\s*[\\[A-Za-z]");
    size_t fields = 0;
    for (auto it = std::sregex_iterator(schema.begin(), schema.end(), field); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        ++fields;
        EXPECT_TRUE(doc.find("`" + name + "`") != std::string::npos || doc.find("." + name + "`") != std::string::npos)
            << "docs/configuration.md does not describe the member " << name;
    }
    EXPECT_GT(fields, 40u);
}
