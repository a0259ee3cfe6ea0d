#include "dwconv_f32.h"

#include <algorithm>
#include <cstdint>

#include "vec_f32.h"

namespace vtgraph {

#if defined(VT_VEC_X86)
// GCC 12's AVX-512 intrinsics start their results from an undefined value,
// which its uninitialised-use warning reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace dw512 {
using namespace v512;
#define VT_TARGET VT_TARGET_512
#include "dwconv_f32_body.inc"
#undef VT_TARGET
}  // namespace dw512

namespace dw256 {
using namespace v256;
#define VT_TARGET VT_TARGET_256
#include "dwconv_f32_body.inc"
#undef VT_TARGET
}  // namespace dw256
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

bool DwConvF32::available() { return vectorLanesF32() > 0; }

void DwConvF32::pack(const float* filter, bool channelMajor, const float* bias, int c, int kh, int kw) {
    const int width = std::max(8, vectorLanesF32());
    cp_ = (c + width - 1) / width * width;
    const int taps = kh * kw;
    w_.assign((size_t)taps * cp_, 0.0f);
    b_.assign((size_t)cp_, 0.0f);
    for (int t = 0; t < taps; ++t)
        for (int k = 0; k < c; ++k)
            w_[(size_t)t * cp_ + k] = channelMajor ? filter[(size_t)k * taps + t] : filter[(size_t)t * c + k];
    if (bias) std::copy(bias, bias + c, b_.begin());
}

void DwConvF32::run(const DwGeometry& g, const float* in, float* out, size_t r0, size_t r1) const {
#if defined(VT_VEC_X86)
    if (vectorLanesF32() == 16) return dw512::rows(g, in, out, w_.data(), b_.data(), cp_, r0, r1);
    if (vectorLanesF32() == 8) return dw256::rows(g, in, out, w_.data(), b_.data(), cp_, r0, r1);
#else
    (void)g, (void)in, (void)out, (void)r0, (void)r1;
#endif
}

}  // namespace vtgraph
