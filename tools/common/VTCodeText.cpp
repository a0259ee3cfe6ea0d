#include "VTCodeText.h"

#include "VTBusiness/VTFrameIntake.h"
#include "VTBusinessImpl/VTBusinessCodes.h"
#include "VTConfigManager/VTConfigCodes.h"
#include "VTEngine/VTEngineCodes.h"
#include "VTTechniques/VTTaskCodes.h"
#include "VantrelConf_generated.h"

namespace vttools {

using namespace Vantrel;

const std::vector<CodeText>& codeTable() {
    static const std::vector<CodeText> table = {
        {kEngineOk, "all", "success"},
        {kBusinessNotReady, "business, model task",
         "not ready: the business or model task never finished loading, or a secondary model failed to load"},
        {kConfigUnreadable, "configuration", "the configuration file is missing or unreadable"},
        {kConfigRejected, "configuration",
         "the configuration is rejected: it fails verification, has no model task with the ordinal, a "
         "preprocessing section that cannot be used or no sub-business list"},
        {kTaskSettingsEmpty, "model task", "the model task's business name, directory or model name is empty"},
        {kBusinessConfigError, "business",
         "a business setting cannot be used (similarity block list, recogniser input shape), or a business is "
         "missing at run time"},
        {kTaskInputNotImage, "model task",
         "the model's first input is not an image, or its outputs do not fit the technique"},
        {kBusinessBadSettings, "business", "business settings out of range (human pose settings below 1)"},
        {kTaskDataMismatch, "model task", "the labels or the feature length do not fit the model's outputs"},
        {kBusinessCountMismatch, "business", "a keypoint or landmark count does not fit the model"},
        {kTaskNoEngine, "model task", "no engine"},
        {kMultitaskEmpty, "multitask", "a multitask object built from an empty list or a null handle"},
        {kBusinessNoModelInput, "business", "a face recognition model without inputs"},
        {kTaskDecryptFailed, "model task",
         "the model file fails its digest check or cannot be deciphered (its md5, secret or size do not match "
         "the file, or the build's chaining value is not the one it was enciphered with)"},
        {kConfigIdentifier, "configuration", "the configuration file's identifier is not \"VT02\""},
        {kIntakeBadBitmap, "frame intake", "a null or unreadable bitmap"},
        {kBusinessEmptyImage, "business", "an empty image where one is needed (fingerprint)"},
        {kIntakeTooLarge, "frame intake", "a frame larger than 16777216 pixels"},
        {kIntakeUnsupported, "frame intake", "an unsupported frame format, or a raw frame shorter than its size"},
        {kBusinessBadFrame, "business", "a frame the business cannot use (QR frame too small or too narrow)"},
        {kIntakeException, "frame intake", "the bitmap conversion failed"},
        {kBusinessStepFailed, "business", "a step on the frame failed (gray conversion, fingerprint)"},
        {kBusinessMissingItems, "business", "a model task the business needs produced no items, or inconsistent ones"},
        {kBusinessDetectionCount, "business", "the number of detections differs from \"need_objects_num\""},
        {kBusinessNoDetections, "business", "the three-model face business found no detection list"},
        {kTFLiteNoModel, "TensorFlow Lite engine", "no model file or model bytes (is the model file there?)"},
        {kTFLiteModelFailed, "TensorFlow Lite engine", "the model cannot be read (not a .tflite model?)"},
        {kTFLiteNoInterpreter, "TensorFlow Lite engine",
         "the runtime makes no interpreter of the model (it is cut short, damaged, deciphered with another key, or "
         "holds an operator the runtime does not have), or none when running"},
        {kTFLiteAllocateFailed, "TensorFlow Lite engine", "the model's tensors cannot be allocated"},
        {kTFLiteException, "TensorFlow Lite engine", "the runtime failed while loading"},
        {kTFLiteInputError, "TensorFlow Lite engine", "the input does not fit the model's input"},
        {kTFLiteInvokeFailed, "TensorFlow Lite engine", "the model run failed"},
        {kMNNNoModel, "MNN engine", "no model file or model bytes (is the model file there?)"},
        {kMNNNoSession, "MNN engine", "no interpreter or session (the model cannot be read or run), or none when running"},
        {kMNNException, "MNN engine", "the runtime failed while loading"},
        {kMNNInputError, "MNN engine", "the input cannot be set"},
        {kMNNInvokeFailed, "MNN engine", "the model run failed"},
    };
    return table;
}

std::string codeMeaning(int code) {
    std::string out;
    for (const auto& c : codeTable())
        if (c.code == code) out += (out.empty() ? "" : "; or ") + std::string(c.meaning);
    return out;
}

std::string loadFailureText(int code, bool built) {
    if (!built && code >= 0) {
        const char* name =
            code <= 127 ? conf_::EnumNameBusinessFactorySign((conf_::BusinessFactorySign)code) : "";
        std::string sign = name && *name ? std::string(name) + " (" + std::to_string(code) + ")" : std::to_string(code);
        return "the configuration's business sign " + sign + " has no implementation";
    }
    // Before a business is built only the configuration file is read.
    if (!built && code == kConfigRejected)
        return "the configuration file fails verification (not a configuration of this schema?)";
    std::string meaning = codeMeaning(code);
    return meaning.empty() ? "a code the library does not document" : meaning;
}

}  // namespace vttools
