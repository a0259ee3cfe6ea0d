// libFuzzer target: arbitrary bytes through model creation, interpreter
// creation (all model checks), tensor allocation and one invocation.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tensorflow/lite/c/c_api.h"

namespace {
void quiet(void*, const char*, va_list) {}

// Inputs and outputs above this size are not run: such models only make
// the fuzzer slow, the checks that matter happen before invoking.
constexpr size_t kMaxRunBytes = size_t(4) << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TfLiteModel* model = TfLiteModelCreate(data, size);
    if (!model) return 0;
    TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetErrorReporter(options, quiet, nullptr);
    TfLiteInterpreterOptionsSetNumThreads(options, 1);
    TfLiteInterpreter* it = TfLiteInterpreterCreate(model, options);
    if (it && TfLiteInterpreterAllocateTensors(it) == kTfLiteOk) {
        bool small = true;
        for (int32_t i = 0; i < TfLiteInterpreterGetInputTensorCount(it); ++i) {
            TfLiteTensor* t = TfLiteInterpreterGetInputTensor(it, i);
            if (TfLiteTensorByteSize(t) > kMaxRunBytes) small = false;
            else if (void* p = TfLiteTensorData(t))
                for (size_t k = 0; k < TfLiteTensorByteSize(t); ++k) static_cast<uint8_t*>(p)[k] = (uint8_t)(k * 37 + i);
        }
        for (int32_t i = 0; i < TfLiteInterpreterGetOutputTensorCount(it); ++i)
            if (TfLiteTensorByteSize(TfLiteInterpreterGetOutputTensor(it, i)) > kMaxRunBytes) small = false;
        if (small) TfLiteInterpreterInvoke(it);
    }
    TfLiteInterpreterDelete(it);
    TfLiteInterpreterOptionsDelete(options);
    TfLiteModelDelete(model);
    return 0;
}
