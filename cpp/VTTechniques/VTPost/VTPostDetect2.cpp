/*
 * Turns the first output tensor of a detector into boxes, scores and labels in frame pixels. The
 * entry point checks the result and the frame, derives the scale from the model input size, and
 * hands the tensor to one of three decoders chosen by the configured head type. The two grid-based
 * decoders rebuild the list of grid cells and pair row i of the tensor with cell i, so the row
 * count has to match the cell count exactly. Their candidates pass a score threshold, then overlap
 * suppression in input pixels, and are mapped to the frame last. The QR decoder needs neither grid
 * nor suppression.
 */
#include "VTTechniques/VTPost/VTPostDetect2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "VTUtils/VTLog.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

namespace {

// A head output seen as rows of `length` floats: the length is the last
// dimension other than 1 (engines differ in leading and trailing ones), the
// rows are everything before it. False for anything else.
bool headRows(const VTensor& t, unsigned& rows, unsigned& length) {
    // Example: dims [1, 3598, 112, 1] skip the trailing 1 and give length 112 and rows 3598.
    // Scanning from the back means the number of leading ones does not matter.
    const std::vector<int>& d = t.dims();
    size_t last = d.size();
    while (last > 0 && d[last - 1] == 1) --last;
    if (last == 0 || d[last - 1] <= 0 || t.type() != VT_Float32 || !t.data<float>()) return false;
    length = (unsigned)d[last - 1];
    rows = t.size() / length;
    // The division above drops a remainder, so multiplying back exposes an element count that is
    // no whole number of rows. The product is 64-bit so that it cannot wrap.
    return (unsigned long long)rows * length == t.size();
}

// Limits a mapped-back coordinate to the frame: minimum first, then maximum.
float limit(float v, float size) { return std::max(std::min(v, size - 1), 0.0f); }

}  // namespace

// Appends to out without clearing it. The order of the cells is a contract with the decoders,
// which use the position in this list as the row number in the tensor. For size 416 the strides 8,
// 16 and 32 give 52x52 + 26x26 + 13x13 = 3549 cells.
void generate_grids_and_stride(int size, const std::vector<int>& strides, std::vector<GridAndStride>& out) {
    for (int stride : strides) {
        if (stride <= 0) continue;
        // Rounding up keeps the partly covered last cell: 416 / 64 = 6.5 gives 7 cells a side, so
        // adding stride 64 brings the total to 3598.
        const int n = (int)std::ceil((float)size / (float)stride);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) out.push_back(GridAndStride{x, y, stride});
    }
}

float intersection_area(const DetectData& a, const DetectData& b) {
    const std::vector<float>& p = a.bbox;
    const std::vector<float>& q = b.bbox;
    // Without this exit, boxes apart on both axes would multiply two negative extents into a
    // positive area. Boxes that merely touch pass the test and still get 0 from the product.
    if (p[1] > q[3] || p[3] < q[1] || p[0] > q[2] || p[2] < q[0]) return 0.0f;
    return (std::min(p[2], q[2]) - std::max(p[0], q[0])) * (std::min(p[3], q[3]) - std::max(p[1], q[1]));
}

float fast_exp(float x) {
    // The factor is about log2(e), so the bracket is the wanted power of two plus roughly the
    // float exponent bias, and 8388608 = 2^23 shifts it into the exponent field. For x = 0 the
    // value 126.9349 means exponent 126 and fraction 0.9349, which reads back as 0.5 * 1.9349,
    // about 0.967 instead of 1. Below about x = -87.98 the value turns negative and the result is
    // 0.
    const double v = (1.4426950409 * x + 126.93490600585938) * 8388608.0;
    // Saturating conversion: negative (and NaN) to 0, beyond 32 bits to all ones.
    const uint32_t bits = v > 0.0 ? (v < 4294967296.0 ? (uint32_t)v : 0xFFFFFFFFu) : 0u;
    float f;
    // Copying the bytes reinterprets the bits without the aliasing violation a pointer cast would
    // bring.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

int activation_function_softmax(const float* src, float* dst, int length) {
    // An empty range has no maximum, and dereferencing the end iterator below would be invalid.
    if (length <= 0) return 0;
    // Subtracting the maximum leaves exponents of at most 0, so fast_exp does not reach its upper
    // clamp. For finite input the largest element contributes about 0.967, which keeps the sum
    // away from zero in the division.
    const float m = *std::max_element(src, src + length);
    float sum = 0.0f;
    for (int i = 0; i < length; ++i) {
        dst[i] = fast_exp(src[i] - m);
        sum += dst[i];
    }
    for (int i = 0; i < length; ++i) dst[i] /= sum;
    return 0;
}

void headWithQRCode(std::vector<DetectData>& out, const VTensor& tensor, float threshold, int cols, int rows) {
    unsigned n = 0, d = 0;
    // At least six columns are required because r[5] is read below. Wider rows are accepted, since
    // the row pointer advances by d and the extra columns are skipped.
    if (!headRows(tensor, n, d) || d < 6) {
        VT_LOGE("QRCode head error! rows of (class, score, x0, y0, x1, y1) floats needed.\n");
        return;
    }
    const float W = (float)cols, H = (float)rows;
    const float* data = tensor.data<float>();
    for (unsigned i = 0; i < n; ++i) {
        const float* r = data + (size_t)i * d;
        // Written as a negated comparison so that a NaN score is dropped as well.
        if (!(r[1] > threshold)) continue;
        DetectData det;
        // Normalised corners are scaled to the frame and held to the last pixel: with cols = 640,
        // 0.5 becomes 320 and 1.0 becomes 639 rather than 640.
        det.bbox = {std::min(std::max(r[2] * W, 0.0f), W - 1), std::min(std::max(r[3] * H, 0.0f), H - 1),
                    std::min(std::max(r[4] * W, 0.0f), W - 1), std::min(std::max(r[5] * H, 0.0f), H - 1)};
        det.score = r[1];
        out.push_back(std::move(det));
    }
}

// ---- YOLOX ----------------------------------------------------------------

void VTDetHeadYolo::headWithYOLOX(std::vector<DetectData>& out, const VTensor& tensor, float cols, float rows,
                                  float scale) {
    std::vector<GridAndStride> grids;
    generate_grids_and_stride(inputSize_, {8, 16, 32}, grids);
    unsigned cells = 0, d = 0;
    // Each row is decoded with the cell of the same index, so a different row count would put
    // boxes at wrong places or read past the tensor. Five columns are the four box values and the
    // objectness; whatever follows is one score per class.
    if (!headRows(tensor, cells, d) || d < 5 || cells != grids.size()) {
        VT_LOGE("YOLOX head error! %u rows of %u floats for the %zu grid cells of input %d.\n", cells, d, grids.size(),
                inputSize_);
        return;
    }
    const int classes = (int)d - 5;
    // An empty label list is allowed and makes the class number the label. A non-empty list that
    // is too short is refused because it is indexed by class later; surplus labels do no harm.
    if (!labels_.empty() && labels_.size() < (size_t)classes) {
        VT_LOGE("YOLOX head error! %zu labels for %d classes.\n", labels_.size(), classes);
        return;
    }
    std::vector<DetectData> proposals;
    generate_yolox_proposals(std::move(grids), tensor.data<float>(), classes, proposals);
    // The sort reads a pivot before it looks at its bounds, so an empty list must not reach it.
    // Suppression relies on the descending order made here.
    if (!proposals.empty()) qsort_descent_inplace(proposals, 0, (int)proposals.size() - 1);
    std::vector<int> picked;
    nms_sorted_bboxes(proposals, picked);
    // Old content of out is replaced from here on; the early returns above leave it untouched.
    out.resize(picked.size());
    for (size_t m = 0; m < picked.size(); ++m) {
        DetectData& det = out[m];
        // Moving is fine because an index occurs at most once in picked, so no proposal is used
        // after it was emptied.
        det = std::move(proposals[(size_t)picked[m]]);
        std::vector<float>& b = det.bbox;
        // This head has no padding to subtract, so dividing by the scale is enough. With a 1280
        // wide frame and input 640 the scale is 0.5: x = 100 becomes 200, and x = 700 becomes 1400
        // and is limited to 1279.
        b[0] = limit(b[0] / scale, cols);
        b[1] = limit(b[1] / scale, rows);
        b[2] = limit(b[2] / scale, cols);
        b[3] = limit(b[3] / scale, rows);
    }
}

// A row holds centre x, centre y, log width, log height, objectness and the class scores. One cell
// can yield several proposals with the same box, one for each class that passes; suppression
// across classes thins them out later.
void VTDetHeadYolo::generate_yolox_proposals(std::vector<GridAndStride> grids, const float* data, int classCount,
                                             std::vector<DetectData>& out) {
    const size_t rowLength = (size_t)classCount + 5;
    for (size_t i = 0; i < grids.size(); ++i) {
        const float* r = data + i * rowLength;
        const int stride = grids[i].stride;
        const float objectness = r[4];
        // The box is the same for every class of the cell: made once, when a
        // class first passes.
        bool boxMade = false;
        float x0 = 0, y0 = 0, w = 0, h = 0;
        for (int k = 0; k < classCount; ++k) {
            // The score combines both confidences: objectness 0.9 and class score 0.5 give 0.45,
            // which is compared with the threshold and stored.
            const float p = objectness * r[5 + k];
            if (!(p > scoreThresh_)) continue;
            if (!boxMade) {
                // The centre is an offset from the cell in units of the stride: column 10, offset
                // 0.5 and stride 8 give 84. The sizes are logarithms, so r[2] = 0 means one
                // stride, 8 pixels, and x0 = 84 - 4 = 80.
                const float cx = (r[0] + (float)grids[i].grid0) * (float)stride;
                const float cy = (r[1] + (float)grids[i].grid1) * (float)stride;
                w = std::exp(r[2]) * (float)stride;
                h = std::exp(r[3]) * (float)stride;
                x0 = cx - w * 0.5f;
                y0 = cy - h * 0.5f;
                boxMade = true;
            }
            DetectData det;
            det.bbox = {x0, y0, x0 + w, y0 + h};
            det.label = labels_.empty() ? std::to_string(k) : labels_[(size_t)k];
            det.score = p;
            out.push_back(std::move(det));
        }
    }
}

void VTDetHeadYolo::qsort_descent_inplace(std::vector<DetectData>& list, int left, int right) {
    // Hoare partition around the middle element. The two parts are disjoint,
    // so sorting the smaller one first (by recursion) and the larger one in
    // this loop gives the same order as recursing into both, with a stack
    // depth of at most log2(n).
    for (;;) {
        int i = left, j = right;
        // The pivot score is taken by value because the swaps below may move the element it came
        // from. The strict comparisons stop at equal scores, which keeps both scans inside the
        // range.
        const float pivot = list[(size_t)((left + right) / 2)].score;
        while (i <= j) {
            while (list[(size_t)i].score > pivot) ++i;
            while (list[(size_t)j].score < pivot) --j;
            if (i <= j) {
                std::swap(list[(size_t)i], list[(size_t)j]);
                ++i;
                --j;
            }
        }
        // Here j < i: left..j holds scores not below the pivot, i..right scores not above it, and
        // anything between them is already in place. Parts of one element need no further work.
        const bool sortLeft = left < j, sortRight = i < right;
        if (sortLeft && sortRight) {
            if (j - left < right - i) {
                qsort_descent_inplace(list, left, j);
                left = i;
            } else {
                qsort_descent_inplace(list, i, right);
                right = j;
            }
        } else if (sortLeft) {
            right = j;
        } else if (sortRight) {
            left = i;
        } else {
            return;
        }
    }
}

// Expects descending scores. A box is compared with the better boxes already kept, not with
// suppressed ones, so a suppressed box cannot remove others. Labels are not looked at. The result
// is indices into list, best first.
void VTDetHeadYolo::nms_sorted_bboxes(const std::vector<DetectData>& list, std::vector<int>& picked) {
    picked.clear();
    const size_t n = list.size();
    std::vector<float> areas(n);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float>& b = list[i].bbox;
        areas[i] = (b[2] - b[0]) * (b[3] - b[1]);
    }
    for (size_t i = 0; i < n; ++i) {
        bool keep = true;
        for (int j : picked) {
            const float inter = intersection_area(list[i], list[(size_t)j]);
            const float unionArea = areas[i] + areas[(size_t)j] - inter;
            // Example: two 10x10 boxes shifted by 5 along x share 50 of 150, an overlap of 0.33.
            // Two boxes without area give 0 / 0, and since a comparison with NaN is false the box
            // stays.
            if (inter / unionArea > nmsThresh_) keep = false;
        }
        if (keep) picked.push_back((int)i);
    }
}

// ---- NanoDet --------------------------------------------------------------

void VTDetHeadNano::headWithNanodet(std::vector<DetectData>& out, const VTensor& tensor, float cols, float rows,
                                    int padX, int padY, float scale) {
    // Each box side is a distribution over the bins 0 to 7, so a row carries 4 * 8 = 32 values
    // after its class scores.
    const int regMax = 7;
    std::vector<GridAndStride> grids;
    generate_grids_and_stride(inputSize_, {8, 16, 32, 64}, grids);
    const size_t classes = labels_.size();
    unsigned cells = 0, d = 0;
    // The class count comes from the labels, so the labels are mandatory here and the row length
    // must fit exactly: 80 labels need rows of 112 floats.
    if (!headRows(tensor, cells, d) || cells != grids.size() || classes == 0 ||
        (size_t)d != classes + 4 * (regMax + 1)) {
        VT_LOGE("NanoDet head error! %u rows of %u floats for the %zu grid cells of input %d and %zu labels.\n", cells,
                d, grids.size(), inputSize_, classes);
        return;
    }
    // One list per class keeps suppression within a class, so overlapping objects of different
    // classes both survive. Results are appended class by class, by descending score inside each.
    std::vector<std::vector<DetectData>> perClass(classes);
    generate_nanodet_proposals(grids, tensor.data<float>(), (int)d, regMax, perClass);
    for (auto& list : perClass) nms(list, nmsThresh_);
    const float px = (float)padX, py = (float)padY;
    for (const auto& list : perClass)
        for (const DetectData& src : list) {
            DetectData det = src;
            std::vector<float>& b = det.bbox;
            // The padding is in input pixels and has to come off before the division. A 1280x720
            // frame on input 416 has scale 0.325 and padY 91, so y = 208 becomes (208 - 91) /
            // 0.325 = 360, the middle of the frame.
            b[0] = limit((b[0] - px) / scale, cols);
            b[1] = limit((b[1] - py) / scale, rows);
            b[2] = limit((b[2] - px) / scale, cols);
            b[3] = limit((b[3] - py) / scale, rows);
            out.push_back(std::move(det));
        }
}

void VTDetHeadNano::generate_nanodet_proposals(const std::vector<GridAndStride>& grids, const float* data,
                                               int rowLength, int regMax, std::vector<std::vector<DetectData>>& perClass) {
    const int classes = (int)labels_.size();
    const int bins = regMax + 1;
    // Guards the indexing of perClass by label and the reads up to the last bin of a row; on a
    // mismatch nothing is added.
    if (classes > (int)perClass.size() || rowLength < classes + 4 * bins) return;
    const float S = (float)inputSize_;
    std::vector<float> prob((size_t)bins);
    for (size_t i = 0; i < grids.size(); ++i) {
        const float* r = data + i * (size_t)rowLength;
        // A cell yields at most one detection, for its best class. On equal scores the lower class
        // index wins.
        float best = 0.0f;
        int label = 0;
        for (int k = 0; k < classes; ++k)
            if (r[k] > best) {
                best = r[k];
                label = k;
            }
        if (!(best > scoreThresh_)) continue;
        const int stride = grids[i].stride;
        const float cx = (float)(grids[i].grid0 * stride), cy = (float)(grids[i].grid1 * stride);
        float dist[4];
        for (int s = 0; s < 4; ++s) {
            // The bins of side s follow those of the sides before it. The buffer prob is reused
            // because the softmax overwrites all its bins.
            activation_function_softmax(r + classes + bins * s, prob.data(), bins);
            float sum = 0.0f;
            // The distance is the expected bin index times the stride, which gives sub-bin
            // precision: equal weight on bins 2 and 3 at stride 8 gives 2.5 * 8 = 20 pixels. With
            // bins up to 7 a side reaches at most about 7 strides.
            for (int k = 0; k < bins; ++k) sum += (float)k * prob[(size_t)k];
            dist[s] = sum * (float)stride;
        }
        DetectData det;
        // The distances run left, top, right, bottom from the cell's reference point. The box is
        // cut to the square input, still in input pixels including the padding.
        det.bbox = {std::max(cx - dist[0], 0.0f), std::max(cy - dist[1], 0.0f), std::min(cx + dist[2], S),
                    std::min(cy + dist[3], S)};
        det.label = labels_[(size_t)label];
        det.score = best;
        perClass[(size_t)label].push_back(std::move(det));
    }
}

// Sorts in place and then erases, so list ends up holding the survivors, best first. Equal scores
// may come out in either order.
void VTDetHeadNano::nms(std::vector<DetectData>& list, float threshold) {
    std::sort(list.begin(), list.end(), [](const DetectData& a, const DetectData& b) { return a.score > b.score; });
    std::vector<float> areas(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const std::vector<float>& b = list[i].bbox;
        // Coordinates count as inclusive pixels, hence the + 1: a box from 10 to 19 is 10 wide.
        // The intersection below uses the same convention, otherwise the ratio would be off.
        areas[i] = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size();) {
            const std::vector<float>& a = list[i].bbox;
            const std::vector<float>& b = list[j].bbox;
            const float w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1);
            const float h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1);
            const float inter = w * h;
            const float overlap = inter / (areas[i] + areas[j] - inter);
            if (overlap >= threshold) {
                // Areas are looked up by the same index as the boxes, so both vectors lose the
                // same entry. j stays put because the next candidate has moved into its place.
                list.erase(list.begin() + (long)j);
                areas.erase(areas.begin() + (long)j);
            } else {
                ++j;
            }
        }
    }
}

// ---- dispatch -------------------------------------------------------------

void VTPostDetect2::process(const VTContext& ctx, VTResult& result) {
    if (result.code != 0 || !result.outputs || result.outputs->empty()) {
        VT_LOGE("Detect result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    // Boxes are mapped back to the analysed frame: without one there is
    // nothing to map them to.
    if (!result.image || result.image->w <= 0 || result.image->h <= 0) {
        VT_LOGE("Detect head error! no frame tied to the result.\n");
        return;
    }
    const PostpConfig& post = ctx.getPostpConfig();
    const std::vector<VTensor>& inputs = ctx.getModelInfo().inputsInfo;
    // QR corners are normalised to the frame, so that head works without the model input size; the
    // grid-based heads cannot.
    const bool qr = post.head_type == "QRCode";
    if (!qr && inputs.empty()) {
        VT_LOGE("Detect head error! the model input size is unknown.\n");
        return;
    }
    // Created after the checks, so a result refused above keeps its detection pointer as it was. A
    // head error further down leaves the list in place without new entries.
    if (!result.detects) result.detects = std::make_shared<std::vector<DetectData>>();
    const VTensor& head = result.outputs->front();
    const int cols = result.image->w, rows = result.image->h;
    if (qr) {
        // A negative configured threshold is raised to 0, so rows scoring 0 or less are never
        // reported.
        headWithQRCode(*result.detects, head, std::max(0.0f, post.database.threshold), cols, rows);
        return;
    }
    // The input is treated as a square whose side is the height of the first model input.
    const int S = inputs.front().height();
    // Both thresholds are configured as whole per cent: 45 becomes 0.45.
    const float nms = (float)ctx.getKVInteger("nms_thresh", INT_MIN) / 100.0f;
    const float conf = (float)ctx.getKVInteger("conf_thresh", INT_MIN) / 100.0f;
    const std::vector<std::string>& labels = post.database.labels;
    // Input pixels per frame pixel, fitted to the longer side: 416 / 1280 = 0.325 for a 1280x720
    // frame.
    const float scale = (float)S / (float)(cols > rows ? cols : rows);
    if (post.head_type == "YOLOX") {
        VTDetHeadYolo(labels, S, nms, conf).headWithYOLOX(*result.detects, head, (float)cols, (float)rows, scale);
        return;
    }
    int padX = 0, padY = 0;
    // The shorter side is centred in the square, so half of the unused space precedes it: 720 *
    // 0.325 = 234 leaves 416 - 234 = 182, and padY = 91. The other axis has no padding.
    if (cols > rows)
        padY = (int)std::floor((double)((float)S - (float)rows * scale) / 2.0);
    else
        padX = (int)std::floor((double)((float)S - (float)cols * scale) / 2.0);
    VTDetHeadNano(labels, S, nms, conf).headWithNanodet(*result.detects, head, (float)cols, (float)rows, padX, padY,
                                                        scale);
}

VT_POSTPROCESSOR_CREATOR(VTPostDetect2)

}  // namespace Vantrel
