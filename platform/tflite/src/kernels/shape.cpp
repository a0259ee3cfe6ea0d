// Operators that move elements without arithmetic: RESHAPE, SQUEEZE,
// EXPAND_DIMS, SHAPE, CONCATENATION, PACK, UNPACK, SPLIT, TRANSPOSE, SLICE,
// STRIDED_SLICE, PAD, PADV2, SPACE_TO_BATCH_ND, BATCH_TO_SPACE_ND,
// DEPTH_TO_SPACE, SPACE_TO_DEPTH and GATHER. They work on any element type
// by bytes; quantised CONCATENATION requantises inputs whose scale or zero
// point differ from the output's.
#include "util.h"

namespace vtlite {

namespace {

// out[i] = in[base + sum(idx_k * stride_k)] over a rank-6 index space.
void stridedCopy(const uint8_t* in, int64_t base, const int64_t* stride, const size_t* dims, uint8_t* out, size_t es) {
    // o counts output elements, not bytes. The output is written densely in index order, whatever
    // order the strides read the input in.
    size_t o = 0;
    // With a last stride of 1 the innermost run is adjacent in the input, so one memcpy replaces a
    // copy per element.
    const bool contiguous = stride[5] == 1;
    for (size_t i0 = 0; i0 < dims[0]; ++i0)
        for (size_t i1 = 0; i1 < dims[1]; ++i1)
            for (size_t i2 = 0; i2 < dims[2]; ++i2)
                for (size_t i3 = 0; i3 < dims[3]; ++i3)
                    for (size_t i4 = 0; i4 < dims[4]; ++i4) {
                        // Offsets are signed because a reversed STRIDED_SLICE has negative strides
                        // and walks back from base.
                        int64_t p = base + (int64_t)i0 * stride[0] + (int64_t)i1 * stride[1] + (int64_t)i2 * stride[2] +
                                    (int64_t)i3 * stride[3] + (int64_t)i4 * stride[4];
                        if (contiguous) {
                            std::memcpy(out + o * es, in + p * (int64_t)es, dims[5] * es);
                            o += dims[5];
                        } else {
                            for (size_t i5 = 0; i5 < dims[5]; ++i5, ++o)
                                std::memcpy(out + o * es, in + (p + (int64_t)i5 * stride[5]) * (int64_t)es, es);
                        }
                    }
}

// Element strides of a row-major shape.
std::vector<int64_t> stridesOf(const Shape& s) {
    // Built from the last dimension backwards: shape [2,3,4] gives strides [12,4,1]. A zero
    // dimension makes the strides of all dimensions before it zero, so callers must not divide by
    // them for an empty tensor.
    std::vector<int64_t> st(s.size());
    int64_t acc = 1;
    for (int i = (int)s.size() - 1; i >= 0; --i) {
        st[i] = acc;
        acc *= s[i];
    }
    return st;
}

// A view of `in` (start, per-dimension step and count), copied to `out`.
struct View {
    // Position of the first element to read, in elements; stridedCopy multiplies by the element
    // size.
    int64_t base = 0;
    // Input step for each output dimension, in elements. It has one entry per entry of dims and
    // may be negative.
    std::vector<int64_t> stride;
    Shape dims;
    // Pads the view with leading dimensions of size 1 and stride 0 up to the fixed rank
    // stridedCopy expects. A [3,2] view becomes [1,1,1,1,3,2] at rank 6. The rank must not exceed
    // kMaxRank, and kMaxRank must agree with the six loops of stridedCopy.
    void copy(const uint8_t* in, uint8_t* out, size_t es) const {
        int64_t st[kMaxRank];
        size_t d[kMaxRank];
        const int pad = kMaxRank - (int)dims.size();
        for (int i = 0; i < kMaxRank; ++i) {
            st[i] = i < pad ? 0 : stride[i - pad];
            d[i] = i < pad ? 1 : (size_t)dims[i - pad];
        }
        // An empty view touches neither buffer. Its base may lie past the input's last element,
        // for example when a SLICE begins at the end of a dimension.
        for (int i = 0; i < kMaxRank; ++i)
            if (d[i] == 0) return;
        stridedCopy(in, base, st, d, out, es);
    }
};

// Only shifts negative axes: -1 at rank 4 becomes 3, but -5 becomes -1 and 7 stays 7. Callers
// therefore check the range afterwards.
int normAxis(int axis, int rank) { return axis < 0 ? axis + rank : axis; }

// The scales are compared exactly, so even a tiny difference counts as a different quantisation
// and sends the data through requantisation.
bool sameQuant(const Tensor& a, const Tensor& b) {
    return a.scale() == b.scale() && a.zeroPoint() == b.zeroPoint();
}

// ------------------------------------------------------------ RESHAPE family

class ReshapeKernel : public Kernel {
public:
    // The code must be RESHAPE, SQUEEZE or EXPAND_DIMS; prepare handles whatever is not one of the
    // first two as EXPAND_DIMS.
    explicit ReshapeKernel(int code) : code_(code) {}

    // Each branch only works out the target shape os. The shared end of the method then checks the
    // element count and sets the output shape, so eval can be a plain byte copy for all three
    // operators.
    bool prepare(Ctx& c) override {
        // RESHAPE accepts one or two inputs because its target may come from the options instead
        // of a tensor. EXPAND_DIMS needs its axis input, and SQUEEZE reads its axes from the
        // options.
        const int maxIn = code_ == kOpSqueeze ? 1 : 2;
        if (!c.checkIO(code_ == kOpExpandDims ? 2 : 1, maxIn, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        Shape os;
        if (code_ == kOpReshape) {
            if (!reshapeTarget(c, &os)) return false;
        } else if (code_ == kOpSqueeze) {
            const fb::SqueezeOptions* o;
            if (!getOptions(c, o)) return false;
            // Axes are marked first and removed later, so that each listed axis refers to the
            // original numbering and a repeated axis does no harm. Shape [1,3,1] with axes 0 and
            // -1 becomes [3].
            std::vector<bool> drop(in.rank(), false);
            if (o && o->squeeze_dims() && o->squeeze_dims()->size() > 0) {
                for (int32_t d : *o->squeeze_dims()) {
                    int a = normAxis(d, in.rank());
                    if (a < 0 || a >= in.rank()) return c.fail("squeeze axis %d is out of range", d);
                    if (in.shape[a] != 1) return c.fail("dimension %d has size %d, not 1", a, in.shape[a]);
                    drop[a] = true;
                }
            } else {
                // Without listed axes, every dimension of size 1 is dropped.
                for (int i = 0; i < in.rank(); ++i) drop[i] = in.shape[i] == 1;
            }
            for (int i = 0; i < in.rank(); ++i)
                if (!drop[i]) os.push_back(in.shape[i]);
        } else {  // EXPAND_DIMS
            std::vector<int64_t> ax;
            if (!constInts(c, c.in(1), ax, "axis")) return false;
            if (ax.size() != 1) return c.fail("axis must hold one value");
            // Negative axes count from the output rank, which is one larger than the input rank.
            // For a rank 3 input, -1 becomes 3 and appends the new dimension at the end; hence a
            // equal to the rank is valid below.
            int64_t a = ax[0] < 0 ? ax[0] + in.rank() + 1 : ax[0];
            if (a < 0 || a > in.rank()) return c.fail("axis %lld is out of range", (long long)ax[0]);
            os = in.shape;
            os.insert(os.begin() + a, 1);
        }
        // eval copies in.bytes bytes into the output, so a target with another element count must
        // be refused here.
        size_t n;
        if (!elementCount(os, &n) || n != in.count())
            return c.fail("cannot reshape %s into %s", shapeText(in.shape).c_str(), shapeText(os).c_str());
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        // Input and output may share one buffer, as aliasesInput allows. The copy is then skipped,
        // since memcpy must not be given overlapping ranges.
        if (out.data<void>() != in.data<void>() && in.bytes) std::memcpy(out.data<void>(), in.data<void>(), in.bytes);
        return true;
    }

    // Holds because the bytes keep their order and only the shape changes.
    bool aliasesInput() const override { return true; }

private:
    // Finds the target in the shape tensor or, failing that, in the options, then validates it and
    // fills in a single -1. Passing the final element count is left to prepare.
    bool reshapeTarget(const Ctx& c, Shape* os) {
        const Tensor& in = c.in(0);
        std::vector<int64_t> target;
        bool fromTensor = false;
        if (c.hasIn(1)) {
            const Tensor& s = c.in(1);
            // Only a one-dimensional tensor is taken as a target. A shape input of another rank
            // falls through to the options, and if those hold no new shape the target stays empty,
            // which means a scalar.
            if (s.rank() == 1 && s.shape[0] > 0) {
                if (!constInts(c, s, target, "shape")) return false;
                fromTensor = true;
            } else if (s.rank() == 1 && s.shape[0] == 0) {
                fromTensor = true;  // reshape to a scalar
            }
        }
        // An empty shape tensor has already set fromTensor, so that an intended scalar is not
        // replaced by the shape in the options.
        if (!fromTensor) {
            const fb::ReshapeOptions* o;
            if (!getOptions(c, o)) return false;
            if (o && o->new_shape())
                for (int32_t d : *o->new_shape()) target.push_back(d);
            else if (!c.hasIn(1))
                return c.fail("has neither a shape input nor a new shape option");
        }
        // Views and stridedCopy work with at most kMaxRank dimensions, so larger ranks are stopped
        // here.
        if (target.size() > (size_t)kMaxRank) return c.fail("target rank %zu is above %d", target.size(), kMaxRank);
        int infer = -1;
        // Product of the dimensions given explicitly; a -1 is left out so that it can be solved
        // for below.
        size_t known = 1;
        for (size_t i = 0; i < target.size(); ++i) {
            if (target[i] == -1) {
                if (infer >= 0) return c.fail("target shape has more than one -1");
                // mulOk guards the running product, so an overflowing target fails instead of
                // wrapping to a count that happens to match. A 0 is taken literally and makes the
                // product 0.
                infer = (int)i;
            } else if (target[i] < 0 || target[i] > INT32_MAX || !mulOk(known, (size_t)target[i], &known)) {
                return c.fail("target dimension %lld is invalid", (long long)target[i]);
            }
        }
        os->assign(target.size(), 0);
        for (size_t i = 0; i < target.size(); ++i) (*os)[i] = (int)target[i];
        if (infer >= 0) {
            // For 24 elements and target [2,-1,4], known is 8 and the inferred size is 3. With 5
            // in place of 4, known is 10 and the division leaves a rest, so it fails. A zero
            // product is tested first because it would divide by zero and leave the size
            // undetermined.
            if (known == 0 || in.count() % known != 0)
                return c.fail("cannot infer a dimension of %s for %zu elements", shapeText(*os).c_str(), in.count());
            size_t v = in.count() / known;
            if (v > INT32_MAX) return c.fail("inferred dimension is too large");
            (*os)[infer] = (int)v;
        }
        return true;
    }

    int code_;
};

// ------------------------------------------------------------ SHAPE

class ShapeKernel : public Kernel {
public:
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        Tensor& out = c.out(0);
        if (out.type != kTfLiteInt32 && out.type != kTfLiteInt64)
            return c.fail("output type %s is not INT32 or INT64", typeName(out.type));
        // The output is a vector with one entry per input dimension; a scalar input gives shape
        // [0].
        return c.setShape(out, {c.in(0).rank()});
    }
    // Writes the input's dimensions as values: an input of shape [2,5] yields the elements 2 and
    // 5. prepare has limited the type to INT32 or INT64, so the else branch means INT64.
    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        for (int i = 0; i < in.rank(); ++i) {
            if (out.type == kTfLiteInt32)
                out.data<int32_t>()[i] = in.shape[i];
            else
                out.data<int64_t>()[i] = in.shape[i];
        }
        return true;
    }
    // True because eval reads the input's shape and not its data.
    bool shapeOnly() const override { return true; }
};

// ------------------------------------------------------------ CONCATENATION / PACK

class ConcatKernel : public Kernel {
public:
    // pack selects PACK, which joins along a new axis; otherwise the kernel joins along an
    // existing axis as CONCATENATION.
    explicit ConcatKernel(bool pack) : pack_(pack) {}

    // Validates the inputs against the first one, derives the output shape and stores the block
    // sizes that eval uses. Since eval repeats none of these checks, a change of shapes calls for
    // a new prepare.
    bool prepare(Ctx& c) override {
        if (c.numIn() < 1 || c.numOut() != 1) return c.fail("expects inputs and one output");
        for (int i = 0; i < c.numIn(); ++i)
            if (!c.hasIn(i)) return c.fail("input %d is missing", i);
        const Tensor& first = c.in(0);
        Tensor& out = c.out(0);
        int axis;
        act_ = kActNone;
        if (pack_) {
            const fb::PackOptions* o;
            if (!getOptions(c, o)) return false;
            axis = o ? o->axis() : 0;
            if (o && o->values_count() != c.numIn()) return c.fail("values count differs from the inputs");
            // The new axis may also sit after the last dimension, so PACK normalises against rank
            // + 1 and accepts an axis equal to the input rank.
            axis = normAxis(axis, first.rank() + 1);
            if (axis < 0 || axis > first.rank()) return c.fail("axis is out of range");
        } else {
            const fb::ConcatenationOptions* o;
            if (!getOptions(c, o)) return false;
            axis = o ? o->axis() : 0;
            act_ = o ? (int)o->fused_activation_function() : (int)kActNone;
            axis = normAxis(axis, first.rank());
            if (axis < 0 || axis >= first.rank()) return c.fail("axis is out of range");
        }
        if (!c.checkType(out, first.type, "output")) return false;
        Shape os = first.shape;
        // Opens a slot for the new axis; the 0 is replaced by the total below. Three [4,5] inputs
        // packed at axis 1 give [4,3,5].
        if (pack_) os.insert(os.begin() + axis, 0);
        // Summed in 64 bits so that the limit can be tested before the value is narrowed to int.
        int64_t total = 0;
        for (int i = 0; i < c.numIn(); ++i) {
            const Tensor& t = c.in(i);
            if (t.type != first.type) return c.fail("input %d has type %s, not %s", i, typeName(t.type), typeName(first.type));
            if (t.rank() != first.rank()) return c.fail("input %d has rank %d, not %d", i, t.rank(), first.rank());
            // PACK needs identical shapes. CONCATENATION lets the inputs differ along the joined
            // axis only.
            for (int d = 0; d < t.rank(); ++d)
                if ((pack_ || d != axis) && t.shape[d] != first.shape[d])
                    return c.fail("input %d has shape %s, not compatible with %s", i, shapeText(t.shape).c_str(),
                                  shapeText(first.shape).c_str());
            total += pack_ ? 1 : t.shape[axis];
        }
        if (total > INT32_MAX) return c.fail("output is too large");
        os[axis] = (int)total;
        axis_ = axis;
        if (first.type == kTfLiteFloat32) {
            // Fetches the clamp limits that eval applies to float output after the copy.
            if (!floatActivation(c, act_, &fmin_, &fmax_)) return false;
        } else if (act_ != kActNone) {
            return c.fail("fused activation is supported on float inputs only");
        }
        // Cleared on each prepare, then set if at least one input differs from the output. eval
        // still compares every input, so matching ones keep the plain copy.
        requant_ = false;
        if (isQuant8(first.type)) {
            if (!checkQuant8(c, out, "output")) return false;
            for (int i = 0; i < c.numIn(); ++i) {
                if (!checkQuant8(c, c.in(i), "input")) return false;
                if (!sameQuant(c.in(i), out)) requant_ = true;
            }
        }
        if (!c.setShape(out, os)) return false;
        // outer x (axis extent x inner) blocks.
        outer_ = 1;
        // Example: joining [2,3,4] and [2,5,4] on axis 1 gives outer_ 2 and inner_ 4. eval then
        // alternates blocks of 12 and 20 elements, twice.
        for (int d = 0; d < axis; ++d) outer_ *= (size_t)os[d];
        inner_ = 1;
        for (int d = axis + 1; d < (int)os.size(); ++d) inner_ *= (size_t)os[d];
        return true;
    }

    bool eval(Ctx& c) override {
        Tensor& out = c.out(0);
        // Leaves early for an empty output, before data pointers are used.
        if (out.count() == 0) return true;
        const size_t es = typeSize(out.type);
        uint8_t* o = out.data<uint8_t>();
        const int n = c.numIn();
        std::vector<size_t> block(n);
        // Elements that input i contributes in each outer step. For PACK its extent along the new
        // axis is 1, so the block is just inner_.
        for (int i = 0; i < n; ++i) block[i] = pack_ ? inner_ : (inner_ * (size_t)c.in(i).shape[axis_]);
        for (size_t k = 0; k < outer_; ++k) {
            // The inner loop must go over the inputs, because o only moves forward and the output
            // needs one block of every input before the next outer step.
            for (int i = 0; i < n; ++i) {
                const Tensor& t = c.in(i);
                const uint8_t* src = t.data<uint8_t>() + k * block[i] * es;
                if (requant_ && !sameQuant(t, out))
                    requantCopy(t, out, src, o, block[i]);
                else
                    std::memcpy(o, src, block[i] * es);
                o += block[i] * es;
            }
        }
        // Clamping runs once over the joined output; prepare has refused a fused activation for
        // other types.
        if (out.type == kTfLiteFloat32 && act_ != kActNone) {
            float* f = out.data<float>();
            for (size_t i = 0; i < out.count(); ++i) f[i] = std::min(std::max(f[i], fmin_), fmax_);
        }
        return true;
    }

private:
    // Re-expresses n quantised values in the output's scale and zero point. With input scale 0.5
    // and zero point 10, output scale 0.25 and zero point 0, the byte 20 gives 20 * 2 - 20 = 20:
    // both encode the real value 5.
    static void requantCopy(const Tensor& in, const Tensor& out, const uint8_t* src, uint8_t* dst, size_t n) {
        const float scale = in.scale() * (1.0f / out.scale());
        // Folds the input zero point into one constant, so the loop needs a single multiply and
        // add.
        const float bias = -(float)in.zeroPoint() * scale;
        const int32_t zp = out.zeroPoint(), lo = qmin(out.type), hi = qmax(out.type);
        for (size_t j = 0; j < n; ++j) {
            // The buffer is read as raw bytes, so signed types must be cast to int8_t first; byte
            // 0xFF means 255 for UINT8 but -1 for INT8.
            const float v = out.type == kTfLiteUInt8 ? (float)src[j] : (float)(int8_t)src[j];
            // Rounding happens before the output zero point is added, and the clamp comes last so
            // that the value fits the byte written below.
            const int32_t q = clampI(saturateToInt(roundAway(v * scale + bias)) + zp, lo, hi);
            dst[j] = (uint8_t)q;
        }
    }

    bool pack_;
    int axis_ = 0;
    int act_ = kActNone;
    // Set when some input's scale or zero point differs from the output's.
    bool requant_ = false;
    float fmin_ = 0, fmax_ = 0;
    // outer_ is the product of the output dimensions before the axis, inner_ of those after it.
    size_t outer_ = 1, inner_ = 1;
};

// ------------------------------------------------------------ SPLIT / UNPACK

class SplitKernel : public Kernel {
public:
    // unpack selects UNPACK, which removes the axis; otherwise the axis stays and is divided among
    // the outputs as in SPLIT.
    explicit SplitKernel(bool unpack) : unpack_(unpack) {}

    // Both operators end in the same layout: equal parts along one axis, one part per output. They
    // differ in where the axis comes from and in whether it survives in the output shape.
    bool prepare(Ctx& c) override {
        int axis;
        int valueIdx;
        if (unpack_) {
            if (c.numIn() != 1 || !c.hasIn(0)) return c.fail("expects one input");
            const fb::UnpackOptions* o;
            if (!getOptions(c, o)) return false;
            axis = o ? o->axis() : 0;
            valueIdx = 0;
            if (o && o->num() != c.numOut()) return c.fail("num differs from the outputs");
        } else {
            // SPLIT takes the axis as input 0 and the value as input 1, whereas UNPACK has the
            // value as input 0; valueIdx records which one holds the data.
            if (c.numIn() != 2 || !c.hasIn(0) || !c.hasIn(1)) return c.fail("expects an axis and a value input");
            const fb::SplitOptions* o;
            if (!getOptions(c, o)) return false;
            if (o && o->num_splits() != c.numOut()) return c.fail("num_splits differs from the outputs");
            std::vector<int64_t> ax;
            if (!constInts(c, c.in(0), ax, "axis")) return false;
            if (ax.size() != 1) return c.fail("axis must hold one value");
            // The 64-bit axis is limited before narrowing, so that a huge value cannot wrap into a
            // valid axis. Limited values are still far outside the rank and fail the range check
            // below.
            axis = (int)std::max<int64_t>(std::min<int64_t>(ax[0], 1 << 20), -(1 << 20));
            valueIdx = 1;
        }
        valueIdx_ = valueIdx;
        const Tensor& in = c.in(valueIdx);
        const int parts = c.numOut();
        // Has to come before the remainder and division by parts.
        if (parts < 1) return c.fail("needs at least one output");
        axis = normAxis(axis, in.rank());
        if (axis < 0 || axis >= in.rank()) return c.fail("axis is out of range");
        if (in.shape[axis] % parts != 0)
            return c.fail("dimension %d of size %d does not split into %d parts", axis, in.shape[axis], parts);
        // UNPACK needs one output per index, so the axis extent must equal the number of outputs.
        // This leaves size 1 along the axis, which can then be erased.
        if (unpack_ && in.shape[axis] != parts) return c.fail("dimension %d has size %d, not %d", axis, in.shape[axis], parts);
        Shape os = in.shape;
        os[axis] /= parts;
        if (unpack_) os.erase(os.begin() + axis);
        for (int i = 0; i < parts; ++i) {
            if (!c.checkType(c.out(i), in.type, "output")) return false;
            if (!c.setShape(c.out(i), os)) return false;
        }
        outer_ = 1;
        for (int d = 0; d < axis; ++d) outer_ *= (size_t)in.shape[d];
        // Elements that each output receives per outer step. It uses the input's shape, because
        // UNPACK has erased the axis from os.
        block_ = (size_t)(in.shape[axis] / parts);
        for (int d = axis + 1; d < in.rank(); ++d) block_ *= (size_t)in.shape[d];
        return true;
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(valueIdx_);
        if (in.count() == 0) return true;
        const size_t es = typeSize(in.type);
        const uint8_t* src = in.data<uint8_t>();
        const int parts = c.numOut();
        // Reads the input once from start to end, dealing out blocks in turn. Input [2,4] holding
        // 0 to 7, split in two on axis 1, has blocks of 2: the first output gets 0,1,4,5 and the
        // second 2,3,6,7.
        for (size_t k = 0; k < outer_; ++k)
            for (int i = 0; i < parts; ++i) {
                std::memcpy(c.out(i).data<uint8_t>() + k * block_ * es, src, block_ * es);
                src += block_ * es;
            }
        return true;
    }

private:
    bool unpack_;
    // Index of the input holding the data: 0 for UNPACK, 1 for SPLIT.
    int valueIdx_ = 0;
    size_t outer_ = 1, block_ = 0;
};

// ------------------------------------------------------------ TRANSPOSE / SLICE / STRIDED_SLICE

class ViewKernel : public Kernel {
public:
    // The code must be TRANSPOSE, SLICE or STRIDED_SLICE; prepare handles whatever is not one of
    // the first two as STRIDED_SLICE.
    explicit ViewKernel(int code) : code_(code) {}

    // Turns each operator into a View, meaning a start, steps and counts on the input, so that
    // eval needs no knowledge of the operator. The parameters must be readable by constInts at
    // this point, as the output shape depends on them.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(code_ == kOpTranspose ? 2 : code_ == kOpSlice ? 3 : 4, code_ == kOpTranspose ? 2 : code_ == kOpSlice ? 3 : 4, 1))
            return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        const std::vector<int64_t> st = stridesOf(in.shape);
        // The branches append to the view, so entries of an earlier prepare must be cleared first.
        view_ = View();
        Shape os;
        if (code_ == kOpTranspose) {
            std::vector<int64_t> perm;
            if (!constInts(c, c.in(1), perm, "permutation")) return false;
            if ((int)perm.size() != in.rank()) return c.fail("permutation has %zu entries for rank %d", perm.size(), in.rank());
            std::vector<bool> seen(in.rank(), false);
            for (int64_t p : perm) {
                // Together with the length check, refusing repeats ensures that each input
                // dimension is used exactly once. The range test comes first because it guards the
                // lookup in seen.
                if (p < 0 || p >= in.rank() || seen[p]) return c.fail("invalid permutation");
                seen[p] = true;
                view_.dims.push_back(in.shape[p]);
                // Output dimension k walks input dimension perm[k]. For shape [2,3] and
                // permutation [1,0] the view has dims [3,2] and strides [1,3], so it reads
                // elements 0,3,1,4,2,5.
                view_.stride.push_back(st[p]);
            }
            os = view_.dims;
        } else if (code_ == kOpSlice) {
            std::vector<int64_t> begin, size;
            if (!constInts(c, c.in(1), begin, "begin") || !constInts(c, c.in(2), size, "size")) return false;
            if ((int)begin.size() != in.rank() || (int)size.size() != in.rank())
                return c.fail("begin and size must have %d entries", in.rank());
            for (int d = 0; d < in.rank(); ++d) {
                int64_t b = begin[d], s = size[d];
                // A begin equal to the dimension is allowed and leaves room only for an empty
                // slice.
                if (b < 0 || b > in.shape[d]) return c.fail("begin %lld is out of range in dimension %d", (long long)b, d);
                // A size of -1 means everything from begin to the end, and must be resolved before
                // the check for negative sizes.
                if (s == -1) s = in.shape[d] - b;
                if (s < 0 || b + s > in.shape[d]) return c.fail("size %lld is out of range in dimension %d", (long long)size[d], d);
                // Skipping b entries moves the start by b strides; the steps themselves stay those
                // of the input.
                view_.base += b * st[d];
                view_.dims.push_back((int)s);
                view_.stride.push_back(st[d]);
            }
            os = view_.dims;
        } else {
            const fb::StridedSliceOptions* o;
            if (!getOptions(c, o)) return false;
            // Bit d of each mask refers to dimension d. A missing options table counts as all
            // masks being zero.
            const int beginMask = o ? o->begin_mask() : 0, endMask = o ? o->end_mask() : 0;
            const int shrinkMask = o ? o->shrink_axis_mask() : 0;
            if (o && (o->ellipsis_mask() != 0 || o->new_axis_mask() != 0))
                return c.fail("ellipsis and new-axis masks are not supported");
            std::vector<int64_t> begin, end, strides;
            if (!constInts(c, c.in(1), begin, "begin") || !constInts(c, c.in(2), end, "end") ||
                !constInts(c, c.in(3), strides, "strides"))
                return false;
            const int n = (int)begin.size();
            // The parameter lists may cover only the leading dimensions; the remaining ones are
            // taken whole with step 1.
            if (n > in.rank() || (int)end.size() != n || (int)strides.size() != n)
                return c.fail("begin, end and strides must have the same length, at most the rank");
            for (int d = 0; d < in.rank(); ++d) {
                const int64_t dim = in.shape[d];
                int64_t s = d < n ? strides[d] : 1;
                // The count below divides by the stride.
                if (s == 0) return c.fail("stride of dimension %d is zero", d);
                if (s > INT32_MAX || s < -INT32_MAX) return c.fail("stride is too large");
                int64_t b, e;
                const bool shrink = d < n && ((shrinkMask >> d) & 1);
                if (d >= n || ((beginMask >> d) & 1)) {
                    // An omitted begin is the first element in walking direction, which is the
                    // last index when the stride is negative.
                    b = s > 0 ? 0 : dim - 1;
                } else {
                    b = begin[d] < 0 ? begin[d] + dim : begin[d];
                    // Out-of-range begins are clamped, not refused. Walking forwards the range is
                    // 0 to dim, walking backwards -1 to dim - 1; the outer limit in each case
                    // leads to an empty result.
                    b = s > 0 ? std::min(std::max<int64_t>(b, 0), dim) : std::min(std::max<int64_t>(b, -1), dim - 1);
                }
                // A shrunk dimension picks exactly one index. It therefore ignores the begin mask,
                // the end and the stride, and unlike an ordinary begin an index outside the
                // dimension is an error.
                if (shrink) {
                    b = begin[d] < 0 ? begin[d] + dim : begin[d];
                    if (b < 0 || b >= dim) return c.fail("shrunk index %lld is out of range", (long long)begin[d]);
                    e = b + 1;
                    s = 1;
                } else if (d >= n || ((endMask >> d) & 1)) {
                    // Backwards, the end is exclusive and lies one before index 0. Only the mask
                    // expresses this in place, since a given end of -1 is first turned into dim -
                    // 1.
                    e = s > 0 ? dim : -1;
                } else {
                    e = end[d] < 0 ? end[d] + dim : end[d];
                    e = s > 0 ? std::min(std::max<int64_t>(e, 0), dim) : std::min(std::max<int64_t>(e, -1), dim - 1);
                }
                // Number of steps, rounded up. From 1 to 8 by 3 gives 9 / 3 = 3, indices 1, 4, 7;
                // from 8 down to 1 by -3 gives 9 / 3 = 3 as well, indices 8, 5, 2.
                int64_t count = s > 0 ? (e - b + s - 1) / s : (b - e + (-s) - 1) / (-s);
                // An end that lies before begin in walking direction gives an empty dimension, not
                // an error.
                if (count < 0) count = 0;
                // For an empty dimension b may be dim or -1, which is no element, so it is kept
                // out of the start offset.
                if (count > 0) view_.base += b * st[d];
                view_.dims.push_back((int)count);
                view_.stride.push_back(s * st[d]);
                // The view keeps a shrunk dimension with count 1 while the output shape drops it.
                // The number and order of the elements are the same either way.
                if (!shrink) os.push_back((int)count);
            }
        }
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        // Input and output have the same type, so elements move as opaque groups of bytes.
        view_.copy(c.in(0).data<uint8_t>(), c.out(0).data<uint8_t>(), typeSize(c.in(0).type));
        return true;
    }

private:
    int code_;
    View view_;
};

// ------------------------------------------------------------ PAD / PADV2

class PadKernel : public Kernel {
public:
    // v2 selects PADV2, which may bring its own pad value as a third input.
    explicit PadKernel(bool v2) : v2_(v2) {}

    // Computes the padded shape and stores the leading pads and the fill value, which both the
    // XNNPACK path and the plain path use.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, v2_ ? 3 : 2, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        std::vector<int64_t> pads;
        if (!constInts(c, c.in(1), pads, "paddings")) return false;
        const Tensor& pt = c.in(1);
        // pads holds a before and after pair for every dimension; this shape check must precede
        // the loop that indexes it by 2 * d.
        if (pt.rank() != 2 || pt.shape[0] != in.rank() || pt.shape[1] != 2)
            return c.fail("paddings must have shape [%d,2], has %s", in.rank(), shapeText(pt.shape).c_str());
        before_.assign(in.rank(), 0);
        Shape os = in.shape;
        for (int d = 0; d < in.rank(); ++d) {
            int64_t b = pads[2 * d], a = pads[2 * d + 1];
            if (b < 0 || a < 0 || b > INT32_MAX || a > INT32_MAX) return c.fail("paddings must be non-negative");
            // Added in 64 bits, so the limit is tested before the size is narrowed to int.
            int64_t size = (int64_t)in.shape[d] + b + a;
            if (size > INT32_MAX) return c.fail("padded size is too large");
            before_[d] = b;
            os[d] = (int)size;
        }
        std::memset(value_, 0, sizeof value_);
        const size_t es = typeSize(in.type);
        // value_ holds one element of up to 8 bytes; wider types would overrun it.
        if (es > sizeof value_) return c.fail("type %s is not supported", typeName(in.type));
        if (v2_ && c.hasIn(2)) {
            const Tensor& v = c.in(2);
            if (v.type != in.type || v.count() != 1) return c.fail("pad value must be one element of the input type");
            // The value is copied here, before eval, so it has to be known already.
            if (!v.isConst) return c.fail("pad value must be a constant");
            std::memcpy(value_, v.data<void>(), es);
        } else if (isQuant8(in.type)) {
            // Real zero is stored as the zero point in quantised tensors. Zero bytes would pad
            // with another real value whenever the zero point is not 0. The cast keeps the low
            // byte, so it works for UINT8 too.
            int8_t z = (int8_t)out.zeroPoint();
            std::memcpy(value_, &z, 1);
        }
        return c.setShape(out, os);
    }

    // Tries to hand the work to XNNPACK. A failure there is not an error: the method still returns
    // true with xnn_ false, and eval uses the plain path.
    bool setup(Ctx& c) override {
        xnn_ = false;
        const Tensor& in = c.in(0);
        const size_t es = typeSize(in.type);
        // The operators used here pad elements of 4 or 1 bytes; other sizes and empty inputs are
        // left to the plain path.
        if (!c.useXnn() || (es != 4 && es != 1) || in.count() == 0) return true;
        // The fill value is bound when the operator is created, while shapes and buffer addresses
        // are bound below. setup must therefore run again whenever a shape or buffer changes.
        if (!op_) {
            xnn_status s = es == 4 ? xnn_create_constant_pad_nd_x32(value_, 0, &op_.op)
                                   : xnn_create_constant_pad_nd_x8(value_, 0, &op_.op);
            if (s != xnn_status_success) op_.reset();
        }
        if (!op_) return true;
        size_t shape[kMaxRank], pre[kMaxRank], post[kMaxRank];
        for (int d = 0; d < in.rank(); ++d) {
            shape[d] = (size_t)in.shape[d];
            pre[d] = (size_t)before_[d];
            // Only the leading pads are stored, so the trailing ones are recovered from the output
            // size: 10 out, 6 in and 1 before leaves 3.
            post[d] = (size_t)(c.out(0).shape[d] - in.shape[d] - before_[d]);
        }
        xnn_status s = es == 4 ? xnn_setup_constant_pad_nd_x32(op_.op, in.rank(), shape, pre, post, in.data<void>(),
                                                              c.out(0).data<void>(), c.pool())
                               : xnn_setup_constant_pad_nd_x8(op_.op, in.rank(), shape, pre, post, in.data<void>(),
                                                             c.out(0).data<void>(), c.pool());
        if (s == xnn_status_success)
            xnn_ = true;
        else
            op_.reset();
        return true;
    }

    // Fills the whole output with the pad value, then copies the input over the interior one row
    // at a time, unless setup has prepared XNNPACK.
    bool eval(Ctx& c) override {
        if (xnn_) return op_.run(c);
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        uint8_t* o = out.data<uint8_t>();
        const size_t n = out.count();
        for (size_t i = 0; i < n; ++i) std::memcpy(o + i * es, value_, es);
        // With an empty input the output is all padding. Returning here also protects the code
        // below: a zero dimension would give zero strides to divide by and a loop step of zero.
        if (in.count() == 0) return true;
        // Copy the input into the interior.
        const std::vector<int64_t> ost = stridesOf(out.shape);
        // Output position of the input's first element. For input [2,2] with pads [[1,0],[0,1]]
        // the output is [3,3] with strides [3,1], so base is 3.
        int64_t base = 0;
        for (int d = 0; d < in.rank(); ++d) base += before_[d] * ost[d];
        // Scatter: walk the input as a view and write at output strides.
        const std::vector<int64_t> ist = stridesOf(in.shape);
        const uint8_t* src = in.data<uint8_t>();
        const size_t total = in.count();
        const int r = in.rank();
        // Length of a run along the last dimension, which is adjacent in both tensors. A scalar
        // counts as a run of one element.
        const size_t inner = r ? (size_t)in.shape[r - 1] : 1;
        for (size_t i = 0; i < total; i += inner) {
            int64_t off = base;
            size_t rem = i;
            // Splits the flat input index into coordinates and applies the output strides.
            // Continuing the example, the second row has i = 2 and input strides [2,1], so its
            // first coordinate is 1 and it lands at 3 + 3 = 6.
            for (int d = 0; d < r; ++d) {
                off += (int64_t)(rem / (size_t)ist[d]) * ost[d];
                rem %= (size_t)ist[d];
            }
            std::memcpy(o + off * (int64_t)es, src + i * es, inner * es);
        }
        return true;
    }

private:
    bool v2_;
    // True only after a successful XNNPACK setup; it decides the path in eval.
    bool xnn_ = false;
    // Leading pad of each dimension, in elements.
    std::vector<int64_t> before_;
    // One fill element in its stored byte form. The alignment allows it to be read as a wider
    // word, as the 4-byte pad operator does.
    alignas(8) uint8_t value_[8];
    XnnOp op_;
};

// ------------------------------------------------------------ SPACE_TO_BATCH_ND / BATCH_TO_SPACE_ND

class SpaceBatchKernel : public Kernel {
public:
    // toBatch selects SPACE_TO_BATCH_ND; otherwise the kernel does the inverse, BATCH_TO_SPACE_ND,
    // where the paddings input holds crops.
    explicit SpaceBatchKernel(bool toBatch) : toBatch_(toBatch) {}

    // Supports rank 4 tensors with two block sizes, for height and width. Only the leading pads
    // are kept, as the trailing ones show up in the output shape alone.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(3, 3, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.rank() != 4) return c.fail("input must have rank 4, has %s", shapeText(in.shape).c_str());
        std::vector<int64_t> block, pads;
        if (!constInts(c, c.in(1), block, "block shape") || !constInts(c, c.in(2), pads, "paddings")) return false;
        if (block.size() != 2 || pads.size() != 4) return c.fail("expects 2 block sizes and [2,2] paddings");
        // At least 1 is needed because the block sizes are used as divisors here and in eval.
        for (int i = 0; i < 2; ++i)
            if (block[i] < 1 || block[i] > 65536) return c.fail("block size must be positive");
        for (int i = 0; i < 4; ++i)
            if (pads[i] < 0 || pads[i] > INT32_MAX) return c.fail("paddings must be non-negative");
        bh_ = (int)block[0];
        bw_ = (int)block[1];
        pt_ = (int)pads[0];
        // The flat [2,2] paddings are ordered top, bottom, left, right, so the left pad is entry
        // 2.
        pl_ = (int)pads[2];
        const int64_t n = in.shape[0], h = in.shape[1], w = in.shape[2], ch = in.shape[3];
        Shape os;
        if (toBatch_) {
            // Padding is added before the division into blocks. Height 5 with pads 1 and 0 becomes
            // 6, which a block of 2 turns into 3 rows.
            const int64_t ph = h + pads[0] + pads[1], pw = w + pads[2] + pads[3];
            if (ph % bh_ != 0 || pw % bw_ != 0) return c.fail("padded size is not a multiple of the block");
            const int64_t ob = n * bh_ * bw_;
            if (ob > INT32_MAX || ph > INT32_MAX || pw > INT32_MAX) return c.fail("output is too large");
            os = {(int)ob, (int)(ph / bh_), (int)(pw / bw_), (int)ch};
        } else {
            const int64_t blocks = (int64_t)bh_ * bw_;
            if (n % blocks != 0) return c.fail("batch %lld is not a multiple of the block", (long long)n);
            // The inverse order: first enlarge by the block, then crop. Height 3 with block 2 and
            // crops 1 and 0 gives 5.
            const int64_t oh = h * bh_ - pads[0] - pads[1], ow = w * bw_ - pads[2] - pads[3];
            if (oh < 0 || ow < 0 || oh > INT32_MAX || ow > INT32_MAX) return c.fail("crops exceed the output");
            os = {(int)(n / blocks), (int)oh, (int)ow, (int)ch};
        }
        std::memset(value_, 0, sizeof value_);
        // Padded pixels must represent real zero, which is the zero point for 8-bit quantised
        // types and zero bytes otherwise.
        if (isQuant8(in.type)) value_[0] = (uint8_t)(int8_t)out.zeroPoint();
        return c.setShape(out, os);
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        const uint8_t* src = in.data<uint8_t>();
        uint8_t* dst = out.data<uint8_t>();
        const int ch = in.shape[3];
        // Channels are adjacent in memory, so whole pixels of px bytes are moved at once.
        const size_t px = (size_t)ch * es;
        if (toBatch_) {
            const int N = in.shape[0], H = in.shape[1], W = in.shape[2];
            const int OB = out.shape[0], OH = out.shape[1], OW = out.shape[2];
            for (int ob = 0; ob < OB; ++ob) {
                // The batch index combines the position inside the block with the original batch.
                // With one input batch and 2x2 blocks, ob = 3 gives blk = 3, so sy = 1 and sx = 1:
                // the lower right pixel of each block.
                const int n = ob % N, blk = ob / N, sy = blk / bw_, sx = blk % bw_;
                for (int oy = 0; oy < OH; ++oy) {
                    // Position in the unpadded input: with block 2, sy = 1 and a top pad of 1,
                    // output row 1 reads row 2. The result is negative inside the top padding.
                    const int iy = oy * bh_ + sy - pt_;
                    for (int ox = 0; ox < OW; ++ox) {
                        const int ix = ox * bw_ + sx - pl_;
                        uint8_t* d = dst + (((size_t)ob * OH + oy) * OW + ox) * px;
                        // Coordinates outside the input are padding and must not be used to read
                        // src.
                        if (iy < 0 || iy >= H || ix < 0 || ix >= W) {
                            for (int k = 0; k < ch; ++k) std::memcpy(d + k * es, value_, es);
                        } else {
                            std::memcpy(d, src + (((size_t)n * H + iy) * W + ix) * px, px);
                        }
                    }
                }
            }
        } else {
            const int IB = in.shape[0], H = in.shape[1], W = in.shape[2];
            const int N = out.shape[0], OH = out.shape[1], OW = out.shape[2];
            for (int ib = 0; ib < IB; ++ib) {
                // Splits the input batch the same way as the other direction, so the two operators
                // undo each other when pads and crops agree.
                const int n = ib % N, blk = ib / N, sy = blk / bw_, sx = blk % bw_;
                for (int iy = 0; iy < H; ++iy) {
                    const int oy = iy * bh_ + sy - pt_;
                    // Rows that fall into the crop are dropped. No fill is needed in this
                    // direction, because each output pixel has exactly one source pixel.
                    if (oy < 0 || oy >= OH) continue;
                    for (int ix = 0; ix < W; ++ix) {
                        const int ox = ix * bw_ + sx - pl_;
                        if (ox < 0 || ox >= OW) continue;
                        std::memcpy(dst + (((size_t)n * OH + oy) * OW + ox) * px,
                                    src + (((size_t)ib * H + iy) * W + ix) * px, px);
                    }
                }
            }
        }
        return true;
    }

private:
    bool toBatch_;
    int bh_ = 1, bw_ = 1, pt_ = 0, pl_ = 0;
    uint8_t value_[8];
};

// ------------------------------------------------------------ DEPTH_TO_SPACE / SPACE_TO_DEPTH

class DepthSpaceKernel : public Kernel {
public:
    // toSpace selects DEPTH_TO_SPACE; otherwise the kernel does the inverse, SPACE_TO_DEPTH.
    explicit DepthSpaceKernel(bool toSpace) : toSpace_(toSpace) {}

    // Checks that the input divides evenly and sets the output shape. With block 2, DEPTH_TO_SPACE
    // turns [1,2,3,8] into [1,4,6,2], and SPACE_TO_DEPTH turns that back.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(1, 1, 1)) return false;
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        if (!c.checkType(out, in.type, "output")) return false;
        if (in.rank() != 4) return c.fail("input must have rank 4");
        int b = 0;
        if (toSpace_) {
            const fb::DepthToSpaceOptions* o;
            if (!getOptions(c, o)) return false;
            b = o ? o->block_size() : 0;
        } else {
            const fb::SpaceToDepthOptions* o;
            if (!getOptions(c, o)) return false;
            b = o ? o->block_size() : 0;
        }
        // A missing options table leaves b at 0 and is refused here too, which keeps zero out of
        // the divisions below and in eval.
        if (b < 1 || b > 4096) return c.fail("block size %d is invalid", b);
        b_ = b;
        const int64_t n = in.shape[0], h = in.shape[1], w = in.shape[2], ch = in.shape[3];
        const int64_t bb = (int64_t)b * b;
        if (toSpace_) {
            if (ch % bb != 0) return c.fail("depth %lld is not a multiple of %lld", (long long)ch, (long long)bb);
            if (h * b > INT32_MAX || w * b > INT32_MAX) return c.fail("output is too large");
            return c.setShape(out, {(int)n, (int)(h * b), (int)(w * b), (int)(ch / bb)});
        }
        if (h % b != 0 || w % b != 0) return c.fail("spatial size is not a multiple of %d", b);
        if (ch * bb > INT32_MAX) return c.fail("output is too large");
        return c.setShape(out, {(int)n, (int)(h / b), (int)(w / b), (int)(ch * bb)});
    }

    bool eval(Ctx& c) override {
        const Tensor& in = c.in(0);
        Tensor& out = c.out(0);
        const size_t es = typeSize(in.type);
        // Iterate over the space-side tensor; the depth side holds blocks.
        const Tensor& sp = toSpace_ ? out : in;
        const Tensor& dp = toSpace_ ? in : out;
        const int N = sp.shape[0], H = sp.shape[1], W = sp.shape[2], C = sp.shape[3];
        const int DH = dp.shape[1], DW = dp.shape[2], DC = dp.shape[3];
        const uint8_t* src = in.data<uint8_t>();
        uint8_t* dst = out.data<uint8_t>();
        for (int n = 0; n < N; ++n)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const size_t sOff = (((size_t)n * H + y) * W + x) * C;
                    // A space pixel maps to the cell at (y / b_, x / b_) and to a group of C
                    // channels within it. For b_ = 2, y = 3 and x = 2 the cell is (1,1) and the
                    // group is 1 * 2 + 0 = 2, so the copy starts at channel 2 * C.
                    const size_t dOff = (((size_t)n * DH + y / b_) * DW + x / b_) * DC +
                                        ((size_t)(y % b_) * b_ + (x % b_)) * C;
                    if (toSpace_)
                        std::memcpy(dst + sOff * es, src + dOff * es, (size_t)C * es);
                    else
                        std::memcpy(dst + dOff * es, src + sOff * es, (size_t)C * es);
                }
        return true;
    }

private:
    bool toSpace_;
    int b_ = 1;
};

// ------------------------------------------------------------ GATHER

class GatherKernel : public Kernel {
public:
    // Fixes only the axis, types and output shape. The index values are not looked at here, so
    // they may come from a tensor that is computed at run time.
    bool prepare(Ctx& c) override {
        if (!c.checkIO(2, 2, 1)) return false;
        const Tensor& params = c.in(0);
        const Tensor& idx = c.in(1);
        Tensor& out = c.out(0);
        const fb::GatherOptions* o;
        if (!getOptions(c, o)) return false;
        if (o && o->batch_dims() != 0) return c.fail("batch dimensions are not supported");
        int axis = normAxis(o ? o->axis() : 0, params.rank());
        if (axis < 0 || axis >= params.rank()) return c.fail("axis is out of range");
        if (idx.type != kTfLiteInt32 && idx.type != kTfLiteInt64) return c.fail("indices must be INT32 or INT64");
        if (!c.checkType(out, params.type, "output")) return false;
        // The indices' shape takes the place of the gathered axis: params [5,6,7] with axis 1 and
        // indices [2,3] give [5,2,3,7]. A scalar index simply removes the axis.
        Shape os(params.shape.begin(), params.shape.begin() + axis);
        os.insert(os.end(), idx.shape.begin(), idx.shape.end());
        os.insert(os.end(), params.shape.begin() + axis + 1, params.shape.end());
        axis_ = axis;
        return c.setShape(out, os);
    }

    // For each outer position, copies one slice of inner elements per index, in index order;
    // repeated indices just copy the same slice again.
    bool eval(Ctx& c) override {
        const Tensor& params = c.in(0);
        const Tensor& idx = c.in(1);
        const size_t es = typeSize(params.type);
        size_t outer = 1, inner = 1;
        for (int d = 0; d < axis_; ++d) outer *= (size_t)params.shape[d];
        for (int d = axis_ + 1; d < params.rank(); ++d) inner *= (size_t)params.shape[d];
        const int64_t limit = params.shape[axis_];
        const size_t ni = idx.count();
        const uint8_t* src = params.data<uint8_t>();
        uint8_t* dst = c.out(0).data<uint8_t>();
        for (size_t k = 0; k < outer; ++k)
            for (size_t i = 0; i < ni; ++i) {
                int64_t j = idx.type == kTfLiteInt32 ? idx.data<int32_t>()[i] : idx.data<int64_t>()[i];
                // Each index is checked before use, and negative ones are refused, not counted
                // from the end. A failure can come after some slices have been written, so the
                // output is then incomplete.
                if (j < 0 || j >= limit) return c.fail("index %lld is out of range [0, %lld)", (long long)j, (long long)limit);
                // Source slices are limit apart per outer step and destination slices ni apart,
                // since the axis has a different length in each tensor.
                std::memcpy(dst + ((k * ni + i) * inner) * es, src + ((k * (size_t)limit + (size_t)j) * inner) * es,
                            inner * es);
            }
        return true;
    }

private:
    int axis_ = 0;
};

}  // namespace

// Chooses the class and the flag or code that selects the operator within it. Classes built with a
// bool serve a pair of related operators, so the flag must match the meaning given in the
// constructor.
std::unique_ptr<Kernel> makeShapeOp(int code) {
    switch (code) {
        case kOpReshape:
        case kOpSqueeze:
        case kOpExpandDims: return std::make_unique<ReshapeKernel>(code);
        case kOpShape: return std::make_unique<ShapeKernel>();
        case kOpConcatenation: return std::make_unique<ConcatKernel>(false);
        case kOpPack: return std::make_unique<ConcatKernel>(true);
        case kOpSplit: return std::make_unique<SplitKernel>(false);
        case kOpUnpack: return std::make_unique<SplitKernel>(true);
        case kOpTranspose:
        case kOpSlice:
        case kOpStridedSlice: return std::make_unique<ViewKernel>(code);
        case kOpPad: return std::make_unique<PadKernel>(false);
        case kOpPadV2: return std::make_unique<PadKernel>(true);
        case kOpSpaceToBatchND: return std::make_unique<SpaceBatchKernel>(true);
        case kOpBatchToSpaceND: return std::make_unique<SpaceBatchKernel>(false);
        case kOpDepthToSpace: return std::make_unique<DepthSpaceKernel>(true);
        case kOpSpaceToDepth: return std::make_unique<DepthSpaceKernel>(false);
        case kOpGather: return std::make_unique<GatherKernel>();
    }
    // Reached for codes without a kernel here; makeBuiltinKernel passes the null on to its caller.
    return nullptr;
}

}  // namespace vtlite
