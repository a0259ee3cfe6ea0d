// Float depthwise convolution with one filter per channel (multiplier 1) in
// vector registers: NHWC rows, the filter repacked once into tap-major rows
// padded to the vector width, bias and the fused clamp applied before the
// store. Interior pixels run four at a time without bounds checks; border
// pixels skip the taps that fall outside the input (zero padding). Only x86
// with AVX-512 or AVX2 and FMA has it; elsewhere `available()` is false and
// the caller keeps its other paths.
#pragma once

#include <cstddef>
#include <vector>

namespace vtgraph {

struct DwGeometry {
    int n = 0, h = 0, w = 0, c = 0;  // input (channels = output channels)
    int oh = 0, ow = 0;
    int kh = 0, kw = 0, sh = 1, sw = 1, dh = 1, dw = 1;
    int padT = 0, padL = 0;
    float lo = 0, hi = 0;  // fused activation bounds
};

class DwConvF32 {
public:
    // True when this machine has a vector form.
    static bool available();
    // Filter taps as [kh][kw][c] (`channelMajor` false) or [c][kh][kw]; bias
    // [c] or null.
    void pack(const float* filter, bool channelMajor, const float* bias, int c, int kh, int kw);
    // Output rows [r0, r1) of the n * oh rows.
    void run(const DwGeometry& g, const float* in, float* out, size_t r0, size_t r1) const;
    bool packed() const { return !w_.empty(); }

private:
    std::vector<float> w_, b_;  // [kh * kw][cp], [cp]
    int cp_ = 0;
};

}  // namespace vtgraph
