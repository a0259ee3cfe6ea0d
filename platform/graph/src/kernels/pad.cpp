// PAD and PADV2: constant padding by a [rank, 2] table of amounts; PAD pads
// with zero (the zero point of quantised tensors), PADV2 with its value
// input. XNNPACK for 1- and 4-byte elements.
#include "view.h"

namespace vtgraph {

namespace {

// prepare works out the output shape, the leading pads and the fill bytes. setup then tries to
// bind an XNNPACK operator to the current buffers, and eval runs that operator or does the fill
// and copy itself. setup and eval read before_ and value_, so prepare has to succeed first. A
// refusal by XNNPACK is not an error: it only leaves xnn_ false.
class PadKernel : public Kernel {
public:
    explicit PadKernel(bool v2) : v2_(v2) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, v2_ ? 3 : 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        std::vector<int64_t> pads;
        if (!constInts(c, c.in(1), pads, "paddings")) return false;
        const Tensor& pt = c.in(1);
        if (pt.rank() != 2 || pt.shape[0] != in.rank() || pt.shape[1] != 2)
            return c.fail("paddings must have shape [%d,2], has %s", in.rank(), shapeText(pt.shape).c_str());
        // Only the leading amounts are kept; setup derives the trailing ones from the two shapes.
        before_.assign(in.rank(), 0);
        Shape os = in.shape;
        for (int d = 0; d < in.rank(); ++d) {
            int64_t b = pads[2 * d], a = pads[2 * d + 1];
            if (b < 0 || a < 0 || b > INT32_MAX || a > INT32_MAX) return c.fail("paddings must be non-negative");
            // The sum is taken in 64 bits, where three values of at most INT32_MAX cannot
            // overflow, and is narrowed only after the check. A dimension of 4 with pads 1 and 2
            // becomes 7.
            int64_t size = (int64_t)in.shape[d] + b + a;
            if (size > INT32_MAX) return c.fail("padded size is too large");
            before_[d] = b;
            os[d] = (int)size;
        }
        // All eight bytes are cleared, not just the element's, because setup compares and copies
        // the whole array.
        std::memset(value_, 0, sizeof value_);
        const size_t es = typeSize(in.type);
        if (es > sizeof value_) return c.fail("type %s is not supported", typeName(in.type));
        if (v2_ && c.hasIn(2)) {
            const Tensor& v = c.in(2);
            if (v.type != in.type || v.count() != 1) return c.fail("pad value must be one element of the input type");
            if (!v.isConst) return c.fail("pad value must be a constant");
            std::memcpy(value_, v.data<void>(), es);
        } else if (isQuant8(in.type)) {
            // Only the bit pattern matters here: an unsigned zero point of 200 becomes -56, which
            // is the same byte 0xC8.
            int8_t z = (int8_t)out.zeroPoint();
            std::memcpy(value_, &z, 1);
        }
        return c.setShape(out, os);
    }

    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& in = c.in(0);
        const size_t es = typeSize(in.type);
        // An empty input also stays off XNNPACK; eval still has to write the padding around it.
        if (!c.useXnn() || (es != 4 && es != 1) || in.count() == 0) return true;
        // The fill value is fixed when the operator is created, so new bytes need a new operator.
        // Shapes and pointers are passed at setup and may change without one.
        if (op_ && std::memcmp(made_, value_, sizeof value_) != 0) op_.reset();
        std::memcpy(made_, value_, sizeof value_);
        if (!op_) {
            xnn_status s = es == 4 ? xnn_create_constant_pad_nd_x32(value_, 0, &op_.op)
                                   : xnn_create_constant_pad_nd_x8(value_, 0, &op_.op);
            if (s != xnn_status_success) op_.reset();
        }
        if (!op_) return true;
        size_t shape[kMaxRank], pre[kMaxRank], post[kMaxRank];
        for (int d = 0; d < in.rank(); ++d) {
            shape[d] = (size_t)in.shape[d];
            pre[d] = (size_t)before_[d];
            // With sizes 7 and 4 and a leading pad of 1, the trailing pad is 7 - 4 - 1 = 2.
            post[d] = (size_t)(c.out(0).shape[d] - in.shape[d] - before_[d]);
        }
        xnn_status s = es == 4 ? xnn_setup_constant_pad_nd_x32(op_.op, in.rank(), shape, pre, post, in.data<void>(),
                                                              c.out(0).data<void>(), c.pool())
                               : xnn_setup_constant_pad_nd_x8(op_.op, in.rank(), shape, pre, post, in.data<void>(),
                                                             c.out(0).data<void>(), c.pool());
        if (s == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        uint8_t* o = out.data<uint8_t>();
        const size_t n = out.count();
        // The whole output is filled first and the interior overwritten afterwards, so the order
        // of the two steps matters.
        for (size_t i = 0; i < n; ++i) std::memcpy(o + i * es, value_, es);
        if (in.count() == 0) return true;
        // Copy the input into the interior.
        const std::vector<int64_t> ost = stridesOf(out.shape);
        // Element offset of the first input element. For output [4,5] with leading pads 1 and 2 it
        // is 1 * 5 + 2 * 1 = 7.
        int64_t base = 0;
        for (int d = 0; d < in.rank(); ++d) base += before_[d] * ost[d];
        // Scatter: walk the input as a view and write at output strides.
        const std::vector<int64_t> ist = stridesOf(in.shape);
        const uint8_t* src = in.data<uint8_t>();
        const size_t total = in.count();
        const int r = in.rank();
        // A run along the last dimension is contiguous in both tensors, so it is copied in one go;
        // a scalar counts as a run of one.
        const size_t inner = r ? (size_t)in.shape[r - 1] : 1;
        for (size_t i = 0; i < total; i += inner) {
            int64_t off = base;
            size_t rem = i;
            for (int d = 0; d < r; ++d) {
                // Splits the flat index into coordinates, outermost first. With input [2,3] in the
                // output above, i = 3 is row 1, column 0, and lands at 7 + 5 = 12.
                off += (int64_t)(rem / (size_t)ist[d]) * ost[d];
                rem %= (size_t)ist[d];
            }
            std::memcpy(o + off * (int64_t)es, src + i * es, inner * es);
        }
        return true;
    }

private:
    bool v2_;
    bool xnn_ = false;
    std::vector<int64_t> before_;
    alignas(8) uint8_t value_[8];
    // Fill bytes that op_ was created with, compared against value_ in setup.
    uint8_t made_[8] = {};
    XnnOp op_;
};

}  // namespace

std::unique_ptr<Kernel> makePad(Op op) { return std::make_unique<PadKernel>(op == Op::kPadV2); }

}  // namespace vtgraph
