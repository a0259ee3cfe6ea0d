// Element-wise functions of one input: RELU, RELU6, RELU_N1_TO_1, CLAMP,
// LOGISTIC, TANH, LEAKY_RELU, HARD_SWISH, HARD_SIGMOID, SILU, EXP, LOG,
// SQRT, RSQRT, FLOOR, ERF, GELU, NEG and ABS.
//
// Quantised 8-bit inputs go through a 256-entry table: RELU variants
// requantise with a Q31 multiplier and clamp; LOGISTIC, TANH and GELU
// evaluate the function on the dequantised value and round to the output's
// units.
#include "fastmath.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VT_SILU_X86 1
#endif

namespace vtgraph {

// x * sigmoid(x) with sigmoid from e = exp(-|x|), which never overflows:
// e / (1 + e) below 0, its complement above (the reference runtimes round
// the same way). exp by x = k ln 2 + r, |r| <= ln 2 / 2, the polynomial of
// expArray for exp(r) (relative error below 2e-7) and 2^k, on -|x| held at
// -87 or above; e is 0 where -|x| is below -87 (or NaN). Every product
// and sum is one rounded operation in the same order (fused multiply-adds
// where written), so the vector forms and the scalar form agree bit for bit.
namespace {

// Multiplying by 1 / ln 2 turns the exponent into a count of halvings, which nearbyint then makes
// whole.
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 is split in two: kLn2Hi is 355/512, so short that k * kLn2Hi is exact for the k used here,
// and kLn2Lo adds back the small remainder. Subtracting a single rounded ln 2 would lose low bits
// of r.
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
// exp(r) = 1 + r + r^2 P(r): P's coefficients, highest power first, then 1
// for (P r + 1) r + 1.
constexpr float kExpC[7] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f,
                            1.6666665459e-1f, 5.0000001201e-1f, 1.0f};

// The scalar form sets the result the vector forms must reproduce, so a change to any step has to
// be made in silu16 and silu8 too. For x = 2: a = -2, k = -3, r = 0.0794, p = 1.0827, e = p / 8 =
// 0.1353, s = 0.1192, and the result is 2 * (1 - 0.1192) = 1.7616.
inline float siluOne(float x) {
    const float a = -std::fabs(x);
    // Written so that a NaN fails the comparison and becomes -87, which keeps the conversion of k
    // to an integer defined.
    const float z = a > -87.0f ? a : -87.0f;
    const float k = std::nearbyint(z * kLog2e);
    float r = std::fma(-k, kLn2Hi, z);
    r = std::fma(-k, kLn2Lo, r);
    float p = kExpC[0];
    for (int i = 1; i < 7; ++i) p = std::fma(p, r, kExpC[i]);
    p = std::fma(p, r, 1.0f);
    // z lies in [-87, 0], so k lies in [-126, 0] and the biased exponent in [1, 127]: a normal
    // float at both ends. A lower limit for z would let the exponent field reach 0 or go negative.
    const int32_t bits = ((int32_t)k + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    // Tests a, not the clamped z, so inputs beyond the limit give exactly 0 and not exp(-87). A
    // NaN also gets e = 0 but comes back as NaN from the final product with x.
    const float e = a >= -87.0f ? p * scale : 0.0f;
    const float s = e / (1.0f + e);
    // s is the sigmoid of -|x|, so a positive x needs 1 - s. For x = 100, s is 0 and x is returned
    // unchanged.
    return x * (x > 0.0f ? 1.0f - s : s);
}

void siluScalar(const float* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = siluOne(in[i]);
}

#if defined(VT_SILU_X86)
// GCC 12's AVX-512 intrinsics start their results from an undefined value,
// which its uninitialised-use warning reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen lanes of siluOne, with its branches replaced by masks. Setting the sign bit gives -|x|
// without a comparison.
__attribute__((target("avx512f"))) inline __m512 silu16(__m512 x) {
    const __m512 a = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN)));
    const __mmask16 inRange = _mm512_cmp_ps_mask(a, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
    // The operand order matters: max returns its second operand when either is NaN, so a NaN lane
    // becomes -87 as in the scalar form.
    const __m512 z = _mm512_max_ps(a, _mm512_set1_ps(-87.0f));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(z, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kLn2Hi), z);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kLn2Lo), r);
    __m512 p = _mm512_set1_ps(kExpC[0]);
    for (int i = 1; i < 7; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpC[i]));
    const __m512 one = _mm512_set1_ps(1.0f);
    p = _mm512_fmadd_ps(p, r, one);
    // p * 2^k, rounded once as the product with the power's bits is.
    const __m512 e = _mm512_maskz_scalef_ps(inRange, p, k);
    // An ordered comparison is false for NaN and for 0, the same choice as x > 0.0f in siluOne.
    // The masked subtraction below then writes 1 - s into the positive lanes and leaves s in the
    // others.
    const __mmask16 pos = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ);
    const __m512 s = _mm512_div_ps(e, _mm512_add_ps(one, e));
    return _mm512_mul_ps(x, _mm512_mask_sub_ps(s, pos, one, s));
}

// Full blocks of 16 go through silu16 and the remainder through the same function under a mask, so
// an element's result doesn't depend on where it falls in the array.
__attribute__((target("avx512f"))) void siluAvx512(const float* in, float* out, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, silu16(_mm512_loadu_ps(in + i)));
    if (i < n) {
        // 1 to 15 elements are left here, so the shift stays in range; 3 left gives the mask
        // 0b111. Masked-off lanes are neither read from in nor written to out, so nothing past the
        // end of either array is touched.
        const __mmask16 m = (__mmask16)((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(out + i, m, silu16(_mm512_maskz_loadu_ps(m, in + i)));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Eight lanes of siluOne. AVX2 has no mask registers, so comparisons yield all-ones or all-zeros
// lanes that are combined by AND and blend. -0.0f is just the sign bit, and OR-ing it in gives
// -|x|.
__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
    const __m256 a = _mm256_or_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 inRange = _mm256_cmp_ps(a, _mm256_set1_ps(-87.0f), _CMP_GE_OQ);
    // As in silu16, the limit has to be the second operand for NaN lanes to become -87.
    const __m256 z = _mm256_max_ps(a, _mm256_set1_ps(-87.0f));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Hi), z);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Lo), r);
    __m256 p = _mm256_set1_ps(kExpC[0]);
    for (int i = 1; i < 7; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpC[i]));
    const __m256 one = _mm256_set1_ps(1.0f);
    p = _mm256_fmadd_ps(p, r, one);
    // Builds 2^k from its exponent bits as siluOne does; k is already whole, so the conversion to
    // int is exact.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    // The AND clears e in lanes below -87 or NaN, where the product holds only the value for the
    // clamped input.
    const __m256 e = _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(bits)), inRange);
    const __m256 pos = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 s = _mm256_div_ps(e, _mm256_add_ps(one, e));
    return _mm256_mul_ps(x, _mm256_blendv_ps(s, _mm256_sub_ps(one, s), pos));
}

// AVX2 counterpart of siluAvx512, with the remainder handled through a local buffer instead of a
// mask.
__attribute__((target("avx2,fma"))) void siluAvx2(const float* in, float* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, silu8(_mm256_loadu_ps(in + i)));
    if (i < n) {
        // The last 1 to 7 values are copied into a zero-filled block so that a full 8-lane load
        // stays inside owned memory; only the real results are copied back.
        float t[8] = {};
        std::memcpy(t, in + i, (n - i) * sizeof(float));
        _mm256_storeu_ps(t, silu8(_mm256_loadu_ps(t)));
        std::memcpy(out + i, t, (n - i) * sizeof(float));
    }
}
#endif

using SiluFn = void (*)(const float*, float*, size_t);

// Chosen once from the processor's features (a plain check, no resolver:
// the thread sanitizer's runtime is not up when resolvers run).
SiluFn pickSilu() {
#if defined(VT_SILU_X86) && defined(__GNUC__)
    __builtin_cpu_init();
    // Widest form first, since a processor with AVX-512 also reports the AVX2 features tested
    // next.
    if (__builtin_cpu_supports("avx512f")) return siluAvx512;
    // Both features are required because silu8 is compiled for both: its fused operations are FMA
    // instructions, not part of AVX2.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return siluAvx2;
#endif
    return siluScalar;
}

}  // namespace

// The function-local static is initialised once even when several pool threads arrive together;
// later calls only go through the pointer.
void siluArray(const float* in, float* out, size_t n) {
    static const SiluFn fn = pickSilu();
    fn(in, out, n);
}

namespace {

// One class serves all the operators, with code_ selecting the behaviour. prepare validates the
// node and, for 8-bit input, fills table_; setup tries to bind an XNNPACK operator for float
// input; eval then uses the operator, the table or the float loops, whichever those two left
// ready.
class UnaryKernel : public Kernel {
public:
    explicit UnaryKernel(Op code) : code_(code) {}

    // The attributes are read before buildTable runs, because the table depends on alpha_ and
    // approximate_.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        const Attrs& a = c.attrs();
        alpha_ = a.f("alpha", code_ == Op::kHardSigmoid ? 0.2f : 0.0f);
        beta_ = a.f("beta", 0.5f);
        // Infinite defaults let a CLAMP give only one of its bounds.
        lo_ = a.f("min", -std::numeric_limits<float>::infinity());
        hi_ = a.f("max", std::numeric_limits<float>::infinity());
        approximate_ = a.i("approximate") != 0;
        // Negating <= also rejects NaN bounds, which lo_ > hi_ would let through.
        if (code_ == Op::kClamp && !(lo_ <= hi_)) return c.fail("bounds are not ordered");
        if (in.type == kFloat32) {
            // every operator here has a float kernel
        } else if (isQuant8(in.type)) {
            const bool table = code_ == Op::kRelu || code_ == Op::kRelu6 || code_ == Op::kReluN1To1 ||
                               code_ == Op::kLogistic || code_ == Op::kTanh || code_ == Op::kLeakyRelu ||
                               code_ == Op::kGelu;
            if (!table) return c.fail("quantised input is not supported");
            // Has to precede buildTable, which divides by the output scale and assumes one scale
            // per tensor.
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
            buildTable(c, in, out);
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    // XNNPACK is optional here: whatever keeps it from being used, setup still returns true and
    // eval computes the result itself.
    bool setup(Ctx& c) override {
        // Cleared first so that an early return can't leave eval running an operator bound to
        // earlier buffers.
        xnn_ = false;
        const Tensor& in = c.in(0);
        if (in.type != kFloat32 || !c.useXnn() || in.count() == 0) return true;
        // An operator that survived an earlier setup is kept, and only its element count and
        // pointers are bound again below.
        if (!op_) {
            xnn_status s = xnn_status_unsupported_parameter;
            const float inf = std::numeric_limits<float>::infinity();
            switch (code_) {
                // One channel with strides of 1 makes the tensor a flat batch of n values, so its
                // shape plays no part.
                case Op::kRelu: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, inf, 0, &op_.op); break;
                case Op::kRelu6: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, 6.0f, 0, &op_.op); break;
                case Op::kReluN1To1: s = xnn_create_clamp_nc_f32(1, 1, 1, -1.0f, 1.0f, 0, &op_.op); break;
                case Op::kClamp: s = xnn_create_clamp_nc_f32(1, 1, 1, lo_, hi_, 0, &op_.op); break;
                case Op::kLogistic: s = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kLeakyRelu: s = xnn_create_leaky_relu_nc_f32(1, 1, 1, alpha_, 0, &op_.op); break;
                case Op::kHardSwish: s = xnn_create_hardswish_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kSqrt: s = xnn_create_square_root_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kFloor: s = xnn_create_floor_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kNeg: s = xnn_create_negate_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kAbs: s = xnn_create_abs_nc_f32(1, 1, 1, 0, &op_.op); break;
                default: break;
            }
            // Operators without a case above also arrive here, still with the initial error
            // status, and leave op_ empty.
            if (s != xnn_status_success) op_.reset();
        }
        if (!op_) return true;
        const float* pi = in.data<float>();
        float* po = c.out(0).data<float>();
        const size_t n = in.count();
        xnn_status s = xnn_status_unsupported_parameter;
        switch (code_) {
            case Op::kRelu:
            case Op::kRelu6:
            case Op::kReluN1To1:
            case Op::kClamp: s = xnn_setup_clamp_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kLogistic: s = xnn_setup_sigmoid_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kLeakyRelu: s = xnn_setup_leaky_relu_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kHardSwish: s = xnn_setup_hardswish_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kSqrt: s = xnn_setup_square_root_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kFloor: s = xnn_setup_floor_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kNeg: s = xnn_setup_negate_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kAbs: s = xnn_setup_abs_nc_f32(op_.op, n, pi, po, c.pool()); break;
            default: break;
        }
        // The operator is used only if binding succeeded and the input is runtimeOwned; otherwise
        // it is deleted, eval takes its own loops, and a later setup creates the operator afresh.
        if (s == xnn_status_success && in.runtimeOwned())
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    // In eval's own loops an output element depends only on the input element at the same index,
    // which is read before it is written. A function that looked at neighbouring elements would
    // break this.
    int inPlaceInput(const Ctx&) const override { return 0; }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        const size_t n = in.count();
        if (in.type == kUInt8) {
            const uint8_t* p = in.data<uint8_t>();
            uint8_t* o = c.out(0).data<uint8_t>();
            // Entries were clamped to the output type when the table was built, so the narrowing
            // loses nothing.
            for (size_t i = 0; i < n; ++i) o[i] = (uint8_t)table_[p[i]];
            return true;
        }
        if (in.type == kInt8) {
            const int8_t* p = in.data<int8_t>();
            int8_t* o = c.out(0).data<int8_t>();
            // The byte's bit pattern is the index, so -1 reads entry 255; a direct int8 index
            // would be negative.
            for (size_t i = 0; i < n; ++i) o[i] = (int8_t)table_[(uint8_t)p[i]];
            return true;
        }
        const float* p = in.data<float>();
        float* o = c.out(0).data<float>();
        if (code_ == Op::kSilu) {
            // SILU takes the array form instead of floatFn. Tiles may be cut anywhere because all
            // forms give the same bits.
            parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) { siluArray(p + s, o + s, e - s); });
            return true;
        }
        parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) {
            for (size_t i = s; i < e; ++i) o[i] = floatFn(p[i]);
        });
        return true;
    }

private:
    // Shared by the float loops and by buildTable, so a change here also changes the quantised
    // LOGISTIC, TANH and GELU.
    float floatFn(float x) const {
        switch (code_) {
            // With x as the first argument of std::max and std::min, a NaN fails the comparisons
            // and is passed on; swapping the arguments would turn it into a bound.
            case Op::kRelu: return std::max(x, 0.0f);
            case Op::kRelu6: return std::min(std::max(x, 0.0f), 6.0f);
            case Op::kReluN1To1: return std::min(std::max(x, -1.0f), 1.0f);
            case Op::kClamp: return std::min(std::max(x, lo_), hi_);
            case Op::kLogistic: return 1.0f / (1.0f + std::exp(-x));
            case Op::kTanh: return std::tanh(x);
            case Op::kLeakyRelu: return x >= 0.0f ? x : x * alpha_;
            case Op::kHardSwish: return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
            // With the default 0.2 and 0.5, x = 1 gives 0.7, and the result is flat beyond -2.5
            // and 2.5.
            case Op::kHardSigmoid: return std::min(std::max(alpha_ * x + beta_, 0.0f), 1.0f);
            case Op::kSilu: return siluOne(x);
            case Op::kExp: return std::exp(x);
            case Op::kLog: return std::log(x);
            case Op::kSqrt: return std::sqrt(x);
            case Op::kRsqrt: return 1.0f / std::sqrt(x);
            case Op::kFloor: return std::floor(x);
            case Op::kErf: return std::erf(x);
            case Op::kGelu:
                // The attribute selects the tanh approximation; without it the erf form is used.
                if (approximate_)
                    return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
                return 0.5f * x * (1.0f + std::erf(x * 0.7071067811865476f));
            case Op::kNeg: return -x;
            case Op::kAbs: return std::fabs(x);
            default: return x;
        }
    }

    // Table indexed by the input's raw byte (int8 values as their unsigned
    // bit pattern).
    void buildTable(const Ctx& c, const Tensor& in, const Tensor& out) {
        const bool s8 = in.type == kInt8;
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        const int32_t inZp = in.zeroPoint(), outZp = out.zeroPoint();
        // The full type range stands unless one of the RELU variants narrows it below.
        int32_t actLo = lo, actHi = hi;
        int32_t m = 0, mAlpha = 0;
        int sh = 0, shAlpha = 0;
        if (code_ == Op::kRelu || code_ == Op::kRelu6 || code_ == Op::kReluN1To1 || code_ == Op::kLeakyRelu) {
            // Rescales input units to output units: scales 0.05 and 0.025 give a ratio of about 2,
            // held as 0.5 in Q31 with a shift of 2.
            quantizeMultiplier((double)in.scale() / (double)out.scale(), &m, &sh);
            int act = code_ == Op::kRelu ? kActRelu : code_ == Op::kRelu6 ? kActRelu6 : code_ == Op::kReluN1To1 ? kActReluN1To1 : kActNone;
            quantActivation(c, act, out, &actLo, &actHi);
            // Negative inputs get their own multiplier with alpha_ folded in, so they too are
            // rounded only in the fixed-point step.
            if (code_ == Op::kLeakyRelu)
                quantizeMultiplier((double)in.scale() * (double)alpha_ / (double)out.scale(), &mAlpha, &shAlpha);
        }
        const float inScale = in.scale();
        const float invOut = 1.0f / out.scale();
        for (int raw = 0; raw < 256; ++raw) {
            // Undoes eval's indexing: for int8, raw 200 stands for -56.
            const int32_t q = s8 ? (int32_t)(int8_t)(uint8_t)raw : raw;
            const int32_t d = q - inZp;
            int32_t v;
            if (code_ == Op::kLogistic || code_ == Op::kTanh || code_ == Op::kGelu) {
                const float f = floatFn(inScale * (float)d);
                // For LOGISTIC with output scale 1/256 and zero point -128, f = 0.5 gives 128 -
                // 128 = 0. The saturation at 2^30 leaves room for adding the zero point.
                v = saturateToInt(roundAway(f * invOut)) + outZp;
            } else if (code_ == Op::kLeakyRelu && d < 0) {
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, mAlpha, shAlpha), outZp);
            } else {
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, m, sh), outZp);
            }
            // Type range first, then activation range. RELU6 with output scale 0.1 and zero point
            // 0 has actHi = 60, so larger values stop there.
            table_[raw] = clampI(clampI(v, lo, hi), actLo, actHi);
        }
    }

    Op code_;
    float alpha_ = 0.0f, beta_ = 0.5f, lo_ = 0.0f, hi_ = 0.0f;
    bool approximate_ = false;
    // True only while op_ is bound to the buffers of the latest setup; eval relies on it.
    bool xnn_ = false;
    int32_t table_[256] = {};
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeUnary(Op op) { return std::make_unique<UnaryKernel>(op); }

}  // namespace vtgraph
