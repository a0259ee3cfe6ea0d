/*
 * Tests the similarity business, which reduces a picture to a 32-byte fingerprint and looks for
 * the first block list row whose share of equal bits reaches a threshold. The fixture paints a
 * picture, gets its fingerprint from a probe business and writes configurations whose rows are
 * derived from it, so the expected scores are known beforehand. The same path is then run through
 * predict and through a multitask handle. At the end the search itself is compared with a plain
 * loop on random rows.
 */
#include <gtest/gtest.h>

#include <random>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTBusinessImpl/VTSimilarImpl.h"

using namespace Vantrel;

namespace {

// A smooth synthetic picture with structure at several scales.
void paint(VTMat& img, int seed) {
    std::mt19937 rng(seed);
    // Sloping values plus a checkerboard of 16-pixel squares that adds 60, wrapped at 256. With
    // seed 1, pixel (0, 0) is 60 in every channel, while (0, 16) has 16 * 5 + 0 = 80 in channel 0.
    // The seed changes the row slope and can swap the squares.
    for (int r = 0; r < img.h; ++r)
        for (int x = 0; x < img.w; ++x)
            for (int k = 0; k < img.c; ++k)
                img.at<unsigned char>(r, x)[k] =
                    (unsigned char)((r * (3 + seed) + x * (5 + k) + ((r / 16 + x / 16 + seed) % 2) * 60) & 0xFF);
}

// Gives the inside of a JSON array without brackets: {1, 255} becomes "1,255", and no bytes give
// an empty text.
std::string bytesJson(const std::vector<unsigned char>& bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) s += (i ? "," : "") + std::to_string(bytes[i]);
    return s;
}

class SimilarTest : public ::testing::Test {
protected:
    void SetUp() override {
        paint(rgb_, 1);
        // A block list without rows fails to initialise, so the probe gets one row of zeros
        // although just its fingerprint function is used.
        writeConfig("probe", {std::vector<unsigned char>(32, 0)}, {}, 0.9f);
        probe_.reset(new VTSimilarImpl(dir_.path(), "probe"));
        fp_.resize(32);
        ASSERT_EQ(probe_->getFingerprint(rgb_, fp_.data()), 0);
    }
    // Writes one business file from rows laid end to end. The row count comes from rows, but the
    // row width is passed separately and must match them. There may be fewer labels than rows.
    // Names and labels are not escaped, so they must not contain quotes. A failed assertion in
    // here ends the helper, not the calling test.
    void writeConfig(const std::string& name, const std::vector<std::vector<unsigned char>>& rows,
                     const std::vector<std::string>& labels, float threshold, int featureSize = 32) {
        std::vector<unsigned char> data;
        for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
        std::string lj;
        for (size_t i = 0; i < labels.size(); ++i) lj += (i ? ",\"" : "\"") + labels[i] + "\"";
        std::string json = "{\"business\":\"" + name +
                           "\",\"factory_sign\":\"CV_Similar\",\"modelTasks\":[{\"postprocess\":{\"chain\":["
                           "\"VTPostAggInfo\"],\"content\":{\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"dup\"]}],"
                           "\"database\":{\"type\":2,\"size\":" +
                           std::to_string(rows.size()) + ",\"feature_size\":" + std::to_string(featureSize) +
                           ",\"threshold\":" + std::to_string(threshold) + ",\"labels\":[" + lj + "],\"data\":[" +
                           bytesJson(data) + "]}}}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir_.file(name + ".bin"), bin);
    }
    // Flips every fourth bit, two per byte, starting from the first. Up to 64 the positions
    // differ, so count is the exact distance: 64 gives 1 - 64/256 = 0.75 and 16 gives 0.9375. From
    // the 65th step on the positions repeat and flips would be undone.
    std::vector<unsigned char> flipBits(int count) {
        std::vector<unsigned char> r = fp_;
        for (int b = 0; b < count; ++b) r[(size_t)(b * 4 % 256) / 8] ^= (unsigned char)(0x80 >> ((b * 4 % 256) % 8));
        return r;
    }
    vttest::TempDir dir_;
    VTMat rgb_{96, 128, VT_Uint8C3, true};
    std::unique_ptr<VTSimilarImpl> probe_;
    std::vector<unsigned char> fp_;
};

}  // namespace

TEST_F(SimilarTest, FingerprintIsStableAcrossIntakes) {
    VTMat rgba(rgb_.h, rgb_.w, VT_Uint8C4, true);
    for (int r = 0; r < rgb_.h; ++r)
        for (int x = 0; x < rgb_.w; ++x) {
            for (int k = 0; k < 3; ++k) rgba.at<unsigned char>(r, x)[k] = rgb_.at<unsigned char>(r, x)[k];
            // A constant alpha that must have no influence on the fingerprint.
            rgba.at<unsigned char>(r, x)[3] = 200;
        }
    std::vector<unsigned char> again(32), fromRgba(32);
    ASSERT_EQ(probe_->getFingerprint(rgb_, again.data()), 0);
    ASSERT_EQ(probe_->getFingerprint(rgba, fromRgba.data()), 0);
    EXPECT_EQ(again, fp_);
    EXPECT_EQ(fromRgba, fp_);
    // Half the coefficients lie above the median.
    int ones = 0;
    // The distance of a byte to 0 is its number of set bits.
    for (unsigned char b : fp_) ones += probe_->getHammingDistance(b, 0);
    EXPECT_EQ(ones, 128);
    EXPECT_EQ(probe_->getHammingDistance(0xF0, 0x0F), 8);

    VTensor t;
    ASSERT_EQ(probe_->getFingerprint(rgb_, t), 0);
    EXPECT_EQ(t.getDims(), std::vector<int>{32});
    EXPECT_EQ(std::vector<unsigned char>(t.data<unsigned char>(), t.data<unsigned char>() + 32), fp_);
}

TEST_F(SimilarTest, FingerprintFailures) {
    vttest::LogCapture log;
    VTMat empty;
    unsigned char out[32];
    EXPECT_EQ(probe_->getFingerprint(empty, out), -12);
    EXPECT_TRUE(log.contains("Get fp failed: input image empty."));
    VTMat two(10, 10, 2, VT_Uint8C2, true);
    // A channel count without a gray conversion gives the same -15 as a picture too small for the
    // filter; -12 is kept for the empty image.
    EXPECT_EQ(probe_->getFingerprint(two, out), -15);
    VTMat tiny(4, 4, VT_Uint8C1, true);  // smaller than the 7x7 filter
    EXPECT_EQ(probe_->getFingerprint(tiny, out), -15);
    EXPECT_TRUE(log.contains("Get fp failed: meanfilter error."));
    VTMat gray(40, 40, VT_Uint8C1, true);
    EXPECT_EQ(probe_->getFingerprint(gray, out), 0);  // one channel is the gray image itself
}

TEST_F(SimilarTest, BlockListSearch) {
    // label and best are the expected results. Without a hit the label is "-1", yet the best
    // similarity is still reported (0.75 under a threshold of 0.8). Equality is a hit. The first
    // row that qualifies wins, so 0.9375 beats the exact row after it. A row without a label is
    // named by its index, here "1". The rows of zeros score 0.5, as half the fingerprint bits are
    // set.
    struct Case {
        std::vector<std::vector<unsigned char>> rows;
        std::vector<std::string> labels;
        float threshold;
        std::string label;
        float best;
    } cases[] = {
        {{fp_}, {"dup"}, 1.0f, "dup", 1.0f},
        {{flipBits(64)}, {"dup"}, 0.8f, "-1", 0.75f},
        {{flipBits(64)}, {"dup"}, 0.75f, "dup", 0.75f},
        {{std::vector<unsigned char>(32, 0), flipBits(16), fp_}, {"a", "first", "exact"}, 0.9f, "first", 0.9375f},
        {{std::vector<unsigned char>(32, 0), fp_}, {"a"}, 0.9f, "1", 1.0f},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "block" + std::to_string(n++);
        writeConfig(name, c.rows, c.labels, c.threshold);
        VTSimilarImpl business(dir_.path(), name);
        std::unique_ptr<VTResult> r = business.predict(rgb_);
        EXPECT_EQ(r->code, 0) << name;
        ASSERT_TRUE(r->classifies) << name;
        ASSERT_EQ(r->classifies->size(), 1u);
        EXPECT_EQ(r->classifies->front().label, c.label) << name;
        EXPECT_FLOAT_EQ(r->classifies->front().score, c.best) << name;
        // classify is set on a hit alone, whereas classifies has its one entry either way.
        EXPECT_EQ(bool(r->classify), c.label != "-1") << name;
        ASSERT_TRUE(r->outputs);
        EXPECT_EQ(r->outputs->size(), 1u);
        EXPECT_TRUE(vttest::isValidJson(r->encodeWithAggInfo(2)));
    }
}

TEST_F(SimilarTest, InitialisationFailures) {
    // In "narrow" the row and feature_size agree on 16, so the refusal comes from the required 32
    // bytes and not from a mismatch.
    struct Case {
        std::string name;
        int featureSize;
        std::vector<std::vector<unsigned char>> rows;
        const char* log;
    } cases[] = {{"empty", 0, {}, "Load Similar's blk file error."},
                 {"narrow", 16, {std::vector<unsigned char>(16, 1)}, "Similar's blk rows must be 32 bytes"}};
    for (const auto& c : cases) {
        writeConfig(c.name, c.rows, {}, 0.5f, c.featureSize);
        vttest::LogCapture log;
        // The constructor just logs the failure; predict then reports it as -2 with the label
        // "-1". A business without a file gives -1 instead.
        VTSimilarImpl business(dir_.path(), c.name);
        EXPECT_TRUE(log.contains(c.log)) << c.name;
        std::unique_ptr<VTResult> r = business.predict(rgb_);
        EXPECT_EQ(r->code, -2) << c.name;
        EXPECT_TRUE(log.contains("VTSimilarImpl init error."));
        ASSERT_TRUE(r->classifies);
        EXPECT_EQ(r->classifies->front().label, "-1");
    }
    VTSimilarImpl missing(dir_.path(), "nothing");
    EXPECT_EQ(missing.predict(rgb_)->code, -1);
}

TEST_F(SimilarTest, MultitaskTextAndSpam) {
    writeConfig("blocklist", {fp_}, {"dup"}, 0.9f);
    VTMultitaskImpl mt(dir_.path(), {"blocklist"});
    std::string text = mt.predict(rgb_, 2);
    EXPECT_TRUE(vttest::isValidJson(text)) << text;
    // The search text ends at the opening quote of phash_emb, so its content is not compared.
    EXPECT_NE(text.find("\"similar\":{\"label\":\"dup\",\"score\":1.000000,\"phash_emb\":\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"spam_info\":{\"is_spam\":1,\"spam_label\":\"dup\",\"action\":\"Block\"}"), std::string::npos);
    EXPECT_TRUE(mt.isSpam(rgb_));
    VTMat other(96, 128, VT_Uint8C3, true);
    paint(other, 7);
    // To stay below 0.9 the second picture has to differ in at least 26 of the 256 bits.
    EXPECT_FALSE(mt.isSpam(other));
    EXPECT_EQ(mt.predict(rgb_, 0).find("\"similar\""), std::string::npos);
}

namespace {
// The search as defined: row by row, similarity in float then double.
int referenceSearch(const std::vector<unsigned char>& rows, const unsigned char* fp, float threshold, float& best) {
    // With no rows this stays 0. On a hit best is that row's similarity, which is also the highest
    // so far, since the earlier rows were below the threshold.
    best = 0.0f;
    const int count = (int)(rows.size() / 32);
    for (int i = 0; i < count; ++i) {
        int d = 0;
        for (int b = 0; b < 32; ++b) {
            unsigned v = (unsigned)(rows[(size_t)i * 32 + b] ^ fp[b]);
            while (v) {
                // Clears the lowest set bit, so the loop runs once per differing bit: 1100, 1000,
                // 0 counts two.
                v &= v - 1;
                ++d;
            }
        }
        float x = (float)(1.0 - (double)((float)d / 256.0f));
        if (x >= threshold) {
            best = x;
            return i;
        }
        best = std::max(best, x);
    }
    return -1;
}
}  // namespace

TEST(SimilarSearch, MatchesTheRowByRowDefinition) {
    std::mt19937 rng(11);
    unsigned char fp[32];
    for (auto& b : fp) b = (unsigned char)rng();
    for (int trial = 0; trial < 300; ++trial) {
        // Zero rows are among the trials; rows.data() may then be null and must not be read.
        const int count = (int)(rng() % 23);
        std::vector<unsigned char> rows((size_t)count * 32);
        for (int i = 0; i < count; ++i) {
            // Rows near the fingerprint at random distances, so that some qualify.
            int flips = (int)(rng() % 140);
            for (int b = 0; b < 32; ++b) rows[(size_t)i * 32 + b] = fp[b];
            for (int k = 0; k < flips; ++k) {
                // A bit drawn twice is flipped back, so the distance can be less than flips.
                int bit = (int)(rng() % 256);
                rows[(size_t)i * 32 + bit / 8] ^= (unsigned char)(1u << (bit % 8));
            }
        }
        // 0 accepts the first row and 1.5 accepts none, which makes best the overall maximum.
        // 0.9375 is exactly 16 differing bits and so tests equality.
        const float thresholds[] = {0.0f, 0.5f, 0.8f, 0.9f, 0.9375f, 1.0f, 1.5f};
        for (float t : thresholds) {
            // Starting at -1, which no search returns as a similarity, shows a best that was never
            // written.
            float bestRef = -1, best = -1;
            int ref = referenceSearch(rows, fp, t, bestRef);
            int got = VTSimilarImpl::searchBlockList(rows.data(), count, fp, t, best);
            ASSERT_EQ(got, ref) << "trial " << trial << " threshold " << t;
            // Exact comparison is possible because multiples of 1/256 have no rounding error in
            // float.
            ASSERT_EQ(best, bestRef) << "trial " << trial << " threshold " << t;
        }
    }
}
