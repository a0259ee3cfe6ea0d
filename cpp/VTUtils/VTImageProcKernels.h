// Row kernels of the per-frame image operations, compiled once for the
// baseline instruction set and, on x86-64, once more for AVX2; the widest set
// the processor runs is chosen at the first use. Every kernel gives exactly
// the result of the scalar definition of its operation.
//
// Internal to the toolkit. Only plain data types appear here: the kernel
// sources are compiled with different instruction sets and must not share
// inline code with the rest of the library.
#pragma once

#include <cstdint>

namespace Vantrel {
namespace detail {

// Column tables of a bilinear resize: output column j reads source pixels
// x0[j] and x1[j] with weights w0[j] and w1[j] (scale 2048). `pairs` holds
// (w0, w1) as 16-bit pairs per column and `quads` the same pair four times
// per column (8 entries), both null when a weight does not fit 16 bits.
struct ResizeColumns {
    int count;
    int srcW;
    const int* x0;
    const int* x1;
    const int* w0;
    const int* w1;
    const int16_t* pairs;
    const int16_t* quads;
    const int* off;  // x0[j] * srcC: byte offset of the left pixel in a row
};

// One destination row of the affine warp.
struct WarpRow {
    const uint8_t* src;
    long long srcStep;  // bytes
    int srcW, srcH, srcC;
    const float* mx;  // m0 * j per destination column
    const float* my;  // m3 * j
    float bx, by;     // m1 * i and m4 * i of this row
    float m2, m5;
    int w, c;         // destination columns and channels
    uint8_t* d8;      // 8-bit destination row, or null
    float* df;        // float destination row, or null
};

struct ImageKernels {
    const char* name;
    // RGB of one row: chroma of column j at (j >> 1) * chromaStep in u and v.
    void (*yuvRow)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int chromaStep, uint8_t* dst, int w);
    // Gray of one row of pixels `pixelStep` bytes apart (R, G, B first).
    void (*grayRow)(const uint8_t* src, int pixelStep, uint8_t* dst, int w);
    // Horizontal sums h[j * c + k] = s(x0, k) * w0 + s(x1, k) * w1 (modulo
    // 2^32) of one source row; h has room for 4 entries more.
    void (*resizeRow)(const uint8_t* src, int srcC, int c, const ResizeColumns& cols, uint32_t* h);
    // (h0 * wy0 + h1 * wy1) >> 22 as bytes (logical shift) ...
    void (*verticalU8)(const uint32_t* h0, const uint32_t* h1, uint32_t wy0, uint32_t wy1, uint8_t* dst, int n);
    // ... or as ((sum >> 22) - mean[e]) * scale[e] (arithmetic shift).
    void (*verticalF32)(const uint32_t* h0, const uint32_t* h1, uint32_t wy0, uint32_t wy1, const float* mean,
                        const float* scale, float* dst, int n);
    // One output row straight from its two source rows, without keeping
    // horizontal sums: bytes into d8 when it is set, otherwise floats
    // ((sum >> 22) - mean[e]) * scale[e] into df (mean and scale have room for
    // 4 entries more). False when the channel counts have no such kernel.
    bool (*resizeFused)(const uint8_t* row0, const uint8_t* row1, int srcC, int c, const ResizeColumns& cols,
                        uint32_t wy0, uint32_t wy1, uint8_t* d8, float* df, const float* mean, const float* scale);
    void (*warpRow)(const WarpRow& row);
    // Running column sums of the box filter: col[x] += add[x] - sub[x].
    void (*boxColumns)(uint32_t* col, const uint8_t* add, const uint8_t* sub, int w);
    // out[x] = trunc((ext[x] + ... + ext[x + k - 1]) * scale) for x < w, the
    // window sums below 2^31; scratch holds w + k entries.
    void (*boxRow)(const uint32_t* ext, uint32_t* scratch, int w, int k, double scale, uint8_t* out);
    // Every gray value of a row three times (R = G = B).
    void (*grayToRgbRow)(const uint8_t* src, uint8_t* dst, int w);
    // RGB of a row of 16-bit RGB565 pixels (processor byte order), the low
    // bits left at zero: R = (v >> 8) & 0xF8, G = (v & 0x7E0) >> 3,
    // B = (v & 0x1F) << 3.
    void (*rgb565Row)(const uint8_t* src, uint8_t* dst, int w);
    // DCT sums of one image row for 16 frequencies and two frequency rows:
    // accA[j] += pxA[l] * tt[l * 16 + j] (and B alike) for l = 0 .. size - 1
    // in order (each sum in the plain loop's order).
    void (*dctAccumulate16x2)(const double* pxA, const double* pxB, const double* tt, int size, double* accA,
                              double* accB);
};

// The kernels used by the image operations.
const ImageKernels& kernels();

// Kernel sets by level (0: baseline, 1: AVX2); null when not built or not
// supported by this processor. setKernels(nullptr) restores the best set.
const ImageKernels* kernelsAt(int level);
void setKernels(const ImageKernels* k);

// The sets themselves, defined by the kernel sources.
extern const ImageKernels kBaselineKernels;
#if defined(__x86_64__) || defined(__i386__)
extern const ImageKernels kAvx2Kernels;
#endif

}  // namespace detail
}  // namespace Vantrel
