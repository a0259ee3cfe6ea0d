// PRELU: x for x >= 0, x * alpha otherwise, with alpha broadcast to the
// input. Per-channel slopes over the last dimension run on XNNPACK.
#include "util.h"

namespace vtgraph {

namespace {

// prepare checks the shapes and decides whether alpha is a plain per-channel slope. setup offers
// that case to XNNPACK, and eval falls back to the general broadcast loop whenever xnn_ is false.
class PreluKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        const Tensor& alpha = c.in(1);
        Tensor& out = c.out(0);
        if (!c.checkType(in, kFloat32, "input") || !c.checkType(alpha, kFloat32, "alpha") ||
            !c.checkType(out, kFloat32, "output"))
            return false;
        Shape os;
        if (!broadcastShapes(in.shape, alpha.shape, &os))
            return c.fail("alpha %s does not broadcast to the input %s", shapeText(alpha.shape).c_str(),
                          shapeText(in.shape).c_str());
        if (!c.setShape(out, os)) return false;
        bc_ = makeBroadcast(in.shape, alpha.shape, os);
        // Per-channel slopes over the last dimension suit XNNPACK.
        channels_ = 0;
        // The output must equal the input shape, because alpha may also enlarge it: input [1,3]
        // with alpha [2,3] gives [2,3].
        if (os == in.shape && in.rank() >= 1 && alpha.count() == (size_t)in.shape.back() && in.shape.back() > 0) {
            bool lastOnly = true;
            // A matching count is not enough. For input [1,16,8,16], alpha [16,1,1] also has 16
            // elements but runs along dimension 1, so each dimension before the last must be 1.
            for (int i = 0; i + 1 < alpha.rank(); ++i)
                if (alpha.shape[i] != 1) lastOnly = false;
            if (lastOnly && alpha.rank() >= 1) channels_ = (size_t)in.shape.back();
        }
        return true;
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        // The slopes are handed over at creation, so the operator belongs to one channel count and
        // one slope buffer, recognised by its address.
        if (op_ && (madeChannels_ != channels_ || madeSlopes_ != c.in(1).data<void>())) op_.reset();
        madeChannels_ = channels_;
        madeSlopes_ = c.in(1).data<void>();
        // A computed alpha could change between eval calls without the operator noticing, so only
        // constant slopes qualify.
        if (!c.useXnn() || channels_ == 0 || !c.in(1).isConst) return true;
        if (!op_ && xnn_create_prelu_nc_f32(channels_, channels_, channels_, c.in(1).data<float>(), 0, &op_.op) !=
                        xnn_status_success)
            op_.reset();
        // All leading dimensions are flattened into rows: [1,8,8,16] becomes 1024 / 16 = 64 rows
        // of 16 channels.
        if (op_ && xnn_setup_prelu_nc_f32(op_.op, c.in(0).count() / channels_, c.in(0).data<float>(),
                                          c.out(0).data<float>(), c.pool()) == xnn_status_success &&
            c.in(0).runtimeOwned())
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
        // A NaN input fails the comparison and stays NaN through the multiplication.
        forEachBroadcast(bc_, [&](size_t i, size_t xi, size_t ai) { o[i] = x[xi] >= 0.0f ? x[xi] : x[xi] * a[ai]; });
        return true;
    }

private:
    Broadcast bc_{};
    size_t channels_ = 0, madeChannels_ = 0;
    const void* madeSlopes_ = nullptr;
    bool xnn_ = false;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makePrelu() { return std::make_unique<PreluKernel>(); }

}  // namespace vtgraph
