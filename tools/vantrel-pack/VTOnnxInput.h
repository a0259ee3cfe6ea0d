// The first input of an ONNX model: the sizes it leaves open, and a copy of
// the model with them fixed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vantrel {

struct OnnxInput {
    std::string name;
    std::vector<int64_t> dims;  // 0 where the size is open
};

// The first graph input that is no initializer. False when the bytes hold
// no such input with a tensor shape.
bool onnxFirstInput(const std::string& model, OnnxInput& input);

// A copy of `model` whose first input has the sizes of `dims` where it left
// them open (`dims` has the input's rank; fixed sizes stay as they are).
// False when the model cannot be read so.
bool fixOnnxInputSizes(const std::string& model, const std::vector<int64_t>& dims, std::string& out);

}  // namespace Vantrel
