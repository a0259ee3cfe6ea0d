/*
 * Replaces a classification's label by the alias of the first entry whose score range contains its
 * score. Without a classification nothing happens, and without a matching range the label stays.
 */
#include "VTTechniques/VTPost/VTPostThreshold.h"

namespace Vantrel {

namespace {
using Restrictions = std::multimap<std::string, ThresholdConfig>;

std::pair<Restrictions::const_iterator, Restrictions::const_iterator> entriesOf(const Restrictions& r,
                                                                                const std::string& label) {
    auto range = r.equal_range(label);
    // The key "all" serves only labels with no entries of their own; a label whose own ranges all
    // miss the score does not fall back to it.
    if (range.first == range.second) range = r.equal_range("all");
    return range;
}
}  // namespace

void VTPostThreshold::process(const VTContext& ctx, VTResult& result) {
    if (result.classify) thresholdMulti(ctx.getPostpConfig().restrictions, *result.classify);
}

void VTPostThreshold::thresholdMulti(const Restrictions& restrictions, ClassifyData& item) {
    auto range = entriesOf(restrictions, item.label);
    for (auto it = range.first; it != range.second; ++it) {
        const float low = it->second.range.first, high = it->second.range.second;
        // The low end belongs to the range, the high end does not: with 0 to 0.5 and 0.5 to 1, a
        // score of 0.5 takes the second alias and 1.0 takes none.
        if (low <= item.score && item.score < high) {
            item.label = it->second.alias;
            return;
        }
    }
}

bool VTPostThreshold::withThresholds(const Restrictions& restrictions, const std::string& label, float score) {
    auto range = entriesOf(restrictions, label);
    for (auto it = range.first; it != range.second; ++it) {
        const float low = it->second.range.first, high = it->second.range.second;
        if (low > score && score > high) return false;
    }
    return true;
}

VT_POSTPROCESSOR_CREATOR(VTPostThreshold)

}  // namespace Vantrel
