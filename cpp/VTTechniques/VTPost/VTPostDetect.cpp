#include "VTTechniques/VTPost/VTPostDetect.h"

#include <algorithm>
#include <climits>

#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTTechniques/VTPost/VTPostKeyPoint.h"
#include "VTTechniques/VTPost/VTPostThreshold.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

namespace {

// Tensors 0..3 of a detection-stage model, checked to hold every candidate
// that the count names.
struct DetectionOutputs {
    const float* boxes = nullptr;
    const float* classes = nullptr;
    const float* scores = nullptr;
    unsigned count = 0;
};

unsigned countOf(float v) {
    if (!(v > 0.0f)) return 0;  // negative and NaN counts hold nothing
    if (v >= 4294967295.0f) return UINT_MAX;
    return (unsigned)v;
}

bool readOutputs(const std::vector<VTensor>& outs, DetectionOutputs& o) {
    for (int i = 0; i < 4; ++i) {
        const VTensor& t = outs[(size_t)i];
        if (t.type() != VT_Float32 || (t.size() > 0 && !t.data<float>())) {
            VT_LOGE("Detect result error! output %d is not a float tensor.\n", i);
            return false;
        }
    }
    if (outs[3].size() < 1) {
        VT_LOGE("Detect result error! the count tensor is empty.\n");
        return false;
    }
    o.count = countOf(outs[3].data<float>()[0]);
    if (outs[0].size() / 4 < o.count || outs[1].size() < o.count || outs[2].size() < o.count) {
        VT_LOGE("Detect result error! %u candidates, but %u boxes, %u classes and %u scores.\n", o.count,
                outs[0].size() / 4, outs[1].size(), outs[2].size());
        return false;
    }
    o.boxes = outs[0].data<float>();
    o.classes = outs[1].data<float>();
    o.scores = outs[2].data<float>();
    return true;
}

// Walks the candidates in order and calls `accept(i)` after appending the
// detection of every candidate that passes the score, the label list and the
// label restrictions.
template <typename Accept>
void decodeCandidates(const VTContext& ctx, const VTResult& result, const DetectionOutputs& o,
                      std::vector<DetectData>& detects, Accept accept) {
    const PostpConfig& post = ctx.getPostpConfig();
    const std::vector<std::string>& labels = post.database.labels;
    const float threshold = post.database.threshold;
    float W = 1.0f, H = 1.0f;
    if (result.image) {
        W = (float)result.image->w;
        H = (float)result.image->h;
        // Letterboxed frames: normalised coordinates refer to the longer side.
        if (ctx.getPrepConfig().cvConfig.transform.padType >= CV_PadTopLeft) W = H = std::max(W, H);
    }
    VTPostThreshold thresholds;
    bool labelErrorLogged = false;
    for (unsigned i = 0; i < o.count; ++i) {
        const float score = o.scores[i];
        if (score < threshold) continue;
        const float cls = o.classes[i];
        const bool inRange = cls > -2147483648.0f && cls < 2147483648.0f;
        const int k = inRange ? (int)cls : 0;
        if (!inRange || (!labels.empty() && (k < 0 || (size_t)k >= labels.size()))) {
            if (!labelErrorLogged)
                VT_LOGE("Detect label error! class %g outside the %zu labels; candidate skipped.\n", (double)cls,
                        labels.size());
            labelErrorLogged = true;
            continue;
        }
        const std::string label = labels.empty() ? std::to_string(k) : labels[(size_t)k];
        if (!thresholds.withThresholds(post.restrictions, label, score)) continue;
        const float* b = o.boxes + 4 * (size_t)i;  // ymin, xmin, ymax, xmax
        DetectData d;
        d.bbox = {std::max(0.0f, b[1]) * W, std::max(0.0f, b[0]) * H, std::min(1.0f, b[3]) * W,
                  std::min(1.0f, b[2]) * H};
        d.label = label;
        d.score = score;
        detects.push_back(std::move(d));
        accept(i);
    }
}

void checkObjectCount(const VTContext& ctx, VTResult& result) {
    const int expected = ctx.getKVInteger("need_objects_num", INT_MIN);
    if (expected >= 1 && result.detects->size() != (size_t)expected) result.code = kBusinessDetectionCount;
}

}  // namespace

void process4Outputs(const VTContext& ctx, VTResult& result) {
    if (!result.outputs || result.outputs->size() < 4) {
        VT_LOGE("Detect result error! four output tensors needed.\n");
        return;
    }
    DetectionOutputs o;
    if (!readOutputs(*result.outputs, o)) return;
    if (!result.detects) result.detects = std::make_shared<std::vector<DetectData>>();
    decodeCandidates(ctx, result, o, *result.detects, [](unsigned) {});
    checkObjectCount(ctx, result);
}

void process5Outputs(const VTContext& ctx, VTResult& result) {
    if (!result.outputs || result.outputs->size() < 5) {
        VT_LOGE("Detect result error! five output tensors needed.\n");
        return;
    }
    DetectionOutputs o;
    if (!readOutputs(*result.outputs, o)) return;
    const VTensor& points = (*result.outputs)[4];
    const unsigned n = (*result.outputs)[1].size();
    const unsigned blockElems = n ? points.size() / n : 0;
    const unsigned blockBytes = n ? points.bytes() / n : 0;
    const unsigned readBytes = blockElems * (points.type() == VT_Uint8 ? 1u : (unsigned)sizeof(float));
    if (o.count > 0 && (blockElems % 2 != 0 || blockBytes < readBytes || (blockElems > 0 && !points.data<char>()))) {
        VT_LOGE("Detect keypoint error! blocks of %u elements in %u bytes are no (y, x) pairs.\n", blockElems,
                blockBytes);
        return;
    }
    result.detects = std::make_shared<std::vector<DetectData>>();
    result.kpts = std::make_shared<std::vector<KPTData>>();
    VTPostKeyPoint keypoints;
    char* base = const_cast<char*>(points.data<char>());
    const std::vector<int> shape{(int)blockElems};
    decodeCandidates(ctx, result, o, *result.detects, [&](unsigned i) {
        VTensor view(shape, base + (size_t)blockBytes * i, points.type(), false);
        result.kpts->push_back(keypoints.processKPT(ctx, view));
    });
    checkObjectCount(ctx, result);
}

void VTPostDetect::process(const VTContext& ctx, VTResult& result) {
    if (result.code != 0 || !result.outputs || result.outputs->size() <= 3) {
        VT_LOGE("Detect result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    if (!handler_) {
        if (result.outputs->size() == 4)
            handler_ = process4Outputs;
        else
            handler_ = process5Outputs;
    }
    handler_(ctx, result);
}

VT_POSTPROCESSOR_CREATOR(VTPostDetect)

}  // namespace Vantrel
