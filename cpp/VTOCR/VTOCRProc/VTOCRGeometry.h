// Geometry of the OCR pipeline: text quadrilaterals from a text detector's
// probability map (contours, minimum-area rectangles, box scores, expansion,
// ordering, filtering), the input sizes of the three OCR models, and the
// upright crop of a detected quadrilateral.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "VTConfigManager/VTContext.h"

namespace Vantrel {

// Detection post-processing settings (see setDetConfig for their sources).
struct DetConf {
    float boxThresh = 0.6f;
    float unclipRatio = 1.5f;
    int minBoxLen = 4;
    int maxBoxNum = 30;
    int maxCandidates = 1000;
    int useDilation = 0;
    int usePolygon = 1;
};

// Four float points: a rectangle's corners, ordered by GetMiniBoxes.
using FloatQuad = std::array<cv::Point2f, 4>;
// Four integer points; after OrderPointsClockwise: top-left, top-right,
// bottom-right, bottom-left.
using TextBox = std::array<cv::Point, 4>;

// Default (channels, height, width) of the orientation classifier and the
// recogniser inputs.
constexpr int kClsDefaultShape[3] = {3, 48, 192};
constexpr int kRecDefaultShape[3] = {3, 32, 320};

// Box threshold from the database threshold, the rest from named integers;
// every value outside its accepted range falls back to its default.
void setDetConfig(const VTContext& ctx, DetConf& conf);

// Boxes of the binary map in probability-map coordinates, one score each.
std::vector<TextBox> BoxesFromBitmap(std::vector<float>& scores, const cv::Mat& pred, const cv::Mat& bitmap,
                                     const DetConf& conf);
// Corners of the rectangle ordered left-top, right-top, right-bottom,
// left-bottom; `side` receives the shorter side.
FloatQuad GetMiniBoxes(const cv::RotatedRect& rect, float& side);
// Mean probability inside the quadrilateral / inside the contour.
float BoxScoreFast(const FloatQuad& quad, const cv::Mat& pred);
float PolygonScoreAcc(const std::vector<cv::Point>& contour, const cv::Mat& pred);
// Offset distance of the expansion: area * ratio / perimeter.
void GetContourArea(const FloatQuad& quad, float unclipRatio, float& distance);
// The quadrilateral grown by that distance (round joins), as the minimum-area
// rectangle of the grown polygon (size 0 when nothing is left).
cv::RotatedRect Unclip(const FloatQuad& quad, float unclipRatio);
// Orders every box, maps it to frame pixels and keeps the boxes whose top
// and left sides are longer than `minBoxLen`, with their scores.
void FilterTagDetRes(std::vector<TextBox>& boxes, std::vector<float>& scores, float ratioH, float ratioW, int rows,
                     int cols, int minBoxLen);
TextBox OrderPointsClockwise(const TextBox& box);
bool XsortInt(const cv::Point& a, const cv::Point& b);
bool XsortFp32(const cv::Point2f& a, const cv::Point2f& b);
std::vector<std::vector<float>> Mat2Vector(const cv::Mat& mat);

// Detector input of a frame: at most `maxSide` on the longer side, both sides
// rounded to multiples of 64 (at least 64 unless 0).
void getDetInputSize(const cv::Mat& frame, int& h, int& w, int maxSide);
// Classifier input: height H, the width following the crop up to W, padded
// with zeros on the right to W. `shape` is (c, H, W) or empty (the default).
cv::Mat ClsResizeImg(const cv::Mat& img, const std::vector<int>& shape);
// Recogniser input: height H, the width following the crop up to W; padded
// to W only when a shape is given.
cv::Mat CrnnResizeImg(const cv::Mat& img, const std::vector<int>& shape);
// The box cut out of the image and warped upright; a crop at least 1.5 times
// as tall as wide is turned a quarter counter-clockwise. Empty when the box
// has no area inside the image or a side longer than an int holds.
cv::Mat GetRotateCropImage(const cv::Mat& image, const TextBox& box);

}  // namespace Vantrel
