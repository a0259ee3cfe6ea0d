// Helpers shared by the kernels: options, fused activations, padding,
// constant index lists, parallel loops and the format's integer arithmetic.
#pragma once

#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "vtgraph/executor.h"
#include "vtgraph/threads.h"

namespace vtgraph {

// Fused activations (the "activation" option); kActClamp takes its bounds
// from the "act_min" and "act_max" options.
enum FusedActivation { kActNone = 0, kActRelu = 1, kActReluN1To1 = 2, kActRelu6 = 3, kActTanh = 4, kActSignBit = 5, kActClamp = 6 };
// Padding kinds (the "padding" option); kPadExplicit takes "pad_top",
// "pad_bottom", "pad_left" and "pad_right".
enum PaddingKind { kPadSame = 0, kPadValid = 1, kPadExplicit = 2 };

// Output bounds of a fused activation for float results.
bool floatActivation(const Ctx& c, int act, float* lo, float* hi);
// The same bounds in the output's quantised units.
bool quantActivation(const Ctx& c, int act, const Tensor& out, int32_t* lo, int32_t* hi);

// An option value narrowed to int (saturated at +-2^30; kernels check ranges).
inline int clampAttr(int64_t v) {
    return (int)std::max<int64_t>(std::min<int64_t>(v, 1 << 30), -(1 << 30));
}

// Padding given explicitly ("pad_top", "pad_bottom", "pad_left", "pad_right"
// with kPadExplicit) plus the padding taken over from a PAD (`absorbed`), in
// that order; false when a value is negative or too large.
bool explicitPadding(const Ctx& c, int padding, const int* absorbed, int* out);

// Output size and leading padding of one spatial dimension.
bool convGeometry(const Ctx& c, int padding, int in, int kernel, int stride, int dilation, int* out, int* padBefore,
                  int* padAfter);

// The values of a constant INT32 or INT64 tensor.
bool constInts(const Ctx& c, const Tensor& t, std::vector<int64_t>& values, const char* what);

inline bool isQuant8(DataType t) { return t == kUInt8 || t == kInt8; }
inline int32_t qmin(DataType t) { return t == kUInt8 ? 0 : -128; }
inline int32_t qmax(DataType t) { return t == kUInt8 ? 255 : 127; }

// A per-tensor quantised 8-bit tensor with a usable scale and a zero point
// inside the type's range.
bool checkQuant8(const Ctx& c, const Tensor& t, const char* what);

// Runs fn(begin, end) over [0, n) in chunks on the pool (inline when the
// pool is null or n is small).
void parallelFor(pthreadpool_t pool, size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);
// fn(i) for every i below n, each index an item of its own (for a few
// unequal pieces of work, given largest first).
void parallelEach(pthreadpool_t pool, size_t n, const std::function<void(size_t)>& fn);

// Deletes an XNNPACK operator when it goes out of scope.
struct XnnOp {
    xnn_operator_t op = nullptr;
    XnnOp() = default;
    XnnOp(const XnnOp&) = delete;
    XnnOp& operator=(const XnnOp&) = delete;
    ~XnnOp() { reset(); }
    void reset() {
        if (op) xnn_delete_operator(op);
        op = nullptr;
    }
    explicit operator bool() const { return op != nullptr; }
    // Runs the operator set up for this node (on the calling thread alone
    // inside a piece of a parallel loop); false (after the node's error line)
    // when XNNPACK reports a failure.
    bool run(Ctx& c) const {
        pthreadpool_t pool = PoolWork::active() ? nullptr : c.pool();
        return xnn_run_operator(op, pool) == xnn_status_success || c.fail("XNNPACK run failed");
    }
};

// ----- Fixed-point arithmetic of quantised kernels.

// m = q * 2^shift with q in [0.5, 1) as a Q31 number.
void quantizeMultiplier(double m, int32_t* q, int* shift);

inline int32_t saturatingRoundingDoublingHighMul(int32_t a, int32_t b) {
    if (a == b && a == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
    int64_t ab = (int64_t)a * (int64_t)b;
    int64_t nudge = ab >= 0 ? (1ll << 30) : (1 - (1ll << 30));
    return (int32_t)((ab + nudge) / (1ll << 31));
}

inline int32_t roundingDivideByPOT(int32_t x, int exponent) {
    if (exponent <= 0) return x;
    const int32_t mask = (int32_t)((1ll << exponent) - 1);
    const int32_t remainder = x & mask;
    const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

inline int32_t multiplyByQuantizedMultiplier(int32_t x, int32_t q, int shift) {
    const int left = shift > 0 ? shift : 0;
    const int right = shift > 0 ? 0 : -shift;
    // Wrapping left shift, as two's-complement hardware does it.
    const int32_t shifted = (int32_t)((uint32_t)x << left);
    return roundingDivideByPOT(saturatingRoundingDoublingHighMul(shifted, q), right);
}

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// v + zero point, saturated to the int32 range: a requantised value may sit at
// either end of it (extreme scale ratios), where the plain sum overflows.
inline int32_t addZeroPoint(int32_t v, int32_t zp) {
    const int64_t sum = (int64_t)v + zp;
    const int64_t hi = std::numeric_limits<int32_t>::max(), lo = std::numeric_limits<int32_t>::min();
    return (int32_t)(sum > hi ? hi : (sum < lo ? lo : sum));
}

// Round half away from zero.
inline float roundAway(float v) { return std::round(v); }

// Float to int32 without overflow: saturated at +-2^30, NaN gives 0.
inline int32_t saturateToInt(float v) {
    if (!(v == v)) return 0;
    if (v > 1073741824.0f) return 1073741824;
    if (v < -1073741824.0f) return -1073741824;
    return (int32_t)v;
}

// Elements of a broadcast binary operation: both inputs and the output as
// rank-6 shapes with the input strides (0 along broadcast dimensions).
struct Broadcast {
    size_t outDims[kMaxRank];
    size_t aStride[kMaxRank], bStride[kMaxRank];
    bool same = false;  // both inputs have the output's shape
    size_t count = 0;
};
// Output shape of broadcasting a with b; false when they are incompatible.
bool broadcastShapes(const Shape& a, const Shape& b, Shape* out);
Broadcast makeBroadcast(const Shape& a, const Shape& b, const Shape& out);
// Calls fn(outIndex, aIndex, bIndex) for every output element in order.
template <typename F>
void forEachBroadcast(const Broadcast& bc, F&& fn) {
    if (bc.same) {
        for (size_t i = 0; i < bc.count; ++i) fn(i, i, i);
        return;
    }
    size_t o = 0;
    for (size_t i0 = 0; i0 < bc.outDims[0]; ++i0)
        for (size_t i1 = 0; i1 < bc.outDims[1]; ++i1)
            for (size_t i2 = 0; i2 < bc.outDims[2]; ++i2)
                for (size_t i3 = 0; i3 < bc.outDims[3]; ++i3)
                    for (size_t i4 = 0; i4 < bc.outDims[4]; ++i4) {
                        size_t a = i0 * bc.aStride[0] + i1 * bc.aStride[1] + i2 * bc.aStride[2] +
                                   i3 * bc.aStride[3] + i4 * bc.aStride[4];
                        size_t b = i0 * bc.bStride[0] + i1 * bc.bStride[1] + i2 * bc.bStride[2] +
                                   i3 * bc.bStride[3] + i4 * bc.bStride[4];
                        for (size_t i5 = 0; i5 < bc.outDims[5]; ++i5)
                            fn(o++, a + i5 * bc.aStride[5], b + i5 * bc.bStride[5]);
                    }
}

// Kernel factories, by file.
std::unique_ptr<Kernel> makeConv2D();
std::unique_ptr<Kernel> makeDepthwiseConv2D();
std::unique_ptr<Kernel> makeTransposeConv2D();
std::unique_ptr<Kernel> makeFullyConnected();
std::unique_ptr<Kernel> makeBatchMatMul();
std::unique_ptr<Kernel> makePool(Op op);
std::unique_ptr<Kernel> makeBinary(Op op);
std::unique_ptr<Kernel> makeUnary(Op op);
std::unique_ptr<Kernel> makeCast();
std::unique_ptr<Kernel> makeSoftmax(Op op);
std::unique_ptr<Kernel> makePrelu();
std::unique_ptr<Kernel> makeReshape(Op op);
std::unique_ptr<Kernel> makeShape();
std::unique_ptr<Kernel> makeConcat(Op op);
std::unique_ptr<Kernel> makeSplit(Op op);
std::unique_ptr<Kernel> makeTranspose();
std::unique_ptr<Kernel> makeSlice(Op op);
std::unique_ptr<Kernel> makePad(Op op);
std::unique_ptr<Kernel> makeSpaceBatch(Op op);
std::unique_ptr<Kernel> makeDepthSpace(Op op);
std::unique_ptr<Kernel> makeGather();
std::unique_ptr<Kernel> makeTile();
std::unique_ptr<Kernel> makeFill();
std::unique_ptr<Kernel> makeBroadcastTo();
std::unique_ptr<Kernel> makeReduce(Op op);
std::unique_ptr<Kernel> makeArgMinMax(Op op);
std::unique_ptr<Kernel> makeResize(Op op);
std::unique_ptr<Kernel> makeQuantize();
std::unique_ptr<Kernel> makeDequantize();
std::unique_ptr<Kernel> makeDensify();
std::unique_ptr<Kernel> makeDetectionPostProcess();
std::unique_ptr<Kernel> makeLstm();

}  // namespace vtgraph
