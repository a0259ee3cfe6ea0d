// Aggregated information of a classifier: the top label into the label set,
// a label record for non-normal labels, and the spam verdict from the task's
// spam-label map.
#pragma once

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostAggInfo : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostAggInfo"; }
    // Process-wide instance for businesses that aggregate outside a chain.
    static VTPostAggInfo& getInstance();
};

}  // namespace Vantrel
