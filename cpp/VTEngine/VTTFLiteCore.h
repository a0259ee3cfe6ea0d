// TFCore: the TensorFlow Lite engine. Runs a model through the TensorFlow
// Lite C interface and exposes the interpreter's tensors as VTensors.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTUtils/VTMat.h"
#include "tensorflow/lite/c/c_api.h"

namespace Vantrel {

class TFCore : public VTEngineAbstract {
public:
    TFCore() = default;
    ~TFCore() override;
    TFCore(const TFCore&) = delete;
    TFCore& operator=(const TFCore&) = delete;

    int loadModel(const std::string& path, int threads) override;
    // The bytes belong to the caller and must outlive the engine.
    int loadModel(const char* data, unsigned size, int threads) override;
    // TensorFlow Lite keeps the model's shapes: always 1, nothing changes.
    int resizeModel(const std::vector<int>& shape) override;
    int setInput(const VTensor& input, CVTransConfig transform, int index) override;
    int run() override;
    VTensor getInput(int index) override;
    VTensor getOutput(int index) override;
    VTensor getOutputDataRef(int index) override;
    int getInputsSize() const override;
    int getOutputsSize() const override;
    std::vector<VTensor> getInputsInfo() override;
    std::vector<VTensor> getOutputsInfo() override;
    // Rebuilds the interpreter with the new thread count; views of the old
    // interpreter's tensors are invalid afterwards.
    void setNumThreads(const int& threads) override;

    // A VTensor over (copy false) or copied from (copy true) an interpreter
    // tensor: element type mapped, leading batch of 1 dropped, quantisation
    // carried over.
    VTensor tfLiteTensor2VTensor(const TfLiteTensor* tensor, bool copy) const;

private:
    int load(const std::string* path, const char* data, unsigned size, int threads);
    int loadCore(TfLiteModel* model, int threads);
    void releaseHandles();

    TfLiteModel* model_ = nullptr;
    TfLiteInterpreterOptions* options_ = nullptr;
    TfLiteInterpreter* interpreter_ = nullptr;
    std::mutex mutex_;
    int inputsSize_ = 0;
    int outputsSize_ = 0;
};

// Resizes and normalises a frame straight into the model input image `dst`
// (bound to input 0) with the task's transform. For models whose colour
// space begins with "BGR" the frame's channels 0 and 2 are exchanged first.
// Returns the resizer's code (0 on success).
int preprocessTFLite(const VTContext& ctx, const VTMat& src, VTMat& dst);

}  // namespace Vantrel
