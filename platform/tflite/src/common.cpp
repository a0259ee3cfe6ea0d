/*
 * Supplies the error reporting, aligned memory and shape arithmetic that the runtime builds on.
 * Sizes are computed with checked operations that return false instead of wrapping, so callers
 * must test the result before using the output value.
 */
#include "common.h"

#include <android/log.h>

#include <cstdio>
#include <cstring>

namespace vtlite {

void Reporter::vreport(const char* format, va_list args) const {
    if (fn_) {
        fn_(user_, format, args);
        return;
    }
    va_list copy;
    // The arguments are printed twice and a va_list cannot be reused once consumed, so the Android
    // log gets a copy.
    va_copy(copy, args);
    __android_log_vprint(ANDROID_LOG_ERROR, "tflite", format, copy);
    va_end(copy);
    std::fputs("tflite: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void Reporter::report(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

bool AlignedBuffer::allocate(size_t bytes) {
    reset();
    size_t total;
    if (bytes > kMaxTotalBytes || !addOk(bytes, kBufferSlack, &total)) return false;
    // aligned_alloc expects a size that is a multiple of the alignment. The slack is zeroed along
    // with the rest but is not included in size_.
    total = alignUp(total, kBufferAlign);
    void* p = std::aligned_alloc(kBufferAlign, total);
    if (!p) return false;
    std::memset(p, 0, total);
    ptr_ = static_cast<uint8_t*>(p);
    size_ = bytes;
    return true;
}

// Returns 0 for types without a size here, such as strings, which makes byteSize refuse them.
size_t typeSize(TfLiteType t) {
    switch (t) {
        case kTfLiteFloat32:
        case kTfLiteInt32:
            return 4;
        case kTfLiteUInt8:
        case kTfLiteInt8:
        case kTfLiteBool:
            return 1;
        case kTfLiteInt64:
            return 8;
        case kTfLiteInt16:
        case kTfLiteFloat16:
            return 2;
        default:
            return 0;
    }
}

const char* typeName(TfLiteType t) {
    switch (t) {
        case kTfLiteNoType: return "NOTYPE";
        case kTfLiteFloat32: return "FLOAT32";
        case kTfLiteInt32: return "INT32";
        case kTfLiteUInt8: return "UINT8";
        case kTfLiteInt64: return "INT64";
        case kTfLiteString: return "STRING";
        case kTfLiteBool: return "BOOL";
        case kTfLiteInt16: return "INT16";
        case kTfLiteComplex64: return "COMPLEX64";
        case kTfLiteInt8: return "INT8";
        case kTfLiteFloat16: return "FLOAT16";
    }
    // Reached by numbers outside the enum.
    return "UNKNOWN";
}

// {2,3,4} gives 24, an empty shape 1, and a zero dimension 0; a negative one is refused. *count is
// written only on success.
bool elementCount(const Shape& s, size_t* count) {
    size_t n = 1;
    for (int d : s) {
        if (d < 0 || !mulOk(n, (size_t)d, &n)) return false;
    }
    *count = n;
    return true;
}

bool byteSize(const Shape& s, TfLiteType t, size_t* bytes) {
    size_t n;
    if (!elementCount(s, &n)) return false;
    size_t es = typeSize(t);
    if (es == 0 || !mulOk(n, es, bytes)) return false;
    // *bytes is already set when this limit fails, so only the return value tells whether it may
    // be used.
    return *bytes <= kMaxTensorBytes;
}

std::string shapeText(const Shape& s) {
    std::string r = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) r += ",";
        r += std::to_string(s[i]);
    }
    return r + "]";
}

}  // namespace vtlite
