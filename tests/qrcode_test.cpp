// The QR decoder layer and the QR code business: input checks, detector input
// size, crops, scales, super-resolution, decoding order, and real frames
// through the Caffe detector and super-resolution models.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <wechat_qrcode/DecoderMgr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTBusinessImpl/VTQRCodeImpl.h"
#include "VTCaffeBundle.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTStringUtil.h"

#include <rapidjson/document.h>

using namespace Vantrel;

namespace {

// A QR code of `payload` (byte mode when it is not plain text), `module`
// pixels per module, with a white quiet zone of `quiet` modules.
cv::Mat qrImage(const std::string& payload, int module = 4, int quiet = 4) {
    cv::QRCodeEncoder::Params params;
    // Byte mode takes arbitrary bytes, which the tests with NULs and ill-formed UTF-8 depend on.
    params.mode = cv::QRCodeEncoder::MODE_BYTE;
    cv::Ptr<cv::QRCodeEncoder> encoder = cv::QRCodeEncoder::create(params);
    cv::Mat code;
    encoder->encode(payload, code);
    // An empty matrix means the payload could not be encoded; returning it lets the caller assert,
    // whereas resizing it would throw.
    if (code.empty()) return code;
    cv::Mat big;
    // Nearest neighbour keeps the modules as crisp blocks. A matrix 25 cells wide at the defaults
    // becomes 25 * 4 = 100 pixels, and the border adds 4 * 4 = 16 on each side: 132.
    cv::resize(code, big, cv::Size(), module, module, cv::INTER_NEAREST);
    cv::copyMakeBorder(big, big, quiet * module, quiet * module, quiet * module, quiet * module, cv::BORDER_CONSTANT,
                       cv::Scalar(255));
    return big;
}

// The code at about `ppm` pixels per module, blurred by 0.6 modules: small and
// soft enough that the decoder only reads it after the two-fold
// super-resolution (no quiet zone: the frame around it gives one).
cv::Mat softSmallCode(const std::string& payload, double ppm) {
    cv::Mat sharp = qrImage(payload, 8, 0), soft;
    // The code is drawn at 8 pixels per module, so a sigma of 4.8 pixels is 0.6 modules whatever
    // `ppm` is; blurring with it after the shrink would tie the softness to the final size. The
    // empty size lets OpenCV derive the kernel from sigma.
    cv::GaussianBlur(sharp, soft, cv::Size(), 0.6 * 8);
    cv::resize(soft, soft, cv::Size(), ppm / 8, ppm / 8, cv::INTER_LINEAR);
    return soft;
}

// A grey frame of noise around 200..229 with `code` pasted at (x, y).
cv::Mat frameWith(const cv::Mat& code, int rows, int cols, int x, int y, unsigned seed = 1) {
    cv::Mat frame(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    // The upper bound is exclusive, and the fixed seed makes a frame the same on every run.
    rng.fill(frame, cv::RNG::UNIFORM, 200, 230);
    // The rectangle has the size of the code, so copyTo writes into the frame itself; it must lie
    // inside the frame or OpenCV throws.
    if (!code.empty()) code.copyTo(frame(cv::Rect(x, y, code.cols, code.rows)));
    return frame;
}

// A borrowed view of an 8-bit cv::Mat (kept alive by the caller).
VTMat view(const cv::Mat& m) {
    // Anything but 1 or 3 channels is taken as 4, so two-channel matrices must not come here. Only
    // rows and columns are passed on, no row stride: the matrix has to be continuous, which a
    // narrower region of a larger one is not.
    VTMatType t = m.channels() == 1 ? VT_Uint8C1 : m.channels() == 3 ? VT_Uint8C3 : VT_Uint8C4;
    return VTMat(m.rows, m.cols, t, m.data, false);
}

int decode(const cv::Mat& grey, std::string& text) {
    // A fresh decoder per call keeps one attempt from influencing the next. The pixels are passed
    // without a stride, so this too needs a continuous matrix.
    wechat_qrcode::DecoderMgr decoder;
    return decoder.decodeImage(grey.data, grey.rows, grey.cols, text);
}

bool haveQrModels() {
    return vttest::haveSharedModels() && std::filesystem::exists(VANTREL_QR_DETECT_ROWS) &&
           std::filesystem::exists(vttest::sharedModel("caffe/qr_sr.caffemodel"));
}

}  // namespace

// ---- the decoder layer ------------------------------------------------------

TEST(QrDecoder, ReadsTheWholeImageAsOneCode) {
    // Payloads that must come back byte for byte, hostile ones included.
    const std::vector<std::string> payloads = {
        "HELLO-WORLD-12345",
        "quote \" backslash \\ brace } newline \n tab \t bell \x07 escape \x1b",
        "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac",        // UTF-8
        "emoji \xf0\x9f\x98\x80 and \xe4\xb8\xad",     // beyond U+FFFF
        "</script><b>\"}]}{\"e_c\":0",                  // JSON and markup look-alikes
    };
    for (const std::string& p : payloads) {
        SCOPED_TRACE(p);
        cv::Mat code = qrImage(p);
        ASSERT_FALSE(code.empty());
        // A non-empty start value shows that decoding replaces the text instead of appending to it
        // or leaving it.
        std::string text = "stale";
        ASSERT_EQ(decode(code, text), 0);
        EXPECT_EQ(text, p);
    }
    // A tight crop without any quiet zone is read too.
    std::string text;
    EXPECT_EQ(decode(qrImage("TIGHT", 3, 0), text), 0);
    EXPECT_EQ(text, "TIGHT");
}

TEST(QrDecoder, HandsBackBytesThatAreNotUtf8AsTheyAre) {
    // Byte-mode payloads reach the library unchanged: bytes that are no
    // UTF-8 and embedded NULs included. The JSON and the Java text must cope.
    const std::vector<std::string> payloads = {std::string("bad \xff\xfe \xc3 \xed\xa0\x80 end"),
                                               std::string("nul\0inside", 11), std::string("\x82\xa0\x82\xa2")};
    // The explicit length 11 takes in the literal's terminator, so that payload holds a NUL in the
    // middle and one at the end; std::string compares both.
    for (const std::string& p : payloads) {
        cv::Mat code = qrImage(p);
        ASSERT_FALSE(code.empty());
        std::string text;
        ASSERT_EQ(decode(code, text), 0);
        EXPECT_EQ(text, p);
    }
}

TEST(QrDecoder, RefusesWhatIsNoImageAndFindsNothingInNoise) {
    // Sixteen bytes back a 4 x 4 image at most. INT_MAX rows by 2 columns would overflow an int
    // product, so the size must be refused before a pixel is read.
    unsigned char px[16] = {0};
    struct Case {
        const unsigned char* pixels;
        int rows, cols;
    } bad[] = {{nullptr, 4, 4}, {px, 0, 4}, {px, 4, 0}, {px, -4, 4}, {px, 4, -1}, {px, INT_MAX, 2}};
    for (const Case& c : bad) {
        std::string text = "stale";
        wechat_qrcode::DecoderMgr decoder;
        EXPECT_EQ(decoder.decodeImage(c.pixels, c.rows, c.cols, text), wechat_qrcode::DecoderMgr::kBadInput)
            << c.rows << "x" << c.cols;
        EXPECT_TRUE(text.empty());
    }
    cv::Mat noise(120, 120, CV_8UC1), flat(64, 64, CV_8UC1, cv::Scalar(255));
    cv::randu(noise, 0, 256);
    for (const cv::Mat* m : {&noise, &flat}) {
        std::string text = "stale";
        EXPECT_EQ(decode(*m, text), wechat_qrcode::DecoderMgr::kNotFound);
        EXPECT_TRUE(text.empty());
    }
    // One pixel, one row, one column: the reader has nothing to work with.
    std::string text;
    EXPECT_NE(decode(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), text), 0);
    EXPECT_NE(decode(cv::Mat(1, 300, CV_8UC1, cv::Scalar(0)), text), 0);
}

// ---- the business ------------------------------------------------------------

namespace {

// What a model task must quote about a packed model file. A size of 0 marks one not packed yet.
struct Packed {
    std::string md5, secret;
    int size = 0;
};

// Configuration directories of QR businesses over the shared Caffe models,
// packed as the tools pack them.
class QrFixture {
public:
    // Joins network text and weights, encrypts them, writes the cipher into the fixture's
    // directory and returns the values a task quotes for it. The checks are EXPECT because
    // GoogleTest's ASSERT macros can only be used in functions returning void.
    Packed packBundle(const std::string& fileName, const std::string& prototxt, const std::string& caffemodel) {
        std::string bundle;
        EXPECT_TRUE(packCaffeBundle(vttest::readFile(prototxt), vttest::readFile(caffemodel), bundle));
        PackedModel p;
        EXPECT_EQ(packModel(bundle, randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir_.file(fileName), p.cipher);
        return {p.md5, p.secret, p.size};
    }
    Packed detector() {
        // Packed once per fixture. Packing again would rewrite the file, and configurations
        // already written could then quote an md5, secret and size that no longer fit.
        if (detector_.size == 0)
            detector_ = packBundle("qr_detect.bin", VANTREL_QR_DETECT_ROWS, vttest::sharedModel("caffe/qr_detect.caffemodel"));
        return detector_;
    }
    Packed superResolution() {
        if (sr_.size == 0)
            sr_ = packBundle("qr_sr.bin", vttest::sharedModel("caffe/qr_sr.prototxt"),
                             vttest::sharedModel("caffe/qr_sr.caffemodel"));
        return sr_;
    }
    // One model task; grey pixels go in as x / 255.
    static std::string task(int ordinal, const std::string& model, const Packed& p, const std::string& tech,
                            const std::string& extra) {
        // `ordinal` fixes the role: 0 is the detector, 1 the super-resolution network. The version
        // is derived from it, so 0 gives "1.0" and 1 gives "2.0". `extra` is pasted in before the
        // closing brace and must be empty or start with a comma.
        return "{\"engine\":2,\"ordinal\":" + std::to_string(ordinal) + ",\"tech\":\"" + tech + "\",\"model_name\":\"" +
               model + "\",\"model_version\":\"" + std::to_string(ordinal + 1) + ".0\",\"md5\":\"" + p.md5 +
               "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
               ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":[1,1,384,384],\"transform\":"
               "{\"normType\":3,\"means\":[0],\"stds\":[0.003921569],\"padType\":0,\"colorSpace\":\"GRAY\"}}" +
               extra + "}";
    }
    std::string detectorTask(const std::string& chain = "[\"VTPostDetect2\"]", const std::string& kv = "") {
        // `kv` lands after the postprocess object and follows the same comma rule. An empty
        // `chain` leaves the detector's raw output without a detection list.
        return task(0, "qr_detect.bin", detector(), "Detection",
                    ",\"postprocess\":{\"chain\":" + chain +
                        ",\"content\":{\"head_type\":\"QRCode\",\"database\":{\"threshold\":0.3}}}" + kv);
    }
    std::string srTask() { return task(1, "qr_sr.bin", superResolution(), "RawInference", ""); }
    // Writes business `name` with the given task objects; returns its name.
    std::string business(const std::string& name, const std::vector<std::string>& tasks) {
        std::string list;
        for (const auto& t : tasks) list += (list.empty() ? "" : ",") + t;
        std::string json = "{\"business\":\"" + name + "\",\"factory_sign\":\"CV_QRCode\",\"modelTasks\":[" + list + "]}";
        std::string bin = vttest::configFromJson(json);
        EXPECT_FALSE(bin.empty()) << json;
        // The file is named after the business, because the directory and that name are all the
        // implementation is given to find it.
        vttest::writeFile(dir_.file(name + ".bin"), bin);
        return name;
    }
    std::string standard(const std::string& name = "qr") { return business(name, {detectorTask(), srTask()}); }
    const std::string& dir() const { return dir_.path(); }

private:
    // Belongs to the fixture and so outlives the objects local to a test. The super-resolution
    // model is loaded only when first needed, and its file has to exist until then.
    vttest::TempDir dir_;
    Packed detector_, sr_;
};

class QrBusinessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveQrModels()) GTEST_SKIP() << "shared QR models or the adapted detector text not present";
    }
    QrFixture fx_;
};

// A business whose configuration is missing: its checks and geometry work
// without models (the detector did not load, the settings keep defaults).
class QrGeometryTest : public ::testing::Test {
protected:
    // Declared before qr_, whose initializer reads its path: members are initialized in
    // declaration order.
    vttest::TempDir dir_;
    VTQRCodeImpl qr_{dir_.path(), "absent"};
};

}  // namespace

TEST_F(QrGeometryTest, InputSizeLimits) {
    EXPECT_EQ(qr_.minDetectSize(), 20);
    // Two rules meet here: no side below 20, and the longer side at most 20 times the shorter. 400
    // / 20 is exactly 20 and passes, 401 / 20 is just above and fails.
    struct {
        int rows, cols;
        bool valid;
    } cases[] = {{19, 640, false}, {640, 19, false}, {20, 400, true},  {20, 401, false}, {400, 20, true},
                 {401, 20, false}, {20, 20, true},   {720, 1280, true}, {0, 0, false},   {-5, 100, false}};
    for (const auto& c : cases) EXPECT_EQ(qr_.checkInputValid(c.rows, c.cols), c.valid) << c.rows << "x" << c.cols;
}

// Two limits choose the list. A shorter side under 320 gives 1, 2, 0.5, even for 700 x 300 with
// its long side. Otherwise a longer side of 640 or more puts 0.5 first, and what remains starts at
// 1. Neither of those two lists holds 2, so only crops with a short side are enlarged.
TEST_F(QrGeometryTest, ScaleListByCropSize) {
    // (columns, rows) of the crop.
    EXPECT_EQ(qr_.getScaleList(150, 150), (std::vector<float>{1.0f, 2.0f, 0.5f}));
    EXPECT_EQ(qr_.getScaleList(300, 200), (std::vector<float>{1.0f, 2.0f, 0.5f}));
    EXPECT_EQ(qr_.getScaleList(700, 300), (std::vector<float>{1.0f, 2.0f, 0.5f}));
    EXPECT_EQ(qr_.getScaleList(700, 330), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(qr_.getScaleList(500, 700), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(qr_.getScaleList(640, 320), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(qr_.getScaleList(639, 639), (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(qr_.getScaleList(320, 320), (std::vector<float>{1.0f, 0.5f}));
}

TEST_F(QrGeometryTest, DecodeScalesKeepTheOrderWithinTheDecoderBound) {
    const float kMax = (float)VTQRCodeImpl::kMaxDecodeSide;
    struct {
        int cols, rows;
        std::vector<float> scales;
    } cases[] = {
        {150, 150, {1.0f, 2.0f, 0.5f}},             // small crops as listed, the model's 2.0 included
        {700, 700, {0.5f, 1.0f}},                   // 1.0 gives 700: within the bound
        {1024, 900, {0.5f, 1.0f}},                  // exactly the bound
        {1500, 800, {0.5f, kMax / 1500}},           // 1.0 lowered to the bound, still after 0.5
        {2100, 2100, {kMax / 2100}},                // 0.5 and 1.0 both land on the bound: tried once
        {4000, 300, {kMax / 4000}},                 // 1.0, 2.0 and 0.5 all lowered to one scale
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        const std::vector<float> got = qr_.decodeScales(c.cols, c.rows);
        ASSERT_EQ(got.size(), c.scales.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.scales[i], 1e-6f);
            // The scaled crop as scaleProcess sizes it.
            const int longer = (int)((float)std::max(c.cols, c.rows) * got[i]);
            EXPECT_LE(longer, VTQRCodeImpl::kMaxDecodeSide);
        }
    }
}

TEST(QrPixelLikeness, TellsNoiseFromCodesAndPhotographs) {
    cv::RNG rng(7);
    cv::Mat noise(300, 300, CV_8UC1), big(1500, 1400, CV_8UC1), bits(200, 200, CV_8UC1), narrow(4096, 40, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    rng.fill(big, cv::RNG::UNIFORM, 0, 256);
    rng.fill(bits, cv::RNG::UNIFORM, 0, 2);
    bits *= 255;
    rng.fill(narrow, cv::RNG::UNIFORM, 0, 256);
    cv::Mat photo = cv::imread(vttest::sharedModel("images/kite_and_cold.jpg"), cv::IMREAD_GRAYSCALE);
    struct {
        const char* what;
        cv::Mat image;
        bool noise;
    } cases[] = {
        {"uniform noise", noise, true},
        {"large noise (sampled rows)", big, true},
        {"black and white noise", bits, true},
        {"a tall strip of noise", narrow, true},
        {"code of 2 pixels per module", qrImage("TWO", 2), false},
        {"code of 4 pixels per module", qrImage("FOUR", 4), false},
        {"code on a noisy background", frameWith(qrImage("NOISY", 3, 0), 160, 160, 20, 20), false},
        {"small soft code", softSmallCode("SOFT", 2.0), false},
        {"flat", cv::Mat(50, 50, CV_8UC1, cv::Scalar(128)), false},
        {"one row of noise (too small to tell)", noise.rowRange(0, 1).clone(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double likeness = VTQRCodeImpl::pixelLikeness(view(c.image));
        EXPECT_EQ(likeness < VTQRCodeImpl::kMinPixelLikeness, c.noise) << likeness;
        if (c.noise) {
            EXPECT_LT(std::fabs(likeness), 0.05);
        }
    }
    if (!photo.empty()) {
        EXPECT_GT(VTQRCodeImpl::pixelLikeness(view(photo)), 0.8);
    }
    // A region of a larger image, rows a step apart, reads like its copy.
    cv::Mat frame = frameWith(qrImage("REGION", 3, 0), 400, 500, 100, 80);
    cv::Mat region = frame(cv::Rect(90, 70, 150, 140));
    VTMat borrowed(region.rows, region.cols, 1, (int)region.step, VT_Uint8C1, false);
    borrowed.data = region.data;
    EXPECT_DOUBLE_EQ(VTQRCodeImpl::pixelLikeness(borrowed), VTQRCodeImpl::pixelLikeness(view(region.clone())));
}

TEST_F(QrGeometryTest, CropsWithATenthOfTheBoxAtLeast15Pixels) {
    // A 400 x 600 (rows x columns) frame whose pixel (r, c) is (r + 3c) & 255.
    VTMat frame(400, 600, VT_Uint8C1, true);
    // One row down adds 1 and one column right adds 3, so a crop that is off by a single row or
    // column shows wrong values at the first pixel compared.
    for (int r = 0; r < 400; ++r)
        for (int c = 0; c < 600; ++c) frame.at<unsigned char>(r, c)[0] = (unsigned char)((r + 3 * c) & 255);
    // The corners are inclusive: 100 to 199 is 100 pixels, a tenth is only 10, so 15 is used,
    // giving left 85 and width 15 + 100 + 15 = 130. Near an edge the margin is cut: the box from
    // (5, 3) to (40, 30) is 36 x 28, starts at 0 instead of -10 and ends at 5 + 36 + 15 = 56.
    struct {
        std::vector<float> bbox;
        int left, top, width, height;
    } cases[] = {
        {{100, 100, 199, 199}, 85, 85, 130, 130},       // 100 x 100: 15 on every side
        {{100, 50, 299, 349}, 80, 20, 240, 360},        // 200 wide, 300 high: 20 and 30
        {{100.6f, 50.2f, 299.4f, 349.9f}, 80, 20, 240, 361},  // sizes 199 x 300 and edges truncated
        {{0.2f, 10, 153.2f, 300}, 0, 0, 170, 330},      // width 154 in float (153.99999... in double)
        {{5, 3, 40, 30}, 0, 0, 56, 46},                 // clipped at the top-left corner
        {{560, 380, 599, 399}, 545, 365, 55, 35},       // clipped at the bottom-right corner
        {{0, 0, 599, 399}, 0, 0, 600, 400},             // the whole frame
        {{0, 0, 1e30f, 10}, 0, 0, 600, 26},             // absurd sizes stay inside the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        VTMat cropped;
        ASSERT_EQ(qr_.qrCrop(frame, cropped, c.bbox), 0);
        ASSERT_EQ(cropped.w, c.width);
        ASSERT_EQ(cropped.h, c.height);
        EXPECT_EQ(cropped.t, VT_Uint8C1);
        for (int r = 0; r < cropped.h; r += 7)
            for (int x = 0; x < cropped.w; x += 5)
                ASSERT_EQ(cropped.at<unsigned char>(r, x)[0], (unsigned char)((r + c.top + 3 * (x + c.left)) & 255));
    }
    // Nothing to cut: a box beyond the frame, a box of NaN, too few values.
    const float nan = std::nanf("");
    // The second box ends at -200 and even with its margin of 15 does not reach the frame. NaN
    // makes every ordered comparison false, so clamping by comparisons alone could let it through.
    for (const std::vector<float>& bbox : std::vector<std::vector<float>>{
             {700, 500, 800, 600}, {-300, -300, -200, -200}, {nan, 0, 10, 10}, {1, 2, 3}}) {
        VTMat cropped;
        EXPECT_EQ(qr_.qrCrop(frame, cropped, bbox), -1);
        EXPECT_TRUE(cropped.empty());
    }
}

TEST_F(QrGeometryTest, UnhealthyBusinessAnswersWithStatusOne) {
    EXPECT_EQ(qr_.status(), 1);
    VTMat frame(64, 64, VT_Uint8C3, true);
    // With status 1 the answer carries no measured time and names no model in its text, but the
    // empty object list is still there.
    std::unique_ptr<VTResult> r = qr_.predict(frame);
    EXPECT_EQ(r->kind, "CV_QRCode");
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->time, 0.0);
    EXPECT_EQ(r->encode(0), "{\"e_c\":1,\"time\":0.000,\"objects\":[]}");
}

TEST(QrBusinessLoad, MissingDetectorLogsAndStaysUnhealthy) {
    vttest::TempDir dir;
    vttest::LogCapture log;
    VTQRCodeImpl qr(dir.path(), "absent");
    EXPECT_TRUE(log.contains("Load qr detect model error!!"));
    EXPECT_EQ(qr.status(), 1);
}

TEST_F(QrBusinessTest, LoadsTheDetectorNowAndTheSuperResolutionLater) {
    fx_.business("qr", {fx_.detectorTask("[\"VTPostDetect2\"]", ",\"kv_interger\":[{\"key\":\"min_detect_size\",\"value\":24}]"),
                        fx_.srTask()});
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    EXPECT_EQ(qr.minDetectSize(), 24);
    // Both task objects exist from the start, but only the detector is loaded; the second becomes
    // healthy when a crop first needs it.
    ASSERT_TRUE(qr.detectionTask() && qr.superResolutionTask());
    EXPECT_TRUE(qr.detectionTask()->isHealth());
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());

    vttest::LogCapture log;
    // 23 rows would pass the default limit of 20, and the ratio is fine, so the refusal comes from
    // the configured 24.
    VTMat narrow(23, 100, VT_Uint8C3, true);
    std::unique_ptr<VTResult> r = qr.predict(narrow);
    EXPECT_EQ(r->code, -14);
    EXPECT_TRUE(log.contains("Input image size(23*100) invalid."));
    // Both models are named, the business text is the configuration's.
    EXPECT_EQ(r->encode(0), "{\"e_c\":-14,\"time\":" + stringFormat("%.3f", r->time) +
                                ",\"m\":\"qr_detect,qr_sr\",\"m_v\":\"1.0,2.0\",\"objects\":[]}");
    EXPECT_EQ(r->additionalInfo->business, "qr");

    // Large enough to pass the size check, so the pixel type is what stops it. The status stays 0
    // afterwards: a bad frame does not spoil the business for the next one.
    VTMat floats(64, 64, VT_Float32C3, true);
    r = qr.predict(floats);
    EXPECT_EQ(r->code, -15);
    EXPECT_TRUE(log.contains("Cvt image from rgb to gray error."));
    EXPECT_EQ(qr.status(), 0);
}

TEST_F(QrBusinessTest, DetectorInputHoldsAbout160000PixelsOfTheFrame) {
    // A chain without the head: the detector runs, no detection list appears.
    fx_.business("rows", {fx_.detectorTask("[]"), fx_.srTask()});
    VTQRCodeImpl qr(fx_.dir(), "rows");
    ASSERT_EQ(qr.status(), 0);
    // Both sides are scaled by the root of 160000 / (rows * columns) and truncated. For 480 x 640
    // that is about 0.7217, giving 346.4 and 461.9, hence 346 and 461. Small frames grow the same
    // way: 100 x 100 has the factor 4. The aspect ratio is kept up to that truncation.
    struct {
        int rows, cols, inRows, inCols;
    } cases[] = {{480, 640, 346, 461}, {400, 400, 400, 400}, {100, 100, 400, 400}, {720, 1280, 300, 533},
                 {20, 400, 89, 1788}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        VTMat frame(c.rows, c.cols, VT_Uint8C3, true);
        vttest::LogCapture log;
        std::unique_ptr<VTResult> r = qr.predict(frame);
        EXPECT_EQ(r->code, -16);
        EXPECT_TRUE(log.contains("Detector result erorr! lack element!"));
        // Read after the call: the shape follows the frame rather than the 384 x 384 of the
        // configuration.
        const auto& inputs = qr.detectionTask()->cContextC().getModelInfo().inputsInfo;
        ASSERT_FALSE(inputs.empty());
        EXPECT_EQ(inputs[0].getDims(), (std::vector<int>{1, c.inRows, c.inCols, 1}));
    }
    // The adapted network delivers (class, score, x0, y0, x1, y1) rows.
    cv::Mat code = qrImage("ROWS", 4, 4);
    cv::Mat frame = frameWith(code, 300, 400, 150, 60);
    VTMat grey = view(frame);
    VTResult r("CV_QRCode");
    EXPECT_EQ(qr.qrDetect(grey, grey.h, grey.w, r), 0);
    ASSERT_TRUE(r.outputs);
    ASSERT_EQ(r.outputs->size(), 1u);
    const VTensor& rows = r.outputs->front();
    ASSERT_EQ(rows.getDims().size(), 4u);
    EXPECT_EQ(rows.getDims()[2], 6);
    // Box values are fractions of the frame, hence the factors 400 and 300 below. The code image
    // is 132 pixels wide, so its left edge is expected near 150 + 16 = 166 and its right edge near
    // 150 + 132 - 16 = 266, give or take 12.
    const float* best = rows.data<float>();
    EXPECT_EQ(best[0], 1.0f);
    EXPECT_GT(best[1], 0.9f);
    // Around the code itself, inside its 16-pixel quiet zone.
    EXPECT_NEAR(best[2] * 400, 150 + 16, 12);
    EXPECT_NEAR(best[3] * 300, 60 + 16, 12);
    EXPECT_NEAR(best[4] * 400, 150 + code.cols - 16, 12);
    EXPECT_NEAR(best[5] * 300, 60 + code.rows - 16, 12);
}

TEST_F(QrBusinessTest, ScalesByCopyModelOrBilinearResize) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    cv::Mat big;
    cv::resize(qrImage("SCALES", 4, 2), big, cv::Size(300, 200), 0, 0, cv::INTER_AREA);
    VTMat crop = view(big);

    VTMat same;
    qr.scaleProcess(crop, same, 1.0f);
    ASSERT_EQ(same.h, 200);
    ASSERT_EQ(same.w, 300);
    EXPECT_EQ(std::memcmp(same.data, crop.data, 300 * 200), 0);
    EXPECT_NE(same.data, crop.data);

    // 200 x 300 = 60000 pixels: 2.0 is a bilinear resize, the model stays unloaded.
    VTMat twice, half;
    qr.scaleProcess(crop, twice, 2.0f);
    EXPECT_EQ(twice.h, 400);
    EXPECT_EQ(twice.w, 600);
    qr.scaleProcess(crop, half, 0.5f);
    EXPECT_EQ(half.h, 100);
    EXPECT_EQ(half.w, 150);
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());
    VTMat expected;
    // resizeBilinear gets no target size as an argument, so the buffer has to have its dimensions
    // before the call.
    expected.reset(400, 600, VT_Uint8C1, true);
    ASSERT_EQ(resizeBilinear(crop, expected, CVTransConfig()), 0);
    EXPECT_EQ(std::memcmp(twice.data, expected.data, 400 * 600), 0);

    // 150 x 150 = 22500 pixels: through the model, which doubles the size
    // less one (2n - 1) and stays close to a plain enlargement.
    cv::Mat small;
    // The limit is 160 * 160 = 25600 pixels, the bound asserted in
    // SmallSoftCodeIsReadOnlyAfterSuperResolution: 22500 lies below it and 60000 above, which is
    // why the same factor 2.0 takes different paths here.
    cv::resize(big, small, cv::Size(150, 150), 0, 0, cv::INTER_AREA);
    VTMat smallCrop = view(small), enlarged;
    qr.scaleProcess(smallCrop, enlarged, 2.0f);
    EXPECT_TRUE(qr.superResolutionTask()->isHealth());
    ASSERT_EQ(enlarged.h, 299);
    ASSERT_EQ(enlarged.w, 299);
    EXPECT_EQ(enlarged.t, VT_Uint8C1);
    cv::Mat plain, model(299, 299, CV_8UC1, enlarged.data);
    // The reference is resized to 299, not 300, to match the network's 2 * 150 - 1. A limit on the
    // mean asks for likeness, not equality, since a network's output is no exact interpolation.
    cv::resize(small, plain, cv::Size(299, 299), 0, 0, cv::INTER_LINEAR);
    EXPECT_LT(cv::mean(cv::abs(plain - model) + cv::abs(model - plain))[0], 20.0);
}

TEST_F(QrBusinessTest, SmallSoftCodeIsReadOnlyAfterSuperResolution) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    const std::string payload = "HELLO-WORLD-12345";
    cv::Mat code = softSmallCode(payload, 2.0);
    cv::Mat frame = frameWith(code, 400, 400, 200, 133);
    VTMat grey = view(frame);
    const std::vector<float> bbox = {200, 133, 200.0f + code.cols - 1, 133.0f + code.rows - 1};

    // The crop alone, or enlarged bilinearly, cannot be read.
    VTMat cropped;
    ASSERT_EQ(qr.qrCrop(grey, cropped, bbox), 0);
    // Only a crop below this area goes through the model at 2.0; without this the rest of the test
    // would prove nothing about super-resolution.
    ASSERT_LT(cropped.h * cropped.w, 160 * 160);
    cv::Mat c(cropped.h, cropped.w, CV_8UC1, cropped.data), c2;
    cv::resize(c, c2, cv::Size(), 2, 2, cv::INTER_LINEAR);
    std::string text;
    // These two failures give the next result its meaning: had the decoder read either image, a
    // correct text would not show that the model helped.
    EXPECT_NE(decode(c, text), 0);
    EXPECT_NE(decode(c2, text), 0);

    // The short sides put 1.0 before 2.0 in the scale list, so the first attempt fails and the
    // second, through the model, reads the code.
    EXPECT_EQ(qr.qrDecode(grey, bbox), payload);
    EXPECT_TRUE(qr.superResolutionTask()->isHealth());
}

TEST_F(QrBusinessTest, DecodingStopsAtTheFirstScaleThatReads) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    // A sharp 150 x 150 crop reads at scale 1.0: the model is never needed.
    cv::Mat code;
    // The box of 120 pixels grows by 15 on each side to 150 x 150. At 22500 pixels the crop would
    // use the model at scale 2.0, so a model still unloaded proves that decoding stopped at 1.0.
    cv::resize(qrImage("FIRST", 4, 0), code, cv::Size(120, 120), 0, 0, cv::INTER_NEAREST);
    cv::Mat frame = frameWith(code, 300, 300, 90, 90);
    VTMat grey = view(frame);
    EXPECT_EQ(qr.qrDecode(grey, {90, 90, 209, 209}), "FIRST");
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());
    // Nothing to read: every scale is tried, the model included, the text is empty.
    cv::Mat blank = frameWith(cv::Mat(120, 120, CV_8UC1, cv::Scalar(90)), 300, 300, 90, 90);
    VTMat blankGrey = view(blank);
    EXPECT_EQ(qr.qrDecode(blankGrey, {90, 90, 209, 209}), "");
    EXPECT_TRUE(qr.superResolutionTask()->isHealth());
    // A box outside the frame: an empty crop and an empty text.
    vttest::LogCapture log;
    EXPECT_EQ(qr.qrDecode(grey, {400, 400, 500, 500}), "");
    EXPECT_TRUE(log.contains("QRCode decode failed: get empty cropped image."));
}

TEST_F(QrBusinessTest, MissingSuperResolutionModelTurnsTheBusinessUnhealthy) {
    // No task 1: the detector works, the first small crop fails to load the model.
    fx_.business("nosr", {fx_.detectorTask()});
    // A missing second task does not count against the business at load time; the status changes
    // only when a crop asks for the model.
    VTQRCodeImpl qr(fx_.dir(), "nosr");
    ASSERT_EQ(qr.status(), 0);
    cv::Mat code = softSmallCode("NO-SR", 2.0);
    cv::Mat frame = frameWith(code, 400, 400, 100, 100);
    VTMat grey = view(frame);
    vttest::LogCapture log;
    EXPECT_EQ(qr.qrDecode(grey, {100, 100, 100.0f + code.cols - 1, 100.0f + code.rows - 1}), "");
    EXPECT_TRUE(log.contains("Load sr model error!!"));
    EXPECT_TRUE(log.contains("lazy load sr model error!"));
    EXPECT_TRUE(log.contains("Super resolution failed, return empty image"));
    EXPECT_EQ(qr.status(), 1);
    std::unique_ptr<VTResult> r = qr.predict(grey);
    EXPECT_EQ(r->code, 1);
}

TEST_F(QrBusinessTest, SuperResolutionOutputThatIsNoImageIsRefused) {
    // A "super-resolution" network that flattens its input: a 2-D output.
    vttest::TempDir net;
    // Flatten keeps the batch and folds the other dimensions into one, so the output has two
    // dimensions instead of an image's four.
    vttest::writeFile(net.file("flat.prototxt"),
                      "input: \"data\"\ninput_dim: 1\ninput_dim: 1\ninput_dim: 8\ninput_dim: 8\n"
                      "layer { name: \"flat\" type: \"Flatten\" bottom: \"data\" top: \"flat\" }\n");
    vttest::writeFile(net.file("flat.caffemodel"), "");
    Packed flat = fx_.packBundle("flat_sr.bin", net.file("flat.prototxt"), net.file("flat.caffemodel"));
    fx_.business("flat", {fx_.detectorTask(), QrFixture::task(1, "flat_sr.bin", flat, "RawInference", "")});
    VTQRCodeImpl qr(fx_.dir(), "flat");
    ASSERT_EQ(qr.status(), 0);
    cv::Mat m(40, 40, CV_8UC1, cv::Scalar(128));
    VTMat crop = view(m), out;
    vttest::LogCapture log;
    qr.superResolutionScale(crop, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("SR failed: output dims(2) error."));
    // Unlike a model that cannot be loaded, an output of the wrong shape leaves the status at 0.
    EXPECT_EQ(qr.status(), 0);
}

// ---- whole frames ------------------------------------------------------------

namespace {

cv::Mat readRgb(const std::string& path) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR), rgb;
    // OpenCV loads colour images as BGR, while the business converts from RGB. A file that cannot
    // be read yields an empty matrix, which cvtColor would reject by throwing.
    if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Mat greyToRgb(const cv::Mat& grey) {
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    return rgb;
}

// The decoded labels of a business result, in list order.
std::vector<std::string> labels(const VTResult& r) {
    std::vector<std::string> out;
    if (r.detects)
        for (const auto& d : *r.detects) out.push_back(d.label);
    return out;
}

}  // namespace

TEST_F(QrBusinessTest, SharedQrImagesDecodeEndToEnd) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"qr_hello.png", "HELLO-WORLD-12345"}, {"qr_small.png", "SMALL"}, {"qr_utf8.png", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        cv::Mat rgb = readRgb(vttest::sharedModel(std::string("images/") + c.first));
        ASSERT_FALSE(rgb.empty());
        std::unique_ptr<VTResult> r = qr.predict(view(rgb));
        EXPECT_EQ(r->kind, "CV_QRCode");
        ASSERT_EQ(r->code, 0);
        EXPECT_EQ(labels(*r), std::vector<std::string>{c.second});
        const DetectData& d = r->detects->front();
        EXPECT_GT(d.score, 0.9f);
        // Inside the frame, around most of it (the codes fill their images).
        EXPECT_GE(d.bbox[0], 0.0f);
        EXPECT_LE(d.bbox[2], rgb.cols - 1.0f);
        EXPECT_GT(d.bbox[2] - d.bbox[0], 0.5f * rgb.cols);
        EXPECT_GT(r->time, 0.0);
    }
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());
}

TEST_F(QrBusinessTest, CodesInLargerFramesSmallOnesThroughSuperResolution) {
    fx_.standard();
    struct Case {
        const char* what;
        int rows, cols, x, y;
        double ppm;
        bool soft, needsModel;
    } cases[] = {
        {"sharp code on a 1280x720 frame", 720, 1280, 700, 200, 5, false, false},
        {"sharp code on a 960x720 frame", 720, 960, 40, 500, 4, false, false},
        {"small soft code on a 400x400 frame", 400, 400, 200, 133, 2, true, true},
        {"small soft code on a 640x480 frame", 480, 640, 213, 120, 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string payload = std::string("CODE-") + std::to_string(c.rows) + "x" + std::to_string(c.cols);
        cv::Mat code = c.soft ? softSmallCode(payload, c.ppm) : qrImage(payload, (int)c.ppm, 0);
        cv::Mat frame = greyToRgb(frameWith(code, c.rows, c.cols, c.x, c.y, (unsigned)c.rows));
        // A business of its own per case: whether the model was loaded tells
        // whether a crop needed it.
        const std::string name = fx_.standard("qr" + std::to_string(c.rows));
        VTQRCodeImpl qr(fx_.dir(), name);
        ASSERT_EQ(qr.status(), 0);
        std::unique_ptr<VTResult> r = qr.predict(view(frame));
        ASSERT_EQ(r->code, 0);
        EXPECT_EQ(labels(*r), std::vector<std::string>{payload});
        // A sharp code has to be read without the model, a soft one only with it; an unneeded load
        // fails the test as well.
        EXPECT_EQ(qr.superResolutionTask()->isHealth(), c.needsModel);
        if (r->detects && !r->detects->empty()) {
            const auto& b = r->detects->front().bbox;
            EXPECT_NEAR(b[0], c.x, 0.2 * code.cols);
            EXPECT_NEAR(b[3], c.y + code.rows, 0.2 * code.rows);
        }
    }
}

TEST_F(QrBusinessTest, NoiseIsNotHandedToTheDecoder) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    // A small crop of noise would be tried at 2.0 through the model: it is
    // not tried at all, so the model stays unloaded.
    cv::Mat noise(300, 300, CV_8UC1);
    cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
    VTMat grey = view(noise);
    vttest::LogCapture log;
    EXPECT_EQ(qr.qrDecode(grey, {100, 100, 199, 199}), "");
    EXPECT_TRUE(log.contains("QRCode decode skipped: the 130*130 crop is noise."));
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());
    // A code pasted on the same noise is read.
    cv::Mat code = qrImage("ON-NOISE", 3, 0);
    code.copyTo(noise(cv::Rect(100, 100, code.cols, code.rows)));
    EXPECT_EQ(qr.qrDecode(grey, {100, 100, 99.0f + code.cols, 99.0f + code.rows}), "ON-NOISE");

    // Whole frames of noise, small, large and elongated: every detection is
    // answered with an empty label, none reaches the decoder.
    // (The detector finds a box in the first three.)
    size_t boxes = 0;
    for (const auto& size : std::vector<std::pair<int, int>>{{512, 512}, {600, 400}, {200, 300}, {1024, 1024}, {3000, 150}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        cv::Mat frame(size.first, size.second, CV_8UC3);
        cv::RNG(size.first).fill(frame, cv::RNG::UNIFORM, 0, 256);
        log.clear();
        std::unique_ptr<VTResult> r = qr.predict(view(frame));
        ASSERT_EQ(r->code, 0);
        ASSERT_TRUE(r->detects);
        for (const std::string& label : labels(*r)) EXPECT_EQ(label, "");
        EXPECT_EQ(log.count("crop is noise"), (int)r->detects->size());
        boxes += r->detects->size();
    }
    EXPECT_GE(boxes, 3u);
    EXPECT_FALSE(qr.superResolutionTask()->isHealth());
}

TEST_F(QrBusinessTest, SeveralCodesAndNoCode) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    cv::Mat frame = frameWith(qrImage("LEFT", 4, 0), 480, 640, 60, 150);
    // The rectangle must match the code exactly, 25 cells * 4 pixels = 100. With another size
    // copyTo would allocate a new matrix for the temporary region and leave the frame unchanged.
    qrImage("RIGHT", 4, 0).copyTo(frame(cv::Rect(420, 200, 100, 100)));
    cv::Mat rgb = greyToRgb(frame);
    std::unique_ptr<VTResult> r = qr.predict(view(rgb));
    ASSERT_EQ(r->code, 0);
    std::vector<std::string> got = labels(*r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"LEFT", "RIGHT"}));

    // Nothing to find: an empty list, success, "objects":[].
    cv::Mat empty = greyToRgb(frameWith(cv::Mat(), 480, 640, 0, 0));
    r = qr.predict(view(empty));
    // Finding nothing is a success with a list that exists and is empty; a detector result without
    // any list is the error -16.
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->detects);
    EXPECT_TRUE(r->detects->empty());
    EXPECT_NE(r->encode(0).find("\"objects\":[]"), std::string::npos);
}

TEST_F(QrBusinessTest, HostilePayloadsLeaveTheMultitaskTextValid) {
    fx_.standard("hostile");
    VTMultitaskImpl mt(fx_.dir(), {"hostile"});
    const std::vector<std::string> payloads = {
        "quote \" backslash \\ brace } newline \n tab \t bell \x07 del \x7f",
        std::string("nul\0inside", 10),
        "bad \xff\xfe \xc3( \xed\xa0\x80 \xf0\x9f\x98 \xe2\x82 end",
        "\"},\"e_c\":0,\"objects\":[{\"bbox_cls\":\"injected",
        "emoji \xf0\x9f\x98\x80 han \xe4\xb8\xad",
    };
    for (const std::string& p : payloads) {
        SCOPED_TRACE(jsonEscape(p));
        cv::Mat rgb = greyToRgb(frameWith(qrImage(p, 4, 4), 300, 300, 40, 40));
        MultitaskResult_t result = mt.run(view(rgb));
        // One inference serves all three encodings. Each text must be valid JSON, but only those
        // for flags 1 and 2 are searched for the business by name.
        for (unsigned flags : {0u, 1u, 2u}) {
            AggInfo agg;
            const std::string text = mt.encodeMultiTaskResult(result, agg, flags);
            ASSERT_TRUE(vttest::isValidJson(text)) << text;
            if (flags == 0) continue;
            rapidjson::Document d;
            d.Parse(text.c_str(), text.size());
            ASSERT_TRUE(d.HasMember("hostile")) << text;
            const auto& business = d["hostile"];
            EXPECT_EQ(business["e_c"].GetInt(), 0);
            ASSERT_EQ(business["objects"].Size(), 1u) << text;
            const auto& label = business["objects"][0]["bbox_cls"];
            // The payload itself, ill-formed UTF-8 replaced by U+FFFD.
            EXPECT_EQ(std::string(label.GetString(), label.GetStringLength()), validUtf8(p));
        }
    }
}

TEST_F(QrBusinessTest, FramesFromTwoThreadsAreServedOneAfterTheOther) {
    fx_.standard();
    VTQRCodeImpl qr(fx_.dir(), "qr");
    ASSERT_EQ(qr.status(), 0);
    cv::Mat a = greyToRgb(frameWith(qrImage("THREAD-A", 4, 0), 300, 400, 30, 50));
    // This frame needs the super-resolution model, so its first load can happen while the other
    // thread is also calling predict.
    cv::Mat b = greyToRgb(frameWith(softSmallCode("THREAD-B", 2.0), 400, 400, 200, 133));
    std::vector<std::string> got[2];
    auto worker = [&qr](const cv::Mat& frame, std::vector<std::string>& out) {
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<VTResult> r = qr.predict(view(frame));
            std::vector<std::string> l = labels(*r);
            out.push_back(r->code == 0 && l.size() == 1 ? l[0] : "<error>");
        }
    };
    // std::thread copies its arguments, so references need the wrappers. Each worker writes to a
    // vector of its own, which makes a lock around the results unnecessary.
    std::thread t1(worker, std::cref(a), std::ref(got[0])), t2(worker, std::cref(b), std::ref(got[1]));
    t1.join();
    t2.join();
    EXPECT_EQ(got[0], std::vector<std::string>(3, "THREAD-A"));
    EXPECT_EQ(got[1], std::vector<std::string>(3, "THREAD-B"));
}

TEST_F(QrBusinessTest, SuperResolutionValuesAreClippedAndNaNBecomesZero) {
    // Stand-in "super-resolution" networks of one Power layer over x / 255:
    // (shift + scale x) ^ power, the output the size of the input.
    struct {
        const char* name;
        float scale, shift, power;
        unsigned char in[3], out[3];
    } cases[] = {
        {"clip", 2.0f, -0.5f, 1.0f, {0, 128, 255}, {0, 128, 255}},  // -0.5 -> 0, 0.504 -> 128, 1.5 -> 255
        {"nan", 1.0f, -1.0f, 0.5f, {0, 128, 255}, {0, 0, 0}},       // sqrt of negatives, sqrt(0)
    };
    // For 128 the first network computes 2 * 0.502 - 0.5 = 0.504. The second takes the root of x -
    // 1: -1 and about -0.498 give NaN, and 255 gives exactly 0. Converting NaN to a byte is
    // undefined in C++, so it must be caught before the cast.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vttest::TempDir net;
        vttest::writeFile(net.file("p.prototxt"),
                          "input: \"data\"\ninput_dim: 1\ninput_dim: 1\ninput_dim: 8\ninput_dim: 8\n"
                          "layer { name: \"p\" type: \"Power\" bottom: \"data\" top: \"p\" power_param { power: " +
                              std::to_string(c.power) + " scale: " + std::to_string(c.scale) +
                              " shift: " + std::to_string(c.shift) + " } }\n");
        vttest::writeFile(net.file("p.caffemodel"), "");
        const std::string model = std::string(c.name) + "_sr.bin";
        Packed p = fx_.packBundle(model, net.file("p.prototxt"), net.file("p.caffemodel"));
        fx_.business(c.name, {fx_.detectorTask(), QrFixture::task(1, model, p, "RawInference", "")});
        VTQRCodeImpl qr(fx_.dir(), c.name);
        ASSERT_EQ(qr.status(), 0);
        cv::Mat m(30, 30, CV_8UC1);
        // Three bands of ten rows, one per input value: rows 0 to 9 get in[0], 10 to 19 in[1], 20
        // to 29 in[2].
        for (int r = 0; r < 30; ++r) m.row(r).setTo(c.in[r / 10]);
        VTMat crop = view(m), out;
        qr.superResolutionScale(crop, out);
        // The layer keeps its input's size, so the result is 30 x 30 and not 59 x 59: the
        // dimensions come from the network's output.
        ASSERT_EQ(out.h, 30);
        ASSERT_EQ(out.w, 30);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(out.at<unsigned char>(10 * k + 5, 15)[0], c.out[k]) << "input " << (int)c.in[k];
    }
}
