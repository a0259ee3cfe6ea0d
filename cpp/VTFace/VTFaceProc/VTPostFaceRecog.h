// Face embedding post-processor: the first output of an embedding model
// becomes a unit-length embedding, matched by cosine against the task's
// feature database. Every call appends one classification (identity, match
// score) and one embedding to the result.
#pragma once

#include <functional>
#include <string>

#include "VTFramework/VTPostProcessor.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

class VTPostFaceRecog : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostFaceRecog"; }

    // Cosine similarity of two unit vectors as 1 - half their distance:
    // 1 - 0.5 * sqrt(2 - 2 * min(1, cosine)), 0 for NaN.
    static float matchScore(float cosine);

private:
    // Output tensor -> float embedding; fixed by the first call from the
    // model's first output type and "dequantize".
    std::function<void(const VTensor&, VTMat&)> converter;
};

}  // namespace Vantrel
