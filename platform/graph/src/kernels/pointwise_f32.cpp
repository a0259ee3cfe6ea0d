#include "pointwise_f32.h"

#include <algorithm>
#include <cstdint>

#include "fastmath.h"

#include "vec_f32.h"

namespace vtgraph {

#if defined(VT_VEC_X86)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace pw512 {
using namespace v512;
constexpr int kPanels = 4;
#define VT_TARGET VT_TARGET_512
#include "pointwise_f32_body.inc"
#undef VT_TARGET
}  // namespace pw512

namespace pw256 {
using namespace v256;
constexpr int kPanels = 2;
#define VT_TARGET VT_TARGET_256
#include "pointwise_f32_body.inc"
#undef VT_TARGET
}  // namespace pw256
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool PointwiseF32::available() { return vectorLanesF32() > 0; }

void PointwiseF32::pack(const float* filter, const float* bias, int n, int k) {
    n_ = n;
    k_ = k;
    lanes_ = std::max(8, vectorLanesF32());
    const int panels = (n + lanes_ - 1) / lanes_;
    w_.assign((size_t)panels * k * lanes_, 0.0f);
    b_.assign((size_t)panels * lanes_, 0.0f);
    for (int o = 0; o < n; ++o) {
        float* panel = w_.data() + (size_t)(o / lanes_) * k * lanes_ + o % lanes_;
        for (int i = 0; i < k; ++i) panel[(size_t)i * lanes_] = filter[(size_t)o * k + i];
    }
    if (bias) std::copy(bias, bias + n, b_.begin());
}

void PointwiseF32::run(const float* in, float* out, size_t r0, size_t r1, float lo, float hi, bool silu) const {
#if defined(VT_VEC_X86)
    // Tiles of about two dozen accumulators: more pixels when there are
    // fewer panels, so that each loaded panel vector feeds more products.
    const int panels = (n_ + lanes_ - 1) / lanes_;
    if (lanes_ == 16 && vectorLanesF32() == 16) {
        if (panels <= 2) return pw512::rowsOf<12>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
        if (panels == 3) return pw512::rowsOf<8>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
        return pw512::rowsOf<6>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
    }
    if (lanes_ == 8 && vectorLanesF32() >= 8) {
        if (panels == 1) return pw256::rowsOf<12>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
        return pw256::rowsOf<6>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
    }
#else
    (void)in, (void)out, (void)r0, (void)r1, (void)lo, (void)hi, (void)silu;
#endif
}

}  // namespace vtgraph
