/*
 * Runs the packing tool as a separate process and proves its output usable by loading and running
 * the packed model. The tool prints md5, secret and size, which the test copies into a JSON
 * config; that config and the model share one temporary directory, where the inference task finds
 * both. Packing must therefore come before the config is written.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "TestSupport.h"
#include "VTTechniques/VTCVInference.h"

using namespace Vantrel;

namespace {
// Runs the packing tool; returns its standard output, or "" on failure.
std::string runPack(const std::string& args) {
    std::string cmd = std::string("\"") + VANTREL_PACK_TOOL + "\" " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the tool and gives its exit status, so text printed before a failure is
    // dropped.
    return pclose(p) == 0 ? out : "";
}
}  // namespace

TEST(PackTool, CaffeBundleRunsThroughTheSecondEngine) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    vttest::TempDir dir;
    std::string members = runPack("--caffe-bundle \"" + vttest::sharedModel("caffe/qr_sr.prototxt") + "\" \"" +
                                  vttest::sharedModel("caffe/qr_sr.caffemodel") + "\" \"" + dir.file("sr.model") + "\"");
    ASSERT_FALSE(members.empty());
    std::smatch m;
    // The three members must follow each other in this order, one per line, or the match fails.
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
    // Checkerboard by row plus column: i = 16 is row 1, column 0, odd, so 255; i = 17 gives 2, so
    // 0.
    for (int i = 0; i < gray.total(); ++i) gray.data[i] = (unsigned char)((i / 16 + i % 16) % 2 ? 255 : 0);
    std::unique_ptr<VTResult> r = task.predict(gray);
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->outputs);
    const VTensor& out = r->outputs->at(0);
    EXPECT_EQ(out.height(), 31);  // 2N - 1 for this network
    EXPECT_EQ(out.width(), 31);

    // Bad arguments end with a non-zero status and no members.
    EXPECT_EQ(runPack("--caffe-bundle only-one"), "");
    // The input exists by now, so only the --iv value can be at fault.
    EXPECT_EQ(runPack("--iv short \"" + dir.file("sr.model") + "\" \"" + dir.file("x") + "\""), "");
    EXPECT_EQ(runPack("\"" + dir.file("missing") + "\" \"" + dir.file("x") + "\""), "");
}
