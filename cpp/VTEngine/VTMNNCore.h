// MNNCore: the MNN engine. One interpreter, one CPU session; inputs and
// outputs are addressed by tensor name and numbered in name order. A frame
// reaches the engine through setInput, either prepared by preprocessMNN
// (float) or as 8-bit pixels that the runtime's image processor scales,
// converts and normalises.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"
#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

class MNNCore : public VTEngineAbstract {
public:
    MNNCore() = default;
    ~MNNCore() override;
    MNNCore(const MNNCore&) = delete;
    MNNCore& operator=(const MNNCore&) = delete;

    int loadModel(const std::string& path, int threads) override;
    // The runtime keeps its own copy of the bytes.
    int loadModel(const char* data, unsigned size, int threads) override;
    // Resizes the first input (by name) to `shape` (4 or more entries, channel
    // planes order) and the session: 1 when the input has the new shape, 0
    // when the shape is refused.
    int resizeModel(const std::vector<int>& shape) override;
    int setInput(const VTensor& input, CVTransConfig transform, int index) override;
    int run() override;
    // A view of the session input (borrows the session's memory).
    VTensor getInput(int index) override;
    // Independent copies of the output in channel-plane order.
    VTensor getOutput(int index) override;
    VTensor getOutputDataRef(int index) override;
    int getInputsSize() const override;
    int getOutputsSize() const override;
    std::vector<VTensor> getInputsInfo() override;
    std::vector<VTensor> getOutputsInfo() override;
    // Rebuilds the session with the new thread count (model shapes again);
    // views of the previous session's tensors must be obtained again.
    void setNumThreads(const int& threads) override;

    // A 4-D tensor (batch, channels, height, width) is described as
    // (batch, height, width, channels) with its channel planes kept; any
    // other tensor keeps its dimensions. Element type from the type code.
    VTensor MNNTensor2VTensor(const MNN::Tensor* tensor, bool copy) const;

    // Scales, colour-converts and normalises an 8-bit image of 1, 3 or 4
    // channels into `target` (stretched over the whole tensor). 0 or -212.
    int preProcess(const VTensor& image, MNN::Tensor* target, CVTransConfig transform);

private:
    int load(const std::string* path, const char* data, unsigned size, int threads);
    int loadCore(MNN::Interpreter* interpreter, int threads);
    void releaseAll();
    bool createSession(int threads);
    void recordNames();
    VTensor outputCopy(int index);

    std::shared_ptr<MNN::Interpreter> interpreter_;
    MNN::Session* session_ = nullptr;
    std::mutex mutex_;
    std::atomic<int> inputsSize_{0};
    std::atomic<int> outputsSize_{0};
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
};

// Prepares a frame for MNNCore::setInput with the task's transform.
// 1: `tensor` holds 8-bit pixels (resized and centre-cropped when the
// transform has a transShape, else the frame itself) for the engine's image
// processor; 0: `tensor` wraps `image`, into which the frame was resized and
// normalised; -1: the frame or the transShape cannot be used (tensor empty).
int preprocessMNN(const VTContext& ctx, const VTMat& frame, VTMat& image, VTensor& tensor);

}  // namespace Vantrel
