// RESIZE_BILINEAR (float) and RESIZE_NEAREST_NEIGHBOR (any element type)
// on rank-4 NHWC tensors, with align_corners and half_pixel_centers.
//
// The output size comes from a constant size input [2] (height, width), or
// [4] in channel-plane order with "sizes_nchw", or from "scale_h" and
// "scale_w" without a size input: then it is the input size times the scale,
// rounded down, and output coordinates map back through 1 / scale (the ONNX
// reading).
#include "util.h"

namespace vtgraph {

namespace {

class ResizeKernel : public Kernel {
public:
    explicit ResizeKernel(bool bilinear) : bilinear_(bilinear) {}

    bool prepare(Ctx& c) override {
        const Attrs& a = c.attrs();
        scaled_ = a.has("scale_h") || a.has("scale_w");
        if (!c.checkIO(scaled_ ? 1 : 2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        align_ = a.i("align_corners") != 0;
        half_ = a.i("half_pixel_centers") != 0;
        if (align_ && half_) return c.fail("align_corners and half_pixel_centers cannot both be set");
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        if (in.shape[1] < 1 || in.shape[2] < 1) return c.fail("input is empty");
        int64_t oh, ow;
        if (scaled_) {
            scaleH_ = a.f("scale_h", 1.0f);
            scaleW_ = a.f("scale_w", 1.0f);
            if (!(scaleH_ > 0.0f && scaleH_ < 65536.0f) || !(scaleW_ > 0.0f && scaleW_ < 65536.0f))
                return c.fail("scales must be positive");
            oh = (int64_t)std::floor((double)in.shape[1] * scaleH_);
            ow = (int64_t)std::floor((double)in.shape[2] * scaleW_);
        } else {
            std::vector<int64_t> size;
            if (!constInts(c, c.in(1), size, "size")) return false;
            if (a.i("sizes_nchw") != 0) {
                if (size.size() != 4 || size[0] != in.shape[0] || size[1] != in.shape[3])
                    return c.fail("sizes must keep the batch and channels");
                size = {size[2], size[3]};
            }
            if (size.size() != 2) return c.fail("size must hold two values");
            oh = size[0];
            ow = size[1];
        }
        if (oh < 1 || ow < 1 || oh > (1 << 20) || ow > (1 << 20)) return c.fail("output size must be positive");
        if (!c.checkType(out, in.type, "output")) return false;
        if (bilinear_ && in.type != kFloat32) return c.fail("type %s is not supported", typeName(in.type));
        return c.setShape(out, {in.shape[0], (int)oh, (int)ow, in.shape[3]});
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        if (!bilinear_ || !c.useXnn()) return true;
        const Tensor& in = c.in(0);
        const Tensor& out = c.out(0);
        // XNNPACK maps through input / output size.
        if (scaled_ && (scaleOf(in.shape[1], out.shape[1]) != 1.0f / scaleH_ ||
                        scaleOf(in.shape[2], out.shape[2]) != 1.0f / scaleW_))
            return true;
        const size_t ch = (size_t)in.shape[3];
        if (ch == 0 || in.shape[0] == 0) return true;
        uint32_t flags = align_ ? XNN_FLAG_ALIGN_CORNERS : (half_ ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE);
        if (op_ && madeChannels_ != ch) op_.reset();
        madeChannels_ = ch;
        if (!op_ && xnn_create_resize_bilinear2d_nhwc_f32(ch, ch, ch, flags, &op_.op) != xnn_status_success) op_.reset();
        if (op_ && xnn_setup_resize_bilinear2d_nhwc_f32(op_.op, in.shape[0], in.shape[1], in.shape[2], out.shape[1],
                                                        out.shape[2], in.data<float>(), c.out(0).data<float>(),
                                                        c.pool()) == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const int N = in.shape[0], H = in.shape[1], W = in.shape[2], C = in.shape[3];
        const int OH = out.shape[1], OW = out.shape[2];
        const float sy = scaled_ ? 1.0f / scaleH_ : scaleOf(H, OH), sx = scaled_ ? 1.0f / scaleW_ : scaleOf(W, OW);
        if (bilinear_) {
            const float* p = in.data<float>();
            float* o = out.data<float>();
            for (int n = 0; n < N; ++n)
                for (int y = 0; y < OH; ++y) {
                    float fy;
                    int y0, y1;
                    source(y, sy, H, &fy, &y0, &y1);
                    for (int x = 0; x < OW; ++x) {
                        float fx;
                        int x0, x1;
                        source(x, sx, W, &fx, &x0, &x1);
                        const float dy = fy - (float)y0, dx = fx - (float)x0;
                        const float* tl = p + (((size_t)n * H + y0) * W + x0) * C;
                        const float* tr = p + (((size_t)n * H + y0) * W + x1) * C;
                        const float* bl = p + (((size_t)n * H + y1) * W + x0) * C;
                        const float* br = p + (((size_t)n * H + y1) * W + x1) * C;
                        float* d = o + (((size_t)n * OH + y) * OW + x) * C;
                        for (int k = 0; k < C; ++k)
                            d[k] = tl[k] * (1 - dy) * (1 - dx) + bl[k] * dy * (1 - dx) + tr[k] * (1 - dy) * dx +
                                   br[k] * dy * dx;
                    }
                }
            return true;
        }
        const size_t es = typeSize(in.type);
        const uint8_t* p = in.data<uint8_t>();
        uint8_t* o = out.data<uint8_t>();
        const float offset = half_ ? 0.5f : 0.0f;
        auto nearest = [&](int v, float scale, int size) {
            float f = ((float)v + offset) * scale;
            int r = align_ ? (int)roundAway(f) : (int)std::floor(f);
            r = std::min(r, size - 1);
            return std::max(r, 0);
        };
        for (int n = 0; n < N; ++n)
            for (int y = 0; y < OH; ++y) {
                const int iy = nearest(y, sy, H);
                for (int x = 0; x < OW; ++x) {
                    const int ix = nearest(x, sx, W);
                    std::memcpy(o + (((size_t)n * OH + y) * OW + x) * C * es, p + (((size_t)n * H + iy) * W + ix) * C * es,
                                (size_t)C * es);
                }
            }
        return true;
    }

private:
    float scaleOf(int in, int out) const {
        if (align_ && out > 1) return (float)(in - 1) / (float)(out - 1);
        return (float)in / (float)out;
    }

    void source(int v, float scale, int size, float* f, int* lo, int* hi) const {
        *f = half_ ? ((float)v + 0.5f) * scale - 0.5f : (float)v * scale;
        *lo = std::max((int)std::floor(*f), 0);
        *hi = std::min((int)std::ceil(*f), size - 1);
        if (*lo > size - 1) *lo = size - 1;
        if (*hi < 0) *hi = 0;
    }

    bool bilinear_;
    bool align_ = false, half_ = false, scaled_ = false;
    float scaleH_ = 1.0f, scaleW_ = 1.0f;
    size_t madeChannels_ = 0;
    bool xnn_ = false;
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makeResize(Op op) { return std::make_unique<ResizeKernel>(op == Op::kResizeBilinear); }

}  // namespace vtgraph
