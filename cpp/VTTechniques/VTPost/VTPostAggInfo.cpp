#include "VTTechniques/VTPost/VTPostAggInfo.h"

namespace Vantrel {

VTPostAggInfo& VTPostAggInfo::getInstance() {
    static VTPostAggInfo instance;
    return instance;
}

void VTPostAggInfo::process(const VTContext& ctx, VTResult& result) {
    if (!result.aggInfo) result.aggInfo = std::make_shared<AggInfo>();
    if (!result.classify) return;
    AggInfo& agg = *result.aggInfo;
    const std::string label = result.classify->label;
    const float score = result.classify->score;
    int level = 0;
    agg.labelSet.insert(label);
    if (label == "0") return;
    const auto& spam = ctx.getPostpConfig().spam_labels;
    auto it = spam.find(label);
    if (it != spam.end()) {
        level = getLevelWithAction(it->second);
        agg.spamInfo.isSpam = true;
        agg.spamInfo.action = it->second;
        agg.spamInfo.spamLabel = label;
    }
    agg.labels.emplace_back(label, score, level);
}

VT_POSTPROCESSOR_CREATOR(VTPostAggInfo)

}  // namespace Vantrel
