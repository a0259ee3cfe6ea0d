// CONCATENATION and PACK, on any element type by bytes; quantised inputs
// whose scale or zero point differ from the output's are requantised.
#include "view.h"

namespace vtgraph {

namespace {

class ConcatKernel : public Kernel {
public:
    explicit ConcatKernel(bool pack) : pack_(pack) {}

    bool prepare(Ctx& c) override {
        if (c.numIn() < 1 || c.numOut() != 1) return c.fail("expects inputs and one output");
        for (int i = 0; i < c.numIn(); ++i)
            if (!c.hasIn(i)) return c.fail("input %d is missing", i);
        const Tensor& first = c.in(0);
        Tensor& out = c.out(0);
        int axis;
        act_ = kActNone;
        const Attrs& a = c.attrs();
        axis = clampAttr(a.i("axis"));
        if (pack_) {
            if (a.has("values_count") && a.i("values_count") != c.numIn())
                return c.fail("values count differs from the inputs");
            axis = normAxis(axis, first.rank() + 1);
            if (axis < 0 || axis > first.rank()) return c.fail("axis is out of range");
        } else {
            act_ = (int)a.i("activation");
            axis = normAxis(axis, first.rank());
            if (axis < 0 || axis >= first.rank()) return c.fail("axis is out of range");
        }
        if (!c.checkType(out, first.type, "output")) return false;
        Shape os = first.shape;
        if (pack_) os.insert(os.begin() + axis, 0);
        int64_t total = 0;
        for (int i = 0; i < c.numIn(); ++i) {
            const Tensor& t = c.in(i);
            if (t.type != first.type) return c.fail("input %d has type %s, not %s", i, typeName(t.type), typeName(first.type));
            if (t.rank() != first.rank()) return c.fail("input %d has rank %d, not %d", i, t.rank(), first.rank());
            for (int d = 0; d < t.rank(); ++d)
                if ((pack_ || d != axis) && t.shape[d] != first.shape[d])
                    return c.fail("input %d has shape %s, not compatible with %s", i, shapeText(t.shape).c_str(),
                                  shapeText(first.shape).c_str());
            total += pack_ ? 1 : t.shape[axis];
        }
        if (total > INT32_MAX) return c.fail("output is too large");
        os[axis] = (int)total;
        axis_ = axis;
        if (first.type == kFloat32) {
            if (!floatActivation(c, act_, &fmin_, &fmax_)) return false;
        } else if (act_ != kActNone) {
            return c.fail("fused activation is supported on float inputs only");
        }
        requant_ = false;
        if (isQuant8(first.type)) {
            if (!checkQuant8(c, out, "output")) return false;
            for (int i = 0; i < c.numIn(); ++i) {
                if (!checkQuant8(c, c.in(i), "input")) return false;
                if (!sameQuant(c.in(i), out)) requant_ = true;
            }
        }
        if (!c.setShape(out, os)) return false;
        // outer x (axis extent x inner) blocks.
        outer_ = 1;
        for (int d = 0; d < axis; ++d) outer_ *= (size_t)os[d];
        inner_ = 1;
        for (int d = axis + 1; d < (int)os.size(); ++d) inner_ *= (size_t)os[d];
        return true;
    }

    bool eval(Ctx& c) override {
        Tensor& out = c.out(0);
        if (out.count() == 0) return true;
        const size_t es = typeSize(out.type);
        const int n = c.numIn();
        std::vector<size_t> block(n);
        size_t row = 0;  // elements of one output block
        for (int i = 0; i < n; ++i) {
            block[i] = pack_ ? inner_ : (inner_ * (size_t)c.in(i).shape[axis_]);
            row += block[i];
        }
        const bool clamp = out.type == kFloat32 && act_ != kActNone;
        // Output blocks [first, last): each is its inputs' blocks one after
        // another, clamped while in cache.
        auto blocks = [&](size_t first, size_t last) {
            uint8_t* o = out.data<uint8_t>() + first * row * es;
            for (size_t k = first; k < last; ++k) {
                for (int i = 0; i < n; ++i) {
                    const Tensor& t = c.in(i);
                    const uint8_t* src = t.data<uint8_t>() + k * block[i] * es;
                    if (requant_ && !sameQuant(t, out))
                        requantCopy(t, out, src, o, block[i]);
                    else
                        std::memcpy(o, src, block[i] * es);
                    o += block[i] * es;
                }
            }
            if (clamp) {
                float* f = out.data<float>();
                for (size_t i = first * row; i < last * row; ++i) f[i] = std::min(std::max(f[i], fmin_), fmax_);
            }
        };
        // Shared out by runs of blocks of at least 16 KiB.
        const size_t grain = std::max<size_t>(1, (16384 + row * es - 1) / (row * es));
        parallelFor(c.pool(), outer_, grain, blocks);
        return true;
    }

private:
    static void requantCopy(const Tensor& in, const Tensor& out, const uint8_t* src, uint8_t* dst, size_t n) {
        const float scale = in.scale() * (1.0f / out.scale());
        const float bias = -(float)in.zeroPoint() * scale;
        const int32_t zp = out.zeroPoint(), lo = qmin(out.type), hi = qmax(out.type);
        for (size_t j = 0; j < n; ++j) {
            const float v = out.type == kUInt8 ? (float)src[j] : (float)(int8_t)src[j];
            const int32_t q = clampI(saturateToInt(roundAway(v * scale + bias)) + zp, lo, hi);
            dst[j] = (uint8_t)q;
        }
    }

    bool pack_;
    int axis_ = 0;
    int act_ = kActNone;
    bool requant_ = false;
    float fmin_ = 0, fmax_ = 0;
    size_t outer_ = 1, inner_ = 1;
};

}  // namespace

std::unique_ptr<Kernel> makeConcat(Op op) { return std::make_unique<ConcatKernel>(op == Op::kPack); }

}  // namespace vtgraph
