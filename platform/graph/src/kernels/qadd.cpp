#include "qadd.h"

#include <algorithm>

#include "util.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_QADD_X86 1
#endif

namespace vtgraph {

namespace {

void requantizeScalar(const int32_t* raw, int32_t* out, size_t n, int32_t q, int shift, int32_t zp, int32_t lo,
                      int32_t hi) {
    for (size_t i = 0; i < n; ++i) out[i] = clampI(addZeroPoint(multiplyByQuantizedMultiplier(raw[i], q, shift), zp), lo, hi);
}

#if defined(VT_QADD_X86)
#define VT_TARGET __attribute__((target("avx2")))

// The high half of 2 x a x q, rounded as saturatingRoundingDoublingHighMul
// does, for the 64-bit products in the lanes of p: (p + nudge) / 2^31
// rounded toward zero, nudge 2^30 for p >= 0 and 1 - 2^30 below. The result
// sits in the low half of each 64-bit lane.
VT_TARGET inline __m256i highMul(__m256i p) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i neg = _mm256_cmpgt_epi64(zero, p);
    const __m256i nudge = _mm256_add_epi64(_mm256_set1_epi64x(1ll << 30),
                                           _mm256_and_si256(neg, _mm256_set1_epi64x(1 - (1ll << 31))));
    __m256i t = _mm256_add_epi64(p, nudge);
    t = _mm256_add_epi64(t, _mm256_and_si256(_mm256_cmpgt_epi64(zero, t), _mm256_set1_epi64x((1ll << 31) - 1)));
    // Bits 31 to 62: the quotient, whichever way the bits above go.
    return _mm256_srli_epi64(t, 31);
}

VT_TARGET void requantizeAvx2(const int32_t* raw, int32_t* out, size_t n, int32_t q, int shift, int32_t zp,
                              int32_t lo, int32_t hi) {
    const int left = shift > 0 ? shift : 0, right = shift > 0 ? 0 : -shift;
    const __m128i leftCount = _mm_cvtsi32_si128(left), rightCount = _mm_cvtsi32_si128(right);
    const __m256i qv = _mm256_set1_epi64x(q);
    const int32_t mask = (int32_t)((1ll << right) - 1);
    const __m256i maskV = _mm256_set1_epi32(mask), halfMask = _mm256_set1_epi32(mask >> 1);
    const __m256i loV = _mm256_set1_epi32(std::max<int64_t>((int64_t)lo - zp, INT32_MIN));
    const __m256i hiV = _mm256_set1_epi32(std::min<int64_t>((int64_t)hi - zp, INT32_MAX));
    const __m256i zpV = _mm256_set1_epi32(zp);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i x = _mm256_sll_epi32(_mm256_loadu_si256((const __m256i*)(raw + i)), leftCount);
        // 32 x 32 -> 64-bit products of the even lanes, then of the odd ones.
        const __m256i even = highMul(_mm256_mul_epi32(x, qv));
        const __m256i odd = highMul(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), qv));
        __m256i h = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
        if (right > 0) {
            // Rounding right shift: half away from zero on the remainder.
            const __m256i rem = _mm256_and_si256(h, maskV);
            const __m256i threshold = _mm256_sub_epi32(halfMask, _mm256_srai_epi32(h, 31));
            h = _mm256_sub_epi32(_mm256_sra_epi32(h, rightCount), _mm256_cmpgt_epi32(rem, threshold));
        }
        // Clamped before the zero point is added, which then cannot overflow.
        h = _mm256_min_epi32(_mm256_max_epi32(h, loV), hiV);
        _mm256_storeu_si256((__m256i*)(out + i), _mm256_add_epi32(h, zpV));
    }
    requantizeScalar(raw + i, out + i, n - i, q, shift, zp, lo, hi);
}
#undef VT_TARGET
#endif

}  // namespace

void requantizeRaw(const int32_t* raw, int32_t* out, size_t n, int32_t q, int shift, int32_t zp, int32_t lo,
                   int32_t hi) {
#if defined(VT_QADD_X86)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    // The saturating corner of the doubling multiply (both operands INT32_MIN)
    // cannot occur: q is a positive multiplier.
    if (avx2 && q >= 0 && shift > -31 && shift < 31) return requantizeAvx2(raw, out, n, q, shift, zp, lo, hi);
#endif
    requantizeScalar(raw, out, n, q, shift, zp, lo, hi);
}

}  // namespace vtgraph
