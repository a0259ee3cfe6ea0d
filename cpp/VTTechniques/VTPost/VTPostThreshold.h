// Per-label score windows: renames a top classification whose score falls in
// a window of its label (or of the key "all"), and tests detections.
#pragma once

#include <map>
#include <string>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostThreshold : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostThreshold"; }
    void thresholdMulti(const std::multimap<std::string, ThresholdConfig>& restrictions, ClassifyData& item);
    // False only for scores strictly between an entry's high and its low.
    bool withThresholds(const std::multimap<std::string, ThresholdConfig>& restrictions, const std::string& label,
                        float score);
};

}  // namespace Vantrel
