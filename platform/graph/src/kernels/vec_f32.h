// Float vector helpers of the own x86 kernels: one namespace per width
// (v512: AVX-512, 16 lanes; v256: AVX2 with FMA, 8 lanes) with the same
// names, so that a kernel body written once against V, M, kLanes, vset1,
// vload, vloadm, vstore, vstorem, vfma (a * b + c, one rounding), vmax, vmin
// and vmask is compiled for each width inside a namespace that uses one of
// them. Each function carries its width's target attribute (VT_TARGET_512,
// VT_TARGET_256), so the file needs no machine flags.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_VEC_X86 1
#endif

namespace vtgraph {

// 16 with AVX-512, 8 with AVX2 and FMA, 0 without a vector form (or off
// x86).
int vectorLanesF32();

#if defined(VT_VEC_X86)
#define VT_TARGET_512 __attribute__((target("avx512f")))
#define VT_TARGET_256 __attribute__((target("avx2,fma")))
// Kernel routines that must go into their callers: called, each one spills
// its accumulators around the call.
#define VT_INLINE inline __attribute__((always_inline))

// GCC 12's AVX-512 intrinsics start their results from an undefined value,
// which its uninitialised-use warning reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace v512 {
using V = __m512;
using M = __mmask16;
constexpr int kLanes = 16;
VT_TARGET_512 inline V vset1(float x) { return _mm512_set1_ps(x); }
VT_TARGET_512 inline V vload(const float* p) { return _mm512_loadu_ps(p); }
VT_TARGET_512 inline V vloadm(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
VT_TARGET_512 inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
VT_TARGET_512 inline void vstorem(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
VT_TARGET_512 inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
VT_TARGET_512 inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
VT_TARGET_512 inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }
// The first `valid` lanes.
inline M vmask(int valid) { return (M)((1u << valid) - 1u); }
}  // namespace v512

namespace v256 {
using V = __m256;
using M = __m256i;
constexpr int kLanes = 8;
VT_TARGET_256 inline V vset1(float x) { return _mm256_set1_ps(x); }
VT_TARGET_256 inline V vload(const float* p) { return _mm256_loadu_ps(p); }
VT_TARGET_256 inline V vloadm(const float* p, M m) { return _mm256_maskload_ps(p, m); }
VT_TARGET_256 inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
VT_TARGET_256 inline void vstorem(float* p, M m, V v) { _mm256_maskstore_ps(p, m, v); }
VT_TARGET_256 inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
VT_TARGET_256 inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
VT_TARGET_256 inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }
VT_TARGET_256 inline M vmask(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
}  // namespace v256

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace vtgraph
