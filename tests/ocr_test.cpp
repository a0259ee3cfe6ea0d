// Text detection geometry, the OCR post-processor and the OCR business: the
// geometry's worked cases, CTC decoding, refused model outputs, and the
// business on tiny models of tests/data/ocr and on the shared PP-OCR models.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTOCR/VTOCRImpl.h"
#include "VTOCR/VTOCRProc/VTOCRGeometry.h"
#include "VTOCR/VTOCRProc/VTPostOCR.h"
#include "VTPack.h"
#include "VTUtils/VTStringUtil.h"

using namespace Vantrel;

namespace {

// A float map of zeros with the rectangles set to p.
cv::Mat mapWith(int rows, int cols, const std::vector<cv::Rect>& rects, float p = 1.0f) {
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_32FC1);
    for (const cv::Rect& r : rects) m(r).setTo(p);
    return m;
}

// The 255/0 bitmap of a map, as the detector's post-processing makes it.
cv::Mat bitmapOf(const cv::Mat& map) {
    cv::Mat b;
    cv::compare(map, 0.3, b, cv::CMP_GT);
    return b;
}

DetConf looseConf() {
    DetConf c;
    c.boxThresh = 0.5f;
    c.unclipRatio = 1.5f;
    c.minBoxLen = 4;
    c.maxBoxNum = 100;
    c.maxCandidates = 10000;
    c.useDilation = 0;
    c.usePolygon = 0;
    return c;
}

VTensor floatTensor(const std::vector<int>& dims, std::vector<float> values) {
    return VTensor(dims, reinterpret_cast<char*>(values.data()), VT_Float32, true);
}

VTContext ocrContext(int ordinal, float threshold = 0.0f, std::vector<std::string> labels = {}) {
    VTContext ctx;
    ctx.getConfigRef().ordinal = ordinal;
    ctx.getPostPConfig().database.threshold = threshold;
    ctx.getPostPConfig().database.labels = std::move(labels);
    return ctx;
}

// Recogniser scores of T steps over C classes, one-hot at the given indices
// with the given maxima (the rest share what is left).
std::vector<float> stepScores(const std::vector<int>& indices, const std::vector<float>& maxima, int C) {
    std::vector<float> v;
    for (size_t t = 0; t < indices.size(); ++t)
        for (int c = 0; c < C; ++c) v.push_back(c == indices[t] ? maxima[t] : (1.0f - maxima[t]) / (float)(C - 1));
    return v;
}

}  // namespace

// ---- geometry ---------------------------------------------------------------

TEST(OcrGeometry, DetectorInputSizes) {
    struct Case {
        int rows, cols, maxSide, h, w;
    } cases[] = {
        {480, 640, 960, 512, 640},    // 480 -> 512
        {1080, 1920, 960, 512, 960},  // halved: 540 -> 512
        {720, 1280, 640, 384, 640},   // 360 -> 384
        {30, 50, 960, 64, 64},        // below 64 -> 64
        {0, 0, 960, 0, 0},            // multiples of 64 stay, 0 included
        {1, 10000, 960, 0, 960},      // trunc(0.096) = 0
    };
    for (const Case& c : cases) {
        cv::Mat frame(c.rows, c.cols, CV_8UC3);
        int h = -1, w = -1;
        getDetInputSize(frame, h, w, c.maxSide);
        EXPECT_EQ(h, c.h) << c.rows << "x" << c.cols;
        EXPECT_EQ(w, c.w) << c.rows << "x" << c.cols;
    }
}

TEST(OcrGeometry, DetConfigRangesAndDefaults) {
    struct Case {
        float threshold;
        std::vector<std::pair<std::string, int>> keys;
        DetConf expected;
    } cases[] = {
        // No keys: the defaults; the constructor's 30, 1000 and 1 never survive.
        {0.3f, {}, {0.3f, 1.5f, 4, 100, 10000, 0, 0}},
        {0.0f, {}, {0.6f, 1.5f, 4, 100, 10000, 0, 0}},
        {1.0f, {}, {0.6f, 1.5f, 4, 100, 10000, 0, 0}},
        {0.5f,
         {{"unclip_ratio", 200}, {"min_box_len", 32}, {"max_box_num", 10000}, {"max_candidates", 1},
          {"use_dilation", 1}, {"use_polygon", 1}},
         {0.5f, 2.0f, 32, 10000, 1, 1, 1}},
        {0.5f,
         {{"unclip_ratio", 100}, {"min_box_len", 1}, {"max_box_num", 1}, {"max_candidates", 10000}},
         {0.5f, 1.0f, 1, 1, 10000, 0, 0}},
        {0.5f,
         {{"unclip_ratio", 99}, {"min_box_len", 0}, {"max_box_num", 0}, {"max_candidates", 10001},
          {"use_dilation", 2}, {"use_polygon", -1}},
         {0.5f, 1.5f, 4, 100, 10000, 0, 0}},
        {0.5f, {{"unclip_ratio", 401}, {"min_box_len", 33}, {"max_box_num", 10001}}, {0.5f, 1.5f, 4, 100, 10000, 0, 0}},
    };
    for (const Case& c : cases) {
        VTContext ctx = ocrContext(0, c.threshold);
        for (const auto& k : c.keys) ctx.setKVInteger(k.first, k.second);
        DetConf d;
        setDetConfig(ctx, d);
        SCOPED_TRACE(c.keys.empty() ? std::string("no keys") : c.keys.front().first);
        EXPECT_FLOAT_EQ(d.boxThresh, c.expected.boxThresh);
        EXPECT_FLOAT_EQ(d.unclipRatio, c.expected.unclipRatio);
        EXPECT_EQ(d.minBoxLen, c.expected.minBoxLen);
        EXPECT_EQ(d.maxBoxNum, c.expected.maxBoxNum);
        EXPECT_EQ(d.maxCandidates, c.expected.maxCandidates);
        EXPECT_EQ(d.useDilation, c.expected.useDilation);
        EXPECT_EQ(d.usePolygon, c.expected.usePolygon);
    }
}

TEST(OcrGeometry, MiniBoxesAndClockwiseOrder) {
    float side = 0;
    FloatQuad q = GetMiniBoxes(cv::RotatedRect(cv::Point2f(50, 50), cv::Size2f(40, 20), 0), side);
    EXPECT_FLOAT_EQ(side, 20);
    const cv::Point2f want[4] = {{30, 40}, {70, 40}, {70, 60}, {30, 60}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q[(size_t)i].x, want[i].x, 1e-3) << i;
        EXPECT_NEAR(q[(size_t)i].y, want[i].y, 1e-3) << i;
    }
    // A turned rectangle: the two leftmost corners are 0 and 3, upper first.
    q = GetMiniBoxes(cv::RotatedRect(cv::Point2f(50, 50), cv::Size2f(40, 10), 30), side);
    EXPECT_FLOAT_EQ(side, 10);
    EXPECT_LE(std::max(q[0].x, q[3].x), std::min(q[1].x, q[2].x));
    EXPECT_LT(q[0].y, q[3].y);
    EXPECT_LT(q[1].y, q[2].y);

    // Every order of the same four corners gives top-left, top-right,
    // bottom-right, bottom-left.
    TextBox box = {cv::Point(10, 5), cv::Point(50, 8), cv::Point(48, 30), cv::Point(8, 28)};
    const TextBox ordered = {cv::Point(8, 28), cv::Point(10, 5), cv::Point(48, 30), cv::Point(50, 8)};
    TextBox perm = ordered;
    std::sort(perm.begin(), perm.end(), [](const cv::Point& a, const cv::Point& b) { return a.x < b.x; });
    do {
        EXPECT_EQ(OrderPointsClockwise(perm), box);
    } while (std::next_permutation(perm.begin(), perm.end(),
                                   [](const cv::Point& a, const cv::Point& b) { return a.x < b.x; }));
}

TEST(OcrGeometry, BoxScoresAreMeansInsideThePolygon) {
    // Ones in columns 5..9 of rows 5..14.
    cv::Mat pred = mapWith(20, 20, {cv::Rect(5, 5, 5, 10)});
    const FloatQuad square = {cv::Point2f(5, 5), cv::Point2f(14, 5), cv::Point2f(14, 14), cv::Point2f(5, 14)};
    EXPECT_FLOAT_EQ(BoxScoreFast(square, pred), 0.5f);
    EXPECT_FLOAT_EQ(PolygonScoreAcc({{5, 5}, {9, 5}, {9, 14}, {5, 14}}, pred), 1.0f);
    // A triangle over the left column only: every pixel of it is 1.
    EXPECT_FLOAT_EQ(PolygonScoreAcc({{5, 5}, {5, 14}, {9, 14}}, pred), 1.0f);
    // A quadrilateral beyond the map is clamped to it: 50 of 400 pixels.
    const FloatQuad beyond = {cv::Point2f(-5, -5), cv::Point2f(30, -5), cv::Point2f(30, 30), cv::Point2f(-5, 30)};
    EXPECT_FLOAT_EQ(BoxScoreFast(beyond, pred), 50.0f / 400.0f);
}

TEST(OcrGeometry, BoxScoresMatchOpenCvMaskedMeans) {
    // Random maps and quadrilaterals, contours with several runs per row
    // included: the same means as cv::mean over the filled mask.
    cv::RNG rng(7);
    cv::Mat pred(60, 90, CV_32FC1);
    for (int i = 0; i < 200; ++i) {
        rng.fill(pred, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::RotatedRect rect(cv::Point2f(rng.uniform(0.f, 90.f), rng.uniform(0.f, 60.f)),
                             cv::Size2f(rng.uniform(1.f, 80.f), rng.uniform(1.f, 40.f)), rng.uniform(0.f, 180.f));
        float side = 0;
        const FloatQuad q = GetMiniBoxes(rect, side);
        std::vector<cv::Point> contour;
        for (int k = 0; k < 7; ++k) contour.emplace_back(rng.uniform(-5, 95), rng.uniform(-5, 65));
        for (int which = 0; which < 2; ++which) {
            std::vector<cv::Point> pts;
            if (which == 0)
                for (const auto& p : q) pts.emplace_back((int)p.x, (int)p.y);
            else
                pts = contour;
            int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
            for (const auto& p : pts) {
                x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
            }
            if (which == 0) {
                x0 = (int)std::floor(std::min({q[0].x, q[1].x, q[2].x, q[3].x}));
                y0 = (int)std::floor(std::min({q[0].y, q[1].y, q[2].y, q[3].y}));
                x1 = (int)std::ceil(std::max({q[0].x, q[1].x, q[2].x, q[3].x}));
                y1 = (int)std::ceil(std::max({q[0].y, q[1].y, q[2].y, q[3].y}));
            }
            x0 = std::min(std::max(x0, 0), 89), x1 = std::min(std::max(x1, 0), 89);
            y0 = std::min(std::max(y0, 0), 59), y1 = std::min(std::max(y1, 0), 59);
            cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
            for (auto& p : pts) p -= cv::Point(x0, y0);
            const cv::Point* poly = pts.data();
            const int count = (int)pts.size();
            cv::fillPoly(mask, &poly, &count, 1, cv::Scalar(1));
            const double want = cv::mean(pred(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0];
            const float got = which == 0 ? BoxScoreFast(q, pred) : PolygonScoreAcc(contour, pred);
            ASSERT_NEAR(got, want, 1e-6) << i << " " << which;
        }
    }
}

TEST(OcrGeometry, UnclipGrowsByAreaTimesRatioOverPerimeter) {
    const FloatQuad q = {cv::Point2f(0, 0), cv::Point2f(40, 0), cv::Point2f(40, 20), cv::Point2f(0, 20)};
    float distance = 0;
    GetContourArea(q, 1.5f, distance);
    EXPECT_FLOAT_EQ(distance, 800.0f * 1.5f / 120.0f);
    cv::RotatedRect grown = Unclip(q, 1.5f);
    EXPECT_NEAR(std::max(grown.size.width, grown.size.height), 60.0f, 1.0f);
    EXPECT_NEAR(std::min(grown.size.width, grown.size.height), 40.0f, 1.0f);
    EXPECT_NEAR(grown.center.x, 20.0f, 0.5f);
    EXPECT_NEAR(grown.center.y, 10.0f, 0.5f);
    // All corners alike: nothing to grow, no division by a zero perimeter.
    const FloatQuad dot = {cv::Point2f(3, 3), cv::Point2f(3, 3), cv::Point2f(3, 3), cv::Point2f(3, 3)};
    GetContourArea(dot, 1.5f, distance);
    EXPECT_EQ(distance, 0.0f);
    grown = Unclip(dot, 1.5f);
    EXPECT_LT(grown.size.width, 1.001f);
    EXPECT_LT(grown.size.height, 1.001f);
}

TEST(OcrGeometry, BoxesFromBitmapCandidateRules) {
    DetConf conf = looseConf();
    std::vector<float> scores;

    // One 40 x 20 block: grown by 741 * 1.5 / 116 = 9.6 on every side.
    cv::Mat pred = mapWith(60, 80, {cv::Rect(10, 10, 40, 20)});
    std::vector<TextBox> boxes = BoxesFromBitmap(scores, pred, bitmapOf(pred), conf);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_FLOAT_EQ(scores[0], 1.0f);
    const TextBox want = {cv::Point(0, 0), cv::Point(59, 0), cv::Point(59, 39), cv::Point(0, 39)};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(boxes[0][k].x, want[k].x, 1) << k;
        EXPECT_NEAR(boxes[0][k].y, want[k].y, 1) << k;
    }

    // Grown past the map's right and bottom edges: clamped to its width and
    // height themselves, not to its last column and row.
    pred = mapWith(60, 80, {cv::Rect(50, 40, 30, 20)});
    scores.clear();
    boxes = BoxesFromBitmap(scores, pred, bitmapOf(pred), conf);
    ASSERT_EQ(boxes.size(), 1u);
    int maxX = 0, maxY = 0;
    for (const cv::Point& p : boxes[0]) maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
    EXPECT_EQ(maxX, 80);
    EXPECT_EQ(maxY, 60);

    // A score equal to the threshold passes, one just above it does not.
    pred = mapWith(60, 80, {cv::Rect(10, 10, 40, 20)}, 0.7f);
    conf.boxThresh = 0.7f;
    scores.clear();
    EXPECT_EQ(BoxesFromBitmap(scores, pred, bitmapOf(pred), conf).size(), 1u);
    conf.boxThresh = 0.7f + 1e-6f;
    scores.clear();
    EXPECT_EQ(BoxesFromBitmap(scores, pred, bitmapOf(pred), conf).size(), 0u);
    EXPECT_TRUE(scores.empty());
    conf = looseConf();

    // Only the first `maxCandidates` contours are looked at.
    std::vector<cv::Rect> five;
    for (int i = 0; i < 5; ++i) five.emplace_back(10 + 60 * i, 20, 30, 12);
    pred = mapWith(60, 320, five);
    for (int cap : {2, 5}) {
        conf.maxCandidates = cap;
        scores.clear();
        EXPECT_EQ(BoxesFromBitmap(scores, pred, bitmapOf(pred), conf).size(), (size_t)cap);
    }
    conf = looseConf();

    // Contours of one or two points, and rectangles whose shorter side is
    // below 3, are no candidates: a pixel, a line, bars of 1, 2 and 3 rows
    // (sides 0, 1, 2) go; a bar of 4 rows (side 3) stays.
    pred = mapWith(60, 200, {cv::Rect(5, 5, 1, 1), cv::Rect(20, 5, 40, 1), cv::Rect(20, 15, 40, 2),
                             cv::Rect(20, 25, 40, 3), cv::Rect(100, 25, 40, 4)});
    scores.clear();
    boxes = BoxesFromBitmap(scores, pred, bitmapOf(pred), conf);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_GT(boxes[0][0].x, 90);

    // An L-shaped region fills 700 of the 1600 pixels of its rectangle: the
    // polygon score is 1, the rectangle's 0.44.
    pred = mapWith(60, 60, {cv::Rect(10, 10, 40, 10), cv::Rect(10, 10, 10, 40)});
    conf.boxThresh = 0.9f;
    for (int polygon : {0, 1}) {
        conf.usePolygon = polygon;
        scores.clear();
        EXPECT_EQ(BoxesFromBitmap(scores, pred, bitmapOf(pred), conf).size(), (size_t)polygon) << polygon;
    }
}

TEST(OcrGeometry, DetPostProcessBinarisationDilationAndMapping) {
    DetConf conf = looseConf();
    conf.boxThresh = 0.1f;
    // trunc(p * 255) must be above 76.5: 0.3 and 0.301 give 76, 0.302 gives 77.
    for (auto c : {std::make_pair(0.3f, 0u), std::make_pair(0.301f, 0u), std::make_pair(0.302f, 1u)}) {
        cv::Mat map = mapWith(50, 100, {cv::Rect(20, 10, 50, 20)}, c.first);
        std::vector<TextBox> boxes;
        std::vector<float> scores;
        DetPostProcess(boxes, scores, map.ptr<float>(), 50, 100, 50, 100, conf);
        EXPECT_EQ(boxes.size(), c.second) << c.first;
    }

    // Two blocks one column apart: one box after a 2 x 2 dilation, two without.
    cv::Mat map = mapWith(50, 100, {cv::Rect(10, 10, 30, 20), cv::Rect(41, 10, 30, 20)});
    for (int dilation : {0, 1}) {
        conf.useDilation = dilation;
        std::vector<TextBox> boxes;
        std::vector<float> scores;
        DetPostProcess(boxes, scores, map.ptr<float>(), 50, 100, 50, 100, conf);
        EXPECT_EQ(boxes.size(), dilation ? 1u : 2u);
    }
    conf.useDilation = 0;

    // A frame twice the map's size: boxes in frame pixels, clockwise.
    map = mapWith(50, 100, {cv::Rect(30, 20, 40, 10)});
    std::vector<TextBox> boxes;
    std::vector<float> scores;
    DetPostProcess(boxes, scores, map.ptr<float>(), 50, 100, 100, 200, conf);
    ASSERT_EQ(boxes.size(), 1u);
    const TextBox& b = boxes[0];
    // The block's corners (30, 20) and (69, 29) grown by 351 * 1.5 / 96 = 5.5.
    EXPECT_NEAR(b[0].x, 2 * 25, 2);
    EXPECT_NEAR(b[0].y, 2 * 15, 2);
    EXPECT_NEAR(b[2].x, 2 * 74, 2);
    EXPECT_NEAR(b[2].y, 2 * 34, 2);
    EXPECT_LT(b[0].x, b[1].x);
    EXPECT_LT(b[1].y, b[2].y);
    EXPECT_GT(b[2].x, b[3].x);

    // What is not a number is background, and a block holding one is not a
    // text box (its mean is not a number either).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    map = mapWith(50, 100, {}, 0.0f);
    map.setTo(nan);
    DetPostProcess(boxes, scores, map.ptr<float>(), 50, 100, 50, 100, conf);
    EXPECT_TRUE(boxes.empty());
    map = mapWith(50, 100, {cv::Rect(20, 10, 50, 20)});
    map.at<float>(20, 40) = nan;
    DetPostProcess(boxes, scores, map.ptr<float>(), 50, 100, 50, 100, conf);
    EXPECT_TRUE(boxes.empty());
}

TEST(OcrGeometry, FilterTagDetResMapsClampsAndDropsShortSides) {
    // Top edges of 4 and 5 pixels against a minimum side of 4: strictly longer
    // is needed. The third box lies partly outside the frame.
    std::vector<TextBox> boxes = {
        {cv::Point(0, 0), cv::Point(4, 0), cv::Point(4, 10), cv::Point(0, 10)},
        {cv::Point(5, 10), cv::Point(0, 0), cv::Point(5, 0), cv::Point(0, 10)},
        {cv::Point(-20, -20), cv::Point(300, -20), cv::Point(300, 30), cv::Point(-20, 30)},
    };
    std::vector<float> scores = {0.1f, 0.2f, 0.3f};
    FilterTagDetRes(boxes, scores, 1.0f, 1.0f, 100, 200, 4);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(scores, (std::vector<float>{0.2f, 0.3f}));
    EXPECT_EQ(boxes[0], (TextBox{cv::Point(0, 0), cv::Point(5, 0), cv::Point(5, 10), cv::Point(0, 10)}));
    EXPECT_EQ(boxes[1], (TextBox{cv::Point(0, 0), cv::Point(199, 0), cv::Point(199, 30), cv::Point(0, 30)}));

    // Map coordinates at half the frame's scale: x / 0.5, truncated.
    boxes = {{cv::Point(3, 2), cv::Point(13, 2), cv::Point(13, 9), cv::Point(3, 9)}};
    scores = {1.0f};
    FilterTagDetRes(boxes, scores, 0.5f, 0.5f, 100, 200, 4);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (TextBox{cv::Point(6, 4), cv::Point(26, 4), cv::Point(26, 18), cv::Point(6, 18)}));
}

TEST(OcrGeometry, UprightCrops) {
    cv::Mat image(100, 200, CV_8UC3);
    cv::randu(image, 0, 256);
    // 100 x 20: the window itself.
    cv::Mat crop = GetRotateCropImage(image, {cv::Point(10, 10), cv::Point(110, 10), cv::Point(110, 30),
                                              cv::Point(10, 30)});
    ASSERT_EQ(crop.size(), cv::Size(100, 20));
    EXPECT_LE(cv::norm(crop, image(cv::Rect(10, 10, 100, 20)), cv::NORM_INF), 1.0);
    // 20 x 30 (30 rows): a quarter turn counter-clockwise, so the window's
    // top-right pixel is the crop's top-left one.
    crop = GetRotateCropImage(image, {cv::Point(10, 10), cv::Point(30, 10), cv::Point(30, 40), cv::Point(10, 40)});
    ASSERT_EQ(crop.size(), cv::Size(30, 20));
    cv::Mat turned;
    cv::rotate(image(cv::Rect(10, 10, 20, 30)), turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    EXPECT_LE(cv::norm(crop, turned, cv::NORM_INF), 1.0);
    // No area, or nothing inside the image: empty.
    EXPECT_TRUE(GetRotateCropImage(image, {cv::Point(10, 10), cv::Point(30, 10), cv::Point(30, 10),
                                           cv::Point(10, 10)}).empty());
    EXPECT_TRUE(GetRotateCropImage(image, {cv::Point(300, 10), cv::Point(330, 10), cv::Point(330, 40),
                                           cv::Point(300, 40)}).empty());
    // Partly outside: cut from what lies inside, without an exception.
    crop = GetRotateCropImage(image, {cv::Point(180, 80), cv::Point(260, 80), cv::Point(260, 120),
                                      cv::Point(180, 120)});
    EXPECT_FALSE(crop.empty());
    // Corners far out (a box handed in directly): spans and sides past what
    // an int holds give no crop, without overflowing on the way.
    EXPECT_TRUE(GetRotateCropImage(image, {cv::Point(INT_MIN, 10), cv::Point(INT_MAX, 10), cv::Point(INT_MAX, 30),
                                           cv::Point(INT_MIN, 30)}).empty());
    EXPECT_TRUE(GetRotateCropImage(image, {cv::Point(10, -1500000000), cv::Point(40, -1500000000),
                                           cv::Point(40, 1500000000), cv::Point(10, 1500000000)}).empty());
}

TEST(OcrGeometry, ModelInputResizes) {
    auto white = [](int cols, int rows) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255)); };
    auto column = [](const cv::Mat& m, int c) { return cv::mean(m.col(c))[0]; };
    const std::vector<int> rec = {3, 32, 320};
    // 100 x 10 (columns x rows): w = min(320, 320), nothing to pad.
    cv::Mat out = CrnnResizeImg(white(100, 10), rec);
    ASSERT_EQ(out.size(), cv::Size(320, 32));
    EXPECT_EQ(column(out, 319), 255.0);
    // 40 x 10: 128 columns of content and 192 of zeros.
    out = CrnnResizeImg(white(40, 10), rec);
    ASSERT_EQ(out.size(), cv::Size(320, 32));
    EXPECT_EQ(column(out, 127), 255.0);
    EXPECT_EQ(column(out, 128), 0.0);
    // 21 x 10: the recogniser truncates 32 * 2.1 = 67.2 to 67 columns.
    out = CrnnResizeImg(white(21, 10), rec);
    EXPECT_EQ(column(out, 66), 255.0);
    EXPECT_EQ(column(out, 67), 0.0);
    // The default shape never pads; the width stops at 320.
    EXPECT_EQ(CrnnResizeImg(white(40, 10), {}).size(), cv::Size(128, 32));
    EXPECT_EQ(CrnnResizeImg(white(1000, 10), {}).size(), cv::Size(320, 32));
    // A crop so tall that no column is left, and an empty one.
    EXPECT_TRUE(CrnnResizeImg(white(2, 100), {}).empty());
    EXPECT_TRUE(CrnnResizeImg(cv::Mat(), rec).empty());

    // The classifier input is always W wide: ceil(48 * 4) = 192 fits, half of
    // it is padded, a long line is squeezed.
    EXPECT_EQ(ClsResizeImg(white(40, 10), {}).size(), cv::Size(192, 48));
    out = ClsResizeImg(white(20, 10), {3, 48, 192});
    ASSERT_EQ(out.size(), cv::Size(192, 48));
    EXPECT_EQ(column(out, 95), 255.0);
    EXPECT_EQ(column(out, 96), 0.0);
    // The classifier rounds 48 * 2.1 = 100.8 up to 101 columns.
    out = ClsResizeImg(white(21, 10), {});
    EXPECT_EQ(column(out, 100), 255.0);
    EXPECT_EQ(column(out, 101), 0.0);
    EXPECT_EQ(ClsResizeImg(white(1000, 10), {}).size(), cv::Size(192, 48));
    EXPECT_TRUE(ClsResizeImg(cv::Mat(), {}).empty());
}

// ---- post-processor -----------------------------------------------------------

TEST(OcrPost, GreedyCtcDecoding) {
    const std::vector<std::string> labels = {"_", "a", "b", "c", "d", "e", "f", "g"};
    // Steps 0 5 5 0 5 7 7: a repeat after a blank is a new character; the
    // score of a run is that of its first step.
    std::vector<float> p = stepScores({0, 5, 5, 0, 5, 7, 7}, {0.9f, 0.8f, 0.7f, 0.9f, 0.6f, 0.5f, 0.95f}, 8);
    auto r = RecPostProcess(p.data(), 7, 8, labels);
    EXPECT_EQ(r.first, "eeg");
    EXPECT_EQ(r.second, (std::vector<float>{0.8f, 0.6f, 0.5f}));
    // Only blanks: nothing.
    p = stepScores({0, 0, 0}, {0.9f, 0.9f, 0.9f}, 8);
    r = RecPostProcess(p.data(), 3, 8, labels);
    EXPECT_EQ(r.first, "");
    EXPECT_TRUE(r.second.empty());
    EXPECT_EQ(RecPostProcess(p.data(), 0, 8, labels).first, "");
    // Classes past the labels (5 and 7 of 8, with 5 labels) are skipped; a
    // repeat of a skipped class is still one run.
    p = stepScores({1, 5, 5, 2, 0, 7, 4}, {0.9f, 0.8f, 0.7f, 0.6f, 0.9f, 0.5f, 0.4f}, 8);
    r = RecPostProcess(p.data(), 7, 8, std::vector<std::string>(labels.begin(), labels.begin() + 5));
    EXPECT_EQ(r.first, "abd");
    EXPECT_EQ(r.second, (std::vector<float>{0.9f, 0.6f, 0.4f}));

    // A dictionary of multi-byte characters comes out whole, and its JSON is
    // valid UTF-8 with the characters as they are.
    const std::vector<std::string> zh = {"", "\xE4\xB8\xAD", "\xE6\x96\x87", "\"\\"};
    p = stepScores({1, 1, 0, 2, 3}, {0.9f, 0.9f, 0.9f, 0.8f, 0.7f}, 4);
    r = RecPostProcess(p.data(), 5, 4, zh);
    EXPECT_EQ(r.first, "\xE4\xB8\xAD\xE6\x96\x87\"\\");
    OCRData item;
    item.bbox = {{0, 0}, {9, 0}, {9, 9}, {0, 9}};
    item.text = r.first;
    const std::string json = item.encode();
    EXPECT_NE(json.find("\"text\":\"\xE4\xB8\xAD\xE6\x96\x87\\\"\\\\\""), std::string::npos) << json;
    EXPECT_TRUE(vttest::isValidJson(json));

    const float first[] = {1, 3, 3, 2};
    EXPECT_EQ(Argmax(first, first + 4), 1);
    EXPECT_EQ(Argmax(first, first), 0);
    const float nanFirst[] = {std::numeric_limits<float>::quiet_NaN(), 2, 1};
    EXPECT_EQ(Argmax(nanFirst, nanFirst + 3), 0);
}

TEST(OcrPost, OrientationClass) {
    struct Case {
        std::vector<float> scores;
        float threshold;
        int cls;
    } cases[] = {
        {{0.45f, 0.55f}, 0.9f, 0},  // index 1, but 0.55 is not above 0.9
        {{0.45f, 0.55f}, 0.5f, 1},
        {{0.55f, 0.45f}, 0.5f, 0},
        {{0.1f, 0.2f, 0.05f, 0.65f}, 0.5f, 1},  // odd indices are upside down
        {{0.1f, 0.2f, 0.65f, 0.05f}, 0.5f, 0},
        {{0.0f, 0.0f}, -1.0f, 0},               // nothing above 0: index 0
        {{0.5f, 0.5f}, 0.4f, 0},                // the first maximum wins
        {{0.4f, 0.6f}, 0.6f, 0},                // strictly above the threshold
        {{-0.5f, -0.2f}, -1.0f, 0},             // scores not above 0 leave index 0
    };
    VTPostOCR post;
    for (const Case& c : cases) {
        VTContext ctx = ocrContext(1, c.threshold);
        VTResult result;
        result.outputs = std::make_shared<std::vector<VTensor>>();
        result.outputs->push_back(floatTensor({1, (int)c.scores.size()}, c.scores));
        post.process(ctx, result);
        ASSERT_TRUE(result.ocrs);
        ASSERT_EQ(result.ocrs->size(), 1u);
        EXPECT_EQ(result.ocrs->front().ocrCls, c.cls) << c.scores[0] << " " << c.threshold;
    }
}

TEST(OcrPost, DetectionKeepsAtMostTheMaximumBoxCount) {
    // 150 separate squares in a 15 x 10 grid.
    std::vector<cv::Rect> squares;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 15; ++c) squares.emplace_back(5 + 30 * c, 5 + 30 * r, 12, 12);
    cv::Mat map = mapWith(300, 450, squares);
    VTMat frame(300, 450, VT_Uint8C3, true);
    VTPostOCR post;
    for (auto c : {std::make_pair(0, 100u), std::make_pair(120, 120u)}) {
        VTContext ctx = ocrContext(0, 0.5f);
        if (c.first) ctx.setKVInteger("max_box_num", c.first);
        VTResult result;
        result.code = 0;
        result.outputs = std::make_shared<std::vector<VTensor>>();
        result.outputs->push_back(VTensor({1, 300, 450, 1}, reinterpret_cast<char*>(map.data), VT_Float32, true));
        VTResultTieMatAssistant tie(frame, result);
        post.process(ctx, result);
        ASSERT_TRUE(result.ocrs);
        EXPECT_EQ(result.ocrs->size(), c.second);
        EXPECT_EQ(result.code, 0);
        for (const OCRData& o : *result.ocrs) {
            ASSERT_EQ(o.bbox.size(), 4u);
            EXPECT_FLOAT_EQ(o.bboxScore, 1.0f);
        }
    }
}

TEST(OcrPost, RefusedOutputs) {
    VTPostOCR post;
    VTMat frame(20, 20, VT_Uint8C3, true);
    auto withOutputs = [](VTResult& r, size_t n, const std::function<VTensor()>& make) {
        r.outputs = std::make_shared<std::vector<VTensor>>();
        for (size_t i = 0; i < n; ++i) r.outputs->push_back(make());
    };
    {
        vttest::LogCapture log;
        VTResult r;
        post.process(ocrContext(0), r);
        EXPECT_TRUE(log.contains("OCR result error! no output tensors!"));
        EXPECT_FALSE(r.ocrs);
    }
    // Detector maps that are not float, or have no pixels: -3, no items.
    for (auto make : std::vector<std::function<VTensor()>>{
             [] { return VTensor({1, 20, 20, 1}, VT_Uint8, true); },
             [] { return VTensor({1, 0, 20, 1}, VT_Float32, true); }}) {
        vttest::LogCapture log;
        VTResult r;
        r.code = 0;
        withOutputs(r, 1, make);
        VTResultTieMatAssistant tie(frame, r);
        post.process(ocrContext(0), r);
        EXPECT_TRUE(log.contains("OCR detector output error!"));
        EXPECT_EQ(r.code, -3);
        ASSERT_TRUE(r.ocrs);
        EXPECT_TRUE(r.ocrs->empty());
    }
    {
        // No frame to map the boxes to.
        vttest::LogCapture log;
        VTResult r;
        withOutputs(r, 1, [] { return VTensor({1, 20, 20, 1}, VT_Float32, true); });
        post.process(ocrContext(0), r);
        EXPECT_TRUE(log.contains("no frame tied to the result"));
    }

    // Recogniser outputs: too few, not [1, T, C], and no item to fill. The
    // item keeps its (empty) text.
    const std::vector<std::string> labels = {"_", "a", "b"};
    struct Case {
        size_t outputs;
        std::function<VTensor()> make;
        std::vector<std::string> labels;
        bool item;
        const char* message;
    } cases[] = {
        {4, [] { return floatTensor({1, 2, 3}, std::vector<float>(6, 0.5f)); }, labels, true, "has 4 outputs"},
        {5, [] { return floatTensor({1, 6}, std::vector<float>(6, 0.5f)); }, labels, true, "is no [1, T, C]"},
        {5, [] { return VTensor({1, 2, 3}, VT_Uint8, true); }, labels, true, "is no [1, T, C]"},
        {5, [] { return floatTensor({1, 2, 3}, {0, 1, 0, 0, 0, 1}); }, labels, false, "no text item to fill"},
    };
    for (const Case& c : cases) {
        vttest::LogCapture log;
        VTResult r;
        withOutputs(r, c.outputs, c.make);
        r.ocrs = std::make_shared<std::vector<OCRData>>(c.item ? 1 : 0);
        post.process(ocrContext(2, 0.0f, c.labels), r);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        if (c.item) {
            EXPECT_EQ(r.ocrs->front().text, "");
        }
    }
    // The fifth output is the one read.
    VTResult r;
    withOutputs(r, 5, [] { return floatTensor({1, 2, 3}, {0, 0.9f, 0.1f, 0, 0.1f, 0.9f}); });
    r.ocrs = std::make_shared<std::vector<OCRData>>(1);
    (*r.outputs)[0] = floatTensor({1, 2, 3}, {0.9f, 0, 0.1f, 0.9f, 0, 0.1f});
    post.process(ocrContext(2, 0.0f, labels), r);
    EXPECT_EQ(r.ocrs->front().text, "ab");

    // More classes than labels: the line is read, each character of a class
    // past the list is skipped, with one log line.
    vttest::LogCapture log;
    VTResult few;
    withOutputs(few, 5, [] { return floatTensor({1, 4, 4}, {0, 0.9f, 0, 0, 0, 0, 0, 0.8f, 0, 0, 0.7f, 0, 0, 0, 0, 0.6f}); });
    few.ocrs = std::make_shared<std::vector<OCRData>>(1);
    post.process(ocrContext(2, 0.0f, labels), few);
    EXPECT_EQ(few.ocrs->front().text, "ab");
    EXPECT_EQ(few.ocrs->front().textScores, (std::vector<float>{0.9f, 0.7f}));
    EXPECT_EQ(log.count("class 3 and others past the 3 labels"), 1);
}

// ---- business on tiny models ----------------------------------------------------

namespace {

// Levels of blue the tiny recogniser reads as blank, "a", "b" and "中".
const std::vector<std::string> kTinyLabels = {"blank", "a", "b", "\xE4\xB8\xAD"};

struct Line {
    cv::Point origin;
    std::vector<int> levels;  // blue of consecutive 30-pixel stripes
};

// A black frame with text lines for the tiny models: red where the text is,
// a green mark on the first 30 columns of a line (its start), blue stripes.
cv::Mat textFrame(int rows, int cols, const std::vector<Line>& lines) {
    cv::Mat rgb = cv::Mat::zeros(rows, cols, CV_8UC3);
    for (const Line& l : lines) {
        for (size_t i = 0; i < l.levels.size(); ++i) {
            cv::Rect stripe(l.origin.x + 30 * (int)i, l.origin.y, 30, 20);
            rgb(stripe).setTo(cv::Scalar(255, i == 0 ? 255 : 0, l.levels[i]));
        }
    }
    return rgb;
}

const std::vector<Line> kLines = {{{50, 60}, {85, 170, 85, 170, 255, 170, 85}}, {{300, 200}, {85, 170, 85}}};
const std::string kLine0 = "abab\xE4\xB8\xAD" "ba";
const std::string kLine1 = "aba";

VTMat wrap(const cv::Mat& m) {
    return VTMat(m.rows, m.cols, m.channels() == 4 ? VT_Uint8C4 : VT_Uint8C3, m.data, false);
}

struct OcrSetup {
    std::string detModel = "text_det.onnx";
    std::string clsModel = "text_cls.onnx";
    std::string recModel = "text_rec.onnx";
    std::string detShape = "[]";
    std::string recShape = "[]";
    std::string detTransform = "{\"normType\":2,\"padType\":0,\"colorSpace\":\"RGB\"}";
};

class OcrBusinessTest : public ::testing::Test {
protected:
    std::string task(int ordinal, const std::string& model, const std::string& shape, const std::string& content,
                     const std::string& transform = "{\"normType\":2,\"padType\":0,\"colorSpace\":\"RGB\"}") {
        std::string plain = vttest::readFile(std::string(VANTREL_TEST_DATA) + "/ocr/" + model);
        PackedModel p;
        if (!plain.empty()) {
            EXPECT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
            vttest::writeFile(dir_.file(model + ".bin"), p.cipher);
        }
        return "{\"engine\":2,\"tech\":\"RawInference\",\"ordinal\":" + std::to_string(ordinal) +
               ",\"model_name\":\"" + model + ".bin\",\"model_version\":\"t" + std::to_string(ordinal) +
               "\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
               ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":" + shape +
               ",\"transform\":" + transform + "},"
               "\"postprocess\":{\"chain\":[\"VTPostOCR\"],\"content\":" + content + "}}";
    }
    void writeConfig(const std::string& business, const OcrSetup& s) {
        std::string labels;
        for (const auto& l : kTinyLabels) labels += (labels.empty() ? "\"" : ",\"") + l + "\"";
        std::string json = "{\"business\":\"" + business + "\",\"factory_sign\":\"CV_OCR\",\"modelTasks\":[" +
                           task(0, s.detModel, s.detShape, "{\"database\":{\"threshold\":0.6}}", s.detTransform) + "," +
                           task(1, s.clsModel, "[3,48,192]", "{\"database\":{\"threshold\":0.5}}") + "," +
                           task(2, s.recModel, s.recShape, "{\"database\":{\"labels\":[" + labels + "]}}") + "]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(business + ".bin"), bin);
    }
    std::unique_ptr<VTOCRImpl> business(const std::string& name, const OcrSetup& s = OcrSetup()) {
        writeConfig(name, s);
        return std::unique_ptr<VTOCRImpl>(new VTOCRImpl(dir_.path(), name));
    }
    // The texts of a result's items in list order, with their classes.
    static std::vector<std::pair<std::string, int>> texts(const VTResult& r) {
        std::vector<std::pair<std::string, int>> out;
        if (r.ocrs)
            for (const OCRData& o : *r.ocrs) out.emplace_back(o.text, o.ocrCls);
        std::sort(out.begin(), out.end());
        return out;
    }

    vttest::TempDir dir_;
};

}  // namespace

TEST_F(OcrBusinessTest, ReadsLinesAndTurnsUpsideDownOnes) {
    auto ocr = business("tiny");
    ASSERT_EQ(ocr->statusCode(), 0);
    const cv::Mat upright = textFrame(360, 640, kLines);
    std::unique_ptr<VTResult> r = ocr->predict(wrap(upright));
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(r->kind, "CV_OCR");
    EXPECT_GT(r->time, 0.0);
    using T = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(texts(*r), (T{{kLine1, 0}, {kLine0, 0}}));
    // Boxes in frame pixels around the lines, clockwise from the top-left.
    for (const OCRData& o : *r->ocrs) {
        ASSERT_EQ(o.bbox.size(), 4u);
        const Line& l = o.text == kLine0 ? kLines[0] : kLines[1];
        EXPECT_NEAR(o.bbox[0][0], l.origin.x, 20);
        EXPECT_NEAR(o.bbox[0][1], l.origin.y, 20);
        EXPECT_NEAR(o.bbox[2][0], l.origin.x + 30 * (int)l.levels.size(), 20);
        EXPECT_NEAR(o.bbox[2][1], l.origin.y + 20, 20);
        // The frame is stretched to the detector's 384 rows: its edges blur.
        EXPECT_GT(o.bboxScore, 0.9f);
        EXPECT_FALSE(o.textScores.empty());
    }

    // Turned by 180 degrees: each crop is turned back before it is read.
    cv::Mat turned;
    cv::rotate(upright, turned, cv::ROTATE_180);
    r = ocr->predict(wrap(turned));
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(texts(*r), (T{{kLine1, 1}, {kLine0, 1}}));

    // Four channels read alike.
    cv::Mat rgba;
    cv::cvtColor(upright, rgba, cv::COLOR_RGB2RGBA);
    EXPECT_EQ(texts(*ocr->predict(wrap(rgba))), (T{{kLine1, 0}, {kLine0, 0}}));

    // Through the multitask object: the business's member carries the items,
    // in reverse list order, and the model names of the three tasks.
    VTMultitaskImpl mt(dir_.path(), {"tiny"});
    const std::string text = mt.predict(wrap(upright), 1);
    EXPECT_TRUE(vttest::isValidJson(text)) << text;
    EXPECT_NE(text.find("\"m\":\"text_det.onnx,text_cls.onnx,text_rec.onnx\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"text\":\"" + kLine0 + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"ocr_info\":[{\"bbox\":[["), std::string::npos) << text;
}

TEST_F(OcrBusinessTest, SecondaryModelsLoadWithTheFirstText) {
    OcrSetup s;
    s.clsModel = "absent.onnx";
    auto ocr = business("lazy", s);
    ASSERT_EQ(ocr->statusCode(), 0);
    const cv::Mat black = cv::Mat::zeros(120, 160, CV_8UC3);
    // No text: nothing else is loaded, and an empty list is no error.
    std::unique_ptr<VTResult> r = ocr->predict(wrap(black));
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->ocrs);
    EXPECT_TRUE(r->ocrs->empty());
    EXPECT_NE(r->encode(0).find(",\"ocr_info\":[]}"), std::string::npos);
    // Text: the classifier's load fails, for this and every later frame.
    vttest::LogCapture log;
    r = ocr->predict(wrap(textFrame(360, 640, kLines)));
    EXPECT_EQ(r->code, 1);
    EXPECT_TRUE(log.contains("Load OCR orientation classify model error!!"));
    EXPECT_TRUE(log.contains("lazy load error!"));
    r = ocr->predict(wrap(black));
    EXPECT_EQ(r->code, 1);
    EXPECT_TRUE(log.contains("VTOCRImpl init error!"));
}

TEST_F(OcrBusinessTest, AspectBuckets) {
    OcrSetup s;
    s.recShape = "[3,32,100,3,32,320]";
    auto ocr = business("buckets", s);
    ASSERT_EQ(ocr->statusCode(), 0);
    EXPECT_TRUE(ocr->bucketRatios().empty());
    std::unique_ptr<VTResult> r = ocr->predict(wrap(textFrame(360, 640, kLines)));
    ASSERT_EQ(r->code, 0);
    EXPECT_EQ(ocr->bucketRatios(), (std::vector<float>{3.125f, 10.0f}));
    EXPECT_EQ(ocr->getRatioIndex(32, 100), 0);  // 3.125 is not above 3.125
    EXPECT_EQ(ocr->getRatioIndex(32, 101), 1);
    EXPECT_EQ(ocr->getRatioIndex(10, 500), 1);  // wider than every bucket: the last
    EXPECT_EQ(ocr->getRatioIndex(100, 10), 0);
    // Both lines are padded to 320 columns of the second bucket and read.
    using T = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(texts(*r), (T{{kLine1, 0}, {kLine0, 0}}));
}

TEST_F(OcrBusinessTest, DetectorMaximumSide) {
    struct Case {
        const char* shape;
        int side;
    } cases[] = {{"[]", 960}, {"[3,640,640]", 640}, {"[3,256,256]", 320}, {"[1,3,640,640]", 960}};
    for (const Case& c : cases) {
        OcrSetup s;
        s.detShape = c.shape;
        EXPECT_EQ(business(std::string("side") + std::to_string(c.side), s)->detectorMaxSide(), c.side) << c.shape;
    }
}

TEST_F(OcrBusinessTest, ConfigurationAndModelFailures) {
    {
        OcrSetup s;
        s.recShape = "[3,32,100,3]";
        vttest::LogCapture log;
        auto ocr = business("badshape", s);
        EXPECT_EQ(ocr->statusCode(), -2);
        EXPECT_TRUE(log.contains("Load ocr recognize model failed: error input shape config!"));
        std::unique_ptr<VTResult> r = ocr->predict(wrap(textFrame(360, 640, kLines)));
        EXPECT_EQ(r->code, -2);
        EXPECT_EQ(r->encode(0), "{\"e_c\":-2,\"time\":0.000,\"m\":\"text_det.onnx,text_cls.onnx,text_rec.onnx\",\"m_v\":\"t0,t1,t2\","
                                "\"ocr_info\":[]}");
    }
    {
        OcrSetup s;
        s.detModel = "absent.onnx";
        vttest::LogCapture log;
        auto ocr = business("nodet", s);
        EXPECT_LT(ocr->statusCode(), 0);
        EXPECT_TRUE(log.contains("Load ocr detect model error!!"));
        EXPECT_EQ(ocr->predict(wrap(textFrame(360, 640, kLines)))->code, ocr->statusCode());
    }
    {
        // A recogniser with one output cannot be read from its fifth.
        OcrSetup s;
        s.recModel = "text_rec_1out.onnx";
        auto ocr = business("oneout", s);
        ASSERT_EQ(ocr->statusCode(), 0);
        vttest::LogCapture log;
        EXPECT_EQ(ocr->predict(wrap(textFrame(360, 640, kLines)))->code, 1);
        EXPECT_TRUE(log.contains("OCR rec model has 1 outputs"));
        EXPECT_TRUE(log.contains("Load OCR rec model error!!"));
    }
    {
        // An empty frame has no detector size: the result stays unfinished.
        auto ocr = business("empty");
        EXPECT_EQ(ocr->predict(VTMat())->code, 1);
    }
}

TEST_F(OcrBusinessTest, FramesOfTwoChannelsAreNotCut) {
    // A one-channel detector reads the first channel of a two-channel frame
    // and finds its lines; the crops are cut from three channels, which such
    // a frame does not have: the items keep their boxes, without text.
    OcrSetup s;
    s.detModel = "text_det_gray.onnx";
    s.detTransform = "{\"normType\":3,\"means\":[0,0],\"stds\":[1,1],\"padType\":1,\"colorSpace\":\"RGB\"}";
    auto ocr = business("twochannels", s);
    ASSERT_EQ(ocr->statusCode(), 0);
    const cv::Mat rgb = textFrame(360, 640, kLines);
    cv::Mat rg;
    cv::extractChannel(rgb, rg, 0);
    cv::Mat planes[2] = {rg, rg};
    cv::merge(planes, 2, rg);
    ASSERT_EQ(rg.channels(), 2);
    vttest::LogCapture log;
    VTMat frame(rg.rows, rg.cols, 2, rg.cols * 2, VT_Uint8C2, false);
    frame.data = rg.data;
    std::unique_ptr<VTResult> r = ocr->predict(frame);
    EXPECT_EQ(r->code, 0);
    ASSERT_TRUE(r->ocrs);
    EXPECT_EQ(r->ocrs->size(), 2u);
    for (const OCRData& o : *r->ocrs) {
        EXPECT_EQ(o.bbox.size(), 4u);
        EXPECT_TRUE(o.text.empty());
    }
    EXPECT_TRUE(log.contains("OCR frame error!"));
}

TEST_F(OcrBusinessTest, FramesFromSeveralThreads) {
    auto ocr = business("threads");
    const cv::Mat upright = textFrame(360, 640, kLines);
    cv::Mat turned;
    cv::rotate(upright, turned, cv::ROTATE_180);
    std::vector<std::string> seen[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                std::unique_ptr<VTResult> r = ocr->predict(wrap(t == 0 ? upright : turned));
                for (const auto& p : texts(*r)) seen[t].push_back(p.first + std::to_string(p.second));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 2; ++t) {
        std::vector<std::string> want;
        for (int i = 0; i < 3; ++i) {
            want.push_back(kLine1 + std::to_string(t));
            want.push_back(kLine0 + std::to_string(t));
        }
        std::sort(want.begin(), want.end());
        std::sort(seen[t].begin(), seen[t].end());
        EXPECT_EQ(seen[t], want) << t;
    }
}

// ---- business on the shared PP-OCR models -------------------------------------

TEST(OcrRealModels, ReadsTheSampleUprightAndTurned) {
    if (!vttest::haveSharedModels() || !std::filesystem::exists(VANTREL_OCR_REC5))
        GTEST_SKIP() << "shared model set or the five-output recogniser missing";
    vttest::TempDir dir;
    auto pack = [&](const std::string& path, const std::string& name) {
        std::string plain = vttest::readFile(path);
        PackedModel p;
        EXPECT_EQ(packModel(plain, randomKey(), VTSecurity::iv_, p), 0);
        vttest::writeFile(dir.file(name), p.cipher);
        return "\"model_name\":\"" + name + "\",\"md5\":\"" + p.md5 + "\",\"secret\":\"" + p.secret +
               "\",\"size\":" + std::to_string(p.size);
    };
    std::vector<std::string> dict;
    unsigned n = 0;
    ASSERT_TRUE(readFileLines(vttest::sharedModel("onnx/ocr_en_dict.txt"), &dict, &n));
    dict.resize(n);
    std::string labels = "\"blank\"";
    for (const auto& c : dict) labels += ",\"" + jsonEscape(c) + "\"";
    // Without the last class (the space): one label fewer than the classes.
    const std::string fewerLabels = labels;
    labels += ",\" \"";
    const std::string half = "{\"normType\":3,\"means\":[127.5,127.5,127.5],\"stds\":[0.0078431,0.0078431,0.0078431],"
                             "\"colorSpace\":\"BGR\"}";
    const std::string imagenet = "{\"normType\":3,\"means\":[123.675,116.28,103.53],"
                                 "\"stds\":[0.0171248,0.0175070,0.0174292],\"colorSpace\":\"BGR\"}";
    auto task = [](int ordinal, const std::string& model, const std::string& shape, const std::string& transform,
                   const std::string& content) {
        return "{\"engine\":2,\"tech\":\"RawInference\",\"ordinal\":" + std::to_string(ordinal) + "," + model +
               ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":" + shape +
               ",\"transform\":" + transform + "},\"postprocess\":{\"chain\":[\"VTPostOCR\"],\"content\":" + content +
               "}}";
    };
    const std::string det = pack(vttest::sharedModel("onnx/ocr_det_en_ppocrv3.onnx"), "det.bin");
    const std::string cls = pack(vttest::sharedModel("onnx/ocr_cls_ppocr_mobile_v2.onnx"), "cls.bin");
    const std::string rec = pack(VANTREL_OCR_REC5, "rec.bin");
    for (const auto& b : {std::make_pair(std::string("ppocr"), labels), std::make_pair(std::string("ppocr96"), fewerLabels)}) {
        const std::string json =
            "{\"business\":\"" + b.first + "\",\"factory_sign\":\"CV_OCR\",\"modelTasks\":[" +
            task(0, det, "[3,960,960]", imagenet, "{\"database\":{\"threshold\":0.6}}") + "," +
            task(1, cls, "[3,48,192]", half, "{\"database\":{\"threshold\":0.5}}") + "," +
            task(2, rec, "[3,32,160,3,32,320,3,32,480,3,32,640,3,32,800,3,32,960]", half,
                 "{\"database\":{\"labels\":[" + b.second + "]}}") + "]}";
        std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty());
        vttest::writeFile(dir.file(b.first + ".bin"), bin);
    }

    cv::Mat bgr = cv::imread(vttest::sharedModel("images/ppocr_sample.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb, turned;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::rotate(rgb, turned, cv::ROTATE_180);

    VTMultitaskImpl mt(dir.path(), {"ppocr"});
    // Texts of "ocr_info" with their classes, spaces removed (the recogniser
    // does not always see the narrow gaps between words).
    auto readWith = [&](VTMultitaskImpl& handle, const char* business, const cv::Mat& frame) {
        std::string text = handle.predict(wrap(frame), 2);
        EXPECT_TRUE(vttest::isValidJson(text));
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        std::vector<std::pair<std::string, int>> lines;
        if (doc.HasParseError() || !doc.HasMember(business)) return lines;
        EXPECT_EQ(doc[business]["e_c"].GetInt(), 0);
        for (const auto& item : doc[business]["ocr_info"].GetArray()) {
            std::string t = item["text"].GetString();
            t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
            lines.emplace_back(t, item["ocr_cls"].GetInt());
        }
        return lines;
    };
    auto has = [](const std::vector<std::pair<std::string, int>>& lines, const std::string& text, int cls) {
        for (const auto& l : lines)
            if (l.first == text && l.second == cls) return true;
        return false;
    };
    auto read = [&](const cv::Mat& frame) { return readWith(mt, "ppocr", frame); };
    auto up = read(rgb);
    EXPECT_TRUE(has(up, "MinistryofLandInfrastructureTransportandTourism", 0));
    EXPECT_TRUE(has(up, "JapanTourismAgency", 0));
    EXPECT_TRUE(has(up, "JapanCoastGuard", 0));
    auto down = read(turned);
    // The long line is read from the turned copy too, if less cleanly.
    bool ministry = false;
    for (const auto& l : down)
        ministry = ministry || (l.second == 1 && l.first.rfind("MinistryofLand", 0) == 0 &&
                                l.first.find("Tourism") != std::string::npos);
    EXPECT_TRUE(ministry);
    EXPECT_TRUE(has(down, "JapanTourismAgency", 1));
    EXPECT_TRUE(has(down, "JapanCoastGuard", 1));

    // With one label fewer than the recogniser's classes the lines are read
    // all the same (the space, past the list, is skipped).
    VTMultitaskImpl fewer(dir.path(), {"ppocr96"});
    auto upFewer = readWith(fewer, "ppocr96", rgb);
    EXPECT_TRUE(has(upFewer, "MinistryofLandInfrastructureTransportandTourism", 0));
    EXPECT_TRUE(has(upFewer, "JapanTourismAgency", 0));
    EXPECT_TRUE(has(upFewer, "JapanCoastGuard", 0));
}
