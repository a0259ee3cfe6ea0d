// Shared helpers of the graph executor: element types, error reporting,
// aligned storage and overflow-checked shape arithmetic.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace vtgraph {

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

// Element types. The numbers are those of the TensorFlow Lite C interface,
// so that front-end can hand them out unchanged.
enum DataType : int {
    kNoType = 0,
    kFloat32 = 1,
    kInt32 = 2,
    kUInt8 = 3,
    kInt64 = 4,
    kString = 5,
    kBool = 6,
    kInt16 = 7,
    kComplex64 = 8,
    kInt8 = 9,
    kFloat16 = 10,
};

// Where error messages go: a caller-supplied reporter, or the log under the
// front-end's tag (and standard error).
class Reporter {
public:
    using Fn = void (*)(void* user, const char* format, va_list args);
    Reporter() = default;
    explicit Reporter(const char* tag) : tag_(tag) {}
    Reporter(Fn fn, void* user, const char* tag = "graph") : fn_(fn), user_(user), tag_(tag) {}
    void report(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void vreport(const char* format, va_list args) const;
    // The log tag used when no reporter function is set.
    void setTag(const char* tag) { tag_ = tag; }
    bool custom() const { return fn_ != nullptr; }

private:
    Fn fn_ = nullptr;
    void* user_ = nullptr;
    const char* tag_ = "graph";
};

// Zero-filled, 64-byte aligned heap block with slack after the end. Large
// blocks are mapped directly (fresh mappings are zero already, so nothing
// is written until the memory is used) and can grow in place.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    ~AlignedBuffer() { reset(); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& o) noexcept : ptr_(o.ptr_), size_(o.size_), mapped_(o.mapped_) {
        o.ptr_ = nullptr;
        o.size_ = o.mapped_ = 0;
    }
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = o.ptr_;
            size_ = o.size_;
            mapped_ = o.mapped_;
            o.ptr_ = nullptr;
            o.size_ = o.mapped_ = 0;
        }
        return *this;
    }
    // False when the size is over the limit or the allocation failed.
    bool allocate(size_t bytes);
    // At least `bytes`, keeping the content up to the old size where the
    // block can be extended (a large block keeps its resident pages); a new
    // block otherwise. False when the allocation failed.
    bool grow(size_t bytes);
    void reset();
    uint8_t* data() const { return ptr_; }
    size_t size() const { return size_; }

private:
    uint8_t* ptr_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // length of the mapping, 0 for heap blocks
};

// Bytes per element; 0 for types the runtime does not hold.
size_t typeSize(DataType t);
const char* typeName(DataType t);

// Product of the dimensions; false on a negative dimension or overflow.
bool elementCount(const Shape& s, size_t* count);
// Element count times element size, within kMaxTensorBytes.
bool byteSize(const Shape& s, DataType t, size_t* bytes);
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

}  // namespace vtgraph
