// SOFTMAX and LOG_SOFTMAX over the last dimension, with the input scaled by
// beta. Float SOFTMAX with beta 1 over rows of 16 or more runs on XNNPACK;
// shorter rows (two-class scores) run an own loop, where XNNPACK's per-row
// cost dominates: one vectorised exp over the whole tensor. Quantised SOFTMAX uses a
// table of exp(-input_scale * beta * d) over the 256 distances d from the
// row maximum and rounds each probability in output units.
#include "fastmath.h"
#include "util.h"

namespace vtgraph {

namespace {

class SoftmaxKernel : public Kernel {
public:
    explicit SoftmaxKernel(bool log) : log_(log) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        beta_ = c.attrs().f("beta", 1.0f);
        if (!std::isfinite(beta_)) return c.fail("beta is not finite");
        if (in.rank() < 1) return c.fail("input must have rank 1 or more");
        if (!c.checkType(out, in.type, "output")) return false;
        depth_ = (size_t)in.shape.back();
        rows_ = depth_ ? in.count() / depth_ : 0;
        if (in.type == kFloat32) {
        } else if (isQuant8(in.type) && !log_) {
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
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
        if (in.type != kFloat32 || !c.useXnn() || beta_ != 1.0f || depth_ == 0 || rows_ == 0) return true;
        if (!in.runtimeOwned() || log_ || depth_ < kXnnMinDepth) return true;
        if (op_ && madeDepth_ != depth_) op_.reset();
        madeDepth_ = depth_;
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
        if (in.type == kFloat32 && !log_) {
            runShort(in.data<float>(), c.out(0).data<float>());
            return true;
        }
        if (in.type == kFloat32) {
            const float* p = in.data<float>();
            float* o = c.out(0).data<float>();
            for (size_t r = 0; r < rows_; ++r, p += depth_, o += depth_) {
                float mx = p[0];
                for (size_t j = 1; j < depth_; ++j) mx = std::max(mx, p[j]);
                float sum = 0.0f;
                for (size_t j = 0; j < depth_; ++j) {
                    o[j] = std::exp((p[j] - mx) * beta_);
                    sum += o[j];
                }
                if (log_) {
                    const float ls = std::log(sum);
                    for (size_t j = 0; j < depth_; ++j) o[j] = (p[j] - mx) * beta_ - ls;
                } else {
                    for (size_t j = 0; j < depth_; ++j) o[j] /= sum;
                }
            }
            return true;
        }
        if (in.type == kUInt8)
            runQ<uint8_t>(c);
        else
            runQ<int8_t>(c);
        return true;
    }

private:
    static constexpr size_t kXnnMinDepth = 16;

    // Scaled distances from each row's maximum, exp over blocks of whole
    // rows, then each row divided by its sum.
    void runShort(const float* p, float* o) const {
        const size_t blockRows = std::max<size_t>(1, 4096 / depth_);
        for (size_t r0 = 0; r0 < rows_; r0 += blockRows) {
            const size_t nr = std::min(blockRows, rows_ - r0);
            const float* pi = p + r0 * depth_;
            float* oi = o + r0 * depth_;
            for (size_t r = 0; r < nr; ++r) {
                const float* row = pi + r * depth_;
                float mx = row[0];
                for (size_t j = 1; j < depth_; ++j) mx = std::max(mx, row[j]);
                for (size_t j = 0; j < depth_; ++j) oi[r * depth_ + j] = (row[j] - mx) * beta_;
            }
            expArray(oi, (int)(nr * depth_));
            for (size_t r = 0; r < nr; ++r) {
                float* row = oi + r * depth_;
                float sum = 0.0f;
                for (size_t j = 0; j < depth_; ++j) sum += row[j];
                const float inv = 1.0f / sum;
                for (size_t j = 0; j < depth_; ++j) row[j] *= inv;
            }
        }
    }

    template <typename T>
    void runQ(Ctx& c) {
        const T* p = c.in(0).data<T>();
        T* o = c.out(0).data<T>();
        const Tensor& out = c.out(0);
        const float outScale = out.scale();
        const int32_t zp = out.zeroPoint();
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        for (size_t r = 0; r < rows_; ++r, p += depth_, o += depth_) {
            int32_t mx = p[0];
            for (size_t j = 1; j < depth_; ++j) mx = std::max(mx, (int32_t)p[j]);
            float sum = 0.0f;
            for (size_t j = 0; j < depth_; ++j) sum += table_[mx - (int32_t)p[j]];
            const float inv = 1.0f / (sum * outScale);
            for (size_t j = 0; j < depth_; ++j) {
                const float prob = table_[mx - (int32_t)p[j]] * inv;
                int32_t q;
                if (std::is_same<T, uint8_t>::value)
                    q = saturateToInt(prob + 0.5f) + zp;
                else
                    q = saturateToInt(roundAway(prob)) + zp;
                o[j] = (T)clampI(q, lo, hi);
            }
        }
    }

    bool log_;
    float beta_ = 1.0f;
    size_t depth_ = 0, rows_ = 0, madeDepth_ = 0;
    bool xnn_ = false;
    float table_[256] = {};
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeSoftmax(Op op) { return std::make_unique<SoftmaxKernel>(op == Op::kLogSoftmax); }

}  // namespace vtgraph
