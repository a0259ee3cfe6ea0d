// Float max pooling in vector registers over NHWC rows: each output pixel's
// channels a vector at a time, the maximum of the window's positions inside
// the input (padding never wins), then the fused activation's bounds. The
// same values as the plain loop (a NaN input never replaces a number in
// either). Only x86 with AVX-512 or AVX2 has it; elsewhere `available()` is
// false and the caller keeps its other paths.
#pragma once

#include <cstddef>

namespace vtgraph {

struct PoolGeometry {
    int n = 0, h = 0, w = 0, c = 0;
    int oh = 0, ow = 0;
    int kh = 0, kw = 0, sh = 1, sw = 1;
    int padT = 0, padL = 0;
    float lo = 0, hi = 0;  // fused activation bounds
};

struct MaxPoolF32 {
    static bool available();
    // Output rows [r0, r1) of the n * oh rows.
    static void run(const PoolGeometry& g, const float* in, float* out, size_t r0, size_t r1);
};

}  // namespace vtgraph
