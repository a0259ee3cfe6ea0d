// VTCVInference: one model task of a business. Loads, checks and deciphers its
// model file, runs the engine on prepared frames and the post-processing chain
// over the outputs. Its health is the context's error code.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VTConfigManager/VTConfigManager.h"
#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTFramework/VTPostProcessor.h"
#include "VTFramework/VTResult.h"
#include "VTUtils/VTFileUtil.h"
#include "VTUtils/VTMat.h"

namespace Vantrel {

class VTCVInference {
public:
    VTCVInference(const VTConfigManager& manager, int ordinal);
    VTCVInference(const VTCVInference&) = delete;
    VTCVInference& operator=(const VTCVInference&) = delete;

    int loadModel();
    int loadModelCore();
    // Loads the engine from a plain model file: no digest check, no deciphering.
    int loadModelByPath(const std::string& path);

    std::unique_ptr<VTResult> predict(const VTMat& frame);
    int predict(const VTMat& frame, VTResult& result);

    bool isHealth() const { return ctx_.errorCode() == 0; }
    const VTContext& cContextC() const { return ctx_; }
    // Forwards a new first-input shape to the engine; when the engine takes it,
    // the bound input image and the model descriptors follow. Takes the lock.
    int resizeModel(const std::vector<int>& shape);

    // Grows the feature database by one labelled row. `features` holds every
    // enrolled row (the earlier ones followed by the new one) and must stay
    // alive and unmoved while the task may run: the database borrows it.
    // A database that came from the configuration keeps its rows: they are
    // copied, followed by `features`, into storage the task owns, so enrolled
    // rows never overwrite configured ones. A matrix too short for the rows it
    // must hold is refused with an error line. Not locked: the caller
    // serialises it with its predictions. 0, or -4 when refused (the database
    // then still borrows the matrix of the previous update).
    int updateContextDatabase(const std::vector<float>& features, const std::string& label);
    void extractAdditionalInfo();

private:
    // Resizes and normalises the frame into the model input: 0, or the
    // engine's input code (-112 TensorFlow Lite, -212 MNN) when the frame
    // cannot be prepared or set (a frame with fewer channels than the input,
    // normalisation lists shorter than the channels).
    int prepareInput(const VTMat& frame);
    // The engine's input and output descriptors into the context.
    void recordModelInfo();

    // The deciphered model bytes are declared before the engine built from
    // them, so that the engine is destroyed first and never outlives them.
    std::unique_ptr<VTFileUtil> modelFile_;
    VTMat inputImage_;
    std::unique_ptr<VTEngineAbstract> engine_;
    std::shared_ptr<AdditionalInfo> additionalInfo_;
    VTContext ctx_;
    VTPostChain chain_;
    std::mutex mutex_;
    int engineType_ = 0;
    // Rows of the configured database (-1 until the first enrolment).
    int configuredRows_ = -1;
};

}  // namespace Vantrel
