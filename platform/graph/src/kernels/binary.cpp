// Broadcasting binary operators: ADD, SUB, MUL, DIV, MAXIMUM, MINIMUM and
// SQUARED_DIFFERENCE on float32 and int32, POW on float32; ADD, SUB, MUL,
// MAXIMUM and MINIMUM on quantised 8-bit tensors.
//
// Quantised ADD/SUB bring both inputs to a common scale (twice the larger
// input scale) with 20 bits of headroom, add, and requantise to the output;
// MUL requantises the product of the offset inputs with one multiplier.
#include <atomic>
#include <vector>

#include "qadd.h"
#include "util.h"

namespace vtgraph {

namespace {

// A constant that XNNPACK reads while running must have slack after its last
// element; model buffers have none, so such constants are copied.
const void* withSlack(const Tensor& t, AlignedBuffer& keep) {
    if (t.runtimeOwned()) return t.data<void>();
    if (!keep.data()) {
        if (!keep.allocate(t.bytes)) return nullptr;
        std::memcpy(keep.data(), t.data<void>(), t.bytes);
    }
    return keep.data();
}

class BinaryKernel : public Kernel {
public:
    explicit BinaryKernel(Op code) : code_(code) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& a = c.in(0);
        const Tensor& b = c.in(1);
        Tensor& out = c.out(0);
        act_ = (int)c.attrs().i("activation");
        if (act_ != kActNone && (code_ == Op::kMaximum || code_ == Op::kMinimum || code_ == Op::kSquaredDifference ||
                                 code_ == Op::kPow))
            return c.fail("fused activation is not supported");
        if (a.type != b.type) return c.fail("inputs have types %s and %s", typeName(a.type), typeName(b.type));
        if (!c.checkType(out, a.type, "output")) return false;
        Shape os;
        if (!broadcastShapes(a.shape, b.shape, &os))
            return c.fail("input shapes %s and %s do not broadcast", shapeText(a.shape).c_str(),
                          shapeText(b.shape).c_str());
        if (a.type == kFloat32) {
            if (!floatActivation(c, act_, &fmin_, &fmax_)) return false;
        } else if (a.type == kInt64) {
            if (act_ != kActNone) return c.fail("fused activation is not supported on INT64 inputs");
            if (code_ == Op::kSquaredDifference || code_ == Op::kPow) return c.fail("INT64 inputs are not supported");
        } else if (a.type == kInt32) {
            float lo, hi;
            if (!floatActivation(c, act_, &lo, &hi)) return false;
            imin_ = act_ == kActNone ? INT32_MIN : (int32_t)lo;
            imax_ = (act_ == kActNone || act_ == kActRelu) ? INT32_MAX : (int32_t)hi;
            if (code_ == Op::kSquaredDifference || code_ == Op::kPow) return c.fail("INT32 inputs are not supported");
        } else if (isQuant8(a.type)) {
            if (!checkQuant8(c, a, "input 0") || !checkQuant8(c, b, "input 1") || !checkQuant8(c, out, "output"))
                return false;
            if (!prepareQuant(c, a, b, out)) return false;
        } else {
            return c.fail("type %s is not supported", typeName(a.type));
        }
        if (!c.setShape(out, os)) return false;
        bc_ = makeBroadcast(a.shape, b.shape, os);
        return true;
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        pieced_ = false;
        if (c.in(0).type != kFloat32 || !c.useXnn()) return true;
        const Tensor& a = c.in(0);
        const Tensor& b = c.in(1);
        const float* pa = static_cast<const float*>(withSlack(a, keepA_));
        const float* pb = static_cast<const float*>(withSlack(b, keepB_));
        if (!pa || !pb) return c.fail("out of memory");
        float* po = c.out(0).data<float>();
        // XNNPACK of this snapshot runs one task for inputs whose shapes
        // collapse to one run of elements (the same shape, or one operand a
        // single value): on a pool the run is cut into pieces, each an
        // operator of its own over its range, so every element gets the bits
        // that one thread gives it, whatever the architecture's kernels.
        const bool oneRun = bc_.same || a.count() == 1 || b.count() == 1;
        if (c.pool() && oneRun && code_ != Op::kPow && setupPieces(c, pa, pb, po)) return true;
        if (!op_ && !create(op_)) return true;
        size_t sa[kMaxRank], sb[kMaxRank];
        for (int i = 0; i < a.rank(); ++i) sa[i] = (size_t)a.shape[i];
        for (int i = 0; i < b.rank(); ++i) sb[i] = (size_t)b.shape[i];
        if (setupOp(op_, a.rank(), sa, b.rank(), sb, pa, pb, po, c.pool()))
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    // An input of the output's shape is read at the output's own index.
    int inPlaceInput(const Ctx& c) const override {
        if (c.in(0).shape == c.out(0).shape) return 0;
        if (c.in(1).shape == c.out(0).shape) return 1;
        return -1;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        if (pieced_) return evalPieces(c);
        switch (c.in(0).type) {
            case kFloat32: return evalFloat(c);
            case kInt32: return evalInt(c);
            case kInt64: return evalInt64(c);
            case kUInt8: return evalQuant<uint8_t>(c);
            default: return evalQuant<int8_t>(c);
        }
    }

private:
    bool prepareQuant(const Ctx& c, const Tensor& a, const Tensor& b, const Tensor& out) {
        if (!quantActivation(c, act_, out, &qlo_, &qhi_)) return false;
        zpA_ = a.zeroPoint();
        zpB_ = b.zeroPoint();
        zpO_ = out.zeroPoint();
        switch (code_) {
            case Op::kAdd:
            case Op::kSub: {
                const double twiceMax = 2.0 * (double)std::max(a.scale(), b.scale());
                quantizeMultiplier((double)a.scale() / twiceMax, &mA_, &shA_);
                quantizeMultiplier((double)b.scale() / twiceMax, &mB_, &shB_);
                quantizeMultiplier(twiceMax / ((double)(1 << kLeftShift) * (double)out.scale()), &mO_, &shO_);
                // Each input's rescaled value for each of its 256 bytes.
                for (int v = 0; v < 256; ++v) {
                    const int32_t real = a.type == kUInt8 ? v : (int32_t)(int8_t)(uint8_t)v;
                    scaledA_[v] = multiplyByQuantizedMultiplier((real - zpA_) * (1 << kLeftShift), mA_, shA_);
                    scaledB_[v] = multiplyByQuantizedMultiplier((real - zpB_) * (1 << kLeftShift), mB_, shB_);
                }
                return true;
            }
            case Op::kMul:
                quantizeMultiplier((double)a.scale() * (double)b.scale() / (double)out.scale(), &mO_, &shO_);
                return true;
            case Op::kMaximum:
            case Op::kMinimum:
                if (a.scale() != out.scale() || b.scale() != out.scale() || zpA_ != zpO_ || zpB_ != zpO_)
                    return c.fail("quantised inputs and output must share scale and zero point");
                return true;
            default:
                return c.fail("quantised inputs are not supported");
        }
    }

    // The float operator of this node, or false when XNNPACK lacks it.
    bool create(XnnOp& op) const {
        xnn_status s = xnn_status_unsupported_parameter;
        switch (code_) {
            case Op::kAdd: s = xnn_create_add_nd_f32(fmin_, fmax_, 0, &op.op); break;
            case Op::kSub: s = xnn_create_subtract_nd_f32(fmin_, fmax_, 0, &op.op); break;
            case Op::kMul: s = xnn_create_multiply_nd_f32(fmin_, fmax_, 0, &op.op); break;
            case Op::kDiv: s = xnn_create_divide_nd_f32(fmin_, fmax_, 0, &op.op); break;
            case Op::kMaximum: s = xnn_create_maximum_nd_f32(0, &op.op); break;
            case Op::kMinimum: s = xnn_create_minimum_nd_f32(0, &op.op); break;
            case Op::kSquaredDifference: s = xnn_create_squared_difference_nd_f32(0, &op.op); break;
            default: break;
        }
        if (s != xnn_status_success) op.reset();
        return (bool)op;
    }

    bool setupOp(XnnOp& op, size_t ra, const size_t* sa, size_t rb, const size_t* sb, const float* pa,
                 const float* pb, float* po, pthreadpool_t pool) const {
        xnn_status s = xnn_status_unsupported_parameter;
        switch (code_) {
            case Op::kAdd: s = xnn_setup_add_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kSub: s = xnn_setup_subtract_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kMul: s = xnn_setup_multiply_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kDiv: s = xnn_setup_divide_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kMaximum: s = xnn_setup_maximum_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kMinimum: s = xnn_setup_minimum_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool); break;
            case Op::kSquaredDifference:
                s = xnn_setup_squared_difference_nd_f32(op.op, ra, sa, rb, sb, pa, pb, po, pool);
                break;
            default: break;
        }
        return s == xnn_status_success;
    }

    // One operator per piece of the run, a piece of at least 8192 elements
    // for each pool thread at most; false when the run is one piece.
    bool setupPieces(const Ctx& c, const float* pa, const float* pb, float* po) {
        const size_t n = bc_.count;
        const size_t threads = pthreadpool_get_threads_count(c.pool());
        const size_t count = std::min(threads, n / 8192);
        if (count <= 1) return false;
        const bool oneA = !bc_.same && c.in(0).count() == 1, oneB = !bc_.same && !oneA;
        if (pieces_.size() != count) {
            pieces_.clear();
            for (size_t k = 0; k < count; ++k) {
                pieces_.push_back(std::make_unique<XnnOp>());
                if (!create(*pieces_.back())) {
                    pieces_.clear();
                    return false;
                }
            }
        }
        const size_t one = 1;
        for (size_t k = 0; k < count; ++k) {
            const size_t s = n * k / count, e = n * (k + 1) / count, len = e - s;
            if (!setupOp(*pieces_[k], 1, oneA ? &one : &len, 1, oneB ? &one : &len, oneA ? pa : pa + s,
                         oneB ? pb : pb + s, po + s, nullptr)) {
                pieces_.clear();
                return false;
            }
        }
        pieced_ = true;
        return true;
    }

    bool evalPieces(Ctx& c) {
        std::atomic<bool> ok{true};
        parallelEach(c.pool(), pieces_.size(), [&](size_t k) {
            if (xnn_run_operator(pieces_[k]->op, nullptr) != xnn_status_success) ok = false;
        });
        return ok || c.fail("XNNPACK run failed");
    }

    bool evalFloat(Ctx& c) {
        const float* a = c.in(0).data<float>();
        const float* b = c.in(1).data<float>();
        float* o = c.out(0).data<float>();
        const float lo = fmin_, hi = fmax_;
        auto clampF = [lo, hi](float v) { return std::min(std::max(v, lo), hi); };
        switch (code_) {
            case Op::kAdd: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampF(a[x] + b[y]); }); break;
            case Op::kSub: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampF(a[x] - b[y]); }); break;
            case Op::kMul: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampF(a[x] * b[y]); }); break;
            case Op::kDiv: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampF(a[x] / b[y]); }); break;
            case Op::kMaximum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::max(a[x], b[y]); });
                break;
            case Op::kMinimum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::min(a[x], b[y]); });
                break;
            case Op::kSquaredDifference:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    float d = a[x] - b[y];
                    o[i] = d * d;
                });
                break;
            case Op::kPow:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::pow(a[x], b[y]); });
                break;
            default:
                break;
        }
        return true;
    }

    bool evalInt(Ctx& c) {
        const int32_t* a = c.in(0).data<int32_t>();
        const int32_t* b = c.in(1).data<int32_t>();
        int32_t* o = c.out(0).data<int32_t>();
        const int32_t lo = imin_, hi = imax_;
        auto wrap = [](int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; };
        bool divZero = false;
        switch (code_) {
            case Op::kAdd:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampI(wrap((int64_t)a[x] + b[y]), lo, hi); });
                break;
            case Op::kSub:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampI(wrap((int64_t)a[x] - b[y]), lo, hi); });
                break;
            case Op::kMul:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = clampI(wrap((int64_t)a[x] * b[y]), lo, hi); });
                break;
            case Op::kDiv:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    if (b[y] == 0) {
                        divZero = true;
                        o[i] = 0;
                    } else {
                        o[i] = clampI(wrap((int64_t)a[x] / b[y]), lo, hi);
                    }
                });
                break;
            case Op::kMaximum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::max(a[x], b[y]); });
                break;
            case Op::kMinimum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::min(a[x], b[y]); });
                break;
            default:
                break;
        }
        if (divZero) return c.fail("division by zero");
        return true;
    }

    // Shape arithmetic: wrapping sums and products, division truncating toward
    // zero (the one overflowing quotient wraps as well).
    bool evalInt64(Ctx& c) {
        const int64_t* a = c.in(0).data<int64_t>();
        const int64_t* b = c.in(1).data<int64_t>();
        int64_t* o = c.out(0).data<int64_t>();
        auto u = [](int64_t v) { return (uint64_t)v; };
        bool divZero = false;
        switch (code_) {
            case Op::kAdd: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = (int64_t)(u(a[x]) + u(b[y])); }); break;
            case Op::kSub: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = (int64_t)(u(a[x]) - u(b[y])); }); break;
            case Op::kMul: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = (int64_t)(u(a[x]) * u(b[y])); }); break;
            case Op::kDiv:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    if (b[y] == 0) {
                        divZero = true;
                        o[i] = 0;
                    } else if (b[y] == -1) {
                        o[i] = (int64_t)(0 - u(a[x]));
                    } else {
                        o[i] = a[x] / b[y];
                    }
                });
                break;
            case Op::kMaximum: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::max(a[x], b[y]); }); break;
            case Op::kMinimum: forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) { o[i] = std::min(a[x], b[y]); }); break;
            default: break;
        }
        if (divZero) return c.fail("division by zero");
        return true;
    }

    template <typename T>
    bool evalQuant(Ctx& c) {
        const T* a = c.in(0).data<T>();
        const T* b = c.in(1).data<T>();
        T* o = c.out(0).data<T>();
        switch (code_) {
            case Op::kAdd:
            case Op::kSub: {
                const bool sub = code_ == Op::kSub;
                auto f = [&](size_t i, size_t x, size_t y) {
                    const int32_t va = ((int32_t)a[x] - zpA_) * (1 << kLeftShift);
                    const int32_t vb = ((int32_t)b[y] - zpB_) * (1 << kLeftShift);
                    const int32_t sa = multiplyByQuantizedMultiplier(va, mA_, shA_);
                    const int32_t sb = multiplyByQuantizedMultiplier(vb, mB_, shB_);
                    const int32_t raw = sub ? sa - sb : sa + sb;
                    o[i] = (T)clampI(addZeroPoint(multiplyByQuantizedMultiplier(raw, mO_, shO_), zpO_), qlo_, qhi_);
                };
                if (bc_.same && c.useXnn()) {
                    // The rescaled inputs from the tables, then the output's
                    // requantisation over a block at a time in vector lanes.
                    parallelFor(c.pool(), bc_.count, 4096, [&](size_t s, size_t e) {
                        constexpr size_t kBlock = 512;
                        int32_t raw[kBlock], res[kBlock];
                        for (size_t i = s; i < e; i += kBlock) {
                            const size_t m = std::min(kBlock, e - i);
                            const T* pa = a + i;
                            const T* pb = b + i;
                            for (size_t j = 0; j < m; ++j) {
                                const int32_t sa = scaledA_[(uint8_t)pa[j]], sb = scaledB_[(uint8_t)pb[j]];
                                raw[j] = sub ? sa - sb : sa + sb;
                            }
                            requantizeRaw(raw, res, m, mO_, shO_, zpO_, qlo_, qhi_);
                            for (size_t j = 0; j < m; ++j) o[i + j] = (T)res[j];
                        }
                    });
                } else if (bc_.same) {
                    parallelFor(c.pool(), bc_.count, 4096, [&](size_t s, size_t e) {
                        for (size_t i = s; i < e; ++i) f(i, i, i);
                    });
                } else
                    forEachBroadcast(bc_, f);
                break;
            }
            case Op::kMul:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    const int32_t prod = ((int32_t)a[x] - zpA_) * ((int32_t)b[y] - zpB_);
                    o[i] = (T)clampI(addZeroPoint(multiplyByQuantizedMultiplier(prod, mO_, shO_), zpO_), qlo_, qhi_);
                });
                break;
            case Op::kMaximum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    o[i] = (T)clampI(std::max((int32_t)a[x], (int32_t)b[y]), qlo_, qhi_);
                });
                break;
            case Op::kMinimum:
                forEachBroadcast(bc_, [&](size_t i, size_t x, size_t y) {
                    o[i] = (T)clampI(std::min((int32_t)a[x], (int32_t)b[y]), qlo_, qhi_);
                });
                break;
            default:
                break;
        }
        return true;
    }

    static constexpr int kLeftShift = 20;
    Op code_;
    int act_ = kActNone;
    bool xnn_ = false;
    bool pieced_ = false;  // float run cut into pieces_, one XNNPACK operator each
    float fmin_ = 0, fmax_ = 0;
    int32_t imin_ = 0, imax_ = 0;
    int32_t qlo_ = 0, qhi_ = 0;
    int32_t zpA_ = 0, zpB_ = 0, zpO_ = 0;
    int32_t mA_ = 0, mB_ = 0, mO_ = 0;
    int shA_ = 0, shB_ = 0, shO_ = 0;
    int32_t scaledA_[256] = {}, scaledB_[256] = {};  // ADD/SUB: rescaled input per byte
    Broadcast bc_{};
    XnnOp op_;
    std::vector<std::unique_ptr<XnnOp>> pieces_;
    AlignedBuffer keepA_, keepB_;
};

}  // namespace

std::unique_ptr<Kernel> makeBinary(Op op) { return std::make_unique<BinaryKernel>(op); }

}  // namespace vtgraph
