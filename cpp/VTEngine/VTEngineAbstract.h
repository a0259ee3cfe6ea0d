// Engine interface: loads a model image, exposes its tensors as VTensors,
// takes a prepared input and invokes the model.
#pragma once

#include <string>
#include <vector>

#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTensor.h"

namespace Vantrel {

// Engine type numbers of a model task's configuration (`Config.engine`).
enum VTEngineType : int {
    VT_EngineTFLite = 1,
    VT_EngineMNN = 2,
};

class VTEngineAbstract {
public:
    virtual ~VTEngineAbstract() = default;
    virtual int loadModel(const std::string& path, int threads) = 0;
    // The bytes must stay alive and unchanged while the engine exists.
    virtual int loadModel(const char* data, unsigned size, int threads) = 0;
    virtual int resizeModel(const std::vector<int>& shape) = 0;
    virtual int setInput(const VTensor& input, CVTransConfig transform, int index) = 0;
    virtual int run() = 0;
    virtual VTensor getInput(int index) = 0;
    virtual VTensor getOutput(int index) = 0;
    virtual VTensor getOutputDataRef(int index) = 0;
    virtual int getInputsSize() const = 0;
    virtual int getOutputsSize() const = 0;
    virtual std::vector<VTensor> getInputsInfo() = 0;
    virtual std::vector<VTensor> getOutputsInfo() = 0;
    virtual void setNumThreads(const int& threads) = 0;
};

class VTEngineFactory {
public:
    // A new engine owned by the caller: MNN or TensorFlow Lite by type; any
    // other number gives TensorFlow Lite after an info line.
    static VTEngineAbstract* createEngine(unsigned type);
};

}  // namespace Vantrel
