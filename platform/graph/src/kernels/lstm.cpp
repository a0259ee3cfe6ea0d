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
#include "util.h"

namespace vtgraph {

namespace {

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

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
        gates_.resize((size_t)steps_ * batch_ * g + kBufferSlack / sizeof(float));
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
        const Tensor& x = c.in(0);
        const float* W = c.in(1).data<float>();
        const float* R = c.in(2).data<float>();
        const float* B = c.hasIn(3) ? c.in(3).data<float>() : nullptr;
        const float* h0 = c.hasIn(5) ? c.in(5).data<float>() : nullptr;
        const float* c0 = c.hasIn(6) ? c.in(6).data<float>() : nullptr;
        float* Y = c.out(0).data<float>();
        float* Yh = c.numOut() > 1 ? c.out(1).data<float>() : nullptr;
        float* Yc = c.numOut() > 2 ? c.out(2).data<float>() : nullptr;
        const int H = hidden_, G = 4 * H;
        const size_t rows = (size_t)steps_ * batch_;
        std::vector<float> h((size_t)batch_ * H), cell((size_t)batch_ * H), rec(G);
        for (int d = 0; d < dirs_; ++d) {
            // Input projections of every step.
            if (xnn_) {
                if (xnn_setup_fully_connected_nc_f32(ops_[d].op, rows, x.data<float>(), gates_.data(), c.pool()) !=
                        xnn_status_success ||
                    !ops_[d].run(c))
                    return c.fail("XNNPACK run failed");
            } else {
                const float* Wd = W + (size_t)d * G * input_;
                parallelFor(c.pool(), rows, 16, [&](size_t s, size_t e) {
                    for (size_t rr = s; rr < e; ++rr) {
                        const float* xr = x.data<float>() + rr * input_;
                        float* gr = gates_.data() + rr * G;
                        for (int j = 0; j < G; ++j) {
                            const float* wr = Wd + (size_t)j * input_;
                            float acc = 0.0f;
                            for (int k = 0; k < input_; ++k) acc += xr[k] * wr[k];
                            gr[j] = acc;
                        }
                    }
                });
            }
            const float* Rd = R + (size_t)d * G * H;
            const float* bw = B ? B + (size_t)d * 2 * G : nullptr;
            const float* br = B ? bw + G : nullptr;
            for (int b = 0; b < batch_; ++b)
                for (int k = 0; k < H; ++k) {
                    const size_t at = ((size_t)d * batch_ + b) * H + k;
                    h[(size_t)b * H + k] = h0 ? h0[at] : 0.0f;
                    cell[(size_t)b * H + k] = c0 ? c0[at] : 0.0f;
                }
            const bool back = reverse_ || d == 1;
            for (int s = 0; s < steps_; ++s) {
                const int t = back ? steps_ - 1 - s : s;
                for (int b = 0; b < batch_; ++b) {
                    const float* hb = h.data() + (size_t)b * H;
                    for (int j = 0; j < G; ++j) {
                        const float* rr = Rd + (size_t)j * H;
                        float acc = 0.0f;
                        for (int k = 0; k < H; ++k) acc += hb[k] * rr[k];
                        rec[j] = acc;
                    }
                    const float* gi = gates_.data() + ((size_t)t * batch_ + b) * G;
                    float* hw = h.data() + (size_t)b * H;
                    float* cw = cell.data() + (size_t)b * H;
                    float* y = Y + (((size_t)t * dirs_ + d) * batch_ + b) * H;
                    for (int k = 0; k < H; ++k) {
                        auto gate = [&](int q) {
                            const int j = q * H + k;
                            float v = gi[j] + rec[j];
                            if (bw) v += bw[j] + br[j];
                            return v;
                        };
                        const float i = sigmoid(gate(0)), o = sigmoid(gate(1)), f = sigmoid(gate(2));
                        const float cc = std::tanh(gate(3));
                        cw[k] = f * cw[k] + i * cc;
                        hw[k] = o * std::tanh(cw[k]);
                        y[k] = hw[k];
                    }
                }
            }
            for (int b = 0; b < batch_; ++b)
                for (int k = 0; k < H; ++k) {
                    const size_t at = ((size_t)d * batch_ + b) * H + k;
                    if (Yh) Yh[at] = h[(size_t)b * H + k];
                    if (Yc) Yc[at] = cell[(size_t)b * H + k];
                }
        }
        return true;
    }

private:
    int dirs_ = 1, steps_ = 0, batch_ = 0, input_ = 0, hidden_ = 0;
    bool reverse_ = false, xnn_ = false;
    std::vector<float> gates_;
    const void* madeW_ = nullptr;
    int madeInput_ = 0, madeHidden_ = 0;
    XnnOp ops_[2];
};

}  // namespace

std::unique_ptr<Kernel> makeLstm() { return std::make_unique<LstmKernel>(); }

}  // namespace vtgraph
