// Vectorisable element functions of the own kernels.
#pragma once

#include <cstring>

#include "util.h"

namespace vtgraph {

// exp(x) for every element of an array, to a relative error below 2e-7:
// x = k ln 2 + r with |r| <= ln 2 / 2, exp(r) by its Taylor polynomial, 2^k
// by exponent bits. Written so that the loop vectorises.
inline void expArray(float* v, int n) {
    for (int i = 0; i < n; ++i) {
        float x = v[i] > -87.0f ? v[i] : -87.0f;
        x = x < 88.0f ? x : 88.0f;
        const float k = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
        const float r = (x - k * 0.693359375f) - k * -2.12194440e-4f;
        float p = 1.9875691500e-4f;
        p = p * r + 1.3981999507e-3f;
        p = p * r + 8.3334519073e-3f;
        p = p * r + 4.1665795894e-2f;
        p = p * r + 1.6666665459e-1f;
        p = p * r + 5.0000001201e-1f;
        p = (p * r) * r + r + 1.0f;
        const int32_t bits = ((int32_t)k + 127) << 23;
        float scale;
        std::memcpy(&scale, &bits, sizeof scale);
        v[i] = p * scale;
    }
}

// x * sigmoid(x) for n elements (the SiLU or swish activation).
void siluArray(const float* in, float* out, size_t n);

}  // namespace vtgraph
