#include "VTTechniques/VTCVInference.h"

#include <cstring>
#include <new>

#include "VTConfigManager/VTSecurity.h"
#include "VTEngine/VTEngineCodes.h"
#include "VTEngine/VTMNNCore.h"
#include "VTEngine/VTTFLiteCore.h"
#include "VTTechniques/VTModelVerify.h"
#include "VTTechniques/VTTaskCodes.h"
#include "VTUtils/VTCommon.h"
#include "VTUtils/VTLog.h"
#include "VTUtils/VTStringUtil.h"
#include "VantrelConf_generated.h"

namespace Vantrel {

namespace {
// Filler a stored model file may carry after its `size` bytes: at most one
// cipher block.
constexpr size_t kModelFillerBytes = 16;
const char* techniqueName(int tech) { return conf_::EnumNameTechnique((conf_::Technique)tech); }
}  // namespace

VTCVInference::VTCVInference(const VTConfigManager& manager, int ordinal) {
    int code = manager.updateContext(ordinal, ctx_);
    if (code != 0) {
        ctx_.setErrorCode(code);
    } else {
        engineType_ = ctx_.getConfigConst().engine;
        engine_.reset(VTEngineFactory::createEngine((unsigned)engineType_));
    }
    extractAdditionalInfo();
}

void VTCVInference::extractAdditionalInfo() {
    if (!additionalInfo_) additionalInfo_ = std::make_shared<AdditionalInfo>();
    const Config& cfg = ctx_.getConfigConst();
    std::string name = cfg.model_name;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
    additionalInfo_->models.push_back(name);
    additionalInfo_->modelVersions.push_back(cfg.model_version);
    additionalInfo_->business = cfg.business;
    additionalInfo_->selfEncode();
}

int VTCVInference::loadModelCore() {
    const Config& cfg = ctx_.getConfigConst();
    if (cfg.business.empty() || cfg.configDir.empty() || cfg.model_name.empty()) return kTaskSettingsEmpty;
    if (!engine_) return kTaskNoEngine;
    if (cfg.size < 0) {
        VT_LOGE("Model size error! configured size %d.\n", cfg.size);
        return kTaskDecryptFailed;
    }
    std::string path = cfg.configDir + "/" + cfg.model_name;
    // The stored file is the model's `size` bytes padded to whole 16-byte
    // cipher blocks: a file longer than that and one more block of filler is
    // not this model and is not read. Like a failed allocation, it leaves the
    // file unread, which the engine reports as a missing model buffer.
    modelFile_.reset(new (std::nothrow) VTFileUtil(path.c_str(), (size_t)cfg.size + kModelFillerBytes));
    const bool read = modelFile_ && modelFile_->valid();
    if (read) {
        VTSecurity security(cfg.md5, cfg.secret);
        if (security.decodeData(*modelFile_) != 0) {
            VT_LOGE("Decrypt error!\n");
            return kTaskDecryptFailed;
        }
        // The engine reads `size` bytes: never more than the file holds.
        if ((unsigned)cfg.size > modelFile_->size()) {
            VT_LOGE("Model size error! configured size %d, deciphered file %u bytes.\n", cfg.size,
                    modelFile_->size());
            return kTaskDecryptFailed;
        }
    }
    return engine_->loadModel(read ? modelFile_->data() : nullptr, (unsigned)cfg.size,
                              getNumOfCores());
}

void VTCVInference::recordModelInfo() {
    ModelInfo info;
    info.inputsSize = engine_->getInputsSize();
    info.outputsSize = engine_->getOutputsSize();
    info.inputsInfo = engine_->getInputsInfo();
    info.outputsInfo = engine_->getOutputsInfo();
    ctx_.setModelInfo(std::move(info));
}

int VTCVInference::loadModel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx_.errorCode() < 0) return ctx_.errorCode();
    int code = loadModelCore();
    if (code != 0) {
        VT_LOGE("Load model error, error code = %d!!\n", code);
        ctx_.setErrorCode(code);
        return code;
    }
    recordModelInfo();

    if (VerifyFunc verify = verifyFuncMap(techniqueName(ctx_.getConfigConst().tech))) {
        code = verify(ctx_);
        if (code != 0) {
            VT_LOGE("Model's information or postprocess data error!!\n");
            ctx_.setErrorCode(code);
            return code;
        }
    }
    chain_.addProcessors(ctx_.getPostpConfig().chain);
    VTensor input = engine_->getInput(0);
    tensor2Mat(input, inputImage_);
    if (inputImage_.empty()) {
        VT_LOGE("Model's input tensor convert image struct error!\n");
        ctx_.setErrorCode(kTaskInputNotImage);
        return kTaskInputNotImage;
    }
    ctx_.setErrorCode(0);
    return 0;
}

int VTCVInference::loadModelByPath(const std::string& path) {
    int code = engine_ ? engine_->loadModel(path, 1) : kTaskNoEngine;
    ctx_.setErrorCode(code);
    return code;
}

int VTCVInference::prepareInput(const VTMat& frame) {
    if (engineType_ == VT_EngineMNN) {
        VTensor tensor;
        if (preprocessMNN(ctx_, frame, inputImage_, tensor) < 0) return kMNNInputError;
        return engine_->setInput(tensor, ctx_.getPrepConfig().cvConfig.transform, 0);
    }
    return preprocessTFLite(ctx_, frame, inputImage_) == 0 ? 0 : kTFLiteInputError;
}

std::unique_ptr<VTResult> VTCVInference::predict(const VTMat& frame) {
    std::unique_ptr<VTResult> result(new VTResult(techniqueName(ctx_.getConfigConst().tech)));
    predict(frame, *result);
    return result;
}

int VTCVInference::predict(const VTMat& frame, VTResult& result) {
    double elapsed = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        VTTimer timer(elapsed);
        VTResultTieMatAssistant tie(frame, result);
        if (ctx_.errorCode() != 0) {
            result.code = ctx_.errorCode();
        } else {
            result.code = prepareInput(frame);
            if (result.code != 0) {
                // The model input still holds the previous frame: nothing runs.
                VT_LOGE("Preprocess error, error code = %d!\n", result.code);
            } else if ((result.code = engine_->run()) != 0) {
                VT_LOGE("Invoke error!\n");
            } else {
                result.outputs = std::make_shared<std::vector<VTensor>>();
                const int n = ctx_.getModelInfo().outputsSize;
                result.outputs->reserve((size_t)n);
                for (int i = 0; i < n; ++i) result.outputs->push_back(engine_->getOutput(i));
                for (const auto& link : chain_.getChain())
                    if (link) link->process(ctx_, result);
            }
        }
    }
    result.time = elapsed;
    result.additionalInfo = additionalInfo_;
    return 0;
}

int VTCVInference::resizeModel(const std::vector<int>& shape) {
    if (!engine_) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    int done = engine_->resizeModel(shape);
    if (done == 1 && ctx_.errorCode() == 0) {
        // The engine's input changed its shape: the bound input image and the
        // recorded descriptors must follow, or the next frame would be
        // prepared for the old shape.
        tensor2Mat(engine_->getInput(0), inputImage_);
        recordModelInfo();
    }
    return done;
}

int VTCVInference::updateContextDatabase(const std::vector<float>& features, const std::string& label) {
    DatabaseConfig& db = ctx_.getPostPConfig().database;
    VTensor& d = db.features;
    if (configuredRows_ < 0) configuredRows_ = (d.size() > 0 && d.uniqueMem() && d.type() == VT_Float32) ? d.height() : 0;

    std::vector<int> shape;
    int length;
    if (d.size() > 0) {
        shape = d.getDims();
        length = d.width();
        if (shape.size() < 2) shape.assign({1, d.height(), d.width(), 1});
        shape[1] += 1;
    } else {
        const auto& outs = ctx_.getModelInfo().outputsInfo;
        length = outs.empty() ? 0 : (int)outs.front().size();
        shape = {1, 1, length, 1};
    }
    const size_t enrolled = (size_t)(shape[1] - configuredRows_);
    if (length <= 0 || features.size() < enrolled * (size_t)length) {
        VT_LOGE("Feature database update error: %zu values for %zu rows of %d!\n", features.size(), enrolled, length);
        return kTaskDataMismatch;
    }
    // The new row's label goes at its row index: configured rows without a
    // label keep the name of their index, labels beyond the rows name none.
    const size_t existing = (size_t)shape[1] - 1;
    for (size_t i = db.labels.size(); i < existing; ++i) db.labels.push_back(std::to_string(i));
    db.labels.resize(existing);
    db.labels.push_back(label);
    if (configuredRows_ > 0) {
        // Configured rows first (kept from the configuration or from the
        // previous merge), then the caller's enrolled rows.
        const size_t configured = (size_t)configuredRows_ * (size_t)length;
        std::vector<float> merged(configured + enrolled * (size_t)length);
        std::memcpy(merged.data(), d.data<float>(), configured * sizeof(float));
        std::memcpy(merged.data() + configured, features.data(), enrolled * (size_t)length * sizeof(float));
        d.create(shape, reinterpret_cast<char*>(merged.data()), VT_Float32, true);
    } else {
        d.create(shape, const_cast<char*>(reinterpret_cast<const char*>(features.data())), VT_Float32, false);
    }
    return 0;
}

}  // namespace Vantrel
