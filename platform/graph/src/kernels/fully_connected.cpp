// FULLY_CONNECTED: rows of the input (all dimensions but the last flattened,
// or kept with keep_num_dims) times the transposed weights [outputs,
// inputs], plus the bias. XNNPACK for constant weights (f32, qu8, qs8 with
// per-tensor scales); own loops otherwise, with the quantised arithmetic of
// requant.h.
#include "requant.h"

namespace vtgraph {

namespace {

// Computes each output as a dot product of an input row and a weight row plus bias, clamped by the
// activation. The methods depend on running in order: prepare checks the tensors and stores sizes
// and clamp or requantisation data, setup uses these to choose a path, and eval follows that
// choice. The XNNPACK operator and the widened weights are kept between setups and tied to the
// data addresses they were built from. When XNNPACK cannot be used, control falls through to the
// own loops instead of failing.
class FullyConnectedKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 3, 1)) return false;
        const Tensor& in = c.in(0);
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        Tensor& out = c.out(0);
        const Attrs& a = c.attrs();
        const int act = (int)a.i("activation");
        const bool keepDims = a.i("keep_num_dims") != 0;
        if (w.rank() != 2) return c.fail("weights must have rank 2, have %s", shapeText(w.shape).c_str());
        oc_ = w.shape[0];
        ic_ = w.shape[1];
        // ic_ divides the element count below, so zero has to be rejected first.
        if (ic_ < 1 || oc_ < 1) return c.fail("empty weights");
        if (in.rank() < 1) return c.fail("input must have rank 1 or more");
        const size_t total = in.count();
        if (total % (size_t)ic_ != 0)
            return c.fail("input of %zu values does not split into rows of %d", total, ic_);
        // Input [2, 3, 4] with ic_ = 4 holds 24 values and gives 6 rows: the output is [6, oc_],
        // or [2, 3, oc_] when the dimensions are kept.
        batch_ = total / (size_t)ic_;
        Shape os;
        if (keepDims) {
            // Divisibility alone is not enough here: [2, 6] with ic_ = 4 splits into 3 rows, but
            // those rows would straddle the last dimension that the output shape keeps.
            if (in.shape.back() != ic_) return c.fail("input depth %d differs from the weights' %d", in.shape.back(), ic_);
            os = in.shape;
            os.back() = oc_;
        } else {
            os = {(int)batch_, oc_};
        }
        float_ = in.type == kFloat32;
        if (float_) {
            if (!c.checkType(w, kFloat32, "weights") || !c.checkType(out, kFloat32, "output")) return false;
            if (bias && !c.checkType(*bias, kFloat32, "bias")) return false;
            if (bias && bias->count() != (size_t)oc_) return c.fail("bias has %zu values for %d outputs", bias->count(), oc_);
            // The activation is reduced to a clamp range, which both the XNNPACK operator and the
            // float loop apply.
            if (!floatActivation(c, act, &fmin_, &fmax_)) return false;
        } else {
            if (!prepareRequant(c, in, w, bias, out, oc_, 0, act, &rq_)) return false;
        }
        return c.setShape(out, os);
    }

    bool setup(Ctx& c) override {
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        xnn_ = false;
        if (!float_) loadBias(bias, &rq_);
        // XNNPACK packs weights and bias into the operator at creation, so one made from other
        // buffers must go. Only addresses are compared, not contents.
        if (op_ && (madeWeights_ != w.data<void>() || madeBias_ != (bias ? bias->data<void>() : nullptr))) op_.reset();
        // Weights or bias that change between runs would leave the packed copy stale, hence the
        // demand that both are constant.
        if (c.useXnn() && w.isConst && (!bias || bias->isConst)) {
            if (!op_) createXnn(c);
            if (op_ && setupXnn(c)) {
                xnn_ = true;
                return true;
            }
            // A failed creation or setup is not an error: the operator is dropped and eval takes
            // the own loops.
            op_.reset();
        }
        // Constant weights are widened once per address; others are left to eval, which sees their
        // current values.
        if (!float_ && w.isConst && (wide_.empty() || wideOf_ != w.data<void>())) {
            wide_ = widenWeights(w);
            wideOf_ = w.data<void>();
        }
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        if (float_) {
            const float* in = c.in(0).data<float>();
            const float* w = c.in(1).data<float>();
            const float* b = c.hasIn(2) ? c.in(2).data<float>() : nullptr;
            float* out = c.out(0).data<float>();
            // Each row writes only its own oc_ outputs, so threads can share the rows out without
            // locking.
            parallelFor(c.pool(), batch_, 1, [&](size_t r0, size_t r1) {
                for (size_t r = r0; r < r1; ++r)
                    for (int o = 0; o < oc_; ++o) {
                        float acc = b ? b[o] : 0.0f;
                        const float* ip = in + r * ic_;
                        const float* wp = w + (size_t)o * ic_;
                        for (int k = 0; k < ic_; ++k) acc += ip[k] * wp[k];
                        out[r * oc_ + o] = std::min(std::max(acc, fmin_), fmax_);
                    }
            });
            return true;
        }
        // Weights that are not constant may differ on every run, so they are widened afresh; the
        // same holds for the bias on the next line.
        if (wide_.empty() || !c.in(1).isConst) wide_ = widenWeights(c.in(1));
        if (c.hasIn(2) && !c.in(2).isConst) loadBias(&c.in(2), &rq_);
        if (c.in(0).type == kUInt8)
            runQ<uint8_t>(c);
        else
            runQ<int8_t>(c);
        return true;
    }

private:
    void createXnn(const Ctx& c) {
        const Tensor& in = c.in(0);
        const Tensor& w = c.in(1);
        const Tensor& out = c.out(0);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        // This stays the status when no branch below creates an operator, as for signed weights
        // with a nonzero zero point.
        xnn_status s = xnn_status_unsupported_parameter;
        if (float_)
            s = xnn_create_fully_connected_nc_f32(ic_, oc_, ic_, oc_, w.data<float>(), bias ? bias->data<float>() : nullptr,
                                                  fmin_, fmax_, 0, &op_.op);
        else if (w.perChannel())
            s = xnn_status_unsupported_parameter;
        else if (in.type == kUInt8)
            s = xnn_create_fully_connected_nc_qu8(ic_, oc_, ic_, oc_, (uint8_t)in.zeroPoint(), in.scale(),
                                                  (uint8_t)w.zeroPoint(), w.scale(), w.data<uint8_t>(),
                                                  bias ? bias->data<int32_t>() : nullptr, (uint8_t)out.zeroPoint(),
                                                  out.scale(), (uint8_t)rq_.actMin, (uint8_t)rq_.actMax, 0, &op_.op);
        else if (w.zeroPoint() == 0)
            s = xnn_create_fully_connected_nc_qs8(ic_, oc_, ic_, oc_, (int8_t)in.zeroPoint(), in.scale(), w.scale(),
                                                  w.data<int8_t>(), bias ? bias->data<int32_t>() : nullptr,
                                                  (int8_t)out.zeroPoint(), out.scale(), (int8_t)rq_.actMin,
                                                  (int8_t)rq_.actMax, 0, &op_.op);
        if (s != xnn_status_success) op_.reset();
        madeWeights_ = w.data<void>();
        madeBias_ = bias ? bias->data<void>() : nullptr;
    }

    // Hands the row count and both data pointers to an existing operator; a false result makes
    // setup discard it.
    bool setupXnn(const Ctx& c) {
        void* in = c.in(0).data<void>();
        void* out = c.out(0).data<void>();
        xnn_status s;
        if (float_)
            s = xnn_setup_fully_connected_nc_f32(op_.op, batch_, (const float*)in, (float*)out, c.pool());
        else if (c.in(0).type == kUInt8)
            s = xnn_setup_fully_connected_nc_qu8(op_.op, batch_, (const uint8_t*)in, (uint8_t*)out, c.pool());
        else
            s = xnn_setup_fully_connected_nc_qs8(op_.op, batch_, (const int8_t*)in, (int8_t*)out, c.pool());
        return s == xnn_status_success;
    }

    // Quantised path for T = uint8_t or int8_t. Needs wide_ and rq_.bias filled beforehand, which
    // setup and the start of eval see to.
    template <typename T>
    void runQ(Ctx& c) {
        const T* in = c.in(0).data<T>();
        T* out = c.out(0).data<T>();
        const Requant& rq = rq_;
        const int16_t* wt = wide_.data();
        const int ic = ic_, oc = oc_;
        parallelFor(c.pool(), batch_, 1, [&](size_t r0, size_t r1) {
            // Allocated inside the task so that threads never share this scratch row.
            std::vector<int16_t> row(ic);
            for (size_t r = r0; r < r1; ++r) {
                const T* ip = in + r * ic;
                // The zero point is taken off once per row rather than once per output. With 8-bit
                // values the difference stays within -255 to 255, which int16_t holds: 200 with
                // zero point 128 becomes 72.
                for (int k = 0; k < ic; ++k) row[k] = (int16_t)((int32_t)ip[k] - rq.inZp);
                for (int o = 0; o < oc; ++o) {
                    // The sum is formed unsigned because it then wraps on overflow, where a signed
                    // addition would be undefined.
                    int32_t acc = (int32_t)((uint32_t)rq.bias[o] + dotI16(row.data(), wt + (size_t)o * ic, ic));
                    out[r * oc + o] = (T)requantize(acc, rq, o);
                }
            }
        });
    }

    bool float_ = true, xnn_ = false;
    int ic_ = 0, oc_ = 0;
    // Number of rows of ic_ values, which need not equal the input's first dimension.
    size_t batch_ = 0;
    float fmin_ = 0, fmax_ = 0;
    Requant rq_;
    std::vector<int16_t> wide_;
    // Address of the constant weights that wide_ was made from.
    const void* wideOf_ = nullptr;
    const void* madeWeights_ = nullptr;
    const void* madeBias_ = nullptr;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeFullyConnected() { return std::make_unique<FullyConnectedKernel>(); }

}  // namespace vtgraph
