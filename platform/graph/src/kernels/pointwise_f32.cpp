#include "pointwise_f32.h"

#include <algorithm>
#include <cstdint>

#include "fastmath.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_PW_X86 1
#endif

namespace vtgraph {

#if defined(VT_PW_X86)
// GCC 12's AVX-512 intrinsics start their results from an undefined value,
// which its uninitialised-use warning reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pw512 {
#define VT_TARGET __attribute__((target("avx512f")))
using V = __m512;
using M = __mmask16;
constexpr int kLanes = 16;
constexpr int kPanels = 4;
constexpr int kRows = 6;
VT_TARGET inline V vset1(float x) { return _mm512_set1_ps(x); }
VT_TARGET inline V vload(const float* p) { return _mm512_loadu_ps(p); }
VT_TARGET inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
VT_TARGET inline void vstorem(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
VT_TARGET inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
VT_TARGET inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
VT_TARGET inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }
inline M vmask(int valid) { return (M)((1u << valid) - 1u); }
#include "pointwise_f32_body.inc"
#undef VT_TARGET
}  // namespace pw512

namespace pw256 {
#define VT_TARGET __attribute__((target("avx2,fma")))
using V = __m256;
using M = __m256i;
constexpr int kLanes = 8;
constexpr int kPanels = 2;
constexpr int kRows = 6;
VT_TARGET inline V vset1(float x) { return _mm256_set1_ps(x); }
VT_TARGET inline V vload(const float* p) { return _mm256_loadu_ps(p); }
VT_TARGET inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
VT_TARGET inline void vstorem(float* p, M m, V v) { _mm256_maskstore_ps(p, m, v); }
VT_TARGET inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
VT_TARGET inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
VT_TARGET inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }
VT_TARGET inline M vmask(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
#include "pointwise_f32_body.inc"
#undef VT_TARGET
}  // namespace pw256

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

bool PointwiseF32::available() { return lanes() > 0; }

void PointwiseF32::pack(const float* filter, const float* bias, int n, int k) {
    n_ = n;
    k_ = k;
    lanes_ = std::max(8, lanes());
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
#if defined(VT_PW_X86)
    if (lanes_ == 16 && lanes() == 16)
        return pw512::rowsOf<pw512::kRows>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
    if (lanes_ == 8 && lanes() >= 8)
        return pw256::rowsOf<pw256::kRows>(in, out, r0, r1, n_, k_, w_.data(), b_.data(), lo, hi, silu);
#else
    (void)in, (void)out, (void)r0, (void)r1, (void)lo, (void)hi, (void)silu;
#endif
}

}  // namespace vtgraph
