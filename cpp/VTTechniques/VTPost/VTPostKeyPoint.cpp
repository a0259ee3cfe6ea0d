/*
 * Decodes keypoint tensors in one of two ways, chosen by the kind of the result. The generic way
 * swaps coordinate pairs, averages them per landmark group if groups are configured, and appends
 * one item. The human pose way validates heatmaps and peak indices against each other, refines
 * each peak below one heatmap cell, and maps it to the frame with an affine transform built from
 * the crop centre and size. Its helpers pass (score, x, y) triples along in one array and share
 * the joint count as a member, which must be set before they run.
 */
#include "VTTechniques/VTPost/VTPostKeyPoint.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// The trailing `rank` dimensions of a tensor whose leading dimensions are all
// 1 (engines differ in whether they keep the batch dimension); false when
// the tensor has fewer dimensions or a leading one other than 1.
bool trailingDims(const VTensor& t, size_t rank, std::vector<int>& out) {
    const std::vector<int>& d = t.dims();
    if (d.size() < rank) return false;
    // Example: rank 3 on [1, 64, 48, 17] gives {64, 48, 17}, while a batch of two, [2, 64, 48,
    // 17], is refused.
    for (size_t i = 0; i + rank < d.size(); ++i)
        if (d[i] != 1) return false;
    out.assign(d.end() - (long)rank, d.end());
    return true;
}

}  // namespace

void VTPostKeyPoint::process(const VTContext& ctx, VTResult& result) {
    if (result.code != 0 || !result.outputs || result.outputs->empty()) {
        VT_LOGE("KeyPoint result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    if (!result.kpts) result.kpts = std::make_shared<std::vector<KPTData>>();
    if (result.kind != "CV_HumanPose") {
        KPTData item;
        // The last output carries the pairs in this mode. A refused tensor adds no item, so the
        // list does not gain an empty entry.
        if (decodeKPT(ctx, result.outputs->back(), item)) result.kpts->push_back(std::move(item));
        return;
    }
    // The order of the two outputs matters: heatmaps first, peak indices second.
    if (result.outputs->size() != 2) {
        VT_LOGE("VTPostKeypoint failed: person kpt model output tensor num(%d) error.\n", (int)result.outputs->size());
        return;
    }
    if (!result.dks || result.dks->empty()) {
        VT_LOGE("VTPostKeypoint failed: no person item to fill.\n");
        return;
    }
    processHumanKPT(result.dks->back(), (*result.outputs)[0], (*result.outputs)[1]);
}

KPTData VTPostKeyPoint::processKPT(const VTContext& ctx, const VTensor& tensor) const {
    KPTData item;
    // Decoding can fail on a landmark index after the pairs were already stored, so the partial
    // points are dropped here.
    if (!decodeKPT(ctx, tensor, item)) item.kpts.clear();
    return item;
}

bool VTPostKeyPoint::decodeKPT(const VTContext& ctx, const VTensor& tensor, KPTData& item) const {
    const unsigned n = tensor.size();
    const bool bytes = tensor.type() == VT_Uint8;
    // The product is 64-bit because n * 4 could wrap in 32 bits and let a buffer that is too small
    // pass. An empty tensor is accepted even without data and gives no points.
    const unsigned long long need = (unsigned long long)n * (bytes ? 1u : sizeof(float));
    if (n % 2 != 0 || (n > 0 && (!tensor.data<char>() || tensor.bytes() < need))) {
        VT_LOGE("KeyPoint tensor error! %u elements in %u bytes are no (y, x) pairs.\n", n, tensor.bytes());
        return false;
    }
    item.kpts.reserve(n);
    if (bytes) {
        const unsigned char* p = tensor.data<unsigned char>();
        for (unsigned i = 0; i < n; i += 2) {
            item.kpts.push_back((float)p[i + 1]);
            item.kpts.push_back((float)p[i]);
        }
    } else {
        const float* p = tensor.data<float>();
        for (unsigned i = 0; i < n; i += 2) {
            item.kpts.push_back(p[i + 1]);
            item.kpts.push_back(p[i]);
        }
    }
    const auto& groups = ctx.getPostpConfig().landmarks;
    if (groups.empty()) return true;
    // Points are stored as x, y in turn, so point k sits at 2k and 2k + 1. All landmark indices
    // are checked against this count before the averaging reads any of them.
    const size_t points = item.kpts.size() / 2;
    for (const auto& g : groups)
        for (int k : g.second)
            if (k < 0 || (size_t)k >= points) {
                VT_LOGE("KeyPoint landmark error! point %d of \"%s\" outside the %zu points.\n", k, g.first.c_str(),
                        points);
                return false;
            }
    std::vector<float> merged;
    merged.reserve(groups.size() * 2);
    for (const auto& g : groups) {
        float sx = 0.0f, sy = 0.0f;
        // A group becomes the mean of its points: (10, 20) and (14, 24) give (12, 22). The merged
        // list has one point per group, in the iteration order of the groups, and replaces the raw
        // points.
        for (int k : g.second) {
            sx += item.kpts[2 * (size_t)k];
            sy += item.kpts[2 * (size_t)k + 1];
        }
        const float count = (float)g.second.size();
        merged.push_back(sx / count);
        merged.push_back(sy / count);
    }
    item.kpts.swap(merged);
    return true;
}

// All checks come before the first write to dk, so a refused pair of tensors leaves the person
// item as it was.
void VTPostKeyPoint::processHumanKPT(DKData& dk, const VTensor& heatmaps, const VTensor& indices) {
    std::vector<int> hm, idx;
    if (!trailingDims(heatmaps, 3, hm) || !trailingDims(indices, 1, idx) || heatmaps.type() != VT_Float32 ||
        indices.type() != VT_Int) {
        VT_LOGE("Keypoint tensors error! heatmaps need [1, H, W, J] floats, indices [1, J] integers.\n");
        return;
    }
    if (hm[2] != idx[0]) {
        VT_LOGE("Keypoint joint number error!\n");
        return;
    }
    const int H = hm[0], W = hm[1], J = hm[2];
    // Computed in 64 bits, as is the size comparison below, so large dimensions cannot wrap into a
    // match.
    const long long plane = (long long)H * W;
    if (H <= 0 || W <= 0 || J <= 0 || dk.center.size() < 2 || dk.scale.size() < 2 || !heatmaps.data<float>() ||
        !indices.data<int>() || heatmaps.size() != (unsigned long long)plane * J || indices.size() != (unsigned)J) {
        VT_LOGE("Keypoint tensors error! heatmaps %dx%dx%d, %u indices, crop centre and size needed.\n", H, W, J,
                indices.size());
        return;
    }
    const int* ix = indices.data<int>();
    // The indices are used directly as offsets into a heatmap plane, so one outside 0..H*W-1 would
    // read another joint's plane or past the buffer.
    for (int p = 0; p < J; ++p)
        if (ix[p] < 0 || ix[p] >= plane) {
            VT_LOGE("Keypoint index error! joint %d: index %d outside the %dx%d heatmap.\n", p, ix[p], H, W);
            return;
        }
    // get_final_preds and transform_preds loop over this member, so it has to be set before the
    // call.
    jointNum_ = J;
    std::vector<float> preds((size_t)J * 3, 0.0f);
    get_final_preds(heatmaps.data<float>(), {1, H, W, J}, ix, {1, J}, dk.center, dk.scale, preds, 0, true);
    dk.kpts.resize((size_t)J * 2);
    dk.kptsScores.resize((size_t)J);
    for (int i = 0; i < J; ++i) {
        // Unpacks the triples: the score is at 3i, x at 3i + 1 and y at 3i + 2.
        dk.kpts[2 * (size_t)i] = preds[3 * (size_t)i + 1];
        dk.kpts[2 * (size_t)i + 1] = preds[3 * (size_t)i + 2];
        dk.kptsScores[(size_t)i] = preds[3 * (size_t)i];
    }
}

void VTPostKeyPoint::get_final_preds(const float* heatmaps, const std::vector<int>& hmDims, const int* indices,
                                     const std::vector<int>&, const std::vector<float>& center,
                                     std::vector<float> scale, std::vector<float>& preds, int, bool dark) {
    const int H = hmDims[1], W = hmDims[2];
    std::vector<float> coords((size_t)jointNum_ * 2, 0.0f);
    for (int p = 0; p < jointNum_; ++p) {
        // The planes lie one after another, joint p starting at p * H * W, although the dimensions
        // list the joints last.
        const int plane = p * H * W;
        const int idx = indices[p];
        const float* hm = heatmaps + plane;
        // The score is the raw peak value, taken before any blurring or refinement.
        preds[3 * (size_t)p] = hm[idx];
        // Splits the flat index into column and row: with W = 48, index 1000 gives x = 40 and y =
        // 20, since 20 * 48 + 40 = 1000.
        float x = (float)(idx % W), y = (float)(idx / W);
        const int px = (int)((double)x + 0.5), py = (int)((double)y + 0.5);
        coords[2 * (size_t)p] = x;
        coords[2 * (size_t)p + 1] = y;
        // The refinement reads two cells to each side of the peak, hence the margin of 2. Peaks
        // closer to the border take the simpler step below, and an axis on which the peak lies in
        // the outermost cell is left as it is.
        if (dark && px >= 2 && px < W - 2 && py >= 2 && py < H - 2) {
            dark_parse(heatmaps, hmDims, coords, px, py, plane, p);
            continue;
        }
        // Near the border: a quarter pixel towards the higher neighbour.
        if (px >= 1 && px < W - 1) {
            const float d = hm[py * W + px + 1] - hm[py * W + px - 1];
            coords[2 * (size_t)p] += d > 0 ? 0.25f : -0.25f;
        }
        if (py >= 1 && py < H - 1) {
            const float d = hm[(py + 1) * W + px] - hm[(py - 1) * W + px];
            coords[2 * (size_t)p + 1] += d > 0 ? 0.25f : -0.25f;
        }
    }
    // The output size is given as width, height, the reverse of the heatmap dimensions. This call
    // fills x and y of each triple and keeps the scores stored above.
    transform_preds(coords, center, scale, {W, H}, hmDims, preds);
}

void VTPostKeyPoint::dark_parse(const float* heatmaps, const std::vector<int>& hmDims, std::vector<float>& coords,
                                int x, int y, int offset, int joint) {
    const int H = hmDims[1], W = hmDims[2];
    // Wraps the joint's plane without copying it. The const_cast does not lead to a write, because
    // the blur goes into a separate matrix.
    cv::Mat plane(H, W, CV_32FC1, const_cast<float*>(heatmaps + offset));
    cv::Mat blurred;
    cv::GaussianBlur(plane, blurred, cv::Size(3, 3), 0, 0);
    // Takes column first, while at() wants the row first. The floor of 1e-10 keeps the logarithm
    // finite where the heatmap is zero or negative.
    auto L = [&](int c, int r) { return std::log(std::max(blurred.at<float>(r, c), 1e-10f)); };
    // Central differences around the peak. The second derivatives along one axis use a step of two
    // cells, hence the factor 0.25 and the reads at x - 2 and x + 2.
    const float dx = 0.5f * (L(x + 1, y) - L(x - 1, y));
    const float dy = 0.5f * (L(x, y + 1) - L(x, y - 1));
    const float dxx = 0.25f * (L(x + 2, y) - 2 * L(x, y) + L(x - 2, y));
    const float dxy = 0.25f * (L(x + 1, y + 1) - L(x + 1, y - 1) - L(x - 1, y + 1) + L(x - 1, y - 1));
    const float dyy = 0.25f * (L(x, y + 2) - 2 * L(x, y) + L(x, y - 2));
    // A singular matrix has no inverse, so the joint stays on its whole-cell peak.
    if (dxx * dyy - dxy * dxy == 0) return;
    cv::Mat hessian = (cv::Mat_<float>(2, 2) << dxx, dxy, dxy, dyy);
    cv::Mat derivative = (cv::Mat_<float>(2, 1) << dx, dy);
    // One Newton step towards the maximum of the log heatmap. With dx = 0.1, dxx = -0.5 and dxy =
    // 0 the x offset is 0.1 / 0.5 = 0.2 cells.
    cv::Mat offsetVec = -hessian.inv(cv::DECOMP_LU) * derivative;
    coords[2 * (size_t)joint] += offsetVec.at<float>(0, 0);
    coords[2 * (size_t)joint + 1] += offsetVec.at<float>(1, 0);
}

void VTPostKeyPoint::transform_preds(const std::vector<float>& coords, const std::vector<float>& center,
                                     const std::vector<float>& scale, const std::vector<int>& outputSize,
                                     const std::vector<int>&, std::vector<float>& preds) {
    cv::Mat trans;
    // The inverse direction is requested, from heatmap cells to frame pixels, without rotation.
    // One matrix serves all joints because they share the crop.
    get_affine_transform(center, scale, 0.0f, outputSize, trans, true);
    for (int p = 0; p < jointNum_; ++p)
        affine_tranform(coords[2 * (size_t)p], coords[2 * (size_t)p + 1], trans, preds, p);
}

void VTPostKeyPoint::get_affine_transform(const std::vector<float>& center, const std::vector<float>& scale,
                                          float rot, const std::vector<int>& outputSize, cv::Mat& trans, bool inv) {
    // The crop width alone sets the scale, and the same factor applies to both axes. With centre
    // (200, 300), crop width 192 and a heatmap 48 wide and 64 high the factor is 4: cell (24, 32)
    // maps to (200, 300) and cell (30, 32) to (224, 300).
    const float srcW = scale[0];
    const float dstW = (float)outputSize[0], dstH = (float)outputSize[1];
    const float rotRad = (float)(rot * 3.1415926535 / 180);
    std::vector<float> srcDir = get_dir(-0.5f * srcW, 0.0f, rotRad);
    const cv::Point2f dstDir(-0.5f * dstW, 0.0f);
    cv::Point2f src[3], dst[3];
    // An affine transform is fixed by three point pairs: the centre, the middle of the left edge,
    // and a third point at a right angle to them. Source and destination build the third point
    // alike, so no shear or mirroring arises.
    src[0] = cv::Point2f(center[0], center[1]);
    src[1] = src[0] + cv::Point2f(srcDir[0], srcDir[1]);
    src[2] = get_3rd_point(src[0], src[1]);
    dst[0] = cv::Point2f(0.5f * dstW, 0.5f * dstH);
    dst[1] = dst[0] + dstDir;
    dst[2] = get_3rd_point(dst[0], dst[1]);
    // Swapping the two point sets yields the inverse mapping directly, without inverting a matrix.
    trans = inv ? cv::getAffineTransform(dst, src) : cv::getAffineTransform(src, dst);
}

std::vector<float> VTPostKeyPoint::get_dir(float x, float y, float rotRad) {
    // Plain rotation by an angle in radians: (1, 0) turned by 90 degrees becomes (0, 1).
    const float s = std::sin(rotRad), c = std::cos(rotRad);
    return {x * c - y * s, y * c + x * s};
}

cv::Point2f VTPostKeyPoint::get_3rd_point(const cv::Point2f& a, const cv::Point2f& b) {
    // Turns the vector from b to a by 90 degrees and adds it to a. For a = (24, 32) and b = (0,
    // 32) the result is (24, 56), as far from a as b is and not on the same line.
    return cv::Point2f(a.x - (a.y - b.y), a.y + (a.x - b.x));
}

void VTPostKeyPoint::affine_tranform(float x, float y, const cv::Mat& trans, std::vector<float>& preds, int joint) {
    // getAffineTransform returns a 2x3 matrix of doubles, so the rows must be read as double even
    // though the points are floats.
    const double* m = trans.ptr<double>(0);
    const double* n = trans.ptr<double>(1);
    preds[3 * (size_t)joint + 1] = (float)(m[0] * x + m[1] * y + m[2]);
    preds[3 * (size_t)joint + 2] = (float)(n[0] * x + n[1] * y + n[2]);
}

VT_POSTPROCESSOR_CREATOR(VTPostKeyPoint)

}  // namespace Vantrel
