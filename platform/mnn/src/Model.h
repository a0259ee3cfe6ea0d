// A loaded model: its input and output descriptions, and what runs it for
// one session (a runner, prepared for a set of input sizes).
#pragma once

#include <opencv2/dnn.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MNN/ErrorCode.hpp"
#include "MNN/Tensor.hpp"

namespace MNN {
namespace rt {

struct TensorDesc {
    std::string name;     // tensor name seen by callers
    std::string netName;  // name the network knows it by
    std::vector<int> dims;  // declared dimensions, -1 where the model leaves them open
    ElementType type = floatType();
};

// Runs a model for one session. Not thread-safe: the session serialises it.
class Runner {
public:
    virtual ~Runner() = default;
    // Makes these input dimensions (model input order) current and gives the
    // output dimensions and types. On failure (with the reason) the previous
    // sizes stay current.
    virtual bool prepare(const std::vector<std::vector<int>>& inputDims, std::vector<std::vector<int>>& outputDims,
                         std::vector<ElementType>& outputTypes, std::string* error) = 0;
    // One inference on the session inputs (model input order, current
    // dimensions, channel-plane layout); the outputs are written into the
    // session output tensors, which the runner resizes when their shape
    // differs.
    virtual ErrorCode run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
    // Memory where run() leaves output `index` (current dimensions and
    // type), which the session tensor shows instead of a copy: the runner's
    // own, valid until the next prepare(); null when run() copies that output
    // into the session tensor.
    virtual void* outputMemory(size_t) const { return nullptr; }
};

class Model {
public:
    virtual ~Model() = default;

    const char* formatName() const { return formatName_; }
    const std::vector<TensorDesc>& inputs() const { return inputs_; }
    const std::vector<TensorDesc>& outputs() const { return outputs_; }

    // A runner using at most `threads` threads per inference. May throw
    // std::bad_alloc; callers catch.
    virtual std::unique_ptr<Runner> makeRunner(int threads) const = 0;

protected:
    const char* formatName_ = "";
    std::vector<TensorDesc> inputs_;
    std::vector<TensorDesc> outputs_;
};

// Models run by OpenCV's DNN module.
class NetModel : public Model {
public:
    // A network for these input dimensions (model input order). May throw
    // cv::Exception or std::exception; callers catch.
    virtual cv::dnn::Net makeNet(const std::vector<std::vector<int>>& inputDims) const = 0;
    // True when one network serves every input size; otherwise a network is
    // built for each set of sizes (shape-dependent parts are resolved at build).
    virtual bool sizeIndependent() const = 0;

    std::unique_ptr<Runner> makeRunner(int threads) const override;
};

// Recognises the format by the first bytes and loads the model. Null after
// one log line when the format is unknown or the bytes are malformed.
std::shared_ptr<const Model> loadModel(const uint8_t* data, size_t size);

}  // namespace rt
}  // namespace MNN
