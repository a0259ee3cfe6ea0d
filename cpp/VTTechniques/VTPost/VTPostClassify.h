// Classification post-processors: the top class with its score table, the
// per-label score windows, and the moderation label elevation.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostClassify : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostClassify"; }
    // Best score of t (8-bit values scaled by 1/255), its index, and every
    // (score, index) appended to `all`. Ties keep the earlier index.
    float getTop(const VTensor& t, int& index, std::vector<std::pair<float, int>>& all);
};

}  // namespace Vantrel
