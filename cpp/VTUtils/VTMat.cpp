#include "VTUtils/VTMat.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace Vantrel {

namespace {
const int kChannelTable[10] = {0, 1, 0, 3, 4, 0, 1, 0, 3, 4};

int roundedStep(int w, int c, int elemSize) {
    if (elemSize <= 0) return 0;
    long long rowBytes = (long long)w * c * elemSize;
    long long rounded = (rowBytes + 15) & ~15LL;
    if (rounded > std::numeric_limits<int>::max()) return 0;
    return (int)(rounded / elemSize);
}
}  // namespace

int VTMat::elemSizeOf(VTMatType t) {
    if (t <= 0) return 0;
    if (t <= 4) return 1;
    return 4;
}

VDataType VTMat::elemTypeOf(VTMatType t) {
    if (t <= 0) return VT_NoType;
    if (t <= 4) return VT_Uint8;
    if (t <= 9) return VT_Float32;
    return VT_Int;
}

int VTMat::getChannelWithType(VTMatType t) {
    if (t < 0 || t > 9) return 0;
    return kChannelTable[t];
}

VTMatType VTMat::getType(int channels, unsigned elemSize) {
    return elemSize < 2 ? static_cast<VTMatType>(channels) : static_cast<VTMatType>(channels + 5);
}

int VTMat::getElemSize() const { return elemSizeOf(t); }
VDataType VTMat::getElemType() const { return elemTypeOf(t); }

void VTMat::setHeader(int h_, int w_, int c_, int step_, VTMatType t_) {
    h = h_;
    w = w_;
    c = c_;
    step = step_;
    t = t_;
    elemType = elemTypeOf(t_);
    elemSize = elemSizeOf(t_);
}

VTMat::VTMat() : h(0), w(0), c(0), step(0), t(VT_MatNone), elemType(VT_NoType), elemSize(0), data(nullptr) {}

VTMat::VTMat(int h_, int w_, VTMatType t_, bool alloc) : VTMat() {
    int ch = getChannelWithType(t_);
    setHeader(h_, w_, ch, roundedStep(w_, ch, elemSizeOf(t_)), t_);
    if (alloc) allocate();
}

VTMat::VTMat(int h_, int w_, int c_, VTMatType t_, bool alloc) : VTMat() {
    setHeader(h_, w_, c_, roundedStep(w_, c_, elemSizeOf(t_)), t_);
    if (alloc) allocate();
}

VTMat::VTMat(int h_, int w_, int c_, int step_, VTMatType t_, bool alloc) : VTMat() {
    setHeader(h_, w_, c_, step_, t_);
    if (alloc) allocate();
}

VTMat::VTMat(int h_, int w_, VTMatType t_, unsigned char* src, bool copy) : VTMat() {
    int ch = getChannelWithType(t_);
    setHeader(h_, w_, ch, w_ * ch, t_);
    if (copy)
        allocate(src);
    else
        data = src;
}

VTMat::~VTMat() {
    release();
    setHeader(0, 0, 0, 0, VT_MatNone);
    buffer.reset();
    bufferBytes_ = 0;
}

size_t VTMat::payloadBytes() const {
    if (h <= 0 || step <= 0 || elemSize <= 0) return 0;
    const unsigned long long elements = (unsigned long long)h * (unsigned long long)step;
    // total() is an int: a payload it cannot count is not representable.
    if (elements > (unsigned long long)std::numeric_limits<int>::max()) return 0;
    // Nor is one the address space cannot hold with its 16 alignment bytes
    // (a float payload above 2 GB on a 32-bit target), which size_t would
    // wrap into a small number.
    const unsigned long long bytes = elements * (unsigned long long)elemSize;
    if (bytes > (unsigned long long)PTRDIFF_MAX - 16) return 0;
    return (size_t)bytes;
}

bool VTMat::unrepresentable() const { return h > 0 && step > 0 && elemSize > 0 && payloadBytes() == 0; }

int VTMat::allocate() {
    release();
    // Codes outside the type table (above 9) are not images: no storage.
    if (t < 0 || t > VT_Float32C4) return -1;
    size_t payload = payloadBytes();
    if (payload == 0) return unrepresentable() ? -1 : 0;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[payload + 16]);
    if (!buf) return -1;
    std::memset(buf.get(), 0, payload + 16);
    uintptr_t addr = reinterpret_cast<uintptr_t>(buf.get());
    data = reinterpret_cast<unsigned char*>((addr + 15) & ~uintptr_t(15));
    buffer = std::move(buf);
    bufferBytes_ = payload + 16;
    return 0;
}

int VTMat::allocate(unsigned char* src) {
    release();
    if (t < 0 || t > VT_Float32C4) return -1;
    size_t payload = payloadBytes();
    if (payload == 0) return unrepresentable() ? -1 : 0;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[payload]);
    if (!buf) return -1;
    if (src)
        std::memcpy(buf.get(), src, payload);
    else
        std::memset(buf.get(), 0, payload);
    data = buf.get();
    buffer = std::move(buf);
    bufferBytes_ = payload;
    return 0;
}

void VTMat::release() {
    if (data == nullptr) return;
    data = nullptr;
    buffer.reset();
    bufferBytes_ = 0;
}

void VTMat::adoptBuffer(std::unique_ptr<unsigned char[]> buf, size_t bytes, unsigned char* aligned) {
    buffer = std::move(buf);
    bufferBytes_ = bytes;
    data = aligned;
}

void VTMat::reset(int h_, int w_, VTMatType t_, bool alloc) {
    int ch = getChannelWithType(t_);
    setHeader(h_, w_, ch, w_ * ch, t_);
    if (alloc) allocate();
}

void VTMat::reset(int h_, int w_, int step_, VTMatType t_, bool alloc) {
    setHeader(h_, w_, getChannelWithType(t_), step_, t_);
    if (alloc) allocate();
}

void VTMat::reset(int h_, int w_, VTMatType t_, unsigned char* src, bool copy) {
    int ch = getChannelWithType(t_);
    setHeader(h_, w_, ch, w_ * ch, t_);
    if (copy) {
        allocate(src);
    } else {
        // The previously owned buffer stays owned until the next release().
        data = src;
    }
}

bool VTMat::empty() const {
    return data == nullptr || total() == 0 || t == VT_MatNone || t < 0 || t > VT_Float32C4;
}

int VTMat::total() const {
    // In 64 bits: a header whose element count does not fit an int counts
    // none (so it is empty) instead of overflowing into some other number.
    const long long n = (long long)h * step;
    return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max() ? (int)n : 0;
}

void cloneVTMat(const VTMat& src, VTMat& dst) {
    if (src.empty()) return;
    if (&src == &dst) return;
    dst.reset(src.h, src.w, src.step, src.t, true);
    size_t bytes = dst.payloadBytes();
    if (dst.data && bytes) std::memcpy(dst.data, src.data, bytes);
}

template <>
void cast<float>(const VTMat& src, VTMat& dst) {
    if (src.empty()) return;
    if (src.elemType == VT_Uint8) {
        dst.reset(src.h, src.w, VTMat::getType(src.c, 4), true);
        if (dst.empty()) return;
        for (int r = 0; r < src.h; ++r) {
            const unsigned char* s = src.getRow<unsigned char>(r);
            float* d = dst.getRow<float>(r);
            for (int i = 0; i < src.w * src.c; ++i) d[i] = (float)s[i];
        }
    } else {
        // A float (or other 4-byte) source: the copy keeps the source's step.
        cloneVTMat(src, dst);
    }
}

template <>
void cast<unsigned char>(const VTMat& src, VTMat& dst) {
    if (src.empty()) return;
    if (src.elemType == VT_Uint8) {
        cloneVTMat(src, dst);
        return;
    }
    dst.reset(src.h, src.w, VTMat::getType(src.c, 1), true);
    if (dst.empty()) return;
    for (int r = 0; r < src.h; ++r) {
        const float* s = src.getRow<float>(r);
        unsigned char* d = dst.getRow<unsigned char>(r);
        for (int i = 0; i < src.w * src.c; ++i) {
            float v = s[i];
            // Truncation to unsigned 32 bits, keeping the low byte; negative
            // values, NaN and values beyond 2^32 give 0.
            uint32_t u = 0;
            if (v >= 1.0f && v < 4294967296.0f) u = (uint32_t)v;
            d[i] = (unsigned char)(u & 0xFF);
        }
    }
}

}  // namespace Vantrel
