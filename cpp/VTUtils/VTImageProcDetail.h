// Internal helpers shared by the toolkit's image, filter and linear-algebra
// sources. Not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "VTUtils/VTMat.h"

namespace Vantrel {
namespace detail {

// True when the header describes a usable pixel array: positive sizes, at
// least `channels` elements per pixel, a row step holding w * c elements, and
// (for storage the matrix owns) all h * step elements inside its buffer.
// Borrowed storage cannot be measured and is trusted.
inline bool headerFits(const VTMat& m, int channels) {
    if (m.data == nullptr || m.h <= 0 || m.w <= 0 || channels <= 0 || m.elemSize <= 0) return false;
    if (m.c < channels) return false;
    if ((long long)m.step < (long long)m.w * m.c) return false;
    unsigned long long span = (unsigned long long)m.h * (unsigned long long)m.step * (unsigned long long)m.elemSize;
    if (span > (unsigned long long)PTRDIFF_MAX) return false;
    const unsigned char* base = m.buffer.get();
    size_t owned = m.ownedBytes();
    if (base != nullptr && owned > 0) {
        uintptr_t b = reinterpret_cast<uintptr_t>(base);
        uintptr_t d = reinterpret_cast<uintptr_t>(m.data);
        if (d >= b && d < b + owned) return span <= (unsigned long long)(b + owned - d);
    }
    return true;
}

inline bool headerFits(const VTMat& m) { return headerFits(m, m.c); }

// headerFits, printing why a matrix is refused.
inline bool checkHeader(const VTMat& m, int channels) {
    if (headerFits(m, channels)) return true;
    std::printf("VTMat header(h:%d, w:%d, c:%d, step:%d, t:%d) does not fit its storage. \n", m.h, m.w, m.c, m.step,
                (int)m.t);
    return false;
}

// Moves the storage and header of `tmp` into `dst` (whose old storage is
// freed); `tmp` is left without storage.
inline void takeOver(VTMat& dst, VTMat& tmp) {
    size_t bytes = tmp.ownedBytes();
    unsigned char* aligned = tmp.data;
    std::unique_ptr<unsigned char[]> buf = std::move(tmp.buffer);
    tmp.data = nullptr;
    tmp.release();
    dst.release();
    dst.reset(tmp.h, tmp.w, tmp.step, tmp.t, false);
    dst.c = tmp.c;
    dst.adoptBuffer(std::move(buf), bytes, aligned);
}

// A zero-filled buffer of `bytes` + 16 bytes; `aligned` receives its first
// 16-byte boundary. Empty pointer when the allocation fails.
inline std::unique_ptr<unsigned char[]> alignedBuffer(size_t bytes, unsigned char*& aligned) {
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bytes + 16]());
    aligned = nullptr;
    if (buf) aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(buf.get()) + 15) & ~uintptr_t(15));
    return buf;
}

}  // namespace detail
}  // namespace Vantrel
