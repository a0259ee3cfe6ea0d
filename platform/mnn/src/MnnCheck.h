// MNN model files (.mnn): recognition by their structure and every check
// made before any of the net is read into the executor: the FlatBuffers
// structure, operator codes and their parameter tables, tensor indices and
// definitions, operator arities, constants against their dimensions and
// element caps, and the window settings of convolutions and pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mnn_model_generated.h"

namespace MNN {
namespace rt {

struct MnnNet {
    const vtmnn::fb::Net* net = nullptr;
    // Tensor names by index (a tensor the file leaves unnamed is named by
    // its index).
    std::vector<std::string> names;
    // Operator writing each tensor, -1 for none; how many operators read it.
    std::vector<int> producer;
    std::vector<int> readers;
    // Input operators (by operator index) and output tensors (by index).
    std::vector<int> inputOps;
    std::vector<int> outputs;
};

// True when the bytes have the structure of an MNN net at their root (the
// files carry no identifier).
bool looksLikeMnn(const uint8_t* data, size_t size);

// Verifies and checks the file; false with one reason (naming the operator
// and its index where there is one).
bool checkMnn(const uint8_t* data, size_t size, MnnNet& out, std::string* error);

// Name of an operator code the runtime reads ("Convolution"), or null.
const char* mnnOpName(int code);

// "MNN operator <index> "<name>" (<type>)" for messages.
std::string mnnOpLabel(const vtmnn::fb::Operator* op, size_t index);

}  // namespace rt
}  // namespace MNN
