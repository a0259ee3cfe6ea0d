// The checks every ONNX model passes before any of it is read into the
// executor: the whole protobuf against the ONNX schema (wire types, nested
// messages, tensors whose values match their dimensions, no external data),
// the graph's definitions (every node input defined before it, nothing
// defined twice, every output defined), the attributes the readers compute
// sizes with, and the size of tensors asked for by shape arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"

namespace MNN {
namespace rt {

// True when `data` starts like an ONNX model (field 1, ir_version).
bool looksLikeOnnx(const uint8_t* data, size_t size);

// Checks the model and describes the graph's inputs (initializers listed as
// inputs left out) and outputs. False with one reason when it is malformed.
bool checkOnnxModel(const uint8_t* data, size_t size, std::vector<TensorDesc>& inputs,
                    std::vector<TensorDesc>& outputs, std::string* error);

}  // namespace rt
}  // namespace MNN
