// MEAN, SUM and REDUCE_MAX over constant axes, with or without the reduced
// dimensions kept. Float and int32 sums in double precision; quantised
// inputs are reduced on real values and rounded into the output's units.
#include "util.h"

namespace vtgraph {

namespace {

// Input shape split into kept and reduced dimensions.
struct Reduction {
    // One flag per input dimension, true where it is reduced.
    std::vector<bool> reduced;
    // Products of the kept and of the reduced sizes. Both start at 1, the right value when no
    // dimension falls in the group.
    size_t outCount = 1, redCount = 1;
};

// Fills r and the output shape from the axis list. The counts in r are multiplied up from what
// they hold, so the caller must pass a fresh Reduction.
bool reductionAxes(const Ctx& c, const Tensor& in, const Tensor& axesT, bool keepDims, Reduction* r, Shape* os) {
    std::vector<int64_t> axes;
    if (!constInts(c, axesT, axes, "axes")) return false;
    r->reduced.assign(in.rank(), false);
    for (int64_t a : axes) {
        // Negative axes count from the end: -1 with rank 4 is 3. Naming an axis twice only sets
        // its flag again, and an empty list reduces nothing.
        int64_t d = a < 0 ? a + in.rank() : a;
        if (d < 0 || d >= in.rank()) return c.fail("axis %lld is out of range", (long long)a);
        r->reduced[d] = true;
    }
    os->clear();
    for (int d = 0; d < in.rank(); ++d) {
        if (r->reduced[d]) {
            r->redCount *= (size_t)in.shape[d];
            if (keepDims) os->push_back(1);
        } else {
            r->outCount *= (size_t)in.shape[d];
            os->push_back(in.shape[d]);
        }
    }
    return true;
}

// Output position of every input element of a reduction, in input order.
template <typename F>
void forEachReduced(const Tensor& in, const Reduction& r, F&& fn) {
    const int rank = in.rank();
    // Reduced dimensions keep stride 0, so moving along them stays on the same output element.
    std::vector<size_t> outStride(rank, 0);
    size_t acc = 1;
    for (int d = rank - 1; d >= 0; --d) {
        if (!r.reduced[d]) {
            outStride[d] = acc;
            acc *= (size_t)in.shape[d];
        }
    }
    std::vector<int> idx(rank, 0);
    const size_t n = in.count();
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        fn(i, o);
        // Advances the index like an odometer, last dimension first, and updates o without
        // recomputing it. For shape [2,3] reduced over axis 0 the strides are 0 and 1, so o runs
        // 0, 1, 2; the wrap then takes 3 off again, and the second row also gives 0, 1, 2.
        for (int d = rank - 1; d >= 0; --d) {
            o += outStride[d];
            if (++idx[d] < in.shape[d]) break;
            o -= outStride[d] * (size_t)in.shape[d];
            idx[d] = 0;
        }
    }
}

class ReduceKernel : public Kernel {
public:
    explicit ReduceKernel(Op code) : code_(code) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        Shape os;
        // Starts from counts of 1 again, so a repeated prepare does not multiply onto the old
        // ones.
        r_ = Reduction();
        if (!reductionAxes(c, in, c.in(1), c.attrs().i("keep_dims") != 0, &r_, &os)) return false;
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.type == kFloat32 || in.type == kInt32) {
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        // A maximum has no neutral result to report, while a sum or mean over nothing gives zero
        // in run.
        if (code_ == Op::kReduceMax && r_.redCount == 0) return c.fail("maximum over no elements");
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        switch (in.type) {
            case kFloat32: return run<float>(in, out);
            case kInt32: return run<int32_t>(in, out);
            case kUInt8: return run<uint8_t>(in, out);
            default: return run<int8_t>(in, out);
        }
    }

private:
    template <typename T>
    bool run(const Tensor& in, Tensor& out) {
        const T* p = in.data<T>();
        T* o = out.data<T>();
        const bool quant = isQuant8(in.type);
        if (code_ == Op::kReduceMax) {
            // lowest() is needed because min() is the smallest positive value for float, which
            // would hide negative maxima.
            std::vector<T> acc(r_.outCount, std::numeric_limits<T>::lowest());
            forEachReduced(in, r_, [&](size_t i, size_t k) { acc[k] = std::max(acc[k], p[i]); });
            // The maximum is found on the stored codes, and only the result is converted, if the
            // output's units differ.
            if (quant && !(in.scale() == out.scale() && in.zeroPoint() == out.zeroPoint())) {
                for (size_t k = 0; k < r_.outCount; ++k) o[k] = requant<T>(((double)acc[k] - in.zeroPoint()) * in.scale(), out);
            } else {
                for (size_t k = 0; k < r_.outCount; ++k) o[k] = acc[k];
            }
            return true;
        }
        std::vector<double> acc(r_.outCount, 0.0);
        forEachReduced(in, r_, [&](size_t i, size_t k) { acc[k] += (double)p[i]; });
        // The lower bound of 1 turns the mean over an empty dimension into 0 rather than 0 / 0.
        const double n = code_ == Op::kMean ? (double)std::max<size_t>(r_.redCount, 1) : 1.0;
        for (size_t k = 0; k < r_.outCount; ++k) {
            // Each summed code carries the zero point once, so it is taken off redCount times.
            // Codes 10 and 20 with zero point 5 and scale 0.5 give (30 - 10) * 0.5 / 2 = 5 as the
            // mean.
            if (quant) {
                // Real value of the sum (or mean), rounded into the output's units.
                const double real = (acc[k] - (double)in.zeroPoint() * (double)r_.redCount) * in.scale() / n;
                o[k] = requant<T>(real, out);
            } else if (std::is_same<T, float>::value) {
                o[k] = (T)(acc[k] / n);
            } else {
                // The cast drops the fraction, so an int32 mean of -3.5 becomes -3.
                o[k] = (T)(int64_t)(acc[k] / n);
            }
        }
        return true;
    }

    // Converts a real value to a code of the output, rounding half away from zero before the zero
    // point is added. NaN becomes the zero point, and the clamp comes before the cast because
    // converting an out-of-range double to an integer is undefined.
    template <typename T>
    static T requant(double real, const Tensor& out) {
        double q = std::round(real / out.scale()) + out.zeroPoint();
        if (!(q == q)) q = out.zeroPoint();
        q = std::min<double>(std::max<double>(q, qmin(out.type)), qmax(out.type));
        return (T)(int32_t)q;
    }

    Op code_;
    Reduction r_;
};

}  // namespace

std::unique_ptr<Kernel> makeReduce(Op op) { return std::make_unique<ReduceKernel>(op); }

}  // namespace vtgraph
