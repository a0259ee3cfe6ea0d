// Caffe bundles (VTCaffeBundle.h): the network text is read for its inputs,
// the network itself is built by OpenCV's Caffe importer, which handles any
// input size with one network.
#pragma once

#include <string>
#include <string_view>

#include "Model.h"

namespace MNN {
namespace rt {

class CaffeModel : public NetModel {
public:
    bool load(const uint8_t* data, size_t size, std::string* error);
    cv::dnn::Net makeNet(const std::vector<std::vector<int>>& inputDims) const override;
    bool sizeIndependent() const override { return true; }

private:
    std::string prototxt_;
    std::string weights_;
};

// Network text inputs: names with their dimensions, in declaration order.
// False when the text cannot be tokenised or declares no usable input.
bool readPrototxtInputs(const std::string& text, std::vector<TensorDesc>& inputs,
                        std::vector<std::pair<std::string, std::string>>& layerTops, std::string* error);

// Caffe weights (a NetParameter message) against their network text: every
// stored blob must hold exactly as many values as its shape says, with 1 to 32
// positive dimensions, every convolution or deconvolution layer of the text
// must find blobs under its name, and the group count, window, stride,
// dilation, padding and output count of convolution, pooling and
// inner-product layers must be in range (a group or output count of 0 made
// the importer divide by zero). OpenCV's importer allocates each blob
// by its shape before it compares, leaks the messages it parsed when the
// comparison fails, and dereferences the missing weights of a deconvolution,
// so such bundles never reach it.
bool checkCaffeWeights(const std::string& prototxt, std::string_view weights, std::string* error);

}  // namespace rt
}  // namespace MNN
