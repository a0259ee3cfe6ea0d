// Result codes of the inference engines (0 is success): TensorFlow Lite in
// -101..-113, MNN in -201..-213. A new engine code is added here.
#pragma once

namespace Vantrel {

constexpr int kEngineOk = 0;

// TensorFlow Lite engine.
constexpr int kTFLiteNoModel = -101;         // no model file name or no model bytes
constexpr int kTFLiteModelFailed = -102;     // the model could not be created from the file or bytes
constexpr int kTFLiteNoInterpreter = -103;   // interpreter not created, or none when running
constexpr int kTFLiteAllocateFailed = -104;  // tensors could not be allocated
constexpr int kTFLiteException = -105;       // an exception escaped the runtime while loading
constexpr int kTFLiteInputError = -112;      // input index out of range, or an input of another shape or type
constexpr int kTFLiteInvokeFailed = -113;    // invocation failed

// MNN engine.
constexpr int kMNNNoModel = -201;       // no model file name or no model bytes
constexpr int kMNNNoSession = -203;     // interpreter or session not created, or none when running
constexpr int kMNNException = -205;     // an exception escaped the runtime while loading
constexpr int kMNNInputError = -212;    // the input could not be set
constexpr int kMNNInvokeFailed = -213;  // invocation failed

}  // namespace Vantrel
