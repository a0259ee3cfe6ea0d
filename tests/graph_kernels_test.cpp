// Kernels of the graph executor driven directly (no front-end): small graphs
// built with addTensor / addNode, run at several thread counts, against
// references computed here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vtgraph/executor.h"

namespace {

using vtgraph::Executor;
using vtgraph::Op;
using vtgraph::Shape;
using vtgraph::Tensor;

int addFloat(Executor& e, const std::string& name, const Shape& shape) {
    Tensor t;
    t.name = name;
    t.type = vtgraph::kFloat32;
    t.shape = shape;
    t.bytes = vtgraph::flatSize(shape) * sizeof(float);
    return e.addTensor(std::move(t));
}

int addInts(Executor& e, const std::vector<int32_t>& v) {
    Tensor t;
    t.name = "perm";
    t.type = vtgraph::kInt32;
    t.shape = {(int)v.size()};
    t.bytes = v.size() * sizeof(int32_t);
    t.isConst = t.modelConst = true;
    t.owned.allocate(t.bytes);
    std::memcpy(t.owned.data(), v.data(), t.bytes);
    t.setData(t.owned.data());
    return e.addTensor(std::move(t));
}

double siluRef(double x) { return x / (1.0 + std::exp(-x)); }

// SiLU over lengths around the vector widths and the parallel grain, on a
// spread of values and the special ones; 1, 2 and 3 threads.
TEST(GraphKernels, SiluMatchesTheDoublePrecisionFunction) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, -1e-40f, 86.9f, -86.9f, 87.5f, -87.5f,
                              88.7f, -88.7f, 200.0f, -200.0f, 3e38f, -3e38f, inf};
    for (int threads : {1, 2, 3}) {
        for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(15), size_t(16), size_t(17), size_t(100), size_t(40003)}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", " + std::to_string(n) + " values");
            Executor e;
            e.options.threads = threads;
            const int x = addFloat(e, "x", {1, (int)n});
            const int y = addFloat(e, "y", {1, (int)n});
            e.tensors[x].isInput = true;
            e.tensors[y].isOutput = true;
            e.inputs = {x};
            e.outputs = {y};
            e.addNode(Op::kSilu, "SILU", 0, {x}, {y});
            ASSERT_TRUE(e.finalize());
            ASSERT_TRUE(e.prepare());
            ASSERT_TRUE(e.allocate());
            float* in = e.tensors[x].data<float>();
            for (size_t i = 0; i < n; ++i) {
                // -30 .. 30 in uneven steps, with the special values spread in.
                in[i] = (float)((double)((i * 7919) % 6001) / 100.0 - 30.0);
                if (i % 13 == 5) in[i] = specials[(i / 13) % (sizeof specials / sizeof *specials)];
            }
            ASSERT_TRUE(e.invoke());
            const float* out = e.tensors[y].data<float>();
            for (size_t i = 0; i < n; ++i) {
                const double want = siluRef(in[i]);
                if (std::isinf(in[i]) && in[i] > 0) {
                    EXPECT_EQ(out[i], inf) << i;
                    continue;
                }
                // Far below zero the result is a vanishing product (or 0).
                EXPECT_NEAR(out[i], want, 4e-7 * std::fabs(want) + 1e-35) << "x = " << in[i];
            }
            // NaN stays NaN.
            in[0] = std::numeric_limits<float>::quiet_NaN();
            ASSERT_TRUE(e.invoke());
            EXPECT_TRUE(std::isnan(e.tensors[y].data<float>()[0]));
        }
    }
}

// Thread counts change how the work is split, never a result.
TEST(GraphKernels, SiluIsTheSameAtEveryThreadCount) {
    const size_t n = 123457;
    std::vector<std::vector<float>> results;
    for (int threads : {1, 2, 4}) {
        Executor e;
        e.options.threads = threads;
        const int x = addFloat(e, "x", {1, 7, (int)(n / 7)});
        const int y = addFloat(e, "y", {1, 7, (int)(n / 7)});
        e.tensors[x].isInput = true;
        e.tensors[y].isOutput = true;
        e.inputs = {x};
        e.outputs = {y};
        e.addNode(Op::kSilu, "SILU", 0, {x}, {y});
        ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
        const size_t m = e.tensors[x].count();
        float* in = e.tensors[x].data<float>();
        for (size_t i = 0; i < m; ++i) in[i] = (float)std::sin((double)i * 0.37) * 12.0f;
        ASSERT_TRUE(e.invoke());
        results.emplace_back(e.tensors[y].data<float>(), e.tensors[y].data<float>() + m);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

// Channel planes to channel-last and other permutations, against the
// index definition out[i0..] = in[perm applied]: few rows (the planes of an
// image, one interleaving pass) over more columns than one work chunk,
// batches of them, and the tiled and strided paths beside them.
TEST(GraphKernels, TransposeMovesEveryElementWhereThePermutationSays) {
    struct Case {
        Shape shape;
        std::vector<int32_t> perm;
    };
    const Case cases[] = {
        {{1, 3, 7, 900}, {0, 2, 3, 1}},  // NCHW -> NHWC with 3 planes
        {{2, 2, 5001}, {0, 2, 1}},
        {{1, 4, 4099}, {0, 2, 1}},
        {{3, 3, 1, 17}, {0, 2, 3, 1}},
        {{1, 5, 6, 70}, {0, 2, 3, 1}},   // tiled
        {{1, 6, 70, 5}, {0, 3, 1, 2}},   // back to planes
        {{2, 3, 4, 5}, {2, 0, 3, 1}},    // strided
    };
    for (int threads : {1, 3}) {
        for (const Case& k : cases) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", rank " + std::to_string(k.shape.size()) +
                         ", first dims " + std::to_string(k.shape[0]) + "x" + std::to_string(k.shape[1]));
            Executor e;
            e.options.threads = threads;
            Shape outShape;
            for (int32_t p : k.perm) outShape.push_back(k.shape[p]);
            const int x = addFloat(e, "x", k.shape);
            const int perm = addInts(e, k.perm);
            const int y = addFloat(e, "y", outShape);
            e.tensors[x].isInput = true;
            e.tensors[y].isOutput = true;
            e.inputs = {x};
            e.outputs = {y};
            e.addNode(Op::kTranspose, "TRANSPOSE", 0, {x, perm}, {y});
            ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
            const size_t n = e.tensors[x].count();
            float* in = e.tensors[x].data<float>();
            for (size_t i = 0; i < n; ++i) in[i] = (float)i;
            ASSERT_TRUE(e.invoke());
            ASSERT_EQ(e.tensors[y].shape, outShape);
            const float* out = e.tensors[y].data<float>();
            const int rank = (int)k.shape.size();
            std::vector<size_t> inStride(rank, 1);
            for (int d = rank - 2; d >= 0; --d) inStride[d] = inStride[d + 1] * (size_t)k.shape[d + 1];
            std::vector<int> idx(rank, 0);
            size_t wrong = 0;
            for (size_t o = 0; o < n; ++o) {
                size_t src = 0;
                for (int d = 0; d < rank; ++d) src += (size_t)idx[d] * inStride[k.perm[d]];
                if (out[o] != (float)src) ++wrong;
                for (int d = rank - 1; d >= 0 && ++idx[d] == outShape[d]; --d) idx[d] = 0;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

namespace aliasing {

int addT(Executor& e, const std::string& name, vtgraph::DataType type, const Shape& shape, bool quant = false) {
    Tensor t;
    t.name = name;
    t.type = type;
    t.shape = shape;
    t.bytes = vtgraph::flatSize(shape) * vtgraph::typeSize(type);
    if (quant) {
        t.quant.scale = {0.05f};
        t.quant.zeroPoint = {100};
    }
    return e.addTensor(std::move(t));
}

template <typename T>
int addConst(Executor& e, const std::string& name, vtgraph::DataType type, const Shape& shape, const std::vector<T>& v,
             bool quant = false) {
    const int i = addT(e, name, type, shape, quant);
    Tensor& t = e.tensors[i];
    t.isConst = t.modelConst = true;
    t.owned.allocate(t.bytes);
    std::memcpy(t.owned.data(), v.data(), t.bytes);
    t.setData(t.owned.data());
    return i;
}

// One chain of element-wise operators: its tensors by name, which of them
// the plan must put in one buffer (the output written over its input) and
// which in two (the input is read again later, is a model input, or is the
// operator's other input too).
struct Chain {
    const char* name;
    std::function<void(Executor&, std::map<std::string, int>&)> build;
    std::vector<std::pair<const char*, const char*>> shared, apart;
};

std::vector<Chain> chains() {
    using vtgraph::kFloat32;
    using vtgraph::kInt32;
    using vtgraph::kUInt8;
    std::vector<Chain> out;
    // Float: XNNPACK's unary and broadcasting binary operators and the own
    // SiLU, over more elements than one thread's share.
    out.push_back({"float",
                   [](Executor& e, std::map<std::string, int>& t) {
                       const Shape s = {1, 4, 9, 2000};
                       std::vector<float> bias(2000), c = {-1.0f, 0.5f, 0.0f, 2.0f};
                       for (size_t i = 0; i < bias.size(); ++i) bias[i] = (float)std::cos((double)i) * 0.8f;
                       for (const char* n : {"x", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "y"}) t[n] = addT(e, n, kFloat32, s);
                       t["bias"] = addConst(e, "bias", kFloat32, {1, 1, 1, 2000}, bias);
                       t["c"] = addConst(e, "c", kFloat32, {1, 4, 1, 1}, c);
                       e.addNode(Op::kNeg, "NEG", 0, {t["x"]}, {t["t0"]});
                       e.addNode(Op::kSilu, "SILU", 1, {t["t0"]}, {t["t1"]});
                       e.addNode(Op::kAdd, "ADD", 2, {t["t1"], t["bias"]}, {t["t2"]});
                       e.addNode(Op::kSub, "SUB", 3, {t["c"], t["t2"]}, {t["t3"]});
                       e.addNode(Op::kAbs, "ABS", 4, {t["t3"]}, {t["t4"]});
                       e.addNode(Op::kMul, "MUL", 5, {t["t4"], t["t3"]}, {t["t5"]});
                       e.addNode(Op::kAdd, "ADD", 6, {t["t5"], t["t5"]}, {t["t6"]});
                       e.addNode(Op::kNeg, "NEG", 7, {t["t6"]}, {t["y"]});
                   },
                   {{"t0", "t1"}, {"t1", "t2"}, {"t2", "t3"}, {"t4", "t5"}},
                   {{"x", "t0"}, {"t3", "t4"}, {"t5", "t6"}, {"t6", "y"}}});
    // Int32: the own broadcasting loops, the full-shape input in either slot.
    out.push_back({"int32",
                   [](Executor& e, std::map<std::string, int>& t) {
                       const Shape s = {2, 3, 20000};
                       for (const char* n : {"x", "a", "b", "d", "g", "y"}) t[n] = addT(e, n, kInt32, s);
                       t["k"] = addConst(e, "k", kInt32, {1, 3, 1}, std::vector<int32_t>{3, -2, 5});
                       e.addNode(Op::kAdd, "ADD", 0, {t["x"], t["k"]}, {t["a"]});
                       e.addNode(Op::kMul, "MUL", 1, {t["a"], t["k"]}, {t["b"]});
                       e.addNode(Op::kSub, "SUB", 2, {t["k"], t["b"]}, {t["d"]});
                       e.addNode(Op::kMaximum, "MAXIMUM", 3, {t["d"], t["a"]}, {t["g"]});
                       e.addNode(Op::kAdd, "ADD", 4, {t["g"], t["k"]}, {t["y"]});
                   },
                   {{"b", "d"}, {"d", "g"}},
                   {{"x", "a"}, {"a", "b"}, {"g", "y"}}});
    // Quantised 8-bit: a table activation and additions, one of them split
    // over the threads.
    out.push_back({"uint8",
                   [](Executor& e, std::map<std::string, int>& t) {
                       const Shape s = {1, 2, 40000};
                       for (const char* n : {"x", "q1", "q2", "q3", "y"}) t[n] = addT(e, n, kUInt8, s, true);
                       t["c"] = addConst(e, "c", kUInt8, {1, 2, 1}, std::vector<uint8_t>{90, 130}, true);
                       e.addNode(Op::kAdd, "ADD", 0, {t["x"], t["c"]}, {t["q1"]});
                       e.addNode(Op::kRelu, "RELU", 1, {t["q1"]}, {t["q2"]});
                       e.addNode(Op::kAdd, "ADD", 2, {t["q2"], t["x"]}, {t["q3"]});
                       e.addNode(Op::kAdd, "ADD", 3, {t["q3"], t["c"]}, {t["y"]});
                   },
                   {{"q1", "q2"}, {"q2", "q3"}},
                   {{"x", "q1"}, {"q3", "y"}}});
    return out;
}

struct Result {
    std::vector<uint8_t> first, second;  // the output after two invokes
    std::map<std::string, const void*> data;
};

// keepAll makes every tensor a model output, which the plan never writes
// over: the same kernels on separate buffers, as the reference.
Result run(const Chain& ch, int threads, bool xnn, bool keepAll) {
    Result r;
    Executor e;
    e.options.threads = threads;
    e.options.useXnnpack = xnn;
    std::map<std::string, int> t;
    ch.build(e, t);
    e.tensors[t["x"]].isInput = true;
    e.inputs = {t["x"]};
    for (auto& [name, idx] : t) {
        if (name == "x" || e.tensors[idx].isConst || (!keepAll && name != "y")) continue;
        e.tensors[idx].isOutput = true;
        e.outputs.push_back(idx);
    }
    EXPECT_TRUE(e.finalize() && e.prepare() && e.allocate());
    if (::testing::Test::HasFailure()) return r;
    Tensor& x = e.tensors[t["x"]];
    uint8_t* px = x.data<uint8_t>();
    for (size_t i = 0; i < x.count(); ++i) {
        if (x.type == vtgraph::kFloat32) reinterpret_cast<float*>(px)[i] = (float)std::sin((double)i * 0.013) * 3.0f;
        else if (x.type == vtgraph::kInt32) reinterpret_cast<int32_t*>(px)[i] = (int32_t)((i * 7919) % 2001) - 1000;
        else px[i] = (uint8_t)((i * 37) % 256);
    }
    const Tensor& y = e.tensors[t["y"]];
    EXPECT_TRUE(e.invoke());
    r.first.assign(y.data<uint8_t>(), y.data<uint8_t>() + y.bytes);
    EXPECT_TRUE(e.invoke());
    r.second.assign(y.data<uint8_t>(), y.data<uint8_t>() + y.bytes);
    for (auto& [name, idx] : t) r.data[name] = e.tensors[idx].data<void>();
    return r;
}

size_t differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace aliasing

// An element-wise operator that is the last reader of its input writes its
// output over it; results are byte for byte those of the same operators on
// separate buffers, at 1 and 3 threads, with and without XNNPACK, and a
// second invoke without a new input gives them again (the model input is
// never written over).
TEST(GraphKernels, ElementWiseOutputsWriteOverTheirLastReadInput) {
    for (const aliasing::Chain& ch : aliasing::chains()) {
        for (int threads : {1, 3}) {
            for (bool xnn : {true, false}) {
                SCOPED_TRACE(std::string(ch.name) + ", threads " + std::to_string(threads) + (xnn ? ", XNNPACK" : ", own kernels"));
                const aliasing::Result ref = aliasing::run(ch, threads, xnn, true);
                const aliasing::Result got = aliasing::run(ch, threads, xnn, false);
                ASSERT_FALSE(::testing::Test::HasFailure());
                for (auto& [a, b] : ch.shared) {
                    EXPECT_EQ(got.data.at(a), got.data.at(b)) << a << " and " << b << " should share a buffer";
                    EXPECT_NE(ref.data.at(a), ref.data.at(b)) << a << " and " << b << " (all kept)";
                }
                for (auto& [a, b] : ch.apart) EXPECT_NE(got.data.at(a), got.data.at(b)) << a << " and " << b;
                EXPECT_EQ(aliasing::differing(got.first, ref.first), 0u);
                EXPECT_EQ(aliasing::differing(got.second, ref.first), 0u) << "second invoke";
                EXPECT_EQ(aliasing::differing(ref.second, ref.first), 0u) << "second invoke (all kept)";
            }
        }
    }
}

}  // namespace

// Output size and leading padding of a window along one axis as the format
// defines them (padding 0 SAME, 1 VALID).
void windowGeometry(int padding, int in, int kern, int stride, int dil, int* out, int* before) {
    const int span = (kern - 1) * dil + 1;
    *out = padding == 0 ? (in + stride - 1) / stride : (in - span + stride) / stride;
    const int total = std::max(0, (*out - 1) * stride + span - in);
    *before = padding == 0 ? total / 2 : 0;
}

namespace dwconv {

struct Case {
    int h, w, c, kh, kw, sh, sw, dh, dw;
    int padding;      // 0 SAME, 1 VALID
    int activation;   // 0 none, 1 RELU, 3 RELU6
    bool grouped;     // CONV_2D with one group per channel instead of DEPTHWISE_CONV_2D
};

int addConstFloats(Executor& e, const std::string& name, const Shape& shape, const std::vector<float>& v) {
    return aliasing::addConst(e, name, vtgraph::kFloat32, shape, v);
}

struct Output {
    std::vector<float> y;
    Shape shape;
};

Output run(const Case& k, const std::vector<float>& x, const std::vector<float>& taps, const std::vector<float>& bias,
           int threads, bool xnn) {
    Output r;
    Executor e;
    e.options.threads = threads;
    e.options.useXnnpack = xnn;
    const int in = addFloat(e, "x", {1, k.h, k.w, k.c});
    // Filter [1, kh, kw, c] (tap-major) or, grouped, [c, kh, kw, 1].
    std::vector<float> filter(taps.size());
    for (int t = 0; t < k.kh * k.kw; ++t)
        for (int ch = 0; ch < k.c; ++ch)
            filter[k.grouped ? (size_t)ch * k.kh * k.kw + t : (size_t)t * k.c + ch] = taps[(size_t)t * k.c + ch];
    const int w = addConstFloats(e, "w", k.grouped ? Shape{k.c, k.kh, k.kw, 1} : Shape{1, k.kh, k.kw, k.c}, filter);
    const int b = addConstFloats(e, "b", {k.c}, bias);
    const int out = addFloat(e, "y", {1, 1, 1, 1});
    e.tensors[in].isInput = true;
    e.tensors[out].isOutput = true;
    e.inputs = {in};
    e.outputs = {out};
    vtgraph::Attrs a;
    a.set("padding", k.padding);
    a.set("stride_h", k.sh);
    a.set("stride_w", k.sw);
    a.set("dilation_h", k.dh);
    a.set("dilation_w", k.dw);
    a.set("activation", k.activation);
    if (!k.grouped) a.set("depth_multiplier", 1);
    e.addNode(k.grouped ? Op::kConv2D : Op::kDepthwiseConv2D, "CONV", 0, {in, w, b}, {out}, a);
    EXPECT_TRUE(e.finalize() && e.prepare() && e.allocate());
    if (::testing::Test::HasFailure()) return r;
    std::memcpy(e.tensors[in].data<float>(), x.data(), x.size() * sizeof(float));
    EXPECT_TRUE(e.invoke());
    const Tensor& y = e.tensors[out];
    r.shape = y.shape;
    r.y.assign(y.data<float>(), y.data<float>() + y.count());
    return r;
}

}  // namespace dwconv

// Convolutions with one filter per channel (depthwise, and grouped with as
// many groups as channels): every output against the sum computed here in
// double precision, over channel counts around the vector widths, 3x3 and
// 5x5 filters, strides, dilations, SAME and VALID padding, fused
// activations, inputs narrower than the filter; 1 and 3 threads, with the
// fast kernels and with the plain loops.
TEST(GraphKernels, DepthwiseConvolutionMatchesTheDirectSum) {
    const dwconv::Case cases[] = {
        {30, 40, 64, 3, 3, 1, 1, 1, 1, 0, 0, false}, {60, 80, 16, 3, 3, 1, 1, 1, 1, 0, 1, false},
        {15, 20, 51, 3, 3, 1, 1, 1, 1, 0, 3, true},  {17, 23, 24, 3, 3, 2, 2, 1, 1, 0, 1, false},
        {16, 16, 3, 5, 5, 1, 1, 1, 1, 0, 0, false},  {21, 19, 40, 5, 5, 2, 1, 1, 1, 1, 0, true},
        {12, 13, 8, 3, 3, 1, 1, 2, 2, 0, 0, false},  {9, 31, 17, 3, 3, 1, 1, 1, 3, 1, 3, false},
        {2, 3, 33, 3, 3, 1, 1, 1, 1, 0, 1, false},   {1, 1, 72, 3, 3, 1, 1, 1, 1, 0, 0, true},
    };
    for (const dwconv::Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.h) + "x" + std::to_string(k.w) + "x" + std::to_string(k.c) + " filter " +
                     std::to_string(k.kh) + "x" + std::to_string(k.kw) + " stride " + std::to_string(k.sh) + "," +
                     std::to_string(k.sw) + " dilation " + std::to_string(k.dh) + "," + std::to_string(k.dw) +
                     (k.padding ? " VALID" : " SAME") + (k.grouped ? " grouped" : ""));
        std::vector<float> x((size_t)k.h * k.w * k.c), taps((size_t)k.kh * k.kw * k.c), bias(k.c);
        for (size_t i = 0; i < x.size(); ++i) x[i] = (float)std::sin((double)i * 0.71) * 2.0f;
        for (size_t i = 0; i < taps.size(); ++i) taps[i] = (float)std::cos((double)i * 1.3) * 0.5f;
        for (int i = 0; i < k.c; ++i) bias[i] = 0.1f * (float)(i % 7) - 0.3f;
        // Output size and leading padding as the format defines them.
        int oh, ow, pt, pl;
        windowGeometry(k.padding, k.h, k.kh, k.sh, k.dh, &oh, &pt);
        windowGeometry(k.padding, k.w, k.kw, k.sw, k.dw, &ow, &pl);
        for (int threads : {1, 3}) {
            for (bool xnn : {true, false}) {
                SCOPED_TRACE(std::string(xnn ? "fast kernels" : "plain loops") + ", threads " + std::to_string(threads));
                const dwconv::Output got = dwconv::run(k, x, taps, bias, threads, xnn);
                ASSERT_FALSE(::testing::Test::HasFailure());
                ASSERT_EQ(got.shape, (Shape{1, oh, ow, k.c}));
                double worst = 0;
                for (int oy = 0; oy < oh; ++oy)
                    for (int ox = 0; ox < ow; ++ox)
                        for (int ch = 0; ch < k.c; ++ch) {
                            double sum = bias[ch], mag = std::fabs(bias[ch]);
                            for (int ky = 0; ky < k.kh; ++ky)
                                for (int kx = 0; kx < k.kw; ++kx) {
                                    const int iy = oy * k.sh - pt + ky * k.dh, ix = ox * k.sw - pl + kx * k.dw;
                                    if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                                    const double term = (double)x[((size_t)iy * k.w + ix) * k.c + ch] *
                                                        taps[((size_t)ky * k.kw + kx) * k.c + ch];
                                    sum += term;
                                    mag += std::fabs(term);
                                }
                            if (k.activation == 1) sum = std::max(sum, 0.0);
                            if (k.activation == 3) sum = std::min(std::max(sum, 0.0), 6.0);
                            const double d = std::fabs(got.y[((size_t)oy * ow + ox) * k.c + ch] - sum);
                            worst = std::max(worst, d / std::max(mag, 1e-3));
                        }
                EXPECT_LT(worst, 1e-6);
            }
        }
    }
}

namespace pointwise {

// A 1x1 convolution [1, h, w, k] -> [1, h, w, n], optionally followed by a
// SILU and a NEG; `keepConv` makes the convolution's result a model output
// too.
struct Built {
    std::vector<float> conv, y;
};

Built run(int h, int w, int k, int n, int activation, bool silu, bool keepConv, int threads, bool xnn,
          const std::vector<float>& x, const std::vector<float>& filter, const std::vector<float>& bias) {
    Built r;
    Executor e;
    e.options.threads = threads;
    e.options.useXnnpack = xnn;
    const int in = addFloat(e, "x", {1, h, w, k});
    const int wt = dwconv::addConstFloats(e, "w", {n, 1, 1, k}, filter);
    const int b = dwconv::addConstFloats(e, "b", {n}, bias);
    const int c = addFloat(e, "c", {1, 1, 1, 1});
    e.tensors[in].isInput = true;
    e.inputs = {in};
    vtgraph::Attrs a;
    a.set("padding", 1);
    a.set("stride_h", 1);
    a.set("stride_w", 1);
    a.set("activation", activation);
    e.addNode(Op::kConv2D, "CONV", 0, {in, wt, b}, {c}, a);
    int y = c;
    if (silu) {
        // SILU, then NEG: the SILU's result stays inside the graph, where the
        // plan may write it over the convolution's.
        const int s = addFloat(e, "s", {1, 1, 1, 1});
        y = addFloat(e, "y", {1, 1, 1, 1});
        e.addNode(Op::kSilu, "SILU", 1, {c}, {s});
        e.addNode(Op::kNeg, "NEG", 2, {s}, {y});
    }
    if (keepConv && y != c) {
        e.tensors[c].isOutput = true;
        e.outputs.push_back(c);
    }
    e.tensors[y].isOutput = true;
    e.outputs.push_back(y);
    EXPECT_TRUE(e.finalize() && e.prepare() && e.allocate());
    if (::testing::Test::HasFailure()) return r;
    std::memcpy(e.tensors[in].data<float>(), x.data(), x.size() * sizeof(float));
    EXPECT_TRUE(e.invoke());
    r.y.assign(e.tensors[y].data<float>(), e.tensors[y].data<float>() + e.tensors[y].count());
    if (keepConv) r.conv.assign(e.tensors[c].data<float>(), e.tensors[c].data<float>() + e.tensors[c].count());
    return r;
}

}  // namespace pointwise

// 1x1 convolutions: every output against the sum computed here in double
// precision, over channel counts around the vector widths and tile sizes
// and pixel counts that leave partial tiles, with fused activations; 1 and
// 3 threads, fast kernels and plain loops. A SILU after the convolution
// gives the same bytes whether the convolution does it as it stores (its
// result read by nobody else) or the SILU runs on its own (the result is
// also a model output).
TEST(GraphKernels, PointwiseConvolutionMatchesTheDirectSumAndTakesInItsSilu) {
    struct Case {
        int h, w, k, n, activation;
    };
    const Case cases[] = {{30, 40, 64, 64, 0}, {52, 52, 64, 80, 1}, {13, 13, 512, 256, 0}, {7, 11, 3, 17, 3},
                          {1, 1, 129, 51, 0},  {5, 7, 16, 1, 1},     {2, 5, 1, 100, 0},     {9, 9, 33, 48, 3}};
    for (const Case& t : cases) {
        SCOPED_TRACE(std::to_string(t.h) + "x" + std::to_string(t.w) + " pixels, " + std::to_string(t.k) + " -> " +
                     std::to_string(t.n) + " channels, activation " + std::to_string(t.activation));
        const size_t px = (size_t)t.h * t.w;
        std::vector<float> x(px * t.k), filter((size_t)t.n * t.k), bias(t.n);
        for (size_t i = 0; i < x.size(); ++i) x[i] = (float)std::sin((double)i * 0.37) * 2.0f;
        for (size_t i = 0; i < filter.size(); ++i) filter[i] = (float)std::cos((double)i * 0.91) / std::sqrt((double)t.k);
        for (int i = 0; i < t.n; ++i) bias[i] = 0.05f * (float)(i % 9) - 0.2f;
        for (int threads : {1, 3}) {
            for (bool xnn : {true, false}) {
                SCOPED_TRACE(std::string(xnn ? "fast kernels" : "plain loops") + ", threads " + std::to_string(threads));
                const pointwise::Built plain = pointwise::run(t.h, t.w, t.k, t.n, t.activation, false, false, threads, xnn,
                                                              x, filter, bias);
                ASSERT_FALSE(::testing::Test::HasFailure());
                ASSERT_EQ(plain.y.size(), px * t.n);
                double worst = 0;
                for (size_t p = 0; p < px; ++p)
                    for (int o = 0; o < t.n; ++o) {
                        double sum = bias[o], mag = std::fabs(bias[o]);
                        for (int i = 0; i < t.k; ++i) {
                            const double term = (double)x[p * t.k + i] * filter[(size_t)o * t.k + i];
                            sum += term;
                            mag += std::fabs(term);
                        }
                        if (t.activation == 1) sum = std::max(sum, 0.0);
                        if (t.activation == 3) sum = std::min(std::max(sum, 0.0), 6.0);
                        worst = std::max(worst, std::fabs(plain.y[p * t.n + o] - sum) / std::max(mag, 1e-3));
                    }
                EXPECT_LT(worst, 1e-6);
                const pointwise::Built fused = pointwise::run(t.h, t.w, t.k, t.n, t.activation, true, false, threads, xnn,
                                                              x, filter, bias);
                const pointwise::Built apart = pointwise::run(t.h, t.w, t.k, t.n, t.activation, true, true, threads, xnn,
                                                              x, filter, bias);
                ASSERT_FALSE(::testing::Test::HasFailure());
                EXPECT_EQ(apart.conv, plain.y);
                EXPECT_EQ(fused.y, apart.y);
                ASSERT_EQ(fused.y.size(), plain.y.size());
                for (size_t i = 0; i < plain.y.size(); i += 97)
                    EXPECT_NEAR(-fused.y[i], plain.y[i] / (1.0 + std::exp(-(double)plain.y[i])), 1e-5);
            }
        }
    }
}

namespace maxpool {

struct Case {
    int h, w, c, kh, kw, sh, sw;
    int padding;     // 0 SAME, 1 VALID
    int activation;  // 0 none, 1 RELU, 3 RELU6
};

std::vector<float> run(const Case& k, const std::vector<float>& x, int threads, bool xnn) {
    Executor e;
    e.options.threads = threads;
    e.options.useXnnpack = xnn;
    const int in = addFloat(e, "x", {1, k.h, k.w, k.c});
    const int out = addFloat(e, "y", {1, 1, 1, 1});
    e.tensors[in].isInput = true;
    e.tensors[out].isOutput = true;
    e.inputs = {in};
    e.outputs = {out};
    vtgraph::Attrs a;
    a.set("padding", k.padding);
    a.set("filter_h", k.kh);
    a.set("filter_w", k.kw);
    a.set("stride_h", k.sh);
    a.set("stride_w", k.sw);
    a.set("activation", k.activation);
    e.addNode(Op::kMaxPool2D, "POOL", 0, {in}, {out}, a);
    const bool ready = e.finalize() && e.prepare() && e.allocate();
    EXPECT_TRUE(ready);
    if (!ready) return {};
    std::memcpy(e.tensors[in].data<float>(), x.data(), x.size() * sizeof(float));
    EXPECT_TRUE(e.invoke());
    return std::vector<float>(e.tensors[out].data<float>(), e.tensors[out].data<float>() + e.tensors[out].count());
}

}  // namespace maxpool

// Float max pooling: every output the maximum of its window's positions
// inside the input, computed here, then the fused activation's bounds; 2x2 and 3x3 windows of stride 2, the
// large stride-1 windows of pyramid pooling, channel counts around the
// vector widths, SAME and VALID padding; 1 and 3 threads, fast kernels and
// plain loops, the same values from both.
TEST(GraphKernels, MaxPoolingTakesTheLargestValueInsideEachWindow) {
    const maxpool::Case cases[] = {
        {60, 80, 16, 2, 2, 2, 2, 1, 0}, {30, 40, 64, 2, 2, 2, 2, 0, 1}, {13, 13, 128, 5, 5, 1, 1, 0, 0},
        {13, 13, 20, 13, 13, 1, 1, 0, 3}, {15, 21, 3, 3, 3, 2, 2, 0, 1}, {7, 9, 17, 3, 3, 2, 2, 1, 0},
        {4, 5, 33, 9, 9, 1, 1, 0, 0},     {1, 1, 8, 2, 2, 2, 2, 0, 0},
    };
    for (const maxpool::Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.h) + "x" + std::to_string(k.w) + "x" + std::to_string(k.c) + " window " +
                     std::to_string(k.kh) + "x" + std::to_string(k.kw) + " stride " + std::to_string(k.sh) +
                     (k.padding ? " VALID" : " SAME") + " activation " + std::to_string(k.activation));
        std::vector<float> x((size_t)k.h * k.w * k.c);
        for (size_t i = 0; i < x.size(); ++i) x[i] = (float)std::sin((double)i * 0.53) * 3.0f - 0.5f;
        int oh, ow, pt, pl;
        windowGeometry(k.padding, k.h, k.kh, k.sh, 1, &oh, &pt);
        windowGeometry(k.padding, k.w, k.kw, k.sw, 1, &ow, &pl);
        std::vector<float> want((size_t)oh * ow * k.c);
        for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
                for (int ch = 0; ch < k.c; ++ch) {
                    float m = -std::numeric_limits<float>::infinity();
                    for (int y = oy * k.sh - pt; y < oy * k.sh - pt + k.kh; ++y)
                        for (int xx = ox * k.sw - pl; xx < ox * k.sw - pl + k.kw; ++xx) {
                            if (y < 0 || y >= k.h || xx < 0 || xx >= k.w) continue;
                            const float v = x[((size_t)y * k.w + xx) * k.c + ch];
                            if (v > m) m = v;
                        }
                    if (k.activation == 1) m = std::max(m, 0.0f);
                    if (k.activation == 3) m = std::min(std::max(m, 0.0f), 6.0f);
                    want[((size_t)oy * ow + ox) * k.c + ch] = m;
                }
        for (int threads : {1, 3}) {
            for (bool xnn : {true, false}) {
                SCOPED_TRACE(std::string(xnn ? "fast kernels" : "plain loops") + ", threads " + std::to_string(threads));
                EXPECT_EQ(maxpool::run(k, x, threads, xnn), want);
            }
        }
    }
}

namespace qadd {

// ADD or SUB of two quantised tensors of the same shape holding every pair
// of bytes once; the output bytes.
std::vector<uint8_t> run(Op op, vtgraph::DataType type, float sa, int za, float sb, int zb, float so, int zo,
                         int activation, bool xnn) {
    Executor e;
    e.options.threads = 2;
    e.options.useXnnpack = xnn;
    auto add = [&](const char* name, float scale, int zp) {
        Tensor t;
        t.name = name;
        t.type = type;
        t.shape = {1, 256, 256};
        t.bytes = 65536;
        t.quant.scale = {scale};
        t.quant.zeroPoint = {zp};
        return e.addTensor(std::move(t));
    };
    const int a = add("a", sa, za), b = add("b", sb, zb), y = add("y", so, zo);
    e.tensors[a].isInput = e.tensors[b].isInput = true;
    e.tensors[y].isOutput = true;
    e.inputs = {a, b};
    e.outputs = {y};
    vtgraph::Attrs at;
    at.set("activation", activation);
    e.addNode(op, op == Op::kAdd ? "ADD" : "SUB", 0, {a, b}, {y}, at);
    EXPECT_TRUE(e.finalize() && e.prepare() && e.allocate());
    if (::testing::Test::HasFailure()) return {};
    uint8_t* pa = e.tensors[a].data<uint8_t>();
    uint8_t* pb = e.tensors[b].data<uint8_t>();
    for (int i = 0; i < 65536; ++i) {
        pa[i] = (uint8_t)(i & 255);
        pb[i] = (uint8_t)(i >> 8);
    }
    EXPECT_TRUE(e.invoke());
    return std::vector<uint8_t>(e.tensors[y].data<uint8_t>(), e.tensors[y].data<uint8_t>() + 65536);
}

}  // namespace qadd

// Quantised ADD and SUB of same-shape inputs run on rescaling tables and
// vector lanes with the fast kernels: the same bytes as the plain loop's
// integer arithmetic for every pair of input bytes, over scale ratios on
// both sides of one (right and left shifts of the output multiplier), zero
// points at the ends of the range, uint8 and int8, with and without RELU6.
TEST(GraphKernels, QuantisedAddGivesThePlainLoopsBytesForEveryPair) {
    struct Case {
        float sa;
        int za;
        float sb;
        int zb;
        float so;
        int zo;
    };
    const Case cases[] = {{0.401f, 136, 0.276f, 119, 0.427f, 131}, {0.05f, 0, 0.05f, 255, 0.1f, 128},
                          {0.02f, 128, 0.9f, 3, 0.0005f, 250},     {1.5f, 77, 0.0123f, 200, 3.0f, 0},
                          {0.0039f, 0, 0.0039f, 0, 0.0039f, 0}};
    for (vtgraph::DataType type : {vtgraph::kUInt8, vtgraph::kInt8})
        for (const Case& k : cases)
            for (Op op : {Op::kAdd, Op::kSub})
                for (int act : {0, 3}) {
                    const int shift = type == vtgraph::kInt8 ? -128 : 0;
                    SCOPED_TRACE(std::string(op == Op::kAdd ? "ADD" : "SUB") + (type == vtgraph::kInt8 ? " int8" : " uint8") +
                                 " scales " + std::to_string(k.sa) + " " + std::to_string(k.sb) + " -> " +
                                 std::to_string(k.so) + (act ? " RELU6" : ""));
                    const std::vector<uint8_t> fast = qadd::run(op, type, k.sa, k.za + shift, k.sb, k.zb + shift, k.so,
                                                                k.zo + shift, act, true);
                    const std::vector<uint8_t> plain = qadd::run(op, type, k.sa, k.za + shift, k.sb, k.zb + shift, k.so,
                                                                 k.zo + shift, act, false);
                    ASSERT_FALSE(::testing::Test::HasFailure());
                    size_t differ = 0;
                    for (size_t i = 0; i < plain.size(); ++i) differ += fast[i] != plain[i];
                    EXPECT_EQ(differ, 0u);
                    // Not a constant output.
                    EXPECT_GT(std::set<uint8_t>(plain.begin(), plain.end()).size(), 1u);
                }
}

// A SILU after a depthwise convolution: the same bytes whether the
// convolution does it row by row as it stores (its result read by nobody
// else) or the SILU runs on its own (the result is also a model output).
TEST(GraphKernels, DepthwiseConvolutionTakesInItsSilu) {
    const int h = 23, w = 29, ch = 40;
    std::vector<float> x((size_t)h * w * ch), taps(9 * ch), bias(ch);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)std::sin((double)i * 0.29) * 3.0f;
    for (size_t i = 0; i < taps.size(); ++i) taps[i] = (float)std::cos((double)i * 0.7) * 0.4f;
    for (int i = 0; i < ch; ++i) bias[i] = 0.02f * (float)i - 0.4f;
    std::vector<std::vector<float>> results;
    for (bool keepConv : {false, true}) {
        for (int threads : {1, 3}) {
            Executor e;
            e.options.threads = threads;
            const int in = addFloat(e, "x", {1, h, w, ch});
            const int wt = dwconv::addConstFloats(e, "w", {1, 3, 3, ch}, taps);
            const int b = dwconv::addConstFloats(e, "b", {ch}, bias);
            const int c = addFloat(e, "c", {1, 1, 1, 1}), s = addFloat(e, "s", {1, 1, 1, 1}), y = addFloat(e, "y", {1, 1, 1, 1});
            e.tensors[in].isInput = true;
            e.inputs = {in};
            vtgraph::Attrs a;
            a.set("padding", 0);
            a.set("stride_h", 1);
            a.set("stride_w", 1);
            a.set("depth_multiplier", 1);
            e.addNode(Op::kDepthwiseConv2D, "DEPTHWISE_CONV_2D", 0, {in, wt, b}, {c}, a);
            e.addNode(Op::kSilu, "SILU", 1, {c}, {s});
            e.addNode(Op::kNeg, "NEG", 2, {s}, {y});
            if (keepConv) {
                e.tensors[c].isOutput = true;
                e.outputs.push_back(c);
            }
            e.tensors[y].isOutput = true;
            e.outputs.push_back(y);
            ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
            std::memcpy(e.tensors[in].data<float>(), x.data(), x.size() * sizeof(float));
            ASSERT_TRUE(e.invoke());
            results.emplace_back(e.tensors[y].data<float>(), e.tensors[y].data<float>() + e.tensors[y].count());
        }
    }
    for (size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], results[0]) << k;
}

// A model input read only by operators that take their inputs' addresses
// when they run (here a TRANSPOSE) can be read from the caller's memory for
// one invocation; an input that a convolution binds at setup cannot.
TEST(GraphKernels, AnInputReadOnlyByRunTimeReadersIsBorrowedForOneInvocation) {
    Executor e;
    const int x = addFloat(e, "x", {1, 3, 4, 5});
    const int perm = addInts(e, {0, 2, 3, 1});
    const int y = addFloat(e, "y", {1, 1, 1, 1});
    e.tensors[x].isInput = true;
    e.tensors[y].isOutput = true;
    e.inputs = {x};
    e.outputs = {y};
    e.addNode(Op::kTranspose, "TRANSPOSE", 0, {x, perm}, {y});
    ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
    ASSERT_TRUE(e.inputBorrowable(0));
    std::vector<float> mine(60);
    for (int i = 0; i < 60; ++i) mine[i] = (float)i;
    float* own = e.tensors[x].data<float>();
    std::fill(own, own + 60, -1.0f);
    ASSERT_TRUE(e.invokeWithInput(0, mine.data()));
    const float* out = e.tensors[y].data<float>();
    // out[h][w][c] = in[c][h][w]
    for (int h = 0; h < 4; ++h)
        for (int w = 0; w < 5; ++w)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(out[(h * 5 + w) * 3 + c], mine[(c * 4 + h) * 5 + w]);
    // The executor's own input buffer is back and untouched.
    EXPECT_EQ(e.tensors[x].data<float>(), own);
    EXPECT_EQ(own[7], -1.0f);
    ASSERT_TRUE(e.invoke());
    EXPECT_EQ(e.tensors[y].data<float>()[0], -1.0f);

    Executor conv;
    const int cx = addFloat(conv, "x", {1, 4, 4, 2});
    const int cw = dwconv::addConstFloats(conv, "w", {3, 1, 1, 2}, std::vector<float>(6, 0.5f));
    const int cy = addFloat(conv, "y", {1, 1, 1, 1});
    conv.tensors[cx].isInput = true;
    conv.tensors[cy].isOutput = true;
    conv.inputs = {cx};
    conv.outputs = {cy};
    vtgraph::Attrs a;
    a.set("padding", 1);
    a.set("stride_h", 1);
    a.set("stride_w", 1);
    conv.addNode(Op::kConv2D, "CONV_2D", 0, {cx, cw}, {cy}, a);
    ASSERT_TRUE(conv.finalize() && conv.prepare() && conv.allocate());
    EXPECT_FALSE(conv.inputBorrowable(0));
    EXPECT_FALSE(conv.invokeWithInput(0, mine.data()));
}

namespace {

// One element-wise operator of inputs `av` and `bv`, each of n values
// (shape [1, n]) or one value (shape [1]); returns its output.
std::vector<float> elementwise(Op op, int act, int threads, const std::vector<float>& av, const std::vector<float>& bv) {
    Executor e;
    e.options.threads = threads;
    const int n = (int)std::max(av.size(), bv.size());
    auto shapeOf = [](const std::vector<float>& v) { return v.size() == 1 ? Shape{1} : Shape{1, (int)v.size()}; };
    const int a = addFloat(e, "a", shapeOf(av));
    const int b = addFloat(e, "b", shapeOf(bv));
    const int o = addFloat(e, "o", {1, n});
    e.tensors[a].isInput = e.tensors[b].isInput = true;
    e.tensors[o].isOutput = true;
    e.inputs = {a, b};
    e.outputs = {o};
    vtgraph::Attrs attrs;
    if (act) attrs.set("activation", act);
    e.addNode(op, "OP", 0, {a, b}, {o}, attrs);
    if (!e.finalize() || !e.prepare() || !e.allocate()) return {};
    std::memcpy(e.tensors[a].data<float>(), av.data(), av.size() * sizeof(float));
    std::memcpy(e.tensors[b].data<float>(), bv.data(), bv.size() * sizeof(float));
    if (!e.invoke()) return {};
    const float* p = e.tensors[o].data<float>();
    return std::vector<float>(p, p + n);
}

}  // namespace

// Element-wise operators whose inputs are one run of elements (same shapes,
// or a single value against a tensor) are cut into pieces on the pool: the
// same bits as one thread, min/max picks and NaN included.
TEST(GraphKernels, OneRunElementwiseGivesTheSingleThreadBitsOnThePool) {
    const int n = 150001;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = (float)((int)(((long long)i * 7919) % 2003) - 1001) / 64.0f;
        y[i] = (float)((int)(((long long)i * 104729) % 1999) - 999) / 32.0f + 0.01f;
    }
    x[5] = std::numeric_limits<float>::quiet_NaN();
    y[9] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> single{0.75f};
    struct Case {
        Op op;
        int act;
    };
    const Case cases[] = {{Op::kAdd, 0}, {Op::kAdd, 3}, {Op::kSub, 1}, {Op::kMul, 0}, {Op::kDiv, 0},
                          {Op::kMaximum, 0}, {Op::kMinimum, 0}, {Op::kSquaredDifference, 0}};
    for (const Case& k : cases) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(vtgraph::opName(k.op)) + " activation " + std::to_string(k.act) + " form " +
                         std::to_string(form));
            // Same shapes, one value first, one value second.
            const std::vector<float>& av = form == 1 ? single : x;
            const std::vector<float>& bv = form == 0 ? y : form == 1 ? x : single;
            const std::vector<float> one = elementwise(k.op, k.act, 1, av, bv);
            const std::vector<float> four = elementwise(k.op, k.act, 4, av, bv);
            ASSERT_EQ(one.size(), (size_t)n);
            ASSERT_EQ(four.size(), (size_t)n);
            size_t differing = 0;
            for (int i = 0; i < n; ++i)
                if (std::memcmp(&one[i], &four[i], sizeof(float)) != 0) ++differing;
            EXPECT_EQ(differing, 0u);
        }
    }
}

// Concatenations and strided slices large enough to be shared out by rows:
// every element where the index definition puts it, at 1 and 4 threads.
TEST(GraphKernels, ConcatAndStridedSliceMoveEveryElementOnThePool) {
    const int H = 104, W = 104, C1 = 16, C2 = 24;
    auto value = [](int tensor, size_t i) { return (float)((int)((i * 7919 + (size_t)tensor * 31) % 4001) - 2000) / 256.0f; };
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        {
            // Channels of two inputs side by side, clamped to 0..6 (RELU6).
            Executor e;
            e.options.threads = threads;
            const int a = addFloat(e, "a", {1, H, W, C1}), b = addFloat(e, "b", {1, H, W, C2});
            const int y = addFloat(e, "y", {1, H, W, C1 + C2});
            e.tensors[a].isInput = e.tensors[b].isInput = true;
            e.tensors[y].isOutput = true;
            e.inputs = {a, b};
            e.outputs = {y};
            vtgraph::Attrs at;
            at.set("axis", 3);
            at.set("activation", 3);
            e.addNode(Op::kConcatenation, "CONCAT", 0, {a, b}, {y}, at);
            ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
            for (int t : {a, b})
                for (size_t i = 0; i < e.tensors[t].count(); ++i) e.tensors[t].data<float>()[i] = value(t, i);
            for (int run = 0; run < 3; ++run) {
                ASSERT_TRUE(e.invoke());
                const float* o = e.tensors[y].data<float>();
                size_t bad = 0;
                for (size_t p = 0; p < (size_t)H * W; ++p)
                    for (int ch = 0; ch < C1 + C2; ++ch) {
                        const float v = ch < C1 ? value(a, p * C1 + ch) : value(b, p * C2 + ch - C1);
                        if (o[p * (C1 + C2) + ch] != std::min(std::max(v, 0.0f), 6.0f)) ++bad;
                    }
                EXPECT_EQ(bad, 0u) << "run " << run;
            }
        }
        {
            // Every other row from row 1, columns 2 .. 2 + 3 * k, of each plane.
            Executor e;
            e.options.threads = threads;
            const int x = addFloat(e, "x", {1, 3, 416, 200});
            const int y = addFloat(e, "y", {1, 3, 208, 66});
            e.tensors[x].isInput = true;
            e.tensors[y].isOutput = true;
            e.inputs = {x};
            e.outputs = {y};
            e.addNode(Op::kStridedSlice, "SLICE", 0, {x, addInts(e, {0, 0, 1, 2}), addInts(e, {1, 3, 416, 200}),
                                                     addInts(e, {1, 1, 2, 3})}, {y});
            ASSERT_TRUE(e.finalize() && e.prepare() && e.allocate());
            ASSERT_EQ(vtgraph::shapeText(e.tensors[y].shape), "[1,3,208,66]");
            for (size_t i = 0; i < e.tensors[x].count(); ++i) e.tensors[x].data<float>()[i] = value(x, i);
            ASSERT_TRUE(e.invoke());
            const float* o = e.tensors[y].data<float>();
            size_t bad = 0;
            for (int pl = 0; pl < 3; ++pl)
                for (int r = 0; r < 208; ++r)
                    for (int col = 0; col < 66; ++col)
                        if (o[((size_t)pl * 208 + r) * 66 + col] != value(x, ((size_t)pl * 416 + 1 + 2 * r) * 200 + 2 + 3 * col))
                            ++bad;
            EXPECT_EQ(bad, 0u);
        }
    }
}
