// AVERAGE_POOL_2D and MAX_POOL_2D, windowed or over the whole image
// ("global"), with SAME, VALID or explicit padding and optionally the
// ceiling output size. Averages count only the window's positions inside
// the input unless "count_include_pad" says otherwise; quantised averages
// round half away from zero.
#include "maxpool_f32.h"
#include "util.h"

namespace vtgraph {

namespace {

class PoolKernel : public Kernel {
public:
    explicit PoolKernel(bool average) : average_(average) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const Attrs& a = c.attrs();
        if (!a.has("padding") && !a.has("global")) return c.fail("has no options");
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        n_ = in.shape[0];
        h_ = in.shape[1];
        w_ = in.shape[2];
        c_ = in.shape[3];
        global_ = a.i("global") != 0;
        countPad_ = a.i("count_include_pad") != 0;
        act_ = (int)a.i("activation");
        int padding = (int)a.i("padding");
        if (global_) {
            kh_ = h_;
            kw_ = w_;
            sh_ = sw_ = 1;
            padding = kPadValid;
        } else {
            kh_ = clampAttr(a.i("filter_h"));
            kw_ = clampAttr(a.i("filter_w"));
            sh_ = clampAttr(a.i("stride_h"));
            sw_ = clampAttr(a.i("stride_w"));
        }
        if (n_ < 1 || c_ < 1) return c.fail("empty input");
        const int none[4] = {0, 0, 0, 0};
        int extra[4];
        if (!explicitPadding(c, padding, none, extra)) return false;
        const int kind = padding == kPadExplicit ? kPadValid : padding;
        int padB, padR;
        if (!convGeometry(c, kind, h_ + extra[0] + extra[1], kh_, sh_, 1, &oh_, &padT_, &padB) ||
            !convGeometry(c, kind, w_ + extra[2] + extra[3], kw_, sw_, 1, &ow_, &padL_, &padR))
            return false;
        padT_ += extra[0];
        padL_ += extra[2];
        padB += extra[1];
        padR += extra[3];
        if (a.i("ceil_mode") != 0) {
            // Windows that start inside the padded input count, the last one
            // reaching past its end.
            const int64_t ph = (int64_t)h_ + padT_ + padB, pw = (int64_t)w_ + padL_ + padR;
            const int64_t ch = (ph - kh_ + sh_ - 1) / sh_ + 1, cw = (pw - kw_ + sw_ - 1) / sw_ + 1;
            const int64_t lastY = (ch - 1) * sh_, lastX = (cw - 1) * sw_;
            // The last window must start inside the input or its leading padding.
            oh_ = (int)(lastY >= (int64_t)h_ + padT_ ? ch - 1 : ch);
            ow_ = (int)(lastX >= (int64_t)w_ + padL_ ? cw - 1 : cw);
            padB = (int)std::max<int64_t>(padB, (int64_t)(oh_ - 1) * sh_ + kh_ - h_ - padT_);
            padR = (int)std::max<int64_t>(padR, (int64_t)(ow_ - 1) * sw_ + kw_ - w_ - padL_);
        }
        padB_ = padB;
        padR_ = padR;
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.type == kFloat32) {
            if (!floatActivation(c, act_, &fmin_, &fmax_)) return false;
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
            if (in.scale() != out.scale() || in.zeroPoint() != out.zeroPoint())
                return c.fail("input and output quantisation must be equal");
            if (!quantActivation(c, act_, out, &qlo_, &qhi_)) return false;
        } else {
            return c.fail("input type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, {n_, oh_, ow_, c_});
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        own_ = false;
        const DataType t = c.in(0).type;
        // Quantised averages keep the own kernel (its rounding is the
        // format's); maxima are exact either way.
        const int key[] = {padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, c_, global_ ? h_ * w_ : 0};
        if (op_ && !std::equal(std::begin(key), std::end(key), made_)) op_.reset();
        std::copy(std::begin(key), std::end(key), made_);
        // Large windows of stride 1 (spatial pyramid pooling) run as a row
        // pass and a column pass: the maximum over a rectangle is the maximum
        // of the row maxima.
        separable_ = !average_ && t == kFloat32 && sh_ == 1 && sw_ == 1 && kh_ * kw_ >= 25 && !global_;
        if (separable_) {
            rowMax_.resize((size_t)n_ * h_ * ow_ * c_);
            return true;
        }
        // Float maxima of other windows on the own vector loop where the
        // machine has one (XNNPACK's walks a pointer per pixel and tap).
        own_ = !average_ && t == kFloat32 && !global_ && c.useXnn() && MaxPoolF32::available();
        if (own_) {
            op_.reset();
            return true;
        }
        if (!c.useXnn() || (t != kFloat32 && average_)) return true;
        // Counting the padding is not XNNPACK's average.
        if (average_ && countPad_ && (padT_ || padB_ || padL_ || padR_)) return true;
        if (!op_) {
            xnn_status s;
            if (t == kFloat32 && average_ && global_)
                s = xnn_create_global_average_pooling_nwc_f32(c_, c_, c_, fmin_, fmax_, 0, &op_.op);
            else if (t == kFloat32 && average_)
                s = xnn_create_average_pooling2d_nhwc_f32(padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, c_, c_, c_,
                                                          fmin_, fmax_, 0, &op_.op);
            else if (t == kFloat32)
                s = xnn_create_max_pooling2d_nhwc_f32(padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, 1, 1, c_, c_, c_,
                                                      fmin_, fmax_, 0, &op_.op);
            else if (t == kUInt8)
                s = xnn_create_max_pooling2d_nhwc_u8(padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, 1, 1, c_, c_, c_,
                                                     (uint8_t)qlo_, (uint8_t)qhi_, 0, &op_.op);
            else
                s = xnn_create_max_pooling2d_nhwc_s8(padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, 1, 1, c_, c_, c_,
                                                     (int8_t)qlo_, (int8_t)qhi_, 0, &op_.op);
            if (s != xnn_status_success) op_.reset();
        }
        if (!op_) return true;
        void* in = c.in(0).data<void>();
        void* out = c.out(0).data<void>();
        xnn_status s;
        if (t == kFloat32 && average_ && global_)
            s = xnn_setup_global_average_pooling_nwc_f32(op_.op, n_, (size_t)h_ * w_, (const float*)in, (float*)out,
                                                         c.pool());
        else if (t == kFloat32 && average_)
            s = xnn_setup_average_pooling2d_nhwc_f32(op_.op, n_, h_, w_, (const float*)in, (float*)out, c.pool());
        else if (t == kFloat32)
            s = xnn_setup_max_pooling2d_nhwc_f32(op_.op, n_, h_, w_, (const float*)in, (float*)out, c.pool());
        else if (t == kUInt8)
            s = xnn_setup_max_pooling2d_nhwc_u8(op_.op, n_, h_, w_, (const uint8_t*)in, (uint8_t*)out, c.pool());
        else
            s = xnn_setup_max_pooling2d_nhwc_s8(op_.op, n_, h_, w_, (const int8_t*)in, (int8_t*)out, c.pool());
        if (s == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (separable_) return separableMax(c);
        if (own_) {
            PoolGeometry g;
            g.n = n_, g.h = h_, g.w = w_, g.c = c_, g.oh = oh_, g.ow = ow_, g.kh = kh_, g.kw = kw_;
            g.sh = sh_, g.sw = sw_, g.padT = padT_, g.padL = padL_, g.lo = fmin_, g.hi = fmax_;
            const float* in = c.in(0).data<float>();
            float* out = c.out(0).data<float>();
            parallelFor(c.pool(), (size_t)n_ * oh_, 1,
                        [&](size_t r0, size_t r1) { MaxPoolF32::run(g, in, out, r0, r1); });
            return true;
        }
        if (xnn_) return op_.run(c);
        switch (c.in(0).type) {
            case kFloat32: run<float>(c); break;
            case kUInt8: run<uint8_t>(c); break;
            default: run<int8_t>(c); break;
        }
        return true;
    }

private:
    bool separableMax(Ctx& c) {
        const float* in = c.in(0).data<float>();
        float* out = c.out(0).data<float>();
        float* rm = rowMax_.data();
        const float lowest = -std::numeric_limits<float>::infinity();
        if (MaxPoolF32::available() && c.useXnn()) {
            // The row pass as a one-row window over every input row, the
            // column pass as a one-column window over the row maxima.
            PoolGeometry g;
            g.n = n_, g.h = h_, g.w = w_, g.c = c_, g.oh = h_, g.ow = ow_, g.kh = 1, g.kw = kw_;
            g.padL = padL_, g.lo = lowest, g.hi = std::numeric_limits<float>::infinity();
            parallelFor(c.pool(), (size_t)n_ * h_, 1, [&](size_t r0, size_t r1) { MaxPoolF32::run(g, in, rm, r0, r1); });
            g.w = ow_, g.oh = oh_, g.kh = kh_, g.kw = 1, g.padT = padT_, g.padL = 0, g.lo = fmin_, g.hi = fmax_;
            parallelFor(c.pool(), (size_t)n_ * oh_, 1, [&](size_t r0, size_t r1) { MaxPoolF32::run(g, rm, out, r0, r1); });
            return true;
        }
        parallelFor(c.pool(), (size_t)n_ * h_, 1, [&](size_t r0, size_t r1) {
            for (size_t r = r0; r < r1; ++r) {
                const float* row = in + r * w_ * c_;
                float* dst = rm + r * ow_ * c_;
                for (int ox = 0; ox < ow_; ++ox) {
                    float* d = dst + (size_t)ox * c_;
                    for (int ch = 0; ch < c_; ++ch) d[ch] = lowest;
                    const int x0 = std::max(ox - padL_, 0), x1 = std::min(ox - padL_ + kw_, w_);
                    for (int x = x0; x < x1; ++x) {
                        const float* p = row + (size_t)x * c_;
                        for (int ch = 0; ch < c_; ++ch) d[ch] = p[ch] > d[ch] ? p[ch] : d[ch];
                    }
                }
            }
        });
        parallelFor(c.pool(), (size_t)n_ * oh_, 1, [&](size_t r0, size_t r1) {
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / oh_), oy = (int)(r % oh_);
                const int y0 = std::max(oy - padT_, 0), y1 = std::min(oy - padT_ + kh_, h_);
                float* d = out + r * ow_ * c_;
                const size_t len = (size_t)ow_ * c_;
                for (size_t k = 0; k < len; ++k) d[k] = lowest;
                for (int y = y0; y < y1; ++y) {
                    const float* p = rm + ((size_t)n * h_ + y) * len;
                    for (size_t k = 0; k < len; ++k) d[k] = p[k] > d[k] ? p[k] : d[k];
                }
                for (size_t k = 0; k < len; ++k) d[k] = std::min(std::max(d[k], fmin_), fmax_);
            }
        });
        return true;
    }

    template <typename T>
    void run(Ctx& c) {
        const T* in = c.in(0).data<T>();
        T* out = c.out(0).data<T>();
        parallelFor(c.pool(), (size_t)n_ * oh_, 1, [&](size_t r0, size_t r1) {
            std::vector<float> facc(c_);
            std::vector<int64_t> iacc(c_);
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / oh_), oy = (int)(r % oh_);
                const int y0 = std::max(oy * sh_ - padT_, 0), y1 = std::min(oy * sh_ - padT_ + kh_, h_);
                for (int ox = 0; ox < ow_; ++ox) {
                    const int x0 = std::max(ox * sw_ - padL_, 0), x1 = std::min(ox * sw_ - padL_ + kw_, w_);
                    const int count = countPad_ ? kh_ * kw_ : (y1 - y0) * (x1 - x0);
                    T* o = out + (((size_t)n * oh_ + oy) * ow_ + ox) * c_;
                    if (std::is_same<T, float>::value) {
                        for (int ch = 0; ch < c_; ++ch)
                            facc[ch] = average_ ? 0.0f : -std::numeric_limits<float>::infinity();
                    } else {
                        for (int ch = 0; ch < c_; ++ch) iacc[ch] = average_ ? 0 : std::numeric_limits<int64_t>::min();
                    }
                    for (int y = y0; y < y1; ++y)
                        for (int x = x0; x < x1; ++x) {
                            const T* ip = in + (((size_t)n * h_ + y) * w_ + x) * c_;
                            if (std::is_same<T, float>::value) {
                                for (int ch = 0; ch < c_; ++ch)
                                    facc[ch] = average_ ? facc[ch] + (float)ip[ch] : std::max(facc[ch], (float)ip[ch]);
                            } else {
                                for (int ch = 0; ch < c_; ++ch)
                                    iacc[ch] = average_ ? iacc[ch] + (int64_t)ip[ch] : std::max(iacc[ch], (int64_t)ip[ch]);
                            }
                        }
                    for (int ch = 0; ch < c_; ++ch) {
                        if (std::is_same<T, float>::value) {
                            float v = average_ ? (count > 0 ? facc[ch] / (float)count : 0.0f) : facc[ch];
                            o[ch] = (T)std::min(std::max(v, fmin_), fmax_);
                        } else {
                            int64_t v = iacc[ch];
                            if (average_) {
                                if (count == 0)
                                    v = 0;
                                else
                                    v = v >= 0 ? (v + count / 2) / count : (v - count / 2) / count;
                            }
                            o[ch] = (T)clampI((int32_t)v, qlo_, qhi_);
                        }
                    }
                }
            }
        });
    }

    bool average_;
    bool xnn_ = false;
    bool global_ = false, countPad_ = false, separable_ = false;
    bool own_ = false;  // the own vector loop runs a float maximum
    std::vector<float> rowMax_;
    int act_ = kActNone;
    int made_[10] = {};
    int n_ = 0, h_ = 0, w_ = 0, c_ = 0, oh_ = 0, ow_ = 0, kh_ = 0, kw_ = 0, sh_ = 1, sw_ = 1;
    int padT_ = 0, padB_ = 0, padL_ = 0, padR_ = 0;
    float fmin_ = 0, fmax_ = 0;
    int32_t qlo_ = 0, qhi_ = 0;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makePool(Op op) { return std::make_unique<PoolKernel>(op == Op::kAveragePool2D); }

}  // namespace vtgraph
