// The desktop runner as its users see it: exit statuses, messages, standard
// output, inputs, spam verdicts, benchmarks and progress.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

#include <opencv2/imgcodecs.hpp>
#include <rapidjson/document.h>

#include "TestSupport.h"
#include "VTBench.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTBusinessImpl/VTSimilarImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTImageFile.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"
#include "ToolFixtures.h"

using namespace Vantrel;
using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {

using vttest::colourModel;
using vttest::noiseImage;

// A configuration directory with two working businesses:
//   colour  - the three-class colour classifier (labels red, green, blue),
//             "green" a spam class with action "Block";
//   similar - a block list holding the fingerprint of known.png ("known"
//             blocked).
// and the images red.png, green.png, known.png (blue) and tiny.png (5 x 5).
class RunToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cv::imwrite(dir_.file("red.png"), noiseImage(0, 1)));
        ASSERT_TRUE(cv::imwrite(dir_.file("green.png"), noiseImage(1, 2)));
        ASSERT_TRUE(cv::imwrite(dir_.file("known.png"), noiseImage(2, 3)));
        ASSERT_TRUE(cv::imwrite(dir_.file("tiny.png"), noiseImage(0, 4, 5, 5)));
        packed_ = pack("colour.model", colourModel());
        writeColour("colour", "\"labels\":[\"red\",\"green\",\"blue\"]");
        writeSimilar();
    }

    PackedModel pack(const std::string& name, const std::string& plain) {
        PackedModel p;
        EXPECT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(name), p.cipher);
        return p;
    }

    // The colour classifier under another name; `database` is the content of
    // its database section, `task` is spliced into the task object.
    void writeColour(const std::string& business, const std::string& database, const std::string& task = "",
                     const std::string& model = "colour.model", const std::string& secret = "") {
        std::string json = "{\"business\":\"" + business + "\",\"factory_sign\":\"CV_Single\",\"modelTasks\":[{"
                           "\"engine\":1,\"tech\":\"Classification\",\"model_name\":\"" + model +
                           "\",\"model_version\":\"1\",\"md5\":\"" + packed_.md5 + "\",\"secret\":\"" +
                           (secret.empty() ? packed_.secret : secret) +
                           "\",\"size\":" + std::to_string(packed_.size) + task +
                           ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],"
                           "\"transform\":{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostClassify\","
                           "\"VTPostAggInfo\"],\"content\":{\"database\":{" + database + "},"
                           "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"green\"]}]}}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(business + ".bin"), bin);
    }

    void writeSimilar() {
        cv::Mat rgb;
        std::string error;
        ASSERT_TRUE(vttools::loadImage(dir_.file("known.png"), rgb, error)) << error;
        VTMat frame;
        vttools::borrowFrame(rgb, frame);
        unsigned char fp[32];
        ASSERT_EQ(similarFingerprint(frame, fp), 0);
        std::string data;
        for (unsigned char b : fp) data += (data.empty() ? "" : ",") + std::to_string(b);
        std::string json = "{\"business\":\"similar\",\"factory_sign\":\"CV_Similar\",\"modelTasks\":[{"
                           "\"tech\":\"NoDeepModel\",\"postprocess\":{\"chain\":[\"VTPostAggInfo\"],\"content\":{"
                           "\"database\":{\"data\":[" + data + "],\"type\":2,\"size\":1,\"feature_size\":32,"
                           "\"labels\":[\"known\"],\"threshold\":0.9},"
                           "\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"known\"]}]}}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir_.file("similar.bin"), bin);
    }

    ToolRun run(const std::string& args) {
        return runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(dir_.path()) + " " + args);
    }
    std::string img(const std::string& name) const { return quoted(dir_.file(name)); }

    vttest::TempDir dir_;
    PackedModel packed_;
};

bool parse(const std::string& text, rapidjson::Document& d) {
    d.Parse(text.c_str(), text.size());
    return !d.HasParseError() && d.IsObject();
}

}  // namespace

TEST_F(RunToolTest, ArgumentErrorsVersionAndHelp) {
    struct Case {
        std::string args;
        std::string err;
    } cases[] = {
        {"", "at least one --business and one image are required"},
        {"--business colour", "at least one --business and one image are required"},
        {"--business colour --flags x " + img("red.png"), "--flags needs a number"},
        {"--business colour --repeat 0 " + img("red.png"), "--repeat needs a whole number of at least 1"},
        {"--business colour --warmup -1 " + img("red.png"), "--warmup needs a whole number"},
        {"--business colour --threads 0 " + img("red.png"), "--threads needs a whole number from 1 to 64"},
        {"--business colour --threads 65 " + img("red.png"), "--threads needs a whole number from 1 to 64"},
        {"--business colour --bogus " + img("red.png"), "unknown option --bogus"},
        {"--business colour --output", "--output needs a value"},
    };
    for (const auto& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    ToolRun missing = runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(dir_.file("nowhere")) +
                                                    " --business colour " + img("red.png"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos);

    ToolRun version = runTool(VANTREL_RUN_TOOL, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vantrel-run ") + kVantrelVersion + " (library " + kVantrelVersion + ")\n");
    ToolRun help = runTool(VANTREL_RUN_TOOL, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("exit status: 0 all images analysed"), std::string::npos);
}

TEST_F(RunToolTest, BusinessesThatFailToLoadAreNamedWithTheirCode) {
    vttest::writeFile(dir_.file("garbage.bin"), "this is not a configuration file at all");
    std::string bad(64, '\x7f');
    bad.replace(4, 4, "VT02");
    vttest::writeFile(dir_.file("unverified.bin"), bad);
    std::string bin = vttest::configFromJson("{\"business\":\"unfinished\",\"factory_sign\":\"CV_FaceAlign\"}");
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir_.file("unfinished.bin"), bin);
    // A model file that is not the one the digest names, one cut short, a
    // label list of the wrong length and a model file that is not there.
    PackedModel other = pack("other.model", colourModel() + std::string(16, '\0'));
    std::string cipher = vttest::readFile(dir_.file("colour.model"));
    vttest::writeFile(dir_.file("cut.model"), cipher.substr(0, cipher.size() / 2));
    writeColour("swapped", "\"labels\":[\"red\",\"green\",\"blue\"]", "", "other.model");
    writeColour("cut", "\"labels\":[\"red\",\"green\",\"blue\"]", "", "cut.model");
    writeColour("fourlabels", "\"labels\":[\"red\",\"green\",\"blue\",\"violet\"]");
    writeColour("nomodel", "\"labels\":[\"red\",\"green\",\"blue\"]", "", "gone.model");
    // The key material of a file packed with another key: the digest
    // matches, the model deciphers to noise, which the runtime refuses.
    PackedModel otherKey;
    ASSERT_EQ(packModel(colourModel(), "fedcba9876543210", VTSecurity::iv_, otherKey), 0);
    writeColour("wrongkey", "\"labels\":[\"red\",\"green\",\"blue\"]", "", "colour.model", otherKey.secret);

    struct Case {
        std::string business;
        int code;
        std::string meaning;
    } cases[] = {
        {"colours", -1, "the configuration file is missing or unreadable (looked for "},
        {"garbage", -8, "identifier is not \"VT02\""},
        {"unverified", -2, "fails verification"},
        {"unfinished", 17, "business sign CV_FaceAlign (17) has no implementation"},
        {"swapped", -6, "fails its digest check"},
        {"cut", -6, "fails its digest check"},
        {"fourlabels", -4, "labels or the feature length do not fit the model's outputs"},
        {"nomodel", -101, "no model file or model bytes"},
        {"wrongkey", -103, "the runtime makes no interpreter of the model (it is cut short, damaged, deciphered with "
                           "another key, or holds an operator the runtime does not have), or none when running; the "
                           "runtime says: "},
    };
    for (const auto& c : cases) {
        ToolRun r = run("--business colour --business " + c.business + " --flags 1 --spam " + img("green.png"));
        EXPECT_EQ(r.status, 3) << c.business << ": " << r.err;
        std::string line = "vantrel-run: business '" + c.business + "' failed to load: code " +
                           std::to_string(c.code) + ", ";
        size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << c.business << ": " << r.err;
        EXPECT_NE(r.err.find(c.meaning, at), std::string::npos) << c.business << ": " << r.err;
        EXPECT_EQ(r.err.find("failed to load", at + line.size()), std::string::npos) << "one line per business";
        // The frame is still answered: the working business flags it and the
        // failed one carries its code.
        std::vector<std::string> out = vttest::lines(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out;
        rapidjson::Document d;
        ASSERT_TRUE(parse(out[0], d)) << out[0];
        EXPECT_EQ(d["image"].GetString(), dir_.file("green.png"));
        const auto& text = d["result"];
        ASSERT_TRUE(text.HasMember(c.business.c_str())) << out[0];
        EXPECT_EQ(text[c.business.c_str()]["e_c"].GetInt(), c.code);
        EXPECT_EQ(out[1], "{\"image\":" + img("green.png") + ",\"spam\":true}");
    }
    ToolRun misspelt = run("--business colours " + img("green.png"));
    EXPECT_NE(misspelt.err.find(".bin; did you mean 'colour'?)"), std::string::npos) << misspelt.err;
    ToolRun ok = run("--business colour --business similar " + img("green.png"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err.find("failed to load"), std::string::npos) << ok.err;
}

TEST_F(RunToolTest, StandardOutputCarriesOnlyJsonAndEachFrameRunsOnce) {
    // The similarity business's box filter refuses a 5 x 5 frame with a
    // message the image toolkit prints to standard output.
    const std::string message = "is smaller than filterSize(7)";
    ToolRun r = run("--business similar --business colour --flags 2 --spam " + img("tiny.png") + " " +
                    img("red.png") + " " + img("tiny.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = vttest::lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    for (const auto& line : out) EXPECT_TRUE(vttest::isValidJson(line)) << line;
    // One message per tiny frame: the spam verdict comes from the same run.
    size_t count = 0;
    for (size_t at = r.err.find(message); at != std::string::npos; at = r.err.find(message, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << r.err;
    rapidjson::Document d;
    ASSERT_TRUE(parse(out[0], d));
    EXPECT_EQ(d["result"]["similar"]["e_c"].GetInt(), -15);

    // Every line names its image; a frame that no business answers without
    // an error code gets its own exit status, when every business loaded.
    ToolRun alone = run("--business similar --flags 1 " + img("tiny.png") + " " + img("red.png"));
    EXPECT_EQ(alone.status, 5) << alone.err;
    out = vttest::lines(alone.out);
    ASSERT_EQ(out.size(), 2u) << alone.out;
    EXPECT_EQ(out[0].rfind("{\"image\":" + img("tiny.png") + ",\"result\":{\"e_c\":0,", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("{\"image\":" + img("red.png") + ",\"result\":{\"e_c\":0,", 0), 0u) << out[1];
    EXPECT_EQ(run("--business similar " + img("red.png")).status, 0);
    EXPECT_EQ(run("--business similar --business absent " + img("tiny.png")).status, 3) << "the load failure says why";
}

TEST_F(RunToolTest, SpamVerdictIsTheLibrarysIsSpam) {
    const std::vector<std::string> names = {"red.png", "green.png", "known.png", "tiny.png"};
    std::string args = "--business colour --business similar --spam";
    for (const auto& n : names) args += " " + img(n);
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = vttest::lines(r.out);
    ASSERT_EQ(out.size(), 2 * names.size()) << r.out;

    VTMultitaskImpl library(dir_.path(), {"colour", "similar"});
    std::map<std::string, bool> expected = {{"red.png", false}, {"green.png", true}, {"known.png", true},
                                            {"tiny.png", false}};
    for (size_t i = 0; i < names.size(); ++i) {
        cv::Mat rgb;
        std::string error;
        ASSERT_TRUE(vttools::loadImage(dir_.file(names[i]), rgb, error));
        VTMat frame;
        vttools::borrowFrame(rgb, frame);
        const bool isSpam = library.isSpam(frame);
        EXPECT_EQ(isSpam, expected[names[i]]) << names[i];
        EXPECT_EQ(out[2 * i + 1],
                  "{\"image\":" + img(names[i]) + ",\"spam\":" + (isSpam ? "true" : "false") + "}");
        rapidjson::Document d;
        ASSERT_TRUE(parse(out[2 * i], d)) << out[2 * i];
        EXPECT_EQ(d["result"]["image_info"]["spam_info"]["is_spam"].GetInt(), isSpam ? 1 : 0) << names[i];
    }
}

TEST_F(RunToolTest, FoldersSortedByNameAndOutputFile) {
    vttest::TempDir folder;
    ASSERT_TRUE(cv::imwrite(folder.file("b.png"), noiseImage(1, 5)));
    ASSERT_TRUE(cv::imwrite(folder.file("a.JPG"), noiseImage(0, 6)));
    ASSERT_TRUE(cv::imwrite(folder.file(".hidden.png"), noiseImage(0, 7)));
    std::filesystem::create_directories(folder.file("sub.png"));  // a folder with an image's name
    ASSERT_TRUE(cv::imwrite(folder.file("sub.png/c.png"), noiseImage(0, 8)));
    vttest::writeFile(folder.file("notes.txt"), "not an image");
    const std::string results = dir_.file("results.jsonl");
    ToolRun r = run("--business colour --spam --output " + quoted(results) + " " + quoted(folder.path()) + " " +
                    img("green.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> out = vttest::lines(vttest::readFile(results));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], "{\"image\":" + quoted(folder.file("a.JPG")) + ",\"spam\":false}");
    EXPECT_EQ(out[3], "{\"image\":" + quoted(folder.file("b.png")) + ",\"spam\":true}");
    EXPECT_EQ(out[5], "{\"image\":" + img("green.png") + ",\"spam\":true}");

    vttest::TempDir empty;
    ToolRun none = run("--business colour " + quoted(empty.path()) + " " + img("red.png"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("holds no image files"), std::string::npos) << none.err;
    EXPECT_EQ(vttest::lines(none.out).size(), 1u);

    ToolRun unwritable = run("--business colour --output " + quoted(dir_.file("no/such/dir/out")) + " " + img("red.png"));
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos);
}

TEST_F(RunToolTest, TruncatedAndUndecodableImagesAreRefused) {
    std::vector<uchar> jpeg, png;
    ASSERT_TRUE(cv::imencode(".jpg", noiseImage(1, 9, 120, 160), jpeg));
    ASSERT_TRUE(cv::imencode(".png", noiseImage(1, 9, 120, 160), png));
    std::string j(jpeg.begin(), jpeg.end()), p(png.begin(), png.end());
    vttest::writeFile(dir_.file("half.jpg"), j.substr(0, j.size() / 2));
    vttest::writeFile(dir_.file("nearly.jpg"), j.substr(0, j.size() - 2));
    vttest::writeFile(dir_.file("half.png"), p.substr(0, p.size() / 2));
    vttest::writeFile(dir_.file("garbage.png"), "not an image");
    vttest::writeFile(dir_.file("empty.jpg"), "");
    vttest::writeFile(dir_.file("whole.jpg"), j);
    // Cut short with an end marker appended: the decoder fills the rest with
    // grey and only warns.
    vttest::writeFile(dir_.file("cut.jpg"), j.substr(0, j.size() / 2) + "\xff\xd9");
    vttest::writeFile(dir_.file("quarter.jpg"), j.substr(0, j.size() / 4) + "\xff\xd9");
    // Headers that declare more pixels than a frame may have.
    std::string tall = j, wide = p;
    size_t sof = 2;
    while (sof + 4 < tall.size() && (unsigned char)tall[sof + 1] != 0xC0)
        sof += 2 + (((unsigned char)tall[sof + 2] << 8) | (unsigned char)tall[sof + 3]);
    ASSERT_LT(sof + 9, tall.size());
    tall.replace(sof + 5, 4, "\x13\x88\x13\x88");  // 5000 x 5000
    vttest::writeFile(dir_.file("tall.jpg"), tall);
    wide.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x4e\x20", 8));  // 20000 x 20000
    vttest::writeFile(dir_.file("wide.png"), wide);
    const std::string damaged = "the JPEG data is damaged (Corrupt JPEG data: premature end of data segment); "
                                "--allow-corrupt analyses it anyway";
    struct Case {
        std::string name, why;
    } cases[] = {
        {"half.jpg", "truncated file"},     {"nearly.jpg", "truncated file"}, {"half.png", "truncated file"},
        {"garbage.png", "not an image"},    {"empty.jpg", "an empty file"},   {"missing.png", "cannot open"},
        {"cut.jpg", damaged},               {"quarter.jpg", damaged},
        {"tall.jpg", "image too large (5000\u00d75000, limit 16777216 pixels)"},
        {"wide.png", "image too large (20000\u00d720000, limit 16777216 pixels)"},
    };
    for (const auto& c : cases) {
        ToolRun r = run("--business colour " + img(c.name) + " " + img("whole.jpg"));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("cannot read image '" + dir_.file(c.name) + "': "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
        // A line for the refused image, with the reason, then the whole one.
        std::vector<std::string> out = vttest::lines(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out;
        rapidjson::Document d;
        ASSERT_TRUE(parse(out[0], d)) << out[0];
        EXPECT_EQ(d["image"].GetString(), dir_.file(c.name));
        EXPECT_NE(std::string(d["error"].GetString()).find(c.why), std::string::npos) << out[0];
        EXPECT_EQ(out[1].rfind("{\"image\":" + img("whole.jpg") + ",\"result\":{\"e_c\":0,", 0), 0u) << out[1];
    }
    // A business failure outranks a refused image.
    ToolRun both = run("--business colour --business absent " + img("half.jpg") + " " + img("whole.jpg"));
    EXPECT_EQ(both.status, 3);
    // --allow-corrupt analyses what the decoder makes of a damaged file.
    ToolRun allowed = run("--business colour --allow-corrupt " + img("cut.jpg") + " " + img("half.jpg"));
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(vttest::lines(allowed.out).size(), 2u) << allowed.out;
    EXPECT_EQ(allowed.out.find("\"error\""), std::string::npos) << allowed.out;
    ToolRun fingerprint = runTool(VANTREL_FINGERPRINT_TOOL, img("cut.jpg") + " " + img("whole.jpg"));
    EXPECT_EQ(fingerprint.status, 1);
    EXPECT_NE(fingerprint.err.find(damaged), std::string::npos) << fingerprint.err;
    EXPECT_EQ(vttest::lines(fingerprint.out).size(), 1u);
    EXPECT_EQ(runTool(VANTREL_FINGERPRINT_TOOL, "--allow-corrupt " + img("cut.jpg")).status, 0);
}

TEST(ImageFile, CompletenessOfJpegAndPngBytes) {
    std::vector<uchar> jpeg, progressive, png;
    cv::Mat img = noiseImage(2, 11, 64, 80);
    ASSERT_TRUE(cv::imencode(".jpg", img, jpeg));
    ASSERT_TRUE(cv::imencode(".jpg", img, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    ASSERT_TRUE(cv::imencode(".png", img, png));
    for (const auto* bytes : {&jpeg, &progressive, &png}) {
        std::string whole(bytes->begin(), bytes->end()), why;
        EXPECT_TRUE(vttools::imageBytesComplete(whole, why)) << why;
        // Bytes after the end (appended data) do not matter.
        EXPECT_TRUE(vttools::imageBytesComplete(whole + std::string("trailing\xff\xd8", 10), why));
        // Every cut from the header to the last byte is found.
        const size_t step = std::max<size_t>(1, whole.size() / 97);
        for (size_t n = 8; n < whole.size(); n += step)
            EXPECT_FALSE(vttools::imageBytesComplete(whole.substr(0, n), why)) << n << " of " << whole.size();
        EXPECT_FALSE(vttools::imageBytesComplete(whole.substr(0, whole.size() - 1), why));
    }
    std::string why;
    EXPECT_TRUE(vttools::imageBytesComplete("BM and the rest is left to the decoder", why));
}

TEST_F(RunToolTest, BenchmarkSummaryAndThreads) {
    ToolRun r = run("--business colour --business similar --warmup 2 --repeat 7 --threads 2 " + img("red.png") + " " +
                    img("green.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = vttest::lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;  // one text per image, then the summary
    rapidjson::Document d;
    ASSERT_TRUE(parse(out[2], d)) << out[2];
    const auto& b = d["benchmark"];
    EXPECT_EQ(b["images"].GetInt(), 2);
    EXPECT_EQ(b["warmup"].GetInt(), 2);
    EXPECT_EQ(b["repeat"].GetInt(), 7);
    EXPECT_EQ(b["threads"].GetInt(), 2);
    EXPECT_GT(b["peak_rss_kib"].GetInt64(), 1000);
    std::vector<const rapidjson::Value*> rows = {&b["frame"], &b["businesses"]["colour"], &b["businesses"]["similar"]};
    for (const auto* row : rows) {
        const auto& s = *row;
        EXPECT_EQ(s["runs"].GetInt(), 14);
        EXPECT_LE(s["min_ms"].GetDouble(), s["median_ms"].GetDouble());
        EXPECT_LE(s["median_ms"].GetDouble(), s["p90_ms"].GetDouble());
        EXPECT_LE(s["p90_ms"].GetDouble(), s["max_ms"].GetDouble());
        // Business times are whole microseconds: a business faster than that
        // reads 0 ms in every run, and has no rate.
        EXPECT_EQ(s["fps"].GetDouble() > 0.0, s["max_ms"].GetDouble() > 0.0) << out[2];
    }
    // The whole frame covers both businesses.
    EXPECT_GE(b["frame"]["max_ms"].GetDouble(), b["businesses"]["colour"]["min_ms"].GetDouble());
    EXPECT_NE(r.err.find("whole frame"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("peak resident memory: "), std::string::npos);
    EXPECT_NE(r.err.find("2 engine thread(s)"), std::string::npos);

    // --warmup alone times one run per image.
    ToolRun w = run("--business colour --warmup 1 " + img("red.png"));
    ASSERT_EQ(w.status, 0);
    ASSERT_TRUE(parse(vttest::lines(w.out).back(), d));
    EXPECT_EQ(d["benchmark"]["frame"]["runs"].GetInt(), 1);
}

TEST(RunToolBench, NearestRankSummaries) {
    vttools::LatencySummary s = vttools::summarize({5, 1, 4, 2, 3, 10, 9, 8, 7, 6});
    EXPECT_EQ(s.runs, 10u);
    EXPECT_DOUBLE_EQ(s.min, 1);
    EXPECT_DOUBLE_EQ(s.median, 5);
    EXPECT_DOUBLE_EQ(s.p90, 9);
    EXPECT_DOUBLE_EQ(s.max, 10);
    EXPECT_DOUBLE_EQ(s.mean, 5.5);
    EXPECT_DOUBLE_EQ(s.fps, 1000.0 / 5.5);
    vttools::LatencySummary one = vttools::summarize({2.5});
    EXPECT_DOUBLE_EQ(one.median, 2.5);
    EXPECT_DOUBLE_EQ(one.p90, 2.5);
    EXPECT_EQ(vttools::summarize({}).runs, 0u);
}

TEST(HostThreads, SettingOverridesTheRuleUntilCleared) {
    const int rule = getNumOfCores();
    EXPECT_GE(rule, 1);
    EXPECT_LE(rule, 4);
    setHostNumOfCores(7);
    EXPECT_EQ(getNumOfCores(), 7);
    setHostNumOfCores(0);
    EXPECT_EQ(getNumOfCores(), rule);
}

// The default engine thread count follows the CPUs the process may run on
// (taskset, a container, an app's cpuset), at most 4.
TEST_F(RunToolTest, DefaultThreadsAreTheCpusTheProcessMayUse) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    const int cpus = CPU_COUNT(&mine);
    for (int n : {1, 2, 5}) {
        if (n > cpus) break;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
            if (CPU_ISSET(cpu, &mine)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        // The tool inherits this thread's affinity.
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        ToolRun r = run("--business colour --repeat 1 " + img("red.png"));
        sched_setaffinity(0, sizeof mine, &mine);
        ASSERT_EQ(r.status, 0) << r.err;
        rapidjson::Document d;
        ASSERT_TRUE(parse(vttest::lines(r.out).back(), d));
        EXPECT_EQ(d["benchmark"]["threads"].GetInt(), std::min(n, 4)) << n << " CPUs";
    }
}

TEST_F(RunToolTest, ProgressBarOnlyWhenAskedOrOnATerminal) {
    using Mode = vttools::ProgressBar::Mode;
    EXPECT_TRUE(vttools::ProgressBar::wanted(Mode::Auto, true, 1.5));
    EXPECT_FALSE(vttools::ProgressBar::wanted(Mode::Auto, true, 0.2));
    EXPECT_FALSE(vttools::ProgressBar::wanted(Mode::Auto, false, 100));
    EXPECT_TRUE(vttools::ProgressBar::wanted(Mode::On, false, 0));
    EXPECT_FALSE(vttools::ProgressBar::wanted(Mode::Off, true, 100));

    ToolRun on = run("--business colour --progress --repeat 3 " + img("red.png") + " " + img("green.png"));
    ASSERT_EQ(on.status, 0);
    EXPECT_NE(on.err.find("6/6 frames"), std::string::npos) << on.err;
    for (const auto& line : vttest::lines(on.out)) EXPECT_TRUE(vttest::isValidJson(line)) << line;
    ToolRun off = run("--business colour --repeat 3 " + img("red.png"));
    EXPECT_EQ(off.err.find("frames"), std::string::npos) << off.err;
}

TEST_F(RunToolTest, OutputsNeverReplaceInputs) {
    const std::string red = vttest::readFile(dir_.file("red.png"));
    const std::string model = vttest::readFile(dir_.file("colour.model"));
    const std::string config = vttest::readFile(dir_.file("colour.bin"));
    ASSERT_EQ(symlink("red.png", dir_.file("red-link.png").c_str()), 0);
    std::filesystem::create_directories(dir_.file("pics"));
    ASSERT_TRUE(cv::imwrite(dir_.file("pics/green.png"), noiseImage(1, 2)));
    const std::string picture = vttest::readFile(dir_.file("pics/green.png"));
    struct Case {
        std::string args, conflict;
    } cases[] = {
        {"--output " + img("red.png") + " " + img("red.png"),
         "the --output file '" + dir_.file("red.png") + "' is the image '" + dir_.file("red.png") + "'"},
        {"--output " + img("red-link.png") + " " + img("red.png"), "is the image '" + dir_.file("red.png") + "'"},
        {"--draw " + img("pics") + " " + img("pics/green.png"),
         "the picture '" + dir_.file("pics") + "/green.png' is the image"},
        {"--output " + img("colour.model") + " " + img("red.png"),
         "is the model of business 'colour' '" + dir_.file("colour.model") + "'"},
        {"--output " + img("colour.bin") + " " + img("red.png"), "is the configuration of business 'colour'"},
        {"--draw " + img("pics") + " --output " + img("pics/red.png") + " " + img("red.png"),
         "the picture '" + dir_.file("pics") + "/red.png' is also the --output file"},
    };
    for (const auto& c : cases) {
        ToolRun r = run("--business colour " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.conflict), std::string::npos) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("nothing was run"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(vttest::readFile(dir_.file("red.png")), red);
    EXPECT_EQ(vttest::readFile(dir_.file("colour.model")), model);
    EXPECT_EQ(vttest::readFile(dir_.file("colour.bin")), config);
    EXPECT_EQ(vttest::readFile(dir_.file("pics/green.png")), picture);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("pics/red.png")));
}

TEST_F(RunToolTest, OutputsAreReplacedInOneStep) {
    // The old results and picture have a second name: a write in place would
    // change them under it too.
    std::filesystem::create_directories(dir_.file("pics"));
    vttest::writeFile(dir_.file("results.jsonl"), "old results\n");
    vttest::writeFile(dir_.file("pics/red.png"), "old picture");
    ASSERT_EQ(link(dir_.file("results.jsonl").c_str(), dir_.file("results.kept").c_str()), 0);
    ASSERT_EQ(link(dir_.file("pics/red.png").c_str(), dir_.file("picture.kept").c_str()), 0);
    ToolRun r = run("--business colour --output " + img("results.jsonl") + " --draw " + img("pics") + " " +
                    img("red.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vttest::readFile(dir_.file("results.kept")), "old results\n");
    EXPECT_EQ(vttest::readFile(dir_.file("picture.kept")), "old picture");
    EXPECT_EQ(vttest::lines(vttest::readFile(dir_.file("results.jsonl"))).size(), 1u);
    EXPECT_FALSE(cv::imread(dir_.file("pics/red.png")).empty());

    // A run ended by a signal leaves the old output whole and no temporary
    // file behind.
    const std::string script = vttest::toolCommand(VANTREL_RUN_TOOL) + " --config-dir " + quoted(dir_.path()) +
                               " --business colour --repeat 100000000 --output " + img("results.jsonl") + " " +
                               img("red.png") + " & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo $?";
    ToolRun killed = runTool("/bin/sh", "-c '" + script + "'");
    EXPECT_EQ(killed.out, std::to_string(128 + SIGTERM) + "\n") << killed.err;
    EXPECT_EQ(vttest::lines(vttest::readFile(dir_.file("results.jsonl"))).size(), 1u);
    for (const auto& folder : {dir_.path(), dir_.file("pics")})
        for (const auto& e : std::filesystem::directory_iterator(folder))
            EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

TEST_F(RunToolTest, SmallerFaults) {
    // The picture folder that cannot be made is explained by what refused it.
    const std::string nowhere = "/sys/vantrel-pictures";
    ASSERT_NE(mkdir(nowhere.c_str(), 0777), 0);
    const std::string reason = std::strerror(errno);
    ToolRun draw = run("--business colour --draw " + quoted(nowhere) + " " + img("red.png"));
    EXPECT_EQ(draw.status, 4);
    EXPECT_NE(draw.err.find("cannot create the picture folder '" + nowhere + "': " + reason), std::string::npos)
        << draw.err;

    // The benchmark counts the images it analysed, and a business answering
    // at once (one whose model task did not load) still gets a rate.
    writeColour("fourlabels", "\"labels\":[\"red\",\"green\",\"blue\",\"violet\"]");
    ToolRun bench = run("--business colour --business fourlabels --repeat 20 " + img("red.png") + " " +
                        img("missing.png"));
    EXPECT_EQ(bench.status, 3) << bench.err;
    EXPECT_NE(bench.err.find("benchmark: 1 image(s) x 20 timed run(s)"), std::string::npos) << bench.err;
    rapidjson::Document d;
    ASSERT_TRUE(parse(vttest::lines(bench.out).back(), d)) << bench.out;
    EXPECT_EQ(d["benchmark"]["images"].GetInt(), 1);
    EXPECT_GT(d["benchmark"]["businesses"]["fourlabels"]["fps"].GetDouble(), 0.0);
    EXPECT_GT(d["benchmark"]["businesses"]["colour"]["fps"].GetDouble(), 0.0);

    // "--" ends the options: a file whose name starts with '-' is an image.
    ASSERT_TRUE(cv::imwrite(dir_.file("-dash.png"), noiseImage(1, 2)));
    ToolRun dash = runTool("/bin/sh", "-c '" + std::string("cd ") + quoted(dir_.path()) + " && " +
                                          vttest::toolCommand(VANTREL_RUN_TOOL) +
                                          " --config-dir . --business colour --spam -- -dash.png'");
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_NE(dash.out.find("{\"image\":\"-dash.png\",\"spam\":true}"), std::string::npos) << dash.out;
}
