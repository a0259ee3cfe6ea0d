// LSTM over a whole sequence (float), as ONNX states it.
//
// Inputs: X [steps, batch, input], W [directions, 4 x hidden, input], R
// [directions, 4 x hidden, hidden], optional B [directions, 8 x hidden]
// (input then recurrent biases), optional initial hidden and cell states
// [directions, batch, hidden] (inputs 5 and 6; input 4, the sequence
// lengths, must be absent). Gates in the order input, output, forget, cell;
// sigmoid gates, tanh cell and output functions, no peepholes or clipping.
// Outputs: Y [steps, directions, batch, hidden], then optionally the last
// hidden and cell states [directions, batch, hidden]. "direction": 0
// forward, 1 reverse, 2 both.
//
// The input projections of all steps are one matrix product per direction
// (XNNPACK's fully connected operator when W is constant); the recurrence
// adds R times the previous hidden state step by step.
#include "fastmath.h"

namespace vtgraph {

namespace {

// One direction of the recurrence over the whole sequence.
struct Recurrence {
    const float* gates;  // input projections [steps, batch, 4 x hidden]
    const float* rt;     // transposed recurrent weights [hidden, 4 x hidden]
    const float* bias;   // [4 x hidden]
    const float *h0, *c0;  // [batch, hidden] or null
    float* y;            // step 0's [batch, hidden]; steps yStep apart
    size_t yStep;
    float *yh, *yc;      // [batch, hidden] or null
    int steps, batch, hidden;
    bool backward;
};

// Vector units as wide as the machine has: the same operations in the same
// order on every target (no contraction into fused multiply-adds).
// Not under the thread sanitizer: the loader runs the clones' resolver before
// its runtime is set up, and the instrumented resolver crashes at start-up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void recur(const Recurrence& r) {
    const int H = r.hidden, G = 4 * H;
    std::vector<float> h((size_t)r.batch * H), cell((size_t)r.batch * H), acc(G), e(H);
    for (int b = 0; b < r.batch; ++b)
        for (int k = 0; k < H; ++k) {
            h[(size_t)b * H + k] = r.h0 ? r.h0[(size_t)b * H + k] : 0.0f;
            cell[(size_t)b * H + k] = r.c0 ? r.c0[(size_t)b * H + k] : 0.0f;
        }
    for (int s = 0; s < r.steps; ++s) {
        const int t = r.backward ? r.steps - 1 - s : s;
        for (int b = 0; b < r.batch; ++b) {
            const float* gi = r.gates + ((size_t)t * r.batch + b) * G;
            float* hb = h.data() + (size_t)b * H;
            float* cb = cell.data() + (size_t)b * H;
            float* a = acc.data();
            for (int j = 0; j < G; ++j) a[j] = gi[j] + r.bias[j];
            for (int k = 0; k < H; ++k) {
                const float hk = hb[k];
                const float* row = r.rt + (size_t)k * G;
                for (int j = 0; j < G; ++j) a[j] += hk * row[j];
            }
            // Gates i, o, f: sigmoid; the cell gate: tanh(v) = 2 sigmoid(2v)
            // - 1. Both from exp(-v) or exp(-2v).
            for (int j = 0; j < 3 * H; ++j) a[j] = -a[j];
            for (int j = 3 * H; j < G; ++j) a[j] = -2.0f * a[j];
            expArray(a, G);
            for (int j = 0; j < G; ++j) a[j] = 1.0f / (1.0f + a[j]);
            for (int k = 0; k < H; ++k) {
                const float cc = 2.0f * a[3 * H + k] - 1.0f;
                cb[k] = a[2 * H + k] * cb[k] + a[k] * cc;
                e[k] = -2.0f * cb[k];
            }
            expArray(e.data(), H);
            float* y = r.y + (size_t)t * r.yStep + (size_t)b * H;
            for (int k = 0; k < H; ++k) {
                hb[k] = a[H + k] * (2.0f / (1.0f + e[k]) - 1.0f);
                y[k] = hb[k];
            }
        }
    }
    for (int b = 0; b < r.batch; ++b)
        for (int k = 0; k < H; ++k) {
            if (r.yh) r.yh[(size_t)b * H + k] = h[(size_t)b * H + k];
            if (r.yc) r.yc[(size_t)b * H + k] = cell[(size_t)b * H + k];
        }
}

class LstmKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (c.numIn() < 3 || c.numIn() > 7 || !c.hasIn(0) || !c.hasIn(1) || !c.hasIn(2))
            return c.fail("expects X, W, R and optional B, lengths and states");
        if (c.numOut() < 1 || c.numOut() > 3) return c.fail("expects one to three outputs");
        if (c.hasIn(4)) return c.fail("sequence lengths are not supported");
        const Tensor& x = c.in(0);
        const Tensor& w = c.in(1);
        const Tensor& r = c.in(2);
        for (int i = 0; i < c.numIn(); ++i)
            if (c.hasIn(i) && !c.checkType(c.in(i), kFloat32, "input")) return false;
        const int dir = (int)c.attrs().i("direction");
        if (dir < 0 || dir > 2) return c.fail("direction %d is not supported", dir);
        dirs_ = dir == 2 ? 2 : 1;
        reverse_ = dir == 1;
        if (x.rank() != 3) return c.fail("X must have rank 3, has %s", shapeText(x.shape).c_str());
        steps_ = x.shape[0];
        batch_ = x.shape[1];
        input_ = x.shape[2];
        hidden_ = clampAttr(c.attrs().i("hidden_size"));
        if (hidden_ < 1 || hidden_ > (1 << 16)) return c.fail("hidden size %d is invalid", hidden_);
        const int g = 4 * hidden_;
        if (w.shape != Shape{dirs_, g, input_}) return c.fail("W has shape %s", shapeText(w.shape).c_str());
        if (r.shape != Shape{dirs_, g, hidden_}) return c.fail("R has shape %s", shapeText(r.shape).c_str());
        if (c.hasIn(3) && c.in(3).shape != Shape{dirs_, 2 * g}) return c.fail("B has shape %s", shapeText(c.in(3).shape).c_str());
        for (int i = 5; i < 7; ++i)
            if (c.hasIn(i) && c.in(i).shape != Shape{dirs_, batch_, hidden_})
                return c.fail("initial state %d has shape %s", i - 5, shapeText(c.in(i).shape).c_str());
        for (int i = 0; i < c.numOut(); ++i)
            if (!c.checkType(c.out(i), kFloat32, "output")) return false;
        if (!c.setShape(c.out(0), {steps_, dirs_, batch_, hidden_})) return false;
        for (int i = 1; i < c.numOut(); ++i)
            if (!c.setShape(c.out(i), {dirs_, batch_, hidden_})) return false;
        size_t need;
        if (!mulOk((size_t)steps_ * batch_, (size_t)g * sizeof(float), &need) || need > kMaxTensorBytes)
            return c.fail("sequence is too long");
        gates_.resize((size_t)dirs_ * steps_ * batch_ * g + kBufferSlack / sizeof(float));
        return true;
    }

    bool setup(Ctx& c) override {
        const Tensor& w = c.in(1);
        const int g = 4 * hidden_;
        if (madeW_ != w.data<void>() || madeInput_ != input_ || madeHidden_ != hidden_) {
            for (auto& op : ops_) op.reset();
            madeW_ = w.data<void>();
            madeInput_ = input_;
            madeHidden_ = hidden_;
        }
        packed_ = false;
        if (c.in(2).isConst && (!c.hasIn(3) || c.in(3).isConst)) pack(c);
        xnn_ = false;
        if (!c.useXnn() || !w.isConst || steps_ * batch_ == 0) return true;
        const float inf = std::numeric_limits<float>::infinity();
        bool ok = true;
        for (int d = 0; d < dirs_; ++d) {
            if (!ops_[d] && xnn_create_fully_connected_nc_f32(input_, g, input_, g, w.data<float>() + (size_t)d * g * input_,
                                                              nullptr, -inf, inf, 0, &ops_[d].op) != xnn_status_success)
                ops_[d].reset();
            ok = ok && ops_[d];
        }
        xnn_ = ok;
        return true;
    }

    bool eval(Ctx& c) override {
        if (!packed_) pack(c);
        const Tensor& x = c.in(0);
        const float* W = c.in(1).data<float>();
        const float* h0 = c.hasIn(5) ? c.in(5).data<float>() : nullptr;
        const float* c0 = c.hasIn(6) ? c.in(6).data<float>() : nullptr;
        float* Y = c.out(0).data<float>();
        float* Yh = c.numOut() > 1 ? c.out(1).data<float>() : nullptr;
        float* Yc = c.numOut() > 2 ? c.out(2).data<float>() : nullptr;
        const int H = hidden_, G = 4 * H;
        const size_t rows = (size_t)steps_ * batch_;
        // Input projections of every step, per direction.
        for (int d = 0; d < dirs_; ++d) {
            float* gates = gates_.data() + (size_t)d * rows * G;
            if (xnn_) {
                if (xnn_setup_fully_connected_nc_f32(ops_[d].op, rows, x.data<float>(), gates, c.pool()) !=
                        xnn_status_success ||
                    !ops_[d].run(c))
                    return c.fail("XNNPACK run failed");
                continue;
            }
            const float* Wd = W + (size_t)d * G * input_;
            parallelFor(c.pool(), rows, 16, [&](size_t s, size_t e) {
                for (size_t rr = s; rr < e; ++rr) {
                    const float* xr = x.data<float>() + rr * input_;
                    float* gr = gates + rr * G;
                    for (int j = 0; j < G; ++j) {
                        const float* wr = Wd + (size_t)j * input_;
                        float acc = 0.0f;
                        for (int k = 0; k < input_; ++k) acc += xr[k] * wr[k];
                        gr[j] = acc;
                    }
                }
            });
        }
        // The recurrences of the two directions are independent.
        parallelFor(c.pool(), (size_t)dirs_, 1, [&](size_t d0, size_t d1) {
            for (size_t d = d0; d < d1; ++d) {
                Recurrence r;
                r.gates = gates_.data() + d * rows * G;
                r.rt = rt_.data() + d * H * G;
                r.bias = bias_.data() + d * G;
                r.h0 = h0 ? h0 + d * batch_ * H : nullptr;
                r.c0 = c0 ? c0 + d * batch_ * H : nullptr;
                r.y = Y + d * batch_ * H;
                r.yStep = (size_t)dirs_ * batch_ * H;
                r.yh = Yh ? Yh + d * batch_ * H : nullptr;
                r.yc = Yc ? Yc + d * batch_ * H : nullptr;
                r.steps = steps_;
                r.batch = batch_;
                r.hidden = H;
                r.backward = reverse_ || d == 1;
                recur(r);
            }
        });
        return true;
    }

private:
    // Recurrent weights transposed ([hidden, 4 x hidden] per direction) so
    // that each step's product runs over contiguous rows, and the two biases
    // summed.
    void pack(const Ctx& c) {
        const int H = hidden_, g = 4 * H;
        rt_.assign((size_t)dirs_ * H * g, 0.0f);
        bias_.assign((size_t)dirs_ * g, 0.0f);
        const float* R = c.in(2).data<float>();
        const float* B = c.hasIn(3) ? c.in(3).data<float>() : nullptr;
        for (int d = 0; d < dirs_; ++d) {
            for (int j = 0; j < g; ++j) {
                for (int k = 0; k < H; ++k) rt_[((size_t)d * H + k) * g + j] = R[((size_t)d * g + j) * H + k];
                if (B) bias_[(size_t)d * g + j] = B[(size_t)d * 2 * g + j] + B[(size_t)d * 2 * g + g + j];
            }
        }
        packed_ = c.in(2).isConst && (!c.hasIn(3) || c.in(3).isConst);
    }

    bool packed_ = false;
    int dirs_ = 1, steps_ = 0, batch_ = 0, input_ = 0, hidden_ = 0;
    bool reverse_ = false, xnn_ = false;
    std::vector<float> gates_, rt_, bias_;
    const void* madeW_ = nullptr;
    int madeInput_ = 0, madeHidden_ = 0;
    XnnOp ops_[2];
};

}  // namespace

std::unique_ptr<Kernel> makeLstm() { return std::make_unique<LstmKernel>(); }

}  // namespace vtgraph
