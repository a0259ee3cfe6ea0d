#include "VTCodeText.h"

#include "VantrelConf_generated.h"

namespace vttools {

std::string codeMeaning(int code) {
    switch (code) {
        case 0: return "success";
        case 1: return "not ready: the business or model task never finished loading (or a secondary model failed to load)";
        case -1: return "the configuration file is missing or unreadable";
        case -2:
            return "the configuration is rejected: it fails verification, has no model task with the ordinal, an "
                   "invalid preprocessing section or empty model settings (or a business setting cannot be used)";
        case -3: return "the model's input is not an image, or its outputs do not fit the technique";
        case -4: return "the labels or the feature length do not fit the model's outputs, or a keypoint count is wrong";
        case -5: return "no engine, a multitask object without businesses, or a face model without inputs";
        case -6:
            return "the model file fails its digest check or cannot be deciphered (md5, secret, size or the build's "
                   "chaining value do not match the file)";
        case -8: return "the configuration file's identifier is not \"VT02\"";
        case -12: return "the frame (bitmap) is missing or empty";
        case -13: return "the frame is larger than 16777216 pixels";
        case -14: return "the frame format is not supported, or the frame is too small or too narrow for the business";
        case -15: return "a conversion or computation step on the frame failed";
        case -16: return "a model task the business needs produced no items, or inconsistent ones";
        case -17: return "the number of detections differs from \"need_objects_num\"";
        case -114: return "the face business found no detection list";
        case -101: return "TensorFlow Lite engine: no model file or model bytes (is the model file there?)";
        case -102: return "TensorFlow Lite engine: the model cannot be read (not a valid .tflite model?)";
        case -103: return "TensorFlow Lite engine: no interpreter (an operator the runtime lacks?)";
        case -104: return "TensorFlow Lite engine: the tensors cannot be allocated";
        case -105: return "TensorFlow Lite engine: the runtime failed while loading";
        case -112: return "TensorFlow Lite engine: the input does not fit the model's input";
        case -113: return "TensorFlow Lite engine: the model run failed";
        case -201: return "MNN engine: no model file or model bytes (is the model file there?)";
        case -203: return "MNN engine: no interpreter or session (the model cannot be read or run)";
        case -205: return "MNN engine: the runtime failed while loading";
        case -212: return "MNN engine: the input cannot be set";
        case -213: return "MNN engine: the model run failed";
        default: break;
    }
    if (code <= -101 && code >= -113) return "TensorFlow Lite engine failure";
    if (code <= -201 && code >= -213) return "MNN engine failure";
    return "";
}

std::string loadFailureText(int code, bool built) {
    if (!built && code >= 0) {
        const char* name = code <= 127 ? Vantrel::conf_::EnumNameBusinessFactorySign(
                                             (Vantrel::conf_::BusinessFactorySign)code)
                                       : "";
        std::string sign = name && *name ? std::string(name) + " (" + std::to_string(code) + ")" : std::to_string(code);
        return "the configuration's business sign " + sign + " has no implementation";
    }
    if (!built && code == -2) return "the configuration file fails verification (not a configuration of this schema)";
    std::string meaning = codeMeaning(code);
    return meaning.empty() ? "an unknown code" : meaning;
}

}  // namespace vttools
