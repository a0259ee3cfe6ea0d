#include "VTTechniques/VTModelVerify.h"

#include <map>

#include "VTTechniques/VTTaskCodes.h"
#include "VTUtils/VTLog.h"
#include "VantrelConf_generated.h"

namespace Vantrel {

VerifyFunc verifyFuncMap(const std::string& techniqueName) {
    static const std::map<std::string, VerifyFunc> table = {
        {conf_::EnumNameTechnique(conf_::Technique_Classification), &verifyClassify},
        {conf_::EnumNameTechnique(conf_::Technique_Detection), &verifyDetect},
        {conf_::EnumNameTechnique(conf_::Technique_DKUnion), &verifyDKUnion},
        {conf_::EnumNameTechnique(conf_::Technique_RawInference), &verifyFeature},
    };
    auto it = table.find(techniqueName);
    return it == table.end() ? nullptr : it->second;
}

int verifyClassify(VTContext& ctx) {
    const ModelInfo& info = ctx.getModelInfo();
    if (info.outputsSize != 1 || info.outputsInfo.empty()) {
        VT_LOGE("Classify model outputs(tensor) size is not 1! value = %zu\n", (size_t)info.outputsSize);
        return kTaskOutputsMismatch;
    }
    const size_t n = info.outputsInfo.front().size();
    std::vector<std::string>& labels = ctx.getPostPConfig().database.labels;
    if (labels.empty()) {
        labels.reserve(n);
        for (size_t i = 0; i < n; ++i) labels.push_back(std::to_string(i));
        return 0;
    }
    if (labels.size() != n) {
        VT_LOGE("Classify labels error!\n");
        return kTaskDataMismatch;
    }
    return 0;
}

int verifyDetect(VTContext&) { return 0; }

int verifyDKUnion(VTContext& ctx) {
    const ModelInfo& info = ctx.getModelInfo();
    bool ok = info.outputsSize == 5 && info.outputsInfo.size() >= 4;
    for (size_t i = 0; ok && i < 4; ++i) ok = info.outputsInfo[i].type() == VT_Float32;
    if (!ok) {
        VT_LOGE("Detect&Keypoint model outputs(tensor) size is not 5! value = %zu. or type error!\n",
                (size_t)info.outputsSize);
        return kTaskOutputsMismatch;
    }
    return 0;
}

int verifyFeature(VTContext& ctx) {
    const VTensor& db = ctx.getPostpConfig().database.features;
    if (db.type() == VT_NoType) return 0;
    // Embeddings are matched by a float product: other rows cannot be compared.
    if (db.type() != VT_Float32) {
        VT_LOGE("Feature database type error! %s rows, %s expected.\n", EnumNameVDataType(db.type()),
                EnumNameVDataType(VT_Float32));
        return kTaskDataMismatch;
    }
    const ModelInfo& info = ctx.getModelInfo();
    size_t embedding = info.outputsInfo.empty() ? 0 : info.outputsInfo.front().size();
    if ((size_t)db.width() == embedding) return 0;
    VT_LOGE("Feature size error! Embedding_size(%zu) != feature_size(%zu).\n", embedding, (size_t)db.width());
    return kTaskDataMismatch;
}

}  // namespace Vantrel
