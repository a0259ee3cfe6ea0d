// CONV_2D and DEPTHWISE_CONV_2D.
//
// Float: XNNPACK operators when the weights are constant, a direct loop
// otherwise. Quantised: XNNPACK's qu8 (uint8) and qc8 (int8, per-channel or
// per-tensor symmetric weights) operators when the weights are constant,
// otherwise (weights computed at run time, uint8 per-channel weights,
// parameters XNNPACK refuses) the same arithmetic in own loops: the int32 sum
// of (input - zero point) x (weight - zero point) plus the int32 bias, times
// the float scale input_scale * weight_scale / output_scale of its channel,
// clamped to the fused activation's range less the output zero point,
// rounded to nearest even, plus the output zero point. This is the reference
// runtime's arithmetic for these operators, byte for byte.
#include "dwconv_f32.h"
#include "fastmath.h"
#include "pointwise_f32.h"
#include "requant.h"

namespace vtgraph {

namespace {

struct ConvParams {
    int n = 0, h = 0, w = 0, c = 0;  // input
    int oh = 0, ow = 0, oc = 0;      // output
    int kh = 0, kw = 0;
    int sh = 1, sw = 1, dh = 1, dw = 1;
    int padT = 0, padB = 0, padL = 0, padR = 0;
    int groups = 1;                  // regular convolution
    int mult = 1;                    // depthwise channel multiplier
    float fmin = 0, fmax = 0;
};

// ------------------------------------------------------------ CONV_2D

class Conv2DKernel : public Kernel {
public:
    explicit Conv2DKernel(bool depthwise) : depthwise_(depthwise) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 3, 1)) return false;
        const Tensor& in = c.in(0);
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        Tensor& out = c.out(0);
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        if (w.rank() != 4) return c.fail("filter must have rank 4, has %s", shapeText(w.shape).c_str());
        const Attrs& a = c.attrs();
        if (!a.has("padding")) return c.fail("has no options");
        const int padding = (int)a.i("padding");
        const int act = (int)a.i("activation");
        P& p = p_;
        p = P();
        p.n = in.shape[0];
        p.h = in.shape[1];
        p.w = in.shape[2];
        p.c = in.shape[3];
        p.sw = clampAttr(a.i("stride_w"));
        p.sh = clampAttr(a.i("stride_h"));
        p.dw = clampAttr(a.i("dilation_w", 1));
        p.dh = clampAttr(a.i("dilation_h", 1));
        if (depthwise_) {
            // Weights [1, kh, kw, c * multiplier].
            if (w.shape[0] != 1) return c.fail("depthwise filter must have 1 as first dimension");
            p.kh = w.shape[1];
            p.kw = w.shape[2];
            p.oc = w.shape[3];
            if (p.c < 1 || p.oc % p.c != 0)
                return c.fail("filter has %d channels, not a multiple of the input's %d", p.oc, p.c);
            p.mult = p.oc / p.c;
            const int64_t dm = a.i("depth_multiplier");
            if (dm > 0 && dm != p.mult) return c.fail("depth multiplier %lld does not match the filter", (long long)dm);
        } else {
            // Weights [oc, kh, kw, ic / groups].
            p.oc = w.shape[0];
            p.kh = w.shape[1];
            p.kw = w.shape[2];
            const int gic = w.shape[3];
            if (gic < 1 || p.c < 1 || p.c % gic != 0)
                return c.fail("filter depth %d does not divide the input's %d channels", gic, p.c);
            p.groups = p.c / gic;
            if (p.oc < 1 || p.oc % p.groups != 0)
                return c.fail("%d output channels do not split into %d groups", p.oc, p.groups);
        }
        if (p.n < 1 || p.c < 1 || p.oc < 1) return c.fail("empty input or filter");
        // Padding taken over from a PAD before this operator: the geometry
        // is that of the padded input.
        int extra[4];
        if (!explicitPadding(c, padding, c.node->padExtra, extra)) return false;
        const int kind = padding == kPadExplicit ? kPadValid : padding;
        if (!convGeometry(c, kind, p.h + extra[0] + extra[1], p.kh, p.sh, p.dh, &p.oh, &p.padT, &p.padB) ||
            !convGeometry(c, kind, p.w + extra[2] + extra[3], p.kw, p.sw, p.dw, &p.ow, &p.padL, &p.padR))
            return false;
        p.padT += extra[0];
        p.padB += extra[1];
        p.padL += extra[2];
        p.padR += extra[3];
        float_ = in.type == kFloat32;
        if (float_) {
            if (!c.checkType(w, kFloat32, "filter") || !c.checkType(out, kFloat32, "output")) return false;
            if (bias && !c.checkType(*bias, kFloat32, "bias")) return false;
            if (bias && bias->count() != (size_t)p.oc)
                return c.fail("bias has %zu values for %d channels", bias->count(), p.oc);
            if (!floatActivation(c, act, &p.fmin, &p.fmax)) return false;
        } else {
            if (!prepareRequant(c, in, w, bias, out, p.oc, depthwise_ ? 3 : 0, act, &rq_)) return false;
        }
        return c.setShape(out, {p.n, p.oh, p.ow, p.oc});
    }

    bool setup(Ctx& c) override {
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        xnn_ = false;
        if (!float_) loadBias(bias, &rq_);
        // XNNPACK keeps a pointer per output pixel and kernel tap; a model
        // asking for more than the budget runs on the own loops instead.
        size_t taps = 0;
        const bool small = mulOk((size_t)p_.n * p_.oh, (size_t)p_.ow, &taps) &&
                           mulOk(taps, (size_t)p_.kh * p_.kw * sizeof(void*), &taps) && taps <= kMaxTensorBytes / 4;
        own_ = false;
        pointwise_ = false;
        if (ownPointwise(c)) {
            op_.reset();
            if (!pw_.packed() || packedOf_ != w.data<void>() || packedBias_ != (bias ? bias->data<void>() : nullptr)) {
                pw_.pack(w.data<float>(), bias ? bias->data<float>() : nullptr, p_.oc, p_.c);
                packedOf_ = w.data<void>();
                packedBias_ = bias ? bias->data<void>() : nullptr;
            }
            pointwise_ = true;
            return true;
        }
        if (ownDepthwise(c)) {
            op_.reset();
            if (!dw_.packed() || packedOf_ != w.data<void>() || packedBias_ != (bias ? bias->data<void>() : nullptr)) {
                dw_.pack(w.data<float>(), !depthwise_, bias ? bias->data<float>() : nullptr, p_.c, p_.kh, p_.kw);
                packedOf_ = w.data<void>();
                packedBias_ = bias ? bias->data<void>() : nullptr;
            }
            own_ = true;
            return true;
        }
        if (op_ && !sameOperator(c)) op_.reset();
        if (c.useXnn() && small && w.isConst && (!bias || bias->isConst)) {
            if (!op_) createXnn(c);
            if (op_ && setupXnn(c)) {
                xnn_ = true;
                return true;
            }
            op_.reset();
        }
        if (!float_ && w.isConst && (wide_.empty() || wideOf_ != w.data<void>())) {
            wide_ = widenWeights(w);
            wideOf_ = w.data<void>();
        }
        return true;
    }

    bool eval(Ctx& c) override {
        const bool silu = c.node->fusedSilu;
        if (pointwise_) {
            const P& p = p_;
            const float* in = c.in(0).data<float>();
            float* out = c.out(0).data<float>();
            parallelFor(c.pool(), (size_t)p.n * p.oh * p.ow, 48,
                        [&](size_t r0, size_t r1) { pw_.run(in, out, r0, r1, p.fmin, p.fmax, silu); });
            return true;
        }
        if (!eval1(c)) return false;
        // A SILU after this convolution, done here on the stored results
        // (the own depthwise kernel does it row by row).
        if (silu && !own_) {
            float* out = c.out(0).data<float>();
            const size_t n = c.out(0).count();
            parallelFor(c.pool(), n, 16384, [&](size_t s, size_t e) { siluArray(out + s, out + s, e - s); });
        }
        return true;
    }

private:
    using P = ConvParams;

    bool eval1(Ctx& c) {
        if (own_) {
            const P& p = p_;
            DwGeometry g;
            g.n = p.n, g.h = p.h, g.w = p.w, g.c = p.c, g.oh = p.oh, g.ow = p.ow, g.kh = p.kh, g.kw = p.kw;
            g.sh = p.sh, g.sw = p.sw, g.dh = p.dh, g.dw = p.dw, g.padT = p.padT, g.padL = p.padL;
            g.lo = p.fmin, g.hi = p.fmax;
            const float* in = c.in(0).data<float>();
            float* out = c.out(0).data<float>();
            const size_t rowLen = (size_t)p.ow * p.oc;
            const bool silu = c.node->fusedSilu;
            parallelFor(c.pool(), (size_t)p.n * p.oh, 1, [&](size_t r0, size_t r1) {
                // Row by row when a SILU follows, each while it is in cache.
                for (size_t r = r0; r < r1; r += silu ? 1 : r1 - r0) {
                    const size_t e = silu ? r + 1 : r1;
                    dw_.run(g, in, out, r, e);
                    if (silu) siluArray(out + r * rowLen, out + r * rowLen, rowLen);
                }
            });
            return true;
        }
        if (xnn_) return op_.run(c);
        if (float_) {
            depthwise_ ? refDepthwiseF32(c) : refConvF32(c);
            return true;
        }
        if (wide_.empty() || !c.in(1).isConst) wide_ = widenWeights(c.in(1));
        if (c.hasIn(2) && !c.in(2).isConst) loadBias(&c.in(2), &rq_);
        if (c.in(0).type == kUInt8)
            depthwise_ ? depthwiseQ<uint8_t>(c) : convQ<uint8_t>(c);
        else
            depthwise_ ? depthwiseQ<int8_t>(c) : convQ<int8_t>(c);
        return true;
    }

    // Float 1x1 convolutions with stride 1, no padding, one group and
    // constant weights run as a matrix product on the own kernel where the
    // machine has one.
    bool ownPointwise(const Ctx& c) const {
        const P& p = p_;
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        const bool oneByOne = !depthwise_ && p.groups == 1 && p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 &&
                              p.padT == 0 && p.padB == 0 && p.padL == 0 && p.padR == 0;
        return float_ && oneByOne && c.useXnn() && w.isConst && (!bias || bias->isConst) && PointwiseF32::available();
    }

    // Float convolutions with one filter per channel (depthwise with
    // multiplier 1, or as many groups as channels) and constant weights run
    // on the own vector kernel where the machine has one.
    bool ownDepthwise(const Ctx& c) const {
        const P& p = p_;
        const Tensor& w = c.in(1);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        const bool perChannel = depthwise_ ? p.mult == 1 : (p.groups == p.c && p.oc == p.c);
        return float_ && perChannel && c.useXnn() && w.isConst && (!bias || bias->isConst) && DwConvF32::available();
    }

    void createXnn(const Ctx& c) {
        const P& p = p_;
        const Tensor& in = c.in(0);
        const Tensor& w = c.in(1);
        const Tensor& out = c.out(0);
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        const uint32_t flags = depthwise_ ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0;
        const uint32_t groups = depthwise_ ? (uint32_t)p.c : (uint32_t)p.groups;
        const size_t gic = depthwise_ ? 1 : (size_t)(p.c / p.groups);
        const size_t goc = depthwise_ ? (size_t)p.mult : (size_t)(p.oc / p.groups);
        xnn_status s = xnn_status_unsupported_parameter;
        if (float_) {
            s = xnn_create_convolution2d_nhwc_f32(p.padT, p.padR, p.padB, p.padL, p.kh, p.kw, p.sh, p.sw, p.dh, p.dw,
                                                  groups, gic, goc, p.c, p.oc, w.data<float>(),
                                                  bias ? bias->data<float>() : nullptr, p.fmin, p.fmax, flags, &op_.op);
        } else if (in.type == kUInt8) {
            if (!w.perChannel())
                s = xnn_create_convolution2d_nhwc_qu8(
                    p.padT, p.padR, p.padB, p.padL, p.kh, p.kw, p.sh, p.sw, p.dh, p.dw, groups, gic, goc, p.c, p.oc,
                    (uint8_t)in.zeroPoint(), in.scale(), (uint8_t)w.zeroPoint(), w.scale(), w.data<uint8_t>(),
                    bias ? bias->data<int32_t>() : nullptr, (uint8_t)out.zeroPoint(), out.scale(),
                    (uint8_t)rq_.actMin, (uint8_t)rq_.actMax, flags, &op_.op);
        } else if (w.zeroPoint() == 0) {
            std::vector<float> ks(p.oc);
            for (int k = 0; k < p.oc; ++k) ks[k] = w.quant.scale[w.perChannel() ? k : 0];
            s = xnn_create_convolution2d_nhwc_qc8(p.padT, p.padR, p.padB, p.padL, p.kh, p.kw, p.sh, p.sw, p.dh, p.dw,
                                                  groups, gic, goc, p.c, p.oc, (int8_t)in.zeroPoint(), in.scale(),
                                                  ks.data(), w.data<int8_t>(), bias ? bias->data<int32_t>() : nullptr,
                                                  (int8_t)out.zeroPoint(), out.scale(), (int8_t)rq_.actMin,
                                                  (int8_t)rq_.actMax, flags, &op_.op);
        }
        if (s != xnn_status_success) op_.reset();
        made_ = p;
        madeWeights_ = w.data<void>();
        madeBias_ = bias ? bias->data<void>() : nullptr;
    }

    // The XNNPACK operator was made for these parameters and constants (only
    // the batch and spatial input size may change between setups).
    bool sameOperator(const Ctx& c) const {
        const P& a = p_;
        const P& b = made_;
        const Tensor* bias = c.hasIn(2) ? &c.in(2) : nullptr;
        return a.c == b.c && a.oc == b.oc && a.kh == b.kh && a.kw == b.kw && a.sh == b.sh && a.sw == b.sw &&
               a.dh == b.dh && a.dw == b.dw && a.padT == b.padT && a.padB == b.padB && a.padL == b.padL &&
               a.padR == b.padR && a.groups == b.groups && a.mult == b.mult && a.fmin == b.fmin && a.fmax == b.fmax &&
               madeWeights_ == c.in(1).data<void>() && madeBias_ == (bias ? bias->data<void>() : nullptr);
    }

    bool setupXnn(const Ctx& c) {
        const P& p = p_;
        void* in = c.in(0).data<void>();
        void* out = c.out(0).data<void>();
        xnn_status s;
        if (float_)
            s = xnn_setup_convolution2d_nhwc_f32(op_.op, p.n, p.h, p.w, (const float*)in, (float*)out, c.pool());
        else if (c.in(0).type == kUInt8)
            s = xnn_setup_convolution2d_nhwc_qu8(op_.op, p.n, p.h, p.w, (const uint8_t*)in, (uint8_t*)out, c.pool());
        else
            s = xnn_setup_convolution2d_nhwc_qc8(op_.op, p.n, p.h, p.w, (const int8_t*)in, (int8_t*)out, c.pool());
        return s == xnn_status_success;
    }

    void refConvF32(Ctx& c) {
        const P p = p_;
        const float* in = c.in(0).data<float>();
        const float* w = c.in(1).data<float>();
        const float* b = c.hasIn(2) ? c.in(2).data<float>() : nullptr;
        float* out = c.out(0).data<float>();
        const int gic = p.c / p.groups, goc = p.oc / p.groups;
        parallelFor(c.pool(), (size_t)p.n * p.oh, 1, [&](size_t r0, size_t r1) {
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / p.oh), oy = (int)(r % p.oh);
                for (int ox = 0; ox < p.ow; ++ox) {
                    float* o = out + (((size_t)n * p.oh + oy) * p.ow + ox) * p.oc;
                    for (int oc = 0; oc < p.oc; ++oc) {
                        const int g = oc / goc;
                        float acc = b ? b[oc] : 0.0f;
                        for (int ky = 0; ky < p.kh; ++ky) {
                            const int iy = oy * p.sh - p.padT + ky * p.dh;
                            if (iy < 0 || iy >= p.h) continue;
                            for (int kx = 0; kx < p.kw; ++kx) {
                                const int ix = ox * p.sw - p.padL + kx * p.dw;
                                if (ix < 0 || ix >= p.w) continue;
                                const float* ip = in + (((size_t)n * p.h + iy) * p.w + ix) * p.c + (size_t)g * gic;
                                const float* wp = w + (((size_t)oc * p.kh + ky) * p.kw + kx) * gic;
                                for (int ic = 0; ic < gic; ++ic) acc += ip[ic] * wp[ic];
                            }
                        }
                        o[oc] = std::min(std::max(acc, p.fmin), p.fmax);
                    }
                }
            }
        });
    }

    void refDepthwiseF32(Ctx& c) {
        const P p = p_;
        const float* in = c.in(0).data<float>();
        const float* w = c.in(1).data<float>();
        const float* b = c.hasIn(2) ? c.in(2).data<float>() : nullptr;
        float* out = c.out(0).data<float>();
        parallelFor(c.pool(), (size_t)p.n * p.oh, 1, [&](size_t r0, size_t r1) {
            std::vector<float> acc(p.oc);
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / p.oh), oy = (int)(r % p.oh);
                for (int ox = 0; ox < p.ow; ++ox) {
                    for (int oc = 0; oc < p.oc; ++oc) acc[oc] = b ? b[oc] : 0.0f;
                    for (int ky = 0; ky < p.kh; ++ky) {
                        const int iy = oy * p.sh - p.padT + ky * p.dh;
                        if (iy < 0 || iy >= p.h) continue;
                        for (int kx = 0; kx < p.kw; ++kx) {
                            const int ix = ox * p.sw - p.padL + kx * p.dw;
                            if (ix < 0 || ix >= p.w) continue;
                            const float* ip = in + (((size_t)n * p.h + iy) * p.w + ix) * p.c;
                            const float* wp = w + ((size_t)ky * p.kw + kx) * p.oc;
                            for (int oc = 0; oc < p.oc; ++oc) acc[oc] += ip[oc / p.mult] * wp[oc];
                        }
                    }
                    float* o = out + (((size_t)n * p.oh + oy) * p.ow + ox) * p.oc;
                    for (int oc = 0; oc < p.oc; ++oc) o[oc] = std::min(std::max(acc[oc], p.fmin), p.fmax);
                }
            }
        });
    }

    template <typename T>
    void convQ(Ctx& c) {
        const P p = p_;
        const Requant& rq = rq_;
        const T* in = c.in(0).data<T>();
        T* out = c.out(0).data<T>();
        const int gic = p.c / p.groups, goc = p.oc / p.groups;
        const int K = p.kh * p.kw * gic;
        const int16_t* wt = wide_.data();
        const bool pointwise = p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.padT == 0 && p.padL == 0 &&
                               p.groups == 1;
        parallelFor(c.pool(), (size_t)p.n * p.oh, 1, [&](size_t r0, size_t r1) {
            std::vector<int16_t> col((size_t)K);
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / p.oh), oy = (int)(r % p.oh);
                for (int ox = 0; ox < p.ow; ++ox) {
                    T* o = out + (((size_t)n * p.oh + oy) * p.ow + ox) * p.oc;
                    for (int g = 0; g < p.groups; ++g) {
                        if (pointwise) {
                            const T* ip = in + (((size_t)n * p.h + oy) * p.w + ox) * p.c;
                            for (int k = 0; k < K; ++k) col[k] = (int16_t)((int32_t)ip[k] - rq.inZp);
                        } else {
                            int16_t* cp = col.data();
                            for (int ky = 0; ky < p.kh; ++ky) {
                                const int iy = oy * p.sh - p.padT + ky * p.dh;
                                for (int kx = 0; kx < p.kw; ++kx, cp += gic) {
                                    const int ix = ox * p.sw - p.padL + kx * p.dw;
                                    if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) {
                                        std::memset(cp, 0, sizeof(int16_t) * gic);
                                        continue;
                                    }
                                    const T* ip = in + (((size_t)n * p.h + iy) * p.w + ix) * p.c + (size_t)g * gic;
                                    for (int ic = 0; ic < gic; ++ic) cp[ic] = (int16_t)((int32_t)ip[ic] - rq.inZp);
                                }
                            }
                        }
                        for (int j = 0; j < goc; ++j) {
                            const int oc = g * goc + j;
                            int32_t acc = (int32_t)((uint32_t)rq.bias[oc] + dotI16(col.data(), wt + (size_t)oc * K, K));
                            o[oc] = (T)requantize(acc, rq, oc);
                        }
                    }
                }
            }
        });
    }

    template <typename T>
    void depthwiseQ(Ctx& c) {
        const P p = p_;
        const Requant& rq = rq_;
        const T* in = c.in(0).data<T>();
        T* out = c.out(0).data<T>();
        const int16_t* wt = wide_.data();
        parallelFor(c.pool(), (size_t)p.n * p.oh, 1, [&](size_t r0, size_t r1) {
            std::vector<uint32_t> acc(p.oc);
            for (size_t r = r0; r < r1; ++r) {
                const int n = (int)(r / p.oh), oy = (int)(r % p.oh);
                for (int ox = 0; ox < p.ow; ++ox) {
                    for (int oc = 0; oc < p.oc; ++oc) acc[oc] = (uint32_t)rq.bias[oc];
                    for (int ky = 0; ky < p.kh; ++ky) {
                        const int iy = oy * p.sh - p.padT + ky * p.dh;
                        if (iy < 0 || iy >= p.h) continue;
                        for (int kx = 0; kx < p.kw; ++kx) {
                            const int ix = ox * p.sw - p.padL + kx * p.dw;
                            if (ix < 0 || ix >= p.w) continue;
                            const T* ip = in + (((size_t)n * p.h + iy) * p.w + ix) * p.c;
                            const int16_t* wp = wt + ((size_t)ky * p.kw + kx) * p.oc;
                            if (p.mult == 1) {
                                for (int oc = 0; oc < p.oc; ++oc)
                                    acc[oc] += (uint32_t)(((int32_t)ip[oc] - rq.inZp) * (int32_t)wp[oc]);
                            } else {
                                for (int oc = 0; oc < p.oc; ++oc)
                                    acc[oc] += (uint32_t)(((int32_t)ip[oc / p.mult] - rq.inZp) * (int32_t)wp[oc]);
                            }
                        }
                    }
                    T* o = out + (((size_t)n * p.oh + oy) * p.ow + ox) * p.oc;
                    for (int oc = 0; oc < p.oc; ++oc) o[oc] = (T)requantize((int32_t)acc[oc], rq, oc);
                }
            }
        });
    }

    bool depthwise_;
    bool float_ = true;
    bool xnn_ = false;
    bool own_ = false;  // the own depthwise kernel runs it
    bool pointwise_ = false;  // the own matrix product runs it
    DwConvF32 dw_;
    PointwiseF32 pw_;
    const void* packedOf_ = nullptr;
    const void* packedBias_ = nullptr;
    P p_, made_;
    const void* madeWeights_ = nullptr;
    const void* madeBias_ = nullptr;
    Requant rq_;
    std::vector<int16_t> wide_;
    const void* wideOf_ = nullptr;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeConv2D() { return std::make_unique<Conv2DKernel>(false); }
std::unique_ptr<Kernel> makeDepthwiseConv2D() { return std::make_unique<Conv2DKernel>(true); }

}  // namespace vtgraph
