#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <sys/wait.h>

#include <opencv2/imgcodecs.hpp>

#include "TestSupport.h"
#include "ToolFixtures.h"
#include "VTCaffeBundle.h"
#include "VTPack.h"
#include "tflite_model_builder.h"
#include "VTTechniques/VTCVInference.h"

using namespace Vantrel;

using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {
// Standard output of the packing tool, or "" when it failed.
std::string runPack(const std::string& args) {
    ToolRun r = runTool(VANTREL_PACK_TOOL, args);
    return r.status == 0 ? r.out : "";
}
}  // namespace

TEST(PackTool, CaffeBundleRunsThroughTheSecondEngine) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    vttest::TempDir dir;
    std::string members = runPack("--caffe-bundle \"" + vttest::sharedModel("caffe/qr_sr.prototxt") + "\" \"" +
                                  vttest::sharedModel("caffe/qr_sr.caffemodel") + "\" \"" + dir.file("sr.model") + "\"");
    ASSERT_FALSE(members.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(members, m, std::regex("\"md5\": \"([0-9a-f]{32})\",\n\"secret\": \"([^\"]+)\",\n\"size\": ([0-9]+)")))
        << members;
    std::string json = "{\"business\":\"sr\",\"modelTasks\":[{\"engine\":2,\"tech\":\"RawInference\",\"model_name\":"
                       "\"sr.model\",\"md5\":\"" + m[1].str() + "\",\"secret\":\"" + m[2].str() + "\",\"size\":" +
                       m[3].str() + ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,1,16,16],"
                       "\"transform\":{\"normType\":3,\"means\":[0],\"stds\":[0.00392157]}}}]}";
    std::string bin = vttest::configFromJson(json);
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir.file("sr.bin"), bin);
    VTConfigManager manager(dir.path(), "sr");
    VTCVInference task(manager, 0);
    ASSERT_EQ(task.loadModel(), 0);
    ASSERT_EQ(task.resizeModel({1, 1, 16, 16}), 1);  // the network text declares 224 x 224
    VTMat gray(16, 16, VT_Uint8C1, true);
    for (int i = 0; i < gray.total(); ++i) gray.data[i] = (unsigned char)((i / 16 + i % 16) % 2 ? 255 : 0);
    std::unique_ptr<VTResult> r = task.predict(gray);
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->outputs);
    const VTensor& out = r->outputs->at(0);
    EXPECT_EQ(out.height(), 31);  // 2N - 1 for this network
    EXPECT_EQ(out.width(), 31);

    // Bad arguments end with a non-zero status and no members.
    EXPECT_EQ(runPack("--caffe-bundle only-one"), "");
    EXPECT_EQ(runPack("--iv short \"" + dir.file("sr.model") + "\" \"" + dir.file("x") + "\""), "");
    EXPECT_EQ(runPack("\"" + dir.file("missing") + "\" \"" + dir.file("x") + "\""), "");
}

TEST(FingerprintTool, LinesAndDatabaseSection) {
    vttest::TempDir dir;
    cv::Mat a(40, 50, CV_8UC3), b(40, 50, CV_8UC3);
    cv::randu(a, 0, 256);
    cv::randu(b, 0, 256);
    ASSERT_TRUE(cv::imwrite(dir.file("a.png"), a));
    ASSERT_TRUE(cv::imwrite(dir.file("b.png"), b));
    ToolRun lines = runTool(VANTREL_FINGERPRINT_TOOL, quoted(dir.file("a.png")) + " " + quoted(dir.file("b.png")));
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_TRUE(std::regex_search(lines.out, std::regex("^[0-9a-f]{64}  .*a\\.png\n[0-9a-f]{64}  .*b\\.png\n$")))
        << lines.out;
    ToolRun db = runTool(VANTREL_FINGERPRINT_TOOL, "--database --threshold 0.8 first=" + quoted(dir.file("a.png")) +
                                                       " second=" + quoted(dir.file("b.png")));
    ASSERT_EQ(db.status, 0) << db.err;
    EXPECT_TRUE(vttest::isValidJson("{" + db.out + "}")) << db.out;
    EXPECT_NE(db.out.find("\"size\": 2, \"feature_size\": 32, \"threshold\": 0.8"), std::string::npos) << db.out;
    EXPECT_NE(db.out.find("\"labels\": [\"first\", \"second\"]"), std::string::npos);
    EXPECT_EQ(runTool(VANTREL_FINGERPRINT_TOOL, "--database nolabel.png").status, 2);
    EXPECT_EQ(runTool(VANTREL_FINGERPRINT_TOOL, quoted(dir.file("missing.png"))).status, 1);
}

TEST(PackTool, RefusesFoldersEmptyFilesAndUnknownFormats) {
    vttest::TempDir dir;
    vtlite_test::ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
    int y = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
    m.op(vtlite_test::kRelu, {x}, {y});
    m.inputs({x});
    m.outputs({y});
    const std::string tflite = m.finish();
    const std::string onnx = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/dynamic_relu.onnx");
    ASSERT_FALSE(onnx.empty());
    std::string bundle;
    ASSERT_TRUE(packCaffeBundle("name: \"n\"\ninput: \"data\"\n", "", bundle));
    vttest::writeFile(dir.file("model.tflite"), tflite);
    vttest::writeFile(dir.file("cut.tflite"), tflite.substr(0, tflite.size() / 2));
    vttest::writeFile(dir.file("model.onnx"), onnx);
    vttest::writeFile(dir.file("cut.onnx"), onnx.substr(0, onnx.size() - 3));
    vttest::writeFile(dir.file("model.bundle"), bundle);
    vttest::writeFile(dir.file("notes.txt"), "a text file, not a model\n");
    vttest::writeFile(dir.file("empty"), "");
    vttest::writeFile(dir.file("folder/inside"), "x");

    EXPECT_EQ(detectModelFormat(tflite), ModelFormat::TFLite);
    EXPECT_EQ(detectModelFormat(onnx), ModelFormat::ONNX);
    EXPECT_EQ(detectModelFormat(bundle), ModelFormat::CaffeBundle);
    EXPECT_EQ(detectModelFormat(bundle + "x"), ModelFormat::Unknown);
    EXPECT_EQ(detectModelFormat(std::string("\x08\x07", 2)), ModelFormat::Unknown);  // no graph

    struct Case {
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {"model.tflite", 0, "packed the TensorFlow Lite model (" + std::to_string(tflite.size()) + " bytes) for engine 1"},
        {"model.onnx", 0, "packed the ONNX model"},
        {"model.bundle", 0, "packed the Caffe bundle model"},
        {"cut.tflite", 1, "is not a model of a known format"},
        {"cut.onnx", 1, "is not a model of a known format"},
        {"notes.txt", 1, "is not a model of a known format (TensorFlow Lite, ONNX, MNN, or a Caffe network"},
        {"empty", 1, "empty is empty"},
        {"folder", 1, "folder: a folder, not a model file"},
        {"missing", 1, "cannot read"},
        {"--any-format notes.txt", 0, "of unknown format"},
    };
    for (const auto& c : cases) {
        std::string in = c.input.rfind("--", 0) == 0 ? "--any-format " + quoted(dir.file(c.input.substr(13)))
                                                     : quoted(dir.file(c.input));
        ToolRun r = runTool(VANTREL_PACK_TOOL, in + " " + quoted(dir.file("out.bin")));
        EXPECT_EQ(r.status, c.status) << c.input << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.input << ": " << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << c.input;
        } else {
            EXPECT_NE(r.out.find("\"md5\": \""), std::string::npos);
        }
        std::remove(dir.file("out.bin").c_str());
    }
    // A folder as Caffe weights is refused too, not packed as empty weights.
    vttest::writeFile(dir.file("net.prototxt"), "name: \"n\"\n");
    ToolRun caffe = runTool(VANTREL_PACK_TOOL, "--caffe-bundle " + quoted(dir.file("net.prototxt")) + " " +
                                                  quoted(dir.file("folder")) + " " + quoted(dir.file("out.bin")));
    EXPECT_EQ(caffe.status, 1);
    EXPECT_NE(caffe.err.find("folder: a folder, not a model file"), std::string::npos) << caffe.err;
}

TEST(PackTool, NeverWritesOverAnInputAndReplacesItsOutputInOneStep) {
    vttest::TempDir dir;
    const std::string model = vttest::colourModel();
    vttest::writeFile(dir.file("model.tflite"), model);
    vttest::writeFile(dir.file("key"), "0123456789abcdef");
    vttest::writeFile(dir.file("net.prototxt"), "name: \"n\"\ninput: \"data\"\n");
    vttest::writeFile(dir.file("net.caffemodel"), "");
    ASSERT_EQ(symlink("model.tflite", dir.file("link").c_str()), 0);
    ASSERT_EQ(link(dir.file("model.tflite").c_str(), dir.file("hard").c_str()), 0);
    const std::string in = quoted(dir.file("model.tflite"));
    struct Case {
        std::string args, output;
    } cases[] = {
        {in + " " + in, "model.tflite"},
        {in + " " + quoted(dir.file("link")), "link"},
        {in + " " + quoted(dir.file("hard")), "hard"},
        {"--key-file " + quoted(dir.file("key")) + " " + in + " " + quoted(dir.file("key")), "key"},
        {"--caffe-bundle " + quoted(dir.file("net.prototxt")) + " " + quoted(dir.file("net.caffemodel")) + " " +
             quoted(dir.file("net.caffemodel")),
         "net.caffemodel"},
    };
    for (const auto& c : cases) {
        ToolRun r = runTool(VANTREL_PACK_TOOL, c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("'" + dir.file(c.output) + "' is "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(the same file): it would be overwritten; nothing was written"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(vttest::readFile(dir.file("model.tflite")), model);
    EXPECT_EQ(vttest::readFile(dir.file("key")), "0123456789abcdef");
    EXPECT_EQ(vttest::readFile(dir.file("net.caffemodel")), "");

    // An existing output is replaced by a new file: another name of the old
    // one keeps the old bytes, and no temporary file is left beside it.
    vttest::writeFile(dir.file("old.model"), "the previous package");
    ASSERT_EQ(link(dir.file("old.model").c_str(), dir.file("kept").c_str()), 0);
    ToolRun packed = runTool(VANTREL_PACK_TOOL, in + " " + quoted(dir.file("old.model")) + " -- ");
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(vttest::readFile(dir.file("kept")), "the previous package");
    EXPECT_EQ(vttest::readFile(dir.file("old.model")).size(), (model.size() + 15) / 16 * 16);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

    // "--" ends the options; a write failure says why.
    vttest::writeFile(dir.file("-dash.tflite"), model);
    ToolRun dash = runTool("/bin/sh", "-c '" + std::string("cd ") + quoted(dir.path()) + " && " +
                                          vttest::toolCommand(VANTREL_PACK_TOOL) + " -- -dash.tflite dash.model'");
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("dash.model")));
    ToolRun nowhere = runTool(VANTREL_PACK_TOOL, in + " " + quoted(dir.file("no/such/folder/x.model")));
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("No such file or directory"), std::string::npos) << nowhere.err;
}
