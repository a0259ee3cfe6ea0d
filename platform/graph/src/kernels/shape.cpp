// SHAPE: the input's dimensions as an INT32 or INT64 vector (folded while
// preparing).
#include "view.h"

namespace vtgraph {

namespace {

class ShapeKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        Tensor& out = c.out(0);
        if (out.type != kInt32 && out.type != kInt64)
            return c.fail("output type %s is not INT32 or INT64", typeName(out.type));
        const int rank = c.in(0).rank();
        perm_.clear();
        if (const std::vector<int64_t>* perm = c.attrs().ints("perm")) {
            if ((int)perm->size() != rank) return c.fail("permutation has %zu entries for rank %d", perm->size(), rank);
            std::vector<bool> seen(rank, false);
            for (int64_t v : *perm) {
                if (v < 0 || v >= rank || seen[v]) return c.fail("invalid permutation");
                seen[v] = true;
                perm_.push_back((int)v);
            }
        }
        return c.setShape(out, {rank});
    }
    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        for (int i = 0; i < in.rank(); ++i) {
            // "perm": the shape of the input seen through a permutation (the
            // ONNX reader keeps some tensors in another layout).
            const int d = in.shape[perm_.empty() ? i : perm_[i]];
            if (out.type == kInt32)
                out.data<int32_t>()[i] = d;
            else
                out.data<int64_t>()[i] = d;
        }
        return true;
    }
    bool shapeOnly() const override { return true; }

private:
    std::vector<int> perm_;
};

}  // namespace

std::unique_ptr<Kernel> makeShape() { return std::make_unique<ShapeKernel>(); }

}  // namespace vtgraph
