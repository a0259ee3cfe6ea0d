/* C interface of the host model runtime for .tflite files.
 *
 * The library's TensorFlow Lite engine is written against this interface. On
 * the device the platform library provides it; on the host this runtime does:
 * it reads the model bytes in place, checks them, plans the tensor memory and
 * runs the operators on the CPU with the requested number of threads.
 *
 * Every function tolerates null handles (it then does nothing or returns null,
 * zero or kTfLiteError) and no function throws.
 */
#ifndef VANTREL_TFLITE_C_API_H
#define VANTREL_TFLITE_C_API_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TfLiteStatus {
    kTfLiteOk = 0,
    kTfLiteError = 1,
} TfLiteStatus;

/* Element types. The numbers are fixed: callers store and compare them. */
typedef enum TfLiteType {
    kTfLiteNoType = 0,
    kTfLiteFloat32 = 1,
    kTfLiteInt32 = 2,
    kTfLiteUInt8 = 3,
    kTfLiteInt64 = 4,
    kTfLiteString = 5,
    kTfLiteBool = 6,
    kTfLiteInt16 = 7,
    kTfLiteComplex64 = 8,
    kTfLiteInt8 = 9,
    kTfLiteFloat16 = 10,
} TfLiteType;

/* A length-prefixed list of ints (a tensor's shape). */
typedef struct TfLiteIntArray {
    int size;
#if defined(__cplusplus) && defined(__GNUC__)
    int data[];
#elif defined(__cplusplus)
    int data[1];
#else
    int data[];
#endif
} TfLiteIntArray;

/* Per-tensor affine quantisation: real = scale * (q - zero_point). For a
 * tensor with per-channel scales these hold the first channel's values. */
typedef struct TfLiteQuantizationParams {
    float scale;
    int32_t zero_point;
} TfLiteQuantizationParams;

typedef union TfLitePtrUnion {
    int32_t* i32;
    int64_t* i64;
    float* f;
    uint8_t* uint8;
    int8_t* int8;
    int16_t* i16;
    char* raw;
    const char* raw_const;
    void* data;
} TfLitePtrUnion;

/* A tensor as the interpreter exposes it. The fields are read directly; they
 * stay valid until the interpreter is deleted or its tensors are allocated
 * again. `data` is null until the tensors have been allocated. */
typedef struct TfLiteTensor {
    TfLiteType type;
    TfLitePtrUnion data;
    TfLiteIntArray* dims;
    TfLiteQuantizationParams params;
    size_t bytes;
    const char* name;
} TfLiteTensor;

typedef struct TfLiteModel TfLiteModel;
typedef struct TfLiteInterpreterOptions TfLiteInterpreterOptions;
typedef struct TfLiteInterpreter TfLiteInterpreter;

/* Version text of the runtime. */
const char* TfLiteVersion(void);

/* A model over `model_size` bytes that stay owned by the caller; they must
 * stay alive and unchanged while the model or any interpreter built from it
 * exists. Null when the pointer is null or the size is zero. The bytes are
 * checked when an interpreter is created. */
TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size);
/* A model read from a file (the model keeps its own copy). Null when the file
 * cannot be read or is empty. */
/* A model may be deleted once its interpreters are created; they keep what
 * they need of it. */
TfLiteModel* TfLiteModelCreateFromFile(const char* model_path);
void TfLiteModelDelete(TfLiteModel* model);

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void);
void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options);
/* Threads used inside one Invoke; values below 1 mean 1. */
void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, int32_t num_threads);
/* Receives the runtime's error messages instead of the log (null restores
 * the log). */
void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options,
                                              void (*reporter)(void* user_data, const char* format, va_list args),
                                              void* user_data);

/* Checks the model (structure, indices, sizes, graph, operators and types)
 * and builds an interpreter for its first subgraph. Null, after one error
 * message naming the problem, when the model is refused. The options may be
 * null and may be deleted afterwards. */
TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model, const TfLiteInterpreterOptions* options);
void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter);

int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter);
TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter, int32_t input_index);
int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter);
const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter, int32_t output_index);

/* Computes every tensor's shape from the inputs, plans and allocates the
 * tensor memory and prepares the operators. */
TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter);
/* Runs the model once on the current input data. */
TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter);

/* Tensor accessors (null-safe). */
TfLiteType TfLiteTensorType(const TfLiteTensor* tensor);
int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor);
int32_t TfLiteTensorDim(const TfLiteTensor* tensor, int32_t dim_index);
size_t TfLiteTensorByteSize(const TfLiteTensor* tensor);
void* TfLiteTensorData(const TfLiteTensor* tensor);
const char* TfLiteTensorName(const TfLiteTensor* tensor);
TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* tensor);
/* Copies exactly the tensor's byte size; kTfLiteError when the sizes differ
 * or the tensor has no data. */
TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data, size_t input_data_size);
TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* output_tensor, void* output_data, size_t output_data_size);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_TFLITE_C_API_H */
