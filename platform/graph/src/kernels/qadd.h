// The requantising step of quantised ADD and SUB over many elements at once:
// out = clamp(zp + multiplyByQuantizedMultiplier(raw, q, shift), lo, hi),
// the same integer arithmetic as the scalar form in util.h (rounding
// doubling high multiply, rounding right shift), in AVX2 lanes where the
// machine has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtgraph {

// raw[i] -> out[i] for i below n; `lo` and `hi` already contain the fused
// activation's range in output units.
void requantizeRaw(const int32_t* raw, int32_t* out, size_t n, int32_t q, int shift, int32_t zp, int32_t lo,
                   int32_t hi);

}  // namespace vtgraph
