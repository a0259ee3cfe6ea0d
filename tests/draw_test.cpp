// Pictures of results: every item kind of the multitask text drawn where its
// coordinates say, the banner's lines, and the runner's --draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "TestSupport.h"
#include "ToolFixtures.h"
#include "VTDraw.h"

using vttest::quoted;
using vttest::runTool;
using vttest::ToolRun;

namespace {

// Whether the pixel (x, y) of a BGR picture was painted (is not black).
bool painted(const cv::Mat& bgr, int x, int y) {
    // Mat::at takes the row first, so y comes before x, and callers must stay inside the picture.
    // The bytes are promoted to int before adding, so the sum can reach 765 without wrapping. A
    // grey of (50,50,50) sums to exactly 150 and still counts as black.
    const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
    return p[0] + p[1] + p[2] > 150;
}

// Rows come first: 240 high, 320 wide. The probes below rely on this frame being all black, so
// that any bright pixel must have been drawn.
const cv::Mat kBlack(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));

}  // namespace

// The probes further down repeat coordinates from this JSON, so the two must change together. The
// qr text is split before its "e" because a hex escape would otherwise take that letter as another
// digit.
TEST(Draw, EveryItemKindLandsWhereItsCoordinatesSay) {
    // One business member per item kind, as the encoders write them with
    // flags 7 (business, debug and face detail).
    const std::string json =
        "{\"e_c\":0,\"v\":\"3.2.5\",\"time\":1.000,\"image_info\":{\"label\":\"kite\",\"labels\":[{\"label\":\"kite\","
        "\"score\":0.900000,\"level\":2}],\"spam_info\":{\"is_spam\":1,\"spam_label\":\"kite\",\"action\":\"Block\"}},"
        "\"cls\":{\"e_c\":0,\"time\":0.500,\"m\":\"m\",\"m_v\":\"1\",\"classify\":{\"label\":\"kite\",\"score\":0.900000,"
        "\"scores\":{\"kite\":0.900000,\"0\":0.100000}}},"
        "\"det\":{\"e_c\":0,\"time\":0.500,\"objects\":[{\"bbox\":[40.0000,100.0000,120.0000,180.0000],"
        "\"bbox_cls\":\"person\",\"bbox_score\":0.870000}]},"
        "\"kpt\":{\"e_c\":0,\"time\":0.5,\"keypoints\":[[230.00,60.00,242.00,72.00]]},"
        "\"dk\":{\"e_c\":0,\"time\":0.5,\"objects\":[{\"bbox\":[200.0000,100.0000,300.0000,160.0000],\"bbox_cls\":\"0\","
        "\"bbox_score\":0.5,\"kpts\":[220.00,130.00]}]},"
        "\"pose\":{\"e_c\":0,\"time\":0.5,\"poses\":[{\"bbox\":[150.0000,120.0000,190.0000,230.0000],"
        "\"bbox_scores\":0.800000,\"kpts\":[170.0000,140.0000,175.0000,220.0000],\"kpts_scores\":[0.9000,0.1000]}]},"
        "\"face\":{\"e_c\":0,\"time\":0.5,\"faces\":[{\"bbox\":[10.0000,190.0000,30.0000,230.0000],\"bbox_cls\":\"0\","
        "\"bbox_score\":0.99,\"kpts\":[20.00,205.00],\"emb\":[0.1,0.2],\"label\":\"alice\",\"score\":0.950000}]},"
        "\"ocr\":{\"e_c\":0,\"time\":0.5,\"ocr_info\":[{\"bbox\":[[230,220],[310,220],[310,235],[230,235]],"
        "\"text\":\"Hello\"}]},"
        "\"qr\":{\"e_c\":0,\"time\":0.5,\"objects\":[{\"bbox\":[260.0000,30.0000,300.0000,70.0000],"
        "\"bbox_cls\":\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\"}]},"
        "\"sim\":{\"e_c\":0,\"time\":0.5,\"classify\":{\"label\":\"parrot\",\"score\":0.98},\"similar\":{\"label\":\"parrot\",\"score\":0.980000,\"phash_emb\":\"00ff\"}},"
        "\"nosim\":{\"e_c\":0,\"time\":0.5,\"similar\":{\"label\":\"-1\",\"score\":0.610000,\"phash_emb\":\"00ff\"}},"
        "\"broken\": {\"e_c\":-6,\"time\":0.000}}";
    cv::Mat bgr;
    std::string error;
    std::vector<std::string> banner;
    ASSERT_TRUE(vttools::drawResults(kBlack, json, bgr, error, &banner)) << error;
    // The frame keeps its coordinates; the banner is a strip below it.
    ASSERT_GE(bgr.cols, kBlack.cols);
    // Twelve banner lines at more than 10 pixels each: the picture must be taller than 240 + 120 =
    // 360 rows.
    ASSERT_GT(bgr.rows, kBlack.rows + 12 * 10);
    // Optional dump for looking at the result by eye. It comes before the pixel checks, so a
    // failing probe still leaves a picture behind.
    if (const char* out = std::getenv("VANTREL_DRAW_TEST_PICTURE")) cv::imwrite(out, bgr);
    ASSERT_EQ(bgr.type(), CV_8UC3);
    // Banner lines keep the order of the JSON members. A non-zero e_c replaces the summary with an
    // error line, a similar label of "-1" reads as no match, and kpt counts one set although that
    // set holds two points.
    EXPECT_EQ(banner, (std::vector<std::string>{
                          "label kite  SPAM (Block, kite)", "cls: class kite 0.90", "det: 1 object",
                          "kpt: 1 keypoint set", "dk: 1 object", "pose: 1 person", "face: 1 face",
                          "ocr: 1 text line", "qr: 1 object", "sim: match parrot 0.98", "nosim: no match 0.61 best",
                          "broken: error -6"}));
    // Box edges, not their inside.
    EXPECT_TRUE(painted(bgr, 40, 150));
    EXPECT_TRUE(painted(bgr, 120, 150));
    EXPECT_TRUE(painted(bgr, 80, 180));
    // This point is at least 30 pixels from every edge of the 40..120 by 100..180 box, so a filled
    // box would fail here.
    EXPECT_FALSE(painted(bgr, 80, 150));
    // Keypoints, the detection's own keypoints, pose joints, face landmarks.
    EXPECT_TRUE(painted(bgr, 230, 60));
    EXPECT_TRUE(painted(bgr, 242, 72));
    // Halfway between the two keypoints: they must be drawn as separate small marks, not joined by
    // a line.
    EXPECT_FALSE(painted(bgr, 236, 66));
    // Well inside the dk box (200..300 by 100..160), so the box outline cannot account for this
    // paint.
    EXPECT_TRUE(painted(bgr, 220, 130));
    EXPECT_TRUE(painted(bgr, 170, 140));
    // This joint scores only 0.1 and is still expected, so a low score does not hide it.
    EXPECT_TRUE(painted(bgr, 175, 220));
    EXPECT_TRUE(painted(bgr, 20, 205));
    EXPECT_TRUE(painted(bgr, 10, 210));  // the face box's left edge
    // The OCR quadrilateral's edges.
    EXPECT_TRUE(painted(bgr, 230, 228));
    EXPECT_TRUE(painted(bgr, 270, 235));
}

TEST(Draw, CoordinatesOutsideTheFrameAndOddTextsAreHarmless) {
    // 1e30 does not fit in an int, so a plain cast would be undefined behaviour. The other items
    // have short, mistyped or missing boxes, and point lists of odd length that leave an x without
    // its y.
    const std::string json =
        "{\"image_info\":{\"label\":\"0\",\"spam_info\":{\"is_spam\":0,\"action\":\"None\"}},"
        "\"det\":{\"e_c\":0,\"objects\":[{\"bbox\":[-5000,-1e30,1e30,99999],\"bbox_cls\":\"\\u0001\\n\"},"
        "{\"bbox\":[1,2]},{\"bbox\":\"x\"},{\"kpts\":[1]}]},"
        "\"ocr\":{\"e_c\":0,\"ocr_info\":[{\"bbox\":[[1,2],[3]],\"text\":\"x\"},{\"bbox\":7}]},"
        "\"pose\":{\"e_c\":0,\"poses\":[{\"kpts\":[1,2,3],\"kpts_scores\":[]}]}}";
    // Four channels go in and three must come out. The frame is only 40 wide, so the checks let
    // the picture grow sideways.
    cv::Mat rgba(30, 40, CV_8UC4, cv::Scalar(0, 0, 0, 255)), bgr;
    std::string error;
    std::vector<std::string> banner;
    ASSERT_TRUE(vttools::drawResults(rgba, json, bgr, error, &banner)) << error;
    EXPECT_GE(bgr.cols, rgba.cols);
    EXPECT_GT(bgr.rows, rgba.rows);
    EXPECT_EQ(bgr.channels(), 3);
    EXPECT_EQ(banner.front(), "label 0  not spam");

    // "[1,2]" is valid JSON but not an object, and it must give the same message as text that does
    // not parse.
    for (const char* bad : {"", "[1,2]", "{\"e_c\":", "not json"}) {
        EXPECT_FALSE(vttools::drawResults(kBlack, bad, bgr, error)) << bad;
        EXPECT_EQ(error, "the result is not a JSON object");
    }
    // Here the JSON is a valid object, so the empty frame alone must cause the failure.
    EXPECT_FALSE(vttools::drawResults(cv::Mat(), "{}", bgr, error));
}

TEST(Draw, RunnerWritesOnePicturePerFrame) {
    vttest::TempDir dir;
    // Two folders let both inputs share the stem "frame", which forces a clash between output
    // names.
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    ASSERT_TRUE(cv::imwrite(dir.file("a/frame.png"), vttest::noiseImage(0, 1, 60, 80)));
    ASSERT_TRUE(cv::imwrite(dir.file("b/frame.jpg"), vttest::noiseImage(1, 2, 50, 70)));
    const std::string pictures = dir.file("pictures");
    ToolRun r = runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(dir.path()) + " --business absent --draw " +
                                              quoted(pictures) + " " + quoted(dir.file("a/frame.png")) + " " +
                                              quoted(dir.file("b/frame.jpg")));
    EXPECT_EQ(r.status, 3) << r.err;  // the business is missing, the frames are still drawn
    // The second "frame" gets the suffix -2, and both outputs are PNG even though one input is a
    // JPEG. PNG is lossless, which makes the exact comparisons below possible.
    cv::Mat first = cv::imread(pictures + "/frame.png"), second = cv::imread(pictures + "/frame-2.png");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Nothing was found: the frames are unchanged above their banners.
    ASSERT_GE(first.cols, 80);
    ASSERT_GT(first.rows, 60);
    ASSERT_GE(second.cols, 70);
    ASSERT_GT(second.rows, 50);
    EXPECT_EQ(cv::norm(first(cv::Rect(0, 0, 80, 60)), vttest::noiseImage(0, 1, 60, 80)), 0.0);
    // JPEG is lossy, so the reference is the decoded file and not the noise image it was written
    // from.
    EXPECT_EQ(cv::norm(second(cv::Rect(0, 0, 70, 50)), cv::imread(dir.file("b/frame.jpg"))), 0.0);
    // The norm of an all-black strip is 0. Six pure white pixels already give about 1082, so a
    // little text is enough to pass.
    EXPECT_GT(cv::norm(first(cv::Rect(0, 60, 40, first.rows - 60))), 1000.0);  // the banner

    // A regular file at the folder's path makes creating the folder fail whatever the user's
    // permissions.
    vttest::writeFile(dir.file("blocker"), "a file where the folder should be");
    ToolRun blocked = runTool(VANTREL_RUN_TOOL, "--config-dir " + quoted(dir.path()) + " --business absent --draw " +
                                                    quoted(dir.file("blocker")) + " " + quoted(dir.file("a/frame.png")));
    // The business is absent here too, yet the folder failure decides the status: 4, not 3.
    EXPECT_EQ(blocked.status, 4);
    EXPECT_NE(blocked.err.find("cannot create the picture folder"), std::string::npos) << blocked.err;
}
