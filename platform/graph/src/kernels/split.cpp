// SPLIT (into equal parts, or into the given sizes) and UNPACK, on any
// element type by bytes.
#include "view.h"

namespace vtgraph {

namespace {

// Cuts one tensor into several along an axis. prepare reduces three input layouts (unpack, axis as
// an option, axis as the first input) to one value index, one axis and a list of part sizes. It
// then collapses the shape into outer_ repeats of inner_ elements. eval relies on these and reads
// the input once from front to back, dealing consecutive blocks to the outputs in turn.
class SplitKernel : public Kernel {
public:
    explicit SplitKernel(bool unpack) : unpack_(unpack) {}

    bool prepare(Ctx& c) override {
        int axis;
        int valueIdx;
        const Attrs& a = c.attrs();
        // Cleared because an empty list later means equal parts, and sizes left from an earlier
        // prepare would be taken as given ones.
        sizes_.clear();
        if (unpack_) {
            if (c.numIn() != 1 || !c.hasIn(0)) return c.fail("expects one input");
            axis = clampAttr(a.i("axis"));
            valueIdx = 0;
            if (a.has("num") && a.i("num") != c.numOut()) return c.fail("num differs from the outputs");
        } else if (a.has("axis")) {
            // ONNX form: the value first, then optional part sizes (an
            // input or the "split" option).
            if (c.numIn() < 1 || c.numIn() > 2 || !c.hasIn(0)) return c.fail("expects a value and optional sizes");
            axis = clampAttr(a.i("axis"));
            valueIdx = 0;
            // A sizes input takes precedence over the "split" option. If neither supplies a value,
            // the list stays empty and the split is equal.
            if (c.hasIn(1)) {
                if (!constInts(c, c.in(1), sizes_, "split sizes")) return false;
            } else if (const std::vector<int64_t>* v = a.ints("split")) {
                sizes_ = *v;
            }
            if (!sizes_.empty() && (int)sizes_.size() != c.numOut())
                return c.fail("%zu split sizes for %d outputs", sizes_.size(), c.numOut());
        } else {
            if (c.numIn() != 2 || !c.hasIn(0) || !c.hasIn(1)) return c.fail("expects an axis and a value input");
            if (a.has("num_splits") && a.i("num_splits") != c.numOut()) return c.fail("num_splits differs from the outputs");
            std::vector<int64_t> ax;
            if (!constInts(c, c.in(0), ax, "axis")) return false;
            if (ax.size() != 1) return c.fail("axis must hold one value");
            // Clamped before narrowing so that a huge value remains out of range for the check
            // below. A plain cast would turn 2^32 into axis 0.
            axis = (int)std::max<int64_t>(std::min<int64_t>(ax[0], 1 << 20), -(1 << 20));
            valueIdx = 1;
        }
        valueIdx_ = valueIdx;
        const Tensor& in = c.in(valueIdx);
        const int parts = c.numOut();
        if (parts < 1) return c.fail("needs at least one output");
        axis = normAxis(axis, in.rank());
        if (axis < 0 || axis >= in.rank()) return c.fail("axis is out of range");
        if (sizes_.empty()) {
            if (in.shape[axis] % parts != 0)
                return c.fail("dimension %d of size %d does not split into %d parts", axis, in.shape[axis], parts);
            // Divisibility alone would let unpack take a dimension of 4 into 2 outputs. Requiring
            // equality makes every part size 1, which is what allows the axis to be erased from
            // the output shape.
            if (unpack_ && in.shape[axis] != parts)
                return c.fail("dimension %d has size %d, not %d", axis, in.shape[axis], parts);
            sizes_.assign(parts, in.shape[axis] / parts);
        } else {
            int64_t total = 0;
            for (int64_t v : sizes_) {
                // Checking each size as well as the sum stops a negative entry from balancing an
                // oversized one. Zero-sized parts are allowed.
                if (v < 0 || v > in.shape[axis]) return c.fail("split size %lld is out of range", (long long)v);
                total += v;
            }
            if (total != in.shape[axis]) return c.fail("split sizes do not add up to %d", in.shape[axis]);
        }
        // For shape [2, 6, 4] split on axis 1, outer_ is 2 and inner_ is 4. Both count elements,
        // not bytes.
        outer_ = 1;
        for (int d = 0; d < axis; ++d) outer_ *= (size_t)in.shape[d];
        inner_ = 1;
        for (int d = axis + 1; d < in.rank(); ++d) inner_ *= (size_t)in.shape[d];
        for (int i = 0; i < parts; ++i) {
            Shape os = in.shape;
            os[axis] = (int)sizes_[i];
            if (unpack_) os.erase(os.begin() + axis);
            if (!c.checkType(c.out(i), in.type, "output")) return false;
            if (!c.setShape(c.out(i), os)) return false;
        }
        return true;
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(valueIdx_);
        if (in.count() == 0) return true;
        const size_t es = typeSize(in.type);
        const uint8_t* src = in.data<uint8_t>();
        const int parts = c.numOut();
        for (size_t k = 0; k < outer_; ++k)
            for (int i = 0; i < parts; ++i) {
                // Continuing that example with sizes 2 and 4, the blocks hold 8 and 16 elements.
                // On the second outer step, output 0 receives input elements 24 to 31 at its own
                // offset 8.
                const size_t block = (size_t)sizes_[i] * inner_ * es;
                std::memcpy(c.out(i).data<uint8_t>() + k * block, src, block);
                src += block;
            }
        return true;
    }

private:
    bool unpack_;
    int valueIdx_ = 0;
    std::vector<int64_t> sizes_;
    size_t outer_ = 1, inner_ = 1;
};

}  // namespace

std::unique_ptr<Kernel> makeSplit(Op op) { return std::make_unique<SplitKernel>(op == Op::kUnpack); }

}  // namespace vtgraph
