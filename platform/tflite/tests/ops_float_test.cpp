// Float operators on every backend (XNNPACK or plain kernels, 1 or 3 threads).
#include <cmath>
#include <random>

#include "harness.h"

using namespace vtlite_test;

namespace {

// Each TEST_P of this suite runs once per entry of allBackends(), so its expected values have to
// hold for XNNPACK and the plain kernels alike, with one thread and with three.
class FloatOps : public testing::TestWithParam<Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, FloatOps, testing::ValuesIn(allBackends()), backendName);

// The same seed gives the same values within one standard library, but the standard does not fix
// the distribution's algorithm. Expected results must therefore be computed from these values and
// not stored as numbers.
std::vector<float> randomFloats(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return v;
}

struct ConvCase {
    const char* name;
    int h, w, c;        // input
    int kh, kw, oc;     // filter (oc: output channels)
    int stride, dilation;
    int padding;        // 0 SAME, 1 VALID
    // 0 leaves the sum as it is, 1 is RELU and 3 is RELU6; the oracle applies no other value.
    int act;            // fused activation
    bool depthwise;
    // oracleConv divides without checking: c and oc must both be multiples of groups, and in a
    // depthwise case oc must be a multiple of c.
    int groups;         // regular convolution groups
};

// Direct definition of the convolution, with the padding rule of the format:
// SAME pads (out-1)*stride + effective kernel - in in total, the smaller half
// before.
std::vector<float> oracleConv(const ConvCase& k, const std::vector<float>& in, const std::vector<float>& w,
                              const std::vector<float>& b, int* oh, int* ow) {
    // Works out one axis and is called for height and width. For SAME with size 8, kernel 3 and
    // stride 2 the output is (8 + 1) / 2 = 4 and the total padding (4 - 1) * 2 + 3 - 8 = 1, so 1 /
    // 2 = 0 pixels go before. VALID with size 7 gives (7 - 3 + 2) / 2 = 3.
    auto geom = [&](int size, int kern, int* out, int* before) {
        // Dilation 2 spreads 3 taps over (3 - 1) * 2 + 1 = 5 pixels.
        int eff = (kern - 1) * k.dilation + 1;
        if (k.padding == 0) {
            *out = (size + k.stride - 1) / k.stride;
            *before = std::max((*out - 1) * k.stride + eff - size, 0) / 2;
        } else {
            *out = (size - eff + k.stride) / k.stride;
            *before = 0;
        }
    };
    int pt, pl;
    geom(k.h, k.kh, oh, &pt);
    geom(k.w, k.kw, ow, &pl);
    // Output channels per input channel, 6 / 3 = 2 in depthwise_mult2_stride2. Regular
    // convolutions do not use it, hence the 0, which must not reach the division o / mult.
    const int mult = k.depthwise ? k.oc / k.c : 0;
    // Input and output channels per group: the grouped case with 4 inputs, 6 outputs and 2 groups
    // has 2 and 3.
    const int gic = k.depthwise ? 1 : k.c / k.groups, goc = k.oc / (k.depthwise ? k.c : k.groups);
    std::vector<float> out((size_t)*oh * *ow * k.oc);
    for (int y = 0; y < *oh; ++y)
        for (int x = 0; x < *ow; ++x)
            for (int o = 0; o < k.oc; ++o) {
                // Summed in double, so that the oracle's own rounding stays far below the
                // tolerance of the comparison.
                double acc = b[o];
                for (int ky = 0; ky < k.kh; ++ky)
                    for (int kx = 0; kx < k.kw; ++kx) {
                        int iy = y * k.stride - pt + ky * k.dilation, ix = x * k.stride - pl + kx * k.dilation;
                        // Leaving out a tap that falls outside the image is the same as reading a
                        // zero there, so no padded copy of the input is needed.
                        if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                        // A depthwise filter is laid out [1, kh, kw, oc]. With mult 2, outputs 0
                        // and 1 both read input channel 0, and outputs 2 and 3 read channel 1.
                        if (k.depthwise) {
                            acc += in[((size_t)iy * k.w + ix) * k.c + o / mult] * w[((size_t)ky * k.kw + kx) * k.oc + o];
                        } else {
                            // A regular filter is laid out [oc, kh, kw, gic]. In the grouped case
                            // output 4 belongs to group 4 / 3 = 1 and reads input channels 2 and
                            // 3.
                            int g = o / goc;
                            for (int i = 0; i < gic; ++i)
                                acc += in[((size_t)iy * k.w + ix) * k.c + g * gic + i] *
                                       w[(((size_t)o * k.kh + ky) * k.kw + kx) * gic + i];
                        }
                    }
                float v = (float)acc;
                // The activation comes after the bias and the whole sum; clamping part sums would
                // give other results.
                if (k.act == 1) v = std::max(v, 0.0f);
                if (k.act == 3) v = std::min(std::max(v, 0.0f), 6.0f);
                out[((size_t)y * *ow + x) * k.oc + o] = v;
            }
    return out;
}

TEST_P(FloatOps, ConvolutionsMatchTheirDefinition) {
    const ConvCase cases[] = {
        {"same_stride1", 5, 6, 3, 3, 3, 4, 1, 1, 0, 0, false, 1},
        {"same_stride2_even", 8, 8, 2, 3, 3, 5, 2, 1, 0, 0, false, 1},
        {"valid_stride2", 7, 9, 4, 3, 2, 3, 2, 1, 1, 1, false, 1},
        {"dilated", 9, 9, 3, 3, 3, 2, 1, 2, 0, 0, false, 1},
        {"pointwise_relu6", 4, 4, 8, 1, 1, 16, 1, 1, 1, 3, false, 1},
        {"grouped", 6, 6, 4, 3, 3, 6, 1, 1, 0, 0, false, 2},
        {"depthwise", 7, 7, 5, 3, 3, 5, 1, 1, 0, 1, true, 1},
        {"depthwise_mult2_stride2", 8, 6, 3, 3, 3, 6, 2, 1, 0, 0, true, 1},
        {"depthwise_dilated_valid", 9, 9, 4, 3, 3, 4, 1, 2, 1, 0, true, 1},
    };
    for (const ConvCase& k : cases) {
        SCOPED_TRACE(k.name);
        // The options carry no group count. The filter's last dimension alone makes a convolution
        // grouped: 4 / 2 = 2 against 4 input channels. A depthwise filter has a single value per
        // tap and output, so its size below uses a factor of 1 and not fin.
        const int fin = k.depthwise ? k.oc : k.c / k.groups;
        std::vector<int> fshape = k.depthwise ? std::vector<int>{1, k.kh, k.kw, k.oc} : std::vector<int>{k.oc, k.kh, k.kw, fin};
        std::vector<float> in = randomFloats((size_t)k.h * k.w * k.c, 1);
        std::vector<float> w = randomFloats((size_t)k.kh * k.kw * k.oc * (k.depthwise ? 1 : fin), 2);
        std::vector<float> b = randomFloats(k.oc, 3);
        int oh, ow;
        std::vector<float> expected = oracleConv(k, in, w, b, &oh, &ow);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, k.h, k.w, k.c});
        int f = m.floats(fshape, w);
        int bias = m.floats({k.oc}, b);
        int y = m.tensor(kTfLiteFloat32, {1, 1, 1, 1});  // placeholder shape, fixed by the runtime
        if (k.depthwise)
            m.op(kDepthwiseConv2D, {x, f, bias}, {y}, depthwiseOptions(k.padding, k.stride, k.oc / k.c, k.act, k.dilation));
        else
            m.op(kConv2D, {x, f, bias}, {y}, convOptions(k.padding, k.stride, k.act, k.dilation));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // The model declares the output as [1,1,1,1], so this holds only if the runtime works the
        // shape out from input, filter and options.
        EXPECT_EQ(l.output(0).shape, (vtlite::Shape{1, oh, ow, k.oc}));
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        EXPECT_FLOATS_NEAR(expected, l.get<float>(0), 1e-4);
    }
}

// SAME padding with stride 2 on an even size pads only after the image.
TEST_P(FloatOps, SamePaddingPutsTheOddPixelAfter) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
    int f = m.floats({1, 3, 3, 1}, std::vector<float>(9, 1.0f));
    int y = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
    // The total padding is (2 - 1) * 2 + 3 - 4 = 1 on each axis, which leaves 0 before and 1
    // after.
    m.op(kConv2D, {x, f, -1}, {y}, convOptions(0, 2));
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    std::vector<float> in(16);
    for (int i = 0; i < 16; ++i) in[i] = (float)(i + 1);
    l.set(0, in);
    ASSERT_TRUE(l.invoke());
    // The filter is all ones, so each output is a plain sum. The first window covers 1, 2, 3, 5,
    // 6, 7, 9, 10, 11 = 54; the one to its right sees only the last two columns, 3, 4, 7, 8, 11,
    // 12 = 45. With the padding placed before, the first sum would be 1 + 2 + 5 + 6 = 14.
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{54, 45, 72, 54}));
}

// PAD + VALID convolution equals a SAME convolution; the PAD is taken into
// the convolution and not run, unless something else also reads it.
TEST_P(FloatOps, ZeroPaddingIsTakenIntoTheConvolution) {
    const std::vector<float> w = randomFloats(2 * 9 * 3, 5), in = randomFloats(6 * 5 * 3, 6);
    std::vector<float> same;
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, 6, 5, 3});
        int y = m.tensor(kTfLiteFloat32, {1});
        // SAME with a 3x3 filter and stride 1 pads one pixel on every side, just what the PAD
        // below adds. The result on the same backend therefore serves as the expected value.
        m.op(kConv2D, {x, m.floats({2, 3, 3, 3}, w), -1}, {y}, convOptions(0, 1));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        same = l.get<float>(0);
    }
    for (bool alsoRead : {false, true}) {
        SCOPED_TRACE(alsoRead);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, 6, 5, 3});
        int p = m.tensor(kTfLiteFloat32, {1});
        int y = m.tensor(kTfLiteFloat32, {1});
        // The rows are before and after amounts for batch, height, width and channels: only height
        // and width grow, by 1 on each side, so 6x5 becomes 8x7.
        m.op(kPad, {x, m.ints({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2})}, {p});
        m.op(kConv2D, {p, m.floats({2, 3, 3, 3}, w), -1}, {y}, convOptions(1, 1));
        std::vector<int> outs{y};
        // A second reader makes the padded tensor needed in its own right, so the PAD has to stay
        // and really run.
        if (alsoRead) {
            int r = m.tensor(kTfLiteFloat32, {1});
            m.op(kRelu, {p}, {r});
            outs.push_back(r);
        }
        m.inputs({x});
        m.outputs(outs);
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // Node 0 is the PAD. The outputs are the same whether or not it is taken into the
        // convolution, so only this flag shows that it happened, and that it did not when p has
        // another reader.
        EXPECT_EQ(l.it->nodes[0].dead, !alsoRead);
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        EXPECT_FLOATS_NEAR(same, l.get<float>(0), 1e-5);
        if (alsoRead) {
            EXPECT_EQ(l.output(1).shape, (vtlite::Shape{1, 8, 7, 3}));
            // The first element is a corner of the padding, which must hold a written zero.
            EXPECT_EQ(l.get<float>(1)[0], 0.0f);
        }
    }
}

TEST_P(FloatOps, FullyConnectedFlattensLeadingDimensions) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {2, 1, 3});
    int w = m.floats({2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f});
    int b = m.floats({2}, {10, -10});
    int y = m.tensor(kTfLiteFloat32, {2, 2});
    int z = m.tensor(kTfLiteFloat32, {2, 1, 2});
    // The first option is the fused activation, 1 for RELU. The second, set on the other operator,
    // keeps the leading dimensions, so [2,1,3] gives [2,1,2] there and [2,2] here.
    m.op(kFullyConnected, {x, w, b}, {y}, fullyConnectedOptions(1));
    m.op(kFullyConnected, {x, w, b}, {z}, fullyConnectedOptions(0, true));
    m.inputs({x});
    m.outputs({y, z});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    // Row (1,2,3) gives 1 - 3 + 10 = 8 and 0.5 * 6 - 10 = -7; row (4,6,8) gives 4 - 8 + 10 = 6 and
    // 0.5 * 18 - 10 = -1.
    l.set(0, std::vector<float>{1, 2, 3, 4, 6, 8});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.output(0).shape, (vtlite::Shape{2, 2}));
    EXPECT_EQ(l.output(1).shape, (vtlite::Shape{2, 1, 2}));
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{8, 0, 6, 0}));  // RELU clamps -7 and -1
    EXPECT_EQ(l.get<float>(1), (std::vector<float>{8, -7, 6, -1}));
}

TEST_P(FloatOps, PoolingCountsOnlyPixelsInsideTheImage) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 3, 3, 1});
    int avg = m.tensor(kTfLiteFloat32, {1, 3, 3, 1});
    int mx = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
    m.op(kAveragePool2D, {x}, {avg}, poolOptions(0, 1, 3, 3));
    m.op(kMaxPool2D, {x}, {mx}, poolOptions(0, 2, 2, 2));
    m.inputs({x});
    m.outputs({avg, mx});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_TRUE(l.invoke());
    // Corner (0,0) averages 1,2,4,5 only.
    EXPECT_FLOATS_NEAR((std::vector<float>{3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7}), l.get<float>(0), 1e-5);
    // SAME with a 2x2 window and stride 2 turns 3 pixels into 2 and pads one after. The windows
    // hold 1, 2, 4, 5, then 3, 6, then 7, 8, then 9 alone, so padding must not take part in the
    // maximum.
    EXPECT_EQ(l.get<float>(1), (std::vector<float>{5, 6, 8, 9}));
}

TEST_P(FloatOps, BinaryOperatorsBroadcast) {
    struct Case {
        fb::BuiltinOperator code;
        std::vector<float> expected;
    };
    // a: [2,1,3], b: [1,2,1] -> [2,2,3]
    const std::vector<float> a{1, 2, 3, -4, 5, -6}, b{2, -1};
    // Entries 0 to 2 combine the first row of a with 2, entries 3 to 5 the same row with -1, and
    // the last six do this for the second row. For kSub that starts 1 - 2 = -1 and 1 - (-1) = 2.
    // SUB and DIV would also reveal swapped operands.
    const Case cases[] = {
        {kAdd, {3, 4, 5, 0, 1, 2, -2, 7, -4, -5, 4, -7}},
        {kSub, {-1, 0, 1, 2, 3, 4, -6, 3, -8, -3, 6, -5}},
        {kMul, {2, 4, 6, -1, -2, -3, -8, 10, -12, 4, -5, 6}},
        {kDiv, {0.5f, 1, 1.5f, -1, -2, -3, -2, 2.5f, -3, 4, -5, 6}},
        {kMaximum, {2, 2, 3, 1, 2, 3, 2, 5, 2, -1, 5, -1}},
        {kMinimum, {1, 2, 2, -1, -1, -1, -4, 2, -6, -4, -1, -6}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 1, 3});
        int y = m.floats({1, 2, 1}, b);
        int z = m.tensor(kTfLiteFloat32, {});
        m.op(k.code, {x, y}, {z});
        m.inputs({x});
        m.outputs({z});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // z is declared without dimensions, so the broadcast shape has to come from the runtime:
        // each size of 1 stretches to the other operand's size.
        EXPECT_EQ(l.output(0).shape, (vtlite::Shape{2, 2, 3}));
        l.set(0, a);
        ASSERT_TRUE(l.invoke());
        EXPECT_FLOATS_NEAR(k.expected, l.get<float>(0), 1e-6);
    }
}

TEST_P(FloatOps, ActivationsAndSoftmax) {
    // The values lie on both sides of 0 and of 6, so each bend of RELU and RELU6 is crossed; 7 is
    // the one that RELU6 cuts to 6. There are eight because they fill a [2,4] tensor.
    const std::vector<float> in{-8, -1, -0.25f, 0, 0.5f, 2, 7, 1};
    struct Case {
        fb::BuiltinOperator code;
        float (*fn)(float);
    };
    const Case cases[] = {
        {kRelu, [](float v) { return std::max(v, 0.0f); }},
        {kRelu6, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }},
        {kLogistic, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
        {kTanh, [](float v) { return std::tanh(v); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 4});
        int y = m.tensor(kTfLiteFloat32, {2, 4});
        m.op(k.code, {x}, {y});
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        std::vector<float> expected;
        for (float v : in) expected.push_back(k.fn(v));
        EXPECT_FLOATS_NEAR(expected, l.get<float>(0), 1e-5);
    }
    // Rows of 2 and 4 (own loop; 1100 rows cross its blocks) and of 20
    // (XNNPACK when beta is 1), each against a double-precision softmax.
    const std::pair<int, int> shapes[] = {{2, 4}, {1100, 2}, {3, 20}};
    for (const auto& [rows, depth] : shapes)
        for (float beta : {1.0f, 0.5f}) {
            SCOPED_TRACE(testing::Message() << rows << "x" << depth << " beta " << beta);
            std::vector<float> x0(rows * depth);
            // After the eight values above, the formula gives a repeatable spread between -8 and
            // 22 * 0.7 - 8 = 7.4, far from any overflow in exp.
            for (size_t i = 0; i < x0.size(); ++i) x0[i] = i < in.size() ? in[i] : (float)((i * 37) % 23) * 0.7f - 8.0f;
            ModelBuilder m;
            int x = m.tensor(kTfLiteFloat32, {rows, depth});
            int y = m.tensor(kTfLiteFloat32, {rows, depth});
            m.op(kSoftmax, {x}, {y}, softmaxOptions(beta));
            m.inputs({x});
            m.outputs({y});
            Loaded l;
            ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
            l.set(0, x0);
            ASSERT_TRUE(l.invoke());
            std::vector<float> expected;
            for (int r = 0; r < rows; ++r) {
                // The sum starts again for each row, so a kernel that normalised over several rows
                // at once would not match.
                double s = 0;
                for (int j = 0; j < depth; ++j) s += std::exp(beta * x0[r * depth + j]);
                for (int j = 0; j < depth; ++j) expected.push_back((float)(std::exp(beta * x0[r * depth + j]) / s));
            }
            EXPECT_FLOATS_NEAR(expected, l.get<float>(0), 1e-6);
        }
}

TEST_P(FloatOps, PreluWithPerChannelSlopes) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 2});
    // The slopes have one dimension fewer than the input and broadcast over batch, height and
    // width: channel 0 uses 0.5 and channel 1 uses 2.
    int a = m.floats({1, 1, 2}, {0.5f, 2.0f});
    int y = m.tensor(kTfLiteFloat32, {1, 2, 2, 2});
    m.op(kPrelu, {x, a}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<float>{-2, -2, 3, 3, -4, 1, 0, -1});
    ASSERT_TRUE(l.invoke());
    // Only negative values are scaled, by the slope of their channel: the first pixel gives -2 *
    // 0.5 = -1 and -2 * 2 = -4, the second stays 3, 3, and the last gives 0 and -1 * 2 = -2.
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{-1, -4, 3, 3, -2, 1, 0, -2}));
}

TEST_P(FloatOps, ResizeBilinearModes) {
    struct Case {
        // These two flags choose how an output position maps to an input position; both false is
        // the legacy mapping.
        bool align, half;
        std::vector<float> expected;
    };
    // One row [0, 4] resized to width 4.
    const Case cases[] = {
        {false, false, {0, 2, 4, 4}},      // legacy: x * 0.5
        {true, false, {0, 4.0f / 3, 8.0f / 3, 4}},
        {false, true, {0, 1, 3, 4}},       // (x + 0.5) * 0.5 - 0.5
    };
    // With align the step is (2 - 1) / (4 - 1), so x = 1 reads position 1/3 and gives 4/3. With
    // half, x = 0 maps to -0.25 and is held at the first pixel, while x = 1 maps to 0.25 and gives
    // 1. In legacy mode x = 3 maps to 1.5, past the last pixel, and gives 4.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.align) + std::to_string(k.half));
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, 1, 2, 1});
        int s = m.ints({1, 4});
        int y = m.tensor(kTfLiteFloat32, {1, 1, 4, 1});
        m.op(kResizeBilinear, {x, s}, {y}, resizeBilinearOptions(k.align, k.half));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, std::vector<float>{0, 4});
        ASSERT_TRUE(l.invoke());
        EXPECT_FLOATS_NEAR(k.expected, l.get<float>(0), 1e-5);
    }
}

TEST_P(FloatOps, Float16WeightsAreFoldedThroughDequantize) {
    // Halves of 1.0, -2.0, 0.5, 65504 (largest), 2^-24 (smallest subnormal).
    const std::vector<uint16_t> halves{0x3C00, 0xC000, 0x3800, 0x7BFF, 0x0001};
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {5});
    int h = m.constant(kTfLiteFloat16, {5}, halves);
    int f = m.tensor(kTfLiteFloat32, {5});
    int y = m.tensor(kTfLiteFloat32, {5});
    m.op(kDequantize, {h}, {f});
    m.op(kMul, {x, f}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    // Node 0 is the DEQUANTIZE. Its input is constant, so its result is too and can be computed
    // once before any run; the output values alone would not show whether that was done.
    EXPECT_TRUE(l.it->nodes[0].folded);
    // Multiplying by ones passes the weights straight to the output. Every half-precision value is
    // exact in float, even the subnormal one, so the comparison can be for equality.
    l.set(0, std::vector<float>{1, 1, 1, 1, 1});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{1.0f, -2.0f, 0.5f, 65504.0f, std::ldexp(1.0f, -24)}));
}

// Transposed convolution by its definition: every input pixel adds its
// value times the filter into the output at (input position x stride -
// leading padding + tap), plus the bias.
std::vector<float> oracleTransposeConv(int h, int w, int c, int oh, int ow, int oc, int k, int stride, int padT,
                                       int padL, const std::vector<float>& in, const std::vector<float>& f,
                                       const std::vector<float>& b) {
    std::vector<double> acc((size_t)oh * ow * oc, 0.0);
    // Each output starts from its channel's bias, so the bias counts once however many taps land
    // there, and a pixel that no tap reaches still has it. Channels are last, which makes i % oc
    // the channel; an empty b means no bias.
    for (size_t i = 0; i < acc.size(); ++i) acc[i] = b.empty() ? 0.0 : b[i % oc];
    for (int iy = 0; iy < h; ++iy)
        for (int ix = 0; ix < w; ++ix)
            for (int ky = 0; ky < k; ++ky)
                for (int kx = 0; kx < k; ++kx) {
                    // With stride 2, no padding and a 3-tap filter, input row 0 reaches output
                    // rows 0 to 2 and input row 1 reaches rows 2 to 4. They share row 2, where
                    // their parts add up.
                    const int y = iy * stride - padT + ky, x = ix * stride - padL + kx;
                    // Taps that land outside the requested output are dropped, which is how an
                    // output smaller than the full scatter is cut.
                    if (y < 0 || y >= oh || x < 0 || x >= ow) continue;
                    // The filter is laid out [oc, k, k, c], with the output channel first and the
                    // input channel last.
                    for (int o = 0; o < oc; ++o)
                        for (int i = 0; i < c; ++i)
                            acc[((size_t)y * ow + x) * oc + o] +=
                                in[((size_t)iy * w + ix) * c + i] * f[(((size_t)o * k + ky) * k + kx) * c + i];
                }
    return std::vector<float>(acc.begin(), acc.end());
}

TEST_P(FloatOps, TransposeConvolutionScattersThroughTheFilter) {
    // Hand-computed: stride 2 with a 2x2 filter puts one scaled copy of the
    // filter per input pixel, side by side.
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
        int f = m.floats({1, 2, 2, 1}, {1, 10, 100, 1000});
        int y = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
        // The operator takes the output shape first, then the filter, and the image only third.
        // The options are VALID and stride 2.
        m.op(kTransposeConv, {m.ints({1, 4, 4, 1}), f, x}, {y}, transposeConvOptions(1, 2));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // The value 1 fills the top left 2x2 block with 1, 10, 100, 1000 and the value 2 the block
        // to its right with 2, 20, 200, 2000. The stride equals the filter size, so no blocks
        // overlap and nothing is summed.
        l.set(0, std::vector<float>{1, 2, 3, 4});
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<float>(0), (std::vector<float>{1, 10, 2, 20, 100, 1000, 200, 2000, 3, 30, 4, 40, 300, 3000, 400,
                                                       4000}));
    }
    // SAME and VALID with overlapping 3x3 taps, several channels, a bias and
    // RELU, against the definition.
    struct Case {
        // padT and padL are half of what the full scatter has beyond the output, rounded down.
        // From 3 rows, stride 1 scatters over 2 + 3 = 5; with 3 asked for, the excess is 2 and 1
        // goes before. Stride 2 scatters over 7; with 6 asked for, the excess is 1 and 0 goes
        // before.
        int padding, stride, oh, ow, padT, padL;
    };
    // The last case asks for 8x11 where the full scatter is (3 - 1) * 3 + 3 = 9 by (4 - 1) * 3 + 3
    // = 12, so its last row and column are dropped although the padding is VALID.
    for (const Case& k : {Case{0, 2, 6, 8, 0, 0}, Case{1, 2, 7, 9, 0, 0}, Case{0, 1, 3, 4, 1, 1}, Case{1, 3, 8, 11, 0, 0}}) {
        SCOPED_TRACE(k.oh);
        const int h = 3, w = 4, c = 2, oc = 3, kk = 3;
        const std::vector<float> in = randomFloats(h * w * c, 5), f = randomFloats(oc * kk * kk * c, 6),
                                 b = randomFloats(oc, 7);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, h, w, c});
        int ft = m.floats({oc, kk, kk, c}, f);
        int bt = m.floats({oc}, b);
        int y = m.tensor(kTfLiteFloat32, {1, k.oh, k.ow, oc});
        m.op(kTransposeConv, {m.ints({1, k.oh, k.ow, oc}), ft, x, bt}, {y}, transposeConvOptions(k.padding, k.stride, 1));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        std::vector<float> want = oracleTransposeConv(h, w, c, k.oh, k.ow, oc, kk, k.stride, k.padT, k.padL, in, f, b);
        // The RELU comes from the last option and acts after the bias. The oracle has no
        // activation, so its result is clamped here.
        for (float& v : want) v = std::max(v, 0.0f);
        EXPECT_FLOATS_NEAR(want, l.get<float>(0), 1e-5);
    }
}

// The custom operator of segmentation models: input, filter, bias, and its
// padding and strides as three int32 options; the output size follows from
// the padding (SAME: input x stride).
TEST_P(FloatOps, CustomConvolution2DTransposeBias) {
    const int h = 2, w = 3, c = 2, oc = 2, kk = 3;
    const std::vector<float> in = randomFloats(h * w * c, 8), f = randomFloats(oc * kk * kk * c, 9), b{0.5f, -0.25f};
    // In this operator's options 1 is SAME and 2 is VALID, unlike the 0 and 1 that convOptions
    // takes.
    for (int padding : {1, 2}) {
        SCOPED_TRACE(padding);
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {1, h, w, c});
        int ft = m.floats({oc, kk, kk, c}, f);
        int bt = m.floats({oc}, b);
        int y = m.tensor(kTfLiteFloat32, {1, 1, 1, oc});
        // Padding and two strides of 2, passed on as the 12 raw bytes of three int32 values.
        std::vector<int32_t> opts{padding, 2, 2};
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(opts.data());
        m.custom("Convolution2DTransposeBias", {x, ft, bt}, {y}, std::vector<uint8_t>(raw, raw + 12));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // SAME gives 2 * 2 = 4 by 3 * 2 = 6, and VALID gives (2 - 1) * 2 + 3 = 5 by (3 - 1) * 2 +
        // 3 = 7.
        const int oh = padding == 1 ? h * 2 : (h - 1) * 2 + kk, ow = padding == 1 ? w * 2 : (w - 1) * 2 + kk;
        ASSERT_EQ(l.output(0).shape, (vtlite::Shape{1, oh, ow, oc}));
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        // SAME: the 3-tap scatter is 1 longer than the output; the extra
        // row and column fall after it.
        EXPECT_FLOATS_NEAR(oracleTransposeConv(h, w, c, oh, ow, oc, kk, 2, 0, 0, in, f, b), l.get<float>(0), 1e-5);
    }
    // Options shorter than three values are refused.
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {1, 2, 2, 1});
    int ft = m.floats({1, 1, 1, 1}, {1});
    int y = m.tensor(kTfLiteFloat32, {1, 4, 4, 1});
    // Four bytes hold only the first of the three values, so the length has to be checked before
    // the strides are read.
    m.custom("Convolution2DTransposeBias", {x, ft}, {y}, {1, 0, 0, 0});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    EXPECT_FALSE(l.load(m.finish(), GetParam()));
    ASSERT_EQ(l.errors.lines.size(), 1u);
    EXPECT_NE(l.errors.lines[0].find("options hold 4 bytes"), std::string::npos) << l.errors.all();
}

TEST_P(FloatOps, BatchMatMulWithBroadcastAndAdjoints) {
    // A [2,2,3] (two matrices), B [3,2] constant: one product per matrix.
    const std::vector<float> a{1, 2, 3, 4, 5, 6, -1, 0, 1, 2, 0, -2};
    const std::vector<float> bm{1, 0, 0, 1, 1, 1};  // rows (1,0), (0,1), (1,1)
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 2, 3});
        int b = m.floats({3, 2}, bm);
        int y = m.tensor(kTfLiteFloat32, {});
        m.op(kBatchMatMul, {x, b}, {y}, batchMatMulOptions(false, false));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        EXPECT_EQ(l.output(0).shape, (vtlite::Shape{2, 2, 2}));
        // B has no batch dimension and serves both matrices. Row (1,2,3) gives 1 + 3 = 4 and 2 + 3
        // = 5; the last row, (2,0,-2), gives 2 - 2 = 0 and 0 - 2 = -2.
        l.set(0, a);
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<float>(0), (std::vector<float>{4, 5, 10, 11, 0, 1, 0, -2}));
    }
    // Both operands run-time inputs, B given transposed (adj_y), the batch
    // dimensions [2,1] and [1,2] broadcast to [2,2].
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 1, 1, 3});
        int z = m.tensor(kTfLiteFloat32, {1, 2, 2, 3});
        int y = m.tensor(kTfLiteFloat32, {});
        // With adj_y the [2,3] matrices of z act as [3,2], so each result is the dot product of a
        // row of x with a row of z as stored.
        m.op(kBatchMatMul, {x, z}, {y}, batchMatMulOptions(false, true));
        m.inputs({x, z});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        EXPECT_EQ(l.output(0).shape, (vtlite::Shape{2, 2, 1, 2}));
        l.set(0, std::vector<float>{1, 2, 3, -1, 0, 1});
        l.set(1, std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
        ASSERT_TRUE(l.invoke());
        // x0=(1,2,3): z0 rows (1,0,0),(0,1,0) -> 1,2; z1 rows (0,0,1),(1,1,1) -> 3,6.
        // x1=(-1,0,1): -> -1,0; 1,0.
        EXPECT_EQ(l.get<float>(0), (std::vector<float>{1, 2, 3, 6, -1, 0, 1, 0}));
    }
    // adj_x: A given as [K, M].
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {3, 2});
        int b = m.floats({3, 1}, {1, 2, 3});
        int y = m.tensor(kTfLiteFloat32, {});
        // The stored [3,2] matrix acts as [2,3], so the product with [3,1] has two values: 1*1 +
        // 2*2 + 3*3 = 14 and 4*1 + 5*2 + 6*3 = 32.
        m.op(kBatchMatMul, {x, b}, {y}, batchMatMulOptions(true, false));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, std::vector<float>{1, 4, 2, 5, 3, 6});  // A^T rows (1,2,3), (4,5,6)
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<float>(0), (std::vector<float>{14, 32}));
    }
}

TEST_P(FloatOps, MathFunctionsOfPhoneModels) {
    // All values are above zero, because the square root needs that they are not negative and
    // RSQRT that they are not zero.
    const std::vector<float> in{0.25f, 1, 2.5f, 4, 9, 0.01f, 16, 100};
    struct Case {
        fb::BuiltinOperator code;
        ModelBuilder::Options options;
        double (*fn)(double);
    };
    // The references work in double. GELU is listed twice because its option switches between the
    // exact form with erf and the approximation with tanh.
    const Case cases[] = {
        {kFloor, nullptr, [](double v) { return std::floor(v); }},
        {kSqrt, nullptr, [](double v) { return std::sqrt(v); }},
        {kRsqrt, nullptr, [](double v) { return 1.0 / std::sqrt(v); }},
        {kGelu, geluOptions(false), [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }},
        {kGelu, geluOptions(true),
         [](double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (v + 0.044715 * v * v * v))); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(vtlite::builtinName(k.code));
        // The second pass negates the inputs. It reaches the negative side of GELU and shows that
        // FLOOR rounds down and does not cut: -2.5 must give -3.
        for (float sign : {1.0f, -1.0f}) {
            // Roots of negative numbers are NaN, which no tolerance can match.
            if (sign < 0 && (k.code == kSqrt || k.code == kRsqrt)) continue;
            ModelBuilder m;
            int x = m.tensor(kTfLiteFloat32, {2, 4});
            int y = m.tensor(kTfLiteFloat32, {2, 4});
            m.op(k.code, {x}, {y}, k.options);
            m.inputs({x});
            m.outputs({y});
            Loaded l;
            ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
            std::vector<float> v = in, want;
            for (float& e : v) e *= sign;
            for (float e : v) want.push_back((float)k.fn(e));
            l.set(0, v);
            ASSERT_TRUE(l.invoke());
            // An absolute tolerance of 2e-4, sized for the largest input: near 100 neighbouring
            // floats are already about 7.6e-6 apart.
            EXPECT_FLOATS_NEAR(want, l.get<float>(0), 2e-6 * 100);
        }
    }
    // POW broadcasts the exponent; LOG_SOFTMAX is x - max - log(sum(exp(x - max))) per row.
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteFloat32, {2, 3});
        int e = m.floats({3}, {2, 0.5f, -1});
        int y = m.tensor(kTfLiteFloat32, {2, 3});
        int z = m.tensor(kTfLiteFloat32, {2, 3});
        m.op(kPow, {x, e}, {y});
        m.op(kLogSoftmax, {x}, {z});
        m.inputs({x});
        m.outputs({y, z});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // The exponents go by column: square, root and reciprocal. The first row gives 3^2 = 9,
        // 4^0.5 = 2 and 2^-1 = 0.5, the second 1, 3 and 2.
        l.set(0, std::vector<float>{3, 4, 2, 1, 9, 0.5f});
        ASSERT_TRUE(l.invoke());
        EXPECT_FLOATS_NEAR((std::vector<float>{9, 2, 0.5f, 1, 3, 2}), l.get<float>(0), 1e-6);
        std::vector<float> want;
        for (const std::vector<double>& row : {std::vector<double>{3, 4, 2}, std::vector<double>{1, 9, 0.5}}) {
            // The reference leaves out the subtraction of the maximum, which does not change the
            // result in exact arithmetic; with values up to 9 the double sum cannot overflow.
            double sum = 0;
            for (double v : row) sum += std::exp(v);
            for (double v : row) want.push_back((float)(v - std::log(sum)));
        }
        EXPECT_FLOATS_NEAR(want, l.get<float>(1), 1e-5);
    }
}

}  // namespace
