// The C interface over the interpreter. No exception leaves these functions.
#include "tensorflow/lite/c/c_api.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "interpreter.h"

namespace {
// The bytes a model reads: the caller's, or a copy the model owns (file
// contents, or an aligned copy of misaligned bytes). Interpreters share it,
// so a model may be deleted while its interpreters live on.
struct ModelBytes {
    // Points either at the caller's memory or into `copy`; readers use this pointer and need not
    // know which.
    const uint8_t* data = nullptr;
    size_t size = 0;
    vtlite::AlignedBuffer copy;
};
}  // namespace

// Holds one share of the bytes; each interpreter created from the model takes another.
struct TfLiteModel {
    std::shared_ptr<ModelBytes> bytes;
};

struct TfLiteInterpreterOptions {
    vtlite::Options options;
};

// Members are destroyed in reverse order, so impl goes before the bytes it was created over. Keep
// bytes declared first.
struct TfLiteInterpreter {
    std::shared_ptr<ModelBytes> bytes;
    std::unique_ptr<vtlite::Interpreter> impl;
};

namespace {
// Runs f and turns any exception into onError, since C callers cannot catch one. R is given
// explicitly where the error value is nullptr, whose own type is not the wanted pointer type.
template <typename R, typename F>
R guarded(R onError, F&& f) {
    try {
        return f();
    } catch (...) {
        return onError;
    }
}
}  // namespace

extern "C" {

const char* TfLiteVersion(void) { return "2.0.0-vantrel-host"; }

TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size) {
    return guarded<TfLiteModel*>(nullptr, [&]() -> TfLiteModel* {
        if (!model_data || model_size == 0) return nullptr;
        auto b = std::make_shared<ModelBytes>();
        // An address that is a multiple of 16 is used in place, without copying; one ending in
        // hexadecimal 8, for example, leads to a copy.
        if (reinterpret_cast<uintptr_t>(model_data) % 16 != 0) {
            // Element reads from the model need natural alignment.
            if (!b->copy.allocate(model_size)) return nullptr;
            std::memcpy(b->copy.data(), model_data, model_size);
            b->data = b->copy.data();
        } else {
            b->data = static_cast<const uint8_t*>(model_data);
        }
        b->size = model_size;
        // If this allocation throws, the shared_ptr frees the bytes and guarded returns null.
        TfLiteModel* m = new TfLiteModel();
        m->bytes = std::move(b);
        return m;
    });
}

TfLiteModel* TfLiteModelCreateFromFile(const char* model_path) {
    return guarded<TfLiteModel*>(nullptr, [&]() -> TfLiteModel* {
        if (!model_path || !*model_path) return nullptr;
        FILE* f = std::fopen(model_path, "rb");
        if (!f) return nullptr;
        auto b = std::make_shared<ModelBytes>();
        // The size is found by seeking to the end, and the position must return to the start
        // before reading. The && chain stops at the first failure: an empty file, a failed ftell
        // (-1), a refused allocation or a short read all end in null.
        bool ok = std::fseek(f, 0, SEEK_END) == 0;
        long len = ok ? std::ftell(f) : -1;
        ok = ok && len > 0 && std::fseek(f, 0, SEEK_SET) == 0 && b->copy.allocate((size_t)len) &&
             std::fread(b->copy.data(), 1, (size_t)len, f) == (size_t)len;
        std::fclose(f);
        if (!ok) return nullptr;
        b->data = b->copy.data();
        b->size = (size_t)len;
        TfLiteModel* m = new TfLiteModel();
        m->bytes = std::move(b);
        return m;
    });
}

// Gives up only the model's share of the bytes; interpreters still holding theirs keep them alive.
// Deleting null does nothing.
void TfLiteModelDelete(TfLiteModel* model) { delete model; }

// Uses nothrow new in place of guarded, so running out of memory yields null.
TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void) { return new (std::nothrow) TfLiteInterpreterOptions(); }

void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) { delete options; }

void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, int32_t num_threads) {
    // Only the lower bound is applied here: 0 and -3 both become 1, while 64 is stored as 64.
    if (options) options->options.threads = num_threads < 1 ? 1 : num_threads;
}

void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options,
                                              void (*reporter)(void* user_data, const char* format, va_list args),
                                              void* user_data) {
    if (options) options->options.reporter = vtlite::Reporter(reporter, user_data);
}

TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model, const TfLiteInterpreterOptions* options) {
    return guarded<TfLiteInterpreter*>(nullptr, [&]() -> TfLiteInterpreter* {
        // Works on a copy, so the caller's options can be deleted afterwards, and there is a
        // reporter for the "no model" message even when options is null.
        vtlite::Options opts = options ? options->options : vtlite::Options();
        if (!model || !model->bytes) {
            opts.reporter.report("no model");
            return nullptr;
        }
        std::unique_ptr<vtlite::Interpreter> impl =
            vtlite::Interpreter::create(model->bytes->data, model->bytes->size, opts);
        // No message is added here; the refusal has only to be passed on as null.
        if (!impl) return nullptr;
        TfLiteInterpreter* it = new TfLiteInterpreter();
        // create received a plain pointer into these bytes, so this share is what lets the model
        // be deleted first.
        it->bytes = model->bytes;
        it->impl = std::move(impl);
        return it;
    });
}

void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) { delete interpreter; }

int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter) {
    // impl needs no null check, because TfLiteInterpreterCreate returns an interpreter only once
    // impl is set.
    return interpreter ? (int32_t)interpreter->impl->inputs.size() : 0;
}

// input_index is a position in the input list, and the list holds tensor numbers: with inputs
// {7,2}, index 1 returns tensor 2. The negative test must come before the cast to size_t, which
// would turn -1 into a huge value.
TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter, int32_t input_index) {
    if (!interpreter || input_index < 0 || (size_t)input_index >= interpreter->impl->inputs.size()) return nullptr;
    return interpreter->impl->publicTensor(interpreter->impl->inputs[input_index]);
}

int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter) {
    return interpreter ? (int32_t)interpreter->impl->outputs.size() : 0;
}

// Looks up a tensor number as for inputs, but returns it const, so callers read results without
// writing to the tensor.
const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter, int32_t output_index) {
    if (!interpreter || output_index < 0 || (size_t)output_index >= interpreter->impl->outputs.size()) return nullptr;
    return interpreter->impl->publicTensor(interpreter->impl->outputs[output_index]);
}

TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter) {
    if (!interpreter) return kTfLiteError;
    // A false result and an exception, such as a failed allocation, both reach the caller as
    // kTfLiteError.
    return guarded<TfLiteStatus>(kTfLiteError, [&] { return interpreter->impl->allocateTensors() ? kTfLiteOk : kTfLiteError; });
}

// The null check stays outside guarded, because a null dereference is not a C++ exception and
// would not be caught.
TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
    if (!interpreter) return kTfLiteError;
    return guarded<TfLiteStatus>(kTfLiteError, [&] { return interpreter->impl->invoke() ? kTfLiteOk : kTfLiteError; });
}

TfLiteType TfLiteTensorType(const TfLiteTensor* tensor) { return tensor ? tensor->type : kTfLiteNoType; }

int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor) { return tensor && tensor->dims ? tensor->dims->size : 0; }

// Valid indices run from 0 to size-1; anything else, including a negative index, gives 0 and does
// not count from the end.
int32_t TfLiteTensorDim(const TfLiteTensor* tensor, int32_t dim_index) {
    if (!tensor || !tensor->dims || dim_index < 0 || dim_index >= tensor->dims->size) return 0;
    return tensor->dims->data[dim_index];
}

size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) { return tensor ? tensor->bytes : 0; }

// Null can mean either a null tensor or one whose memory has not been allocated yet.
void* TfLiteTensorData(const TfLiteTensor* tensor) { return tensor ? tensor->data.data : nullptr; }

const char* TfLiteTensorName(const TfLiteTensor* tensor) { return tensor ? tensor->name : nullptr; }

TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* tensor) {
    if (!tensor) return TfLiteQuantizationParams{0.0f, 0};
    return tensor->params;
}

// Sizes are in bytes and must match exactly: a tensor of four floats accepts 16, not 4 and not 32.
// On error nothing is written.
TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data, size_t input_data_size) {
    if (!tensor || !tensor->data.data || !input_data || input_data_size != tensor->bytes) return kTfLiteError;
    std::memcpy(tensor->data.data, input_data, input_data_size);
    return kTfLiteOk;
}

// The same exact-size rule protects the caller's buffer: a larger one is refused too, rather than
// partly filled.
TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* output_tensor, void* output_data, size_t output_data_size) {
    if (!output_tensor || !output_tensor->data.data || !output_data || output_data_size != output_tensor->bytes)
        return kTfLiteError;
    std::memcpy(output_data, output_tensor->data.data, output_data_size);
    return kTfLiteOk;
}

}  // extern "C"
