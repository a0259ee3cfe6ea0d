// Custom operator TFLite_Detection_PostProcess: decodes centre-size box
// encodings against anchors and selects detections by non-maximum
// suppression, either over each box's best classes at once (fast mode) or
// class by class (regular mode).
//
// Inputs: box encodings [1, anchors, >=4] (y, x, h, w), class scores
// [1, anchors, classes (+1 background)], anchors [anchors, 4] (y, x, h, w).
// Outputs: boxes [1, n, 4] (ymin, xmin, ymax, xmax), classes [1, n],
// scores [1, n], count [1], with n = max_detections x
// max_classes_per_detection. Parameters come from the operator's FlexBuffer
// options.
// Options are read header-only: the locale-aware number parsing of the
// FlatBuffers library (which needs its compiled part) is not wanted here.
#define FLATBUFFERS_LOCALE_INDEPENDENT 0
#include <flatbuffers/flexbuffers.h>

#include <numeric>

#include "util.h"

namespace vtgraph {

namespace {

// Turns anchor-relative box encodings and class scores into a bounded list of detections. prepare
// reads the options first, then checks the input shapes against them and fixes the output sizes.
// eval converts the inputs to float, decodes all boxes into a shared array, zeroes the outputs and
// hands the scores to one of two selection methods. Both rely on the same greedy suppression,
// which compares boxes through their overlap ratio, and both fill output slots from 0 upwards and
// return how many they used.
struct Box {
    float ymin, xmin, ymax, xmax;
};

// Intersection over union. Boxes (0, 0, 2, 2) and (1, 0, 3, 2) have area 4 each and share 2,
// giving 2 / (4 + 4 - 2) = 0.33. Empty boxes and NaN areas return 0, which also avoids dividing by
// zero. A box with both sides reversed still has a positive area, so the corners are put in order
// with min and max before intersecting.
float iou(const Box& a, const Box& b) {
    const float areaA = (a.ymax - a.ymin) * (a.xmax - a.xmin);
    const float areaB = (b.ymax - b.ymin) * (b.xmax - b.xmin);
    if (!(areaA > 0.0f) || !(areaB > 0.0f)) return 0.0f;
    const float ymin = std::max(std::min(a.ymin, a.ymax), std::min(b.ymin, b.ymax));
    const float xmin = std::max(std::min(a.xmin, a.xmax), std::min(b.xmin, b.xmax));
    const float ymax = std::min(std::max(a.ymin, a.ymax), std::max(b.ymin, b.ymax));
    const float xmax = std::min(std::max(a.xmin, a.xmax), std::max(b.xmin, b.xmax));
    const float inter = std::max(ymax - ymin, 0.0f) * std::max(xmax - xmin, 0.0f);
    return inter / (areaA + areaB - inter);
}

class DetectionPostProcessKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(3, 3, 4)) return false;
        // Must precede the shape checks, which use numClasses_ and maxClassesPerDet_ from the
        // options.
        if (!parseOptions(c)) return false;
        const Tensor& boxes = c.in(0);
        const Tensor& scores = c.in(1);
        const Tensor& anchors = c.in(2);
        if (boxes.rank() != 3 || boxes.shape[0] != 1 || boxes.shape[2] < 4)
            return c.fail("box encodings must have shape [1, anchors, >=4], have %s", shapeText(boxes.shape).c_str());
        anchors_ = boxes.shape[1];
        code_ = boxes.shape[2];
        if (scores.rank() != 3 || scores.shape[0] != 1 || scores.shape[1] != anchors_)
            return c.fail("class scores must have shape [1, %d, classes], have %s", anchors_, shapeText(scores.shape).c_str());
        if (anchors.rank() != 2 || anchors.shape[0] != anchors_ || anchors.shape[1] != 4)
            return c.fail("anchors must have shape [%d, 4], have %s", anchors_, shapeText(anchors.shape).c_str());
        classesWithBg_ = scores.shape[2];
        // The offset is 1 when the scores carry a leading background column: 91 scores for 90
        // classes give 1, and 90 scores give 0. Reported class numbers do not count that column.
        labelOffset_ = classesWithBg_ - numClasses_;
        if (labelOffset_ != 0 && labelOffset_ != 1)
            return c.fail("%d class scores do not fit %d classes", classesWithBg_, numClasses_);
        // fast sorts the first maxClassesPerDet_ entries of a list of numClasses_ classes, so a
        // larger value would run past its end.
        if (maxClassesPerDet_ > numClasses_) maxClassesPerDet_ = numClasses_;
        for (int i = 0; i < 3; ++i) {
            const Tensor& t = c.in(i);
            if (t.type == kFloat32) continue;
            if (!checkQuant8(c, t, "input")) return false;
        }
        for (int i = 0; i < 4; ++i)
            if (!c.checkType(c.out(i), kFloat32, "output")) return false;
        // Both factors can reach 65536, whose product does not fit in an int, hence the 64-bit
        // multiplication before the limit.
        const int64_t n = (int64_t)maxDetections_ * maxClassesPerDet_;
        if (n > (1 << 20)) return c.fail("too many detections requested");
        return c.setShape(c.out(0), {1, (int)n, 4}) && c.setShape(c.out(1), {1, (int)n}) &&
               c.setShape(c.out(2), {1, (int)n}) && c.setShape(c.out(3), {1});
    }

    bool eval(Ctx& c) override {
        // Dequantised copies of the inputs.
        std::vector<float> enc = asFloat(c.in(0)), sc = asFloat(c.in(1)), anc = asFloat(c.in(2));
        decoded_.resize(anchors_);
        for (int a = 0; a < anchors_; ++a) {
            // Steps by code_, so encodings with more than four values per anchor work and the
            // extra values are ignored.
            const float* e = &enc[(size_t)a * code_];
            const float* an = &anc[(size_t)a * 4];
            // The centre moves by a fraction of the anchor size, and the size is scaled
            // exponentially. With anchor (0.5, 0.5, 0.2, 0.2), y scale 10 and encoded y = 1, h =
            // 0, the centre is 1 / 10 * 0.2 + 0.5 = 0.52 and the half height 0.1, so the box spans
            // 0.42 to 0.62 vertically.
            const float yc = e[0] / yScale_ * an[2] + an[0];
            const float xc = e[1] / xScale_ * an[3] + an[1];
            const float hh = 0.5f * std::exp(e[2] / hScale_) * an[2];
            const float hw = 0.5f * std::exp(e[3] / wScale_) * an[3];
            decoded_[a] = {yc - hh, xc - hw, yc + hh, xc + hw};
        }
        Tensor& ob = c.out(0);
        Tensor& oc = c.out(1);
        Tensor& os = c.out(2);
        // The output shapes are fixed while the number of detections varies, so slots after the
        // last written one must read as zero.
        std::fill(ob.data<float>(), ob.data<float>() + ob.count(), 0.0f);
        std::fill(oc.data<float>(), oc.data<float>() + oc.count(), 0.0f);
        std::fill(os.data<float>(), os.data<float>() + os.count(), 0.0f);
        int written = regularNms_ ? regular(sc, c) : fast(sc, c);
        c.out(3).data<float>()[0] = (float)written;
        return true;
    }

private:
    // Fills the option members and returns false on the first problem. The buffer is verified
    // before anything is read from it. A missing key takes its default, but the default 0 of
    // max_detections, num_classes and the four scales fails the checks below, which makes those
    // keys mandatory.
    bool parseOptions(const Ctx& c) {
        const std::vector<uint8_t>* opts = c.attrs().bytes("custom_options");
        if (!opts || opts->size() == 0) return c.fail("has no options");
        if (!flexbuffers::VerifyBuffer(opts->data(), opts->size())) return c.fail("options are corrupt");
        flexbuffers::Reference root = flexbuffers::GetRoot(opts->data(), opts->size());
        if (!root.IsMap()) return c.fail("options are not a map");
        flexbuffers::Map m = root.AsMap();
        // Values are read by their stored kind: the library's conversions
        // between kinds are not defined for every value.
        bool typesOk = true;
        // Accepts whole numbers stored as floats as well, so 10.0 reads as 10; fractions are cut
        // off. The range test keeps the cast defined and also turns away NaN, which fails both
        // comparisons.
        auto intOf = [&](const char* key, int64_t def) -> int64_t {
            flexbuffers::Reference r = m[key];
            if (r.IsNull()) return def;
            if (r.IsInt() || r.IsUInt() || r.IsBool()) return r.AsInt64();
            if (r.IsFloat()) {
                const double d = r.AsDouble();
                if (d >= -1e9 && d <= 1e9) return (int64_t)d;
            }
            // The lambdas cannot leave parseOptions themselves, so they record the failure and it
            // is tested once after all options are read.
            typesOk = false;
            return def;
        };
        auto floatOf = [&](const char* key, double def) -> double {
            flexbuffers::Reference r = m[key];
            if (r.IsNull()) return def;
            if (r.IsFloat() || r.IsInt() || r.IsUInt()) return r.AsDouble();
            typesOk = false;
            return def;
        };
        auto boolOf = [&](const char* key) -> bool {
            flexbuffers::Reference r = m[key];
            if (r.IsNull()) return false;
            if (r.IsBool()) return r.AsBool();
            if (r.IsInt() || r.IsUInt()) return r.AsInt64() != 0;
            typesOk = false;
            return false;
        };
        const int64_t maxDet = intOf("max_detections", 0);
        const int64_t maxCls = intOf("max_classes_per_detection", 1);
        const int64_t perClass = intOf("detections_per_class", 100);
        const int64_t nClasses = intOf("num_classes", 0);
        regularNms_ = boolOf("use_regular_nms");
        scoreThreshold_ = (float)floatOf("nms_score_threshold", 0.0);
        iouThreshold_ = (float)floatOf("nms_iou_threshold", 0.0);
        yScale_ = (float)floatOf("y_scale", 0.0);
        xScale_ = (float)floatOf("x_scale", 0.0);
        hScale_ = (float)floatOf("h_scale", 0.0);
        wScale_ = (float)floatOf("w_scale", 0.0);
        if (!typesOk) return c.fail("an option has a value of the wrong kind");
        if (maxDet < 1 || maxDet > (1 << 16)) return c.fail("max_detections must be positive");
        if (maxCls < 1 || maxCls > (1 << 16)) return c.fail("max_classes_per_detection must be positive");
        if (perClass < 1 || perClass > (1 << 20)) return c.fail("detections_per_class must be positive");
        if (nClasses < 1 || nClasses > (1 << 20)) return c.fail("num_classes must be positive");
        // Written as negated comparisons so that NaN is rejected too. The y and x scales divide
        // the encodings in eval, as do the other two inside the exponential.
        if (!(yScale_ > 0) || !(xScale_ > 0) || !(hScale_ > 0) || !(wScale_ > 0))
            return c.fail("box scales must be positive");
        if (!(iouThreshold_ >= 0.0f && iouThreshold_ <= 1.0f)) return c.fail("nms_iou_threshold must be in [0, 1]");
        if (!std::isfinite(scoreThreshold_)) return c.fail("nms_score_threshold is not finite");
        maxDetections_ = (int)maxDet;
        maxClassesPerDet_ = (int)maxCls;
        detectionsPerClass_ = (int)perClass;
        numClasses_ = (int)nClasses;
        return true;
    }

    // Copies float input unchanged and maps 8-bit input with one zero point and scale for the
    // whole tensor: value 130 with zero point 128 and scale 0.5 becomes 1.0.
    static std::vector<float> asFloat(const Tensor& t) {
        const size_t n = t.count();
        std::vector<float> r(n);
        if (t.type == kFloat32) {
            std::memcpy(r.data(), t.data<float>(), n * sizeof(float));
        } else {
            for (size_t i = 0; i < n; ++i) {
                const int32_t q = t.type == kUInt8 ? (int32_t)t.data<uint8_t>()[i] : (int32_t)t.data<int8_t>()[i];
                r[i] = (float)(q - t.zeroPoint()) * t.scale();
            }
        }
        return r;
    }

    // Indices of boxes kept by greedy suppression over `scores`, best first.
    std::vector<int> suppress(const std::vector<float>& scores, int limit) const {
        // Candidates are box indices whose score reaches the threshold, equality included. NaN
        // scores fail the comparison and drop out here, which keeps the sort order below well
        // defined.
        std::vector<int> cand;
        for (int i = 0; i < (int)scores.size(); ++i)
            if (scores[i] >= scoreThreshold_) cand.push_back(i);
        // The stable sort leaves equal scores in ascending box order, so results are repeatable.
        std::stable_sort(cand.begin(), cand.end(), [&](int a, int b) { return scores[a] > scores[b]; });
        std::vector<int> kept;
        // Indexed by place in `cand`, not by box number.
        std::vector<bool> dead(cand.size(), false);
        for (size_t i = 0; i < cand.size() && (int)kept.size() < limit; ++i) {
            if (dead[i]) continue;
            kept.push_back(cand[i]);
            // Only lower-ranked candidates can be removed, since earlier ones are already kept or
            // dead. An overlap exactly equal to the threshold does not remove a box.
            for (size_t j = i + 1; j < cand.size(); ++j)
                if (!dead[j] && iou(decoded_[cand[i]], decoded_[cand[j]]) > iouThreshold_) dead[j] = true;
        }
        return kept;
    }

    // Stores one detection in the three per-detection outputs; the count is left to eval. The
    // caller must keep `slot` below the n computed in prepare.
    void write(Ctx& c, int slot, int box, int cls, float score) {
        float* b = c.out(0).data<float>() + (size_t)slot * 4;
        const Box& d = decoded_[box];
        b[0] = d.ymin;
        b[1] = d.xmin;
        b[2] = d.ymax;
        b[3] = d.xmax;
        c.out(1).data<float>()[slot] = (float)cls;
        c.out(2).data<float>()[slot] = score;
    }

    // Suppresses each box once by its best class score, then reports the k best classes of every
    // kept box. At most maxDetections_ boxes with k slots each are written, which is exactly the
    // room prepare reserved. Only the best score is tested against the threshold, so the further
    // classes of a kept box may score lower.
    int fast(const std::vector<float>& sc, Ctx& c) {
        const int k = maxClassesPerDet_;
        std::vector<float> best(anchors_);
        std::vector<int> topCls((size_t)anchors_ * k);
        std::vector<int> order(numClasses_);
        for (int a = 0; a < anchors_; ++a) {
            // Points past the background column if there is one, so s is indexed by reported class
            // number.
            const float* s = &sc[(size_t)a * classesWithBg_ + labelOffset_];
            std::iota(order.begin(), order.end(), 0);
            // Only the first k places need sorting. Equal scores go to the lower class number,
            // because partial_sort alone gives no fixed order for ties.
            std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int x, int y) {
                return s[x] > s[y] || (s[x] == s[y] && x < y);
            });
            for (int j = 0; j < k; ++j) topCls[(size_t)a * k + j] = order[j];
            best[a] = s[order[0]];
        }
        std::vector<int> kept = suppress(best, maxDetections_);
        int slot = 0;
        for (int box : kept)
            for (int j = 0; j < k; ++j) {
                const int cls = topCls[(size_t)box * k + j];
                // The k slots of one box are consecutive and repeat its coordinates, with classes
                // in descending score order.
                write(c, slot++, box, cls, sc[(size_t)box * classesWithBg_ + labelOffset_ + cls]);
            }
        return slot;
    }

    // Runs suppression separately for each class, so boxes of different classes never remove one
    // another and one box may be reported under several classes. The survivors of all classes are
    // then ranked together and cut to maxDetections_; with 3 classes keeping 100 each and a
    // maximum of 10, the best 10 of 300 remain.
    int regular(const std::vector<float>& sc, Ctx& c) {
        struct Det {
            int box, cls;
            float score;
        };
        std::vector<Det> all;
        std::vector<float> col(anchors_);
        for (int cls = 0; cls < numClasses_; ++cls) {
            // Gathers one class column out of the per-anchor rows, so that the positions in `col`
            // are box indices, as suppress expects.
            for (int a = 0; a < anchors_; ++a) col[a] = sc[(size_t)a * classesWithBg_ + labelOffset_ + cls];
            for (int box : suppress(col, detectionsPerClass_)) all.push_back({box, cls, col[box]});
        }
        // Detections were added class by class, so for equal scores the stable sort puts the lower
        // class first.
        std::stable_sort(all.begin(), all.end(), [](const Det& a, const Det& b) { return a.score > b.score; });
        // This stays within the outputs because they hold at least maxDetections_ slots; in this
        // mode the slots beyond that number remain zero.
        const int n = std::min<int>((int)all.size(), maxDetections_);
        for (int i = 0; i < n; ++i) write(c, i, all[i].box, all[i].cls, all[i].score);
        return n;
    }

    int maxDetections_ = 0, maxClassesPerDet_ = 1, detectionsPerClass_ = 100, numClasses_ = 0;
    bool regularNms_ = false;
    float scoreThreshold_ = 0, iouThreshold_ = 0, yScale_ = 0, xScale_ = 0, hScale_ = 0, wScale_ = 0;
    int anchors_ = 0, code_ = 4, classesWithBg_ = 0, labelOffset_ = 0;
    // Corner boxes indexed by anchor, rebuilt by each eval before suppress and write read them.
    std::vector<Box> decoded_;
};

}  // namespace

std::unique_ptr<Kernel> makeDetectionPostProcess() { return std::make_unique<DetectionPostProcessKernel>(); }

}  // namespace vtgraph
