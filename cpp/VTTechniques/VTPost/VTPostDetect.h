// Detection post-processor for models whose graph ends in a detection stage:
// boxes (ymin, xmin, ymax, xmax) normalised to 0..1, classes, scores and the
// number of valid candidates, and for five-output models one block of
// keypoint values per candidate.
#pragma once

#include <functional>
#include <string>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

// Decoders of four- and five-output models; they append (four outputs) or
// replace (five outputs) the result's detection list and set -17 when
// "need_objects_num" is set and not met.
void process4Outputs(const VTContext& ctx, VTResult& result);
void process5Outputs(const VTContext& ctx, VTResult& result);

class VTPostDetect : public VTPostProcessor {
public:
    // Picks the decoder by the output count of the first frame; keeps it.
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostDetect"; }

private:
    std::function<void(const VTContext&, VTResult&)> handler_;
};

}  // namespace Vantrel
