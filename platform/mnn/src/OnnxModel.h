// ONNX models: the protobuf is checked and rewritten into forms OpenCV's
// importer reads, and re-serialised with concrete input sizes for each
// network that is built.
//
// Rewrites:
//  - Constant nodes holding a tensor become graph initializers, so that every
//    importer path sees them as constants.
//  - Clip with its bounds as constant inputs becomes Clip with min/max
//    attributes.
//  - Tile of a constant whose elements are all equal becomes ConstantOfShape
//    of (data shape * repeats), which the importer folds when the repeats
//    are known (as they are once the input sizes are fixed).
//  - The graph inputs get the concrete dimensions of the network being built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Model.h"

namespace MNN {
namespace rt {

struct OnnxRewriteStats {
    int constantsMoved = 0;
    int clipsRewritten = 0;
    int clipsLeft = 0;   // Clip nodes with bounds that are not constants
    int tilesRewritten = 0;
};

class OnnxModel : public NetModel {
public:
    // True when `data` starts like an ONNX model (field 1, ir_version).
    static bool looksLike(const uint8_t* data, size_t size);

    // Parses and rewrites; false with a reason on malformed bytes.
    bool load(const uint8_t* data, size_t size, std::string* error);
    // Makes load() check the model and describe its inputs and outputs
    // without writing the rewritten model (for readers other than OpenCV).
    void checkOnly() { rewrite_ = false; }

    // The rewritten model with the given dimensions on its inputs (model
    // input order; a missing entry keeps the declared dimensions).
    std::string serialize(const std::vector<std::vector<int>>& inputDims) const;

    cv::dnn::Net makeNet(const std::vector<std::vector<int>>& inputDims) const override;
    bool sizeIndependent() const override { return false; }

    const OnnxRewriteStats& stats() const { return stats_; }

private:
    struct Piece {
        std::string bytes;  // encoded fields, verbatim or rewritten
        int input = -1;     // >= 0: the graph input of this index goes here
    };
    std::string encodeInput(int index, const std::vector<int>& dims) const;

    bool rewrite_ = true;
    std::vector<int> inputElemTypes_;  // ONNX element type of each input
    std::string modelHead_;  // model fields before the graph
    std::string modelTail_;  // model fields after the graph
    std::vector<Piece> graph_;
    OnnxRewriteStats stats_;
};

}  // namespace rt
}  // namespace MNN
