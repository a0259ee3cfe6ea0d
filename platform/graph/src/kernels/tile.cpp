// TILE: the input repeated along each dimension by a constant count, on any
// element type by bytes.
#include "view.h"

namespace vtgraph {

namespace {

class TileKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        std::vector<int64_t> reps;
        if (!constInts(c, c.in(1), reps, "multiples")) return false;
        if ((int)reps.size() != in.rank()) return c.fail("%zu multiples for rank %d", reps.size(), in.rank());
        Shape os(in.rank());
        for (int d = 0; d < in.rank(); ++d) {
            if (reps[d] < 0 || reps[d] > INT32_MAX) return c.fail("multiple %lld is invalid", (long long)reps[d]);
            const int64_t v = (int64_t)in.shape[d] * reps[d];
            if (v > INT32_MAX) return c.fail("output is too large");
            os[d] = (int)v;
        }
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (out.count() == 0 || in.count() == 0) return true;
        const size_t es = typeSize(in.type);
        const int rank = in.rank();
        if (rank == 0) {
            std::memcpy(out.data<void>(), in.data<void>(), es);
            return true;
        }
        // Builds the output from the innermost dimension out: each level
        // first copies its input rows into place, then repeats the block.
        const std::vector<int64_t> ist = stridesOf(in.shape), ost = stridesOf(out.shape);
        tile(in.data<uint8_t>(), out.data<uint8_t>(), 0, in, out, ist, ost, es);
        return true;
    }

private:
    // Fills the output block of dimension d (at `dst`) from the input block
    // at `src`.
    static void tile(const uint8_t* src, uint8_t* dst, int d, const Tensor& in, const Tensor& out,
                     const std::vector<int64_t>& ist, const std::vector<int64_t>& ost, size_t es) {
        const int rank = in.rank();
        const size_t inDim = (size_t)in.shape[d], reps = (size_t)out.shape[d] / std::max<size_t>(inDim, 1);
        const size_t outBlock = (size_t)ost[d] * es;  // one output row of dimension d
        if (d == rank - 1) {
            for (size_t r = 0; r < reps; ++r) std::memcpy(dst + r * inDim * es, src, inDim * es);
            return;
        }
        for (size_t i = 0; i < inDim; ++i) tile(src + i * (size_t)ist[d] * es, dst + i * outBlock, d + 1, in, out, ist, ost, es);
        const size_t chunk = inDim * outBlock;
        for (size_t r = 1; r < reps; ++r) std::memcpy(dst + r * chunk, dst, chunk);
    }
};

}  // namespace

std::unique_ptr<Kernel> makeTile() { return std::make_unique<TileKernel>(); }

}  // namespace vtgraph
