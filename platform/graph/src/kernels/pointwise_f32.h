// Float 1x1 convolution (stride 1, no padding, one group) as a matrix
// product in vector registers: out[p][n] = act(bias[n] + sum_k in[p][k] *
// w[n][k]) over NHWC pixel rows. The filter is repacked once into panels of
// one vector width of output channels, k-major, so each step of k loads one
// vector per panel and broadcasts one input value per pixel; a tile of
// pixels by panels accumulates in registers, starting from the bias, and
// leaves them clamped to the fused activation's bounds, or through SiLU.
// Only x86 with AVX-512 or AVX2 and FMA has it; elsewhere `available()` is
// false and the caller keeps its other paths.
#pragma once

#include <cstddef>
#include <vector>

namespace vtgraph {

class PointwiseF32 {
public:
    static bool available();
    // Filter [n][k], bias [n] or null.
    void pack(const float* filter, const float* bias, int n, int k);
    // Pixel rows [r0, r1) of `in` ([rows][k]) into `out` ([rows][n]), each
    // value held to [lo, hi], then x * sigmoid(x) of it when `silu`.
    void run(const float* in, float* out, size_t r0, size_t r1, float lo, float hi, bool silu) const;
    bool packed() const { return !w_.empty(); }

private:
    std::vector<float> w_, b_;  // [panels][k][lanes], [panels * lanes]
    int n_ = 0, k_ = 0, lanes_ = 0;
};

}  // namespace vtgraph
