// Moderation label elevation: a fixed rule table over the scores of a
// multi-label content classifier; a firing rule turns the top classification
// into a moderation label code and marks the frame as spam ("Block").
#pragma once

#include <string>
#include <vector>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostLabelElevate : public VTPostProcessor {
public:
    // Number of scores the rules read.
    static constexpr unsigned kScoreCount = 124;

    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostLabelElevate"; }
    void updateLabelInfo(const VTContext& ctx, VTResult& result);
    // Names of the rules that hold, in table order; `scores` holds kScoreCount values.
    std::vector<std::string> elevateLabels(const float* scores);
    void updateAggInfo(std::string label, float score, VTResult& result);
};

}  // namespace Vantrel
