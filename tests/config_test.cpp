#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "VTConfigManager/VTConfigManager.h"
#include "VantrelConf_generated.h"

using namespace Vantrel;

namespace {

// Writes <dir>/<rel> as the binary of the JSON configuration text.
void writeConfig(const std::string& path, const std::string& json) {
    std::string bin = vttest::configFromJson(json);
    ASSERT_FALSE(bin.empty()) << json;
    vttest::writeFile(path, bin);
}

const char* kTaskJson = R"({
  "business": "demo",
  "factory_sign": "CV_Similar",
  "sub_business": ["x", "y"],
  "modelTasks": [
    {"ordinal": 0, "model_name": "first.bin", "engine": 2, "tech": "Classification", "md5": "aa", "secret": "bb",
     "model_version": "v1", "size": 42,
     "kv_interger": [{"key": "k", "value": 1}, {"key": "k", "value": 2}, {"key": "other", "value": 9}],
     "preprocess_type": "cvConfig",
     "preprocess": {"inputShape": [1, 128, 128, 3],
                    "transform": {"normType": 1, "colorSpace": "BGR", "padType": 2, "padValue": 114,
                                  "transShape": [256, 256, 224, 224]}},
     "postprocess": {"chain": [1, 100, 5],
                     "content": {"restrictions": [{"label": "a", "threshold": {"low": 0.1, "high": 0.5}, "alias": "x"},
                                                  {"label": "a", "threshold": {"low": 0.6, "high": 0.9}}],
                                 "spam_labels": [{"name": "Warn", "labels": ["a", "b"]},
                                                 {"name": "Block", "labels": ["b", "c"]}],
                                 "database": {"labels": ["p", "q"], "threshold": 0.75, "feature_size": 0},
                                 "landmarks": {"landmarks": [{"label": "eyes", "points": [1, 2, 3]}]},
                                 "external_db": "ignored",
                                 "exempt_data": ["e1"], "head_type": "yolox"}}},
    {"ordinal": 0, "model_name": "duplicate.bin"},
    {"ordinal": 3, "model_name": "plain.bin"},
    {"ordinal": 4, "preprocess_type": "cvConfig",
     "preprocess": {"transform": {"normType": 3, "means": [0.5, 0.5, 0.5], "stds": [2, 2, 2]}},
     "postprocess": {"chain": [2]}},
    {"ordinal": 5, "preprocess_type": "cvConfig", "preprocess": {"transform": {"normType": 3, "means": [1]}}},
    {"ordinal": 6, "preprocess_type": "cvConfig",
     "preprocess": {"transform": {"normType": 3, "means": [1, 2], "stds": [1]}}},
    {"ordinal": 7, "preprocess_type": "cvConfig", "preprocess": {"transform": {"normType": 9}}},
    {"ordinal": 8, "postprocess": {"content": {"database": {"type": 1, "size": 2, "feature_size": 3,
                                                            "data": [0,0,128,63, 0,0,0,64, 0,0,64,64,
                                                                     0,0,128,64, 0,0,160,64, 0,0,192,64]}}}},
    {"ordinal": 9, "postprocess": {"content": {"database": {"type": 1, "size": 2, "feature_size": 3,
                                                            "data": [1, 2, 3]}}}},
    {"ordinal": 10, "postprocess": {"content": {"database": {"type": 7, "size": 1, "feature_size": 1,
                                                             "data": [1, 2, 3, 4]}}}},
    {"ordinal": 11, "preprocess_type": "sspConfig", "preprocess": {}},
    {"ordinal": 12, "postprocess": {"content": {"database": {"type": 1, "size": 0, "feature_size": 128,
                                                             "threshold": 0.6}}}},
    {"ordinal": 13, "postprocess": {"content": {"database": {"type": 1, "size": 65536, "feature_size": 16384,
                                                             "data": [1, 2, 3, 4]}}}}
  ]
})";

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override { writeConfig(dir_.file("demo.bin"), kTaskJson); }
    vttest::TempDir dir_;
};

}  // namespace

TEST(ConfigLocation, DirectThenSubdirectoryThenMissing) {
    vttest::TempDir dir;
    writeConfig(dir.file("face/face.bin"), R"({"business": "face", "factory_sign": "CV_OCR"})");
    VTConfigManager sub(dir.path(), "face");
    EXPECT_EQ(sub.getBusinessSign(), 14);
    EXPECT_EQ(sub.getConfigDir(), dir.file("face"));

    writeConfig(dir.file("face.bin"), R"({"business": "face"})");
    VTConfigManager direct(dir.path(), "face");
    EXPECT_EQ(direct.getBusinessSign(), 1);  // factory_sign absent reads as CV_Single
    EXPECT_EQ(direct.getConfigDir(), dir.path());

    vttest::LogCapture log;
    VTConfigManager missing(dir.path(), "nobody");
    EXPECT_EQ(missing.getBusinessSign(), -1);
    EXPECT_EQ(missing.getConfigDir(), dir.file("nobody"));
    EXPECT_TRUE(log.contains("Load config file error!"));
    VTContext ctx;
    EXPECT_EQ(missing.updateContext(0, ctx), -1);
    EXPECT_EQ(ctx.errorCode(), -1);

    VTConfigManager set;
    set.setDirectoryAndConfig(dir.path() + "/", "face.bin");
    EXPECT_EQ(set.getBusinessSign(), 1);
}

// An empty configuration directory is the current directory: the files are
// looked up as ./<business>.bin and ./<business>/<business>.bin, never at the
// file-system root.
TEST(ConfigLocation, EmptyDirectoryIsTheCurrentOne) {
    vttest::TempDir dir;
    writeConfig(dir.file("face.bin"), R"({"business": "face", "factory_sign": "CV_OCR"})");
    writeConfig(dir.file("pose/pose.bin"), R"({"business": "pose", "factory_sign": "CV_HumanPose"})");
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    VTConfigManager direct("", "face");
    VTConfigManager sub("", "pose");
    vttest::LogCapture log;
    VTConfigManager missing("", "nobody");
    std::filesystem::current_path(previous);

    EXPECT_EQ(direct.getBusinessSign(), 14);
    EXPECT_EQ(direct.getConfigDir(), ".");
    EXPECT_EQ(sub.getBusinessSign(), 15);
    EXPECT_EQ(sub.getConfigDir(), "./pose");
    EXPECT_TRUE(log.contains("Could not open ./nobody.bin."));
    EXPECT_FALSE(log.contains("Could not open /nobody.bin."));
}

TEST(ConfigLocation, IdentifierAndVerificationFailures) {
    vttest::TempDir dir;
    std::string good = vttest::configFromJson(R"({"business": "b", "modelTasks": [{"model_name": "m"}]})");
    ASSERT_GT(good.size(), 8u);
    struct Case {
        std::string name, bytes;
        int code;
        const char* log;
    } cases[] = {
        {"wrongid", good.substr(0, 4) + "VT01" + good.substr(8), -8, "Config identifier error!"},
        {"short", good.substr(0, 7), -8, "Config identifier error!"},
        {"empty", "", -8, "Config identifier error!"},
        {"truncated", good.substr(0, good.size() / 2), -2, "Verify config data error!"},
        {"hostile", std::string("\xff\xff\xff\x7fVT02") + std::string(64, '\xee'), -2, "Verify config data error!"},
    };
    for (const auto& c : cases) {
        vttest::writeFile(dir.file(c.name + ".bin"), c.bytes);
        vttest::LogCapture log;
        VTConfigManager m(dir.path(), c.name);
        EXPECT_EQ(m.getBusinessSign(), c.code) << c.name;
        std::vector<std::string> subs;
        EXPECT_EQ(m.getSubBusinesses(subs), c.code) << c.name;
        VTContext ctx;
        EXPECT_EQ(m.updateContext(0, ctx), c.code) << c.name;
        EXPECT_EQ(ctx.errorCode(), c.code) << c.name;
        EXPECT_EQ(log.count(c.log), 3) << c.name;
    }
}

TEST(ConfigLocation, UnionTagsWithoutAKnownMember) {
    // Tag 7 is outside the union: verification does not look at the member.
    flatbuffers::FlatBufferBuilder fbb;
    auto member = conf_::CreateSSPPreConfig(fbb);
    conf_::ModelTaskConfBuilder tb(fbb);
    tb.add_preprocess_type((conf_::PreProcessConfig)7);
    tb.add_preprocess(member.Union());
    auto task = tb.Finish();
    auto tasks = fbb.CreateVector(std::vector<flatbuffers::Offset<conf_::ModelTaskConf>>{task});
    auto root = conf_::CreateVantrelConf(fbb, fbb.CreateString("u"), conf_::BusinessFactorySign_CV_Single, tasks);
    conf_::FinishVantrelConfBuffer(fbb, root);
    vttest::TempDir dir;
    vttest::writeFile(dir.file("u.bin"), std::string((const char*)fbb.GetBufferPointer(), fbb.GetSize()));
    VTConfigManager m(dir.path(), "u");
    VTContext ctx;
    EXPECT_EQ(m.updateContext(0, ctx), 0);
    EXPECT_EQ(ctx.getPrepConfig().cvConfig.transform.colorSpace, "RGB");
}

TEST_F(ConfigManagerTest, SignAndSubBusinesses) {
    VTConfigManager m(dir_.path(), "demo");
    EXPECT_EQ(m.getBusinessSign(), 12);
    std::vector<std::string> subs{"kept"};
    EXPECT_EQ(m.getSubBusinesses(subs), 0);
    EXPECT_EQ(subs, (std::vector<std::string>{"kept", "x", "y"}));

    writeConfig(dir_.file("nosubs.bin"), R"({"business": "n"})");
    writeConfig(dir_.file("emptysubs.bin"), R"({"business": "n", "sub_business": []})");
    vttest::LogCapture log;
    std::vector<std::string> none;
    EXPECT_EQ(VTConfigManager(dir_.path(), "nosubs").getSubBusinesses(none), -2);
    EXPECT_TRUE(log.contains("Read sub businesses error, maybe configure version too old!"));
    EXPECT_EQ(VTConfigManager(dir_.path(), "emptysubs").getSubBusinesses(none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(ConfigManagerTest, FillsTheFirstTaskOfTheOrdinal) {
    VTConfigManager m(dir_.path(), "demo");
    VTContext ctx;
    ASSERT_EQ(m.updateContext(0, ctx), 0);
    const Config& c = ctx.getConfigConst();
    EXPECT_EQ(c.business, "demo");
    EXPECT_EQ(c.configDir, dir_.path());
    EXPECT_EQ(c.model_name, "first.bin");
    EXPECT_EQ(c.engine, 2);
    EXPECT_EQ(c.tech, 1);
    EXPECT_EQ(c.model_version, "v1");
    EXPECT_EQ(c.md5, "aa");
    EXPECT_EQ(c.secret, "bb");
    EXPECT_EQ(c.size, 42);
    EXPECT_EQ(ctx.getKVInteger("k", -1), 1);
    EXPECT_EQ(ctx.getKVInteger("other", -1), 9);
    EXPECT_EQ(ctx.getKVInteger("absent", -1), -1);

    const auto& cv = ctx.getPrepConfig().cvConfig;
    EXPECT_EQ(cv.inputShape, (std::vector<int>{1, 128, 128, 3}));
    EXPECT_EQ(cv.transform.padType, 2);
    EXPECT_EQ(cv.transform.padValue, 114);
    EXPECT_EQ(cv.transform.transShape, (std::vector<int>{256, 256, 224, 224}));
    // Preset 1 with a BGR colour space exchanges the first and third entries.
    EXPECT_EQ(cv.transform.means, (std::vector<float>{103.53f, 116.28f, 123.675f, 127.5f}));
    EXPECT_EQ(cv.transform.stds, (std::vector<float>{0.01751f, 0.01743f, 0.01713f, 0.017f}));

    const PostpConfig& p = ctx.getPostpConfig();
    EXPECT_EQ(p.chain, (std::vector<std::string>{"VTPostClassify", "VTPostThreshold", ""}));
    ASSERT_EQ(p.restrictions.count("a"), 2u);
    auto range = p.restrictions.equal_range("a");
    EXPECT_EQ(range.first->second.alias, "x");
    EXPECT_FLOAT_EQ(range.first->second.range.second, 0.5f);
    EXPECT_FLOAT_EQ(std::next(range.first)->second.range.first, 0.6f);
    EXPECT_EQ(p.spam_labels.at("a"), "Warn");
    EXPECT_EQ(p.spam_labels.at("b"), "Warn");  // first class wins
    EXPECT_EQ(p.spam_labels.at("c"), "Block");
    EXPECT_EQ(p.database.labels, (std::vector<std::string>{"p", "q"}));
    EXPECT_FLOAT_EQ(p.database.threshold, 0.75f);
    EXPECT_EQ(p.database.features.size(), 0u);
    ASSERT_EQ(p.landmarks.size(), 1u);
    EXPECT_EQ(p.landmarks[0].second, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(p.exempt_data, (std::vector<std::string>{"e1"}));
    EXPECT_EQ(p.head_type, "yolox");
}

TEST_F(ConfigManagerTest, DefaultsAndCustomNormalisation) {
    VTConfigManager m(dir_.path(), "demo");
    vttest::LogCapture log;
    VTContext plain;
    EXPECT_EQ(m.updateContext(3, plain), 0);
    EXPECT_TRUE(log.contains("Has no postprocess config!!"));
    EXPECT_EQ(plain.getPrepConfig().cvConfig.transform.means, (std::vector<float>(4, 127.5f)));
    EXPECT_EQ(plain.getPrepConfig().cvConfig.transform.stds, (std::vector<float>(4, 0.0078f)));

    VTContext custom;
    EXPECT_EQ(m.updateContext(4, custom), 0);
    EXPECT_TRUE(log.contains("Has no postprocess data!!"));
    EXPECT_EQ(custom.getPrepConfig().cvConfig.transform.means, (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(custom.getPrepConfig().cvConfig.transform.stds, (std::vector<float>{2, 2, 2}));
    EXPECT_EQ(custom.getPrepConfig().cvConfig.transform.colorSpace, "");  // absent reads as empty
    EXPECT_EQ(custom.getPostpConfig().chain, (std::vector<std::string>{"VTPostDetect"}));

    VTContext ssp;
    EXPECT_EQ(m.updateContext(11, ssp), 0);
    EXPECT_EQ(ssp.getPrepConfig().cvConfig.transform.colorSpace, "RGB");
}

TEST_F(ConfigManagerTest, RejectedSections) {
    VTConfigManager m(dir_.path(), "demo");
    struct Case {
        int ordinal;
        const char* log;
    } cases[] = {{5, "CVPreProcess config error: means or stds emoty!"},
                 {6, "CVPreProcess config error: len(means) != len(stds)!"},
                 {7, "CVPreProcess config error: normType 9 has no preset!"},
                 {9, "Feature database error"},
                 {10, "Feature database error"},
                 // 65536 rows of 16384 floats are 2^32 bytes: 0 in a 32-bit size_t.
                 {13, "Feature database error"},
                 {42, "No framework or ordinal match! business: demo, ordinal: 42"}};
    for (const auto& c : cases) {
        vttest::LogCapture log;
        VTContext ctx;
        ctx.getPrepConfig().cvConfig.inputShape = {9};
        EXPECT_EQ(m.updateContext(c.ordinal, ctx), -2) << c.ordinal;
        EXPECT_TRUE(log.contains(c.log)) << c.ordinal;
        // A rejected preprocessing section leaves the context's settings alone.
        EXPECT_EQ(ctx.getPrepConfig().cvConfig.inputShape, (std::vector<int>{9})) << c.ordinal;
    }
}

TEST_F(ConfigManagerTest, FeatureDatabaseTensor) {
    VTConfigManager m(dir_.path(), "demo");
    VTContext ctx;
    ASSERT_EQ(m.updateContext(8, ctx), 0);
    const VTensor& f = ctx.getPostpConfig().database.features;
    EXPECT_EQ(f.getDims(), (std::vector<int>{1, 2, 3, 1}));
    EXPECT_EQ(f.type(), VT_Float32);
    EXPECT_TRUE(f.uniqueMem());
    EXPECT_FLOAT_EQ(f.data<float>()[0], 1.0f);
    EXPECT_FLOAT_EQ(f.data<float>()[5], 6.0f);

    // No rows with a feature length: an empty database for run-time enrolment.
    VTContext enrol;
    ASSERT_EQ(m.updateContext(12, enrol), 0);
    const VTensor& e = enrol.getPostpConfig().database.features;
    EXPECT_EQ(e.getDims(), (std::vector<int>{1, 0, 128, 1}));
    EXPECT_EQ(e.type(), VT_Float32);
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.width(), 128);
    EXPECT_FLOAT_EQ(enrol.getPostpConfig().database.threshold, 0.6f);
}

TEST(ContextRecords, Defaults) {
    VTContext ctx;
    EXPECT_EQ(ctx.errorCode(), 1);
    ctx.setKVInteger("a", 5);
    ctx.setKVInteger("a", 7);
    EXPECT_EQ(ctx.getKVInteger("a", 0), 5);
    ModelInfo info;
    info.inputsSize = 2;
    info.inputsInfo.emplace_back(std::vector<int>{1}, VT_Float32, false);
    ctx.setModelInfo(std::move(info));
    EXPECT_EQ(info.inputsSize, 0);
    EXPECT_TRUE(info.inputsInfo.empty());
    EXPECT_EQ(ctx.getModelInfo().inputsSize, 2);
}

TEST(SchemaNames, EnumTexts) {
    EXPECT_STREQ(conf_::EnumNameBusinessFactorySign((conf_::BusinessFactorySign)5), "");
    EXPECT_STREQ(conf_::EnumNameBusinessFactorySign((conf_::BusinessFactorySign)20), "");
    EXPECT_STREQ(conf_::EnumNameBusinessFactorySign((conf_::BusinessFactorySign)17), "CV_FaceAlign");
    EXPECT_STREQ(conf_::EnumNameTechnique((conf_::Technique)100), "NoDeepModel");
    EXPECT_STREQ(conf_::EnumNameTechnique((conf_::Technique)5), "");
    EXPECT_STREQ(conf_::EnumNamePostProcessType((conf_::PostProcessType)107), "VTPostLabelElevate");
    EXPECT_STREQ(conf_::VantrelConfIdentifier(), "VT02");
}
