// Face aggregation: gathers the boxes, landmarks, identities, scores and
// embeddings of a result's faces into its aggregated face information, once
// per result. Faces without an identity ("-1" or none) are counted, not kept.
#pragma once

#include <string>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostAggFaceInfo : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostAggFaceInfo"; }
    // Process-wide instance the face businesses call after their runs; it has
    // no state, so concurrent calls on different results do not interfere.
    static VTPostAggFaceInfo* getInstance();
};

}  // namespace Vantrel
