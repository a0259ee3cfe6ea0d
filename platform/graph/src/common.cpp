/*
 * Sends error messages to a caller's function or to the log and standard error, manages
 * zero-filled aligned memory, and does the checked size arithmetic for tensors. Buffers come from
 * the heap when small and from their own mapping when large; the mapped length recorded at
 * allocation decides how a block is later grown and released. Byte sizes are built from the
 * element count and the element size, and each step can refuse.
 */
#include "vtgraph/common.h"

#include <android/log.h>

#include <cstdio>
#include <cstring>

#include <sys/mman.h>

namespace vtgraph {

void Reporter::vreport(const char* format, va_list args) const {
    if (fn_) {
        fn_(user_, format, args);
        return;
    }
    // The arguments are formatted twice, for the log and for standard error, so the first use gets
    // a copy.
    va_list copy;
    va_copy(copy, args);
    __android_log_vprint(ANDROID_LOG_ERROR, tag_, format, copy);
    va_end(copy);
    std::fputs(tag_, stderr);
    std::fputs(": ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void Reporter::report(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMapAtLeast = size_t(4) << 20;
}  // namespace

bool AlignedBuffer::allocate(size_t bytes) {
    reset();
    size_t total;
    if (bytes > kMaxTotalBytes || !addOk(bytes, kBufferSlack, &total)) return false;
    total = alignUp(total, kBufferAlign);
    // Example: 5 MiB plus slack rounds up to len = 6 MiB; 8 MiB are mapped, so an aligned 6 MiB
    // stretch must lie inside, and the ends around it are unmapped.
    if (total >= kMapAtLeast) {
        // Map a huge page more than needed and keep the aligned middle.
        const size_t len = alignUp(total, kHugePage);
        void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
            const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
            if (aligned > start) munmap(raw, aligned - start);
            const uintptr_t end = aligned + len, rawEnd = start + len + kHugePage;
            if (rawEnd > end) munmap(reinterpret_cast<void*>(end), rawEnd - end);
            ptr_ = reinterpret_cast<uint8_t*>(aligned);
            size_ = bytes;
            mapped_ = len;
            return true;
        }
    }
    // Small blocks, and large ones whose mapping failed. aligned_alloc wants a multiple of the
    // alignment, which total is; heap memory is not zeroed, hence the memset.
    void* p = std::aligned_alloc(kBufferAlign, total);
    if (!p) return false;
    std::memset(p, 0, total);
    ptr_ = static_cast<uint8_t*>(p);
    size_ = bytes;
    return true;
}

bool AlignedBuffer::grow(size_t bytes) {
    if (bytes <= size_) return true;
    size_t total;
    if (bytes > kMaxTotalBytes || !addOk(bytes, kBufferSlack, &total)) return false;
    if (mapped_) {
        // The pages already in use stay; only the new end is fresh (zero).
        const size_t len = alignUp(total, kHugePage);
        // The block may move, so addresses taken from data() before a grow must be fetched again.
        void* p = mremap(ptr_, mapped_, len, MREMAP_MAYMOVE);
        if (p != MAP_FAILED) {
            ptr_ = static_cast<uint8_t*>(p);
            mapped_ = len;
            size_ = bytes;
            return true;
        }
    }
    // The old block is released only after the copy, so both exist for a moment; on failure the
    // old one stays intact.
    AlignedBuffer bigger;
    if (!bigger.allocate(bytes)) return false;
    if (size_) std::memcpy(bigger.ptr_, ptr_, size_);
    *this = std::move(bigger);
    return true;
}

void AlignedBuffer::reset() {
    if (mapped_)
        munmap(ptr_, mapped_);
    else
        std::free(ptr_);
    ptr_ = nullptr;
    size_ = mapped_ = 0;
}

size_t typeSize(DataType t) {
    switch (t) {
        case kFloat32:
        case kInt32:
            return 4;
        case kUInt8:
        case kInt8:
        case kBool:
            return 1;
        case kInt64:
            return 8;
        case kInt16:
        case kFloat16:
            return 2;
        // Size 0 makes byteSize() refuse the type.
        default:
            return 0;
    }
}

const char* typeName(DataType t) {
    switch (t) {
        case kNoType: return "NOTYPE";
        case kFloat32: return "FLOAT32";
        case kInt32: return "INT32";
        case kUInt8: return "UINT8";
        case kInt64: return "INT64";
        case kString: return "STRING";
        case kBool: return "BOOL";
        case kInt16: return "INT16";
        case kComplex64: return "COMPLEX64";
        case kInt8: return "INT8";
        case kFloat16: return "FLOAT16";
    }
    return "UNKNOWN";
}

bool elementCount(const Shape& s, size_t* count) {
    size_t n = 1;
    for (int d : s) {
        // An empty shape counts as one element (a scalar); a zero dimension gives 0 and is
        // accepted.
        if (d < 0 || !mulOk(n, (size_t)d, &n)) return false;
    }
    *count = n;
    return true;
}

bool byteSize(const Shape& s, DataType t, size_t* bytes) {
    size_t n;
    if (!elementCount(s, &n)) return false;
    size_t es = typeSize(t);
    if (es == 0 || !mulOk(n, es, bytes)) return false;
    // The limit itself is allowed: FLOAT32 [1,1024,1024,128] is exactly 512 MiB and passes.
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

}  // namespace vtgraph
