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

// Start and end of the bytes the header of `m` covers (h * step elements).
inline void span(const VTMat& m, uintptr_t& begin, uintptr_t& end) {
    begin = reinterpret_cast<uintptr_t>(m.data);
    end = begin + (size_t)(m.h > 0 && m.step > 0 ? (long long)m.h * m.step * m.elemSize : 0);
}

// True when the pixels of `src` lie in the buffer `dst` owns.
inline bool readsFrom(const VTMat& src, const VTMat& dst) {
    if (&src == &dst) return true;
    if (!dst.buffer || dst.ownedBytes() == 0 || src.data == nullptr) return false;
    uintptr_t b = reinterpret_cast<uintptr_t>(dst.buffer.get()), e = b + dst.ownedBytes(), sb, se;
    span(src, sb, se);
    return sb < e && se > b;
}

// True when all h * step elements of `m` lie in the buffer it owns.
inline bool ownsPayload(const VTMat& m) {
    if (!m.buffer || m.data == nullptr || m.ownedBytes() == 0 || m.h <= 0 || m.step <= 0) return false;
    uintptr_t b = reinterpret_cast<uintptr_t>(m.buffer.get()), e = b + m.ownedBytes(), s, t;
    span(m, s, t);
    return s >= b && t <= e;
}

// Gives `m` the header (h, w, step, t) and storage for it, keeping the
// matrix's own buffer when that is large enough (the caller then overwrites
// every element of the payload) and allocating otherwise. False when there
// is no storage.
inline bool prepareOutput(VTMat& m, int h, int w, int step, VTMatType t) {
    const size_t need = (size_t)h * (size_t)step * (size_t)VTMat::elemSizeOf(t);
    if (m.buffer && m.data != nullptr && h > 0 && step > 0) {
        uintptr_t b = reinterpret_cast<uintptr_t>(m.buffer.get()), d = reinterpret_cast<uintptr_t>(m.data);
        if (d >= b && d % 16 == 0 && d < b + m.ownedBytes() && b + m.ownedBytes() - d >= need) {
            m.reset(h, w, step, t, false);
            return true;
        }
    }
    m.reset(h, w, step, t, true);
    return m.data != nullptr;
}

// An uninitialised buffer of `bytes` + 16 bytes; `aligned` receives its first
// 16-byte boundary. For callers that write every byte they hand out.
inline std::unique_ptr<unsigned char[]> rawAlignedBuffer(size_t bytes, unsigned char*& aligned) {
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bytes + 16]);
    aligned = nullptr;
    if (buf) aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(buf.get()) + 15) & ~uintptr_t(15));
    return buf;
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
