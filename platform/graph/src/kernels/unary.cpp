// Element-wise functions of one input: RELU, RELU6, RELU_N1_TO_1, CLAMP,
// LOGISTIC, TANH, LEAKY_RELU, HARD_SWISH, HARD_SIGMOID, SILU, EXP, LOG,
// SQRT, RSQRT, FLOOR, ERF, GELU, NEG and ABS.
//
// Quantised 8-bit inputs go through a 256-entry table: RELU variants
// requantise with a Q31 multiplier and clamp; LOGISTIC, TANH and GELU
// evaluate the function on the dequantised value and round to the output's
// units.
#include "fastmath.h"

namespace vtgraph {

// Not under the thread sanitizer: the loader runs the clones' resolver before
// its runtime is set up, and the instrumented resolver crashes at start-up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void siluArray(const float* in, float* out, size_t n) {
    // In blocks, so that exp runs over a small buffer in the cache.
    float e[256];
    for (size_t b = 0; b < n; b += 256) {
        const size_t m = std::min<size_t>(256, n - b);
        // sigmoid(x) from e = exp(-|x|): e / (1 + e) below 0, its
        // complement above.
        for (size_t i = 0; i < m; ++i) e[i] = -std::fabs(in[b + i]);
        expArray(e, (int)m);
        for (size_t i = 0; i < m; ++i) {
            const float s = e[i] / (1.0f + e[i]);
            out[b + i] = in[b + i] * (in[b + i] > 0.0f ? 1.0f - s : s);
        }
    }
}

namespace {

class UnaryKernel : public Kernel {
public:
    explicit UnaryKernel(Op code) : code_(code) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        const Attrs& a = c.attrs();
        alpha_ = a.f("alpha", code_ == Op::kHardSigmoid ? 0.2f : 0.0f);
        beta_ = a.f("beta", 0.5f);
        lo_ = a.f("min", -std::numeric_limits<float>::infinity());
        hi_ = a.f("max", std::numeric_limits<float>::infinity());
        approximate_ = a.i("approximate") != 0;
        if (code_ == Op::kClamp && !(lo_ <= hi_)) return c.fail("bounds are not ordered");
        if (in.type == kFloat32) {
            // every operator here has a float kernel
        } else if (isQuant8(in.type)) {
            const bool table = code_ == Op::kRelu || code_ == Op::kRelu6 || code_ == Op::kReluN1To1 ||
                               code_ == Op::kLogistic || code_ == Op::kTanh || code_ == Op::kLeakyRelu ||
                               code_ == Op::kGelu;
            if (!table) return c.fail("quantised input is not supported");
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
            buildTable(c, in, out);
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& in = c.in(0);
        if (in.type != kFloat32 || !c.useXnn() || in.count() == 0) return true;
        if (!op_) {
            xnn_status s = xnn_status_unsupported_parameter;
            const float inf = std::numeric_limits<float>::infinity();
            switch (code_) {
                case Op::kRelu: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, inf, 0, &op_.op); break;
                case Op::kRelu6: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, 6.0f, 0, &op_.op); break;
                case Op::kReluN1To1: s = xnn_create_clamp_nc_f32(1, 1, 1, -1.0f, 1.0f, 0, &op_.op); break;
                case Op::kClamp: s = xnn_create_clamp_nc_f32(1, 1, 1, lo_, hi_, 0, &op_.op); break;
                case Op::kLogistic:
                case Op::kSilu: s = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kLeakyRelu: s = xnn_create_leaky_relu_nc_f32(1, 1, 1, alpha_, 0, &op_.op); break;
                case Op::kHardSwish: s = xnn_create_hardswish_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kSqrt: s = xnn_create_square_root_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kFloor: s = xnn_create_floor_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kNeg: s = xnn_create_negate_nc_f32(1, 1, 1, 0, &op_.op); break;
                case Op::kAbs: s = xnn_create_abs_nc_f32(1, 1, 1, 0, &op_.op); break;
                default: break;
            }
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
            case Op::kLogistic:
            case Op::kSilu: s = xnn_setup_sigmoid_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kLeakyRelu: s = xnn_setup_leaky_relu_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kHardSwish: s = xnn_setup_hardswish_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kSqrt: s = xnn_setup_square_root_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kFloor: s = xnn_setup_floor_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kNeg: s = xnn_setup_negate_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case Op::kAbs: s = xnn_setup_abs_nc_f32(op_.op, n, pi, po, c.pool()); break;
            default: break;
        }
        if (s == xnn_status_success && in.runtimeOwned())
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_ && code_ == Op::kSilu) {
            // XNNPACK's sigmoid into the output, then times the input.
            if (!op_.run(c)) return false;
            const float* p = c.in(0).data<float>();
            float* o = c.out(0).data<float>();
            parallelFor(c.pool(), c.in(0).count(), 16384, [&](size_t s, size_t e) {
                for (size_t i = s; i < e; ++i) o[i] *= p[i];
            });
            return true;
        }
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        const size_t n = in.count();
        if (in.type == kUInt8) {
            const uint8_t* p = in.data<uint8_t>();
            uint8_t* o = c.out(0).data<uint8_t>();
            for (size_t i = 0; i < n; ++i) o[i] = (uint8_t)table_[p[i]];
            return true;
        }
        if (in.type == kInt8) {
            const int8_t* p = in.data<int8_t>();
            int8_t* o = c.out(0).data<int8_t>();
            for (size_t i = 0; i < n; ++i) o[i] = (int8_t)table_[(uint8_t)p[i]];
            return true;
        }
        const float* p = in.data<float>();
        float* o = c.out(0).data<float>();
        if (code_ == Op::kSilu) {
            parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) { siluArray(p + s, o + s, e - s); });
            return true;
        }
        parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) {
            for (size_t i = s; i < e; ++i) o[i] = floatFn(p[i]);
        });
        return true;
    }

private:
    float floatFn(float x) const {
        switch (code_) {
            case Op::kRelu: return std::max(x, 0.0f);
            case Op::kRelu6: return std::min(std::max(x, 0.0f), 6.0f);
            case Op::kReluN1To1: return std::min(std::max(x, -1.0f), 1.0f);
            case Op::kClamp: return std::min(std::max(x, lo_), hi_);
            case Op::kLogistic: return 1.0f / (1.0f + std::exp(-x));
            case Op::kTanh: return std::tanh(x);
            case Op::kLeakyRelu: return x >= 0.0f ? x : x * alpha_;
            case Op::kHardSwish: return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
            case Op::kHardSigmoid: return std::min(std::max(alpha_ * x + beta_, 0.0f), 1.0f);
            case Op::kSilu: return x / (1.0f + std::exp(-x));
            case Op::kExp: return std::exp(x);
            case Op::kLog: return std::log(x);
            case Op::kSqrt: return std::sqrt(x);
            case Op::kRsqrt: return 1.0f / std::sqrt(x);
            case Op::kFloor: return std::floor(x);
            case Op::kErf: return std::erf(x);
            case Op::kGelu:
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
        int32_t actLo = lo, actHi = hi;
        int32_t m = 0, mAlpha = 0;
        int sh = 0, shAlpha = 0;
        if (code_ == Op::kRelu || code_ == Op::kRelu6 || code_ == Op::kReluN1To1 || code_ == Op::kLeakyRelu) {
            quantizeMultiplier((double)in.scale() / (double)out.scale(), &m, &sh);
            int act = code_ == Op::kRelu ? kActRelu : code_ == Op::kRelu6 ? kActRelu6 : code_ == Op::kReluN1To1 ? kActReluN1To1 : kActNone;
            quantActivation(c, act, out, &actLo, &actHi);
            if (code_ == Op::kLeakyRelu)
                quantizeMultiplier((double)in.scale() * (double)alpha_ / (double)out.scale(), &mAlpha, &shAlpha);
        }
        const float inScale = in.scale();
        const float invOut = 1.0f / out.scale();
        for (int raw = 0; raw < 256; ++raw) {
            const int32_t q = s8 ? (int32_t)(int8_t)(uint8_t)raw : raw;
            const int32_t d = q - inZp;
            int32_t v;
            if (code_ == Op::kLogistic || code_ == Op::kTanh || code_ == Op::kGelu) {
                const float f = floatFn(inScale * (float)d);
                v = saturateToInt(roundAway(f * invOut)) + outZp;
            } else if (code_ == Op::kLeakyRelu && d < 0) {
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, mAlpha, shAlpha), outZp);
            } else {
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, m, sh), outZp);
            }
            table_[raw] = clampI(clampI(v, lo, hi), actLo, actHi);
        }
    }

    Op code_;
    float alpha_ = 0.0f, beta_ = 0.5f, lo_ = 0.0f, hi_ = 0.0f;
    bool approximate_ = false;
    bool xnn_ = false;
    int32_t table_[256] = {};
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeUnary(Op op) { return std::make_unique<UnaryKernel>(op); }

}  // namespace vtgraph
