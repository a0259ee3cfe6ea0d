// ONNX models as the importer reads them: the protobuf of the model file
// into nodes with their attributes, the model's opset and its initializers,
// and constant tensors decoded into executor buffers. The model has passed
// checkOnnxModel before any of it is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vtgraph/executor.h"

namespace MNN {
namespace rt {
namespace onnx {

// ONNX element types.
enum OnnxType { kOFloat = 1, kOUint8 = 2, kOInt8 = 3, kOInt16 = 5, kOInt32 = 6, kOInt64 = 7, kOBool = 9, kOFloat16 = 10, kODouble = 11 };

vtgraph::DataType executorType(int onnx);

struct Attr {
    std::string name;
    int type = 0;  // AttributeProto.type
    bool hasF = false, hasI = false, hasS = false, hasT = false;
    float f = 0;
    int64_t i = 0;
    std::string s;
    std::string_view t;
    std::vector<float> floats;
    std::vector<int64_t> ints;
};

struct OnnxNode {
    std::vector<std::string> inputs, outputs;
    std::string name, opType, domain;
    std::vector<Attr> attrs;

    const Attr* attr(const char* n) const {
        for (const auto& a : attrs)
            if (a.name == n) return &a;
        return nullptr;
    }
    bool hasInput(size_t k) const { return k < inputs.size() && !inputs[k].empty(); }
};

// A decoded constant: element type, dimensions and data in a buffer with
// slack.
struct Constant {
    vtgraph::DataType type = vtgraph::kNoType;
    vtgraph::Shape dims;
    std::unique_ptr<vtgraph::AlignedBuffer> data;
    size_t count() const { return vtgraph::flatSize(dims); }
};

// Decodes a TensorProto into `c`; false with the reason in `why`.
bool decodeTensor(std::string_view bytes, Constant& c, std::string& why);

// The parts of a model the importer reads. Views point into the model bytes.
struct ModelProto {
    int64_t opset = 1;  // of the standard domain
    std::vector<OnnxNode> nodes;
    std::map<std::string, std::string_view> initializers;  // name -> TensorProto
};

// Reads the model's opset, nodes and initializers; false with the reason in
// `why`.
bool readModel(const uint8_t* data, size_t size, ModelProto& out, std::string& why);

// A name from the model as it may appear in a log line: printable ASCII,
// at most 64 characters.
std::string shown(const std::string& s);

}  // namespace onnx
}  // namespace rt
}  // namespace MNN
