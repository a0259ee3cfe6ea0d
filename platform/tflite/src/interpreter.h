// The .tflite front-end of the graph executor: reads and checks a model
// file, turns its first subgraph into executor tensors and operators, and
// keeps the tensor views the C interface hands out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tensorflow/lite/c/c_api.h"
#include "tflite_model_generated.h"
#include "vtgraph/executor.h"

namespace vtlite {

using vtgraph::AlignedBuffer;
using vtgraph::Node;
using vtgraph::Options;
using vtgraph::Reporter;
using vtgraph::Shape;
using vtgraph::Tensor;

class Interpreter : public vtgraph::Executor {
public:
    // Checks the model and prepares every operator; null after one message
    // when the model is refused.
    static std::unique_ptr<Interpreter> create(const uint8_t* data, size_t size, const Options& options);

    bool allocateTensors();
    // The C interface's view of tensor `index` (valid while the interpreter
    // lives; data is null until the tensors are allocated).
    TfLiteTensor* publicTensor(int index) { return &pub_[index]; }

private:
    Interpreter() = default;

    // Stages of reading a model.
    bool verify(const uint8_t* data, size_t size);
    bool readTensors(const uint8_t* data, size_t size);
    bool readTensor(size_t index, const fb::Tensor* ft, const uint8_t* data, size_t size);
    bool readQuantization(size_t index, const fb::Tensor* ft, Tensor& t);
    bool readConstant(size_t index, const fb::Tensor* ft, const uint8_t* data, size_t size, Tensor& t);
    bool readSparse(size_t index, const fb::Tensor* ft, const uint8_t* src, size_t len, Tensor& t);
    bool readIO();
    bool readOperators();
    bool translate(const fb::Operator* op, fb::BuiltinOperator code, const std::string& name, int index,
                   vtgraph::Op* out, vtgraph::Attrs* attrs);
    void publish();

    const fb::Model* model_ = nullptr;
    const fb::SubGraph* graph_ = nullptr;
    std::vector<std::unique_ptr<vtgraph::Attrs>> sparse_;  // layout of each sparse constant
    std::vector<TfLiteTensor> pub_;
    std::vector<std::unique_ptr<TfLiteIntArray, void (*)(void*)>> dims_;
};

// Operator names of the file format, for messages ("CONV_2D"); a number in
// brackets for codes without a name.
std::string builtinName(int code);

}  // namespace vtlite
