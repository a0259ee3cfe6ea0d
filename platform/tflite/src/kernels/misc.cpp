// MEAN, SUM and REDUCE_MAX; ARG_MAX and ARG_MIN; RESIZE_BILINEAR and
// RESIZE_NEAREST_NEIGHBOR; QUANTIZE and DEQUANTIZE.
#include "util.h"

namespace vtlite {

namespace {

// Input shape split into kept and reduced dimensions.
struct Reduction {
    // One flag per input dimension; a flag rather than a list, so an axis named twice is reduced
    // once.
    std::vector<bool> reduced;
    // Products of the kept and of the reduced dimensions. Both start at 1 so that an empty
    // product, such as reducing all dimensions, still means one element.
    size_t outCount = 1, redCount = 1;
};

// Turns the constant axes tensor into flags, element counts and the output shape. The counts are
// multiplied onto what *r already holds, so the caller has to pass a fresh Reduction.
bool reductionAxes(const Ctx& c, const Tensor& in, const Tensor& axesT, bool keepDims, Reduction* r, Shape* os) {
    std::vector<int64_t> axes;
    if (!constInts(c, axesT, axes, "axes")) return false;
    r->reduced.assign(in.rank(), false);
    for (int64_t a : axes) {
        // Negative axes count from the end: with rank 4, -1 is dimension 3.
        int64_t d = a < 0 ? a + in.rank() : a;
        if (d < 0 || d >= in.rank()) return c.fail("axis %lld is out of range", (long long)a);
        r->reduced[d] = true;
    }
    os->clear();
    for (int d = 0; d < in.rank(); ++d) {
        // For shape {2, 3, 4} and axis 1, redCount is 3, outCount is 8, and the output shape is
        // {2, 4}, or {2, 1, 4} with keepDims.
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
    std::vector<size_t> outStride(rank, 0);
    size_t acc = 1;
    // Reduced dimensions keep stride 0, so moving along them stays on the same output element.
    // Shape {2, 3, 4} with axis 1 gives strides {4, 0, 1}.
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
        // Advances the index like an odometer, last dimension first, and keeps o in step. With
        // strides {4, 0, 1}, after index {0, 0, 3} the step makes o 4, the dimension wraps and
        // takes 4 back, then dimension 1 advances by 0: input element 4 lands on output 0 again.
        for (int d = rank - 1; d >= 0; --d) {
            o += outStride[d];
            if (++idx[d] < in.shape[d]) break;
            o -= outStride[d] * (size_t)in.shape[d];
            idx[d] = 0;
        }
    }
}

// prepare works out the split into kept and reduced dimensions once and stores it in r_; eval only
// picks the element type, and run folds the input into one accumulator per output element.
class ReduceKernel : public Kernel {
public:
    explicit ReduceKernel(int code) : code_(code) {}

    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const fb::ReducerOptions* o;
        if (!getOptions(c, o)) return false;
        Shape os;
        // Start from fresh counts, since reductionAxes multiplies onto them and prepare may run
        // more than once.
        r_ = Reduction();
        if (!reductionAxes(c, in, c.in(1), o ? o->keep_dims() : false, &r_, &os)) return false;
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.type == kTfLiteFloat32 || in.type == kTfLiteInt32) {
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input") || !checkQuant8(c, out, "output")) return false;
        } else {
            return c.fail("type %s is not supported", typeName(in.type));
        }
        // A maximum over nothing has no value. MEAN and SUM are allowed through, as run gives them
        // a real value of 0.
        if (code_ == kOpReduceMax && r_.redCount == 0) return c.fail("maximum over no elements");
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        switch (in.type) {
            case kTfLiteFloat32: return run<float>(in, out);
            case kTfLiteInt32: return run<int32_t>(in, out);
            case kTfLiteUInt8: return run<uint8_t>(in, out);
            // int8 is the one type prepare accepts that has no case above.
            default: return run<int8_t>(in, out);
        }
    }

private:
    template <typename T>
    bool run(const Tensor& in, Tensor& out) {
        const T* p = in.data<T>();
        T* o = out.data<T>();
        const bool quant = isQuant8(in.type);
        if (code_ == kOpReduceMax) {
            // lowest() is the most negative value for float as well; min() would be the smallest
            // positive float and hide negative maxima.
            std::vector<T> acc(r_.outCount, std::numeric_limits<T>::lowest());
            forEachReduced(in, r_, [&](size_t i, size_t k) { acc[k] = std::max(acc[k], p[i]); });
            // With equal quantisation the raw maximum is already the answer. Otherwise it passes
            // through its real value: raw 10 at scale 0.5 and zero point 0 is 5.0, which at scale
            // 0.25 and zero point 3 becomes 23.
            if (quant && !(in.scale() == out.scale() && in.zeroPoint() == out.zeroPoint())) {
                for (size_t k = 0; k < r_.outCount; ++k) o[k] = requant<T>(((double)acc[k] - in.zeroPoint()) * in.scale(), out);
            } else {
                for (size_t k = 0; k < r_.outCount; ++k) o[k] = acc[k];
            }
            return true;
        }
        // Summing in double keeps 8-bit and int32 totals exact up to 2^53, far past the range of
        // the element type.
        std::vector<double> acc(r_.outCount, 0.0);
        forEachReduced(in, r_, [&](size_t i, size_t k) { acc[k] += (double)p[i]; });
        // The divisor is at least 1, so a mean over no elements is 0 rather than 0/0; SUM divides
        // by 1.
        const double n = code_ == kOpMean ? (double)std::max<size_t>(r_.redCount, 1) : 1.0;
        for (size_t k = 0; k < r_.outCount; ++k) {
            if (quant) {
                // Real value of the sum (or mean), rounded into the output's units.
                const double real = (acc[k] - (double)in.zeroPoint() * (double)r_.redCount) * in.scale() / n;
                // The zero point was added once per reduced element, so it is taken off redCount
                // times. The mean of raw {10, 20} at scale 0.5 and zero point 10 is (30 - 20) *
                // 0.5 / 2 = 2.5.
                o[k] = requant<T>(real, out);
            } else if (std::is_same<T, float>::value) {
                o[k] = (T)(acc[k] / n);
            } else {
                // Integer means drop the fraction towards zero: -3.5 becomes -3.
                o[k] = (T)(int64_t)(acc[k] / n);
            }
        }
        return true;
    }

    template <typename T>
    static T requant(double real, const Tensor& out) {
        // std::round takes halves away from zero, so 2.5 steps become 3.
        double q = std::round(real / out.scale()) + out.zeroPoint();
        // Only a NaN differs from itself. It is replaced by the zero point, because converting NaN
        // to an integer is undefined.
        if (!(q == q)) q = out.zeroPoint();
        // Clamping while still in double, infinities included, keeps the cast below within range.
        q = std::min<double>(std::max<double>(q, qmin(out.type)), qmax(out.type));
        return (T)(int32_t)q;
    }

    int code_;
    // Computed by prepare from the input shape; run sizes its accumulators from it.
    Reduction r_;
};

// ------------------------------------------------------------ ARG_MAX / ARG_MIN

class ArgKernel : public Kernel {
public:
    explicit ArgKernel(bool isMax) : max_(isMax) {}

    // The axis has to be a constant because the output shape depends on it.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        std::vector<int64_t> ax;
        if (!constInts(c, c.in(1), ax, "axis")) return false;
        if (ax.size() != 1) return c.fail("axis must hold one value");
        int64_t a = ax[0] < 0 ? ax[0] + in.rank() : ax[0];
        if (a < 0 || a >= in.rank()) return c.fail("axis %lld is out of range", (long long)ax[0]);
        axis_ = (int)a;
        // run starts with element 0 as the best, which exists only if the axis is not empty.
        if (in.shape[axis_] == 0) return c.fail("axis has no elements");
        if (in.type != kTfLiteFloat32 && in.type != kTfLiteInt32 && !isQuant8(in.type))
            return c.fail("type %s is not supported", typeName(in.type));
        if (out.type != kTfLiteInt32 && out.type != kTfLiteInt64)
            return c.fail("output type %s is not INT32 or INT64", typeName(out.type));
        // The searched dimension disappears from the output: {2, 3, 4} with axis 1 gives {2, 4}.
        Shape os = in.shape;
        os.erase(os.begin() + axis_);
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        switch (c.in(0).type) {
            case kTfLiteFloat32: run<float>(c); break;
            case kTfLiteInt32: run<int32_t>(c); break;
            case kTfLiteUInt8: run<uint8_t>(c); break;
            default: run<int8_t>(c); break;
        }
        return true;
    }

private:
    template <typename T>
    void run(Ctx& c) {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        // The shape is treated as outer x n x inner, where elements along the axis lie `inner`
        // apart. For {2, 3, 4} and axis 1, k = 1 and j = 2 compare elements 14, 18 and 22 and
        // write output 6.
        size_t outer = 1, inner = 1;
        for (int d = 0; d < axis_; ++d) outer *= (size_t)in.shape[d];
        for (int d = axis_ + 1; d < in.rank(); ++d) inner *= (size_t)in.shape[d];
        const size_t n = (size_t)in.shape[axis_];
        const T* p = in.data<T>();
        for (size_t k = 0; k < outer; ++k)
            for (size_t j = 0; j < inner; ++j) {
                const T* row = p + k * n * inner + j;
                size_t best = 0;
                for (size_t i = 1; i < n; ++i) {
                    const T v = row[i * inner], b = row[best * inner];
                    // The strict comparison keeps the first of equal values. Quantised input is
                    // compared by raw value, without converting it to real units.
                    if (max_ ? v > b : v < b) best = i;
                }
                if (out.type == kTfLiteInt32)
                    out.data<int32_t>()[k * inner + j] = (int32_t)best;
                else
                    out.data<int64_t>()[k * inner + j] = (int64_t)best;
            }
    }

    bool max_;
    // Already made non-negative by prepare, so run uses it directly as a dimension number.
    int axis_ = 0;
};

// ------------------------------------------------------------ RESIZE_BILINEAR / RESIZE_NEAREST_NEIGHBOR

class ResizeKernel : public Kernel {
public:
    explicit ResizeKernel(bool bilinear) : bilinear_(bilinear) {}

    // Reads the two coordinate flags, both false without an options table, and fixes the output
    // size, which must therefore be a constant holding height then width.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (bilinear_) {
            const fb::ResizeBilinearOptions* o;
            if (!getOptions(c, o)) return false;
            align_ = o && o->align_corners();
            half_ = o && o->half_pixel_centers();
        } else {
            const fb::ResizeNearestNeighborOptions* o;
            if (!getOptions(c, o)) return false;
            align_ = o && o->align_corners();
            half_ = o && o->half_pixel_centers();
        }
        if (align_ && half_) return c.fail("align_corners and half_pixel_centers cannot both be set");
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        std::vector<int64_t> size;
        if (!constInts(c, c.in(1), size, "size")) return false;
        if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > (1 << 20) || size[1] > (1 << 20))
            return c.fail("size must hold two positive values");
        // Positions are clamped to size - 1, which needs at least one row and one column. Batch or
        // channel counts of zero are allowed and simply copy nothing.
        if (in.shape[1] < 1 || in.shape[2] < 1) return c.fail("input is empty");
        if (!c.checkType(out, in.type, "output")) return false;
        // Nearest-neighbour moves whole elements as bytes, so only the interpolating mode limits
        // the type.
        if (bilinear_ && in.type != kTfLiteFloat32) return c.fail("type %s is not supported", typeName(in.type));
        return c.setShape(out, {in.shape[0], (int)size[0], (int)size[1], in.shape[3]});
    }

    // Binds the bilinear case to XNNPACK and otherwise leaves the work to the loops in eval, which
    // give the answer for every accepted input.
    bool setup(Ctx& c) override {
        xnn_ = false;
        if (!bilinear_ || !c.useXnn()) return true;
        const Tensor& in = c.in(0);
        const Tensor& out = c.out(0);
        const size_t ch = (size_t)in.shape[3];
        if (ch == 0 || in.shape[0] == 0) return true;
        // Without flags XNNPACK samples at half-pixel centres, so the plain convention, with
        // neither option set, has to be requested through the legacy flag.
        uint32_t flags = align_ ? XNN_FLAG_ALIGN_CORNERS : (half_ ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE);
        if (!op_ && xnn_create_resize_bilinear2d_nhwc_f32(ch, ch, ch, flags, &op_.op) != xnn_status_success) op_.reset();
        if (op_ && xnn_setup_resize_bilinear2d_nhwc_f32(op_.op, in.shape[0], in.shape[1], in.shape[2], out.shape[1],
                                                        out.shape[2], in.data<float>(), c.out(0).data<float>(),
                                                        c.pool()) == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const int N = in.shape[0], H = in.shape[1], W = in.shape[2], C = in.shape[3];
        const int OH = out.shape[1], OW = out.shape[2];
        const float sy = scaleOf(H, OH), sx = scaleOf(W, OW);
        if (bilinear_) {
            const float* p = in.data<float>();
            float* o = out.data<float>();
            for (int n = 0; n < N; ++n)
                for (int y = 0; y < OH; ++y) {
                    float fy;
                    int y0, y1;
                    // The row position is the same for a whole output line, so it is worked out
                    // once outside the x loop.
                    source(y, sy, H, &fy, &y0, &y1);
                    for (int x = 0; x < OW; ++x) {
                        float fx;
                        int x0, x1;
                        source(x, sx, W, &fx, &x0, &x1);
                        // At an edge the position can lie outside the image and the fraction
                        // outside 0..1, but both taps are then the same pixel, and since the
                        // weights add up to 1 the result is that pixel.
                        const float dy = fy - (float)y0, dx = fx - (float)x0;
                        // The first factor is widened to size_t, so the whole index is computed in
                        // that width and not in int.
                        const float* tl = p + (((size_t)n * H + y0) * W + x0) * C;
                        const float* tr = p + (((size_t)n * H + y0) * W + x1) * C;
                        const float* bl = p + (((size_t)n * H + y1) * W + x0) * C;
                        const float* br = p + (((size_t)n * H + y1) * W + x1) * C;
                        float* d = o + (((size_t)n * OH + y) * OW + x) * C;
                        for (int k = 0; k < C; ++k)
                            d[k] = tl[k] * (1 - dy) * (1 - dx) + bl[k] * dy * (1 - dx) + tr[k] * (1 - dy) * dx +
                                   br[k] * dy * dx;
                    }
                }
            return true;
        }
        const size_t es = typeSize(in.type);
        const uint8_t* p = in.data<uint8_t>();
        uint8_t* o = out.data<uint8_t>();
        const float offset = half_ ? 0.5f : 0.0f;
        // Without align_ the position is rounded down. Shrinking 4 pixels to 2 has scale 2 and
        // picks pixels 0 and 2, or 1 and 3 with the half-pixel offset. The clamps keep the result
        // a valid index.
        auto nearest = [&](int v, float scale, int size) {
            float f = ((float)v + offset) * scale;
            int r = align_ ? (int)roundAway(f) : (int)std::floor(f);
            r = std::min(r, size - 1);
            return std::max(r, 0);
        };
        for (int n = 0; n < N; ++n)
            for (int y = 0; y < OH; ++y) {
                const int iy = nearest(y, sy, H);
                for (int x = 0; x < OW; ++x) {
                    const int ix = nearest(x, sx, W);
                    // One output pixel is C consecutive elements, copied together whatever their
                    // type.
                    std::memcpy(o + (((size_t)n * OH + y) * OW + x) * C * es, p + (((size_t)n * H + iy) * W + ix) * C * es,
                                (size_t)C * es);
                }
            }
        return true;
    }

private:
    float scaleOf(int in, int out) const {
        // Maps the last output pixel onto the last input pixel: 4 to 7 gives 3/6 = 0.5, and 6 *
        // 0.5 = 3. A single output pixel would divide by zero, so it uses the plain ratio.
        if (align_ && out > 1) return (float)(in - 1) / (float)(out - 1);
        return (float)in / (float)out;
    }

    // Finds the real input position of output v and the two pixels around it. With half-pixel
    // centres, size 2 and scale 0.5, v = 0 gives -0.25 and both taps are 0; v = 3 gives 1.25 and
    // both are 1.
    void source(int v, float scale, int size, float* f, int* lo, int* hi) const {
        *f = half_ ? ((float)v + 0.5f) * scale - 0.5f : (float)v * scale;
        *lo = std::max((int)std::floor(*f), 0);
        *hi = std::min((int)std::ceil(*f), size - 1);
        // Keeps both taps inside 0..size-1 even if rounding moves *f, because eval indexes with
        // them unchecked.
        if (*lo > size - 1) *lo = size - 1;
        if (*hi < 0) *hi = 0;
    }

    bool bilinear_;
    bool align_ = false, half_ = false;
    bool xnn_ = false;
    XnnOp op_;
};

// ------------------------------------------------------------ QUANTIZE / DEQUANTIZE

class QuantizeKernel : public Kernel {
public:
    // Decides between the two paths of eval: float input is converted element by element, while
    // 8-bit input is mapped through a table built here.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!checkQuant8(c, out, "output")) return false;
        if (in.type == kTfLiteFloat32) {
            fromFloat_ = true;
        } else if (isQuant8(in.type)) {
            if (!checkQuant8(c, in, "input")) return false;
            fromFloat_ = false;
            buildRequantTable(in, out);
        } else {
            return c.fail("input type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t n = in.count();
        uint8_t* o = out.data<uint8_t>();
        if (!fromFloat_) {
            // Both 8-bit types are handled as raw bytes, since table_ is indexed by the input's
            // bit pattern and holds the output's.
            const uint8_t* p = in.data<uint8_t>();
            for (size_t i = 0; i < n; ++i) o[i] = table_[p[i]];
            return true;
        }
        const float* p = in.data<float>();
        const float scale = out.scale();
        const int32_t zp = out.zeroPoint(), lo = qmin(out.type), hi = qmax(out.type);
        for (size_t i = 0; i < n; ++i) {
            // The value 1.0 at scale 0.5 and zero point 128 becomes 2 + 128 = 130. For int8 output
            // the cast stores a negative result as its bit pattern, which the output buffer
            // shares.
            o[i] = (uint8_t)clampI(saturateToInt(roundAway(p[i] / scale)) + zp, lo, hi);
        }
        return true;
    }

private:
    // Same-type requantisation with a scale ratio in [2^-8, 2^7] uses a
    // multiplier with 8 fraction bits, rounding half up:
    //   out = ((in - zp_in) * round(256 * ratio) + 128) >> 8, + zp_out
    // which is what the reference runtime's accelerated path computes.
    // Other conversions use the Q31 multiplier and shift.
    void buildRequantTable(const Tensor& in, const Tensor& out) {
        const int32_t lo = qmin(out.type), hi = qmax(out.type);
        const float ratio = in.scale() / out.scale();
        // The upper limit also bounds the product: m is at most 32768 and a difference of 8-bit
        // values at most 255, so d * m + 128 fits in int32_t.
        const bool q8 = in.type == out.type && ratio >= 0x1.0p-8f && ratio <= 0x1.0p+7f;
        int32_t m = 0;
        int sh = 0;
        if (q8)
            m = (int32_t)std::lrint(256.0f * ratio);
        else
            quantizeMultiplier((double)in.scale() / (double)out.scale(), &m, &sh);
        for (int raw = 0; raw < 256; ++raw) {
            const int32_t q = in.type == kTfLiteInt8 ? (int32_t)(int8_t)(uint8_t)raw : raw;
            const int32_t d = q - in.zeroPoint();
            // In the short form a ratio of 2 gives m = 512, and d = 3 gives (1536 + 128) >> 8 = 6.
            // Halves go up on both sides of zero: with m = 128, d = 1 gives 1 and d = -1 gives 0.
            int32_t v;
            if (q8)
                v = ((d * m + 128) >> 8) + out.zeroPoint();
            else
                v = addZeroPoint(multiplyByQuantizedMultiplier(d, m, sh), out.zeroPoint());
            table_[raw] = (uint8_t)clampI(v, lo, hi);
        }
    }

    bool fromFloat_ = true;
    // Filled and read only when fromFloat_ is false.
    uint8_t table_[256] = {};
};

// Widens half floats directly, or maps 8-bit values to real ones with either one scale for the
// tensor or one per channel.
class DequantizeKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, kTfLiteFloat32, "output")) return false;
        if (in.type == kTfLiteFloat16) {
        } else if (isQuant8(in.type)) {
            if (!in.quant.present()) return c.fail("input is not quantised");
            // Per-channel tensors carry several zero points, and each has to be representable in
            // the input type.
            for (size_t k = 0; k < in.quant.zeroPoint.size(); ++k) {
                const int32_t z = in.quant.zeroPoint[k];
                if (z < qmin(in.type) || z > qmax(in.type)) return c.fail("zero point %d is outside the input type", z);
            }
        } else {
            return c.fail("input type %s is not supported", typeName(in.type));
        }
        return c.setShape(out, in.shape);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        float* o = c.out(0).data<float>();
        const size_t n = in.count();
        if (in.type == kTfLiteFloat16) {
            const uint16_t* p = in.data<uint16_t>();
            for (size_t i = 0; i < n; ++i) o[i] = halfToFloat(p[i]);
            return true;
        }
        // Per-channel scales repeat every `inner` elements along their axis.
        const size_t channels = in.quant.scale.size();
        // For shape {8, 3, 3, 16} with axis 0, inner is 3 * 3 * 16 = 144, so element 150 belongs
        // to channel 1. With a single scale the axis is not consulted.
        size_t inner = 1;
        if (channels > 1)
            for (int d = in.quant.axis + 1; d < in.rank(); ++d) inner *= (size_t)in.shape[d];
        for (size_t i = 0; i < n; ++i) {
            // The remainder matters when the axis is not the first dimension: in shape {2, 4} with
            // axis 1, element 5 is channel 5 % 4 = 1.
            const size_t ch = channels > 1 ? (i / inner) % channels : 0;
            const int32_t q = in.type == kTfLiteUInt8 ? (int32_t)in.data<uint8_t>()[i] : (int32_t)in.data<int8_t>()[i];
            o[i] = (float)(q - in.quant.zeroPoint[ch]) * in.quant.scale[ch];
        }
        return true;
    }
};

}  // namespace

// run treats a code other than REDUCE_MAX and MEAN as a sum.
std::unique_ptr<Kernel> makeReduce(int code) { return std::make_unique<ReduceKernel>(code); }
// A code other than ARG_MAX selects the minimum.
std::unique_ptr<Kernel> makeArgMinMax(int code) { return std::make_unique<ArgKernel>(code == kOpArgMax); }
// A code other than RESIZE_BILINEAR selects nearest-neighbour, which also decides the options
// table prepare reads.
std::unique_ptr<Kernel> makeResize(int code) { return std::make_unique<ResizeKernel>(code == kOpResizeBilinear); }
std::unique_ptr<Kernel> makeQuantize() { return std::make_unique<QuantizeKernel>(); }
std::unique_ptr<Kernel> makeDequantize() { return std::make_unique<DequantizeKernel>(); }

}  // namespace vtlite
