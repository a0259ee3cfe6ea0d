// A loaded model: its input and output descriptions and the way to build an
// OpenCV network for a set of input sizes.
#pragma once

#include <opencv2/dnn.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MNN/Tensor.hpp"

namespace MNN {
namespace rt {

struct TensorDesc {
    std::string name;     // tensor name seen by callers
    std::string netName;  // name the OpenCV network knows it by
    std::vector<int> dims;  // declared dimensions, -1 where the model leaves them open
    ElementType type = floatType();
};

class Model {
public:
    virtual ~Model() = default;

    const char* formatName() const { return formatName_; }
    const std::vector<TensorDesc>& inputs() const { return inputs_; }
    const std::vector<TensorDesc>& outputs() const { return outputs_; }

    // A network for these input dimensions (model input order). May throw
    // cv::Exception or std::exception; callers catch.
    virtual cv::dnn::Net makeNet(const std::vector<std::vector<int>>& inputDims) const = 0;
    // True when one network serves every input size; otherwise a network is
    // built for each set of sizes (shape-dependent parts are resolved at build).
    virtual bool sizeIndependent() const = 0;

protected:
    const char* formatName_ = "";
    std::vector<TensorDesc> inputs_;
    std::vector<TensorDesc> outputs_;
};

// Recognises the format by the first bytes and loads the model. Null after
// one log line when the format is unknown or the bytes are malformed.
std::shared_ptr<const Model> loadModel(const uint8_t* data, size_t size);

}  // namespace rt
}  // namespace MNN
