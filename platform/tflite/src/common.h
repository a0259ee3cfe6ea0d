// Shared helpers of the model runtime: error reporting, aligned storage,
// element sizes and overflow-checked shape arithmetic.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tensorflow/lite/c/c_api.h"

namespace vtlite {

// Largest single tensor and largest total of runtime-owned memory accepted;
// anything above is refused rather than attempted.
constexpr size_t kMaxTensorBytes = size_t(512) << 20;
constexpr size_t kMaxTotalBytes = size_t(1) << 30;
constexpr int kMaxRank = 6;
// Alignment of every runtime-owned buffer, and slack after each one (vector
// kernels may read a few bytes past the end of their inputs).
constexpr size_t kBufferAlign = 64;
constexpr size_t kBufferSlack = 64;

using Shape = std::vector<int>;

// Where error messages go: a caller-supplied reporter, or the log.
class Reporter {
public:
    using Fn = void (*)(void* user, const char* format, va_list args);
    Reporter() = default;
    Reporter(Fn fn, void* user) : fn_(fn), user_(user) {}
    void report(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void vreport(const char* format, va_list args) const;

private:
    Fn fn_ = nullptr;
    void* user_ = nullptr;
};

// Zero-filled, 64-byte aligned heap block with slack after the end.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer() { std::free(ptr_); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& o) noexcept : ptr_(o.ptr_), size_(o.size_) {
        o.ptr_ = nullptr;
        o.size_ = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        if (this != &o) {
            std::free(ptr_);
            ptr_ = o.ptr_;
            size_ = o.size_;
            o.ptr_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    // False when the size is over the limit or the allocation failed.
    bool allocate(size_t bytes);
    void reset() {
        std::free(ptr_);
        ptr_ = nullptr;
        size_ = 0;
    }
    uint8_t* data() const { return ptr_; }
    size_t size() const { return size_; }

private:
    uint8_t* ptr_ = nullptr;
    size_t size_ = 0;
};

// Bytes per element; 0 for types the runtime does not hold.
size_t typeSize(TfLiteType t);
const char* typeName(TfLiteType t);

// Product of the dimensions; false on a negative dimension or overflow.
bool elementCount(const Shape& s, size_t* count);
// Element count times element size, within kMaxTensorBytes.
bool byteSize(const Shape& s, TfLiteType t, size_t* bytes);
inline size_t flatSize(const Shape& s) {
    size_t n = 1;
    for (int d : s) n *= (size_t)d;
    return n;
}
std::string shapeText(const Shape& s);

// a * b and a + b on size_t, false on overflow.
inline bool mulOk(size_t a, size_t b, size_t* r) { return !__builtin_mul_overflow(a, b, r); }
inline bool addOk(size_t a, size_t b, size_t* r) { return !__builtin_add_overflow(a, b, r); }

inline size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace vtlite
