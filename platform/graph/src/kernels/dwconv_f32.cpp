#include "dwconv_f32.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_DW_X86 1
#endif
// The pixel routines go into their callers: called, each one spills its
// accumulators around the call.
#define VT_INLINE inline __attribute__((always_inline))

namespace vtgraph {

#if defined(VT_DW_X86)
// GCC 12's AVX-512 intrinsics start their results from an undefined value,
// which its uninitialised-use warning reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace dw512 {
#define VT_TARGET __attribute__((target("avx512f")))
using V = __m512;
using M = __mmask16;
constexpr int kLanes = 16;
VT_TARGET inline V vset1(float x) { return _mm512_set1_ps(x); }
VT_TARGET inline V vload(const float* p) { return _mm512_loadu_ps(p); }
VT_TARGET inline V vloadm(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
VT_TARGET inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
VT_TARGET inline void vstorem(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
VT_TARGET inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
VT_TARGET inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
VT_TARGET inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }
inline M vmask(int valid) { return (M)((1u << valid) - 1u); }
#include "dwconv_f32_body.inc"
#undef VT_TARGET
}  // namespace dw512

namespace dw256 {
#define VT_TARGET __attribute__((target("avx2,fma")))
using V = __m256;
using M = __m256i;
constexpr int kLanes = 8;
VT_TARGET inline V vset1(float x) { return _mm256_set1_ps(x); }
VT_TARGET inline V vload(const float* p) { return _mm256_loadu_ps(p); }
VT_TARGET inline V vloadm(const float* p, M m) { return _mm256_maskload_ps(p, m); }
VT_TARGET inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
VT_TARGET inline void vstorem(float* p, M m, V v) { _mm256_maskstore_ps(p, m, v); }
VT_TARGET inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
VT_TARGET inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
VT_TARGET inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }
VT_TARGET inline M vmask(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
#include "dwconv_f32_body.inc"
#undef VT_TARGET
}  // namespace dw256

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {
// 16 lanes with AVX-512, 8 with AVX2 and FMA, 0 without a vector form.
int lanes() {
    static const int n = __builtin_cpu_supports("avx512f")                                        ? 16
                         : (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? 8
                                                                                              : 0;
    return n;
}
}  // namespace

#else
namespace {
int lanes() { return 0; }
}  // namespace
#endif

bool DwConvF32::available() { return lanes() > 0; }

void DwConvF32::pack(const float* filter, bool channelMajor, const float* bias, int c, int kh, int kw) {
    const int width = std::max(8, lanes());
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
#if defined(VT_DW_X86)
    if (lanes() == 16) return dw512::rows(g, in, out, w_.data(), b_.data(), cp_, r0, r1);
    if (lanes() == 8) return dw256::rows(g, in, out, w_.data(), b_.data(), cp_, r0, r1);
#else
    (void)g, (void)in, (void)out, (void)r0, (void)r1;
#endif
}

}  // namespace vtgraph
