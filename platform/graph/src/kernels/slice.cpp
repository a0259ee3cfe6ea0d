// SLICE (begin and size, or ONNX's starts, ends, axes and steps) and
// STRIDED_SLICE (begin, end and strides with begin, end and shrink masks),
// on any element type by bytes.
#include "view.h"

namespace vtgraph {

namespace {

class SliceKernel : public Kernel {
public:
    bool readsInputsWhenRun() const override { return true; }
    explicit SliceKernel(Op code) : code_(code) {}

    bool prepare(Ctx& c) override {
        onnx_ = code_ == Op::kSlice && c.attrs().i("onnx") != 0;
        if (onnx_) {
            if (!c.checkIO(3, 5, 1)) return false;
        } else if (!c.checkIO(code_ == Op::kSlice ? 3 : 4, code_ == Op::kSlice ? 3 : 4, 1)) {
            return false;
        }
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        const std::vector<int64_t> st = stridesOf(in.shape);
        view_ = View();
        Shape os;
        if (onnx_) {
            if (!onnxSlice(c, st)) return false;
            os = view_.dims;
        } else if (code_ == Op::kSlice) {
            std::vector<int64_t> begin, size;
            if (!constInts(c, c.in(1), begin, "begin") || !constInts(c, c.in(2), size, "size")) return false;
            if ((int)begin.size() != in.rank() || (int)size.size() != in.rank())
                return c.fail("begin and size must have %d entries", in.rank());
            for (int d = 0; d < in.rank(); ++d) {
                int64_t b = begin[d], s = size[d];
                if (b < 0 || b > in.shape[d]) return c.fail("begin %lld is out of range in dimension %d", (long long)b, d);
                if (s == -1) s = in.shape[d] - b;
                if (s < 0 || b + s > in.shape[d]) return c.fail("size %lld is out of range in dimension %d", (long long)size[d], d);
                view_.base += b * st[d];
                view_.dims.push_back((int)s);
                view_.stride.push_back(st[d]);
            }
            os = view_.dims;
        } else {
            const Attrs& a = c.attrs();
            const int beginMask = (int)a.i("begin_mask"), endMask = (int)a.i("end_mask");
            const int shrinkMask = (int)a.i("shrink_axis_mask");
            if (a.i("ellipsis_mask") != 0 || a.i("new_axis_mask") != 0)
                return c.fail("ellipsis and new-axis masks are not supported");
            std::vector<int64_t> begin, end, strides;
            if (!constInts(c, c.in(1), begin, "begin") || !constInts(c, c.in(2), end, "end") ||
                !constInts(c, c.in(3), strides, "strides"))
                return false;
            const int n = (int)begin.size();
            if (n > in.rank() || (int)end.size() != n || (int)strides.size() != n)
                return c.fail("begin, end and strides must have the same length, at most the rank");
            for (int d = 0; d < in.rank(); ++d) {
                const int64_t dim = in.shape[d];
                int64_t s = d < n ? strides[d] : 1;
                if (s == 0) return c.fail("stride of dimension %d is zero", d);
                if (s > INT32_MAX || s < -INT32_MAX) return c.fail("stride is too large");
                int64_t b, e;
                const bool shrink = d < n && ((shrinkMask >> d) & 1);
                if (d >= n || ((beginMask >> d) & 1)) {
                    b = s > 0 ? 0 : dim - 1;
                } else {
                    b = begin[d] < 0 ? begin[d] + dim : begin[d];
                    b = s > 0 ? std::min(std::max<int64_t>(b, 0), dim) : std::min(std::max<int64_t>(b, -1), dim - 1);
                }
                if (shrink) {
                    b = begin[d] < 0 ? begin[d] + dim : begin[d];
                    if (b < 0 || b >= dim) return c.fail("shrunk index %lld is out of range", (long long)begin[d]);
                    e = b + 1;
                    s = 1;
                } else if (d >= n || ((endMask >> d) & 1)) {
                    e = s > 0 ? dim : -1;
                } else {
                    e = end[d] < 0 ? end[d] + dim : end[d];
                    e = s > 0 ? std::min(std::max<int64_t>(e, 0), dim) : std::min(std::max<int64_t>(e, -1), dim - 1);
                }
                int64_t count = s > 0 ? (e - b + s - 1) / s : (b - e + (-s) - 1) / (-s);
                if (count < 0) count = 0;
                if (count > 0) view_.base += b * st[d];
                view_.dims.push_back((int)count);
                view_.stride.push_back(s * st[d]);
                if (!shrink) os.push_back((int)count);
            }
        }
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        view_.copy(c.in(0).data<uint8_t>(), c.out(0).data<uint8_t>(), typeSize(c.in(0).type), c.pool());
        return true;
    }

private:
    // Starts, ends, optional axes and steps as ONNX gives them: negative
    // values count from the end, and out-of-range values are clamped.
    bool onnxSlice(const Ctx& c, const std::vector<int64_t>& st) {
        const Tensor& in = c.in(0);
        std::vector<int64_t> starts, ends, axes, steps;
        if (!constInts(c, c.in(1), starts, "starts") || !constInts(c, c.in(2), ends, "ends")) return false;
        if (c.hasIn(3) && !constInts(c, c.in(3), axes, "axes")) return false;
        if (c.hasIn(4) && !constInts(c, c.in(4), steps, "steps")) return false;
        const size_t n = starts.size();
        if (ends.size() != n || (!axes.empty() && axes.size() != n) || (!steps.empty() && steps.size() != n))
            return c.fail("starts, ends, axes and steps differ in length");
        std::vector<int64_t> b(in.rank(), 0), e(in.shape.begin(), in.shape.end()), s(in.rank(), 1);
        std::vector<bool> seen(in.rank(), false);
        for (size_t k = 0; k < n; ++k) {
            int64_t ax = axes.empty() ? (int64_t)k : axes[k];
            if (ax < 0) ax += in.rank();
            if (ax < 0 || ax >= in.rank() || seen[ax]) return c.fail("axis %lld is out of range or repeated", (long long)ax);
            seen[ax] = true;
            const int64_t dim = in.shape[ax];
            const int64_t step = steps.empty() ? 1 : steps[k];
            if (step == 0 || step > INT32_MAX || step < -INT32_MAX) return c.fail("step %lld is invalid", (long long)step);
            int64_t lo = starts[k], hi = ends[k];
            if (lo < 0) lo = lo < -dim ? -dim - 1 : lo + dim;
            if (hi < 0) hi = hi < -dim ? -dim - 1 : hi + dim;
            if (step > 0) {
                lo = std::min(std::max<int64_t>(lo, 0), dim);
                hi = std::min(std::max<int64_t>(hi, 0), dim);
            } else {
                lo = std::min(std::max<int64_t>(lo, -1), dim - 1);
                hi = std::min(std::max<int64_t>(hi, -1), dim - 1);
            }
            b[ax] = lo;
            e[ax] = hi;
            s[ax] = step;
        }
        for (int d = 0; d < in.rank(); ++d) {
            int64_t count = s[d] > 0 ? (e[d] - b[d] + s[d] - 1) / s[d] : (b[d] - e[d] + (-s[d]) - 1) / (-s[d]);
            if (count < 0) count = 0;
            if (count > 0) view_.base += b[d] * st[d];
            view_.dims.push_back((int)count);
            view_.stride.push_back(s[d] * st[d]);
        }
        return true;
    }

    Op code_;
    bool onnx_ = false;
    View view_;
};

}  // namespace

std::unique_ptr<Kernel> makeSlice(Op op) { return std::make_unique<SliceKernel>(op); }

}  // namespace vtgraph
