// The face businesses end to end on real models and photos: the detector
// generated from the shared YuNet file (scripts/make_face_detector.py, built
// into the build tree) and the shared MobileFaceNet embedding model.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTFace/VTFaceRecogImpl.h"
#include "VTPack.h"
#include "tflite_model_builder.h"

using namespace Vantrel;
using namespace vtlite_test;

namespace {

// The detector comes out of the build tree while the embedding model comes from the shared
// directory, so each is checked by itself; either one may be absent.
bool haveFaceModels() {
    return vttest::haveSharedModels() && std::filesystem::exists(VANTREL_FACE_DETECTOR) &&
           std::filesystem::exists(vttest::sharedModel("tflite/mobilefacenet_112.tflite"));
}

// An RGB frame read from an image file, optionally a sub-rectangle scaled.
struct Photo {
    // The default rectangle has area 0 and means the whole image. Cropping comes before scaling,
    // so roi is in pixels of the original file: Rect(90, 60, 380, 420) at 0.7 gives a 266 x 294
    // frame.
    explicit Photo(const std::string& file, cv::Rect roi = cv::Rect(), double scale = 1.0) {
        cv::Mat bgr = cv::imread(vttest::sharedModel("images/" + file), cv::IMREAD_COLOR);
        if (roi.area() > 0) bgr = bgr(roi).clone();
        if (scale != 1.0) cv::resize(bgr, bgr, cv::Size(), scale, scale, cv::INTER_AREA);
        // OpenCV decodes to BGR, while the frame is described as RGB and the task configurations
        // name that colour space too. Without the swap the models would see red and blue
        // exchanged.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        image.reset(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, false);
    }
    // Owns the pixels whose address is given to image, so it stays a member next to it instead of
    // a local of the constructor.
    cv::Mat rgb;
    VTMat image;
};

// Writes the memory of n floats as comma-separated decimal bytes, the form the configuration's
// "data" array takes. On a little-endian machine 1.0f becomes "0,0,128,63", so one 128-value
// embedding gives 512 numbers.
std::string floatBytes(const float* v, size_t n) {
    std::string s;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(v);
    for (size_t i = 0; i < n * 4; ++i) s += (i ? "," : "") + std::to_string((unsigned)b[i]);
    return s;
}

// A plain dot product, which equals the cosine only because the embeddings compared here are
// already of unit length. b must hold at least as many values as a.
double cosine(const VTensor& a, const VTensor& b) {
    double s = 0;
    for (unsigned i = 0; i < a.size(); ++i) s += (double)a.data<float>()[i] * b.data<float>()[i];
    return s;
}

// Each test gets its own directory with both models freshly packed. A test then writes one or more
// business configurations beside them and only afterwards constructs the object that loads them by
// name.
class FaceRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the bodies can rely on both
        // models having been packed.
        if (!haveFaceModels()) GTEST_SKIP() << "shared models or the generated face detector missing";
        detector_ = pack("faces.model", vttest::readFile(VANTREL_FACE_DETECTOR));
        embedder_ = pack("mobilefacenet.model", vttest::readFile(vttest::sharedModel("tflite/mobilefacenet_112.tflite")));
    }
    // Encrypts a model under a new random key, stores the cipher in the test directory and returns
    // the matching configuration members. The text has no braces and no comma at either end; the
    // caller splices it into a task object. The function returns a value, so a failure is recorded
    // with EXPECT, as fatal assertions need a void function.
    std::string pack(const std::string& file, const std::string& plain) {
        PackedModel p;
        EXPECT_EQ(packModel(plain, randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(file), p.cipher);
        return "\"model_name\":\"" + file + "\",\"model_version\":\"1\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" +
               p.secret + "\",\"size\":" + std::to_string(p.size);
    }
    // A face recognition business over the two real models; `rows` enrolled
    // embeddings (128 values each) with their labels.
    void faceBusiness(const std::string& name, const std::vector<const VTensor*>& rows,
                      const std::vector<std::string>& labels) {
        // With no rows both strings stay empty, which yields "size":0 and empty arrays, a database
        // with nobody enrolled. Labels are inserted without JSON escaping, so they must not
        // contain quotes or backslashes.
        std::string data, lj;
        for (const VTensor* r : rows) data += (data.empty() ? "" : ",") + floatBytes(r->data<float>(), r->size());
        for (const auto& l : labels) lj += (lj.empty() ? "\"" : ",\"") + l + "\"";
        // Ordinal 0 finds the faces and ordinal 1 embeds them. The recognition threshold of 0.6
        // applies to the mapped score 1 - 0.5 * sqrt(2 - 2 * cosine), so it corresponds to a
        // cosine of 0.68.
        std::string json =
            "{\"business\":\"" + name + "\",\"factory_sign\":\"CV_FaceReg2\",\"modelTasks\":["
            "{\"engine\":1,\"ordinal\":0,\"tech\":\"Detection\"," + detector_ +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,160,160,3],"
            "\"transform\":{\"normType\":2,\"padType\":1,\"colorSpace\":\"RGB\"}},"
            "\"postprocess\":{\"chain\":[\"VTPostFaceDetect\"],\"content\":{\"database\":{\"threshold\":0.6}}}},"
            "{\"engine\":1,\"ordinal\":1,\"tech\":\"RawInference\"," + embedder_ +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,112,112,3],"
            "\"transform\":{\"normType\":2,\"padType\":0,\"colorSpace\":\"RGB\"}},"
            "\"postprocess\":{\"chain\":[\"VTPostFaceRecog\"],\"content\":{\"database\":{\"type\":1,\"size\":" +
            std::to_string(rows.size()) + ",\"feature_size\":128,\"threshold\":0.6,\"labels\":[" + lj +
            "],\"data\":[" + data + "]}}}}]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir_.file(name + ".bin"), bin);
    }

    vttest::TempDir dir_;
    // Configuration fragments returned by pack, reused by every business a test writes.
    std::string detector_, embedder_;
};

}  // namespace

TEST_F(FaceRealTest, FacesAreFoundAlignedAndEmbedded) {
    faceBusiness("real_faces", {}, {});
    VTFaceRecogImpl business(dir_.path(), "real_faces");
    Photo group("face.jpg"), grace("grace_hopper.bmp");

    std::unique_ptr<VTResult> g = business.faceRecognition(grace.image);
    ASSERT_EQ(g->code, 0);
    ASSERT_EQ(g->detects->size(), 1u);
    // The face lies about rows 120-340 and columns 155-375.
    const std::vector<float>& box = (*g->detects)[0].bbox;
    EXPECT_NEAR(box[0], 165, 30);
    EXPECT_NEAR(box[1], 120, 30);
    EXPECT_NEAR(box[2], 365, 30);
    EXPECT_NEAR(box[3], 330, 30);
    // Eyes above the nose, the nose above the mouth corners, left before right.
    const std::vector<float>& k = (*g->kpts)[0].kpts;
    // The points are x, y pairs: the eyes at 0 and 2, the nose at 4, the mouth corners at 6 and 8.
    // Even indices are x and odd ones y, and y grows downwards, so a smaller y lies higher.
    EXPECT_LT(k[0], k[2]);
    EXPECT_LT(k[1], k[5]);
    EXPECT_LT(k[5], k[7]);
    EXPECT_LT(k[6], k[8]);
    for (int i = 0; i < 10; i += 2) {
        EXPECT_GT(k[i], box[0]);
        EXPECT_LT(k[i], box[2]);
    }
    ASSERT_EQ(g->features->size(), 1u);
    EXPECT_EQ((*g->features)[0].size(), 128u);
    // The dot product of a vector with itself is its squared length, so this checks that the
    // embedding was normalised.
    EXPECT_NEAR(cosine((*g->features)[0], (*g->features)[0]), 1.0, 1e-4);
    EXPECT_EQ((*g->classifies)[0].label, "-1");  // nobody is enrolled

    std::unique_ptr<VTResult> r = business.faceRecognition(group.image);
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(r->detects->size(), 4u);
    EXPECT_EQ(r->features->size(), 4u);
    rapidjson::Document d;
    d.Parse(r->encodeWithAggInfo(0).c_str());
    ASSERT_FALSE(d.HasParseError());
    // Unidentified faces still appear in this list and in face_count, which both follow the
    // detections.
    EXPECT_EQ(d["faces"].Size(), 4u);
    EXPECT_EQ(d["image_info"]["face_info"]["face_count"].GetInt(), 4);
    // The model file names without their extension, in task order.
    EXPECT_STREQ(d["m"].GetString(), "faces,mobilefacenet");
}

TEST_F(FaceRealTest, SamePersonMatchesOthersDoNot) {
    faceBusiness("probe", {}, {});
    VTFaceRecogImpl probe(dir_.path(), "probe");
    // Two different crops of the same portrait, and a group of other people.
    Photo whole("grace_hopper.bmp"), crop("grace_hopper.bmp", cv::Rect(90, 60, 380, 420), 0.7), group("face.jpg");
    // The probe business has an empty database and serves only to obtain embeddings, which are
    // compared directly here and enrolled below.
    std::unique_ptr<VTResult> a = probe.faceRecognition(whole.image), b = probe.faceRecognition(crop.image),
                              others = probe.faceRecognition(group.image);
    ASSERT_EQ(a->features->size(), 1u);
    ASSERT_EQ(b->features->size(), 1u);
    ASSERT_EQ(others->features->size(), 4u);
    const double same = cosine((*a->features)[0], (*b->features)[0]);
    // Both bounds leave room around the 0.6 threshold: a cosine of 0.7 maps to a score of about
    // 0.613, and 0.3 to about 0.408.
    EXPECT_GT(same, 0.7);
    for (const VTensor& o : *others->features) EXPECT_LT(cosine((*a->features)[0], o), 0.3);

    // Enrolled from the first crop, the person is recognised in the second,
    // and nobody in the group is.
    faceBusiness("known", {&(*a->features)[0]}, {"grace"});
    // Built only after the configuration of "known" has been written, since it loads the business
    // from the directory.
    VTMultitaskImpl mt(dir_.path(), {"known"});
    rapidjson::Document d;
    d.Parse(mt.predict(crop.image, 0).c_str());
    ASSERT_FALSE(d.HasParseError());
    ASSERT_EQ(d["image_info"]["face_info"]["faces"].Size(), 1u);
    EXPECT_STREQ(d["image_info"]["face_info"]["faces"][0]["face_id"].GetString(), "grace");
    EXPECT_GT(d["image_info"]["face_info"]["faces"][0]["face_score"].GetDouble(), 0.6);
    d.Parse(mt.predict(group.image, 0).c_str());
    // face_count counts detected faces while "faces" holds only identified ones, hence 4 and 0 for
    // a group of strangers.
    EXPECT_EQ(d["image_info"]["face_info"]["face_count"].GetInt(), 4);
    EXPECT_EQ(d["image_info"]["face_info"]["faces"].Size(), 0u);
}

TEST_F(FaceRealTest, RecommendMakesANewFaceKnownOnTheNextFrame) {
    // The name must equal the "sub_business" entry of the recommending business below, and the
    // database starts empty so that the first frame shows an unknown face.
    faceBusiness("rec_real_faces", {}, {});
    // A classifier that always says "2-23" (fixed scores of a builder model).
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 4, 4, 3}, {}, std::string(), "image");
    int mean = m.tensor(kTfLiteFloat32, {1}), zero = m.tensor(kTfLiteFloat32, {1}), y = m.tensor(kTfLiteFloat32, {1, 2});
    // The mean over height, width and channels is multiplied by 0 and then added to {0.2, 0.8}.
    // The graph thus still consumes its input, yet any image scores 0.8 at index 1, the label
    // "2-23".
    m.op(kMean, {x, m.ints({1, 2, 3})}, {mean}, reducerOptions(false));
    m.op(kMul, {mean, m.floats({1}, {0.0f})}, {zero});
    m.op(kAdd, {zero, m.floats({1, 2}, {0.2f, 0.8f})}, {y});
    m.inputs({x});
    m.outputs({y});
    std::string cls = pack("recommend.model", m.finish());
    std::string json = "{\"business\":\"rec_real\",\"factory_sign\":\"CV_Recommend\",\"sub_business\":[\"rec_real_faces\"],"
                       "\"modelTasks\":[{\"engine\":1,\"ordinal\":0,\"tech\":\"Classification\"," + cls +
                       ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,4,4,3],"
                       "\"transform\":{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"],"
                       "\"content\":{\"database\":{\"labels\":[\"0\",\"2-23\"]}}}}]}";
    std::string bin = vttest::configFromJson(json);
    ASSERT_FALSE(bin.empty());
    vttest::writeFile(dir_.file("rec_real.bin"), bin);

    // One instance handles both frames, because the second prediction depends on the identity the
    // first one created.
    VTMultitaskImpl mt(dir_.path(), {"rec_real"});
    Photo whole("grace_hopper.bmp"), crop("grace_hopper.bmp", cv::Rect(90, 60, 380, 420), 0.7);
    rapidjson::Document first, next;
    first.Parse(mt.predict(whole.image, 1).c_str());
    ASSERT_FALSE(first.HasParseError());
    ASSERT_EQ(first["rec_real"]["faces"].Size(), 1u);
    const std::string id = first["rec_real"]["faces"][0]["face_id"].GetString();
    EXPECT_NE(id, "-1");
    // The new identity is one of the frame's labels; the face itself was
    // unknown while the frame ran.
    EXPECT_NE(std::string(first["image_info"]["label"].GetString()).find(id), std::string::npos);
    EXPECT_EQ(first["image_info"]["face_info"]["faces"].Size(), 0u);

    // The second frame is a different crop at another scale, so the identity has to be found by
    // similarity of embeddings and not by identical pixels.
    next.Parse(mt.predict(crop.image, 1).c_str());
    ASSERT_FALSE(next.HasParseError());
    ASSERT_EQ(next["image_info"]["face_info"]["faces"].Size(), 1u);
    EXPECT_EQ(std::string(next["image_info"]["face_info"]["faces"][0]["face_id"].GetString()), id);
}
