// Face detector post-processor: hands the outputs of a detector whose graph
// ends in a detection stage to the detection decoders, four outputs (boxes
// only) or five (boxes and one landmark block per face). The decoder is
// chosen on every call.
#pragma once

#include <string>

#include "VTFramework/VTPostProcessor.h"

namespace Vantrel {

class VTPostFaceDetect : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostFaceDetect"; }
};

}  // namespace Vantrel
