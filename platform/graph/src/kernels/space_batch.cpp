// SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND on rank-4 NHWC tensors (how
// dilated convolutions are written), on any element type by bytes.
#include "view.h"

namespace vtgraph {

namespace {

// Rearranges whole pixels between the batch dimension and a spatial block, in either direction.
// prepare reads the block and paddings from constant inputs, fixes the output shape and stores
// what eval needs, so it has to succeed first. Both directions share one mapping: batch index b
// stands for image b % N and block cell b / N, where N is the smaller batch count. To-batch walks
// the output and pulls each pixel or a fill value, while to-space walks the input and pushes the
// pixels that survive cropping.
class SpaceBatchKernel : public Kernel {
public:
    explicit SpaceBatchKernel(bool toBatch) : toBatch_(toBatch) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(3, 3, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        std::vector<int64_t> block, pads;
        if (!constInts(c, c.in(1), block, "block shape") || !constInts(c, c.in(2), pads, "paddings")) return false;
        if (block.size() != 2 || pads.size() != 4) return c.fail("expects 2 block sizes and [2,2] paddings");
        // The upper bound keeps the 64-bit product n * bh_ * bw_ from overflowing, since n is
        // below 2^31 and the two blocks multiply to at most 2^32.
        for (int i = 0; i < 2; ++i)
            if (block[i] < 1 || block[i] > 65536) return c.fail("block size must be positive");
        for (int i = 0; i < 4; ++i)
            if (pads[i] < 0 || pads[i] > INT32_MAX) return c.fail("paddings must be non-negative");
        bh_ = (int)block[0];
        bw_ = (int)block[1];
        // Pads are ordered top, bottom, left, right, hence index 2 for the left. Only the leading
        // pads shift coordinates in eval; the trailing ones affect just the output size.
        pt_ = (int)pads[0];
        pl_ = (int)pads[2];
        const int64_t n = in.shape[0], h = in.shape[1], w = in.shape[2], ch = in.shape[3];
        Shape os;
        if (toBatch_) {
            // With h = 4, pads 1 and 1 and a block of 2, ph is 6 and the output height 3. A 2 x 2
            // block also turns a batch of 1 into 4.
            const int64_t ph = h + pads[0] + pads[1], pw = w + pads[2] + pads[3];
            if (ph % bh_ != 0 || pw % bw_ != 0) return c.fail("padded size is not a multiple of the block");
            const int64_t ob = n * bh_ * bw_;
            if (ob > INT32_MAX || ph > INT32_MAX || pw > INT32_MAX) return c.fail("output is too large");
            os = {(int)ob, (int)(ph / bh_), (int)(pw / bw_), (int)ch};
        } else {
            // Widened before multiplying, because two blocks of 65536 give 2^32, which does not
            // fit an int.
            const int64_t blocks = (int64_t)bh_ * bw_;
            if (n % blocks != 0) return c.fail("batch %lld is not a multiple of the block", (long long)n);
            // Undoes the to-batch size: a height of 3 with block 2 and crops 1 and 1 gives 3 * 2 -
            // 2 = 4. Cropping down to exactly zero is accepted.
            const int64_t oh = h * bh_ - pads[0] - pads[1], ow = w * bw_ - pads[2] - pads[3];
            if (oh < 0 || ow < 0 || oh > INT32_MAX || ow > INT32_MAX) return c.fail("crops exceed the output");
            os = {(int)(n / blocks), (int)oh, (int)ow, (int)ch};
        }
        std::memset(value_, 0, sizeof value_);
        // Padding in a quantized tensor must be the zero point, as that is what represents real
        // zero. The casts keep its low byte, so -3 is stored as 0xFD.
        if (isQuant8(in.type)) value_[0] = (uint8_t)(int8_t)out.zeroPoint();
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        const uint8_t* src = in.data<uint8_t>();
        uint8_t* dst = out.data<uint8_t>();
        const int ch = in.shape[3];
        const size_t px = (size_t)ch * es;
        if (toBatch_) {
            const int N = in.shape[0], H = in.shape[1], W = in.shape[2];
            const int OB = out.shape[0], OH = out.shape[1], OW = out.shape[2];
            for (int ob = 0; ob < OB; ++ob) {
                // With N = 2 and bw_ = 2, ob = 5 gives image 1 and cell 2, so sy = 1 and sx = 0.
                // An empty batch makes OB zero too, so the modulo is not reached with N = 0.
                const int n = ob % N, blk = ob / N, sy = blk / bw_, sx = blk % bw_;
                for (int oy = 0; oy < OH; ++oy) {
                    const int iy = oy * bh_ + sy - pt_;
                    for (int ox = 0; ox < OW; ++ox) {
                        const int ix = ox * bw_ + sx - pl_;
                        uint8_t* d = dst + (((size_t)ob * OH + oy) * OW + ox) * px;
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) {
                            // value_ holds a single element, so a padding pixel is filled channel
                            // by channel.
                            for (int k = 0; k < ch; ++k) std::memcpy(d + k * es, value_, es);
                        } else {
                            std::memcpy(d, src + (((size_t)n * H + iy) * W + ix) * px, px);
                        }
                    }
                }
            }
        } else {
            const int IB = in.shape[0], H = in.shape[1], W = in.shape[2];
            const int N = out.shape[0], OH = out.shape[1], OW = out.shape[2];
            for (int ib = 0; ib < IB; ++ib) {
                const int n = ib % N, blk = ib / N, sy = blk / bw_, sx = blk % bw_;
                for (int iy = 0; iy < H; ++iy) {
                    const int oy = iy * bh_ + sy - pt_;
                    // Rows and columns that land in the cropped margin are dropped. Each remaining
                    // output pixel has exactly one source, so the output needs no clearing
                    // beforehand.
                    if (oy < 0 || oy >= OH) continue;
                    for (int ix = 0; ix < W; ++ix) {
                        const int ox = ix * bw_ + sx - pl_;
                        if (ox < 0 || ox >= OW) continue;
                        std::memcpy(dst + (((size_t)n * OH + oy) * OW + ox) * px,
                                    src + (((size_t)ib * H + iy) * W + ix) * px, px);
                    }
                }
            }
        }
        return true;
    }

private:
    bool toBatch_;
    int bh_ = 1, bw_ = 1, pt_ = 0, pl_ = 0;
    uint8_t value_[8];
};

}  // namespace

std::unique_ptr<Kernel> makeSpaceBatch(Op op) { return std::make_unique<SpaceBatchKernel>(op == Op::kSpaceToBatchND); }

}  // namespace vtgraph
