// VTMat: the library's image and matrix container.
//
// A dense row-major array of h rows by w columns, c interleaved elements per
// pixel, step elements per row (padding included). The matrix either owns a
// zero-filled, 16-byte aligned buffer or borrows a caller's pointer.
#pragma once

#include <cstdint>
#include <memory>

#include "VTEngine/VDataType.h"

namespace Vantrel {

enum VTMatType : int {
    VT_MatNone = 0,
    VT_Uint8C1 = 1,
    VT_Uint8C2 = 2,
    VT_Uint8C3 = 3,
    VT_Uint8C4 = 4,
    VT_Float32C0 = 5,
    VT_Float32C1 = 6,
    VT_Float32C2 = 7,
    VT_Float32C3 = 8,
    VT_Float32C4 = 9,
};

class VTMat {
public:
    VTMat();
    VTMat(int h, int w, VTMatType t, bool alloc);
    VTMat(int h, int w, int c, VTMatType t, bool alloc);
    VTMat(int h, int w, int c, int step, VTMatType t, bool alloc);
    VTMat(int h, int w, VTMatType t, unsigned char* src, bool copy);
    ~VTMat();

    VTMat(const VTMat&) = delete;
    VTMat& operator=(const VTMat&) = delete;

    // Zero-filled storage of total()*elemSize bytes plus 16, data aligned to 16.
    // Returns 0, or -1 when the allocation failed or the header describes
    // more than payloadBytes() can count (the matrix is then empty).
    int allocate();
    // Exact-size owned copy of total()*elemSize bytes from src; 0 or -1 as above.
    int allocate(unsigned char* src);
    void release();

    void reset(int h, int w, VTMatType t, bool alloc);
    void reset(int h, int w, int step, VTMatType t, bool alloc);
    void reset(int h, int w, VTMatType t, unsigned char* src, bool copy);

    bool empty() const;
    int total() const;
    int getElemSize() const;
    VDataType getElemType() const;
    static int getChannelWithType(VTMatType t);
    static VTMatType getType(int channels, unsigned elemSize);
    static int elemSizeOf(VTMatType t);
    static VDataType elemTypeOf(VTMatType t);

    // Number of bytes the matrix owns in its buffer (0 when borrowing or empty).
    size_t ownedBytes() const { return bufferBytes_; }
    bool ownsData() const { return buffer != nullptr && data != nullptr; }
    // Bytes of the payload as described by the header (h * step * elemSize),
    // or 0 when the header is negative, when h * step does not fit an int or
    // when the bytes do not fit the address space.
    size_t payloadBytes() const;

    template <typename T>
    T* at(int r, int x) { return reinterpret_cast<T*>(data) + (ptrdiff_t)r * step + (ptrdiff_t)x * c; }
    template <typename T>
    const T* at(int r, int x) const { return reinterpret_cast<const T*>(data) + (ptrdiff_t)r * step + (ptrdiff_t)x * c; }
    template <typename T>
    T* at(int r, int x, int k) { return at<T>(r, x) + k; }
    template <typename T>
    const T* at(int r, int x, int k) const { return at<T>(r, x) + k; }
    template <typename T>
    T* getRow(int r) { return reinterpret_cast<T*>(data + (ptrdiff_t)r * step * elemSize); }
    template <typename T>
    const T* getRow(int r) const { return reinterpret_cast<const T*>(data + (ptrdiff_t)r * step * elemSize); }

    // Takes over a buffer built elsewhere (used by the operations that rebuild
    // a matrix in place). `aligned` must point into `buf`.
    void adoptBuffer(std::unique_ptr<unsigned char[]> buf, size_t bytes, unsigned char* aligned);

    int32_t h;
    int32_t w;
    int32_t c;
    int32_t step;
    VTMatType t;
    VDataType elemType;
    int32_t elemSize;
    unsigned char* data;
    std::unique_ptr<unsigned char[]> buffer;

private:
    // A non-empty header whose payload payloadBytes() cannot count.
    bool unrepresentable() const;
    void setHeader(int h, int w, int c, int step, VTMatType t);
    size_t bufferBytes_ = 0;
};

void cloneVTMat(const VTMat& src, VTMat& dst);

template <typename T>
void cast(const VTMat& src, VTMat& dst);

}  // namespace Vantrel
