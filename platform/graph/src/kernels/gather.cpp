// GATHER along one axis, on any element type by bytes. Indices are checked
// while running; with "negative_indices" (the ONNX form) a negative index
// counts from the end.
#include "view.h"

namespace vtgraph {

namespace {

// Copies blocks of elements picked by index along one axis. prepare fixes the axis, the sign rule
// for indices and the output shape; eval relies on these and moves raw bytes, so the element type
// matters only for its size.
class GatherKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& params = c.in(0);
        const Tensor& idx = c.in(1);
        Tensor& out = c.out(0);
        const Attrs& a = c.attrs();
        if (a.i("batch_dims") != 0) return c.fail("batch dimensions are not supported");
        negative_ = a.i("negative_indices") != 0;
        int axis = normAxis(clampAttr(a.i("axis")), params.rank());
        if (axis < 0 || axis >= params.rank()) return c.fail("axis is out of range");
        if (idx.type != kInt32 && idx.type != kInt64) return c.fail("indices must be INT32 or INT64");
        if (!c.checkType(out, params.type, "output")) return false;
        // The index shape replaces the axis: params [5, 6, 7] with axis 1 and indices [2, 3] give
        // [5, 2, 3, 7].
        Shape os(params.shape.begin(), params.shape.begin() + axis);
        os.insert(os.end(), idx.shape.begin(), idx.shape.end());
        os.insert(os.end(), params.shape.begin() + axis + 1, params.shape.end());
        axis_ = axis;
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& params = c.in(0);
        const Tensor& idx = c.in(1);
        const size_t es = typeSize(params.type);
        // Both start at 1 so that an axis at either end, with no dimensions beyond it, still
        // yields one block.
        size_t outer = 1, inner = 1;
        for (int d = 0; d < axis_; ++d) outer *= (size_t)params.shape[d];
        for (int d = axis_ + 1; d < params.rank(); ++d) inner *= (size_t)params.shape[d];
        const int64_t limit = params.shape[axis_];
        const size_t ni = idx.count();
        const uint8_t* src = params.data<uint8_t>();
        uint8_t* dst = c.out(0).data<uint8_t>();
        for (size_t k = 0; k < outer; ++k)
            for (size_t i = 0; i < ni; ++i) {
                int64_t j = idx.type == kInt32 ? idx.data<int32_t>()[i] : idx.data<int64_t>()[i];
                // With limit 6, -1 becomes 5, while -7 becomes -1 and is still rejected below.
                if (negative_ && j < 0) j += limit;
                if (j < 0 || j >= limit) return c.fail("index %lld is out of range [0, %lld)", (long long)j, (long long)limit);
                // For the shapes above, k = 1, i = 2 and j = 4 copy 7 elements from offset (6 + 4)
                // * 7 = 70 to (6 + 2) * 7 = 56.
                std::memcpy(dst + ((k * ni + i) * inner) * es, src + ((k * (size_t)limit + (size_t)j) * inner) * es,
                            inner * es);
            }
        return true;
    }

private:
    int axis_ = 0;
    bool negative_ = false;
};

}  // namespace

std::unique_ptr<Kernel> makeGather() { return std::make_unique<GatherKernel>(); }

}  // namespace vtgraph
