/*
 * Runs a model through MNN on the CPU and prepares image frames for it. The usual order is
 * loadModel, optionally resizeModel, then setInput, run and getOutput; preprocessMNN comes before
 * setInput, which normalises integer input through preProcess and takes float input as ready.
 * These steps share interpreter_ and session_ under mutex_: the methods that work on the session
 * take the lock, while helpers such as releaseAll, loadCore and outputCopy rely on their caller
 * holding it.
 */
#include "VTEngine/VTMNNCore.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "MNN/ImageProcess.hpp"
#include "VTEngine/VTEngineCodes.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTLog.h"

namespace Vantrel {

namespace {

// Fallback normalisation of 8-bit frames when the transform's lists are too short.
const float kFallbackMeans[4] = {103.94f, 116.78f, 123.68f, 0.0f};
// These are multipliers, like CVTransConfig::stds: a third-channel 255 becomes (255 - 123.68) *
// 0.017, about 2.23. The last mean and multiplier, 0 and 1, leave a fourth channel unchanged.
const float kFallbackStds[4] = {0.017f, 0.017f, 0.017f, 1.0f};

}  // namespace

MNNCore::~MNNCore() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseAll();
}

// The session belongs to the interpreter, so it is released before interpreter_ is reset. With
// nothing loaded this just clears the empty state again.
void MNNCore::releaseAll() {
    if (interpreter_ && session_) interpreter_->releaseSession(session_);
    session_ = nullptr;
    interpreter_.reset();
    inputNames_.clear();
    outputNames_.clear();
    inputsSize_ = 0;
    outputsSize_ = 0;
}

// MNN returns these as maps keyed by name, so tensor indices follow name order: outputs "scores"
// and "boxes" get boxes at 0 and scores at 1.
void MNNCore::recordNames() {
    inputNames_.clear();
    outputNames_.clear();
    for (const auto& e : interpreter_->getSessionInputAll(session_)) inputNames_.push_back(e.first);
    for (const auto& e : interpreter_->getSessionOutputAll(session_)) outputNames_.push_back(e.first);
    inputsSize_ = (int)inputNames_.size();
    outputsSize_ = (int)outputNames_.size();
}

bool MNNCore::createSession(int threads) {
    MNN::ScheduleConfig config;
    config.type = MNN::MNN_FORWARD_CPU;
    config.numThread = threads;
    session_ = interpreter_->createSession(config);
    return session_ != nullptr;
}

// Takes ownership of the interpreter. If no session can be made it is dropped again, so later
// calls find nothing loaded.
int MNNCore::loadCore(MNN::Interpreter* interpreter, int threads) {
    if (!interpreter) {
        VT_LOGE("Create MNN::Interpreter failed.\n");
        return kMNNNoSession;
    }
    interpreter_.reset(interpreter);
    if (!createSession(threads)) {
        VT_LOGE("Failed to construct session.\n");
        interpreter_.reset();
        return kMNNNoSession;
    }
    recordNames();
    return 0;
}

// The load frame of both sources (a file when `path` is given, else the
// bytes, whose form runs at least two threads); an exception from the runtime
// leaves nothing loaded.
int MNNCore::load(const std::string* path, const char* data, unsigned size, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old model goes before the arguments are checked, so a failed load does not leave it in
    // use.
    releaseAll();
    const bool fromFile = path != nullptr;
    if (fromFile ? path->empty() : (data == nullptr || size == 0)) {
        VT_LOGE("%s", fromFile ? "no model file name.\n" : "no model buffer\n");
        return kMNNNoModel;
    }
    try {
        MNN::Interpreter* interpreter = fromFile ? MNN::Interpreter::createFromFile(path->c_str())
                                                 : MNN::Interpreter::createFromBuffer(data, size);
        return loadCore(interpreter, std::max(threads, fromFile ? 1 : 2));
    } catch (...) {
        VT_LOGE("%s", fromFile ? "exceptions! \n" : "exceptions!\n");
        releaseAll();
        return kMNNException;
    }
}

int MNNCore::loadModel(const std::string& path, int threads) { return load(&path, nullptr, 0, threads); }

int MNNCore::loadModel(const char* data, unsigned size, int threads) { return load(nullptr, data, size, threads); }

// Returns 1 when the input took the new shape and 0 otherwise, unlike the methods where 0 is
// success.
int MNNCore::resizeModel(const std::vector<int>& shape) {
    if (shape.size() < 4) {
        VT_LOGE("Resize MNN model failed: new shape size error.");
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_ || !session_) return 0;
    MNN::Tensor* input = interpreter_->getSessionInput(session_, nullptr);
    if (!input) return 0;
    interpreter_->resizeTensor(input, shape);
    // resizeTensor just sets the input's shape; resizeSession recomputes the dependent tensors and
    // their memory, and must run before the next inference.
    interpreter_->resizeSession(session_);
    return input->shape() == shape ? 1 : 0;
}

int MNNCore::setInput(const VTensor& input, CVTransConfig transform, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= inputsSize_ || !interpreter_ || !session_) return kMNNInputError;
    MNN::Tensor* target = interpreter_->getSessionInput(session_, inputNames_[index].c_str());
    if (!target) return kMNNInputError;
    // A host tensor in height, width, channel order; copyFromHostTensor below converts it to the
    // layout the session uses. A float input must therefore already be interleaved by channel.
    std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(target, MNN::Tensor::TENSORFLOW, true));
    // A 1 x 112 x 112 x 3 float input, for instance, must bring 112 * 112 * 3 * 4 = 150,528 bytes.
    // Integer input may have another width and height because preProcess scales it.
    if (input.type() == VT_Float32) {
        // Already resized and normalised: it must fill the input exactly.
        if (host->getType() != MNN::floatType() || !input.data<char>() || !host->host<char>() ||
            (size_t)input.bytes() != host->size())
            return kMNNInputError;
        std::memcpy(host->host<char>(), input.data<char>(), input.bytes());
    } else if (preProcess(input, host.get(), transform) != 0) {
        return kMNNInputError;
    }
    if (!target->copyFromHostTensor(host.get())) return kMNNInputError;
    return 0;
}

int MNNCore::preProcess(const VTensor& image, MNN::Tensor* target, CVTransConfig transform) {
    if (image.type() != VT_Uint8 && image.type() != VT_Int) return kMNNInputError;
    const int c = image.channel(), w = image.width(), h = image.height();
    // The lists must cover every channel that is normalised: one for gray,
    // three for the colour orders (an RGBA frame loses its alpha).
    const size_t needed = c == 1 ? 1 : 3;
    std::vector<float> means = transform.means, stds = transform.stds;
    // If either list is short both are replaced, so that means and multipliers stay a matching
    // pair. A colour frame with 3 means and 1 multiplier uses the fallback for both.
    if (means.size() < needed || stds.size() < needed) {
        means.assign(kFallbackMeans, kFallbackMeans + 4);
        stds.assign(kFallbackStds, kFallbackStds + 4);
    }
    MNN::CV::ImageProcess::Config config;
    config.filterType = MNN::CV::BILINEAR;
    if (c == 1)
        config.sourceFormat = MNN::CV::GRAY;
    else if (c == 3)
        config.sourceFormat = MNN::CV::RGB;
    else if (c == 4)
        config.sourceFormat = MNN::CV::RGBA;
    else
        return kMNNInputError;
    if (c == 1)
        config.destFormat = MNN::CV::GRAY;
    else
        config.destFormat = transform.colorSpace.compare(0, 3, "BGR") == 0 ? MNN::CV::BGR : MNN::CV::RGB;
    // Copies no more entries than the channels and lists provide: an RGBA frame with three-entry
    // lists sets slots 0 to 2 and leaves slot 3 at MNN's default.
    for (int i = 0; i < c && i < 4 && (size_t)i < means.size() && (size_t)i < stds.size(); ++i) {
        config.mean[i] = means[i];
        config.normal[i] = stds[i];
    }
    // The pixels must all be there: w x h x c bytes, tightly packed.
    if (!target || !image.data<unsigned char>() || w <= 0 || h <= 0 ||
        (unsigned long long)w * h * c > (unsigned long long)image.size())
        return kMNNInputError;
    if (target->width() <= 0 || target->height() <= 0) return kMNNInputError;
    std::unique_ptr<MNN::CV::ImageProcess> process(MNN::CV::ImageProcess::create(config, nullptr));
    if (!process) return kMNNInputError;
    MNN::CV::Matrix matrix;
    matrix.setIdentity();
    // The matrix maps target coordinates back to the frame. A 640 x 480 frame and a 320 x 240
    // target give a scale of 2 by 2, so target (10, 20) samples around frame (20, 40). The axes
    // scale separately, so the aspect ratio is not kept.
    matrix.postScale((float)w / (float)target->width(), (float)h / (float)target->height());
    process->setMatrix(matrix);
    // Stride 0 tells MNN that rows are tightly packed, the same assumption as in the size check
    // above.
    if (process->convert(image.data<unsigned char>(), w, h, 0, target) != MNN::NO_ERROR) return kMNNInputError;
    return 0;
}

int MNNCore::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_ || !session_) return kMNNNoSession;
    if (interpreter_->runSession(session_) != MNN::NO_ERROR) {
        VT_LOGE("Failed to invoke MNN session!\n");
        return kMNNInvokeFailed;
    }
    return 0;
}

VTensor MNNCore::MNNTensor2VTensor(const MNN::Tensor* tensor, bool copy) const {
    if (!tensor) {
        VT_LOGE("Cvt from MNN::Tensor to VTensor failed: input empty.\n");
        return VTensor();
    }
    VDataType type = VT_NoType;
    switch (tensor->getType().code) {
        case MNN::TYPE_UINT: type = VT_Uint8; break;
        case MNN::TYPE_FLOAT: type = VT_Float32; break;
        case MNN::TYPE_INT: type = VT_Int; break;
        default: break;
    }
    // A VTensor must never describe more bytes than the tensor holds.
    if (type != VT_NoType && (int)vdataTypeSize(type) != tensor->getType().bytes()) type = VT_NoType;
    std::vector<int> dims;
    // Four lengths are reordered from batch, channel, height, width to batch, height, width,
    // channel: (1, 2, 80, 60) is described as (1, 80, 60, 2). The elements themselves are not
    // rearranged here.
    if (tensor->dimensions() == 4) {
        dims = {tensor->length(0), tensor->length(2), tensor->length(3), tensor->length(1)};
    } else {
        for (int i = 0; i < tensor->dimensions(); ++i) dims.push_back(tensor->length(i));
    }
    return VTensor(dims, tensor->host<char>(), type, copy);
}

VTensor MNNCore::getInput(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= (int)inputNames_.size() || !interpreter_ || !session_) {
        VT_LOGE("MNNCore getInput failed: index oversize or interpreter empty.\n");
        return VTensor();
    }
    return MNNTensor2VTensor(interpreter_->getSessionInput(session_, inputNames_[index].c_str()), false);
}

VTensor MNNCore::outputCopy(int index) {
    if (index < 0 || index >= (int)outputNames_.size() || !interpreter_ || !session_) return VTensor();
    MNN::Tensor* output = interpreter_->getSessionOutput(session_, outputNames_[index].c_str());
    if (!output) return VTensor();
    // Session memory may use MNN's packed layout, so the values are first converted into a plain
    // channel-first host tensor. That tensor is freed on return, hence the copy requested below.
    std::unique_ptr<MNN::Tensor> host(new MNN::Tensor(output, MNN::Tensor::CAFFE, true));
    if (!output->copyToHostTensor(host.get())) return VTensor();
    return MNNTensor2VTensor(host.get(), true);
}

VTensor MNNCore::getOutput(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputCopy(index);
}

VTensor MNNCore::getOutputDataRef(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputCopy(index);
}

int MNNCore::getInputsSize() const { return inputsSize_; }

int MNNCore::getOutputsSize() const { return outputsSize_; }

// Takes no lock itself: getInput locks mutex_, which is not recursive, so locking here too would
// deadlock.
std::vector<VTensor> MNNCore::getInputsInfo() {
    std::vector<VTensor> info;
    for (int i = 0; i < getInputsSize(); ++i) {
        VTensor t = getInput(i);
        t.freeData();
        info.push_back(std::move(t));
    }
    return info;
}

std::vector<VTensor> MNNCore::getOutputsInfo() {
    std::vector<VTensor> info;
    for (int i = 0; i < getOutputsSize(); ++i) {
        VTensor t = getOutputDataRef(i);
        t.freeData();
        info.push_back(std::move(t));
    }
    return info;
}

// The thread count is fixed when a session is created, so the session is rebuilt. Its tensors are
// new: an input set earlier has to be set again before run.
void MNNCore::setNumThreads(const int& threads) {
    if (threads < 1) {
        VT_LOGE("Threads number cannot less than 1.\n");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!interpreter_) return;
    if (session_) interpreter_->releaseSession(session_);
    session_ = nullptr;
    if (!createSession(threads)) {
        VT_LOGE("Failed to construct session.\n");
        // interpreter_ is kept, so a later call can try again; until then, calls that need a
        // session fail.
        inputNames_.clear();
        outputNames_.clear();
        inputsSize_ = 0;
        outputsSize_ = 0;
        return;
    }
    recordNames();
}

// Takes one of three routes: resize and centre crop (returns 1), the frame passed on as it is (1),
// or a resize into image (0). A failure in the first or last route gives -1 and a default tensor.
int preprocessMNN(const VTContext& ctx, const VTMat& frame, VTMat& image, VTensor& tensor) {
    CVTransConfig transform = ctx.getPrepConfig().cvConfig.transform;
    if (transform.transShape.size() >= 4) {
        const std::vector<int>& s = transform.transShape;
        VTMatType type = VTMat::getType(frame.c, 1);
        if (frame.empty() || frame.elemType != VT_Uint8 || s[0] <= 0 || s[1] <= 0 || s[2] <= 0 || s[3] <= 0 ||
            (frame.c != 1 && frame.c != 3 && frame.c != 4)) {
            tensor = VTensor();
            return -1;
        }
        // Resize to T0 rows x T1 columns, then cut the centred T2 x T3 window.
        VTMat resized(s[0], s[1], type, true);
        // For transShape {256, 256, 224, 224} the crop starts at (256 - 224) / 2 = 16 in x and y
        // and is 224 wide and high.
        if (resizeBilinear(frame, resized, transform) != 0 ||
            crop(resized, image, (s[1] - s[3]) / 2, (s[0] - s[2]) / 2, s[3], s[2]) != 0) {
            tensor = VTensor();
            return -1;
        }
        mat2Tensor(image, tensor);
        return 1;
    }
    if (transform.padType == CV_PadNone) {
        mat2Tensor(frame, tensor);
        return 1;
    }
    // A float input is written here, not by the image processor: put the
    // frame in the model's channel order first.
    VTMat swapped;
    const VTMat* source = &frame;
    // image.elemType is read before image is written, so the caller must have set it to the
    // model's input type. An 8-bit image skips the swap because preProcess sets the channel order
    // itself.
    if (image.elemType == VT_Float32 && transform.colorSpace.compare(0, 3, "BGR") == 0 && (frame.c == 3 || frame.c == 4)) {
        if (bgra2rgba(frame, swapped) != 1) {
            tensor = VTensor();
            return -1;
        }
        source = &swapped;
    }
    if (resizeBilinear(*source, image, transform) != 0) {
        tensor = VTensor();
        return -1;
    }
    mat2Tensor(image, tensor);
    return 0;
}

}  // namespace Vantrel
