#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTHumanPoseImpl.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTImageFile.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"
#include "tflite_model_builder.h"

using namespace Vantrel;
using namespace vtlite_test;

namespace {

struct Candidate {
    float ymin, xmin, ymax, xmax;
    int cls;
    float score;
};

// A detector with fixed outputs (boxes, classes, scores, count): the image
// input only enters through a product with zero, so nothing is folded away.
std::string fixedDetector(const std::vector<Candidate>& cands) {
    const int n = std::max<int>(1, (int)cands.size());
    std::vector<float> boxes((size_t)n * 4, 0.0f), classes((size_t)n, 0.0f), scores((size_t)n, 0.0f);
    for (size_t i = 0; i < cands.size(); ++i) {
        boxes[4 * i] = cands[i].ymin;
        boxes[4 * i + 1] = cands[i].xmin;
        boxes[4 * i + 2] = cands[i].ymax;
        boxes[4 * i + 3] = cands[i].xmax;
        classes[i] = (float)cands[i].cls;
        scores[i] = cands[i].score;
    }
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 3}, {}, std::string(), "image");
    int mean = m.tensor(kTfLiteFloat32, {1});
    m.op(kMean, {x, m.ints({1, 2, 3})}, {mean}, reducerOptions(false));
    int zero = m.tensor(kTfLiteFloat32, {1});
    m.op(kMul, {mean, m.floats({1}, {0.0f})}, {zero});
    auto fixed = [&](std::vector<int> shape, const std::vector<float>& v) {
        int out = m.tensor(kTfLiteFloat32, shape);
        m.op(kAdd, {m.floats(shape, v), zero}, {out}, addOptions());
        return out;
    };
    int ob = fixed({1, n, 4}, boxes), oc = fixed({1, n}, classes), os = fixed({1, n}, scores),
        on = fixed({1}, {(float)cands.size()});
    m.inputs({x});
    m.outputs({ob, oc, os, on});
    return m.finish();
}

// Keypoint model: the crop, resized to H x W, is its own heatmaps (one joint
// per colour channel), given joint by joint as [1, H, W, 3], and the argmax
// of every plane as [1, 3]: the graph the shared pose model is adapted to.
std::string channelKeypoints(int H, int W) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, H, W, 3}, {}, std::string(), "image");
    int planar = m.tensor(kTfLiteFloat32, {1, 3, H, W});
    m.op(kTranspose, {x, m.ints({0, 3, 1, 2})}, {planar});
    int heatmaps = m.tensor(kTfLiteFloat32, {1, H, W, 3}, {}, std::string(), "heatmaps");
    m.op(kReshape, {planar, m.ints({1, H, W, 3})}, {heatmaps});
    int flat = m.tensor(kTfLiteFloat32, {1, 3, H * W});
    m.op(kReshape, {planar, m.ints({1, 3, H * W})}, {flat});
    int idx = m.tensor(kTfLiteInt32, {1, 3}, {}, std::string(), "argmax");
    m.op(kArgMax, {flat, m.scalar(2)}, {idx});
    m.inputs({x});
    m.outputs({heatmaps, idx});
    return m.finish();
}

constexpr int kHeatH = 32, kHeatW = 24;

class PoseTest : public ::testing::Test {
protected:
    std::string pack(const std::string& fileName, const std::string& plain) {
        PackedModel p;
        EXPECT_EQ(packModel(plain, randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(fileName), p.cipher);
        return "\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size);
    }
    // Detector task 0 and keypoint task 1; `kv` is the keypoint task's list.
    void config(const std::string& business, const std::vector<Candidate>& cands, const std::string& kv,
                const std::string& detectChain = "[\"VTPostDetect\"]", bool keypointModel = true,
                const std::string& keypointChain = "[\"VTPostKeyPoint\"]") {
        const std::string det = pack(business + "_det.bin", fixedDetector(cands));
        std::string kpt;
        if (keypointModel) {
            kpt = pack(business + "_kpt.bin", channelKeypoints(kHeatH, kHeatW));
        } else {
            vttest::writeFile(dir_.file(business + "_kpt.bin"), std::string(32, 'x'));
            kpt = "\"md5\":\"00000000000000000000000000000000\",\"secret\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"size\":32";
        }
        const std::string json =
            "{\"business\":\"" + business + "\",\"factory_sign\":\"CV_HumanPose\",\"modelTasks\":["
            "{\"engine\":1,\"tech\":\"Detection\",\"ordinal\":0,\"model_name\":\"" + business +
            "_det.bin\",\"model_version\":\"d1\"," + det +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,2,2,3],\"transform\":{\"normType\":2}},"
            "\"postprocess\":{\"chain\":" + detectChain +
            ",\"content\":{\"database\":{\"labels\":[\"person\",\"Person\",\"kite\"],\"threshold\":0.5}}}},"
            "{\"engine\":1,\"tech\":\"KeyPoint\",\"ordinal\":1,\"model_name\":\"" + business +
            "_kpt.bin\",\"model_version\":\"k1\"," + kpt + ",\"kv_interger\":" + kv +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1," + std::to_string(kHeatH) + "," +
            std::to_string(kHeatW) + ",3],\"transform\":{\"normType\":2}},"
            "\"postprocess\":{\"chain\":" + keypointChain + "}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(business + ".bin"), bin);
    }
    static std::string kv(int joints, int minBox) {
        std::string s = "[";
        if (joints != INT_MIN) s += "{\"key\":\"joint_num\",\"value\":" + std::to_string(joints) + "}";
        if (minBox != INT_MIN)
            s += std::string(s.size() > 1 ? "," : "") + "{\"key\":\"min_box_len\",\"value\":" + std::to_string(minBox) + "}";
        return s + "]";
    }

    vttest::TempDir dir_;
};

// A 300x200 black frame with a red cone centred at (49.5, 69.5), inside
// the first person's crop.
struct Frame {
    Frame() : mat(200, 300, VT_Uint8C3, true) {
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 300; ++x) {
                const double d = std::hypot(x - 49.5, y - 69.5);
                mat.at<unsigned char>(y, x)[0] = (unsigned char)std::max(0.0, 255 - 16 * d);
            }
    }
    VTMat mat;
};

// Boxes in pixels of the 300x200 frame, normalised for the detector. The
// edges used here come back exactly as float products (x / 300 * 300).
Candidate pixels(float x1, float y1, float x2, float y2, int cls, float score) {
    return Candidate{y1 / 200, x1 / 300, y2 / 200, x2 / 300, cls, score};
}

const std::vector<Candidate> kCandidates{
    pixels(30, 20, 90, 180, 0, 0.9f),    // person: processed
    pixels(100, 20, 160, 180, 1, 0.9f),  // "Person": another label
    pixels(170, 20, 230, 180, 2, 0.95f), // kite
    pixels(240, 20, 288, 68, 0, 0.8f),   // person 49 x 49: below min_box_len 50
    pixels(240, 100, 289, 148, 0, 0.5f), // person 50 x 49, score equal to the threshold: processed
};

}  // namespace

TEST(HumanPose, CropBoxIsThreeByFourAroundThePerson) {
    struct Case {
        float x1, y1, x2, y2, w, h;
    };
    const Case cases[] = {{0, 0, 60, 200, 172.5f, 230.0f}, {0, 0, 200, 100, 230.0f, 306.6667f}};
    for (const Case& c : cases) {
        float x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
        VTHumanPoseImpl::getKPTCropSize(x1, y1, x2, y2, 0, 0, 1.15f);
        EXPECT_NEAR(x2 - x1, c.w, 1e-3);
        EXPECT_NEAR(y2 - y1, c.h, 1e-3);
        EXPECT_NEAR((x1 + x2) / 2, (c.x1 + c.x2) / 2, 1e-4);
        EXPECT_NEAR((y1 + y2) / 2, (c.y1 + c.y2) / 2, 1e-4);
    }
}

TEST_F(PoseTest, PersonsThroughBothModels) {
    config("pose", kCandidates, kv(3, 50));
    Frame frame;
    VTHumanPoseImpl business(dir_.path(), "pose");
    std::unique_ptr<VTResult> r = business.predict(frame.mat);
    EXPECT_EQ(r->kind, "CV_HumanPose");
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->dks);
    ASSERT_EQ(r->dks->size(), 2u);
    const DKData& p = r->dks->at(0);
    EXPECT_FLOAT_EQ(p.score, 0.9f);
    ASSERT_EQ(p.bbox.size(), 4u);
    EXPECT_NEAR(p.bbox[0], 30, 1e-3);
    EXPECT_NEAR(p.bbox[3], 180, 1e-3);
    // Box 61 x 161: half sizes 30 and 80 -> 60 x 80 halves x 1.15 around
    // (60, 100): edges -9, 8, 129, 192 -> -8 (toward zero), 8, 129, 192.
    EXPECT_EQ(p.center, (std::vector<float>{60.5f, 100.0f}));
    EXPECT_EQ(p.scale, (std::vector<float>{138.0f, 185.0f}));
    ASSERT_EQ(p.kpts.size(), 6u);
    ASSERT_EQ(p.kptsScores.size(), 3u);
    // Joint 0 (the red channel) at the cone, in frame pixels, within about a
    // heatmap pixel (5.75 frame pixels). The crop leaves the frame on the
    // left, where it is filled with 114: the maximum of the black channels.
    EXPECT_NEAR(p.kpts[0], 49.5f, 6.0f);
    EXPECT_NEAR(p.kpts[1], 69.5f, 6.0f);
    EXPECT_GT(p.kptsScores[0], 100.0f);
    EXPECT_EQ(p.kptsScores[1], 114.0f);
    EXPECT_LT(p.kpts[2], 0.0f);  // in that filled strip
    EXPECT_FLOAT_EQ(r->dks->at(1).score, 0.5f);

    const std::string text = r->encode(0);
    EXPECT_TRUE(vttest::isValidJson(text)) << text;
    EXPECT_NE(text.find("\"m\":\"pose_det,pose_kpt\",\"m_v\":\"d1,k1\""), std::string::npos) << text;
    EXPECT_NE(text.find(",\"poses\":[{\"bbox\":[30.0000,20.0000,90.0000,180.0000],\"bbox_scores\":0.900000,\"kpts\":["),
              std::string::npos)
        << text;

    // Through a multitask object, under the business's name.
    VTMultitaskImpl mt(dir_.path(), {"pose"});
    std::string all = mt.predict(frame.mat, 1);
    EXPECT_TRUE(vttest::isValidJson(all)) << all;
    EXPECT_NE(all.find("\"pose\":{\"e_c\":0"), std::string::npos) << all;
}

TEST_F(PoseTest, HostileBoxesFarOutOrInsideOut) {
    // The detection stage clamps only one corner per side, so a model can hand
    // out boxes whose crop edges are valid integers while their sums are not.
    // x1 = 3e9, x2 = 0: a 3:4 crop 257 pixels wide around x = 1.5e9, wholly
    // outside the frame; its centre is still 1.5e9.
    config("far", {{0.1f, 1e7f, 0.9f, 0.0f, 0, 0.9f}}, kv(3, 50));
    // Both spans negative, which only a missing "min_box_len" lets through:
    // the edges fit an int, their differences do not. Skipped.
    config("insideout", {{0.0f, 0.0f, -9.5e6f, -5e6f, 0, 0.9f}}, kv(3, INT_MIN));
    Frame frame;
    VTHumanPoseImpl far(dir_.path(), "far");
    std::unique_ptr<VTResult> r = far.predict(frame.mat);
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->dks);
    ASSERT_EQ(r->dks->size(), 1u);
    const DKData& p = r->dks->at(0);
    EXPECT_EQ(p.center, (std::vector<float>{1.5e9f, 100.0f}));
    EXPECT_EQ(p.scale, (std::vector<float>{257.0f, 185.0f}));
    ASSERT_EQ(p.kptsScores.size(), 3u);
    EXPECT_EQ(p.kptsScores[0], 114.0f);  // the crop is all fill

    vttest::LogCapture log;
    VTHumanPoseImpl insideOut(dir_.path(), "insideout");
    r = insideOut.predict(frame.mat);
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->dks);
    EXPECT_TRUE(r->dks->empty());
    EXPECT_EQ(log.count("Person crop error!"), 1);
}

TEST_F(PoseTest, NothingToDoIsNoError) {
    // Persons that all fail the filters: an empty pose list, the keypoint
    // model loaded all the same. No detection at all: no pose list.
    config("filtered", {kCandidates[1], kCandidates[3]}, kv(3, 50));
    config("empty", {}, kv(3, 50));
    Frame frame;
    VTHumanPoseImpl filtered(dir_.path(), "filtered");
    std::unique_ptr<VTResult> r = filtered.predict(frame.mat);
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->dks);
    EXPECT_TRUE(r->dks->empty());
    EXPECT_NE(r->encode(0).find("\"poses\":[]"), std::string::npos);
    VTHumanPoseImpl empty(dir_.path(), "empty");
    r = empty.predict(frame.mat);
    EXPECT_EQ(r->code, 0);
    EXPECT_FALSE(r->dks);
}

TEST_F(PoseTest, FailuresAndTheirCodes) {
    Frame frame;
    struct Case {
        const char* name;
        std::vector<Candidate> cands;
        std::string kv;
        std::string chain;
        bool keypointModel;
        std::string keypointChain;
        int first;             // code of the first frame
        int later;             // code of the next frame
        size_t poses;          // persons in the first frame's list
        std::vector<const char*> messages;
    };
    const std::string kpt = "[\"VTPostKeyPoint\"]";
    const std::vector<Case> cases = {
        {"no detection list", kCandidates, kv(3, 50), "[]", true, kpt, -16, -16, 0, {"Detector result erorr! lack element!"}},
        {"keypoint model unreadable", kCandidates, kv(3, 50), "[\"VTPostDetect\"]", false, kpt, -6, -6, 0,
         {"Load person keypoint detect model error!!", "lazy load error!", "VTHumanPoseImpl init error!"}},
        {"joint_num missing", kCandidates, kv(INT_MIN, 50), "[\"VTPostDetect\"]", true, kpt, -4, -4, 1,
         {"error joint_num(-2147483648)", "Human Keypoints size error!", "VTHumanPoseImpl init error!"}},
        {"joint_num other than the model's", kCandidates, kv(2, 50), "[\"VTPostDetect\"]", true, kpt, -4, -4, 1,
         {"Human Keypoints size error!", "VTHumanPoseImpl init error!"}},
        // joint_num 0 sets the status at the load; the frame itself runs, and
        // its persons, without keypoints, hold the 0 joints asked for.
        {"joint_num 0, no keypoints", kCandidates, kv(0, 50), "[\"VTPostDetect\"]", true, "[]", 0, -3, 2,
         {"error joint_num(0)", "VTHumanPoseImpl init error!"}},
        {"joint_num 0, keypoints", kCandidates, kv(0, 50), "[\"VTPostDetect\"]", true, kpt, -4, -4, 1,
         {"error joint_num(0)", "Human Keypoints size error!"}},
        {"min_box_len missing", kCandidates, kv(3, INT_MIN), "[\"VTPostDetect\"]", true, kpt, 0, -3, 3,
         {"error min_box_len(-2147483648)", "VTHumanPoseImpl init error!"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(k++);
        config(name, c.cands, c.kv, c.chain, c.keypointModel, c.keypointChain);
        vttest::LogCapture log;
        VTHumanPoseImpl business(dir_.path(), name);
        std::unique_ptr<VTResult> r = business.predict(frame.mat);
        EXPECT_EQ(r->code, c.first);
        EXPECT_EQ(r->dks ? r->dks->size() : 0u, c.poses);
        std::unique_ptr<VTResult> again = business.predict(frame.mat);
        EXPECT_EQ(again->code, c.later);
        EXPECT_EQ(again->encode(0).rfind("{\"e_c\":" + std::to_string(c.later) + ",", 0), 0u);
        for (const char* m : c.messages) EXPECT_GE(log.count(m), 1) << m;
    }

    // A detector that does not load: every frame answers with its code.
    config("broken", kCandidates, kv(3, 50));
    vttest::writeFile(dir_.file("broken_det.bin"), std::string(64, 'x'));
    vttest::LogCapture log;
    VTHumanPoseImpl broken(dir_.path(), "broken");
    std::unique_ptr<VTResult> r = broken.predict(frame.mat);
    EXPECT_LT(r->code, 0);
    EXPECT_EQ(r->time, 0.0);
    EXPECT_EQ(log.count("Load detect model error!!"), 1);
    EXPECT_EQ(log.count("VTHumanPoseImpl init error!"), 1);
}

// ---- the shared models on a photo -----------------------------------------

TEST(HumanPoseRealModels, JointsOfTheSquattingPerson) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set missing";
    const std::string adapted = VANTREL_POSE_MODEL;
    ASSERT_FALSE(vttest::readFile(adapted).empty()) << "the build generates " << adapted;
    vttest::TempDir dir;
    auto packed = [&](const std::string& source, const std::string& name) {
        PackedModel p;
        EXPECT_EQ(packModel(vttest::readFile(source), randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir.file(name), p.cipher);
        return "\"model_name\":\"" + name + "\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
               "\",\"size\":" + std::to_string(p.size);
    };
    std::vector<std::string> labels;
    unsigned n = 0;
    ASSERT_TRUE(readFileLines(vttest::sharedModel("onnx/coco_classes.txt"), &labels, &n));
    labels.resize(n);
    std::string lj;
    for (const auto& l : labels) lj += (lj.empty() ? "\"" : ",\"") + l + "\"";
    const std::string json =
        "{\"business\":\"pose\",\"factory_sign\":\"CV_HumanPose\",\"modelTasks\":["
        "{\"engine\":2,\"tech\":\"Detection\",\"ordinal\":0," + packed(vttest::sharedModel("onnx/yolox_nano.onnx"), "yolox.bin") +
        ",\"kv_interger\":[{\"key\":\"nms_thresh\",\"value\":45},{\"key\":\"conf_thresh\",\"value\":30}],"
        "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,3,416,416],\"transform\":{\"normType\":2,"
        "\"padType\":1,\"padValue\":114,\"colorSpace\":\"BGR\"}},\"postprocess\":{\"chain\":[\"VTPostDetect2\"],"
        "\"content\":{\"head_type\":\"YOLOX\",\"database\":{\"threshold\":0.5,\"labels\":[" + lj + "]}}}},"
        "{\"engine\":1,\"tech\":\"KeyPoint\",\"ordinal\":1," + packed(adapted, "hourglass.bin") +
        ",\"kv_interger\":[{\"key\":\"joint_num\",\"value\":14},{\"key\":\"min_box_len\",\"value\":32}],"
        "\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,192,192,3],\"transform\":{\"normType\":2,"
        "\"colorSpace\":\"BGR\"}},\"postprocess\":{\"chain\":[\"VTPostKeyPoint\"]}}]}";
    const std::string bin = vttest::configFromJson(json);
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir.file("pose.bin"), bin);

    cv::Mat rgb;
    std::string error;
    ASSERT_TRUE(vttools::loadImage(vttest::sharedModel("images/squat.bmp"), rgb, error)) << error;
    VTMat frame;
    vttools::borrowFrame(rgb, frame);
    VTHumanPoseImpl business(dir.path(), "pose");
    std::unique_ptr<VTResult> r = business.predict(frame);
    ASSERT_EQ(r->code, 0);
    ASSERT_TRUE(r->dks);
    ASSERT_EQ(r->dks->size(), 1u);
    const DKData& p = r->dks->at(0);
    ASSERT_EQ(p.kpts.size(), 28u);
    ASSERT_EQ(p.kptsScores.size(), 14u);
    // Joints in the order top, neck, left shoulder, elbow, wrist, right
    // shoulder, elbow, wrist, left hip, knee, ankle, right hip, knee, ankle,
    // as read off the drawn frame: the top of the head, the hands clasped in
    // front of the chest, the knees forward, the ankles above the shoes.
    const float expected[14][2] = {{269, 148}, {247, 235}, {204, 248}, {267, 318}, {308, 259}, {272, 257}, {353, 305},
                                   {331, 253}, {135, 401}, {201, 408}, {167, 541}, {215, 387}, {296, 404}, {258, 502}};
    for (int j = 0; j < 14; ++j) {
        EXPECT_NEAR(p.kpts[2 * (size_t)j], expected[j][0], 10.0f) << "joint " << j;
        EXPECT_NEAR(p.kpts[2 * (size_t)j + 1], expected[j][1], 10.0f) << "joint " << j;
        EXPECT_GT(p.kptsScores[(size_t)j], 0.15f) << "joint " << j;
        EXPECT_LT(p.kptsScores[(size_t)j], 0.7f) << "joint " << j;
        // Inside the person box.
        EXPECT_GE(p.kpts[2 * (size_t)j], p.bbox[0] - 5);
        EXPECT_LE(p.kpts[2 * (size_t)j], p.bbox[2] + 5);
        EXPECT_GE(p.kpts[2 * (size_t)j + 1], p.bbox[1] - 5);
        EXPECT_LE(p.kpts[2 * (size_t)j + 1], p.bbox[3] + 5);
    }
    EXPECT_NE(r->encode(0).find("\"m\":\"yolox,hourglass\""), std::string::npos);
}

TEST_F(PoseTest, FramesFromTwoThreads) {
    config("shared", kCandidates, kv(3, 50));
    Frame frame;
    VTHumanPoseImpl business(dir_.path(), "shared");
    std::vector<std::string> texts[2];
    auto run = [&](int t) {
        for (int i = 0; i < 4; ++i) texts[t].push_back(business.predict(frame.mat)->encode(0));
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    // Identical frames give identical poses whatever the interleaving.
    const std::string poses = texts[0][0].substr(texts[0][0].find("\"poses\""));
    for (const auto& list : texts)
        for (const auto& t : list) {
            EXPECT_EQ(t.rfind("{\"e_c\":0,", 0), 0u);
            EXPECT_EQ(t.substr(t.find("\"poses\"")), poses);
        }
}

// Two handles on one cached business: the first runs frames, whose lazy
// keypoint load sets the status under the business's lock, while the second
// lists the status, which reads it without that lock.
TEST_F(PoseTest, StatusReadWhileAnotherHandleRunsTheFirstFrames) {
    struct Case {
        const char* name;
        std::string kv;
        bool keypointModel;
        int end;              // status the first frame leaves, and every frame's code
        std::set<int> legal;  // values the status passes through
        const char* message;  // logged once, by the one lazy load
    };
    const std::vector<Case> cases = {
        {"statusrace_unreadable", kv(3, 50), false, -6, {0, -6}, "Load person keypoint detect model error!!"},
        // The load leaves -3 (no joint_num), the first keypoint run then -4.
        {"statusrace_nojoints", kv(INT_MIN, 50), true, -4, {0, -3, -4}, "error joint_num(-2147483648)"},
    };
    Frame frame;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.name, kCandidates, c.kv, "[\"VTPostDetect\"]", c.keypointModel);
        vttest::LogCapture log;
        VTMultitaskImpl runner(dir_.path(), {c.name}), watcher(dir_.path(), {c.name});
        std::vector<BusinessStatus_t> before = watcher.businessStatus();
        ASSERT_EQ(before.size(), 1u);
        EXPECT_TRUE(before[0].built);
        EXPECT_EQ(before[0].code, 0);

        std::atomic<bool> reading{false}, done{false};
        std::vector<int> codes;
        std::set<int> seen;
        std::thread frames([&] {
            while (!reading) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) {
                MultitaskResult_t r = runner.run(frame.mat);
                codes.push_back(r.results.size() == 1 && r.results[0].second ? r.results[0].second->code : 99);
            }
            done = true;
        });
        std::thread status([&] {
            while (!done) {
                for (const BusinessStatus_t& s : watcher.businessStatus()) seen.insert(s.code);
                reading = true;
            }
        });
        frames.join();
        status.join();

        EXPECT_EQ(codes, std::vector<int>(3, c.end));
        // The watcher ran no frame: it sees the runner's business.
        std::vector<BusinessStatus_t> after = watcher.businessStatus();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].code, c.end);
        EXPECT_EQ(runner.businessStatus()[0].code, c.end);
        EXPECT_EQ(seen.count(0), 1u);  // read before the first frame
        for (int v : seen) EXPECT_EQ(c.legal.count(v), 1u) << "status " << v;
        EXPECT_EQ(log.count(c.message), 1);
    }
}
