/*
 * Keeps a TensorFlow Lite model, its options and its interpreter as one set of handles, built by
 * load and freed by releaseHandles. A frame enters through setInput, or by writing into the view
 * that getInput gives; run computes the outputs, which getOutput copies and getOutputDataRef only
 * points at. One non-recursive mutex guards the handles, so code that holds it must not call a
 * method that locks it. preprocessTFLite stands outside the class and fills an input image.
 */
#include "VTEngine/VTTFLiteCore.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "VTEngine/VTEngineCodes.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTStringUtil.h"

namespace Vantrel {

TFCore::~TFCore() { releaseHandles(); }

// The null checks let this run after a load that stopped half way, and the cleared pointers let it
// run twice. With the counts at 0, index checks refuse every index until the next load.
void TFCore::releaseHandles() {
    // The interpreter reads the model's bytes: it goes first.
    if (interpreter_) TfLiteInterpreterDelete(interpreter_);
    if (options_) TfLiteInterpreterOptionsDelete(options_);
    if (model_) TfLiteModelDelete(model_);
    interpreter_ = nullptr;
    options_ = nullptr;
    model_ = nullptr;
    inputsSize_ = 0;
    outputsSize_ = 0;
}

// Steps 3 to 6 of loading, once the model exists.
int TFCore::loadCore(TfLiteModel* model, int threads) {
    // Stored at once, so that load can free it through releaseHandles if a later step fails.
    model_ = model;
    options_ = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(options_, std::max(threads, 1));
    interpreter_ = TfLiteInterpreterCreate(model_, options_);
    if (!interpreter_) {
        VT_LOGE("Failed to construct interpreter.\n");
        return kTFLiteNoInterpreter;
    }
    if (TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk) {
        VT_LOGE("Failed to allocate tensors!\n");
        return kTFLiteAllocateFailed;
    }
    // Read only after allocation has succeeded; on a failure they keep the 0 set by
    // releaseHandles.
    inputsSize_ = TfLiteInterpreterGetInputTensorCount(interpreter_);
    outputsSize_ = TfLiteInterpreterGetOutputTensorCount(interpreter_);
    return 0;
}

// The load frame of both sources (a file when `path` is given, else the
// bytes): the missing-source check, the model, then steps 3 to 6; a failure or
// an exception from the runtime leaves no handles behind.
int TFCore::load(const std::string* path, const char* data, unsigned size, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool fromFile = path != nullptr;
    // Checked before anything is released: a call without a source leaves an earlier model in use.
    if (fromFile ? path->empty() : (data == nullptr || size == 0)) {
        VT_LOGE("%s", fromFile ? "no model file name.\n" : "no model buffer\n");
        return kTFLiteNoModel;
    }
    try {
        // From here the previous model is gone, so a failed load leaves the engine empty.
        releaseHandles();
        TfLiteModel* model = fromFile ? TfLiteModelCreateFromFile(path->c_str()) : TfLiteModelCreate(data, size);
        if (!model) {
            if (fromFile)
                VT_LOGE("Failed to mmap model %s.\n", path->c_str());
            else
                VT_LOGE("Failed to mmap model.\n");
            return kTFLiteModelFailed;
        }
        int rc = loadCore(model, threads);
        if (rc != 0) releaseHandles();
        return rc;
    } catch (...) {
        VT_LOGE("%s", fromFile ? "exceptions! \n" : "exceptions!\n");
        releaseHandles();
        return kTFLiteException;
    }
}

int TFCore::loadModel(const std::string& path, int threads) { return load(&path, nullptr, 0, threads); }

int TFCore::loadModel(const char* data, unsigned size, int threads) { return load(nullptr, data, size, threads); }

int TFCore::resizeModel(const std::vector<int>&) { return 1; }

int TFCore::setInput(const VTensor& input, CVTransConfig, int index) {
    // Taken before the lock, since getInput locks the same mutex and would deadlock below it.
    VTensor view = getInput(index);
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= inputsSize_ || !interpreter_) return kTFLiteInputError;
    // Shapes are compared without the leading batch of 1: a model input of [1, 112, 112, 3] has
    // the view [112, 112, 3], and a source that still has four dimensions is refused. Equal counts
    // and element sizes also make the copy below fit exactly. The transform is ignored, so the
    // values must arrive ready for the model.
    if (!view.equalDetails(input)) return kTFLiteInputError;
    // A source without data cannot be copied from.
    if (input.bytes() > 0 && (input.data<char>() == nullptr || view.data<char>() == nullptr))
        return kTFLiteInputError;
    if (input.bytes() > 0) std::memcpy(view.data<char>(), input.data<char>(), input.bytes());
    return 0;
}

int TFCore::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_) return kTFLiteNoInterpreter;
    if (TfLiteInterpreterInvoke(interpreter_) != kTfLiteOk) {
        VT_LOGE("Failed to invoke tflite!\n");
        return kTFLiteInvokeFailed;
    }
    return 0;
}

VTensor TFCore::tfLiteTensor2VTensor(const TfLiteTensor* tensor, bool copy) const {
    if (!tensor) return VTensor();
    VDataType type = VT_NoType;
    switch (tensor->type) {
        case kTfLiteFloat32: type = VT_Float32; break;
        case kTfLiteInt32: type = VT_Int; break;
        case kTfLiteUInt8: type = VT_Uint8; break;
        default: type = VT_NoType; break;
    }
    // The leading dimension is the batch. Only a batch of one is dropped:
    // dropping any other leading extent (outputs such as [1076, 2]) would
    // describe, and copy, a fraction of the data.
    std::vector<int> shape;
    if (tensor->dims) {
        const int rank = tensor->dims->size;
        // [1, 112, 112, 3] becomes [112, 112, 3] and [1076, 2] stays whole; [1] becomes an empty
        // shape, which VTensor counts as one element.
        const int first = (rank > 0 && tensor->dims->data[0] == 1) ? 1 : 0;
        for (int d = first; d < rank; ++d) shape.push_back(tensor->dims->data[d]);
    }
    char* data = const_cast<char*>(tensor->data.raw_const);
    VTensor t;
    if (copy && data == nullptr)
        t.create(shape, type, true);
    else
        t.create(shape, data, type, copy);
    QuantizationParams q;
    q.scale = tensor->params.scale;
    q.zeroPoint = tensor->params.zero_point;
    t.setParams(q);
    return t;
}

// The view points into the interpreter's memory, so writing to it feeds the model directly. The
// lock covers the making of the view, not its later use.
VTensor TFCore::getInput(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_ || index < 0 || index >= inputsSize_) return VTensor();
    return tfLiteTensor2VTensor(TfLiteInterpreterGetInputTensor(interpreter_, index), false);
}

// Copied under the lock, so the result stays unchanged when a later run overwrites the
// interpreter's output.
VTensor TFCore::getOutput(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_ || index < 0 || index >= outputsSize_) return VTensor();
    return tfLiteTensor2VTensor(TfLiteInterpreterGetOutputTensor(interpreter_, index), true);
}

VTensor TFCore::getOutputDataRef(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_ || index < 0 || index >= outputsSize_) return VTensor();
    return tfLiteTensor2VTensor(TfLiteInterpreterGetOutputTensor(interpreter_, index), false);
}

int TFCore::getInputsSize() const { return inputsSize_; }

int TFCore::getOutputsSize() const { return outputsSize_; }

std::vector<VTensor> TFCore::getInputsInfo() {
    std::vector<VTensor> info;
    for (int i = 0; i < inputsSize_; ++i) {
        VTensor t = getInput(i);
        // Shape, type and quantisation survive freeData, so an entry describes the input without
        // pointing into the interpreter.
        t.freeData();
        info.push_back(std::move(t));
    }
    return info;
}

std::vector<VTensor> TFCore::getOutputsInfo() {
    std::vector<VTensor> info;
    for (int i = 0; i < outputsSize_; ++i) {
        // The uncopied view avoids duplicating output data that the next line would drop.
        VTensor t = getOutputDataRef(i);
        t.freeData();
        info.push_back(std::move(t));
    }
    return info;
}

// Counts of 1 or less change nothing, so this cannot bring an engine back to a single thread.
void TFCore::setNumThreads(const int& threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (threads <= 1 || !model_ || !interpreter_) return;
    TfLiteInterpreterOptionsSetNumThreads(options_, threads);
    // The thread count is taken from the options at creation, hence a new interpreter over the
    // same model.
    TfLiteInterpreter* fresh = TfLiteInterpreterCreate(model_, options_);
    TfLiteInterpreterDelete(interpreter_);
    // If creation failed this is null, and run and setInput return errors until the next
    // successful load.
    interpreter_ = fresh;
    if (!interpreter_) {
        VT_LOGE("Failed to reconstruct interpreter.\n");
        return;
    }
    if (TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk) VT_LOGE("Failed to reallocate tensors!\n");
}

int preprocessTFLite(const VTContext& ctx, const VTMat& src, VTMat& dst) {
    // A copy, so the exchanges below leave the context's configuration unchanged.
    CVTransConfig transform = ctx.getPrepConfig().cvConfig.transform;
    if (!startWith(transform.colorSpace, "BGR")) return resizeBilinear(src, dst, transform);
    // Resizing and normalising act on each channel alone, so exchanging
    // channels 0 and 2 of the result (with the means and multipliers
    // exchanged to match) equals converting the frame to BGR first, without
    // copying the frame.
    if (dst.c >= 3 && src.c >= 3 && transform.means.size() >= 3 && transform.stds.size() >= 3) {
        // With means {10, 20, 30} in BGR order, the frame's channel 0 is normalised with 30 and
        // then moved to position 2, where 30 belongs.
        std::swap(transform.means[0], transform.means[2]);
        std::swap(transform.stds[0], transform.stds[2]);
        int rc = resizeBilinear(src, dst, transform);
        if (rc != 0) return rc;
        bgra2rgba(dst);
        return 0;
    }
    // With fewer than three channels, means or multipliers the exchange cannot be made on the
    // result, so the frame itself is converted first.
    VTMat bgr;
    if (bgra2rgba(src, bgr) != 1) return resizeBilinear(src, dst, transform);
    return resizeBilinear(bgr, dst, transform);
}

}  // namespace Vantrel
