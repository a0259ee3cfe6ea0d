#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <random>

#include "TestSupport.h"
#include "VTBusinessImpl/VTSingleImpl.h"
#include "VTImageFile.h"
#include "VTUtils/VTStringUtil.h"
#include "VTTechniques/VTPost/VTPostDetect.h"
#include "VTTechniques/VTPost/VTPostDetect2.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTTechniques/VTCVInference.h"
#include "VTUtils/VTMat.h"
#include "flatbuffers/flexbuffers.h"
#include "tflite_model_builder.h"

using namespace Vantrel;

namespace {

VTensor tensorOf(const std::vector<int>& dims, const std::vector<float>& v) {
    VTensor t(dims, VT_Float32, true);
    if (!v.empty()) std::memcpy(t.data<float>(), v.data(), v.size() * sizeof(float));
    return t;
}

VTContext readyContext(const std::vector<std::string>& labels = {}, float threshold = 0.0f) {
    VTContext ctx;
    ctx.setErrorCode(0);
    ctx.getPostPConfig().database.labels = labels;
    ctx.getPostPConfig().database.threshold = threshold;
    return ctx;
}

// One candidate of a detection-stage model.
struct Cand {
    float ymin, xmin, ymax, xmax, cls, score;
};

// Outputs 0..3 of a detection-stage model holding `rows` candidates (the
// first cands.size() filled), with `count` in tensor 3.
void setDetections(VTResult& r, const std::vector<Cand>& cands, float count, size_t rows) {
    std::vector<float> boxes(rows * 4, 0.0f), classes(rows, 0.0f), scores(rows, 0.0f);
    for (size_t i = 0; i < cands.size(); ++i) {
        const Cand& c = cands[i];
        boxes[4 * i] = c.ymin;
        boxes[4 * i + 1] = c.xmin;
        boxes[4 * i + 2] = c.ymax;
        boxes[4 * i + 3] = c.xmax;
        classes[i] = c.cls;
        scores[i] = c.score;
    }
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(tensorOf({(int)rows, 4}, boxes));
    r.outputs->push_back(tensorOf({(int)rows}, classes));
    r.outputs->push_back(tensorOf({(int)rows}, scores));
    r.outputs->push_back(tensorOf({1}, {count}));
}

std::vector<float> bboxOf(const VTResult& r, size_t i) { return r.detects->at(i).bbox; }

}  // namespace

// ---- detection-stage outputs ----------------------------------------------

TEST(PostDetect, BoxesInFramePixelsByPadding) {
    VTMat frame(480, 640, VT_Uint8C3, true);
    struct Case {
        int padType;
        bool tied;
        std::vector<float> bbox;
    };
    const Case cases[] = {
        {CV_PadNone, true, {128, 0, 512, 480}},
        {CV_PadTopLeft, true, {128, 0, 512, 640}},
        {CV_PadCenter, true, {128, 0, 512, 640}},
        {CV_PadNone, false, {0.2f, 0, 0.8f, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padType * 10 + c.tied);
        VTContext ctx = readyContext();
        ctx.getPrepConfig().cvConfig.transform.padType = c.padType;
        VTResult r(0, 0.0, "Detection");
        setDetections(r, {{-0.1f, 0.2f, 1.3f, 0.8f, 0.0f, 0.9f}}, 1, 1);
        if (c.tied) r.image = &frame;
        VTPostDetect().process(ctx, r);
        ASSERT_TRUE(r.detects);
        ASSERT_EQ(r.detects->size(), 1u);
        EXPECT_EQ(bboxOf(r, 0), c.bbox);
        EXPECT_EQ(r.code, 0);
    }
}

TEST(PostDetect, ScoresLabelsAndRestrictions) {
    VTContext ctx = readyContext({"a", "b", "c", "d"}, 0.5f);
    // A score window that drops "b" between 0.6 and 0.95.
    ctx.getPostPConfig().restrictions.emplace("b", ThresholdConfig("b", "", 0.95f, 0.6f));
    VTResult r(0, 0.0, "Detection");
    setDetections(r,
                  {{0, 0, 1, 1, 3.9f, 0.5f},    // equal to the threshold: kept, class 3
                   {0, 0, 1, 1, 0.0f, 0.49f},   // below the threshold
                   {0, 0, 1, 1, 1.0f, 0.7f},    // "b" inside its window: dropped
                   {0, 0, 1, 1, 1.0f, 0.97f},   // "b" above its window: kept
                   {0, 0, 1, 1, 2.0f, 0.8f}},   // beyond the count
                  4, 5);
    VTPostDetect().process(ctx, r);
    ASSERT_EQ(r.detects->size(), 2u);
    EXPECT_EQ(r.detects->at(0).label, "d");
    EXPECT_FLOAT_EQ(r.detects->at(0).score, 0.5f);
    EXPECT_EQ(r.detects->at(1).label, "b");

    VTContext numeric = readyContext();
    VTResult n(0, 0.0, "Detection");
    setDetections(n, {{0, 0, 1, 1, 3.9f, 0.5f}}, 1, 1);
    VTPostDetect().process(numeric, n);
    ASSERT_EQ(n.detects->size(), 1u);
    EXPECT_EQ(n.detects->at(0).label, "3");
    EXPECT_EQ(n.detects->at(0).encode(0), "{\"bbox\":[0.0000,0.0000,1.0000,1.0000],\"bbox_cls\":\"3\"}");
}

TEST(PostDetect, ObjectCountAndExistingItems) {
    struct Case {
        int need;
        int prior;
        int found;
        int code;
    };
    // need_objects_num below 1 disables the check; the items already in the
    // list count too.
    const Case cases[] = {{INT_MIN, 0, 2, 0}, {0, 0, 2, 0}, {1, 0, 2, -17}, {2, 0, 2, 0}, {2, 1, 1, 0}, {1, 1, 1, -17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.need) + "/" + std::to_string(c.prior) + "/" + std::to_string(c.found));
        VTContext ctx = readyContext();
        if (c.need != INT_MIN) ctx.setKVInteger("need_objects_num", c.need);
        VTResult r(0, 0.0, "Detection");
        r.detects = std::make_shared<std::vector<DetectData>>((size_t)c.prior);
        std::vector<Cand> cands((size_t)c.found, Cand{0, 0, 1, 1, 0, 0.9f});
        setDetections(r, cands, (float)c.found, cands.size());
        VTPostDetect().process(ctx, r);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.detects->size(), (size_t)(c.prior + c.found));
    }
}

TEST(PostDetect, KeypointBlocksFollowTheAcceptedCandidates) {
    VTContext ctx = readyContext({}, 0.5f);
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes);
        VTResult r(0, 0.0, "DKUnion");
        setDetections(r, {{0, 0, 1, 1, 0, 0.9f}, {0, 0, 1, 1, 0, 0.1f}, {0, 0, 1, 1, 1, 0.8f}}, 3, 3);
        // Three blocks of four values: (y, x) pairs per candidate.
        const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        if (bytes) {
            std::vector<unsigned char> b(values.begin(), values.end());
            r.outputs->push_back(VTensor({3, 4}, (char*)b.data(), VT_Uint8, true));
        } else {
            r.outputs->push_back(tensorOf({3, 4}, values));
        }
        r.detects = std::make_shared<std::vector<DetectData>>(2);  // replaced
        VTPostDetect().process(ctx, r);
        ASSERT_TRUE(r.detects && r.kpts);
        ASSERT_EQ(r.detects->size(), 2u);
        ASSERT_EQ(r.kpts->size(), 2u);
        EXPECT_EQ(r.kpts->at(0).kpts, (std::vector<float>{2, 1, 4, 3}));
        EXPECT_EQ(r.kpts->at(1).kpts, (std::vector<float>{10, 9, 12, 11}));
        EXPECT_EQ(r.detects->at(1).label, "1");
        EXPECT_NE(r.encode(2).find("\"objects\":[{\"bbox\":[0.0000,0.0000,1.0000,1.0000],\"bbox_cls\":\"0\","
                                   "\"bbox_score\":0.900000,\"kpts\":[2.00,1.00,4.00,3.00]}"),
                  std::string::npos);
    }
}

TEST(PostDetect, EmptyCountsAndTheFixedHandler) {
    VTContext ctx = readyContext();
    // A count of 0: the lists exist and are empty.
    VTResult four(0, 0.0, "Detection");
    setDetections(four, {}, 0, 2);
    VTPostDetect().process(ctx, four);
    ASSERT_TRUE(four.detects);
    EXPECT_TRUE(four.detects->empty());
    VTResult five(0, 0.0, "DKUnion");
    setDetections(five, {}, 0, 2);
    five.outputs->push_back(tensorOf({2, 2}, {0, 0, 0, 0}));
    VTPostDetect().process(ctx, five);
    ASSERT_TRUE(five.detects && five.kpts);
    EXPECT_TRUE(five.detects->empty() && five.kpts->empty());

    // The first frame's output count fixes the decoder.
    VTPostDetect fixedFour;
    VTResult a(0, 0.0, "Detection");
    setDetections(a, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    fixedFour.process(ctx, a);
    VTResult b(0, 0.0, "Detection");
    setDetections(b, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    b.outputs->push_back(tensorOf({1, 2}, {5, 6}));
    b.detects = std::make_shared<std::vector<DetectData>>(1);
    fixedFour.process(ctx, b);
    EXPECT_EQ(b.detects->size(), 2u);  // appended, as four-output models do
    EXPECT_FALSE(b.kpts);

    VTPostDetect fixedFive;
    VTResult c(0, 0.0, "DKUnion");
    setDetections(c, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    c.outputs->push_back(tensorOf({1, 2}, {5, 6}));
    fixedFive.process(ctx, c);
    ASSERT_EQ(c.kpts->size(), 1u);
    vttest::LogCapture log;
    VTResult d(0, 0.0, "DKUnion");
    setDetections(d, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    fixedFive.process(ctx, d);  // four tensors for the five-output decoder
    EXPECT_FALSE(d.detects);
    EXPECT_EQ(log.count("five output tensors needed"), 1);
}

TEST(PostDetect, RefusesWhatItCannotRead) {
    VTContext ctx = readyContext();
    vttest::LogCapture log;
    // An error code already set, or three tensors: nothing happens.
    VTResult failed(-113, 0.0, "Detection");
    setDetections(failed, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    VTPostDetect().process(ctx, failed);
    VTResult three(0, 0.0, "Detection");
    setDetections(three, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
    three.outputs->pop_back();
    VTPostDetect().process(ctx, three);
    EXPECT_FALSE(failed.detects || three.detects);
    EXPECT_EQ(failed.code, -113);
    EXPECT_EQ(log.count("Detect result error! no output tensors! ErrorCode = -113"), 1);
    EXPECT_EQ(log.count("Detect result error! no output tensors! ErrorCode = 0"), 1);

    struct Case {
        const char* name;
        std::function<void(VTResult&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"count beyond the rows", [](VTResult& r) { setDetections(r, {{0, 0, 1, 1, 0, 0.9f}}, 3, 2); },
         "3 candidates, but 2 boxes, 2 classes and 2 scores"},
        {"short score tensor",
         [](VTResult& r) {
             setDetections(r, {{0, 0, 1, 1, 0, 0.9f}, {0, 0, 1, 1, 0, 0.9f}}, 2, 2);
             (*r.outputs)[2] = tensorOf({1}, {0.9f});
         },
         "2 candidates, but 2 boxes, 2 classes and 1 scores"},
        {"empty count", [](VTResult& r) { setDetections(r, {}, 0, 1); (*r.outputs)[3] = tensorOf({0}, {}); },
         "the count tensor is empty"},
        {"8-bit boxes",
         [](VTResult& r) {
             setDetections(r, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
             unsigned char b[4] = {0, 0, 1, 1};
             (*r.outputs)[0] = VTensor({1, 4}, (char*)b, VT_Uint8, true);
         },
         "output 0 is not a float tensor"},
        {"odd keypoint blocks",
         [](VTResult& r) {
             setDetections(r, {{0, 0, 1, 1, 0, 0.9f}}, 1, 1);
             r.outputs->push_back(tensorOf({1, 3}, {1, 2, 3}));
         },
         "blocks of 3 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        VTResult r(0, 0.0, "Detection");
        c.spoil(r);
        VTPostDetect().process(ctx, r);
        EXPECT_FALSE(r.detects);
        EXPECT_FALSE(r.kpts);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.count(c.message), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    }

    // A class without a label skips that candidate only, with one line per frame.
    log.clear();
    VTContext labelled = readyContext({"a", "b"});
    VTResult r(0, 0.0, "Detection");
    setDetections(r, {{0, 0, 1, 1, 2, 0.9f}, {0, 0, 1, 1, 1, 0.9f}, {0, 0, 1, 1, -1, 0.9f}}, 3, 3);
    VTPostDetect().process(labelled, r);
    ASSERT_EQ(r.detects->size(), 1u);
    EXPECT_EQ(r.detects->at(0).label, "b");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count("class 2 outside the 2 labels"), 1);
}

// ---- heads ----------------------------------------------------------------

TEST(DetectHeads, ExponentSoftmaxAndGrids) {
    // Bit patterns of the approximation, including the saturating ends.
    const std::pair<float, uint32_t> exps[] = {
        {0.0f, 0x3f77ab00u}, {1.0f, 0x4030553bu}, {-1.0f, 0x3ebf00c4u}, {-2.5f, 0x3daa016cu}, {-200.0f, 0u},
        {1000.0f, 0xFFFFFFFFu}};
    for (const auto& e : exps) {
        float f = fast_exp(e.first);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        EXPECT_EQ(bits, e.second) << e.first;
    }
    const float src[4] = {1.0f, 3.0f, 3.0f, -1.0f};
    float dst[4];
    EXPECT_EQ(activation_function_softmax(src, dst, 4), 0);
    const float e0 = fast_exp(-2.0f), e1 = fast_exp(0.0f), e3 = fast_exp(-4.0f);
    const float sum = e0 + e1 + e1 + e3;
    EXPECT_EQ(dst[0], e0 / sum);
    EXPECT_EQ(dst[1], e1 / sum);
    EXPECT_EQ(dst[3], e3 / sum);

    std::vector<GridAndStride> g;
    generate_grids_and_stride(320, {8, 16, 32, 64}, g);
    ASSERT_EQ(g.size(), 2125u);
    EXPECT_EQ(g[1].grid0, 1);
    EXPECT_EQ(g[40].grid1, 1);
    EXPECT_EQ(g[1600].stride, 16);
    EXPECT_EQ(g[2124].grid0, 4);
    EXPECT_EQ(g[2124].stride, 64);
    g.clear();
    generate_grids_and_stride(416, {8, 16, 32}, g);
    EXPECT_EQ(g.size(), 3549u);
    g.clear();
    generate_grids_and_stride(100, {8, 16, 32}, g);  // ceil(12.5) = 13 cells a side
    EXPECT_EQ(g.size(), 169u + 49u + 16u);
}

namespace {

// Literal two-sided recursion: the reference order of the descending sort.
void recursiveDescent(std::vector<DetectData>& v, int left, int right) {
    int i = left, j = right;
    float p = v[(size_t)((left + right) / 2)].score;
    while (i <= j) {
        while (v[(size_t)i].score > p) i++;
        while (v[(size_t)j].score < p) j--;
        if (i <= j) {
            std::swap(v[(size_t)i], v[(size_t)j]);
            i++;
            j--;
        }
    }
    if (left < j) recursiveDescent(v, left, j);
    if (i < right) recursiveDescent(v, i, right);
}

DetectData box(float x1, float y1, float x2, float y2, float score, const std::string& label = "0") {
    DetectData d;
    d.bbox = {x1, y1, x2, y2};
    d.score = score;
    d.label = label;
    return d;
}

// YOLOX head rows for input 32 (4x4 + 2x2 + 1x1 = 21 cells), two classes.
struct YoloRows {
    std::vector<float> v = std::vector<float>(21 * 7, 0.0f);
    // A box of size (w, h) centred at (cx, cy) in the cell of stride 8 at
    // (gx, gy); objectness 1, class scores c0, c1.
    void put(int gx, int gy, float cx, float cy, float w, float h, float c0, float c1) {
        float* r = &v[(size_t)(gy * 4 + gx) * 7];
        r[0] = cx / 8 - gx;
        r[1] = cy / 8 - gy;
        r[2] = std::log(w / 8);
        r[3] = std::log(h / 8);
        r[4] = 1.0f;
        r[5] = c0;
        r[6] = c1;
    }
    VTensor tensor() const { return tensorOf({1, 21, 7}, v); }
};

}  // namespace

TEST(DetectHeads, DescendingSortMatchesTheTwoSidedRecursion) {
    std::mt19937 rng(7);
    for (int n : {1, 2, 3, 17, 200, 5000}) {
        std::vector<DetectData> a;
        for (int i = 0; i < n; ++i) a.push_back(box(0, 0, 1, 1, (float)(rng() % 9) / 8, std::to_string(i)));
        std::vector<DetectData> b = a;
        recursiveDescent(a, 0, n - 1);
        VTDetHeadYolo::qsort_descent_inplace(b, 0, n - 1);
        for (int i = 0; i < n; ++i) ASSERT_EQ(a[(size_t)i].label, b[(size_t)i].label) << n << " " << i;
        for (int i = 1; i < n; ++i) ASSERT_GE(b[(size_t)i - 1].score, b[(size_t)i].score);
    }
}

TEST(DetectHeads, YoloxDecodesSuppressesAcrossClassesAndMapsBack) {
    YoloRows rows;
    rows.put(1, 1, 12, 12, 8, 8, 0.9f, 0.0f);   // box A, class a
    rows.put(2, 1, 14, 12, 8, 8, 0.0f, 0.8f);   // box B, class b, overlapping A
    rows.put(3, 3, 28, 28, 4, 4, 0.6f, 0.3f);   // box C far away; class b at the threshold
    std::vector<DetectData> out(3);             // replaced
    VTDetHeadYolo head({"a", "b"}, 32, 0.3f, 0.3f);
    // Frame 64x48: scale 0.5, coordinates doubled, limited to the frame.
    head.headWithYOLOX(out, rows.tensor(), 64, 48, 0.5f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "a");
    EXPECT_FLOAT_EQ(out[0].score, 0.9f);
    EXPECT_NEAR(out[0].bbox[0], 16, 1e-4);
    EXPECT_NEAR(out[0].bbox[1], 16, 1e-4);
    EXPECT_NEAR(out[0].bbox[2], 32, 1e-4);
    EXPECT_NEAR(out[0].bbox[3], 32, 1e-4);
    EXPECT_EQ(out[1].label, "a");  // B (IoU 0.6) is gone although its class differs
    EXPECT_NEAR(out[1].bbox[2], 60, 1e-4);
    EXPECT_NEAR(out[1].bbox[3], 47, 1e-4);  // 60 limited to rows - 1

    // The IoU limit is strict: two boxes whose IoU equals it both stay.
    YoloRows halves;
    halves.put(1, 1, 12, 12, 8, 8, 0.9f, 0.0f);
    halves.put(0, 1, 4, 12, 8, 8, 0.8f, 0.0f);  // touching A: IoU 0
    halves.put(2, 1, 16, 12, 8, 8, 0.7f, 0.0f);  // half of A: IoU 1/3
    VTDetHeadYolo third({}, 32, 1.0f / 3.0f, 0.3f);
    std::vector<int> picked;
    std::vector<DetectData> props;
    std::vector<GridAndStride> grids;
    generate_grids_and_stride(32, {8, 16, 32}, grids);
    third.generate_yolox_proposals(grids, halves.v.data(), 2, props);
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0].label, "0");
    third.qsort_descent_inplace(props, 0, 2);
    const float iou = intersection_area(props[0], props[2]) / (64 + 64 - intersection_area(props[0], props[2]));
    VTDetHeadYolo atIou({}, 32, iou, 0.3f);
    atIou.nms_sorted_bboxes(props, picked);
    EXPECT_EQ(picked, (std::vector<int>{0, 1, 2}));
    VTDetHeadYolo belowIou({}, 32, iou - 1e-6f, 0.3f);
    belowIou.nms_sorted_bboxes(props, picked);
    EXPECT_EQ(picked, (std::vector<int>{0, 1}));
    EXPECT_EQ(intersection_area(props[0], props[1]), 0.0f);
    EXPECT_EQ(intersection_area(box(0, 0, 1, 1, 0), box(2, 0, 3, 1, 0)), 0.0f);
}

TEST(DetectHeads, YoloxWithAbsentThresholds) {
    YoloRows rows;
    rows.put(1, 1, 12, 12, 8, 8, 0.9f, 0.0f);
    rows.put(3, 3, 28, 28, 4, 4, 0.6f, 0.3f);
    rows.put(0, 3, 4, 28, 4, 4, 0.0f, 0.3f);  // alone, at conf
    VTMat frame(32, 32, VT_Uint8C3, true);
    VTContext ctx = readyContext({"a", "b"});
    ctx.getPostPConfig().head_type = "YOLOX";
    ModelInfo info;
    info.inputsInfo.push_back(VTensor({32, 32, 3}, VT_Float32, false));
    ctx.setModelInfo(std::move(info));
    // Without "conf_thresh" every class score of every cell is a proposal;
    // without "nms_thresh" every IoU is above the limit: one box remains.
    std::vector<DetectData> props;
    std::vector<GridAndStride> grids;
    generate_grids_and_stride(32, {8, 16, 32}, grids);
    VTDetHeadYolo(ctx.getPostpConfig().database.labels, 32, -21474836.0f, -21474836.0f)
        .generate_yolox_proposals(grids, rows.v.data(), 2, props);
    EXPECT_EQ(props.size(), 42u);
    VTResult r(0, 0.0, "Detection");
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(rows.tensor());
    r.image = &frame;
    VTPostDetect2().process(ctx, r);
    ASSERT_EQ(r.detects->size(), 1u);
    EXPECT_FLOAT_EQ(r.detects->at(0).score, 0.9f);

    ctx.setKVInteger("nms_thresh", 45);
    ctx.setKVInteger("conf_thresh", 30);
    VTResult t(0, 0.0, "Detection");
    t.outputs = std::make_shared<std::vector<VTensor>>();
    t.outputs->push_back(rows.tensor());
    t.image = &frame;
    VTPostDetect2().process(ctx, t);
    ASSERT_EQ(t.detects->size(), 2u);  // the class-b scores 0.3 equal conf: rejected
    EXPECT_EQ(t.detects->at(1).label, "a");
}

namespace {

// NanoDet rows: C class scores then 4 x 8 distance logits. `put` makes the
// distances exact: one bin dominates so strongly that the others are 0.
struct NanoRows {
    NanoRows(size_t cells, size_t classes) : classes(classes), v(cells * (classes + 32), 0.0f) {}
    void put(size_t cell, size_t cls, float score, int l, int t, int r, int b) {
        float* row = &v[cell * (classes + 32)];
        row[cls] = score;
        const int bins[4] = {l, t, r, b};
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 8; ++k) row[classes + 8 * (size_t)s + (size_t)k] = k == bins[s] ? 100.0f : 0.0f;
    }
    VTensor tensor() const { return tensorOf({1, (int)(v.size() / (classes + 32)), (int)(classes + 32)}, v); }
    size_t classes;
    std::vector<float> v;
};

}  // namespace

TEST(DetectHeads, NanodetSuppressesPerClassAndMapsThroughThePadding) {
    // Input 320 for a 1280x720 frame: scale 0.25, padY 70.
    VTMat frame(720, 1280, VT_Uint8C3, true);
    VTContext ctx = readyContext({"a", "b"});
    ModelInfo info;
    info.inputsInfo.push_back(VTensor({320, 320, 3}, VT_Float32, false));
    ctx.setModelInfo(std::move(info));
    ctx.setKVInteger("nms_thresh", 50);
    ctx.setKVInteger("conf_thresh", 40);
    NanoRows rows(2125, 2);
    // Cell (10, 12) of stride 8: centre (80, 96); distances bins x 8.
    rows.put(12 * 40 + 10, 0, 0.9f, 2, 2, 2, 2);   // a: (64, 80)-(96, 112)
    rows.put(12 * 40 + 9, 0, 0.8f, 2, 2, 2, 2);    // a, shifted by 8: overlap 0.61, removed
    rows.put(12 * 40 + 11, 0, 0.7f, 2, 2, 2, 2);   // the cell's best class is b:
    rows.put(12 * 40 + 11, 1, 0.85f, 2, 2, 2, 2);  // b overlaps a by 0.61 and stays
    rows.put(20 * 40 + 20, 1, 0.6f, 1, 1, 1, 1);   // b elsewhere
    rows.put(20 * 40 + 21, 0, 0.4f, 1, 1, 1, 1);   // equal to conf: rejected
    VTResult r(0, 0.0, "Detection");
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(rows.tensor());
    r.image = &frame;
    r.detects = std::make_shared<std::vector<DetectData>>(1);  // kept in front
    VTPostDetect2().process(ctx, r);
    ASSERT_EQ(r.detects->size(), 4u);
    const DetectData& a = r.detects->at(1);
    EXPECT_EQ(a.label, "a");
    EXPECT_FLOAT_EQ(a.score, 0.9f);
    EXPECT_EQ(a.bbox, (std::vector<float>{256, 40, 384, 168}));  // ((64 - 0) / 0.25, (80 - 70) / 0.25) ...
    EXPECT_EQ(r.detects->at(2).label, "b");
    EXPECT_FLOAT_EQ(r.detects->at(2).score, 0.85f);
    EXPECT_EQ(r.detects->at(2).bbox, (std::vector<float>{288, 40, 416, 168}));
    EXPECT_EQ(r.detects->at(3).bbox, (std::vector<float>{608, 328, 672, 392}));

    // Overlap exactly at the limit removes the lower box; other classes never suppress.
    std::vector<DetectData> list{box(0, 0, 9, 9, 0.5f), box(5, 0, 14, 9, 0.9f), box(100, 0, 109, 9, 0.1f)};
    VTDetHeadNano::nms(list, 1.0f / 3.0f);  // overlap 50 / 150
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FLOAT_EQ(list[0].score, 0.9f);
    EXPECT_FLOAT_EQ(list[1].score, 0.1f);
}

TEST(DetectHeads, NanodetWithAbsentThresholds) {
    // Without "conf_thresh" every cell is a proposal, cells without a
    // positive score as class 0 with score 0; without "nms_thresh" only the
    // best of each class stays.
    VTMat frame(64, 64, VT_Uint8C3, true);
    VTContext ctx = readyContext({"a", "b"});
    ModelInfo info;
    info.inputsInfo.push_back(VTensor({64, 64, 3}, VT_Float32, false));
    ctx.setModelInfo(std::move(info));
    NanoRows rows(85, 2);
    rows.put(3, 1, 0.3f, 0, 0, 0, 0);
    rows.put(60, 1, 0.2f, 1, 1, 1, 1);
    std::vector<std::vector<DetectData>> perClass(2);
    std::vector<GridAndStride> grids;
    generate_grids_and_stride(64, {8, 16, 32, 64}, grids);
    VTDetHeadNano({"a", "b"}, 64, -21474836.0f, -21474836.0f).generate_nanodet_proposals(grids, rows.v.data(), 34, 7, perClass);
    EXPECT_EQ(perClass[0].size(), 83u);
    EXPECT_EQ(perClass[1].size(), 2u);
    EXPECT_EQ(perClass[0][0].score, 0.0f);
    VTResult r(0, 0.0, "Detection");
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(rows.tensor());
    r.image = &frame;
    VTPostDetect2().process(ctx, r);
    ASSERT_EQ(r.detects->size(), 2u);
    EXPECT_EQ(r.detects->at(0).label, "a");
    EXPECT_EQ(r.detects->at(1).label, "b");
    EXPECT_FLOAT_EQ(r.detects->at(1).score, 0.3f);
}

TEST(DetectHeads, QRCodeRows) {
    VTMat frame(100, 200, VT_Uint8C3, true);
    VTContext ctx = readyContext({}, -0.5f);  // a negative threshold behaves as 0
    ctx.getPostPConfig().head_type = "QRCode";
    // Rows of (class, score, x0, y0, x1, y1, extra), shaped [1, N, 7, 1] as
    // the QR detector's output comes through the MNN engine.
    const std::vector<float> rows{0, 0.9f, 0.1f, 0.2f, 0.3f, 0.4f, 9,     //
                                  1, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 9,     // equal to the threshold
                                  1, 0.01f, -0.5f, 0.5f, 1.5f, 1.2f, 9};  // limited to the frame
    VTResult r(0, 0.0, "CV_QRCode");
    r.outputs = std::make_shared<std::vector<VTensor>>();
    r.outputs->push_back(tensorOf({1, 3, 7, 1}, rows));
    r.image = &frame;
    r.detects = std::make_shared<std::vector<DetectData>>(1);  // appended to
    VTPostDetect2().process(ctx, r);
    ASSERT_EQ(r.detects->size(), 3u);
    EXPECT_EQ(r.detects->at(1).label, "0");
    EXPECT_FLOAT_EQ(r.detects->at(1).score, 0.9f);
    EXPECT_EQ(r.detects->at(1).bbox, (std::vector<float>{0.1f * 200, 0.2f * 100, 0.3f * 200, 0.4f * 100}));
    EXPECT_EQ(r.detects->at(2).bbox, (std::vector<float>{0, 50, 199, 99}));

    ctx.getPostPConfig().database.threshold = 0.9f;  // equal to the best score: rejected
    VTResult t(0, 0.0, "CV_QRCode");
    t.outputs = r.outputs;
    t.image = &frame;
    VTPostDetect2().process(ctx, t);
    ASSERT_TRUE(t.detects);
    EXPECT_TRUE(t.detects->empty());

    // Rows shorter than six values are refused.
    vttest::LogCapture log;
    VTResult u(0, 0.0, "CV_QRCode");
    u.outputs = std::make_shared<std::vector<VTensor>>();
    u.outputs->push_back(tensorOf({1, 3, 5}, std::vector<float>(15, 0.95f)));
    u.image = &frame;
    VTPostDetect2().process(ctx, u);
    EXPECT_TRUE(u.detects->empty());
    EXPECT_EQ(log.count("QRCode head error!"), 1);
}

TEST(DetectHeads, RefusesMismatchedHeads) {
    VTMat frame(32, 32, VT_Uint8C3, true);
    YoloRows yolo;
    yolo.put(1, 1, 12, 12, 8, 8, 0.9f, 0.0f);
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::string> labels;
        int inputSize;
        VTensor tensor;
        bool tied;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"no frame", "YOLOX", {}, 32, yolo.tensor(), false, "no frame tied to the result"});
    cases.push_back({"YOLOX grid of another input", "YOLOX", {}, 40, yolo.tensor(), true, "for the 38 grid cells of input 40"});
    cases.push_back({"YOLOX labels short", "YOLOX", {"a"}, 32, yolo.tensor(), true, "1 labels for 2 classes"});
    cases.push_back({"YOLOX rows too short", "YOLOX", {}, 32, tensorOf({1, 21, 4}, std::vector<float>(84, 0.0f)), true,
                     "21 rows of 4 floats"});
    cases.push_back({"NanoDet label count", "", {"a"}, 32, tensorOf({1, 21, 34}, std::vector<float>(21 * 34)), true,
                     "NanoDet head error!"});
    cases.push_back({"NanoDet without labels", "", {}, 32, tensorOf({1, 21, 32}, std::vector<float>(21 * 32)), true,
                     "NanoDet head error!"});
    cases.push_back({"8-bit head", "YOLOX", {}, 32, VTensor({1, 21, 7}, VT_Uint8, true), true, "YOLOX head error!"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VTContext ctx = readyContext(c.labels);
        ctx.getPostPConfig().head_type = c.head;
        ModelInfo info;
        info.inputsInfo.push_back(VTensor({c.inputSize, c.inputSize, 3}, VT_Float32, false));
        ctx.setModelInfo(std::move(info));
        VTResult r(0, 0.0, "Detection");
        r.outputs = std::make_shared<std::vector<VTensor>>();
        r.outputs->push_back(std::move(c.tensor));
        if (c.tied) r.image = &frame;
        vttest::LogCapture log;
        VTPostDetect2().process(ctx, r);
        EXPECT_TRUE(!r.detects || r.detects->empty());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.count(c.message), 1) << (log.lines().empty() ? "" : log.lines()[0]);
    }
}

// ---- a detection-stage model through a model task -------------------------

namespace {

std::vector<uint8_t> postProcessOptions() {
    flexbuffers::Builder fbx;
    fbx.Map([&] {
        fbx.Int("max_detections", 2);
        fbx.Int("max_classes_per_detection", 1);
        fbx.Int("detections_per_class", 2);
        fbx.Bool("use_regular_nms", false);
        fbx.Float("nms_score_threshold", 0.3f);
        fbx.Float("nms_iou_threshold", 0.5f);
        fbx.Int("num_classes", 1);
        fbx.Float("y_scale", 10.0f);
        fbx.Float("x_scale", 10.0f);
        fbx.Float("h_scale", 5.0f);
        fbx.Float("w_scale", 5.0f);
    });
    fbx.Finish();
    return fbx.GetBuffer();
}

// float image [1,2,2,3] / 255: image row a is anchor a, its six values the
// box encoding (4) and the (background, class) scores (2). Anchors
// (y, x, h, w): (0.25, 0.25, 0.5, 0.5) and (0.75, 0.75, 0.5, 0.5). With
// `keypoints` a fifth output carries the encodings, one block per anchor.
std::string detectionStageModel(bool keypoints) {
    using namespace vtlite_test;
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 3}, {}, std::string(), "image");
    int scaled = m.tensor(kTfLiteFloat32, {1, 2, 2, 3});
    m.op(kMul, {x, m.floats({1}, {1.0f / 255})}, {scaled});
    int flat = m.tensor(kTfLiteFloat32, {1, 2, 6});
    m.op(kReshape, {scaled, m.ints({1, 2, 6})}, {flat});
    int enc = m.tensor(kTfLiteFloat32, {1, 2, 4}, {}, std::string(), "encodings");
    m.op(kSlice, {flat, m.ints({0, 0, 0}), m.ints({1, 2, 4})}, {enc});
    int cls = m.tensor(kTfLiteFloat32, {1, 2, 2});
    m.op(kSlice, {flat, m.ints({0, 0, 4}), m.ints({1, 2, 2})}, {cls});
    int anchors = m.floats({2, 4}, {0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f, 0.5f, 0.5f});
    int ob = m.tensor(kTfLiteFloat32, {1}), oc = m.tensor(kTfLiteFloat32, {1}), os = m.tensor(kTfLiteFloat32, {1}),
        on = m.tensor(kTfLiteFloat32, {1});
    m.custom("TFLite_Detection_PostProcess", {enc, cls, anchors}, {ob, oc, os, on}, postProcessOptions());
    m.inputs({x});
    if (keypoints)
        m.outputs({ob, oc, os, on, enc});
    else
        m.outputs({ob, oc, os, on});
    return m.finish();
}

}  // namespace

TEST(PostDetect, DetectionStageModelThroughATask) {
    vttest::TempDir dir;
    // 8x8 frame of 4x4 blocks: the 2x2 model input takes the block colours.
    VTMat frame(8, 8, VT_Uint8C3, true);
    auto block = [&](int br, int bc, unsigned char r, unsigned char g, unsigned char b) {
        for (int y = 4 * br; y < 4 * br + 4; ++y)
            for (int x = 4 * bc; x < 4 * bc + 4; ++x) {
                unsigned char* p = frame.at<unsigned char>(y, x);
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
    };
    block(0, 0, 51, 0, 0);   // anchor 0 moved down by 0.2 / 10 of its height
    block(0, 1, 0, 0, 230);  // anchor 0 scores 0.9
    block(1, 1, 0, 0, 51);   // anchor 1 scores 0.2: below the stage's threshold
    for (bool keypoints : {false, true}) {
        SCOPED_TRACE(keypoints);
        PackedModel p;
        ASSERT_EQ(packModel(detectionStageModel(keypoints), randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir.file("stage_model.bin"), p.cipher);
        std::string json =
            std::string("{\"business\":\"stage\",\"modelTasks\":[{\"engine\":1,\"tech\":\"") +
            (keypoints ? "DKUnion" : "Detection") + "\",\"model_name\":\"stage_model.bin\",\"md5\":\"" + p.md5 +
            "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
            ",\"kv_interger\":[{\"key\":\"need_objects_num\",\"value\":" + (keypoints ? "2" : "1") +
            "}],\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],\"transform\":{\"normType\":2}},"
            "\"postprocess\":{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{\"labels\":[\"face\"],"
            "\"threshold\":0.5}}}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir.file("stage.bin"), bin);
        VTCVInference task(VTConfigManager(dir.path(), "stage"), 0);
        ASSERT_EQ(task.loadModel(), 0);
        std::unique_ptr<VTResult> r = task.predict(frame);
        ASSERT_TRUE(r->detects);
        ASSERT_EQ(r->detects->size(), 1u);
        const DetectData& d = r->detects->at(0);
        EXPECT_EQ(d.label, "face");
        EXPECT_NEAR(d.score, 230.0f / 255, 1e-6);
        // (ymin, xmin, ymax, xmax) = (0.01, 0, 0.51, 0.5) on the 8x8 frame.
        ASSERT_EQ(d.bbox.size(), 4u);
        EXPECT_NEAR(d.bbox[0], 0.0f, 1e-5);
        EXPECT_NEAR(d.bbox[1], 0.08f, 1e-5);
        EXPECT_NEAR(d.bbox[2], 4.0f, 1e-5);
        EXPECT_NEAR(d.bbox[3], 4.08f, 1e-5);
        if (!keypoints) {
            EXPECT_EQ(r->code, 0);
            EXPECT_FALSE(r->kpts);
            EXPECT_NE(r->encode(0).find("\"objects\":[{\"bbox\":[0.0000,0.0800,4.0000,4.0800],\"bbox_cls\":\"face\"}]"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r->code, -17);  // one face where two were expected; the face is still there
            ASSERT_TRUE(r->kpts);
            ASSERT_EQ(r->kpts->size(), 1u);
            // The block of anchor 0: its encoding (0.2, 0, 0, 0) as (x, y) pairs.
            EXPECT_EQ(r->kpts->at(0).kpts, (std::vector<float>{0.0f, 51.0f * (1.0f / 255), 0.0f, 0.0f}));
            EXPECT_NE(r->encode(2).find("\"bbox_cls\":\"face\",\"bbox_score\":0.901961,\"kpts\":[0.00,0.20,0.00,0.00]}"),
                      std::string::npos);
        }
    }
}

// ---- YOLOX-nano on a photo ------------------------------------------------

namespace {

// Single-model "Detection" business over the shared YOLOX-nano (MNN engine):
// BGR 0..255, letterboxed top-left with 114, the "YOLOX" head.
bool writeYoloxBusiness(const vttest::TempDir& dir) {
    std::string plain = vttest::readFile(vttest::sharedModel("onnx/yolox_nano.onnx"));
    std::vector<std::string> labels;
    unsigned n = 0;
    if (plain.empty() || !readFileLines(vttest::sharedModel("onnx/coco_classes.txt"), &labels, &n)) return false;
    labels.resize(n);
    PackedModel p;
    if (packModel(plain, randomKey(), VTSecurity::iv_, p) != 0) return false;
    vttest::writeFile(dir.file("yolox.bin"), p.cipher);
    std::string lj;
    for (const auto& l : labels) lj += (lj.empty() ? "\"" : ",\"") + l + "\"";
    const std::string json =
        "{\"business\":\"detector\",\"modelTasks\":[{\"engine\":2,\"tech\":\"Detection\",\"model_name\":\"yolox.bin\","
        "\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
        ",\"kv_interger\":[{\"key\":\"nms_thresh\",\"value\":45},{\"key\":\"conf_thresh\",\"value\":30}],"
        "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,416,416],\"transform\":{\"normType\":2,"
        "\"padType\":1,\"padValue\":114,\"colorSpace\":\"BGR\"}},\"postprocess\":{\"chain\":[\"VTPostDetect2\"],"
        "\"content\":{\"head_type\":\"YOLOX\",\"database\":{\"labels\":[" + lj + "]}}}}]}";
    const std::string bin = vttest::configFromJson(json);
    if (bin.empty()) return false;
    vttest::writeFile(dir.file("detector.bin"), bin);
    return true;
}

}  // namespace

TEST(DetectRealModel, YoloxFindsTheKitesAndThePeople) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    vttest::TempDir dir;
    ASSERT_TRUE(writeYoloxBusiness(dir));
    cv::Mat rgb;
    std::string error;
    ASSERT_TRUE(vttools::loadImage(vttest::sharedModel("images/kite_and_cold.jpg"), rgb, error)) << error;
    VTMat frame;
    vttools::borrowFrame(rgb, frame);
    VTSingleImpl business(dir.path(), "detector");
    std::unique_ptr<VTResult> r = business.predict(frame);
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->detects);
    int kites = 0, persons = 0;
    for (const DetectData& d : *r->detects) {
        kites += d.label == "kite";
        persons += d.label == "person";
        ASSERT_EQ(d.bbox.size(), 4u);
        EXPECT_GE(d.bbox[0], 0);
        EXPECT_LE(d.bbox[2], 1351);
        EXPECT_LT(d.bbox[0], d.bbox[2]);
        EXPECT_LT(d.bbox[1], d.bbox[3]);
        EXPECT_GT(d.score, 0.3f);
    }
    // The detector's own reading of the photo: 4 kites and 6 persons.
    EXPECT_EQ(kites, 4);
    EXPECT_EQ(persons, 6);
    EXPECT_EQ(r->detects->size(), 10u);
    // Sorted by score: the large kite in the sky, then the two people walking in front.
    const std::vector<std::pair<std::string, std::vector<float>>> top{
        {"kite", {590.6f, 77.1f, 673.3f, 155.2f}},
        {"person", {111.7f, 608.6f, 167.2f, 763.7f}},
        {"person", {210.1f, 685.3f, 276.2f, 864.5f}}};
    for (size_t i = 0; i < top.size(); ++i) {
        EXPECT_EQ(r->detects->at(i).label, top[i].first);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(r->detects->at(i).bbox[(size_t)k], top[i].second[(size_t)k], 2.0f);
    }
    EXPECT_TRUE(vttest::isValidJson(r->encode(2)));
}

// The UltraFace detector given a detection stage, as a .tflite file and as
// an .mnn file (the shared one kept whole), in one single-model business
// each: the faces of the photos, the same from both.
TEST(DetectRealModel, UltrafaceWithADetectionStageFindsTheFaces) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    vttest::TempDir dir;
    auto business = [&](const char* name, const char* file, int engine, const char* shape) {
        const std::string plain = vttest::readFile(file);
        EXPECT_FALSE(plain.empty()) << "the build generates " << file;
        PackedModel p;
        EXPECT_EQ(packModel(plain, randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir.file(std::string(name) + ".model"), p.cipher);
        const std::string json =
            "{\"business\":\"" + std::string(name) + "\",\"modelTasks\":[{\"engine\":" + std::to_string(engine) +
            ",\"tech\":\"Detection\",\"model_name\":\"" + name + ".model\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" +
            p.secret + "\",\"size\":" + std::to_string(p.size) + ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{"
            "\"inputShape\":" + shape + ",\"transform\":{\"normType\":3,\"means\":[127,127,127],\"stds\":[0.0078125,"
            "0.0078125,0.0078125]}},\"postprocess\":{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{"
            "\"labels\":[\"face\"],\"threshold\":0.7}}}}]}";
        const std::string bin = vttest::configFromJson(json);
        EXPECT_FALSE(bin.empty());
        vttest::writeFile(dir.file(std::string(name) + ".bin"), bin);
        return std::make_unique<VTSingleImpl>(dir.path(), name);
    };
    auto tflite = business("faces", VANTREL_FACE_STAGE_MODEL, 1, "[1,240,320,3]");
    auto mnn = business("faces_mnn", VANTREL_FACE_STAGE_MNN, 2, "[1,3,240,320]");
    struct Case {
        const char* image;
        size_t faces;
    };
    for (const Case& c : {Case{"images/face.jpg", 4}, Case{"images/grace_hopper.bmp", 1}, Case{"images/parrot.jpg", 0}}) {
        SCOPED_TRACE(c.image);
        cv::Mat rgb;
        std::string error;
        ASSERT_TRUE(vttools::loadImage(vttest::sharedModel(c.image), rgb, error)) << error;
        VTMat frame;
        vttools::borrowFrame(rgb, frame);
        std::unique_ptr<VTResult> r = tflite->predict(frame);
        ASSERT_EQ(r->code, 0);
        ASSERT_TRUE(r->detects);
        ASSERT_EQ(r->detects->size(), c.faces);
        for (const DetectData& d : *r->detects) {
            EXPECT_EQ(d.label, "face");
            EXPECT_GE(d.score, 0.7f);
            EXPECT_GE(d.bbox[0], 0.0f);
            EXPECT_LE(d.bbox[2], (float)rgb.cols);
            EXPECT_LE(d.bbox[3], (float)rgb.rows);
        }
        if (c.faces == 1) {
            // The portrait's face: rows 120-340, columns 155-375.
            const std::vector<float>& b = r->detects->at(0).bbox;
            EXPECT_NEAR(b[0], 172, 10);
            EXPECT_NEAR(b[1], 138, 10);
            EXPECT_NEAR(b[2], 356, 10);
            EXPECT_NEAR(b[3], 351, 10);
        }
        // The MNN twin: the same faces in the same order, to a pixel.
        std::unique_ptr<VTResult> m = mnn->predict(frame);
        ASSERT_EQ(m->code, 0);
        ASSERT_TRUE(m->detects);
        ASSERT_EQ(m->detects->size(), c.faces);
        for (size_t i = 0; i < c.faces; ++i) {
            EXPECT_EQ(m->detects->at(i).label, "face");
            EXPECT_NEAR(m->detects->at(i).score, r->detects->at(i).score, 0.01f);
            for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(m->detects->at(i).bbox[k], r->detects->at(i).bbox[k], 1.0f) << i;
        }
    }
}
