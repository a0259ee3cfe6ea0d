// DEPTH_TO_SPACE and SPACE_TO_DEPTH on rank-4 NHWC tensors, on any element
// type by bytes.
#include "view.h"

namespace vtgraph {

namespace {

// Moves channel groups between a deep tensor and a spatially larger one, in either direction, with
// one loop. prepare checks divisibility, derives the output shape and stores the block size that
// eval then uses. eval visits each pixel of the spatially larger tensor, finds its group in the
// deep tensor and copies all its channels at once; the direction flag only decides which side is
// read.
class DepthSpaceKernel : public Kernel {
public:
    explicit DepthSpaceKernel(bool toSpace) : toSpace_(toSpace) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.rank() != 4) return c.fail("input must have rank 4");
        const int b = clampAttr(c.attrs().i("block_size"));
        if (b < 1 || b > 4096) return c.fail("block size %d is invalid", b);
        b_ = b;
        const int64_t n = in.shape[0], h = in.shape[1], w = in.shape[2], ch = in.shape[3];
        // The products here and below are formed in 64 bits, so they can be compared with
        // INT32_MAX before being narrowed to int.
        const int64_t bb = (int64_t)b * b;
        if (toSpace_) {
            if (ch % bb != 0) return c.fail("depth %lld is not a multiple of %lld", (long long)ch, (long long)bb);
            if (h * b > INT32_MAX || w * b > INT32_MAX) return c.fail("output is too large");
            return c.setShape(out, {(int)n, (int)(h * b), (int)(w * b), (int)(ch / bb)});
        }
        if (h % b != 0 || w % b != 0) return c.fail("spatial size is not a multiple of %d", b);
        if (ch * bb > INT32_MAX) return c.fail("output is too large");
        return c.setShape(out, {(int)n, (int)(h / b), (int)(w / b), (int)(ch * bb)});
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        // Iterate over the space-side tensor; the depth side holds blocks.
        const Tensor& sp = toSpace_ ? out : in;
        const Tensor& dp = toSpace_ ? in : out;
        const int N = sp.shape[0], H = sp.shape[1], W = sp.shape[2], C = sp.shape[3];
        const int DH = dp.shape[1], DW = dp.shape[2], DC = dp.shape[3];
        const uint8_t* src = in.data<uint8_t>();
        uint8_t* dst = out.data<uint8_t>();
        for (int n = 0; n < N; ++n)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const size_t sOff = (((size_t)n * H + y) * W + x) * C;
                    // Pixel (y, x) lies in deep cell (y / b_, x / b_), and its place within the
                    // block picks the channel group. With b_ = 2 and C = 1, pixel (3, 2) reads or
                    // writes cell (1, 1) at channel (1 * 2 + 0) * 1 = 2.
                    const size_t dOff = (((size_t)n * DH + y / b_) * DW + x / b_) * DC +
                                        ((size_t)(y % b_) * b_ + (x % b_)) * C;
                    if (toSpace_)
                        std::memcpy(dst + sOff * es, src + dOff * es, (size_t)C * es);
                    else
                        std::memcpy(dst + dOff * es, src + sOff * es, (size_t)C * es);
                }
        return true;
    }

private:
    bool toSpace_;
    int b_ = 1;
};

}  // namespace

// Any operator other than kDepthToSpace selects the packing direction.
std::unique_ptr<Kernel> makeDepthSpace(Op op) { return std::make_unique<DepthSpaceKernel>(op == Op::kDepthToSpace); }

}  // namespace vtgraph
