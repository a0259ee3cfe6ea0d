/*
 * Checks how a multitask handle loads several named businesses, runs them on one frame, merges
 * their answers into one JSON text and shares live instances through a process-wide cache. A
 * configurable fake business is registered during static initialisation; each fixture test writes
 * configuration files into its own temporary directory, builds handles over those names and
 * compares the text, status or spam verdict. Prediction counters and the business cache outlive a
 * single test, so tests use unique names and compare counts with a value read beforehand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTBSAbstract.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"

using namespace Vantrel;

namespace {

// Test-only business under the unassigned sign 5. Its configuration's named
// integers say what it reports: "label" (a number, 0 = normal), "spam",
// "level" (action level), "faces" (number of faces in its face information).
std::mutex g_countMtx;
// Counts predictions per business name across all instances. Nothing resets it, so a test has to
// take a baseline first; g_countMtx guards every access.
std::map<std::string, int> g_predictions;

class FakeBusiness : public VTBSAbstract {
public:
    FakeBusiness(const std::string& name, const VTConfigManager& manager) : name_(name) {
        VTContext ctx;
        // Index 0 matches the single modelTasks entry that fake() writes; a key absent from it
        // falls back to 0, meaning normal, not spam, no faces.
        manager.updateContext(0, ctx);
        label_ = ctx.getKVInteger("label", 0);
        spam_ = ctx.getKVInteger("spam", 0) != 0;
        level_ = ctx.getKVInteger("level", 0);
        faces_ = ctx.getKVInteger("faces", 0);
    }
    // Builds the result purely from the configured numbers, so expected texts can be worked out by
    // hand. With label 7 and faces 2 it gives labelSet {"7"}, one labels entry with score 0.5, and
    // a face count of 2.
    std::unique_ptr<VTResult> predict(const VTMat& image) override {
        // Serialises calls on this instance, which several handles may share. The counter needs
        // its own lock because different instances write to the same map.
        std::lock_guard<std::mutex> lock(mtx_);
        {
            std::lock_guard<std::mutex> c(g_countMtx);
            ++g_predictions[name_];
        }
        std::unique_ptr<VTResult> r(new VTResult(0, 0.0, "Classification"));
        r->aggInfo = std::make_shared<AggInfo>();
        std::string label = std::to_string(label_);
        r->aggInfo->labelSet.insert(label);
        // Label 0 goes into labelSet but gets no labels entry, which is why a normal frame encodes
        // as label "0" with an empty labels array.
        if (label_ != 0) r->aggInfo->labels.emplace_back(label, 0.5f, level_);
        r->aggInfo->spamInfo.isSpam = spam_;
        if (spam_) r->aggInfo->spamInfo.spamLabel = label;
        r->aggInfo->spamInfo.action = getActionWithLevel(level_);
        // With zero faces faceInfo stays null, so readers must test the pointer before using the
        // count.
        if (faces_) {
            r->aggInfo->faceInfo.reset(new faces_info_t);
            r->aggInfo->faceInfo->faceCount = faces_;
        }
        // A pixel read makes concurrent misuse of the frame visible to TSan.
        r->time = image.empty() ? 0.0 : (double)(image.data[0] & 0);
        return r;
    }

private:
    std::string name_;
    int label_, level_, faces_;
    bool spam_;
    std::mutex mtx_;
};

class FakeBusinessCreator : public BusinessFactory::Creator {
public:
    // Returns a freshly allocated object on each call, so any sharing between handles comes from
    // the cache and not from here.
    VTBSAbstract* onCreate(const std::string& name, const VTConfigManager& manager) const override {
        return new FakeBusiness(name, manager);
    }
};

const int kFakeSign = 5;
// The initialiser runs the registration before main, so the sign is known when the first test
// builds a handle. The flag lets a test assert that it was accepted.
const bool g_fakeRegistered = BusinessFactory::addCreator(kFakeSign, new FakeBusinessCreator);

int predictions(const std::string& name) {
    std::lock_guard<std::mutex> c(g_countMtx);
    // Indexing inserts 0 for a name not seen yet, so a baseline can be read before the first
    // prediction.
    return g_predictions[name];
}

// Replaces the measured time with T so that whole texts can be compared. Only a successful answer
// starting with this exact field order matches; an error text comes back unchanged.
std::string withoutTime(const std::string& text) {
    return std::regex_replace(text, std::regex("^\\{\"e_c\":0,\"v\":\"3.2.5\",\"time\":[0-9.]+,"),
                              "{\"e_c\":0,\"v\":\"3.2.5\",\"time\":T,");
}

class MultitaskTest : public ::testing::Test {
protected:
    // Writes a configuration of the fake business with the given integers.
    void fake(const std::string& name, int label, int spam = 0, int level = 0, int faces = 0, int sign = kFakeSign) {
        std::string json = "{\"business\":\"" + name + "\",\"factory_sign\":" + std::to_string(sign) +
                           ",\"modelTasks\":[{\"kv_interger\":[{\"key\":\"label\",\"value\":" + std::to_string(label) +
                           "},{\"key\":\"spam\",\"value\":" + std::to_string(spam) +
                           "},{\"key\":\"level\",\"value\":" + std::to_string(level) +
                           "},{\"key\":\"faces\",\"value\":" + std::to_string(faces) + "}]}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir_.file(name + ".bin"), bin);
    }
    // Business names are unique per test so that the process-wide cache does
    // not hand one test's business to another.
    std::string name(const std::string& base) {
        return base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    vttest::TempDir dir_;
    // Holds 2 x 2 pixels of 3 bytes, 12 in total. The frame points into this array, so both live
    // and die with the fixture.
    unsigned char px_[12] = {0};
    VTMat frame_{2, 2, VT_Uint8C3, px_, false};
};

}  // namespace

TEST_F(MultitaskTest, FailedBusinessMembers) {
    ASSERT_TRUE(g_fakeRegistered);
    std::string a = name("a"), missing = name("missing");
    fake(a, 0);
    // No file exists for the second name. One failed business does not make the handle unhealthy:
    // the overall code stays 0 and the failure shows only in that business's own member.
    VTMultitaskImpl mt(dir_.path(), {a, missing});
    EXPECT_EQ(mt.statusCode(), 0);
    const std::string info = "\"image_info\":{\"label\":\"0\",\"labels\":[],\"spam_info\":{\"is_spam\":0,\"action\":\"None\"}}";
    EXPECT_EQ(withoutTime(mt.predict(frame_, 1)), "{\"e_c\":0,\"v\":\"3.2.5\",\"time\":T," + info + ",\"" + a +
                                                      "\":{\"e_c\":0,\"time\":0.000},\"" + missing +
                                                      "\": {\"e_c\":-1,\"time\":0.000}}");
    EXPECT_EQ(withoutTime(mt.predict(frame_, 0)), "{\"e_c\":0,\"v\":\"3.2.5\",\"time\":T," + info + "}");
    // Flags 2 lists the businesses too; face detail alone does not.
    EXPECT_NE(mt.predict(frame_, 2).find("\"" + a + "\":"), std::string::npos);
    EXPECT_EQ(mt.predict(frame_, 4).find("\"" + a + "\":"), std::string::npos);

    // Even with no business built, the overall code is 0 and the merged label is the normal "0".
    VTMultitaskImpl onlyMissing(dir_.path(), {missing});
    EXPECT_EQ(withoutTime(onlyMissing.predict(frame_, 1)),
              "{\"e_c\":0,\"v\":\"3.2.5\",\"time\":T," + info + ",\"" + missing + "\": {\"e_c\":-1,\"time\":0.000}}");
}

TEST_F(MultitaskTest, BusinessStatusListsBuiltAndFailedBusinesses) {
    std::string a = name("a"), similar = name("similar"), missing = name("missing"), unfinished = name("unfinished");
    fake(a, 0);
    // A similarity business without a block list is built but not ready.
    std::string bin = vttest::configFromJson("{\"business\":\"s\",\"factory_sign\":\"CV_Similar\",\"modelTasks\":"
                                             "[{\"tech\":\"NoDeepModel\"}]}");
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir_.file(similar + ".bin"), bin);
    bin = vttest::configFromJson("{\"business\":\"u\",\"factory_sign\":\"CV_FaceAlign\"}");
    vttest::writeFile(dir_.file(unfinished + ".bin"), bin);
    // The mixed order is deliberate: built businesses are reported first and failed ones after
    // them, each group in list order. So {missing, a, unfinished, similar} comes back as a,
    // similar, missing, unfinished.
    VTMultitaskImpl mt(dir_.path(), {missing, a, unfinished, similar});
    std::vector<BusinessStatus_t> status = mt.businessStatus();
    ASSERT_EQ(status.size(), 4u);
    auto is = [](const BusinessStatus_t& s, const std::string& n, int code, bool built) {
        return s.name == n && s.code == code && s.built == built;
    };
    EXPECT_TRUE(is(status[0], a, 0, true));
    EXPECT_TRUE(is(status[1], similar, -2, true));
    EXPECT_TRUE(is(status[2], missing, -1, false));
    // For a sign that has no creator the code is the sign itself, here 17.
    EXPECT_TRUE(is(status[3], unfinished, 17, false));
}

TEST_F(MultitaskTest, EmptyListIsUnhealthy) {
    VTMultitaskImpl mt(std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(mt.statusCode(), -5);
    // The flags make no difference when the handle is unhealthy: the error text is the same for
    // all of them.
    for (unsigned flags : {0u, 1u, 2u, 4u}) EXPECT_EQ(mt.predict(frame_, flags), "{\"e_c\":-5,\"time\":0.000,\"v\":\"3.2.5\"}");
    vttest::LogCapture log;
    // False here does not mean a clean frame, since no business was asked; the log line is what
    // tells the two apart.
    EXPECT_FALSE(mt.isSpam(frame_));
    EXPECT_TRUE(log.contains("Instance init error!"));
    MultitaskResult_t r = mt.run(frame_);
    EXPECT_TRUE(r.results.empty());
    AggInfo agg;
    EXPECT_TRUE(vttest::isValidJson(mt.encodeMultiTaskResult(r, agg, 1)));
}

TEST_F(MultitaskTest, MergesLabelsActionsAndFaces) {
    std::string normal = name("normal"), seven = name("seven"), warn = name("warn"), block = name("block"),
                exempt = name("exempt");
    fake(normal, 0);
    fake(seven, 7, 0, 0, 2);
    fake(warn, 8, 1, 1, 3);
    fake(block, 9, 1, 2);
    fake(exempt, 10, 0, 3);

    // Expected outcome of each list. Labels are joined in text order, so 10 comes before 9, and
    // "0" vanishes once another label is present. The highest action level wins: Block (2) beats
    // Warn (1), and Exempt (3) beats Block. The spam label comes from the first spam business in
    // list order, and the faces from the first business that has any, so seven then warn gives 2,
    // not 3 or 5.
    struct Case {
        std::vector<std::string> names;
        std::string label, action, spamLabel;
        int faces;
    } cases[] = {
        {{normal, normal}, "0", "None", "", 0},
        {{normal, seven}, "7", "None", "", 2},
        {{warn, block}, "8,9", "Block", "8", 3},
        {{block, warn}, "8,9", "Block", "9", 3},
        {{block, exempt}, "10,9", "Exempt", "9", 0},
        {{seven, warn}, "7,8", "Warn", "8", 2},
    };
    for (const auto& c : cases) {
        VTMultitaskImpl mt(dir_.path(), c.names);
        MultitaskResult_t r = mt.run(frame_);
        AggInfo agg;
        // Encoding is also what fills agg, so the checks on it must come after this call.
        std::string text = mt.encodeMultiTaskResult(r, agg, 1);
        EXPECT_TRUE(vttest::isValidJson(text)) << text;
        EXPECT_NE(text.find("\"label\":\"" + c.label + "\""), std::string::npos) << text;
        EXPECT_EQ(agg.spamInfo.action, c.action) << text;
        EXPECT_EQ(agg.spamInfo.spamLabel, c.spamLabel) << text;
        EXPECT_EQ(agg.faceInfo ? agg.faceInfo->faceCount : 0, c.faces) << text;
        // The face information moved out of the business result that gave it.
        if (c.faces) {
            EXPECT_NE(text.find("\"face_info\":{\"face_count\":" + std::to_string(c.faces)), std::string::npos);
        }
    }
}

TEST_F(MultitaskTest, SpamVerdictStopsAtFirstSpam) {
    std::string clean = name("clean"), spam = name("spam");
    fake(clean, 3);
    fake(spam, 4, 1, 3);  // spam whatever the action, even "Exempt"
    // The clean business comes first and gives no spam verdict, so both must run once.
    VTMultitaskImpl second(dir_.path(), {clean, spam});
    int cleanBefore = predictions(clean), spamBefore = predictions(spam);
    EXPECT_TRUE(second.isSpam(frame_));
    EXPECT_EQ(predictions(clean), cleanBefore + 1);
    EXPECT_EQ(predictions(spam), spamBefore + 1);

    VTMultitaskImpl first(dir_.path(), {spam, clean});
    // Read again because the handle above has already raised the count; now the spam business
    // leads and the clean one must not run.
    cleanBefore = predictions(clean);
    EXPECT_TRUE(first.isSpam(frame_));
    EXPECT_EQ(predictions(clean), cleanBefore);

    VTMultitaskImpl none(dir_.path(), {clean});
    EXPECT_FALSE(none.isSpam(frame_));
}

TEST_F(MultitaskTest, CacheSharesLiveBusinessesByName) {
    std::string x = name("X");
    fake(x, 1);
    vttest::TempDir other;  // the second list names another directory: still shared
    VTConfigManager manager(dir_.path(), x);
    std::shared_ptr<VTBSAbstract> first = BusinessCache::getBusiness(x, manager, kFakeSign);
    ASSERT_TRUE(first);
    VTConfigManager otherManager(other.path(), x);
    // Neither the empty directory nor the unknown sign 99 matters while an instance of that name
    // is alive, because the lookup goes by name.
    EXPECT_EQ(BusinessCache::getBusiness(x, otherManager, 99).get(), first.get());
    // Drops the last reference, so the next lookup has to build the business anew from its
    // configuration.
    first.reset();
    std::shared_ptr<VTBSAbstract> rebuilt = BusinessCache::getBusiness(x, manager, kFakeSign);
    ASSERT_TRUE(rebuilt);
    std::weak_ptr<VTBSAbstract> weak = rebuilt;
    EXPECT_EQ(BusinessCache::getBusiness(x, manager, kFakeSign).get(), rebuilt.get());
    rebuilt.reset();
    // Expiry proves that the cache holds no owning reference: a business dies with its last user.
    EXPECT_TRUE(weak.expired());
}

TEST_F(MultitaskTest, SignsWithoutCreator) {
    for (int sign : {17, 2}) {
        std::string n = name("sign" + std::to_string(sign));
        fake(n, 0, 0, 0, 0, sign);
        vttest::LogCapture log;
        VTMultitaskImpl mt(dir_.path(), {n});
        EXPECT_TRUE(log.contains(std::to_string(sign) + " get creator error"));
        EXPECT_TRUE(log.contains("sign " + std::to_string(sign) + " has no creator! business = " + n + "."));
        EXPECT_NE(mt.predict(frame_, 1).find("\"" + n + "\": {\"e_c\":" + std::to_string(sign) + ",\"time\":0.000}"),
                  std::string::npos);
    }
    // A name with quotes cannot break the text.
    std::string quoted = "q\"uote";
    VTMultitaskImpl mt(dir_.path(), {quoted});
    EXPECT_TRUE(vttest::isValidJson(mt.predict(frame_, 1)));
}

TEST(BusinessFactoryTest, DuplicateSignKeepsFirstCreator) {
    BusinessFactory::Creator* first = BusinessFactory::getCreator(kFakeSign);
    ASSERT_NE(first, nullptr);
    // Lives on the stack, so the factory must not keep its address after refusing it.
    FakeBusinessCreator second;
    vttest::LogCapture log;
    EXPECT_FALSE(BusinessFactory::addCreator(kFakeSign, &second));
    EXPECT_TRUE(log.contains("5 type has be added"));
    EXPECT_EQ(BusinessFactory::getCreator(kFakeSign), first);
    EXPECT_TRUE(BusinessCache::bussinessRegisted);
}

TEST_F(MultitaskTest, ConcurrentHandlesShareABusiness) {
    std::string shared = name("shared"), own = name("own");
    fake(shared, 6, 1, 2);
    fake(own, 0);
    const int kThreads = 6, kFrames = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Built before the threads start and kept until they are joined, so the shared business stays
    // alive and the threads' own handles, using the same name, get that very instance.
    std::unique_ptr<VTMultitaskImpl> common(new VTMultitaskImpl(dir_.path(), {shared, own}));
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads run;
        // the rest is captured by reference and must outlast the join.
        threads.emplace_back([&, t] {
            // Half the threads use their own handle, half share one.
            std::unique_ptr<VTMultitaskImpl> mine;
            if (t % 2) mine.reset(new VTMultitaskImpl(dir_.path(), {shared}));
            VTMultitaskImpl& mt = mine ? *mine : *common;
            for (int i = 0; i < kFrames; ++i) {
                std::string text = mt.predict(frame_, 1);
                // Both kinds of handle must show label 6: the common one also runs a normal
                // business, whose "0" is dropped in the merge.
                if (!vttest::isValidJson(text) || text.find("\"label\":\"6\"") == std::string::npos) ++bad;
                if (!mt.isSpam(frame_)) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Covers 6 threads x 40 frames x 2 checks, 480 in all, read only after every thread has
    // finished.
    EXPECT_EQ(bad.load(), 0);
}
