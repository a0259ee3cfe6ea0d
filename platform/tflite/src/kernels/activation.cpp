// Element-wise activations (RELU, RELU6, RELU_N1_TO_1, LOGISTIC, TANH,
// LEAKY_RELU, HARD_SWISH, EXP), SOFTMAX and PRELU.
//
// Quantised 8-bit activations go through a 256-entry table: RELU variants
// requantise with a Q31 multiplier and clamp; LOGISTIC and TANH evaluate
// the function on the dequantised value and round to the output's units.
// Quantised SOFTMAX uses a table of exp(-input_scale * beta * d) over the
// 256 distances d from the row maximum and rounds each probability in
// output units.
#include "util.h"

namespace vtlite {

namespace {

// For float input, prepare only checks types and shapes, setup tries to bind an XNNPACK operator,
// and eval falls back to floatFn when none was bound. For 8-bit input, prepare does all the
// arithmetic by filling table_, so eval is one lookup per element. xnn_ carries setup's decision
// to eval, so setup has to run after prepare and before eval.
class UnaryKernel : public Kernel {
public:
    explicit UnaryKernel(int code) : code_(code) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        // alpha_ has to be read before buildTable, which bakes the slope into the table. Without
        // an options table the slope is 0, so negative inputs map to zero.
        if (code_ == kOpLeakyRelu) {
            const fb::LeakyReluOptions* o;
            if (!getOptions(c, o)) return false;
            alpha_ = o ? o->alpha() : 0.0f;
        }
        if (in.type == kTfLiteFloat32) {
            // every operator here has a float kernel
        } else if (isQuant8(in.type)) {
            // buildTable has no branch for these two: they would reach its multiplier step with m
            // still 0, so they are refused here.
            if (code_ == kOpHardSwish || code_ == kOpExp) return c.fail("quantised input is not supported");
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
            // The table depends only on the types, the quantisation parameters and alpha_, not on
            // tensor data, so it can be built before any buffer exists.
            buildTable(c, in, out);
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    // Returns true even when XNNPACK declines, because eval can compute every accepted type
    // itself. The operator is created on the first call and reused later; each call binds it again
    // to the current element count, buffers and thread pool.
    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& in = c.in(0);
        if (in.type != kTfLiteFloat32 || !c.useXnn() || in.count() == 0) return true;
        if (!op_) {
            // Starting from a failure status sends codes without a case (TANH, EXP) to the reset
            // below, which leaves them on the scalar loop.
            xnn_status s = xnn_status_unsupported_parameter;
            const float inf = std::numeric_limits<float>::infinity();
            switch (code_) {
                case kOpRelu: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, inf, 0, &op_.op); break;
                case kOpRelu6: s = xnn_create_clamp_nc_f32(1, 1, 1, 0.0f, 6.0f, 0, &op_.op); break;
                case kOpReluN1To1: s = xnn_create_clamp_nc_f32(1, 1, 1, -1.0f, 1.0f, 0, &op_.op); break;
                case kOpLogistic: s = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &op_.op); break;
                case kOpLeakyRelu: s = xnn_create_leaky_relu_nc_f32(1, 1, 1, alpha_, 0, &op_.op); break;
                case kOpHardSwish: s = xnn_create_hardswish_nc_f32(1, 1, 1, 0, &op_.op); break;
                default: break;
            }
            if (s != xnn_status_success) op_.reset();
        }
        if (!op_) return true;
        // A bound operator works on these addresses and this count until the next setup, so setup
        // must be repeated whenever the tensors move or change size.
        const float* pi = in.data<float>();
        float* po = c.out(0).data<float>();
        const size_t n = in.count();
        xnn_status s = xnn_status_unsupported_parameter;
        switch (code_) {
            case kOpRelu:
            case kOpRelu6:
            case kOpReluN1To1: s = xnn_setup_clamp_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case kOpLogistic: s = xnn_setup_sigmoid_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case kOpLeakyRelu: s = xnn_setup_leaky_relu_nc_f32(op_.op, n, pi, po, c.pool()); break;
            case kOpHardSwish: s = xnn_setup_hardswish_nc_f32(op_.op, n, pi, po, c.pool()); break;
            default: break;
        }
        // A constant with an empty `owned` buffer stays on the scalar loop, which reads exactly
        // count() elements; XNNPACK kernels may read slightly past the end of their input.
        if (s == xnn_status_success && !(in.isConst && !in.owned.data()))
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    // setup sets xnn_ for float input alone, so 8-bit tensors always pass the first test and reach
    // their table loops.
    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        const size_t n = in.count();
        if (in.type == kTfLiteUInt8) {
            const uint8_t* p = in.data<uint8_t>();
            uint8_t* o = c.out(0).data<uint8_t>();
            for (size_t i = 0; i < n; ++i) o[i] = (uint8_t)table_[p[i]];
            return true;
        }
        if (in.type == kTfLiteInt8) {
            const int8_t* p = in.data<int8_t>();
            int8_t* o = c.out(0).data<int8_t>();
            // The cast back to uint8_t matches the table's raw-byte index: input -1 reads entry
            // 255. Going through int8_t directly would give a negative index.
            for (size_t i = 0; i < n; ++i) o[i] = (int8_t)table_[(uint8_t)p[i]];
            return true;
        }
        const float* p = in.data<float>();
        float* o = c.out(0).data<float>();
        const int code = code_;
        const float alpha = alpha_;
        // Each output element depends on its own input element alone, so the ranges can run in any
        // order without sharing state.
        parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) {
            for (size_t i = s; i < e; ++i) o[i] = floatFn(code, alpha, p[i]);
        });
        return true;
    }

private:
    // Scalar form of each operator, for float tensors XNNPACK did not take. HARD_SWISH is 0 up to
    // x = -3 and x itself from x = 3; between them x = 1 gives 1 * 4 / 6 = 0.667.
    static float floatFn(int code, float alpha, float x) {
        switch (code) {
            case kOpRelu: return std::max(x, 0.0f);
            case kOpRelu6: return std::min(std::max(x, 0.0f), 6.0f);
            case kOpReluN1To1: return std::min(std::max(x, -1.0f), 1.0f);
            case kOpLogistic: return 1.0f / (1.0f + std::exp(-x));
            case kOpTanh: return std::tanh(x);
            case kOpLeakyRelu: return x >= 0.0f ? x : x * alpha;
            case kOpHardSwish: return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
            case kOpExp: return std::exp(x);
        }
        return x;
    }

    // Table indexed by the input's raw byte (int8 values as their unsigned
    // bit pattern).
    void buildTable(const Ctx& c, const Tensor& in, const Tensor& out) {
        const bool s8 = in.type == kTfLiteInt8;
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        const int32_t inZp = in.zeroPoint(), outZp = out.zeroPoint();
        // The bounds start as the full output range, so the last clamp changes nothing for
        // LOGISTIC and TANH, which skip the block below.
        int32_t actLo = lo, actHi = hi;
        int32_t m = 0, mAlpha = 0;
        int sh = 0, shAlpha = 0;
        if (code_ == kOpRelu || code_ == kOpRelu6 || code_ == kOpReluN1To1 || code_ == kOpLeakyRelu) {
            // The ratio turns input steps into output steps: with scales 0.5 and 0.25, one input
            // step is two output steps. LEAKY_RELU needs a second multiplier that also contains
            // the slope, and it passes kActNone because it has no upper or lower limit.
            quantizeMultiplier((double)in.scale() / (double)out.scale(), &m, &sh);
            int act = code_ == kOpRelu ? kActRelu : code_ == kOpRelu6 ? kActRelu6 : code_ == kOpReluN1To1 ? kActReluN1To1 : kActNone;
            quantActivation(c, act, out, &actLo, &actHi);
            if (code_ == kOpLeakyRelu)
                quantizeMultiplier((double)in.scale() * (double)alpha_ / (double)out.scale(), &mAlpha, &shAlpha);
        }
        const float inScale = in.scale();
        const float invOut = 1.0f / out.scale();
        for (int raw = 0; raw < 256; ++raw) {
            // For int8, raw 255 stands for -1 and raw 128 for -128; for uint8 the byte is the
            // value.
            const int32_t q = s8 ? (int32_t)(int8_t)(uint8_t)raw : raw;
            const int32_t d = q - inZp;
            int32_t v;
            if (code_ == kOpLogistic || code_ == kOpTanh) {
                // The function is evaluated in real units, then divided by the output scale.
                // LOGISTIC at x = 0 gives 0.5, which is 128 steps at an output scale of 1/256,
                // before the zero point is added.
                const float x = inScale * (float)d;
                const float f = code_ == kOpLogistic ? 1.0f / (1.0f + std::exp(-x)) : std::tanh(x);
                v = saturateToInt(roundAway(f * invOut)) + outZp;
            } else if (code_ == kOpLeakyRelu && d < 0) {
                // Negative side of LEAKY_RELU. With both scales 0.1 and alpha 0.5, d = -10 is the
                // real value -1.0 and becomes -0.5, five steps below the output zero point.
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, mAlpha, shAlpha), outZp);
            } else {
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, m, sh), outZp);
            }
            // The activation bounds are applied last, so they win over the type's range. After
            // this every entry fits the output type and eval's narrowing casts lose nothing.
            table_[raw] = clampI(clampI(v, lo, hi), actLo, actHi);
        }
    }

    int code_;
    float alpha_ = 0.0f;
    bool xnn_ = false;
    // Filled by prepare for 8-bit inputs only; entries are final output values with the zero point
    // included.
    int32_t table_[256] = {};
    XnnOp op_;
};

// ------------------------------------------------------------ SOFTMAX

class SoftmaxKernel : public Kernel {
public:
    // Fixes the row layout for setup and eval: softmax runs over the last dimension, and all
    // leading dimensions are flattened into rows_. An input of {2, 3, 10} gives depth_ 10 and
    // rows_ 6.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const fb::SoftmaxOptions* o;
        if (!getOptions(c, o)) return false;
        beta_ = o ? o->beta() : 1.0f;
        if (!std::isfinite(beta_)) return c.fail("beta is not finite");
        if (in.rank() < 1) return c.fail("input must have rank 1 or more");
        if (!c.checkType(out, in.type, "output")) return false;
        depth_ = (size_t)in.shape.back();
        // A last dimension of zero would divide by zero; rows_ 0 then makes setup skip XNNPACK,
        // and eval returns early.
        rows_ = depth_ ? in.count() / depth_ : 0;
        if (in.type == kTfLiteFloat32) {
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
            // Entries are indexed by how far a value lies below its row maximum, hence the minus
            // sign. The input zero point cancels in that difference and is not needed. With scale
            // 0.1 and beta 1, table_[10] is exp(-1) = 0.368, and table_[0] is 1.
            const float scale = -in.scale() * beta_;
            for (int d = 0; d < 256; ++d) table_[d] = std::exp(scale * (float)d);
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& in = c.in(0);
        // The XNNPACK softmax takes no beta, so any value other than 1 must use the scalar loop.
        if (in.type != kTfLiteFloat32 || !c.useXnn() || beta_ != 1.0f || depth_ == 0 || rows_ == 0) return true;
        if (in.isConst && !in.owned.data()) return true;
        if (!op_ && xnn_create_softmax_nc_f32(depth_, depth_, depth_, 0, &op_.op) != xnn_status_success) op_.reset();
        if (op_ && xnn_setup_softmax_nc_f32(op_.op, rows_, in.data<float>(), c.out(0).data<float>(), c.pool()) ==
                       xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        if (depth_ == 0) return true;
        if (in.type == kTfLiteFloat32) {
            const float* p = in.data<float>();
            float* o = c.out(0).data<float>();
            for (size_t r = 0; r < rows_; ++r, p += depth_, o += depth_) {
                // Subtracting the row maximum makes the largest element contribute exp(0) = 1. For
                // finite input and positive beta no exponential overflows and the sum is at least
                // 1. The row {1, 2} becomes 0.368 and 1, then 0.269 and 0.731.
                float mx = p[0];
                for (size_t j = 1; j < depth_; ++j) mx = std::max(mx, p[j]);
                float sum = 0.0f;
                for (size_t j = 0; j < depth_; ++j) {
                    o[j] = std::exp((p[j] - mx) * beta_);
                    sum += o[j];
                }
                for (size_t j = 0; j < depth_; ++j) o[j] /= sum;
            }
            return true;
        }
        if (in.type == kTfLiteUInt8)
            runQ<uint8_t>(c);
        else
            runQ<int8_t>(c);
        return true;
    }

private:
    template <typename T>
    void runQ(Ctx& c) {
        const T* p = c.in(0).data<T>();
        T* o = c.out(0).data<T>();
        const Tensor& out = c.out(0);
        const float outScale = out.scale();
        const int32_t zp = out.zeroPoint();
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        for (size_t r = 0; r < rows_; ++r, p += depth_, o += depth_) {
            // The maximum is kept as int32_t so that mx - p[j] is computed without wrapping; for
            // either 8-bit type it lies in 0..255, the table's index range.
            int32_t mx = p[0];
            for (size_t j = 1; j < depth_; ++j) mx = std::max(mx, (int32_t)p[j]);
            float sum = 0.0f;
            for (size_t j = 0; j < depth_; ++j) sum += table_[mx - (int32_t)p[j]];
            // Normalising and converting to output steps are merged into one factor. For the row
            // {0, 10} with input scale 0.1, beta 1 and output scale 1/256, the sum is 1.368, inv
            // is about 187.1, and the two results are about 68.8 and 187.1 steps.
            const float inv = 1.0f / (sum * outScale);
            for (size_t j = 0; j < depth_; ++j) {
                const float prob = table_[mx - (int32_t)p[j]] * inv;
                int32_t q;
                if (std::is_same<T, uint8_t>::value)
                    q = saturateToInt(prob + 0.5f) + zp;
                else
                    q = saturateToInt(roundAway(prob)) + zp;
                // The clamp is needed at the top end: a probability of 1 at scale 1/256 and zero
                // point 0 is 256 steps, one more than uint8 holds.
                o[j] = (T)clampI(q, lo, hi);
            }
        }
    }

    float beta_ = 1.0f;
    size_t depth_ = 0, rows_ = 0;
    bool xnn_ = false;
    float table_[256] = {};
    XnnOp op_;
};

// ------------------------------------------------------------ PRELU

class PreluKernel : public Kernel {
public:
    // Accepts any alpha that broadcasts with the input, then notes in channels_ whether the slopes
    // have the one layout setup can hand to XNNPACK.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        const Tensor& alpha = c.in(1);
        Tensor& out = c.out(0);
        if (!c.checkType(in, kTfLiteFloat32, "input") || !c.checkType(alpha, kTfLiteFloat32, "alpha") ||
            !c.checkType(out, kTfLiteFloat32, "output"))
            return false;
        Shape os;
        if (!broadcastShapes(in.shape, alpha.shape, &os))
            return c.fail("alpha %s does not broadcast to the input %s", shapeText(alpha.shape).c_str(),
                          shapeText(in.shape).c_str());
        if (!c.setShape(out, os)) return false;
        // eval walks this plan to pair each output element with its input and slope, so it must be
        // rebuilt whenever the shapes change.
        bc_ = makeBroadcast(in.shape, alpha.shape, os);
        // Per-channel slopes over the last dimension suit XNNPACK.
        channels_ = 0;
        if (os == in.shape && in.rank() >= 1 && alpha.count() == (size_t)in.shape.back() && in.shape.back() > 0) {
            // A matching element count is not enough. For input {1, 16, 8, 16}, alpha {16, 1, 1}
            // also holds 16 values but varies along another dimension, so every dimension of alpha
            // before the last has to be 1.
            bool lastOnly = true;
            for (int i = 0; i + 1 < alpha.rank(); ++i)
                if (alpha.shape[i] != 1) lastOnly = false;
            if (lastOnly && alpha.rank() >= 1) channels_ = (size_t)in.shape.back();
        }
        return true;
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        // The slopes are handed over when the operator is created, not at each run, so a slope
        // tensor computed by the graph must use the scalar loop.
        if (!c.useXnn() || channels_ == 0 || !c.in(1).isConst) return true;
        if (!op_ && xnn_create_prelu_nc_f32(channels_, channels_, channels_, c.in(1).data<float>(), 0, &op_.op) !=
                        xnn_status_success)
            op_.reset();
        // Everything but the channel dimension counts as batch: {1, 8, 8, 16} is 64 rows of 16
        // channels. channels_ is non-zero here because of the test above.
        if (op_ && xnn_setup_prelu_nc_f32(op_.op, c.in(0).count() / channels_, c.in(0).data<float>(),
                                          c.out(0).data<float>(), c.pool()) == xnn_status_success &&
            !(c.in(0).isConst && !c.in(0).owned.data()))
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const float* x = c.in(0).data<float>();
        const float* a = c.in(1).data<float>();
        float* o = c.out(0).data<float>();
        // xi and ai are positions in the input and in alpha, which differ from i wherever that
        // operand is repeated by broadcasting.
        forEachBroadcast(bc_, [&](size_t i, size_t xi, size_t ai) { o[i] = x[xi] >= 0.0f ? x[xi] : x[xi] * a[ai]; });
        return true;
    }

private:
    Broadcast bc_{};
    // Length of the last dimension when alpha holds one slope per channel; 0 keeps the kernel on
    // the scalar loop.
    size_t channels_ = 0;
    bool xnn_ = false;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeUnary(int code) { return std::make_unique<UnaryKernel>(code); }
std::unique_ptr<Kernel> makeSoftmax() { return std::make_unique<SoftmaxKernel>(); }
std::unique_ptr<Kernel> makePrelu() { return std::make_unique<PreluKernel>(); }

}  // namespace vtlite
