// What every command-line tool reads: regular files of bounded size only,
// and a sentence instead of a signal when memory runs out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "TestSupport.h"
#include "ToolFixtures.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTFiles.h"
#include "VTPack.h"

using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_TOOLS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_TOOLS_SANITIZER 1
#endif
#endif

// A file of `bytes` zero bytes that takes no room on disk.
void sparseFile(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)bytes), 0);
    close(fd);
}

// A tool run by the shell after `prefix` (limits, a time bound).
ToolRun shell(const std::string& prefix, const std::string& tool, const std::string& args) {
    return runTool("/bin/sh", "-c '" + prefix + " " + vttest::toolCommand(tool) + " " + args + "'");
}

// A directory holding a working colour business "colour", a labels file, an
// image and the hostile inputs: a pipe, a link to /dev/zero and sparse files
// just above each kind's limit.
class ToolFiles : public ::testing::Test {
protected:
    void SetUp() override {
        Vantrel::PackedModel p;
        ASSERT_EQ(Vantrel::packModel(vttest::colourModel(), "0123456789abcdef", Vantrel::VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file("colour.model"), p.cipher);
        const std::string json = "{\"business\":\"colour\",\"modelTasks\":[{\"engine\":1,\"tech\":\"Classification\","
                                 "\"model_name\":\"colour.model\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
                                 "\",\"size\":" + std::to_string(p.size) +
                                 ",\"postprocess\":{\"chain\":[\"VTPostClassify\"]}}]}";
        vttest::writeFile(dir_.file("colour.bin"), vttest::configFromJson(json));
        vttest::writeFile(dir_.file("colour.tflite"), vttest::colourModel());
        vttest::writeFile(dir_.file("labels.txt"), "red\ngreen\nblue\n");
        ASSERT_TRUE(cv::imwrite(dir_.file("red.png"), vttest::noiseImage(0, 1)));
        ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0644), 0);
        ASSERT_EQ(symlink("/dev/zero", dir_.file("zero").c_str()), 0);
        for (auto kind : {vttools::FileKind::Image, vttools::FileKind::Model, vttools::FileKind::Configuration,
                          vttools::FileKind::Labels})
            sparseFile(dir_.file(std::string("over-") + vttools::fileKindName(kind)),
                       vttools::fileLimit(kind) + 1);
    }
    std::string f(const std::string& name) const { return quoted(dir_.file(name)); }
    std::string over(vttools::FileKind kind) const { return f(std::string("over-") + vttools::fileKindName(kind)); }

    vttest::TempDir dir_;
};

}  // namespace

TEST_F(ToolFiles, OnlyRegularFilesWithinTheLimitsAreRead) {
    using K = vttools::FileKind;
    const std::string run = "--config-dir " + f("") + " --business colour ";
    const std::string made = " --name made --out " + f("made");
    struct Case {
        const char* tool;
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        // Each hostile input, then a good one that is still analysed.
        {VANTREL_RUN_TOOL, run + f("zero") + " " + f("red.png"), 1, "not a regular file"},
        {VANTREL_RUN_TOOL, run + f("pipe") + " " + f("red.png"), 1, "not a regular file"},
        {VANTREL_RUN_TOOL, run + over(K::Image) + " " + f("red.png"), 1, "above the limit of 256 MiB for image files"},
        {VANTREL_FINGERPRINT_TOOL, f("zero"), 1, "not a regular file"},
        {VANTREL_FINGERPRINT_TOOL, f("pipe"), 1, "not a regular file"},
        {VANTREL_FINGERPRINT_TOOL, over(K::Image), 1, "above the limit of 256 MiB for image files"},
        {VANTREL_PACK_TOOL, f("zero") + " " + f("out.model"), 1, "not a regular file"},
        {VANTREL_PACK_TOOL, f("pipe") + " " + f("out.model"), 1, "not a regular file"},
        {VANTREL_PACK_TOOL, over(K::Model) + " " + f("out.model"), 1, "above the limit of 1024 MiB for model files"},
        {VANTREL_PACK_TOOL, "--key-file " + f("pipe") + " " + f("colour.tflite") + " " + f("out.model"), 2,
         "not a regular file"},
        {VANTREL_PACK_TOOL, "--caffe-bundle " + f("pipe") + " " + f("zero") + " " + f("out.model"), 1,
         "not a regular file"},
        {VANTREL_CONFIG_TOOL, "check " + f("zero"), 2, "not a regular file"},
        {VANTREL_CONFIG_TOOL, "check " + f("pipe"), 2, "not a regular file"},
        {VANTREL_CONFIG_TOOL, "check " + over(K::Configuration), 2,
         "above the limit of 256 MiB for configuration files"},
        {VANTREL_CONFIG_TOOL, "dump " + f("pipe"), 2, "not a regular file"},
        {VANTREL_CONFIG_TOOL, "dump " + over(K::Configuration), 2, "above the limit of 256 MiB"},
        {VANTREL_CONFIG_TOOL, "new --model " + f("zero") + made, 1, "not a regular file"},
        {VANTREL_CONFIG_TOOL, "new --model " + f("pipe") + made, 1, "not a regular file"},
        {VANTREL_CONFIG_TOOL, "new --model " + over(K::Model) + made, 1, "above the limit of 1024 MiB"},
        {VANTREL_CONFIG_TOOL, "new --model " + f("colour.tflite") + " --labels " + f("pipe") + made, 1,
         "not a regular file"},
        {VANTREL_CONFIG_TOOL, "new --model " + f("colour.tflite") + " --labels " + over(K::Labels) + made, 1,
         "above the limit of 16 MiB for labels files"},
    };
    for (const auto& c : cases) {
        // Reading a pipe would wait for a writer, /dev/zero would never end:
        // the time bound turns either into a failure instead of a hang.
        ToolRun r = shell("timeout 60", c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.tool << " " << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.tool << " " << c.args << ": " << r.err;
        if (std::string(c.tool) == VANTREL_RUN_TOOL) {
            EXPECT_EQ(vttest::lines(r.out).size(), 2u) << "a line for each image: " << r.out;
        }
    }
    EXPECT_FALSE(vttools::pathExists(dir_.file("made"))) << "nothing of the business is written";
    EXPECT_FALSE(vttools::pathExists(dir_.file("out.model")));
}

TEST_F(ToolFiles, AllocationFailureEndsWithASentence) {
#if defined(VT_TOOLS_SANITIZER)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
#endif
    if (!vttest::emulatorFor(VANTREL_RUN_TOOL).empty()) GTEST_SKIP() << "the emulator needs the address space";
    // Files within the limits but larger than the memory the tool may have.
    sparseFile(dir_.file("big.png"), 250ull << 20);
    sparseFile(dir_.file("big.bin"), 250ull << 20);
    sparseFile(dir_.file("big.tflite"), 900ull << 20);
    const std::string limit = "ulimit -v 260000;";
    for (const char* tool : {VANTREL_RUN_TOOL, VANTREL_FINGERPRINT_TOOL, VANTREL_PACK_TOOL, VANTREL_CONFIG_TOOL})
        if (shell(limit, tool, "--help").status != 0) GTEST_SKIP() << tool << " does not start within the limit";
    struct Case {
        const char* tool;
        std::string args;
        int status;
    } cases[] = {
        {VANTREL_RUN_TOOL, "--config-dir " + f("") + " --business colour " + f("big.png") + " " + f("red.png"), 1},
        {VANTREL_FINGERPRINT_TOOL, f("big.png"), 1},
        {VANTREL_PACK_TOOL, f("big.tflite") + " " + f("out.model"), 1},
        {VANTREL_CONFIG_TOOL, "check " + f("big.bin"), 2},
        {VANTREL_CONFIG_TOOL, "new --model " + f("big.tflite") + " --name made --out " + f("made"), 1},
    };
    for (const auto& c : cases) {
        ToolRun r = shell(limit, c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.tool << " " << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("not enough memory"), std::string::npos) << c.tool << " " << c.args << ": " << r.err;
    }
}
