// The face businesses with small models of the model builder: detectors whose
// outputs are fixed tensors, a recognition model whose embedding is the mean
// colour of the aligned face, and classifiers with fixed scores.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <rapidjson/document.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTFace/VTFaceCommon.h"
#include "VTFace/VTFaceRecogImpl.h"
#include "VTFace/VTFaceRecogImpl3.h"
#include "VTFace/VTMirelFaceImpl.h"
#include "VTFace/VTRecommend.h"
#include "VTFace/VTRevidazImpl.h"
#include "VTPack.h"
#include "tflite_model_builder.h"

using namespace Vantrel;
using namespace vtlite_test;

namespace {

// A float image input [1, side, side, 3] and outputs that are the given
// constants (each computed as constant + 0 x the input's mean, so that the
// runtime does not fold them).
std::string fixedOutputsModel(int side, const std::vector<std::pair<std::vector<int>, std::vector<float>>>& outputs) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, side, side, 3}, {}, std::string(), "image");
    int mean = m.tensor(kTfLiteFloat32, {1});
    m.op(kMean, {x, m.ints({1, 2, 3})}, {mean}, reducerOptions(false));
    int zero = m.tensor(kTfLiteFloat32, {1});
    m.op(kMul, {mean, m.floats({1}, {0.0f})}, {zero});
    std::vector<int> outs;
    for (const auto& o : outputs) {
        int y = m.tensor(kTfLiteFloat32, o.first);
        m.op(kAdd, {zero, m.floats(o.first, o.second)}, {y});
        outs.push_back(y);
    }
    m.inputs({x});
    m.outputs(outs);
    return m.finish();
}

struct Face {
    std::vector<float> box;    // ymin, xmin, ymax, xmax, fractions of the longer frame side
    float score;
    float cls;
    std::vector<float> marks;  // landmark values as the model gives them ((y, x) pairs)
};

// A detector whose graph ends in a detection stage: boxes, classes, scores,
// count and, with `landmarks`, one block of landmark values per face.
std::string detectorModel(const std::vector<Face>& faces, bool landmarks = true) {
    const int n = (int)faces.size() ? (int)faces.size() : 1;
    std::vector<float> boxes((size_t)n * 4, 0.0f), classes((size_t)n, 0.0f), scores((size_t)n, 0.0f), marks;
    const size_t block = faces.empty() ? 10 : faces[0].marks.size();
    marks.assign((size_t)n * block, 0.0f);
    for (size_t i = 0; i < faces.size(); ++i) {
        std::copy(faces[i].box.begin(), faces[i].box.end(), boxes.begin() + (long)(i * 4));
        classes[i] = faces[i].cls;
        scores[i] = faces[i].score;
        std::copy(faces[i].marks.begin(), faces[i].marks.end(), marks.begin() + (long)(i * block));
    }
    std::vector<std::pair<std::vector<int>, std::vector<float>>> outs = {
        {{1, n, 4}, boxes}, {{1, n}, classes}, {{1, n}, scores}, {{1}, {(float)faces.size()}}};
    if (landmarks) outs.push_back({{1, n, (int)block}, marks});
    return fixedOutputsModel(4, outs);
}

// Embedding = mean colour of the 112x112 input (an average over the whole face).
std::string meanColourModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 112, 112, 3}, {}, std::string(), "face");
    int pooled = m.tensor(kTfLiteFloat32, {1, 1, 1, 3});
    int emb = m.tensor(kTfLiteFloat32, {1, 3}, {}, std::string(), "embedding");
    m.op(kAveragePool2D, {x}, {pooled}, poolOptions(1, 112, 112, 112));
    m.op(kReshape, {pooled, m.ints({1, 3})}, {emb});
    m.inputs({x});
    m.outputs({emb});
    return m.finish();
}

// Recognition that fails on blue faces: the embedding is the row of a
// two-row table (red, green) picked by the strongest channel of the mean
// colour, so a blue face's index 2 lies past the table and the invocation
// fails.
std::string failsOnBlueModel() {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 112, 112, 3}, {}, std::string(), "face");
    int pooled = m.tensor(kTfLiteFloat32, {1, 1, 1, 3});
    m.op(kAveragePool2D, {x}, {pooled}, poolOptions(1, 112, 112, 112));
    int mean = m.tensor(kTfLiteFloat32, {1, 3});
    m.op(kReshape, {pooled, m.ints({1, 3})}, {mean});
    int strongest = m.tensor(kTfLiteInt32, {1});
    m.op(kArgMax, {mean, m.scalar(1)}, {strongest});
    int emb = m.tensor(kTfLiteFloat32, {1, 3}, {}, std::string(), "embedding");
    m.op(kGather, {m.floats({2, 3}, {220, 30, 30, 30, 220, 30}), strongest}, {emb});
    m.inputs({x});
    m.outputs({emb});
    return m.finish();
}

// Landmarks of the template in a frame, as the detector gives them:
// (y, x) pairs, fractions of the longer side, moved by (dx, dy) pixels.
std::vector<float> templateMarks(float side, float dx = 0, float dy = 0) {
    const std::vector<float>& t = faceTemplate();
    std::vector<float> v;
    for (int k = 0; k < 5; ++k) {
        v.push_back((t[2 * k + 1] + dy) / side);
        v.push_back((t[2 * k] + dx) / side);
    }
    return v;
}

std::string floatBytes(const std::vector<float>& v) {
    std::string s;
    for (float f : v) {
        unsigned char b[4];
        std::memcpy(b, &f, 4);
        for (int i = 0; i < 4; ++i) s += (s.empty() ? "" : ",") + std::to_string((unsigned)b[i]);
    }
    return s;
}

// An image of `w` x `h` RGB pixels of colour `bg`, with rectangles painted.
struct Frame {
    Frame(int w, int h, cv::Scalar bg) : px(h, w, CV_8UC3, bg), image(h, w, VT_Uint8C3, px.data, false) {}
    Frame& paint(int x, int y, int w, int h, cv::Scalar c) {
        px(cv::Rect(x, y, w, h)).setTo(c);
        return *this;
    }
    cv::Mat px;
    VTMat image;
};

const cv::Scalar kRed(220, 30, 30), kBlue(30, 30, 220), kGreen(30, 220, 30), kGray(128, 128, 128);

class FaceBusinessTest : public ::testing::Test {
protected:
    // Enciphers a model into the directory; returns the task members.
    std::string model(const std::string& file, const std::string& plain) {
        PackedModel p;
        EXPECT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(file), p.cipher);
        return "\"model_name\":\"" + file + "\",\"model_version\":\"2\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" +
               p.secret + "\",\"size\":" + std::to_string(p.size);
    }
    static std::string prep(int side, int padType) {
        return ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1," + std::to_string(side) + "," +
               std::to_string(side) + ",3],\"transform\":{\"normType\":2,\"padType\":" + std::to_string(padType) + "}}";
    }
    // A model task; `post` is the "postprocess" object, `extra` more members.
    static std::string task(int ordinal, const std::string& modelMembers, const std::string& tech, int side,
                            const std::string& post, const std::string& extra = "", int padType = 1) {
        return "{\"engine\":1,\"ordinal\":" + std::to_string(ordinal) + ",\"tech\":\"" + tech + "\"," + modelMembers +
               prep(side, padType) + ",\"postprocess\":" + post + extra + "}";
    }
    void business(const std::string& name, const std::string& sign, const std::vector<std::string>& tasks,
                  const std::string& subBusiness = "") {
        std::string json = "{\"business\":\"" + name + "\",\"factory_sign\":\"" + sign + "\"";
        if (!subBusiness.empty()) json += ",\"sub_business\":[\"" + subBusiness + "\"]";
        json += ",\"modelTasks\":[";
        for (size_t i = 0; i < tasks.size(); ++i) json += (i ? "," : "") + tasks[i];
        json += "]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(name + ".bin"), bin);
    }

    // The face detector task (ordinal 0) over the given faces.
    std::string detectTask(const std::vector<Face>& faces, const std::string& extra = "", bool landmarks = true) {
        return task(0, model("det" + std::to_string(detectors_++) + ".tflite", detectorModel(faces, landmarks)),
                    "Detection",
                    4, "{\"chain\":[\"VTPostFaceDetect\"],\"content\":{\"database\":{\"threshold\":0.3}}}", extra);
    }
    // The recognition task: database rows (3 values each) with labels.
    std::string recogTask(int ordinal, const std::vector<std::vector<float>>& rows,
                          const std::vector<std::string>& labels, const std::string& spam = "",
                          const std::string& file = "recog.tflite", const std::string& plain = meanColourModel()) {
        // Rows are unit embeddings, like the ones the recognition enrols.
        std::vector<float> flat;
        for (const auto& r : rows) {
            const float n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            for (float v : r) flat.push_back(v / n);
        }
        std::string lj;
        for (const auto& l : labels) lj += (lj.empty() ? "\"" : ",\"") + l + "\"";
        std::string chain = spam.empty() ? "[\"VTPostFaceRecog\"]" : "[\"VTPostFaceRecog\",\"VTPostAggInfo\"]";
        std::string post = "{\"chain\":" + chain + ",\"content\":{\"database\":{\"type\":1,\"size\":" +
                           std::to_string(rows.size()) + ",\"feature_size\":3,\"threshold\":0.9,\"labels\":[" + lj +
                           "],\"data\":[" + floatBytes(flat) + "]}" + spam + "}}";
        return task(ordinal, model(file, plain), "RawInference", 112, post, "", 0);
    }

    static rapidjson::Document parse(const std::string& text) {
        rapidjson::Document d;
        d.Parse(text.c_str());
        EXPECT_FALSE(d.HasParseError()) << text;
        return d;
    }

    vttest::TempDir dir_;
    int detectors_ = 0;  // numbers the detector files of a test
    int models_ = 0;     // numbers the other model files of a test
};

}  // namespace

TEST_F(FaceBusinessTest, FacesAreAlignedEmbeddedAndMatched) {
    // Frame 224 x 160: face one exactly on the template (red square at the
    // top left), face two 112 pixels to the right (blue square).
    const float side = 224;
    business("faces", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(side)},
                          {{0, 0.5f, 0.5f, 1.0f}, 0.8f, 0, templateMarks(side, 112)}}),
              recogTask(1, {{220, 30, 30}, {30, 220, 30}}, {"ruby", "jade"})});
    Frame f(224, 160, kGray);
    f.paint(0, 0, 112, 112, kRed).paint(112, 0, 112, 112, kBlue);
    VTFaceRecogImpl face(dir_.path(), "faces");
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(r->kind, "CV_FaceReg2");
    ASSERT_TRUE(r->classifies && r->features && r->kpts);
    ASSERT_EQ(r->classifies->size(), 2u);
    EXPECT_EQ((*r->classifies)[0].label, "ruby");
    EXPECT_GT((*r->classifies)[0].score, 0.999f);
    EXPECT_EQ((*r->classifies)[1].label, "-1");  // blue is not enrolled

    // Landmarks in frame pixels (fractions times the longer side).
    EXPECT_NEAR((*r->kpts)[1].kpts[0], faceTemplate()[0] + 112, 1e-3);
    EXPECT_NEAR((*r->kpts)[0].kpts[9], faceTemplate()[9], 1e-3);
    // The top classification is the first recognised face.
    ASSERT_TRUE(r->classify);
    EXPECT_EQ(r->classify->label, "ruby");
    // Aggregated faces: the unknown face is counted, not listed.
    ASSERT_TRUE(r->aggInfo && r->aggInfo->faceInfo);
    EXPECT_EQ(r->aggInfo->faceInfo->faceCount, 2);
    ASSERT_EQ(r->aggInfo->faceInfo->faces.size(), 1u);
    EXPECT_EQ(r->aggInfo->faceInfo->faces[0].faceId, "ruby");
    EXPECT_EQ(r->aggInfo->faceInfo->faces[0].emb.size(), 3u);

    // The JSON items: two faces, the embedding of each, and the model list.
    rapidjson::Document d = parse(r->encodeWithAggInfo(0));
    ASSERT_TRUE(d["faces"].IsArray());
    ASSERT_EQ(d["faces"].Size(), 2u);
    EXPECT_STREQ(d["faces"][0]["face_id"].GetString(), "ruby");
    EXPECT_STREQ(d["faces"][1]["face_id"].GetString(), "-1");
    EXPECT_EQ(d["faces"][0]["kpts"].Size(), 10u);
    EXPECT_EQ(d["faces"][0]["emb"].Size(), 3u);
    EXPECT_DOUBLE_EQ(d["faces"][1]["bbox"][0].GetDouble(), 112.0);
    EXPECT_STREQ(d["m"].GetString(), "det0,recog");
    EXPECT_EQ(d["image_info"]["face_info"]["face_count"].GetInt(), 2);
    // Face detail adds the box score and the match score.
    rapidjson::Document detail = parse(r->encode(4));
    EXPECT_NEAR(detail["faces"][0]["bbox_score"].GetDouble(), 0.9, 1e-6);
    EXPECT_GT(detail["faces"][0]["score"].GetDouble(), 0.999);

    // Through a multitask handle the faces reach "image_info".
    VTMultitaskImpl mt(dir_.path(), {"faces"});
    rapidjson::Document top = parse(mt.predict(f.image, 1));
    EXPECT_EQ(top["image_info"]["face_info"]["face_count"].GetInt(), 2);
    EXPECT_STREQ(top["image_info"]["face_info"]["faces"][0]["face_id"].GetString(), "ruby");
    EXPECT_EQ(top["faces"]["faces"].Size(), 2u);
}

TEST_F(FaceBusinessTest, LandmarksScaleWithTheLongerSide) {
    // A 1280 x 720 frame: the landmarks are multiplied by 1280.
    business("wide", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.1f, 0.1f}, 0.9f, 0, {0.05f, 0.01f, 0.05f, 0.02f, 0.06f, 0.015f, 0.07f, 0.011f,
                                                         0.07f, 0.019f}}}),
              recogTask(1, {{220, 30, 30}}, {"ruby"})});
    Frame f(1280, 720, kGray);
    VTFaceRecogImpl face(dir_.path(), "wide");
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    ASSERT_EQ(r->code, 0);
    ASSERT_EQ(r->kpts->size(), 1u);
    const std::vector<float>& k = (*r->kpts)[0].kpts;
    EXPECT_FLOAT_EQ(k[0], 0.01f * 1280);  // x of the first point
    EXPECT_FLOAT_EQ(k[1], 0.05f * 1280);  // its y, also by the longer side
    EXPECT_FLOAT_EQ(k[9], 0.07f * 1280);
}

TEST_F(FaceBusinessTest, RecognitionModelLoadsOnTheFirstFace) {
    // The recognition model file is missing: frames without faces never need
    // it; the first face fails the lazy load, which then sticks.
    business("noface", "CV_FaceReg2",
             {detectTask({}), task(1, "\"model_name\":\"missing.tflite\",\"size\":10", "RawInference", 112,
                                   "{\"chain\":[\"VTPostFaceRecog\"]}", "", 0)});
    business("oneface", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}),
              task(1, "\"model_name\":\"missing.tflite\",\"size\":10", "RawInference", 112,
                   "{\"chain\":[\"VTPostFaceRecog\"]}", "", 0)});
    Frame f(224, 160, kRed);
    VTFaceRecogImpl none(dir_.path(), "noface");
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<VTResult> r = none.faceRecognition(f.image);
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->detects->size(), 0u);
        EXPECT_FALSE(r->aggInfo->faceInfo);
    }
    vttest::LogCapture log;
    VTFaceRecogImpl one(dir_.path(), "oneface");
    std::unique_ptr<VTResult> first = one.faceRecognition(f.image);
    const int loadCode = first->code;
    EXPECT_LT(loadCode, 0);
    EXPECT_TRUE(log.contains("Load faceRecognition model error!!"));
    EXPECT_TRUE(log.contains("lazy load error!"));
    std::unique_ptr<VTResult> later = one.faceRecognition(f.image);
    EXPECT_EQ(later->code, loadCode);
    EXPECT_EQ(later->time, 0.0);
    EXPECT_TRUE(log.contains("VTFaceRecogImpl init error!"));
}

TEST_F(FaceBusinessTest, DetectorFailuresAndCounts) {
    struct Case {
        const char* name;
        std::string detect;
        int code;
        const char* log;
    };
    Face six{{0, 0, 0.5f, 0.5f}, 0.9f, 0, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}};
    Face good{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)};
    std::vector<Case> cases = {
        // Six landmark values: the business stops and stays at -4.
        {"six", detectTask({six}), -4, "Landmarks's size error! Or key point label error!"},
        // A detector without landmarks has no keypoint list.
        {"boxes", detectTask({good}, "", false), -16, "Detector result erorr! lack element!"},
        // One face where two are expected: the count check's code, no alignment.
        {"count", detectTask({good}, ",\"kv_interger\":[{\"key\":\"need_objects_num\",\"value\":2}]"), -17, ""},
    };
    Frame f(224, 160, kRed);
    for (auto& c : cases) {
        business(c.name, "CV_FaceReg2", {c.detect, recogTask(1, {{220, 30, 30}}, {"ruby"})});
        vttest::LogCapture log;
        VTFaceRecogImpl face(dir_.path(), c.name);
        std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
        EXPECT_EQ(r->code, c.code) << c.name;
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        EXPECT_FALSE(r->classifies) << c.name;  // nobody was recognised
        std::unique_ptr<VTResult> again = face.faceRecognition(f.image);
        EXPECT_EQ(again->code, c.code) << c.name;
        EXPECT_EQ(log.contains("VTFaceRecogImpl init error!"), c.code == -4) << c.name;
    }
}

TEST_F(FaceBusinessTest, SpamFaceStopsTheRun) {
    // "ruby" is a spam identity: the first face marks the frame, the second
    // face is neither aligned nor recognised.
    business("spam", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)},
                          {{0, 0.5f, 0.5f, 1.0f}, 0.8f, 0, templateMarks(224, 112)}}),
              recogTask(1, {{220, 30, 30}, {30, 30, 220}}, {"ruby", "sapphire"},
                        ",\"spam_labels\":[{\"name\":\"Block\",\"labels\":[\"ruby\"]}]")});
    Frame f(224, 160, kGray);
    f.paint(0, 0, 112, 112, kRed).paint(112, 0, 112, 112, kBlue);
    VTFaceRecogImpl face(dir_.path(), "spam");
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    ASSERT_EQ(r->classifies->size(), 1u);
    EXPECT_TRUE(r->aggInfo->spamInfo.isSpam);
    EXPECT_EQ(r->aggInfo->faceInfo->faceCount, 2);
    VTMultitaskImpl mt(dir_.path(), {"spam"});
    EXPECT_TRUE(mt.isSpam(f.image));
    // With the faces swapped the frame shows only the blue face first.
    Frame other(224, 160, kGray);
    other.paint(0, 0, 112, 112, kBlue).paint(112, 0, 112, 112, kBlue);
    EXPECT_FALSE(mt.isSpam(other.image));
}

TEST_F(FaceBusinessTest, ThreeModelsCropLandmarksAndAlign) {
    // Box (100, 50, 199, 249) on a 400 x 300 frame: w = 100, h = 200, the
    // crop is the square of side 223 at (38, 38), u = 223.607 / 8. The
    // landmark model gives the crop's corners and centre (8 x 8 input), so the
    // landmarks in the frame show where the crop lay.
    const float L = 400;
    Face box{{50 / L, 100 / L, 249 / L, 199 / L}, 0.9f, 0, {}};
    std::vector<float> corners = {0, 0, 0, 8, 8, 0, 8, 8, 4, 4};  // (y, x) pairs
    std::string landmarkTask =
        task(1, model("marks.tflite", fixedOutputsModel(8, {{{1, 10}, corners}})), "KeyPoint", 8,
             "{\"chain\":[\"VTPostKeyPoint\"]}", "", 0);
    business("three", "CV_FaceReg3", {detectTask({box}, "", false), landmarkTask, recogTask(2, {{220, 30, 30}}, {"ruby"})});
    Frame f(400, 300, kRed);
    VTFaceRecogImpl3 face(dir_.path(), "three");
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(r->kind, "CV_FaceReg3");
    ASSERT_EQ(r->kpts->size(), 1u);
    const std::vector<float>& k = (*r->kpts)[0].kpts;
    const float u = std::sqrt(100.0f * 100.0f + 200.0f * 200.0f) / 8.0f;
    EXPECT_NEAR(k[0], 38.0f, 1e-3);  // (left, top)
    EXPECT_NEAR(k[1], 38.0f, 1e-3);
    EXPECT_NEAR(k[2], 38.0f + 8 * u, 1e-2);  // (left + 8u, top)
    EXPECT_NEAR(k[3], 38.0f, 1e-3);
    EXPECT_NEAR(k[9], 38.0f + 4 * u, 1e-2);
    // The whole frame is red, so is the aligned face.
    ASSERT_EQ(r->classifies->size(), 1u);
    EXPECT_EQ((*r->classifies)[0].label, "ruby");
    EXPECT_EQ(r->aggInfo->faceInfo->faces.size(), 1u);
    EXPECT_STREQ(parse(r->encode(0))["m"].GetString(), "det0,marks,recog");

    // A box without extent (x2 = x1 - 1, y2 = y1 - 1: a zero diagonal) has no
    // crop: that face is unknown in its own place (no landmarks, identity
    // "-1", no embedding), the other one is recognised in its place.
    Face flat{{50 / L, 100 / L, 49 / L, 99 / L}, 0.95f, 0, {}};
    business("three_flat", "CV_FaceReg3", {detectTask({flat, box}, "", false), landmarkTask,
                                           recogTask(2, {{220, 30, 30}}, {"ruby"})});
    VTFaceRecogImpl3 flatFace(dir_.path(), "three_flat");
    std::unique_ptr<VTResult> fr = flatFace.faceRecognition(f.image);
    EXPECT_EQ(fr->code, 0);
    EXPECT_EQ(fr->detects->size(), 2u);
    ASSERT_EQ(fr->kpts->size(), 2u);
    EXPECT_TRUE((*fr->kpts)[0].kpts.empty());
    EXPECT_NEAR((*fr->kpts)[1].kpts[0], 38.0f, 1e-3);
    ASSERT_EQ(fr->classifies->size(), 2u);
    EXPECT_EQ((*fr->classifies)[0].label, "-1");
    EXPECT_EQ((*fr->classifies)[1].label, "ruby");
    ASSERT_EQ(fr->features->size(), 2u);
    EXPECT_EQ((*fr->features)[0].size(), 0u);
    ASSERT_EQ(fr->aggInfo->faceInfo->faces.size(), 1u);
    EXPECT_EQ(fr->aggInfo->faceInfo->faces[0].faceId, "ruby");
    EXPECT_EQ(fr->aggInfo->faceInfo->faces[0].det.bbox, (*fr->detects)[1].bbox);

    // Without faces the lazy tasks load all the same: a missing landmark
    // model fails the first frame.
    business("three_missing", "CV_FaceReg3",
             {detectTask({}, "", false),
              task(1, "\"model_name\":\"nothing.tflite\",\"size\":4", "KeyPoint", 8, "{\"chain\":[\"VTPostKeyPoint\"]}", "", 0),
              recogTask(2, {{220, 30, 30}}, {"ruby"})});
    vttest::LogCapture log;
    VTFaceRecogImpl3 missing(dir_.path(), "three_missing");
    std::unique_ptr<VTResult> m = missing.faceRecognition(f.image);
    EXPECT_LT(m->code, 0);
    EXPECT_TRUE(log.contains("Load detect model error!!"));
    EXPECT_TRUE(log.contains("lazy load error!"));
    EXPECT_EQ(missing.faceRecognition(f.image)->code, m->code);

    // A detector task without a detection list.
    business("three_nolist", "CV_FaceReg3",
             {task(0, model("plain.tflite", detectorModel({box}, false)), "Detection", 4, "{\"chain\":[]}"),
              landmarkTask, recogTask(2, {{220, 30, 30}}, {"ruby"})});
    VTFaceRecogImpl3 nolist(dir_.path(), "three_nolist");
    EXPECT_EQ(nolist.faceRecognition(f.image)->code, -114);
    EXPECT_TRUE(log.contains("Dectect facebox error!"));
}

TEST_F(FaceBusinessTest, ThreeModelsSkipAFaceWhoseLandmarkRunFails) {
    // The landmark model looks up its landmarks by the brightest of its four
    // input pixels: a bright left edge gives row 0, a bright right edge an
    // index past the table, which fails the invocation.
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {1, 1, 4, 1}, q8(1.0f, 0), std::string(), "crop");
    int am = m.tensor(kTfLiteInt32, {1, 1, 1});
    m.op(kArgMax, {x, m.scalar(2)}, {am});
    std::vector<float> rows = {0, 0, 0, 4, 4, 0, 4, 4, 2, 2, 0, 0, 0, 4, 4, 0, 4, 4, 2, 2};
    int y = m.tensor(kTfLiteFloat32, {1, 1, 1, 10}, {}, std::string(), "marks");
    m.op(kGather, {m.floats({2, 10}, rows), am}, {y});
    m.inputs({x});
    m.outputs({y});
    const float L = 400;
    Face left{{20 / L, 20 / L, 119 / L, 119 / L}, 0.9f, 0, {}}, right{{20 / L, 250 / L, 119 / L, 349 / L}, 0.8f, 0, {}};
    business("three_fail", "CV_FaceReg3",
             {detectTask({left, right}, "", false),
              "{\"engine\":1,\"ordinal\":1,\"tech\":\"KeyPoint\"," + model("argmax.tflite", m.finish()) +
                  ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,1,4,1],\"transform\":"
                  "{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostKeyPoint\"]}}",
              recogTask(2, {{220, 30, 30}}, {"ruby"})});
    Frame f(400, 300, cv::Scalar(10, 10, 10));
    f.paint(0, 0, 30, 300, cv::Scalar(250, 10, 10)).paint(345, 0, 25, 300, cv::Scalar(250, 10, 10));
    VTFaceRecogImpl3 face(dir_.path(), "three_fail");
    vttest::LogCapture log;
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    EXPECT_TRUE(log.contains("Invoke error!"));  // the second face's landmark run
    // The failed run is the frame's code; the face is unknown in its place.
    EXPECT_LT(r->code, 0);
    ASSERT_EQ(r->kpts->size(), 2u);
    // The first face's landmarks were mapped once: (left, top) = (0, 0).
    EXPECT_NEAR((*r->kpts)[0].kpts[0], 0.0f, 1e-4);
    EXPECT_NEAR((*r->kpts)[0].kpts[2], 4.0f * std::sqrt(2.0f * 100 * 100) / 4.0f, 1e-2);
    EXPECT_TRUE((*r->kpts)[1].kpts.empty());
    ASSERT_EQ(r->classifies->size(), 2u);
    EXPECT_EQ((*r->classifies)[1].label, "-1");
    EXPECT_EQ(r->detects->size(), 2u);
}

TEST_F(FaceBusinessTest, FacesWithoutAnIdentityKeepTheirPlace) {
    // Face 0 gets no identity, face 1 is known: face 1's identity and
    // embedding stay on its own box, face 0 is unknown in its place.
    std::vector<float> point;  // five coincident landmarks: no transform
    for (int k = 0; k < 5; ++k) point.insert(point.end(), {0.2f, 0.2f});
    struct Case {
        const char* name;
        std::vector<float> marks0;
        std::string recog;
        cv::Scalar colour0, colour1;
        const char* known;
        bool failed;  // the frame answers a failed run's code
        const char* log;
    } cases[] = {
        {"coincident", point, recogTask(1, {{30, 30, 220}}, {"sapphire"}), kRed, kBlue, "sapphire", false,
         "getTransformation error!"},
        // The recognition fails on the blue face 0.
        {"failing", templateMarks(224), recogTask(1, {{220, 30, 30}}, {"ruby"}, "", "blue_fails.tflite", failsOnBlueModel()),
         kBlue, kRed, "ruby", true, "Invoke error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        business(c.name, "CV_FaceReg2",
                 {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, c.marks0}, {{0, 0.5f, 0.5f, 1.0f}, 0.8f, 0, templateMarks(224, 112)}}),
                  c.recog});
        Frame f(224, 160, kGray);
        f.paint(0, 0, 112, 112, c.colour0).paint(112, 0, 112, 112, c.colour1);
        VTFaceRecogImpl face(dir_.path(), c.name);
        vttest::LogCapture log;
        std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_EQ(r->code < 0, c.failed);
        ASSERT_EQ(r->classifies->size(), 2u);
        EXPECT_EQ((*r->classifies)[0].label, "-1");
        EXPECT_EQ((*r->classifies)[0].score, 0.0f);
        EXPECT_EQ((*r->classifies)[1].label, c.known);
        ASSERT_EQ(r->features->size(), 2u);
        EXPECT_EQ((*r->features)[0].size(), 0u);
        EXPECT_EQ((*r->features)[1].size(), 3u);
        ASSERT_EQ(r->aggInfo->faceInfo->faces.size(), 1u);
        EXPECT_EQ(r->aggInfo->faceInfo->faces[0].faceId, c.known);
        EXPECT_EQ(r->aggInfo->faceInfo->faces[0].det.bbox, (*r->detects)[1].bbox);
        rapidjson::Document d = parse(r->encodeWithAggInfo(0));
        ASSERT_EQ(d["faces"].Size(), 2u);
        EXPECT_STREQ(d["faces"][0]["face_id"].GetString(), "-1");
        EXPECT_EQ(d["faces"][0]["emb"].Size(), 0u);
        EXPECT_STREQ(d["faces"][1]["face_id"].GetString(), c.known);
        EXPECT_DOUBLE_EQ(d["faces"][1]["bbox"][0].GetDouble(), 112.0);
        EXPECT_STREQ(d["image_info"]["face_info"]["faces"][0]["face_id"].GetString(), c.known);
        EXPECT_EQ(d["image_info"]["face_info"]["face_count"].GetInt(), 2);
    }
}

TEST_F(FaceBusinessTest, AFailedRecognitionIsTheFramesCode) {
    // The recognition fails on blue faces: the two-model business answers
    // the failed run's code, and so does the three-model one.
    const float L = 400;
    business("fail2", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}),
              recogTask(1, {{220, 30, 30}}, {"ruby"}, "", "blue_fails.tflite", failsOnBlueModel())});
    VTFaceRecogImpl face2(dir_.path(), "fail2");
    std::unique_ptr<VTResult> r2 = face2.faceRecognition(Frame(224, 160, kBlue).image);
    EXPECT_LT(r2->code, 0);

    // Three models on a blue frame: the one face fails its recognition.
    Face box{{50 / L, 100 / L, 249 / L, 199 / L}, 0.9f, 0, {}};
    std::vector<float> corners = {0, 0, 0, 8, 8, 0, 8, 8, 4, 4};
    business("fail3", "CV_FaceReg3",
             {detectTask({box}, "", false),
              task(1, model("marks.tflite", fixedOutputsModel(8, {{{1, 10}, corners}})), "KeyPoint", 8,
                   "{\"chain\":[\"VTPostKeyPoint\"]}", "", 0),
              recogTask(2, {{220, 30, 30}}, {"ruby"}, "", "blue_fails.tflite", failsOnBlueModel())});
    Frame blue(400, 300, kBlue);
    VTFaceRecogImpl3 face3(dir_.path(), "fail3");
    std::unique_ptr<VTResult> r3 = face3.faceRecognition(blue.image);
    EXPECT_EQ(r3->code, r2->code);
    EXPECT_EQ(parse(r3->encode(0))["e_c"].GetInt(), r2->code);
    ASSERT_EQ(r3->classifies->size(), 1u);
    EXPECT_EQ((*r3->classifies)[0].label, "-1");
    // A red frame runs without failure: 0 again, the business is not spoilt.
    Frame red(400, 300, kRed);
    std::unique_ptr<VTResult> ok = face3.faceRecognition(red.image);
    EXPECT_EQ(ok->code, 0);
    EXPECT_EQ((*ok->classifies)[0].label, "ruby");
}

TEST_F(FaceBusinessTest, EnrolmentIsSafeWhileFramesRun) {
    // Frames run on two threads while a third enrols rows; every enrolled
    // matrix stays alive (the database borrows it) until the test ends.
    business("enrol", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}), recogTask(1, {}, {})});
    VTFaceRecogImpl face(dir_.path(), "enrol");
    Frame f(224, 160, kGreen);
    // The first face loads the recognition model (enrolment needs its
    // embedding length); nobody is known yet.
    EXPECT_EQ((*face.faceRecognition(f.image)->classifies)[0].label, "-1");
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    auto run = [&] {
        while (!stop) {
            std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
            EXPECT_EQ(r->code, 0);
            ++frames;
        }
    };
    std::thread a(run), b(run);
    std::deque<std::vector<float>> matrices;
    std::vector<float> rows;
    for (int i = 0; i < 20; ++i) {
        // Each enrolment waits for one more frame, so that they interleave.
        const int seen = frames;
        while (frames == seen) std::this_thread::yield();
        // Red rows first; the last row is green, the colour of the face.
        const std::vector<float> row = i < 19 ? std::vector<float>{220, 30, 30} : std::vector<float>{30, 220, 30};
        rows.insert(rows.end(), row.begin(), row.end());
        matrices.push_back(rows);
        EXPECT_EQ(face.updateFaceDatabase(matrices.back(), "p" + std::to_string(i)), 0);
    }
    // The next frame after the last enrolment knows the face, on any thread.
    std::unique_ptr<VTResult> r = face.faceRecognition(f.image);
    stop = true;
    a.join();
    b.join();
    ASSERT_EQ(r->classifies->size(), 1u);
    EXPECT_EQ((*r->classifies)[0].label, "p19");
    EXPECT_GT(frames.load(), 0);
    // A matrix too short for its rows is refused and leaves the database.
    std::vector<float> tooShort = {1, 2, 3};
    EXPECT_NE(face.updateFaceDatabase(tooShort, "bad"), 0);
    EXPECT_EQ((*face.faceRecognition(f.image)->classifies)[0].label, "p19");
}

TEST_F(FaceBusinessTest, EnrolledLabelsFollowTheirRows) {
    // Configured rows may have fewer labels than rows (the others are named by
    // their index) or more: an enrolled row gets its own label all the same.
    struct Case {
        const char* name;
        std::vector<std::string> labels;
        const char* blue;  // the configured second row
    } cases[] = {{"fewer", {"ruby"}, "1"}, {"more", {"ruby", "sapphire", "spare"}, "sapphire"}};
    Frame green(224, 160, kGreen), blue(224, 160, kBlue);
    for (const Case& c : cases) {
        business(c.name, "CV_FaceReg2",
                 {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}),
                  recogTask(1, {{220, 30, 30}, {30, 30, 220}}, c.labels)});
        VTFaceRecogImpl face(dir_.path(), c.name);
        EXPECT_EQ((*face.faceRecognition(green.image)->classifies)[0].label, "-1") << c.name;
        const float n = std::sqrt(30.0f * 30 + 220.0f * 220 + 30.0f * 30);
        const std::vector<float> rows = {30 / n, 220 / n, 30 / n};  // a unit row, as enrolment gives
        ASSERT_EQ(face.updateFaceDatabase(rows, "emerald"), 0) << c.name;
        EXPECT_EQ((*face.faceRecognition(green.image)->classifies)[0].label, "emerald") << c.name;
        EXPECT_EQ((*face.faceRecognition(blue.image)->classifies)[0].label, c.blue) << c.name;
    }
}

TEST_F(FaceBusinessTest, RecommendEnrolsUnknownFaces) {
    // The classifier says "2-23"; the face business starts with an empty
    // database and enrols every face it does not know.
    auto classifier = [&](const std::string& file, std::vector<float> scores) {
        return task(0, model(file, fixedOutputsModel(4, {{{1, 2}, scores}})), "Classification", 4,
                    "{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"],\"content\":{\"database\":{\"labels\":[\"0\","
                    "\"2-23\"]}}}",
                    "", 0);
    };
    business("rec_faces", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)},
                          {{0, 0.5f, 0.5f, 1.0f}, 0.8f, 0, templateMarks(224, 112)}}),
              recogTask(1, {}, {})});
    business("recommend", "CV_Recommend", {classifier("yes.tflite", {0.1f, 0.9f})}, "rec_faces");
    business("ordinary", "CV_Recommend", {classifier("no.tflite", {0.9f, 0.1f})}, "rec_faces");
    Frame two(224, 160, kGray);
    two.paint(0, 0, 112, 112, kRed).paint(112, 0, 112, 112, kBlue);

    VTRecommend rec(dir_.path(), "recommend");
    // Both faces unknown: the last one gets a new identity, with its own
    // embedding enrolled.
    std::unique_ptr<VTResult> r1 = rec.detect(two.image);
    ASSERT_EQ(r1->kind, "CV_FaceReg2");
    ASSERT_EQ(r1->classifies->size(), 2u);
    EXPECT_EQ((*r1->classifies)[0].label, "-1");
    const std::string blue = (*r1->classifies)[1].label;
    ASSERT_NE(blue, "-1");
    EXPECT_GT(std::stoll(blue), 1600000000000LL);  // milliseconds since the epoch
    EXPECT_TRUE(r1->aggInfo->labelSet.count(blue));
    // Next frame: blue is known; red, still unknown, is enrolled now, under an
    // identity of its own even within the same millisecond.
    std::unique_ptr<VTResult> r2 = rec.detect(two.image);
    EXPECT_EQ((*r2->classifies)[1].label, blue);
    const std::string red = (*r2->classifies)[0].label;
    ASSERT_NE(red, "-1");
    EXPECT_GT(std::stoll(red), std::stoll(blue));
    // Both known from then on, and both in the aggregated faces.
    std::unique_ptr<VTResult> r3 = rec.detect(two.image);
    EXPECT_EQ((*r3->classifies)[0].label, red);
    EXPECT_EQ((*r3->classifies)[1].label, blue);
    ASSERT_TRUE(r3->aggInfo->faceInfo);
    EXPECT_EQ(r3->aggInfo->faceInfo->faces.size(), 2u);
    EXPECT_TRUE(r3->aggInfo->labelSet.count(red));

    // Without "2-23" the classification result comes back unchanged.
    VTRecommend ordinary(dir_.path(), "ordinary");
    std::unique_ptr<VTResult> c = ordinary.detect(two.image);
    EXPECT_EQ(c->kind, "Classification");
    EXPECT_FALSE(c->classifies);
    EXPECT_EQ(c->classify->label, "0");

    // A recommend business without sub-businesses.
    business("lonely", "CV_Recommend", {classifier("lonely.tflite", {0.1f, 0.9f})});
    vttest::LogCapture log;
    VTRecommend lonely(dir_.path(), "lonely");
    std::unique_ptr<VTResult> e = lonely.detect(two.image);
    EXPECT_EQ(e->code, -2);
    EXPECT_EQ(e->kind, "");
    EXPECT_TRUE(log.contains("No sub business!!"));
}

TEST_F(FaceBusinessTest, RecommendEnrolsAPersonOnce) {
    // A face seen frame after frame is enrolled on its first frame only: the
    // database grows with the people seen, not with the frames.
    business("once_faces", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}), recogTask(1, {}, {})});
    business("once", "CV_Recommend",
             {task(0, model("yes.tflite", fixedOutputsModel(4, {{{1, 2}, {0.1f, 0.9f}}})), "Classification", 4,
                   "{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"],\"content\":{\"database\":{\"labels\":[\"0\","
                   "\"2-23\"]}}}",
                   "", 0)},
             "once_faces");
    VTRecommend rec(dir_.path(), "once");
    Frame red(224, 160, kRed), blue(224, 160, kBlue);
    std::unique_ptr<VTResult> first = rec.detect(red.image);
    const std::string id = (*first->classifies)[0].label;
    ASSERT_NE(id, "-1");
    EXPECT_EQ(rec.enrolledFaces(), 1u);
    for (int i = 0; i < 1000; ++i) {
        std::unique_ptr<VTResult> r = rec.detect(red.image);
        ASSERT_EQ((*r->classifies)[0].label, id) << i;
        ASSERT_TRUE(r->aggInfo->labelSet.count(id)) << i;
    }
    EXPECT_EQ(rec.enrolledFaces(), 1u);
    // Another person is one more row, once.
    const std::string other = (*rec.detect(blue.image)->classifies)[0].label;
    EXPECT_NE(other, "-1");
    EXPECT_NE(other, id);
    EXPECT_EQ((*rec.detect(blue.image)->classifies)[0].label, other);
    EXPECT_EQ((*rec.detect(red.image)->classifies)[0].label, id);
    EXPECT_EQ(rec.enrolledFaces(), 2u);
}

TEST_F(FaceBusinessTest, RecommendSharedByHandlesOnSeveralThreads) {
    business("mt_faces", "CV_FaceReg2",
             {detectTask({{{0, 0, 0.5f, 0.5f}, 0.9f, 0, templateMarks(224)}}), recogTask(1, {}, {})});
    business("mt_recommend", "CV_Recommend",
             {task(0, model("yes.tflite", fixedOutputsModel(4, {{{1, 2}, {0.1f, 0.9f}}})), "Classification", 4,
                   "{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"],\"content\":{\"database\":{\"labels\":[\"0\","
                   "\"2-23\"]}}}",
                   "", 0)},
             "mt_faces");
    VTMultitaskImpl a(dir_.path(), {"mt_recommend"}), b(dir_.path(), {"mt_recommend"});
    Frame red(224, 160, kRed), blue(224, 160, kBlue);
    // Handle a enrols the red face; handle b's next frame knows it.
    rapidjson::Document first = parse(a.predict(red.image, 1));
    const std::string redId = first["mt_recommend"]["faces"][0]["face_id"].GetString();
    ASSERT_NE(redId, "-1");
    rapidjson::Document seen = parse(b.predict(red.image, 1));
    EXPECT_EQ(std::string(seen["image_info"]["face_info"]["faces"][0]["face_id"].GetString()), redId);

    // Both handles on their own threads, each with its own face: after the
    // first frames every frame knows its face, and no two enrolments share
    // an identity.
    std::atomic<int> unknownLater{0};
    std::vector<std::string> ids[2];
    auto work = [&](VTMultitaskImpl& mt, const VTMat& frame, int k) {
        for (int i = 0; i < 30; ++i) {
            rapidjson::Document d = parse(mt.predict(frame, 1));
            std::string id = d["mt_recommend"]["faces"][0]["face_id"].GetString();
            ids[k].push_back(id);
            if (i > 0 && (id == "-1" || id.empty())) ++unknownLater;
        }
    };
    std::thread t1(work, std::ref(a), std::cref(red.image), 0), t2(work, std::ref(b), std::cref(blue.image), 1);
    t1.join();
    t2.join();
    EXPECT_EQ(unknownLater.load(), 0);
    EXPECT_EQ(ids[0].front(), redId);
    EXPECT_NE(ids[1].back(), redId);
    EXPECT_EQ(ids[1].back(), ids[1][0]);  // blue keeps the identity it got on its first frame
}

TEST_F(FaceBusinessTest, RevidazDecidesFromScoresAndBoxes) {
    auto revidaz = [&](const std::string& name, const std::vector<Face>& dets, std::vector<float> scores) {
        const int n = models_++;
        business(name, "CV_Revidaz",
                 {task(0, model("person" + std::to_string(n) + ".tflite", detectorModel(dets, false)), "Detection", 4,
                       "{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{\"threshold\":0.3}}}"),
                  task(1, model("six" + std::to_string(n) + ".tflite",
                                fixedOutputsModel(4, {{{1, (int)scores.size()}, scores}})),
                       "Classification", 4,
                       "{\"chain\":[\"VTPostClassify\"],\"content\":{\"spam_labels\":[{\"name\":\"Block\",\"labels\":"
                       "[\"2-52\"]}]}}",
                       "", 0)});
    };
    Frame f(400, 300, kGray);
    Face person{{0.1f, 0.1f, 0.6f, 0.5f}, 0.9f, 0, {}};
    revidaz("real", {person}, {0.2f, 0.005f, 0.1f, 0.1f, 0.05f, 0.1f});
    revidaz("fake", {}, {0.7f, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f});
    revidaz("five", {person}, {0.2f, 0.005f, 0.1f, 0.1f, 0.05f});
    VTMultitaskImpl mt(dir_.path(), {"real", "fake"});
    {
        VTRevidazImpl real(dir_.path(), "real");
        std::unique_ptr<VTResult> r = real.predict(f.image);
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->kind, "CV_Revidaz");
        EXPECT_EQ(r->classify->label, "0");
        EXPECT_EQ(r->classify->score, 1.0f);
        EXPECT_EQ(r->aggInfo->labelSet, (std::set<std::string>{"0"}));
        EXPECT_FALSE(r->aggInfo->spamInfo.isSpam);
        EXPECT_STREQ(parse(r->encode(0))["m"].GetString(), "person0,six0");
    }
    {
        VTRevidazImpl fake(dir_.path(), "fake");
        std::unique_ptr<VTResult> r = fake.predict(f.image);
        EXPECT_EQ(r->classify->label, "2-52");
        EXPECT_TRUE(r->aggInfo->spamInfo.isSpam);
        EXPECT_EQ(r->aggInfo->spamInfo.action, "Block");
    }
    rapidjson::Document top = parse(mt.predict(f.image, 0));
    EXPECT_STREQ(top["image_info"]["label"].GetString(), "2-52");  // "0" gives way to a flagged label
    EXPECT_TRUE(mt.isSpam(f.image));

    vttest::LogCapture log;
    VTRevidazImpl five(dir_.path(), "five");
    EXPECT_EQ(five.predict(f.image)->code, -16);
    EXPECT_TRUE(log.contains("Revidaz predict erorr: lack of labelInfo!"));
}

TEST_F(FaceBusinessTest, MirelFaceThenBody) {
    // Body detector classes: 0 "person", 1 "hand".
    auto mirel = [&](const std::string& name, float faceScore, const std::vector<Face>& bodies) {
        const int n = models_++;
        std::vector<Face> faces;
        if (faceScore > 0) faces.push_back({{0.1f, 0.1f, 0.3f, 0.3f}, faceScore, 0, {}});
        business(name, "CV_MirelFace",
                 {task(0, model("mf" + std::to_string(n) + ".tflite", detectorModel(faces, false)), "Detection", 4,
                       "{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{\"threshold\":0.3},"
                       "\"spam_labels\":[{\"name\":\"Warn\",\"labels\":[\"2-53\"]}]}}"),
                  task(1, model("mb" + std::to_string(n) + ".tflite", detectorModel(bodies, false)), "Detection", 4,
                       "{\"chain\":[\"VTPostDetect\"],\"content\":{\"database\":{\"threshold\":0.3,"
                       "\"labels\":[\"person\",\"hand\"]}}}")});
    };
    Face person{{0.2f, 0.2f, 0.9f, 0.6f}, 0.95f, 0, {}};
    Face hand{{0.5f, 0.5f, 0.6f, 0.6f}, 0.7f, 1, {}};
    struct Case {
        const char* name;
        float face;
        std::vector<Face> bodies;
        bool verdict;
        float score;
        std::vector<std::string> objects;
    } cases[] = {
        {"mirel_confident", 0.6f, {hand}, true, 0.6f, {"face"}},         // the body detector does not run
        {"mirel_unsure", 0.5f, {person}, true, 0.5f, {"face"}},          // it runs; 0.5 > 0.483
        {"mirel_persons", 0.4f, {person, person}, false, 0, {"face"}},   // persons dropped, 0.4 too low
        {"mirel_hand", 0.4f, {person, hand}, true, 0.7f, {"face", "hand"}},
        {"mirel_noface", 0.0f, {hand}, true, 0.7f, {"hand"}},
    };
    Frame f(300, 300, kGray);
    for (auto& c : cases) {
        mirel(c.name, c.face, c.bodies);
        VTMirelFaceImpl m(dir_.path(), c.name);
        std::unique_ptr<VTResult> r = m.predict(f.image);
        EXPECT_EQ(r->code, 0) << c.name;
        EXPECT_FALSE(r->classify) << c.name;  // removed after the aggregation
        EXPECT_EQ(r->aggInfo->labelSet.count("2-53"), c.verdict ? 1u : 0u) << c.name;
        if (c.verdict) {
            ASSERT_EQ(r->aggInfo->labels.size(), 1u) << c.name;
            EXPECT_FLOAT_EQ(r->aggInfo->labels[0].score, c.score) << c.name;
            EXPECT_EQ(r->aggInfo->spamInfo.action, "Warn") << c.name;
        }
        rapidjson::Document d = parse(r->encode(0));
        ASSERT_EQ(d["objects"].Size(), c.objects.size()) << c.name;
        for (size_t i = 0; i < c.objects.size(); ++i)
            EXPECT_EQ(std::string(d["objects"][(unsigned)i]["bbox_cls"].GetString()), c.objects[i]) << c.name;
    }
}
