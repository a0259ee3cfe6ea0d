// TRANSPOSE_CONV (float): the gradient of a convolution with respect to its
// input, i.e. every input pixel scattered through the filter into a larger
// output. Filter [output channels, kh, kw, input channels / groups], NHWC
// activations, optional bias and fused activation.
//
// Inputs: with "output_shape_input" (the .tflite form) the output shape
// [4], the filter, the input and an optional bias; otherwise the input, the
// filter and an optional bias, the output size following from the padding:
// SAME gives input x stride, VALID (input - 1) x stride + kernel, explicit
// padding stride x (input - 1) + kernel - pads + "output_padding_h/_w".
// XNNPACK's deconvolution runs it when the filter is constant; a plain
// scatter loop otherwise.
#include "util.h"

namespace vtgraph {

namespace {

// Computes a transposed convolution, through XNNPACK where it can and through its own loop
// elsewhere. prepare validates shapes and turns every padding form into four pads, an output size
// and an adjustment per axis. setup then creates or reuses an operator, binds it to the current
// buffers and records in xnn_ whether that worked. eval follows xnn_, so setup must run after
// prepare and before eval. The fallback loop uses the same pads and limits.
class TransposeConvKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        const Attrs& a = c.attrs();
        shapeInput_ = a.i("output_shape_input") != 0;
        if (!c.checkIO(shapeInput_ ? 3 : 2, shapeInput_ ? 4 : 3, 1)) return false;
        inIdx_ = shapeInput_ ? 2 : 0;
        wIdx_ = 1;
        // -1 marks a missing bias, and later code tests for that before reading the input.
        biasIdx_ = c.hasIn(shapeInput_ ? 3 : 2) ? (shapeInput_ ? 3 : 2) : -1;
        const Tensor& in = c.in(inIdx_);
        const Tensor& w = c.in(wIdx_);
        Tensor& out = c.out(0);
        if (!a.has("padding")) return c.fail("has no options");
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        if (w.rank() != 4) return c.fail("filter must have rank 4, has %s", shapeText(w.shape).c_str());
        if (in.type != kFloat32) return c.fail("type %s is not supported", typeName(in.type));
        if (!c.checkType(w, kFloat32, "filter") || !c.checkType(out, kFloat32, "output")) return false;
        n_ = in.shape[0];
        h_ = in.shape[1];
        w_ = in.shape[2];
        c_ = in.shape[3];
        oc_ = w.shape[0];
        kh_ = w.shape[1];
        kw_ = w.shape[2];
        const int gic = w.shape[3];
        if (n_ < 1 || h_ < 1 || w_ < 1 || c_ < 1 || oc_ < 1 || kh_ < 1 || kw_ < 1)
            return c.fail("empty input or filter");
        if (gic < 1 || c_ % gic != 0) return c.fail("filter depth %d does not divide the input's %d channels", gic, c_);
        // The filter's last dimension is the input depth of one group: 8 input channels with a
        // depth of 4 mean 2 groups, so the output channels must be even.
        groups_ = c_ / gic;
        if (oc_ % groups_ != 0) return c.fail("%d output channels do not split into %d groups", oc_, groups_);
        if (biasIdx_ >= 0) {
            const Tensor& b = c.in(biasIdx_);
            if (!c.checkType(b, kFloat32, "bias")) return false;
            if (b.count() != (size_t)oc_) return c.fail("bias has %zu values for %d channels", b.count(), oc_);
        }
        sh_ = clampAttr(a.i("stride_h"));
        sw_ = clampAttr(a.i("stride_w"));
        dh_ = clampAttr(a.i("dilation_h", 1));
        dw_ = clampAttr(a.i("dilation_w", 1));
        if (sh_ < 1 || sw_ < 1 || dh_ < 1 || dw_ < 1 || sh_ > 4096 || sw_ > 4096 || dh_ > 4096 || dw_ > 4096)
            return c.fail("strides and dilations must be positive");
        if (!floatActivation(c, (int)a.i("activation"), &fmin_, &fmax_)) return false;
        const int padding = (int)a.i("padding");
        // A dilated kernel spans more pixels than it has taps: 3 taps with dilation 2 cover 5.
        const int64_t effH = (int64_t)(kh_ - 1) * dh_ + 1, effW = (int64_t)(kw_ - 1) * dw_ + 1;
        // The extent of the scatter before any cropping. Four inputs with stride 2 and a span of 3
        // reach (4 - 1) * 2 + 3 = 9.
        const int64_t fullH = (int64_t)(h_ - 1) * sh_ + effH, fullW = (int64_t)(w_ - 1) * sw_ + effW;
        int64_t oh, ow;
        if (shapeInput_) {
            std::vector<int64_t> os;
            if (!constInts(c, c.in(0), os, "output shape")) return false;
            // Batch and channel counts are already fixed by the input and filter, so the given
            // shape is free only in height and width.
            if (os.size() != 4 || os[0] != n_ || os[3] != oc_ || os[1] < 1 || os[2] < 1 || os[1] > INT32_MAX ||
                os[2] > INT32_MAX)
                return c.fail("output shape does not fit the input and filter");
            oh = os[1];
            ow = os[2];
        } else if (padding == kPadSame) {
            oh = (int64_t)h_ * sh_;
            ow = (int64_t)w_ * sw_;
        } else if (padding == kPadValid) {
            oh = fullH;
            ow = fullW;
        } else {
            oh = ow = 0;
        }
        if (padding == kPadExplicit) {
            const int none[4] = {0, 0, 0, 0};
            int pads[4];
            if (!explicitPadding(c, padding, none, pads)) return false;
            padT_ = pads[0];
            padB_ = pads[1];
            padL_ = pads[2];
            padR_ = pads[3];
            const int64_t adjH = a.i("output_padding_h"), adjW = a.i("output_padding_w");
            if (adjH < 0 || adjW < 0 || adjH >= std::max(sh_, dh_) || adjW >= std::max(sw_, dw_))
                return c.fail("output padding must be below the stride");
            // With a full extent of 9, pads of 1 and 1 and an output padding of 1, the height is 9
            // + 1 - 2 = 8.
            oh = fullH + adjH - padT_ - padB_;
            ow = fullW + adjW - padL_ - padR_;
        } else if (padding == kPadSame || padding == kPadValid) {
            // The padding of the convolution this one undoes: SAME pads the
            // larger size down to the smaller, half before (rounded down).
            const int64_t totalH = padding == kPadSame ? std::max<int64_t>(fullH - oh, 0) : 0;
            // Clamped because a stride wider than the kernel leaves gaps instead of overlap: 4
            // inputs with stride 3 and kernel 2 reach 11 while SAME asks for 12. The missing pixel
            // then shows up in the adjustment, not as negative padding.
            const int64_t totalW = padding == kPadSame ? std::max<int64_t>(fullW - ow, 0) : 0;
            // An odd total puts the extra pixel at the end: an extent of 9 cut to 8 pads 0 at the
            // top and 1 at the bottom.
            padT_ = (int)(totalH / 2);
            padL_ = (int)(totalW / 2);
            padB_ = (int)(totalH - totalH / 2);
            padR_ = (int)(totalW - totalW / 2);
        } else {
            return c.fail("padding kind %d is not supported", padding);
        }
        if (oh < 1 || ow < 1 || oh > (1 << 24) || ow > (1 << 24)) return c.fail("output size is invalid");
        oh_ = (int)oh;
        ow_ = (int)ow;
        // What the output size adds to the scatter's natural extent (may be
        // negative when the given output shape is smaller).
        adjH_ = oh - (fullH - padT_ - padB_);
        // For explicit padding this gives back the output padding option. In the stride 3, kernel
        // 2 case above it is 12 - 11 = 1.
        adjW_ = ow - (fullW - padL_ - padR_);
        return c.setShape(out, {n_, oh_, ow_, oc_});
    }

    bool setup(Ctx& c) override {
        // Cleared first so that every early return below leaves eval on the scatter loop. A
        // refusal by XNNPACK is therefore not an error, and setup still returns true.
        xnn_ = false;
        const Tensor& w = c.in(wIdx_);
        const Tensor* bias = biasIdx_ >= 0 ? &c.in(biasIdx_) : nullptr;
        // Holds what is fixed when the operator is created. Batch, height, width and the
        // adjustments are absent because they are passed at setup, so a change in those alone
        // keeps the operator.
        const int key[] = {c_, oc_, kh_, kw_, sh_, sw_, dh_, dw_, padT_, padB_, padL_, padR_, groups_};
        // Weights and bias are compared by address, not by content. A new value that matters at
        // creation must be added to this test, or a stale operator would be reused.
        if (op_ && (!std::equal(std::begin(key), std::end(key), made_) || madeWeights_ != w.data<void>() ||
                    madeBias_ != (bias ? bias->data<void>() : nullptr) || madeMin_ != fmin_ || madeMax_ != fmax_))
            op_.reset();
        // XNNPACK takes the adjustment as an unsigned amount smaller than the stride, so a
        // negative or larger one goes to the loop.
        const bool adjustable = adjH_ >= 0 && adjW_ >= 0 && adjH_ < sh_ && adjW_ < sw_;
        // The filter and bias are packed into the operator at creation, so later changes to
        // non-constant ones would go unseen.
        if (!c.useXnn() || !w.isConst || (bias && !bias->isConst) || !adjustable) return true;
        if (!op_) {
            const size_t gic = (size_t)(c_ / groups_), goc = (size_t)(oc_ / groups_);
            // The pads go in as top, right, bottom, left, which differs from the order in which
            // they are stored here.
            if (xnn_create_deconvolution2d_nhwc_f32(padT_, padR_, padB_, padL_, kh_, kw_, sh_, sw_, dh_, dw_, groups_, gic,
                                                    goc, c_, oc_, w.data<float>(), bias ? bias->data<float>() : nullptr,
                                                    fmin_, fmax_, 0, &op_.op) != xnn_status_success)
                op_.reset();
            // Recorded even when creation failed. That does no harm, because an empty op_ skips
            // the comparison and creation is tried again at the next setup.
            std::copy(std::begin(key), std::end(key), made_);
            madeWeights_ = w.data<void>();
            madeBias_ = bias ? bias->data<void>() : nullptr;
            madeMin_ = fmin_;
            madeMax_ = fmax_;
        }
        if (!op_) return true;
        // Binds the current sizes and data pointers, so this has to be repeated whenever a buffer
        // moves, even if the operator is reused.
        if (xnn_setup_deconvolution2d_nhwc_f32(op_.op, n_, h_, w_, (uint32_t)adjH_, (uint32_t)adjW_,
                                               c.in(inIdx_).data<float>(), c.out(0).data<float>(),
                                               c.pool()) == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const float* in = c.in(inIdx_).data<float>();
        const float* w = c.in(wIdx_).data<float>();
        const float* b = biasIdx_ >= 0 ? c.in(biasIdx_).data<float>() : nullptr;
        float* out = c.out(0).data<float>();
        const int gic = c_ / groups_, goc = oc_ / groups_;
        // Each band of output rows gathers from the input rows that reach
        // it, so bands are independent.
        parallelFor(c.pool(), (size_t)n_ * oh_, 1, [&](size_t r0, size_t r1) {
            for (size_t r = r0; r < r1; ++r) {
                // Rows are numbered across the whole batch: with oh_ = 8, row 11 is row 3 of image
                // 1.
                const int n = (int)(r / oh_), oy = (int)(r % oh_);
                float* orow = out + ((size_t)n * oh_ + oy) * ow_ * oc_;
                // Starting from the bias also gives the right value to pixels that no input
                // reaches, as happens when the stride exceeds the kernel.
                for (int ox = 0; ox < ow_; ++ox)
                    for (int oc = 0; oc < oc_; ++oc) orow[(size_t)ox * oc_ + oc] = b ? b[oc] : 0.0f;
                for (int ky = 0; ky < kh_; ++ky) {
                    // Solves oy = iy * sh_ - padT_ + ky * dh_ for the input row. With oy = 3, no
                    // padding and stride 2, ky = 1 gives t = 2 and input row 1, while ky = 0 gives
                    // 3, which no input row hits. The sign is tested separately because -2 % 2 is
                    // also zero.
                    const int t = oy + padT_ - ky * dh_;
                    if (t < 0 || t % sh_ != 0) continue;
                    const int iy = t / sh_;
                    if (iy >= h_) continue;
                    for (int ix = 0; ix < w_; ++ix) {
                        const float* ip = in + (((size_t)n * h_ + iy) * w_ + ix) * c_;
                        for (int kx = 0; kx < kw_; ++kx) {
                            // Columns are scattered forwards, unlike rows. That is fine within a
                            // band, since it owns its whole output rows; positions in the cropped
                            // margin are skipped.
                            const int ox = ix * sw_ - padL_ + kx * dw_;
                            if (ox < 0 || ox >= ow_) continue;
                            float* op = orow + (size_t)ox * oc_;
                            for (int oc = 0; oc < oc_; ++oc) {
                                // Output channels are grouped in runs of goc. With goc = 4,
                                // channel 5 belongs to group 1 and reads only that group's gic
                                // input channels.
                                const int g = oc / goc;
                                const float* wp = w + (((size_t)oc * kh_ + ky) * kw_ + kx) * gic;
                                const float* gp = ip + (size_t)g * gic;
                                float acc = 0.0f;
                                for (int ic = 0; ic < gic; ++ic) acc += gp[ic] * wp[ic];
                                op[oc] += acc;
                            }
                        }
                    }
                }
                // The activation limits apply once all contributions are in; clamping partial sums
                // would change the result.
                for (int k = 0; k < ow_ * oc_; ++k) orow[k] = std::min(std::max(orow[k], fmin_), fmax_);
            }
        });
        return true;
    }

private:
    bool shapeInput_ = false, xnn_ = false;
    int inIdx_ = 0, wIdx_ = 1, biasIdx_ = -1;
    int n_ = 0, h_ = 0, w_ = 0, c_ = 0, oc_ = 0, kh_ = 0, kw_ = 0, groups_ = 1;
    int sh_ = 1, sw_ = 1, dh_ = 1, dw_ = 1, padT_ = 0, padB_ = 0, padL_ = 0, padR_ = 0, oh_ = 0, ow_ = 0;
    int64_t adjH_ = 0, adjW_ = 0;
    float fmin_ = 0, fmax_ = 0, madeMin_ = 0, madeMax_ = 0;
    // Copy of the key in setup, so its length and order must match that array.
    int made_[13] = {};
    const void* madeWeights_ = nullptr;
    const void* madeBias_ = nullptr;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeTransposeConv2D() { return std::make_unique<TransposeConvKernel>(); }

}  // namespace vtgraph
