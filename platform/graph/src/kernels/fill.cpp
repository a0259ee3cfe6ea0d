// FILL: a tensor of the shape given by a constant vector (INT32 or INT64),
// every element the value of a one-element input.
#include "util.h"

namespace vtgraph {

namespace {

class FillKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& value = c.in(1);
        Tensor& out = c.out(0);
        if (value.count() != 1) return c.fail("value must hold one element");
        if (!c.checkType(out, value.type, "output")) return false;
        std::vector<int64_t> dims;
        if (!constInts(c, c.in(0), dims, "dimensions")) return false;
        if (dims.size() > (size_t)kMaxRank) return c.fail("rank %zu is above %d", dims.size(), kMaxRank);
        Shape os;
        for (int64_t d : dims) {
            if (d < 0 || d > INT32_MAX) return c.fail("dimension %lld is invalid", (long long)d);
            os.push_back((int)d);
        }
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        Tensor& out = c.out(0);
        const size_t es = typeSize(out.type), n = out.count();
        const uint8_t* v = c.in(1).data<uint8_t>();
        uint8_t* o = out.data<uint8_t>();
        for (size_t i = 0; i < n; ++i) std::memcpy(o + i * es, v, es);
        return true;
    }
};

}  // namespace

std::unique_ptr<Kernel> makeFill() { return std::make_unique<FillKernel>(); }

}  // namespace vtgraph
