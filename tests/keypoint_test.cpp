#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "TestSupport.h"
#include "VTTechniques/VTPost/VTPostKeyPoint.h"

using namespace Vantrel;

namespace {

VTensor tensorOf(const std::vector<int>& dims, const std::vector<float>& v) {
    VTensor t(dims, VT_Float32, true);
    if (!v.empty()) std::memcpy(t.data<float>(), v.data(), v.size() * sizeof(float));
    return t;
}

VTensor indicesOf(const std::vector<int>& v) {
    return VTensor({1, (int)v.size()}, (char*)v.data(), VT_Int, true);
}

VTContext readyContext() {
    VTContext ctx;
    ctx.setErrorCode(0);
    return ctx;
}

// Heatmaps stored joint by joint, H x W planes.
struct Heatmaps {
    Heatmaps(int h, int w, int j) : H(h), W(w), J(j), v((size_t)h * w * j, 0.0f) {}
    float& at(int joint, int x, int y) { return v[(size_t)joint * H * W + (size_t)y * W + x]; }
    void gaussian(int joint, float cx, float cy, float sigma, float peak = 1.0f) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                at(joint, x, y) = peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
    }
    // Index of each plane's maximum (first of equal maxima), as an argmax gives it.
    std::vector<int> argmax() const {
        std::vector<int> idx;
        for (int j = 0; j < J; ++j) {
            const float* p = &v[(size_t)j * H * W];
            idx.push_back((int)(std::max_element(p, p + H * W) - p));
        }
        return idx;
    }
    VTensor tensor(bool batch = true) const {
        return batch ? tensorOf({1, H, W, J}, v) : tensorOf({H, W, J}, v);
    }
    int H, W, J;
    std::vector<float> v;
};

DKData person(float cx, float cy, float w, float h) {
    DKData dk;
    dk.center = {cx, cy};
    dk.scale = {w, h};
    return dk;
}

}  // namespace

TEST(PostKeyPoint, GenericPairsAndLandmarkGroups) {
    VTContext ctx = readyContext();
    VTPostKeyPoint kp;
    EXPECT_EQ(kp.processKPT(ctx, tensorOf({4}, {0.1f, 0.2f, 0.3f, 0.4f})).kpts,
              (std::vector<float>{0.2f, 0.1f, 0.4f, 0.3f}));
    unsigned char bytes[4] = {1, 200, 3, 4};
    EXPECT_EQ(kp.processKPT(ctx, VTensor({2, 2}, (char*)bytes, VT_Uint8, true)).kpts,
              (std::vector<float>{200, 1, 4, 3}));

    // Points (1, 2) and (3, 4), stored as (y, x) pairs; groups {0, 1} and {1}.
    ctx.getPostPConfig().landmarks = {{"both", {0, 1}}, {"second", {1}}};
    EXPECT_EQ(kp.processKPT(ctx, tensorOf({4}, {2, 1, 4, 3})).kpts, (std::vector<float>{2, 3, 3, 4}));
    ctx.getPostPConfig().landmarks = {{"none", {}}};
    std::vector<float> nan = kp.processKPT(ctx, tensorOf({4}, {2, 1, 4, 3})).kpts;
    ASSERT_EQ(nan.size(), 2u);
    EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));

    // The chain entry appends one item per frame from the last output.
    VTContext plain = readyContext();
    VTResult r(0, 0.0, "KeyPoint");
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(tensorOf({2}, {9, 9}));
    r.outputs->push_back(tensorOf({1, 2}, {5, 6}));
    kp.process(plain, r);
    kp.process(plain, r);
    ASSERT_EQ(r.kpts->size(), 2u);
    EXPECT_EQ(r.kpts->at(1).kpts, (std::vector<float>{6, 5}));
    EXPECT_NE(r.encode(2).find("\"keypoints\":[[6.00,5.00],[6.00,5.00]]"), std::string::npos);
}

TEST(PostKeyPoint, RefusesMalformedTensors) {
    VTPostKeyPoint kp;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<int>>> landmarks;
        VTensor tensor;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"odd count", {}, tensorOf({3}, {1, 2, 3}), "3 elements"});
    cases.push_back({"no bytes behind the elements", {}, VTensor({4}, VT_NoType, false), "are no (y, x) pairs"});
    cases.push_back({"landmark past the points", {{"eye", {0, 2}}}, tensorOf({4}, {1, 2, 3, 4}),
                     "point 2 of \"eye\" outside the 2 points"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTContext ctx = readyContext();
        ctx.getPostPConfig().landmarks = c.landmarks;
        VTResult r(0, 0.0, "KeyPoint");
        r.outputs = std::make_shared<std::vector<VTensor>>();
        r.outputs->push_back(std::move(c.tensor));
        vttest::LogCapture log;
        kp.process(ctx, r);
        ASSERT_TRUE(r.kpts);
        EXPECT_TRUE(r.kpts->empty());
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.count(c.message), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    }
    // An error code or no outputs: nothing, with the code in the line.
    VTContext ctx = readyContext();
    vttest::LogCapture log;
    VTResult failed(-113, 0.0, "KeyPoint");
    kp.process(ctx, failed);
    EXPECT_FALSE(failed.kpts);
    EXPECT_EQ(log.count("KeyPoint result error! no output tensors! ErrorCode = -113"), 1);
}

TEST(PostKeyPoint, HumanPoseMapsHeatmapsThroughTheCrop) {
    // Crop centre (100, 200) and width 96 on a 48-wide, 64-high heatmap: the
    // heatmap centre (24, 32) lands on the crop centre, one heatmap pixel is
    // two frame pixels.
    Heatmaps hm(64, 48, 2);
    hm.gaussian(0, 24, 32, 1.5f);
    hm.gaussian(1, 25, 30, 1.5f, 0.8f);  // scores are the raw maxima
    DKData dk = person(100, 200, 96, 128);
    VTPostKeyPoint kp;
    kp.processHumanKPT(dk, hm.tensor(), indicesOf(hm.argmax()));
    ASSERT_EQ(dk.kpts.size(), 4u);
    ASSERT_EQ(dk.kptsScores.size(), 2u);
    EXPECT_NEAR(dk.kpts[0], 100, 1e-3);
    EXPECT_NEAR(dk.kpts[1], 200, 1e-3);
    EXPECT_NEAR(dk.kpts[2], 102, 0.05);
    EXPECT_NEAR(dk.kpts[3], 196, 0.05);
    EXPECT_FLOAT_EQ(dk.kptsScores[0], 1.0f);
    EXPECT_FLOAT_EQ(dk.kptsScores[1], 0.8f);

    // The same through the chain entry of a pose result, with the batch
    // dimension left out as the TensorFlow Lite engine delivers it.
    VTContext ctx = readyContext();
    VTResult r(0, 0.0, "CV_HumanPose");
    r.dks = std::make_shared<std::vector<DKData>>();
    r.dks->push_back(person(0, 0, 1, 1));
    r.dks->push_back(person(100, 200, 96, 128));
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(hm.tensor(false));
    std::vector<int> idx = hm.argmax();
    r.outputs->push_back(VTensor({2}, (char*)idx.data(), VT_Int, true));
    kp.process(ctx, r);
    EXPECT_TRUE(r.dks->at(0).kpts.empty());
    EXPECT_EQ(r.dks->at(1).kpts, dk.kpts);
    EXPECT_NE(r.encode(0).find("\"kpts\":[100.0000,200.0000,"), std::string::npos) << r.encode(0);
}

TEST(PostKeyPoint, DarkRefinementFindsTheSubPixelPeak) {
    Heatmaps hm(48, 48, 2);
    hm.gaussian(0, 20.3f, 17.6f, 2.0f);
    hm.gaussian(1, 30.8f, 25.45f, 1.2f);
    DKData dk = person(24, 24, 48, 64);  // heatmap pixels map to themselves
    VTPostKeyPoint().processHumanKPT(dk, hm.tensor(), indicesOf(hm.argmax()));
    ASSERT_EQ(dk.kpts.size(), 4u);
    EXPECT_NEAR(dk.kpts[0], 20.3f, 0.02);
    EXPECT_NEAR(dk.kpts[1], 17.6f, 0.02);
    EXPECT_NEAR(dk.kpts[2], 30.8f, 0.05);
    EXPECT_NEAR(dk.kpts[3], 25.45f, 0.05);
}

namespace {

// Literal DARK step for the joint at (x, y): 3x3 Gaussian blur (weights 1/4,
// 1/2, 1/4 along each axis, reflect-101 border), log floored at 1e-10, then
// the Taylor step by the inverse of the 2x2 Hessian.
void darkReference(const Heatmaps& hm, int joint, float& x, float& y) {
    auto reflect = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); };
    auto px = [&](int c, int r) {
        return hm.v[(size_t)joint * hm.H * hm.W + (size_t)reflect(r, hm.H) * hm.W + (size_t)reflect(c, hm.W)];
    };
    const float k[3] = {0.25f, 0.5f, 0.25f};
    auto L = [&](int c, int r) {
        float s = 0.0f;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) s += k[dr + 1] * k[dc + 1] * px(c + dc, r + dr);
        return std::log(std::max(s, 1e-10f));
    };
    const int c = (int)x, r = (int)y;
    const float dx = 0.5f * (L(c + 1, r) - L(c - 1, r)), dy = 0.5f * (L(c, r + 1) - L(c, r - 1));
    const float dxx = 0.25f * (L(c + 2, r) - 2 * L(c, r) + L(c - 2, r));
    const float dxy = 0.25f * (L(c + 1, r + 1) - L(c + 1, r - 1) - L(c - 1, r + 1) + L(c - 1, r - 1));
    const float dyy = 0.25f * (L(c, r + 2) - 2 * L(c, r) + L(c, r - 2));
    const float det = dxx * dyy - dxy * dxy;
    if (det == 0) return;
    x -= (dyy * dx - dxy * dy) / det;
    y -= (dxx * dy - dxy * dx) / det;
}

}  // namespace

TEST(PostKeyPoint, DarkStepOnRandomHeatmapsAtTheInnerBorder) {
    // Peaks on the first and last positions the DARK step takes (2 and
    // size - 3, where the blur reads the reflected border) and inside, over
    // random surroundings: the cross term and the border mode both count.
    const int H = 16, W = 12;
    const std::pair<int, int> peaks[] = {{2, 2}, {W - 3, H - 3}, {2, H - 3}, {W - 3, 2}, {6, 7}};
    const int J = (int)(sizeof peaks / sizeof peaks[0]);
    Heatmaps hm(H, W, J);
    uint32_t state = 12345;
    for (float& v : hm.v) {
        state = state * 1664525u + 1013904223u;
        v = 0.05f + 0.5f * (float)(state >> 8) / 16777216.0f;
    }
    for (int j = 0; j < J; ++j) hm.at(j, peaks[j].first, peaks[j].second) = 1.0f;
    DKData dk = person(W / 2.0f, H / 2.0f, (float)W, (float)H);  // heatmap pixels map to themselves
    VTPostKeyPoint().processHumanKPT(dk, hm.tensor(), indicesOf(hm.argmax()));
    ASSERT_EQ(dk.kpts.size(), 2u * J);
    for (int j = 0; j < J; ++j) {
        float x = (float)peaks[j].first, y = (float)peaks[j].second;
        darkReference(hm, j, x, y);
        EXPECT_NEAR(dk.kpts[2 * (size_t)j], x, 1e-3) << "joint " << j;
        EXPECT_NEAR(dk.kpts[2 * (size_t)j + 1], y, 1e-3) << "joint " << j;
    }
}

TEST(PostKeyPoint, QuarterPixelNudgeNearTheBorder) {
    Heatmaps hm(48, 48, 4);
    hm.at(0, 1, 10) = 1.0f;  // column 1: x towards the higher right neighbour, y flat
    hm.at(0, 2, 10) = 0.5f;
    hm.at(1, 0, 0) = 1.0f;   // the corner: not moved
    hm.at(2, 47, 20) = 1.0f;  // last column: x not moved; y flat
    hm.at(3, 10, 1) = 1.0f;   // row 1: y towards the higher neighbour above
    hm.at(3, 10, 0) = 0.5f;
    DKData dk = person(24, 24, 48, 64);
    VTPostKeyPoint().processHumanKPT(dk, hm.tensor(), indicesOf(hm.argmax()));
    ASSERT_EQ(dk.kpts.size(), 8u);
    const std::vector<float> expected{1.25f, 9.75f, 0, 0, 47, 19.75f, 9.75f, 0.75f};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(dk.kpts[i], expected[i], 1e-4) << i;
}

TEST(PostKeyPoint, HumanPoseRefusals) {
    Heatmaps hm(8, 8, 2);
    hm.at(0, 3, 3) = 1;
    hm.at(1, 4, 4) = 1;
    struct Case {
        const char* name;
        VTensor heatmaps;
        VTensor indices;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"joint counts differ", hm.tensor(), indicesOf({27}), "Keypoint joint number error!"});
    cases.push_back({"index past the plane", hm.tensor(), indicesOf({27, 64}), "joint 1: index 64 outside the 8x8"});
    cases.push_back({"negative index", hm.tensor(), indicesOf({-1, 36}), "joint 0: index -1"});
    cases.push_back({"64-bit or float indices", hm.tensor(), tensorOf({1, 2}, {27, 36}), "Keypoint tensors error!"});
    cases.push_back({"flat heatmaps", tensorOf({128}, hm.v), indicesOf({27, 36}), "Keypoint tensors error!"});
    cases.push_back({"batch of two", tensorOf({2, 8, 4, 2}, hm.v), indicesOf({27, 36}), "Keypoint tensors error!"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        vttest::LogCapture log;
        DKData dk = person(24, 24, 48, 64);
        VTPostKeyPoint().processHumanKPT(dk, c.heatmaps, c.indices);
        EXPECT_TRUE(dk.kpts.empty());
        EXPECT_TRUE(dk.kptsScores.empty());
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.count(c.message), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    }

    // A pose result needs exactly two outputs and a person to fill.
    VTContext ctx = readyContext();
    vttest::LogCapture log;
    VTResult one(0, 0.0, "CV_HumanPose");
    one.dks = std::make_shared<std::vector<DKData>>(1);
    one.outputs = std::make_shared<std::vector<VTensor>>();
    one.outputs->push_back(hm.tensor());
    VTPostKeyPoint().process(ctx, one);
    EXPECT_EQ(log.count("person kpt model output tensor num(1) error."), 1);
    VTResult nobody(0, 0.0, "CV_HumanPose");
    nobody.outputs = std::make_shared<std::vector<VTensor>>();
    nobody.outputs->push_back(hm.tensor());
    nobody.outputs->push_back(indicesOf({27, 36}));
    VTPostKeyPoint().process(ctx, nobody);
    EXPECT_EQ(log.count("no person item to fill"), 1);
    EXPECT_TRUE(one.dks->at(0).kpts.empty());
}
