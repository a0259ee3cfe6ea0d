// VTPostOCR: the post-processor of the three OCR model tasks, chosen by the
// task's ordinal: 0 text boxes from the detector's probability map, 1 the
// direction class of a crop, 2 the text of a crop by greedy CTC decoding.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "VTFramework/VTPostProcessor.h"
#include "VTOCR/VTOCRProc/VTOCRGeometry.h"

namespace Vantrel {

class VTPostOCR : public VTPostProcessor {
public:
    void process(const VTContext& ctx, VTResult& result) override;
    std::string name() const override { return "VTPostOCR"; }
};

// The detector's map (H x W floats) to boxes in frame pixels, ordered
// clockwise from the top-left, with their scores.
void DetPostProcess(std::vector<TextBox>& boxes, std::vector<float>& scores, const float* probs, int H, int W,
                    int rows, int cols, const DetConf& conf);

// Greedy CTC over T steps of C class scores: the text of the labels of the
// non-blank steps that differ from their predecessor, and their scores.
// Index 0 is the blank. A class with no label (an index past `labels`) is
// skipped, with one log line for the text.
std::pair<std::string, std::vector<float>> RecPostProcess(const float* probs, int T, int C,
                                                          const std::vector<std::string>& labels);

// Index of the first maximal element of [first, last) (0 for an empty range).
template <typename It>
int Argmax(It first, It last) {
    int best = 0, i = 0;
    for (It it = first; it != last; ++it, ++i)
        if (*it > *(first + best)) best = i;
    return best;
}

}  // namespace Vantrel
