// ARG_MAX and ARG_MIN along one constant axis; ties give the first index.
#include "util.h"

namespace vtgraph {

namespace {

// Finds, for each line of elements along one axis, the position of the largest or smallest value.
// The prepare step resolves the axis, rejects unsupported types and gives the output the input
// shape without that axis. The eval step then picks a typed scan by input type and relies on those
// checks, since its last case takes whatever type is left as int8.
class ArgKernel : public Kernel {
public:
    explicit ArgKernel(bool isMax) : max_(isMax) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        std::vector<int64_t> ax;
        if (!constInts(c, c.in(1), ax, "axis")) return false;
        if (ax.size() != 1) return c.fail("axis must hold one value");
        // A negative axis counts from the end, so -1 on a rank 4 input becomes 3.
        int64_t a = ax[0] < 0 ? ax[0] + in.rank() : ax[0];
        if (a < 0 || a >= in.rank()) return c.fail("axis %lld is out of range", (long long)ax[0]);
        axis_ = (int)a;
        // The scan starts with index 0 as its best, which needs at least one element to exist.
        if (in.shape[axis_] == 0) return c.fail("axis has no elements");
        if (in.type != kFloat32 && in.type != kInt32 && !isQuant8(in.type))
            return c.fail("type %s is not supported", typeName(in.type));
        if (out.type != kInt32 && out.type != kInt64)
            return c.fail("output type %s is not INT32 or INT64", typeName(out.type));
        Shape os = in.shape;
        os.erase(os.begin() + axis_);
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        switch (c.in(0).type) {
            case kFloat32: run<float>(c); break;
            case kInt32: run<int32_t>(c); break;
            case kUInt8: run<uint8_t>(c); break;
            default: run<int8_t>(c); break;
        }
        return true;
    }

private:
    template <typename T>
    void run(Ctx& c) {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        size_t outer = 1, inner = 1;
        for (int d = 0; d < axis_; ++d) outer *= (size_t)in.shape[d];
        for (int d = axis_ + 1; d < in.rank(); ++d) inner *= (size_t)in.shape[d];
        const size_t n = (size_t)in.shape[axis_];
        const T* p = in.data<T>();
        for (size_t k = 0; k < outer; ++k)
            for (size_t j = 0; j < inner; ++j) {
                // Elements along the axis lie inner apart. For shape [2,3,4] and axis 1, k = 1 and
                // j = 2 read offsets 14, 18 and 22 and write output 6.
                const T* row = p + k * n * inner + j;
                size_t best = 0;
                for (size_t i = 1; i < n; ++i) {
                    const T v = row[i * inner], b = row[best * inner];
                    // The strict comparison keeps the earlier index on ties. A float NaN compares
                    // false, so it stays best at index 0 and is passed over anywhere else.
                    if (max_ ? v > b : v < b) best = i;
                }
                if (out.type == kInt32)
                    out.data<int32_t>()[k * inner + j] = (int32_t)best;
                else
                    out.data<int64_t>()[k * inner + j] = (int64_t)best;
            }
    }

    bool max_;
    int axis_ = 0;
};

}  // namespace

std::unique_ptr<Kernel> makeArgMinMax(Op op) { return std::make_unique<ArgKernel>(op == Op::kArgMax); }

}  // namespace vtgraph
