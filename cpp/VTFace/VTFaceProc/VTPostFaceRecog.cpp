#include "VTFace/VTFaceProc/VTPostFaceRecog.h"

#include <climits>
#include <cmath>

#include "VTUtils/VTFilter.h"
#include "VTUtils/VTLinalg.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

VTMatType floatType(int channels) {
    switch (channels) {
        case 1: return VT_Float32C1;
        case 3: return VT_Float32C3;
        case 4: return VT_Float32C4;
        default: return VT_MatNone;
    }
}

// Shape of the embedding image of an output tensor. A tensor with at most one
// extent above 1 is a column of all its values whatever its layout ([128],
// [1, 128] as one engine keeps the batch, [1, 1, 1, 128] in channels last):
// the database rows are matched against that column. Other tensors keep
// their height, width and channels when those hold all their values (a batch
// or a fifth dimension does not fit an image: a column as well).
void embeddingShape(const VTensor& t, int& h, int& w, VTMatType& type) {
    int extents = 0;
    for (int d : t.dims())
        if (d > 1) ++extents;
    const long long image = (long long)t.height() * t.width() * t.channel();
    if (extents <= 1 || floatType(t.channel()) == VT_MatNone || image != (long long)t.size()) {
        h = (int)t.size();
        w = 1;
        type = VT_Float32C1;
    } else {
        h = t.height();
        w = t.width();
        type = floatType(t.channel());
    }
}

// The three conversions. Each leaves an owned float image of the tensor's
// values (the normalisation that follows must not touch the result's output).
// The owned float image a byte tensor's values go into; null when the
// tensor holds no bytes or the storage is not there.
float* floatsForBytes(const VTensor& t, VTMat& emb) {
    if (t.type() != VT_Uint8 || t.data<unsigned char>() == nullptr) return nullptr;
    int h, w;
    VTMatType type;
    embeddingShape(t, h, w, type);
    emb.reset(h, w, type, true);
    return reinterpret_cast<float*>(emb.data);
}

void dequantize(const VTensor& t, VTMat& emb) {
    float* dst = floatsForBytes(t, emb);
    if (dst == nullptr) return;
    const QuantizationParams q = t.getParams();
    const unsigned char* src = t.data<unsigned char>();
    for (unsigned i = 0; i < t.size(); ++i) dst[i] = q.scale * (float)((long long)src[i] - q.zeroPoint);
}

void bytesAsFloats(const VTensor& t, VTMat& emb) {
    float* dst = floatsForBytes(t, emb);
    if (dst == nullptr) return;
    const unsigned char* src = t.data<unsigned char>();
    for (unsigned i = 0; i < t.size(); ++i) dst[i] = (float)src[i];
}

void floats(const VTensor& t, VTMat& emb) {
    if (t.type() != VT_Float32 || t.data<float>() == nullptr) return;
    int h, w;
    VTMatType type;
    embeddingShape(t, h, w, type);
    emb.reset(h, w, type, reinterpret_cast<unsigned char*>(const_cast<float*>(t.data<float>())), true);
}

}  // namespace

float VTPostFaceRecog::matchScore(float cosine) {
    if (std::isnan(cosine)) return 0.0f;
    const double b = std::min(1.0f, cosine);
    const float score = (float)(1.0 - 0.5 * std::sqrt(2.0 - 2.0 * b));
    return std::isnan(score) ? 0.0f : score;
}

void VTPostFaceRecog::process(const VTContext& ctx, VTResult& result) {
    if (result.code != 0 || !result.outputs || result.outputs->empty()) {
        VT_LOGE("FaceRecog result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    const VTensor& output = result.outputs->front();
    if (!converter) {
        const auto& outs = ctx.getModelInfo().outputsInfo;
        const VDataType type = outs.empty() ? output.type() : outs.front().type();
        if (type == VT_Uint8 && ctx.getKVInteger("dequantize", INT_MIN) == 1)
            converter = dequantize;
        else if (type == VT_Uint8)
            converter = bytesAsFloats;
        else if (type == VT_Float32)
            converter = floats;
        else
            return;
    }
    VTMat emb;
    converter(output, emb);
    normalized(emb);

    if (!result.classifies) result.classifies = std::make_shared<std::vector<ClassifyData>>();
    const DatabaseConfig& db = ctx.getPostpConfig().database;
    const VTensor& rows = db.features;
    if (!emb.empty() && rows.type() == VT_Float32 && rows.width() == emb.h) {
        // The database rows as an image (borrowed: it may hold many rows).
        // An enrolment database may still be empty: no row, no identity.
        const int enrolled = rows.height();
        VTMat sims;
        if (enrolled > 0) {
            VTMat table(enrolled, rows.width(), VT_Float32C1,
                        reinterpret_cast<unsigned char*>(const_cast<float*>(rows.data<float>())), false);
            dotf(table, emb, sims);
        }
        int col = 0, row = 0;
        const float best = maxValue<float>(sims, col, row);
        const float score = matchScore(best);
        std::string label = "-1";
        if (enrolled > 0 && score >= db.threshold) {
            label = (unsigned)row < db.labels.size() ? db.labels[(size_t)row] : std::to_string(row);
            if (!result.classify) result.classify = std::make_shared<ClassifyData>(label, score);
        }
        result.classifies->emplace_back(label, score);
    } else {
        result.classifies->emplace_back("-1", 0.0f);
    }
    VTensor feature;
    mat2Tensor(emb, feature);
    if (!result.features) result.features = std::make_shared<std::vector<VTensor>>();
    result.features->push_back(std::move(feature));
}

VT_POSTPROCESSOR_CREATOR(VTPostFaceRecog)

}  // namespace Vantrel
