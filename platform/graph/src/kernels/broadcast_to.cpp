// BROADCAST_TO: the input repeated along its unit (or missing leading)
// dimensions to a constant shape, on any element type by bytes. With
// "bidirectional" (ONNX Expand) the result has the broadcast of both shapes.
#include "view.h"

namespace vtgraph {

namespace {

class BroadcastToKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        std::vector<int64_t> dims;
        if (!constInts(c, c.in(1), dims, "shape")) return false;
        Shape target;
        for (int64_t d : dims) {
            if (d < 0 || d > INT32_MAX) return c.fail("dimension %lld is invalid", (long long)d);
            target.push_back((int)d);
        }
        Shape os;
        if (c.attrs().i("bidirectional") != 0) {
            if (!broadcastShapes(in.shape, target, &os))
                return c.fail("shapes %s and %s do not broadcast", shapeText(in.shape).c_str(), shapeText(target).c_str());
        } else {
            if (!broadcastShapes(in.shape, target, &os) || os != target)
                return c.fail("%s does not broadcast to %s", shapeText(in.shape).c_str(), shapeText(target).c_str());
        }
        if (!c.setShape(out, os)) return false;
        bc_ = makeBroadcast(in.shape, in.shape, os);
        return true;
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        const uint8_t* src = in.data<uint8_t>();
        uint8_t* dst = out.data<uint8_t>();
        if (out.count() == 0) return true;
        forEachBroadcast(bc_, [&](size_t o, size_t a, size_t) { std::memcpy(dst + o * es, src + a * es, es); });
        return true;
    }

private:
    Broadcast bc_{};
};

}  // namespace

std::unique_ptr<Kernel> makeBroadcastTo() { return std::make_unique<BroadcastToKernel>(); }

}  // namespace vtgraph
