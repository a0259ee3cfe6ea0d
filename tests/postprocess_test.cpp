/*
 * Drives the post-processing steps directly on contexts and results built by hand, with no model
 * loaded. The steps communicate through the result: raw tensors arrive as its outputs,
 * classification turns them into a label with scores, label elevation replaces that label, and
 * aggregation derives spam information from it. The context supplies the error code and the label
 * tables. The last test turns to the checks that compare a model's declared outputs with that
 * configuration.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "VTFramework/VTPostProcessor.h"
#include "VTTechniques/VTModelVerify.h"
#include "VTTechniques/VTPost/VTPostAggInfo.h"
#include "VTTechniques/VTPost/VTPostClassify.h"
#include "VTTechniques/VTPost/VTPostLabelElevate.h"
#include "VTTechniques/VTPost/VTPostThreshold.h"

using namespace Vantrel;

namespace {
// Gives a one-dimensional tensor with as many elements as the vector. Callers pass temporaries and
// read the tensor later, so it must not depend on the vector's storage.
VTensor floats(const std::vector<float>& v) {
    return VTensor({(int)v.size()}, (char*)v.data(), VT_Float32, true);
}

// A ready context whose label list names `n` classes "c0".."c<n-1>".
VTContext readyContext(size_t n) {
    VTContext ctx;
    // Code 0 is what lets the classification step run: a nonzero code is copied into the result
    // and processing stops there. `n` = 0 leaves the label list empty, enough for steps that do
    // not look names up in it.
    ctx.setErrorCode(0);
    for (size_t i = 0; i < n; ++i) ctx.getPostPConfig().database.labels.push_back("c" + std::to_string(i));
    return ctx;
}

std::unique_ptr<VTResult> withOutput(VTensor t) {
    std::unique_ptr<VTResult> r(new VTResult(0, 0.0, "Classification"));
    r->outputs = std::make_shared<std::vector<VTensor>>();
    r->outputs->push_back(std::move(t));
    return r;
}
}  // namespace

TEST(PostChain, BuildsLinksByNameAndSkipsUnknown) {
    EXPECT_TRUE(VTPostChain::postprocessorsRegisted);
    vttest::LogCapture log;
    VTPostChain chain;
    chain.addProcessors({"VTPostClassify", "VTPostThreshold", "VTPostNone", "", "VTPostLabelElevate", "VTPostAggInfo"});
    ASSERT_EQ(chain.getChain().size(), 4u);
    EXPECT_EQ(chain.getChain()[0]->name(), "VTPostClassify");
    EXPECT_EQ(chain.getChain()[1]->name(), "VTPostThreshold");
    EXPECT_EQ(chain.getChain()[2]->name(), "VTPostLabelElevate");
    EXPECT_EQ(chain.getChain()[3]->name(), "VTPostAggInfo");
    EXPECT_EQ(log.count("VTPostNone get creator error"), 1);
    EXPECT_EQ(log.count(" get creator error"), 2);  // the empty name too

    VTPostChain other;
    other.addProcessor("VTPostClassify");
    // Chains do not share links: the same name yields a separate object in these two.
    EXPECT_NE(other.getChain()[0].get(), chain.getChain()[0].get());
    EXPECT_FALSE(VTPostProcessorFactory::addCreator("VTPostClassify", nullptr));
}

TEST(PostClassify, TopAndScoreTable) {
    struct Case {
        VTensor t;
        int index;
        float score;
    };
    // In the first row 0.7 stands at positions 1 and 2 and the first wins, so equal scores do not
    // move the top. In the last row no score exceeds zero: the expected answer is class 0 with
    // 0.0, as from a search that starts there and moves only to a strictly greater value.
    std::vector<Case> cases;
    cases.push_back({floats({0.1f, 0.7f, 0.7f, 0.2f}), 1, 0.7f});
    unsigned char bytes[3] = {0, 255, 128};
    cases.push_back({VTensor({3}, (char*)bytes, VT_Uint8, true), 1, 1.0f});
    cases.push_back({floats({-1.0f, 0.0f, -0.5f}), 0, 0.0f});
    for (auto& c : cases) {
        // The label count is read from the tensor before the next line moves it away; after the
        // move its size could not be relied on.
        VTContext ctx = readyContext(c.t.size());
        auto rPtr = withOutput(std::move(c.t));
        VTResult& r = *rPtr;
        VTPostClassify().process(ctx, r);
        ASSERT_TRUE(r.classify);
        EXPECT_EQ(r.classify->label, "c" + std::to_string(c.index));
        EXPECT_FLOAT_EQ(r.classify->score, c.score);
        ASSERT_EQ(r.classify->scores.size(), ctx.getPostpConfig().database.labels.size());
        EXPECT_EQ(r.classify->scores[2].first, "c2");
    }
    unsigned char b[3] = {0, 255, 128};
    auto r8Ptr = withOutput(VTensor({3}, (char*)b, VT_Uint8, true));
    VTResult& r8 = *r8Ptr;
    VTContext ctx = readyContext(3);
    VTPostClassify().process(ctx, r8);
    // Compared exactly, not approximately: the byte has to be multiplied by this float factor,
    // giving about 0.502, and another way of scaling could differ in the last bit.
    EXPECT_EQ(r8.classify->scores[2].second, 128.0f * 0.0039215689f);
}

TEST(PostClassify, ErrorsLeaveTheResult) {
    vttest::LogCapture log;
    VTContext failed;
    failed.setErrorCode(-6);
    auto rPtr = withOutput(floats({1.0f}));
    VTResult& r = *rPtr;
    VTPostClassify().process(failed, r);
    EXPECT_EQ(r.code, -6);
    EXPECT_TRUE(log.contains("ErrorCode = -6!"));

    VTContext ctx = readyContext(2);
    VTResult empty(0, 0.0, "Classification");
    VTPostClassify().process(ctx, empty);
    EXPECT_FALSE(empty.classify);
    EXPECT_TRUE(log.contains("Classify result error! no output tensors! ErrorCode = 0"));

    // A label list shorter than the scores is never indexed past its end.
    auto widePtr = withOutput(floats({0.1f, 0.2f, 0.9f}));
    // Three scores against two labels, with the top score at index 2: looking up its name would
    // read beyond the list.
    VTResult& wide = *widePtr;
    VTPostClassify().process(ctx, wide);
    EXPECT_FALSE(wide.classify);
    EXPECT_TRUE(log.contains("Classify labels error!"));
}

TEST(PostThreshold, WindowsAndAliases) {
    std::multimap<std::string, ThresholdConfig> r;
    // The window is closed below and open above: 0.5 and 0.79 become "M", while 0.8 and 0.4 keep
    // "L". "K" has no rule and stays as it is.
    r.emplace("L", ThresholdConfig("L", "M", 0.5f, 0.8f));
    VTPostThreshold th;
    struct Case {
        std::string label;
        float score;
        std::string expect;
    } cases[] = {{"L", 0.5f, "M"}, {"L", 0.79f, "M"}, {"L", 0.8f, "L"}, {"L", 0.4f, "L"}, {"K", 0.6f, "K"}};
    for (const auto& c : cases) {
        ClassifyData item(c.label, c.score);
        th.thresholdMulti(r, item);
        EXPECT_EQ(item.label, c.expect) << c.label << " " << c.score;
        EXPECT_FLOAT_EQ(item.score, c.score);
    }
    r.emplace("all", ThresholdConfig("all", "A", 0.0f, 1.0f));
    ClassifyData other("K", 0.6f);
    th.thresholdMulti(r, other);
    EXPECT_EQ(other.label, "A");
    // Several windows under one label: the first that holds wins.
    r.emplace("L", ThresholdConfig("L", "N", 0.0f, 1.0f));
    // 0.1 misses the first "L" window and meets the second. A multimap keeps equal keys in
    // insertion order, which makes "first" well defined. The "all" rule would hold too, yet the
    // label's own rule decides.
    ClassifyData low("L", 0.1f);
    th.thresholdMulti(r, low);
    EXPECT_EQ(low.label, "N");

    std::multimap<std::string, ThresholdConfig> w;
    // With the third argument above the fourth, the gap between them is rejected: 0.3 and 0.5
    // fail, while 0.2, 0.9 and 0.95 pass, so both ends count as passing.
    w.emplace("x", ThresholdConfig("x", "", 0.9f, 0.2f));
    for (float s : {0.5f, 0.3f}) EXPECT_FALSE(th.withThresholds(w, "x", s)) << s;
    for (float s : {0.2f, 0.9f, 0.95f}) EXPECT_TRUE(th.withThresholds(w, "x", s)) << s;
    std::multimap<std::string, ThresholdConfig> pass;
    // In ascending order the pair filters nothing, and neither does an empty rule map.
    pass.emplace("x", ThresholdConfig("x", "", 0.2f, 0.9f));
    for (float s : {0.0f, 0.5f, 1.0f}) EXPECT_TRUE(th.withThresholds(pass, "x", s));
    EXPECT_TRUE(th.withThresholds({}, "x", 0.5f));
}

TEST(PostLabelElevate, RulesAndVerdict) {
    VTContext ctx = readyContext(0);
    VTPostLabelElevate el;
    {
        auto rPtr = withOutput(floats(std::vector<float>(124, 0.0f)));
        VTResult& r = *rPtr;
        r.classify = std::make_shared<ClassifyData>("x", 0.5f);
        el.process(ctx, r);
        EXPECT_EQ(r.classify->label, "0");
        EXPECT_FLOAT_EQ(r.classify->score, 0.0f);
        EXPECT_EQ(r.aggInfo->labelSet, std::set<std::string>{"0"});
        EXPECT_FALSE(r.aggInfo->spamInfo.isSpam);
    }
    {
        std::vector<float> s(124, 0.0f);
        // s[16] beats s[17], which gives the ending 1-12-31; in the next block s[17] is the larger
        // and the ending is 1-12-32. The score stays 0.0 because none of the positions set here
        // counts as a top position.
        s[32] = 0.75f;
        s[16] = 0.5f;
        s[17] = 0.1f;
        auto rPtr = withOutput(floats(s));
        VTResult& r = *rPtr;
        el.process(ctx, r);  // no classification yet: one is created
        ASSERT_TRUE(r.classify);
        EXPECT_EQ(r.classify->label, "1-12-33,1-12-31");
        EXPECT_FLOAT_EQ(r.classify->score, 0.0f);
        EXPECT_TRUE(r.aggInfo->spamInfo.isSpam);
        EXPECT_EQ(r.aggInfo->spamInfo.action, "Block");
        ASSERT_EQ(r.aggInfo->labels.size(), 1u);
        EXPECT_EQ(r.aggInfo->labels[0].level, 2);
        EXPECT_EQ(r.aggInfo->labelSet, std::set<std::string>{"1-12-33,1-12-31"});
    }
    {
        std::vector<float> s(124, 0.0f);
        s[4] = 0.9f;  // the float nearest 0.9 is below the double 0.9
        EXPECT_TRUE(el.elevateLabels(s.data()).empty());
        s[4] = 0.95f;
        s[120] = 0.6f;
        s[17] = 0.5f;
        EXPECT_EQ(el.elevateLabels(s.data()), (std::vector<std::string>{"leg5", "nottrueman"}));
        auto rPtr = withOutput(floats(s));
        VTResult& r = *rPtr;
        el.process(ctx, r);
        EXPECT_EQ(r.classify->label, "1-12-33,1-12-32");
        EXPECT_FLOAT_EQ(r.classify->score, 0.95f);  // s[4] and s[120] are top positions
    }
    {
        // Too few scores: nothing changes, one error line.
        vttest::LogCapture log;
        // Scores of 1.0 throughout, so it is the length check that has to keep the rules from
        // firing; elevateLabels gets a bare pointer and cannot check the length itself.
        auto rPtr = withOutput(floats(std::vector<float>(50, 1.0f)));
        VTResult& r = *rPtr;
        el.process(ctx, r);
        EXPECT_FALSE(r.classify);
        EXPECT_FALSE(r.aggInfo);
        EXPECT_EQ(log.count("Label elevation needs 124 float scores"), 1);
    }
}

TEST(PostAggInfo, LabelsAndSpam) {
    VTContext ctx = readyContext(0);
    // Spam depends on the label being listed here, whatever its action: "ok" is listed as Exempt
    // and still counts as spam, with level 3. An unlisted label gets a record at level 0, while
    // "0" gets none.
    ctx.getPostPConfig().spam_labels = {{"bad", "Warn"}, {"ok", "Exempt"}};
    struct Case {
        std::string label;
        bool spam;
        std::string action;
        size_t records;
        int level;
    } cases[] = {{"0", false, "None", 0, 0}, {"bad", true, "Warn", 1, 1}, {"ok", true, "Exempt", 1, 3},
                 {"other", false, "None", 1, 0}};
    for (const auto& c : cases) {
        VTResult r(0, 0.0, "Classification");
        r.classify = std::make_shared<ClassifyData>(c.label, 0.9f);
        VTPostAggInfo::getInstance().process(ctx, r);
        ASSERT_TRUE(r.aggInfo);
        EXPECT_EQ(r.aggInfo->labelSet, std::set<std::string>{c.label});
        EXPECT_EQ(r.aggInfo->spamInfo.isSpam, c.spam) << c.label;
        EXPECT_EQ(r.aggInfo->spamInfo.action, c.action) << c.label;
        ASSERT_EQ(r.aggInfo->labels.size(), c.records) << c.label;
        if (c.records) {
            EXPECT_EQ(r.aggInfo->labels[0].level, c.level);
        }
    }
    VTResult bare(0, 0.0, "");
    VTPostAggInfo().process(ctx, bare);
    ASSERT_TRUE(bare.aggInfo);
    EXPECT_TRUE(bare.aggInfo->labelSet.empty());
    VTResult warn(0, 0.0, "");
    warn.classify = std::make_shared<ClassifyData>("bad", 0.9f);
    VTPostAggInfo().process(ctx, warn);
    EXPECT_EQ(warn.aggInfo->spamInfo.encode(), "{\"is_spam\":1,\"spam_label\":\"bad\",\"action\":\"Warn\"}");
}

TEST(ModelVerify, ChecksByTechnique) {
    auto info = [](std::vector<std::vector<int>> shapes, std::vector<VDataType> types) {
        ModelInfo m;
        m.outputsSize = (int)shapes.size();
        for (size_t i = 0; i < shapes.size(); ++i) m.outputsInfo.emplace_back(shapes[i], types[i], false);
        return m;
    };
    // A technique without a check yields null, so a caller must test the pointer before calling
    // through it.
    EXPECT_EQ(verifyFuncMap("KeyPoint"), nullptr);
    EXPECT_EQ(verifyFuncMap("NoDeepModel"), nullptr);
    ASSERT_NE(verifyFuncMap("Detection"), nullptr);

    VTContext ctx;
    // No labels are configured: the check succeeds and fills in the numbers "0" to "999", one per
    // output value.
    ctx.setModelInfo(info({{1000}}, {VT_Float32}));
    EXPECT_EQ(verifyFuncMap("Classification")(ctx), 0);
    ASSERT_EQ(ctx.getPostpConfig().database.labels.size(), 1000u);
    EXPECT_EQ(ctx.getPostpConfig().database.labels[999], "999");

    vttest::LogCapture log;
    VTContext short_;
    short_.getPostPConfig().database.labels.assign(999, "x");
    short_.setModelInfo(info({{1000}}, {VT_Float32}));
    EXPECT_EQ(verifyClassify(short_), -4);
    EXPECT_TRUE(log.contains("Classify labels error!"));
    VTContext two;
    two.setModelInfo(info({{3}, {3}}, {VT_Float32, VT_Float32}));
    EXPECT_EQ(verifyClassify(two), -3);
    EXPECT_TRUE(log.contains("Classify model outputs(tensor) size is not 1! value = 2"));

    VTContext dk;
    // Five outputs are needed, and the order of types matters: uint8 is accepted in last place and
    // refused in second, though the mix of types is the same. Four outputs fail on the count.
    dk.setModelInfo(info({{1}, {1}, {1}, {1}, {1}}, {VT_Float32, VT_Float32, VT_Float32, VT_Float32, VT_Uint8}));
    EXPECT_EQ(verifyDKUnion(dk), 0);
    dk.setModelInfo(info({{1}, {1}, {1}, {1}}, {VT_Float32, VT_Float32, VT_Float32, VT_Float32}));
    EXPECT_EQ(verifyDKUnion(dk), -3);
    dk.setModelInfo(info({{1}, {1}, {1}, {1}, {1}}, {VT_Float32, VT_Uint8, VT_Float32, VT_Float32, VT_Float32}));
    EXPECT_EQ(verifyDKUnion(dk), -3);

    VTContext feat;
    feat.setModelInfo(info({{512}}, {VT_Float32}));
    EXPECT_EQ(verifyFeature(feat), 0);
    // Two features of 128 values against a model that delivers 512: the third dimension is the one
    // compared. With no features loaded, as just above, there is nothing to compare and the check
    // passes.
    feat.getPostPConfig().database.features.create({1, 2, 128, 1}, VT_Float32, true);
    EXPECT_EQ(verifyFeature(feat), -4);
    EXPECT_TRUE(log.contains("Feature size error! Embedding_size(512) != feature_size(128)."));
    feat.setModelInfo(info({{128}}, {VT_Float32}));
    EXPECT_EQ(verifyFeature(feat), 0);
}
