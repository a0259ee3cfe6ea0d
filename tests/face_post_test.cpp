#include <gtest/gtest.h>

#include <cmath>

#include "TestSupport.h"
#include "VTFace/VTFaceProc/VTPostAggFaceInfo.h"
#include "VTFace/VTFaceProc/VTPostFaceRecog.h"
#include "VTFramework/VTPostProcessor.h"
#include "VTTechniques/VTModelVerify.h"

using namespace Vantrel;

namespace {

VTensor tensorOf(const std::vector<float>& v, std::vector<int> dims = {}) {
    if (dims.empty()) dims = {(int)v.size()};
    return VTensor(dims, (char*)v.data(), VT_Float32, true);
}

// A loaded embedding task: first output of `type`, a database of `rows`
// (row-major, `width` values each), its labels and threshold.
VTContext recogContext(VDataType type, const std::vector<float>& rows, int width, std::vector<std::string> labels,
                       float threshold) {
    VTContext ctx;
    ctx.setErrorCode(0);
    ModelInfo info;
    info.outputsSize = 1;
    info.outputsInfo.emplace_back(std::vector<int>{width}, type, false);
    ctx.setModelInfo(std::move(info));
    DatabaseConfig& db = ctx.getPostPConfig().database;
    db.features.create({1, width ? (int)rows.size() / width : 0, width, 1}, (char*)rows.data(), VT_Float32, true);
    db.labels = std::move(labels);
    db.threshold = threshold;
    return ctx;
}

std::unique_ptr<VTResult> resultWith(VTensor output) {
    std::unique_ptr<VTResult> r(new VTResult(0, 0.0, "RawInference"));
    r->outputs = std::make_shared<std::vector<VTensor>>();
    r->outputs->push_back(std::move(output));
    return r;
}

// Rows 0..3 of a 3-d database: three axes and a diagonal.
const std::vector<float> kRows = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.6f, 0.8f, 0};

}  // namespace

TEST(PostFaceRecog, MatchesTheNearestRowAndMapsTheScore) {
    struct Case {
        std::vector<float> emb;
        std::vector<std::string> labels;
        std::string label;
        float score;
    };
    const float orthogonal = (float)(1.0 - 0.5 * std::sqrt(2.0));  // 0.29289
    const Case cases[] = {
        // Equal to row 3 (scaled: the embedding is normalised first).
        {{3, 4, 0}, {"a", "b", "c", "d"}, "d", 1.0f},
        {{3, 4, 0}, {"a", "b", "c"}, "3", 1.0f},
        // Orthogonal to every row but the first's negative: best cosine 0 at row 0.
        {{0, 0, -2}, {"a", "b", "c", "d"}, "-1", orthogonal},
        // Rows 0 and 2 equally near (cosine 0.7071): the lower row wins.
        {{1, 0, 1}, {"a", "b", "c", "d"}, "a", (float)(1.0 - 0.5 * std::sqrt(2.0 - 2.0 * (double)(1 / std::sqrt(2.0f))))},
    };
    for (const Case& c : cases) {
        VTContext ctx = recogContext(VT_Float32, kRows, 3, c.labels, 0.6f);
        auto r = resultWith(tensorOf(c.emb));
        VTPostFaceRecog().process(ctx, *r);
        ASSERT_TRUE(r->classifies);
        ASSERT_EQ(r->classifies->size(), 1u);
        EXPECT_EQ((*r->classifies)[0].label, c.label);
        EXPECT_NEAR((*r->classifies)[0].score, c.score, 1e-6);
        // The top classification is set only by a match.
        EXPECT_EQ((bool)r->classify, c.label != "-1");
        ASSERT_TRUE(r->features);
        ASSERT_EQ(r->features->size(), 1u);
        const VTensor& f = (*r->features)[0];
        ASSERT_EQ(f.size(), 3u);
        double norm = 0;
        for (int i = 0; i < 3; ++i) norm += (double)f.data<float>()[i] * f.data<float>()[i];
        EXPECT_NEAR(norm, 1.0, 1e-6);
    }
    EXPECT_FLOAT_EQ(VTPostFaceRecog::matchScore(1.5f), 1.0f);
    EXPECT_FLOAT_EQ(VTPostFaceRecog::matchScore(NAN), 0.0f);
}

TEST(PostFaceRecog, EveryCallAddsOneIdentityAndOneEmbedding) {
    VTContext ctx = recogContext(VT_Float32, kRows, 3, {"a", "b", "c", "d"}, 0.6f);
    VTPostFaceRecog recog;
    auto r = resultWith(tensorOf({0, 1, 0}));
    r->classify = std::make_shared<ClassifyData>("earlier", 0.9f);
    recog.process(ctx, *r);
    r->outputs->front() = tensorOf({0, 0, 5});
    recog.process(ctx, *r);
    ASSERT_EQ(r->classifies->size(), 2u);
    EXPECT_EQ((*r->classifies)[0].label, "b");
    EXPECT_EQ((*r->classifies)[1].label, "c");
    EXPECT_EQ(r->features->size(), 2u);
    EXPECT_EQ(r->classify->label, "earlier");  // kept

    // Feature length not matching the database: "-1" with 0, embedding kept.
    VTContext other = recogContext(VT_Float32, kRows, 3, {"a"}, 0.1f);
    auto longer = resultWith(tensorOf({1, 0, 0, 0}));
    recog.process(other, *longer);
    ASSERT_EQ(longer->classifies->size(), 1u);
    EXPECT_EQ((*longer->classifies)[0].label, "-1");
    EXPECT_EQ((*longer->classifies)[0].score, 0.0f);
    EXPECT_EQ(longer->features->size(), 1u);

    // An engine error or no outputs: a log line, nothing added.
    vttest::LogCapture log;
    auto failed = resultWith(tensorOf({1, 0, 0}));
    failed->code = -113;
    recog.process(ctx, *failed);
    VTResult none(0, 0.0, "RawInference");
    recog.process(ctx, none);
    EXPECT_EQ(log.count("FaceRecog result error! no output tensors! ErrorCode = -113"), 1);
    EXPECT_EQ(log.count("FaceRecog result error! no output tensors! ErrorCode = 0"), 1);
    EXPECT_FALSE(failed->classifies);
    EXPECT_FALSE(none.features);
}

TEST(PostFaceRecog, EmptyDatabaseKnowsNobody) {
    // Rows 0 with a feature length: even a threshold of 0 gives no identity.
    VTContext ctx = recogContext(VT_Float32, {}, 3, {}, 0.0f);
    ASSERT_EQ(ctx.getPostpConfig().database.features.width(), 3);
    auto r = resultWith(tensorOf({1, 2, 3}));
    VTPostFaceRecog().process(ctx, *r);
    ASSERT_EQ(r->classifies->size(), 1u);
    EXPECT_EQ((*r->classifies)[0].label, "-1");
    EXPECT_FALSE(r->classify);
}

TEST(PostFaceRecog, ConverterFollowsTheFirstOutputTypeOnce) {
    // The bytes 102, 100, 100 dequantise ((q - 100) * 0.5) to (1, 0, 0), the
    // "axis" row; as raw values they point along the "diag" row.
    std::vector<float> rows = {1, 0, 0, 0.57735f, 0.57735f, 0.57735f};
    unsigned char bytes[3] = {102, 100, 100};
    auto quantised = [&]() {
        VTensor t({3}, (char*)bytes, VT_Uint8, true);
        t.setParams({0.5f, 100});
        return t;
    };
    {
        VTContext ctx = recogContext(VT_Uint8, rows, 3, {"axis", "diag"}, 0.6f);
        ctx.setKVInteger("dequantize", 1);
        VTPostFaceRecog recog;
        auto r = resultWith(quantised());
        recog.process(ctx, *r);
        EXPECT_EQ((*r->classifies)[0].label, "axis");
        EXPECT_FLOAT_EQ((*r->features)[0].data<float>()[0], 1.0f);
    }
    {
        VTContext ctx = recogContext(VT_Uint8, rows, 3, {"axis", "diag"}, 0.6f);
        ctx.setKVInteger("dequantize", 0);  // any other value: raw byte values
        VTPostFaceRecog recog;
        auto r = resultWith(quantised());
        recog.process(ctx, *r);
        EXPECT_EQ((*r->classifies)[0].label, "diag");
        // Fixed on first use: a float output later is not read by the byte
        // converter, and the call still adds its pair ("-1", empty embedding).
        r->outputs->front() = tensorOf({1, 0, 0});
        recog.process(ctx, *r);
        ASSERT_EQ(r->classifies->size(), 2u);
        EXPECT_EQ((*r->classifies)[1].label, "-1");
        EXPECT_EQ((*r->features)[1].size(), 0u);
    }
    {
        // An output type without conversion adds nothing.
        VTContext ctx = recogContext(VT_Int, rows, 3, {"axis", "diag"}, 0.6f);
        int32_t ints[3] = {1, 0, 0};
        auto r = resultWith(VTensor({3}, (char*)ints, VT_Int, true));
        VTPostFaceRecog().process(ctx, *r);
        EXPECT_FALSE(r->classifies);
        EXPECT_FALSE(r->features);
    }
}

TEST(PostFaceRecog, VectorOutputsOfAnyLayoutAreColumns) {
    // [1, 3] (an engine that keeps the batch) and [1, 1, 1, 3] (channels last)
    // match like [3].
    for (std::vector<int> dims : {std::vector<int>{1, 3}, std::vector<int>{1, 1, 1, 3}}) {
        VTContext ctx = recogContext(VT_Float32, kRows, 3, {"a", "b", "c", "d"}, 0.6f);
        auto r = resultWith(tensorOf({0, 2, 0}, dims));
        VTPostFaceRecog().process(ctx, *r);
        EXPECT_EQ((*r->classifies)[0].label, "b") << dims.size();
    }
}

TEST(PostFaceRecog, HostileOutputsAreReadWithinBounds) {
    // Outputs whose height x width x channels is not their element count (a
    // batch of two, a fifth dimension) are columns of all their values: each
    // converter reads and writes exactly size() values.
    const unsigned char bytes[6] = {10, 20, 30, 40, 50, 60};
    for (std::vector<int> dims : {std::vector<int>{2, 1, 1, 3}, std::vector<int>{1, 2, 1, 1, 3}}) {
        for (int dequantize : {1, 0}) {
            VTContext ctx = recogContext(VT_Uint8, {}, 6, {}, 0.5f);
            ctx.setKVInteger("dequantize", dequantize);
            VTensor t(dims, (char*)bytes, VT_Uint8, true);
            t.setParams({0.5f, 0});
            auto r = resultWith(std::move(t));
            VTPostFaceRecog().process(ctx, *r);
            ASSERT_EQ(r->features->size(), 1u);
            const VTensor& f = (*r->features)[0];
            ASSERT_EQ(f.size(), 6u) << dims.size() << " dequantize " << dequantize;
            EXPECT_NEAR(f.data<float>()[5] / f.data<float>()[0], 6.0f, 1e-5);
        }
        VTContext ctx = recogContext(VT_Float32, {}, 6, {}, 0.5f);
        auto r = resultWith(tensorOf({1, 2, 3, 4, 5, 6}, dims));
        VTPostFaceRecog().process(ctx, *r);
        ASSERT_EQ((*r->features)[0].size(), 6u) << dims.size();
    }

    // A zero point at the end of the integer range: q - zeroPoint is taken
    // without overflow (2^31 here, not -2^31).
    VTContext ctx = recogContext(VT_Uint8, {}, 3, {}, 0.5f);
    ctx.setKVInteger("dequantize", 1);
    VTensor t({3}, (char*)bytes, VT_Uint8, true);
    t.setParams({1e-9f, INT32_MIN});
    auto r = resultWith(std::move(t));
    VTPostFaceRecog().process(ctx, *r);
    for (int i = 0; i < 3; ++i) EXPECT_GT((*r->features)[0].data<float>()[i], 0.5f) << i;
}

TEST(ModelVerify, FeatureDatabaseMustBeFloat) {
    VTContext ctx = recogContext(VT_Float32, kRows, 3, {}, 0.5f);
    EXPECT_EQ(verifyFeature(ctx), 0);
    unsigned char bytes[6] = {0};
    ctx.getPostPConfig().database.features.create({1, 2, 3, 1}, (char*)bytes, VT_Uint8, true);
    vttest::LogCapture log;
    EXPECT_EQ(verifyFeature(ctx), -4);
    EXPECT_TRUE(log.contains("Feature database type error! VT_Uint8 rows, VT_Float32 expected."));
    // An empty enrolment database is compared by its feature length.
    VTContext empty = recogContext(VT_Float32, {}, 3, {}, 0.5f);
    EXPECT_EQ(verifyFeature(empty), 0);
    VTContext wrong = recogContext(VT_Float32, {}, 4, {}, 0.5f);
    wrong.setModelInfo([] {
        ModelInfo m;
        m.outputsSize = 1;
        m.outputsInfo.emplace_back(std::vector<int>{3}, VT_Float32, false);
        return m;
    }());
    EXPECT_EQ(verifyFeature(wrong), -4);
    EXPECT_TRUE(log.contains("Feature size error! Embedding_size(3) != feature_size(4)."));
}

TEST(PostAggFaceInfo, KeepsIdentifiedFacesOnce) {
    VTContext ctx;
    VTResult r(0, 0.0, "CV_FaceReg2");
    r.detects = std::make_shared<std::vector<DetectData>>(3);
    r.kpts = std::make_shared<std::vector<KPTData>>(3);
    r.features = std::make_shared<std::vector<VTensor>>();
    for (int i = 0; i < 3; ++i) {
        (*r.detects)[i].bbox = {(float)i, 0, (float)i + 10, 10};
        (*r.kpts)[i].kpts.assign(10, (float)i);
        r.features->push_back(tensorOf({(float)i, 1}));
    }
    r.classifies = std::make_shared<std::vector<ClassifyData>>();
    r.classifies->emplace_back("anna", 0.8f);
    r.classifies->emplace_back("-1", 0.4f);
    r.classifies->emplace_back("ben", 0.7f);
    VTPostAggFaceInfo::getInstance()->process(ctx, r);
    ASSERT_TRUE(r.aggInfo && r.aggInfo->faceInfo);
    const faces_info_t& info = *r.aggInfo->faceInfo;
    EXPECT_EQ(info.faceCount, 3);
    ASSERT_EQ(info.faces.size(), 2u);
    EXPECT_EQ(info.faces[0].faceId, "anna");
    EXPECT_EQ(info.faces[1].faceId, "ben");
    EXPECT_FLOAT_EQ(info.faces[1].faceScore, 0.7f);
    EXPECT_EQ(info.faces[1].det.bbox[0], 2.0f);
    EXPECT_EQ(info.faces[1].landmarks.kpts[0], 2.0f);
    EXPECT_EQ(info.faces[1].emb.data<float>()[0], 2.0f);
    EXPECT_NE(info.faces[1].emb.data<float>(), (*r.features)[2].data<float>());  // a clone
    EXPECT_EQ(info.encode(), "{\"face_count\":3,\"faces\":[{\"face_id\":\"anna\",\"face_score\":0.800000},"
                             "{\"face_id\":\"ben\",\"face_score\":0.700000}]}");

    // Aggregated once: a second call, even with more faces, changes nothing.
    r.classifies->at(1).label = "carl";
    VTPostAggFaceInfo().process(ctx, r);
    EXPECT_EQ(r.aggInfo->faceInfo->faces.size(), 2u);

    // Fewer classifications than detections: the rest has no identity.
    VTResult partial(0, 0.0, "CV_FaceReg2");
    partial.detects = std::make_shared<std::vector<DetectData>>(2);
    partial.classifies = std::make_shared<std::vector<ClassifyData>>(1, ClassifyData("anna", 0.9f));
    VTPostAggFaceInfo::getInstance()->process(ctx, partial);
    EXPECT_EQ(partial.aggInfo->faceInfo->faceCount, 2);
    EXPECT_EQ(partial.aggInfo->faceInfo->faces.size(), 1u);

    // No detections: the aggregated information exists, without faces.
    VTResult empty(0, 0.0, "CV_FaceReg2");
    VTPostAggFaceInfo::getInstance()->process(ctx, empty);
    ASSERT_TRUE(empty.aggInfo);
    EXPECT_FALSE(empty.aggInfo->faceInfo);
}

TEST(PostChain, FaceProcessorsAreRegistered) {
    VTPostChain chain;
    chain.addProcessors({"VTPostFaceRecog", "VTPostAggFaceInfo"});
    ASSERT_EQ(chain.getChain().size(), 2u);
    EXPECT_EQ(chain.getChain()[0]->name(), "VTPostFaceRecog");
    EXPECT_EQ(chain.getChain()[1]->name(), "VTPostAggFaceInfo");
}
