#include "VTTechniques/VTPost/VTPostClassify.h"

#include "VTUtils/VTLog.h"

namespace Vantrel {

float VTPostClassify::getTop(const VTensor& t, int& index, std::vector<std::pair<float, int>>& all) {
    float best = 0.0f;
    index = 0;
    const unsigned n = t.size();
    if (t.type() == VT_Uint8 && t.data<unsigned char>()) {
        const unsigned char* p = t.data<unsigned char>();
        const float kInv255 = 0.0039215689f;
        all.reserve(all.size() + n);
        for (unsigned i = 0; i < n; ++i) {
            float v = (float)p[i] * kInv255;
            all.emplace_back(v, (int)i);
            if (v > best) {
                best = v;
                index = (int)i;
            }
        }
    } else if (t.type() == VT_Float32 && t.data<float>()) {
        const float* p = t.data<float>();
        all.reserve(all.size() + n);
        for (unsigned i = 0; i < n; ++i) {
            float v = p[i];
            all.emplace_back(v, (int)i);
            if (v > best) {
                best = v;
                index = (int)i;
            }
        }
    }
    return best;
}

void VTPostClassify::process(const VTContext& ctx, VTResult& result) {
    if (ctx.errorCode() != 0) {
        result.code = ctx.errorCode();
        VT_LOGE("ErrorCode = %d!\n", ctx.errorCode());
        return;
    }
    if (result.code != 0 || !result.outputs || result.outputs->empty()) {
        VT_LOGE("Classify result error! no output tensors! ErrorCode = %d\n", result.code);
        return;
    }
    const std::vector<std::string>& labels = ctx.getPostpConfig().database.labels;
    std::vector<std::pair<float, int>> all;
    int index = 0;
    float best = getTop(result.outputs->front(), index, all);
    // The load-time check makes the label list as long as the output; a list
    // replaced since then must still not be read past its end.
    if (labels.size() < all.size()) {
        VT_LOGE("Classify labels error! %zu labels for %zu scores\n", labels.size(), all.size());
        return;
    }
    if (!result.classify) result.classify = std::make_shared<ClassifyData>();
    ClassifyData& item = *result.classify;
    item.label = labels.empty() ? std::string("0") : labels[(size_t)index];
    item.score = best;
    item.scores.reserve(item.scores.size() + all.size());
    for (const auto& e : all) item.scores.emplace_back(labels[(size_t)e.second], e.first);
}

VT_POSTPROCESSOR_CREATOR(VTPostClassify)

}  // namespace Vantrel
