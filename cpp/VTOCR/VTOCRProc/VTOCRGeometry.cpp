#include "VTOCR/VTOCRProc/VTOCRGeometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <polyclipping/clipper.hpp>

#include <opencv2/imgproc.hpp>

namespace Vantrel {

namespace {

template <typename T>
T clampTo(T v, T lo, T hi) {
    if (v > hi) return hi;
    if (v < lo) return lo;
    return v;
}

// A named integer, read with the smallest int as the default so that an
// absent key is always out of range.
int kvOrMissing(const VTContext& ctx, const char* key) { return ctx.getKVInteger(key, INT_MIN); }

// Sum of n floats in double precision.
double runSum(const float* p, int n) {
    int i = 0;
#if defined(__SSE2__)
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd(), a2 = _mm_setzero_pd(), a3 = _mm_setzero_pd();
    for (; i + 8 <= n; i += 8) {
        const __m128 x = _mm_loadu_ps(p + i), y = _mm_loadu_ps(p + i + 4);
        a0 = _mm_add_pd(a0, _mm_cvtps_pd(x));
        a1 = _mm_add_pd(a1, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
        a2 = _mm_add_pd(a2, _mm_cvtps_pd(y));
        a3 = _mm_add_pd(a3, _mm_cvtps_pd(_mm_movehl_ps(y, y)));
    }
    const __m128d t = _mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3));
    double lanes[2];
    _mm_storeu_pd(lanes, t);
    double s = lanes[0] + lanes[1];
#else
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += p[i];
        s1 += p[i + 1];
        s2 += p[i + 2];
        s3 += p[i + 3];
    }
    double s = (s0 + s1) + (s2 + s3);
#endif
    for (; i < n; ++i) s += p[i];
    return s;
}

// Mean of pred over the pixels of the window where the mask is set (0 when
// none is): each mask row is taken as runs of set bytes.
float maskedMean(const cv::Mat& pred, const cv::Mat& mask) {
    double sum = 0.0;
    size_t count = 0;
    for (int r = 0; r < mask.rows; ++r) {
        const unsigned char* m = mask.ptr<unsigned char>(r);
        const float* p = pred.ptr<float>(r);
        const unsigned char* end = m + mask.cols;
        const unsigned char* a = static_cast<const unsigned char*>(std::memchr(m, 1, (size_t)mask.cols));
        while (a) {
            const unsigned char* b = static_cast<const unsigned char*>(std::memchr(a, 0, (size_t)(end - a)));
            if (!b) b = end;
            sum += runSum(p + (a - m), (int)(b - a));
            count += (size_t)(b - a);
            a = b == end ? nullptr : static_cast<const unsigned char*>(std::memchr(b, 1, (size_t)(end - b)));
        }
    }
    return count ? (float)(sum / (double)count) : 0.0f;
}

// Mean of pred over the pixels of the filled polygon, inside the polygon's
// bounding window clamped to the map.
template <typename P>
float polygonMean(const P* pts, size_t n, const cv::Mat& pred) {
    if (n == 0 || pred.empty()) return 0.0f;
    float minX = pts[0].x, maxX = pts[0].x, minY = pts[0].y, maxY = pts[0].y;
    for (size_t i = 1; i < n; ++i) {
        minX = std::min(minX, (float)pts[i].x);
        maxX = std::max(maxX, (float)pts[i].x);
        minY = std::min(minY, (float)pts[i].y);
        maxY = std::max(maxY, (float)pts[i].y);
    }
    const float lastCol = (float)(pred.cols - 1), lastRow = (float)(pred.rows - 1);
    const int xmin = (int)clampTo(std::floor(minX), 0.0f, lastCol);
    const int xmax = (int)clampTo(std::ceil(maxX), 0.0f, lastCol);
    const int ymin = (int)clampTo(std::floor(minY), 0.0f, lastRow);
    const int ymax = (int)clampTo(std::ceil(maxY), 0.0f, lastRow);
    cv::Mat mask = cv::Mat::zeros(ymax - ymin + 1, xmax - xmin + 1, CV_8UC1);
    cv::Point few[4];
    std::vector<cv::Point> many;
    cv::Point* shifted = few;
    if (n > 4) {
        many.resize(n);
        shifted = many.data();
    }
    for (size_t i = 0; i < n; ++i) shifted[i] = cv::Point((int)pts[i].x - xmin, (int)pts[i].y - ymin);
    const cv::Point* poly = shifted;
    const int count = (int)n;
    cv::fillPoly(mask, &poly, &count, 1, cv::Scalar(1), cv::LINE_8, 0);
    return maskedMean(pred(cv::Rect(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1)), mask);
}

}  // namespace

void setDetConfig(const VTContext& ctx, DetConf& conf) {
    const float thresh = ctx.getPostpConfig().database.threshold;
    conf.boxThresh = (thresh > 0.0f && thresh < 1.0f) ? thresh : 0.6f;
    const float unclip = (float)kvOrMissing(ctx, "unclip_ratio") / 100.0f;
    conf.unclipRatio = (unclip >= 1.0f && unclip <= 4.0f) ? unclip : 1.5f;
    const int minLen = kvOrMissing(ctx, "min_box_len");
    conf.minBoxLen = (minLen >= 1 && minLen <= 32) ? minLen : 4;
    const int maxNum = kvOrMissing(ctx, "max_box_num");
    conf.maxBoxNum = (maxNum >= 1 && maxNum <= 10000) ? maxNum : 100;
    const int maxCand = kvOrMissing(ctx, "max_candidates");
    conf.maxCandidates = (maxCand >= 1 && maxCand <= 10000) ? maxCand : 10000;
    const int dilation = kvOrMissing(ctx, "use_dilation");
    conf.useDilation = (dilation == 0 || dilation == 1) ? dilation : 0;
    const int polygon = kvOrMissing(ctx, "use_polygon");
    conf.usePolygon = (polygon == 0 || polygon == 1) ? polygon : 0;
}

bool XsortInt(const cv::Point& a, const cv::Point& b) { return a.x < b.x; }
bool XsortFp32(const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; }

FloatQuad GetMiniBoxes(const cv::RotatedRect& rect, float& side) {
    side = std::min(rect.size.width, rect.size.height);
    cv::Point2f p[4];
    rect.points(p);
    std::sort(p, p + 4, XsortFp32);
    FloatQuad q;
    // Left pair: the upper one first (the second on equal y); likewise right.
    if (p[1].y > p[0].y) {
        q[0] = p[0];
        q[3] = p[1];
    } else {
        q[0] = p[1];
        q[3] = p[0];
    }
    if (p[3].y > p[2].y) {
        q[1] = p[2];
        q[2] = p[3];
    } else {
        q[1] = p[3];
        q[2] = p[2];
    }
    return q;
}

float BoxScoreFast(const FloatQuad& quad, const cv::Mat& pred) { return polygonMean(quad.data(), quad.size(), pred); }

float PolygonScoreAcc(const std::vector<cv::Point>& contour, const cv::Mat& pred) {
    return polygonMean(contour.data(), contour.size(), pred);
}

void GetContourArea(const FloatQuad& quad, float unclipRatio, float& distance) {
    float area = 0.0f, perimeter = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const cv::Point2f& a = quad[(size_t)i];
        const cv::Point2f& b = quad[(size_t)((i + 1) % 4)];
        area += a.x * b.y - a.y * b.x;
        perimeter += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    }
    area = std::fabs(area / 2.0f);
    // A degenerate quadrilateral (all corners alike) is not grown.
    distance = perimeter > 0.0f ? area * unclipRatio / perimeter : 0.0f;
}

cv::RotatedRect Unclip(const FloatQuad& quad, float unclipRatio) {
    float distance = 0.0f;
    GetContourArea(quad, unclipRatio, distance);
    ClipperLib::Path path;
    for (const cv::Point2f& p : quad) path.emplace_back((ClipperLib::cInt)p.x, (ClipperLib::cInt)p.y);
    ClipperLib::ClipperOffset offset(2.0, 0.25);
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths grown;
    offset.Execute(grown, distance);
    std::vector<cv::Point2f> points;
    for (const auto& g : grown)
        for (const auto& p : g) points.emplace_back((float)p.X, (float)p.Y);
    if (points.empty()) return cv::RotatedRect();
    return cv::minAreaRect(points);
}

std::vector<TextBox> BoxesFromBitmap(std::vector<float>& scores, const cv::Mat& pred, const cv::Mat& bitmap,
                                     const DetConf& conf) {
    const int width = bitmap.cols, height = bitmap.rows;
    const float destWidth = (float)pred.cols, destHeight = (float)pred.rows;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));
    const size_t n = std::min(contours.size(), (size_t)std::max(conf.maxCandidates, 0));
    std::vector<TextBox> boxes;
    for (size_t i = 0; i < n; ++i) {
        const std::vector<cv::Point>& contour = contours[i];
        if (contour.size() <= 2) continue;
        float side = 0.0f;
        const FloatQuad quad = GetMiniBoxes(cv::minAreaRect(contour), side);
        if (side < 3.0f) continue;
        const float score = conf.usePolygon == 1 ? PolygonScoreAcc(contour, pred) : BoxScoreFast(quad, pred);
        // A score that is not a number never reaches the threshold.
        if (!(score >= conf.boxThresh)) continue;
        const cv::RotatedRect grown = Unclip(quad, conf.unclipRatio);
        if (grown.size.height < 1.001f && grown.size.width < 1.001f) continue;
        const FloatQuad quad2 = GetMiniBoxes(grown, side);
        if (side < 5.0f) continue;
        TextBox box;
        for (size_t k = 0; k < 4; ++k) {
            const float x = clampTo(std::round(quad2[k].x / (float)width * destWidth), 0.0f, destWidth);
            const float y = clampTo(std::round(quad2[k].y / (float)height * destHeight), 0.0f, destHeight);
            box[k] = cv::Point((int)x, (int)y);
        }
        boxes.push_back(box);
        scores.push_back(score);
    }
    return boxes;
}

TextBox OrderPointsClockwise(const TextBox& box) {
    TextBox p = box;
    std::sort(p.begin(), p.end(), XsortInt);
    cv::Point left[2] = {p[0], p[1]}, right[2] = {p[2], p[3]};
    if (left[1].y < left[0].y) std::swap(left[0], left[1]);
    if (right[1].y < right[0].y) std::swap(right[0], right[1]);
    return TextBox{left[0], right[0], right[1], left[1]};
}

void FilterTagDetRes(std::vector<TextBox>& boxes, std::vector<float>& scores, float ratioH, float ratioW, int rows,
                     int cols, int minBoxLen) {
    std::vector<TextBox> keptBoxes;
    std::vector<float> keptScores;
    for (size_t n = 0; n < boxes.size(); ++n) {
        TextBox box = OrderPointsClockwise(boxes[n]);
        for (cv::Point& p : box) {
            p.x = (int)((float)p.x / ratioW);
            p.y = (int)((float)p.y / ratioH);
            p.x = std::min(std::max(p.x, 0), cols - 1);
            p.y = std::min(std::max(p.y, 0), rows - 1);
        }
        const double dx1 = box[0].x - box[1].x, dy1 = box[0].y - box[1].y;
        const double dx3 = box[0].x - box[3].x, dy3 = box[0].y - box[3].y;
        const int w = (int)std::sqrt(dx1 * dx1 + dy1 * dy1);
        const int h = (int)std::sqrt(dx3 * dx3 + dy3 * dy3);
        if (w > minBoxLen && h > minBoxLen) {
            keptBoxes.push_back(box);
            keptScores.push_back(n < scores.size() ? scores[n] : 0.0f);
        }
    }
    boxes.swap(keptBoxes);
    scores.swap(keptScores);
}

std::vector<std::vector<float>> Mat2Vector(const cv::Mat& mat) {
    std::vector<std::vector<float>> rows((size_t)std::max(mat.rows, 0));
    if (mat.type() != CV_32FC1) return rows;
    for (int r = 0; r < mat.rows; ++r) {
        const float* p = mat.ptr<float>(r);
        rows[(size_t)r].assign(p, p + mat.cols);
    }
    return rows;
}

void getDetInputSize(const cv::Mat& frame, int& h, int& w, int maxSide) {
    const int longer = std::max(frame.rows, frame.cols);
    const float ratio = longer > maxSide ? (float)maxSide / (float)longer : 1.0f;
    h = (int)((float)frame.rows * ratio);
    w = (int)((float)frame.cols * ratio);
    auto to64 = [](int v) {
        if (v % 64 == 0) return v;
        if (v / 64 < 1) return 64;
        return 64 * (int)((float)v / 64.0f + 0.5f);
    };
    h = to64(h);
    w = to64(w);
}

namespace {
// (H, W) of a (c, H, W) shape, or of the default when the shape is not one.
void shapeHW(const std::vector<int>& shape, const int (&def)[3], int& H, int& W) {
    if (shape.size() == 3) {
        H = shape[1];
        W = shape[2];
    } else {
        H = def[1];
        W = def[2];
    }
}
}  // namespace

cv::Mat ClsResizeImg(const cv::Mat& img, const std::vector<int>& shape) {
    int H = 0, W = 0;
    shapeHW(shape, kClsDefaultShape, H, W);
    if (img.empty() || H <= 0 || W <= 0) return cv::Mat();
    const float ratio = (float)img.cols / (float)img.rows;
    const float fitted = std::ceil((float)H * ratio);
    const int w = fitted > (float)W ? W : (int)fitted;
    cv::Mat out;
    cv::resize(img, out, cv::Size(w, H), 0, 0, cv::INTER_LINEAR);
    if (w < W) cv::copyMakeBorder(out, out, 0, 0, 0, W - w, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    return out;
}

cv::Mat CrnnResizeImg(const cv::Mat& img, const std::vector<int>& shape) {
    int H = 0, W = 0;
    shapeHW(shape, kRecDefaultShape, H, W);
    if (img.empty() || H <= 0 || W <= 0) return cv::Mat();
    const float ratio = (float)img.cols / (float)img.rows;
    const float fitted = (float)H * ratio;
    const int w = fitted >= (float)W ? W : (int)fitted;
    // A crop so tall that its width would round to nothing cannot be read.
    if (w <= 0) return cv::Mat();
    cv::Mat out;
    cv::resize(img, out, cv::Size(w, H), 0, 0, cv::INTER_LINEAR);
    if (shape.size() == 3 && w < W)
        cv::copyMakeBorder(out, out, 0, 0, 0, W - w, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    return out;
}

cv::Mat GetRotateCropImage(const cv::Mat& image, const TextBox& box) {
    int left = box[0].x, right = box[0].x, top = box[0].y, bottom = box[0].y;
    for (const cv::Point& p : box) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    // The window [left, right) x [top, bottom), kept inside the image (boxes
    // from the detector always are); in 64 bits, since the corners of a box
    // handed in directly may lie anywhere.
    const long long x0 = std::max<long long>(left, 0), y0 = std::max<long long>(top, 0);
    const long long x1 = std::min<long long>(right, image.cols), y1 = std::min<long long>(bottom, image.rows);
    if (x1 <= x0 || y1 <= y0) return cv::Mat();
    const cv::Rect window((int)x0, (int)y0, (int)(x1 - x0), (int)(y1 - y0));
    const cv::Mat crop = image(window);

    cv::Point2f src[4];
    for (size_t i = 0; i < 4; ++i)
        src[i] = cv::Point2f((float)((long long)box[i].x - x0), (float)((long long)box[i].y - y0));
    auto length = [](const cv::Point2f& a, const cv::Point2f& b) {
        const double dx = (double)a.x - b.x, dy = (double)a.y - b.y;
        return std::sqrt(dx * dx + dy * dy);
    };
    // A side longer than an int holds has no crop.
    const double sideW = length(src[0], src[1]), sideH = length(src[0], src[3]);
    if (!(sideW < 2147483648.0 && sideH < 2147483648.0)) return cv::Mat();
    const int cropW = (int)sideW;
    const int cropH = (int)sideH;
    if (cropW < 1 || cropH < 1) return cv::Mat();
    const cv::Point2f dst[4] = {{0.0f, 0.0f}, {(float)cropW, 0.0f}, {(float)cropW, (float)cropH}, {0.0f, (float)cropH}};
    const cv::Mat m = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    cv::Mat out;
    cv::warpPerspective(crop, out, m, cv::Size(cropW, cropH), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    if ((float)out.rows >= (float)out.cols * 1.5f) {
        cv::Mat turned;
        cv::transpose(out, turned);
        cv::flip(turned, turned, 0);
        return turned;
    }
    return out;
}

}  // namespace Vantrel
