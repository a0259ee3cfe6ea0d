// RESHAPE, SQUEEZE and EXPAND_DIMS: the input's bytes under another shape
// (the memory plan gives input and output one buffer).
#include "view.h"

namespace vtgraph {

namespace {

class ReshapeKernel : public Kernel {
public:
    explicit ReshapeKernel(Op code) : code_(code) {}

    bool prepare(Ctx& c) override {
        const int maxIn = code_ == Op::kSqueeze ? 1 : 2;
        if (!c.checkIO(code_ == Op::kExpandDims ? 2 : 1, maxIn, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        Shape os;
        if (code_ == Op::kReshape && c.attrs().has("flatten_axis")) {
            // Two dimensions: those before the axis, and the rest.
            int axis = clampAttr(c.attrs().i("flatten_axis"));
            if (axis < 0) axis += in.rank();
            if (axis < 0 || axis > in.rank()) return c.fail("flatten axis is out of range");
            size_t lead = 1;
            for (int d = 0; d < axis; ++d) lead *= (size_t)in.shape[d];
            const size_t rest = lead ? in.count() / lead : 0;
            if (lead > INT32_MAX || rest > INT32_MAX) return c.fail("flattened dimension is too large");
            os = {(int)lead, (int)rest};
        } else if (code_ == Op::kReshape) {
            if (!reshapeTarget(c, &os)) return false;
        } else if (code_ == Op::kSqueeze) {
            const std::vector<int64_t>* dims = c.attrs().ints("squeeze_dims");
            std::vector<bool> drop(in.rank(), false);
            if (dims && !dims->empty()) {
                for (int64_t d64 : *dims) {
                    const int d = clampAttr(d64);
                    int a = normAxis(d, in.rank());
                    if (a < 0 || a >= in.rank()) return c.fail("squeeze axis %d is out of range", d);
                    if (in.shape[a] != 1) return c.fail("dimension %d has size %d, not 1", a, in.shape[a]);
                    drop[a] = true;
                }
            } else {
                for (int i = 0; i < in.rank(); ++i) drop[i] = in.shape[i] == 1;
            }
            for (int i = 0; i < in.rank(); ++i)
                if (!drop[i]) os.push_back(in.shape[i]);
        } else {  // EXPAND_DIMS
            std::vector<int64_t> ax;
            if (!constInts(c, c.in(1), ax, "axis")) return false;
            if (ax.size() != 1) return c.fail("axis must hold one value");
            int64_t a = ax[0] < 0 ? ax[0] + in.rank() + 1 : ax[0];
            if (a < 0 || a > in.rank()) return c.fail("axis %lld is out of range", (long long)ax[0]);
            os = in.shape;
            os.insert(os.begin() + a, 1);
        }
        size_t n;
        if (!elementCount(os, &n) || n != in.count())
            return c.fail("cannot reshape %s into %s", shapeText(in.shape).c_str(), shapeText(os).c_str());
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (out.data<void>() != in.data<void>() && in.bytes) std::memcpy(out.data<void>(), in.data<void>(), in.bytes);
        return true;
    }

    bool aliasesInput(const Ctx&) const override { return true; }

private:
    bool reshapeTarget(const Ctx& c, Shape* os) {
        const Tensor& in = c.in(0);
        std::vector<int64_t> target;
        bool fromTensor = false;
        if (c.hasIn(1)) {
            const Tensor& s = c.in(1);
            if (s.rank() == 1 && s.shape[0] > 0) {
                if (!constInts(c, s, target, "shape")) return false;
                fromTensor = true;
            } else if (s.rank() == 1 && s.shape[0] == 0) {
                fromTensor = true;  // reshape to a scalar
            }
        }
        if (!fromTensor) {
            if (const std::vector<int64_t>* ns = c.attrs().ints("new_shape"))
                target = *ns;
            else if (!c.hasIn(1))
                return c.fail("has neither a shape input nor a new shape option");
        }
        // ONNX form: a 0 keeps the input's dimension at that place.
        if (c.attrs().i("zero_copies") != 0) {
            for (size_t i = 0; i < target.size(); ++i) {
                if (target[i] != 0) continue;
                if ((int)i >= in.rank()) return c.fail("target dimension %zu copies a dimension the input lacks", i);
                target[i] = in.shape[i];
            }
        }
        if (target.size() > (size_t)kMaxRank) return c.fail("target rank %zu is above %d", target.size(), kMaxRank);
        int infer = -1;
        size_t known = 1;
        for (size_t i = 0; i < target.size(); ++i) {
            if (target[i] == -1) {
                if (infer >= 0) return c.fail("target shape has more than one -1");
                infer = (int)i;
            } else if (target[i] < 0 || target[i] > INT32_MAX || !mulOk(known, (size_t)target[i], &known)) {
                return c.fail("target dimension %lld is invalid", (long long)target[i]);
            }
        }
        os->assign(target.size(), 0);
        for (size_t i = 0; i < target.size(); ++i) (*os)[i] = (int)target[i];
        if (infer >= 0) {
            if (known == 0 || in.count() % known != 0)
                return c.fail("cannot infer a dimension of %s for %zu elements", shapeText(*os).c_str(), in.count());
            size_t v = in.count() / known;
            if (v > INT32_MAX) return c.fail("inferred dimension is too large");
            (*os)[infer] = (int)v;
        }
        return true;
    }

    Op code_;
};

}  // namespace

std::unique_ptr<Kernel> makeReshape(Op op) { return std::make_unique<ReshapeKernel>(op); }

}  // namespace vtgraph
