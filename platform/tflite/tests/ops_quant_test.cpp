// Quantised operators on every backend. Scales are chosen so that every
// expected value is exact in real arithmetic: any correct integer pipeline
// must give these bytes.
#include <cmath>
#include <random>

#include "harness.h"

using namespace vtlite_test;

namespace {

// The fixture holds no state. Each TEST_P body builds its own small model, loads it with the
// backend from GetParam(), and compares output bytes, so a test can be changed or run alone
// without affecting the others.
class QuantOps : public testing::TestWithParam<Backend> {};
// Instantiates every TEST_P of this suite once per element of allBackends(), with backendName
// supplying the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, QuantOps, testing::ValuesIn(allBackends()), backendName);

// Turns real values into stored codes: divide by the scale, round, add the zero point, then clamp
// to [lo, hi]. With scale 0.5 and zero point -1, the real value -1 becomes -2 - 1 = -3. The tests
// use it both for inputs and for expected outputs.
template <typename T>
std::vector<T> quantize(const std::vector<double>& real, double scale, int zp, int lo, int hi) {
    std::vector<T> q;
    // lround rounds halves away from zero, but the callers pick values that are whole multiples of
    // the scale, so no tie arises and the expected bytes do not depend on a rounding rule. The
    // zero point is added before the clamp, because lo and hi are limits on codes and not on real
    // values.
    for (double r : real) q.push_back((T)std::min(std::max((int)std::lround(r / scale) + zp, lo), hi));
    return q;
}

// Real-valued 3x3 SAME convolution of a [1,3,3,1] image into `oc` channels.
std::vector<double> realConv3x3(const std::vector<double>& img, const std::vector<double>& w, const std::vector<double>& b,
                                int oc) {
    std::vector<double> out;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int o = 0; o < oc; ++o) {
                // The bias is taken in real units, and b must hold at least oc entries.
                double acc = b[o];
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx) {
                        int iy = y + ky - 1, ix = x + kx - 1;
                        // Skipping a tap outside the image is the same as reading a real 0 there,
                        // which is what SAME padding means. It stands in for a padded pixel whose
                        // code is the input zero point.
                        if (iy < 0 || iy > 2 || ix < 0 || ix > 2) continue;
                        // Weights are laid out as output channel, row, column, with nine values
                        // per channel. This matches a [oc,3,3,1] filter tensor, so the same list
                        // can be quantised straight into the model.
                        acc += img[iy * 3 + ix] * w[o * 9 + ky * 3 + kx];
                    }
                // The channel loop is innermost, so results come out in NHWC order and can be
                // compared with the output tensor element by element.
                out.push_back(acc);
            }
    return out;
}

// The top left pixel shows the padding at work. Channel 0 gives 0.125 - 1 + 0.125 = -0.75, stored
// as -6 + 3 = -3. Were the padding read as q = 0, each padded pixel would count as 0.5, adding
// 0.25 and giving -1 instead.
TEST_P(QuantOps, Int8PerChannelConvolutionWithPaddingAndRelu6) {
    // Input zero point -1: padded pixels must count as real 0, not as q = 0.
    const std::vector<double> img{0.5, -1, 1.5, 2, 0, -0.5, 1, 1, -2};
    const std::vector<double> w{0.25, 0, -0.25, 0.5, 0.25, 0, 0, -0.5, 0.25,  // channel 0, step 0.25
                                0.5, 1, -0.5, 0, 0.5, 1, -1, 0, 0.5};        // channel 1, step 0.5
    const std::vector<double> b{0.125, -0.5};
    // Activation 0 leaves the result alone and 3 is RELU6. The centre pixel of channel 0 is
    // -0.125, so it is stored as 2 without activation and as 3, the output zero point, with RELU6.
    for (int act : {0, 3}) {
        SCOPED_TRACE(act);
        std::vector<double> real = realConv3x3(img, w, b, 2);
        if (act == 3)
            for (double& r : real) r = std::min(std::max(r, 0.0), 6.0);
        // The order matters: tensors are created first because operators refer to them by the
        // returned index, finish() follows the last addition, and the input is set after load and
        // before invoke.
        ModelBuilder m;
        int x = m.tensor(kTfLiteInt8, {1, 3, 3, 1}, q8(0.5f, -1));
        std::vector<int8_t> wq;
        // The first nine weights belong to channel 0 and use step 0.25, the rest use 0.5. A real
        // weight of 0.5 is therefore stored as 2 in channel 0 and as 1 in channel 1.
        for (int i = 0; i < 18; ++i) wq.push_back((int8_t)std::lround(w[i] / (i < 9 ? 0.25 : 0.5)));
        int f = m.constant(kTfLiteInt8, {2, 3, 3, 1}, wq, Quant{{0.25f, 0.5f}, {0, 0}, 0});
        // The bias step of a channel is input scale times filter scale: 0.5 * 0.25 = 0.125 and 0.5
        // * 0.5 = 0.25. The raw values 1 and -2 thus stand for 0.125 and -0.5, the entries of b.
        // Changing either scale means changing these numbers too.
        int bias = m.constant(kTfLiteInt32, {2}, std::vector<int32_t>{1, -2}, Quant{{0.125f, 0.25f}, {0, 0}, 0});
        // A step of 0.125 divides every product and bias here, so the real results fall exactly on
        // output codes.
        int y = m.tensor(kTfLiteInt8, {1, 3, 3, 2}, q8(0.125f, 3));
        m.op(kConv2D, {x, f, bias}, {y}, convOptions(0, 1, act));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, quantize<int8_t>(img, 0.5, -1, -128, 127));
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<int8_t>(0), quantize<int8_t>(real, 0.125, 3, -128, 127));
    }
}

// A PAD of the zero point before a VALID convolution is taken into the
// convolution, which then pads with real zero.
TEST_P(QuantOps, PaddingTakenIntoTheConvolutionPadsWithRealZero) {
    const std::vector<double> img{0.5, -1, 1.5, 2, 0, -0.5, 1, 1, -2};
    const std::vector<double> w{0.25, 0, -0.25, 0.5, 0.25, 0, 0, -0.5, 0.25};
    // One input channel with multiplier 1 makes the depthwise convolution equal to an ordinary
    // one, so the same reference serves. The zero bias matches the -1 passed below in place of a
    // bias tensor.
    const std::vector<double> real = realConv3x3(img, w, {0.0}, 1);
    ModelBuilder m;
    int x = m.tensor(kTfLiteInt8, {1, 3, 3, 1}, q8(0.5f, -1));
    // Declared with one element although the padded image is [1,5,5,1], so the working shape has
    // to come from the PAD operator and its constant.
    int p = m.tensor(kTfLiteInt8, {1}, q8(0.5f, -1));
    std::vector<int8_t> wq;
    for (double v : w) wq.push_back((int8_t)std::lround(v / 0.25));
    int f = m.constant(kTfLiteInt8, {1, 3, 3, 1}, wq, q8(0.25f, 0));
    int y = m.tensor(kTfLiteInt8, {1, 3, 3, 1}, q8(0.125f, 3));
    // The constant holds a before and after pair per dimension: nothing on batch and channel, one
    // pixel on each side of height and width. That is the padding SAME would give a 3x3 kernel at
    // stride 1, so the 3x3 reference applies.
    m.op(kPad, {x, m.ints({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2})}, {p});
    m.op(kDepthwiseConv2D, {p, f, -1}, {y}, depthwiseOptions(1, 1, 1));
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    // Node 0 is the PAD, the first operator added. Correct output alone would not show that it was
    // merged, since running it separately gives the same bytes, so the flag is checked as well.
    EXPECT_TRUE(l.it->nodes[0].dead);
    l.set(0, quantize<int8_t>(img, 0.5, -1, -128, 127));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<int8_t>(0), quantize<int8_t>(real, 0.125, 3, -128, 127));
}

// Both zero points are nonzero, so the kernel has to remove each before multiplying. The centre
// pixel sums to -6.5, plus bias 2 gives -4.5, stored as -9 + 100 = 91.
TEST_P(QuantOps, Uint8ConvolutionWithWeightZeroPoint) {
    const std::vector<double> img{0, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<double> w{1, -1, 0, 2, 0, -2, 0.5, 0.5, -1};
    const std::vector<double> b{2};
    std::vector<double> real = realConv3x3(img, w, b, 1);
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {1, 3, 3, 1}, q8(1.0f, 3));
    int f = m.constant(kTfLiteUInt8, {1, 3, 3, 1}, quantize<uint8_t>(w, 0.5, 128, 0, 255), q8(0.5f, 128));
    // Raw 4 at step 1.0 * 0.5 is the real bias 2.
    int bias = m.constant(kTfLiteInt32, {1}, std::vector<int32_t>{4}, q8(0.5f, 0));
    int y = m.tensor(kTfLiteUInt8, {1, 3, 3, 1}, q8(0.5f, 100));
    m.op(kConv2D, {x, f, bias}, {y}, convOptions(0, 1));
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, quantize<uint8_t>(img, 1.0, 3, 0, 255));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<uint8_t>(0), quantize<uint8_t>(real, 0.5, 100, 0, 255));
}

TEST_P(QuantOps, DepthwiseAndFullyConnected) {
    // Depthwise, multiplier 2, VALID 2x2 on [1,2,2,1] -> [1,1,1,2].
    {
        ModelBuilder m;
        int x = m.tensor(kTfLiteInt8, {1, 2, 2, 1}, q8(1.0f, 0));
        // The two output channels are interleaved in the last dimension: channel 0 has weights 1,
        // 3, -1, 2 and channel 1 has 2, 4, -2, 1. That is why the quantised dimension is 3 here,
        // where the ordinary convolution uses 0.
        int f = m.constant(kTfLiteInt8, {1, 2, 2, 2}, std::vector<int8_t>{1, 2, 3, 4, -1, -2, 2, 1},
                           Quant{{0.5f, 0.25f}, {0, 0}, 3});
        int y = m.tensor(kTfLiteInt8, {1, 1, 1, 2}, q8(0.25f, -10));
        m.op(kDepthwiseConv2D, {x, f, -1}, {y}, depthwiseOptions(1, 1, 2));
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, std::vector<int8_t>{4, -2, 6, 2});
        ASSERT_TRUE(l.invoke());
        // ch0: 0.5*(4*1 - 2*3 + 6*-1 + 2*2) = -2 -> -8 - 10; ch1: 0.25*(4*2 - 2*4 - 6*2 + 2*1) = -2.5 -> -10 - 10
        EXPECT_EQ(l.get<int8_t>(0), (std::vector<int8_t>{-18, -20}));
    }
    // Both types carry the same real numbers. The uint8 codes are the int8 codes shifted by 128,
    // so a single expected result covers the two runs.
    for (TfLiteType t : {kTfLiteUInt8, kTfLiteInt8}) {
        SCOPED_TRACE(t);
        const int zpIn = t == kTfLiteUInt8 ? 128 : 0, zpW = t == kTfLiteUInt8 ? 128 : 0;
        ModelBuilder m;
        int x = m.tensor(t, {1, 3}, q8(0.5f, zpIn));
        std::vector<int32_t> raw{2, -2, 4, 1, 1, 1};
        std::string wbytes;
        // The cast keeps the low eight bits, so 2 + 128 = 130 is stored as the right uint8 byte
        // even where char is signed.
        for (int v : raw) wbytes.push_back((char)(v + zpW));
        int f = m.tensor(t, {2, 3}, q8(0.5f, zpW), wbytes);
        int b = m.constant(kTfLiteInt32, {2}, std::vector<int32_t>{-4, 0}, q8(0.25f, 0));
        int y = m.tensor(t, {1, 2}, q8(0.25f, zpIn));
        m.op(kFullyConnected, {x, f, b}, {y}, fullyConnectedOptions());
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        std::string in;
        for (int v : {2, 4, -2}) in.push_back((char)(v + zpIn));
        std::memcpy(l.input(0).data<void>(), in.data(), 3);
        ASSERT_TRUE(l.invoke());
        // real in {1, 2, -1}; w {1,-1,2 | 0.5,0.5,0.5}: 1-2-2-1 = -4; 0.5+1-0.5 = 1
        std::vector<int> got;
        // Taking the uint8 zero point off again brings both types to the same scale: stored 112
        // and 132 become -16 and 4, which are -4 and 1 in steps of 0.25.
        for (int i = 0; i < 2; ++i)
            got.push_back(t == kTfLiteUInt8 ? (int)l.output(0).data<uint8_t>()[i] - zpIn : (int)l.output(0).data<int8_t>()[i]);
        EXPECT_EQ(got, (std::vector<int>{-16, 4}));
    }
}

// The three tensors have different scales and zero points, so working on raw codes would fail. For
// the third element, 30 and 40 mean 10 and 5, and their sum 15 is stored as 60 + 5 = 65.
TEST_P(QuantOps, AddSubMulRescaleTheirInputs) {
    struct Case {
        fb::BuiltinOperator code;
        std::vector<uint8_t> expected;
    };
    // a: scale 0.5 zp 10; b: scale 0.25 zp 20; out: scale 0.25 zp 5.
    const std::vector<uint8_t> a{10, 12, 30, 0}, b{20, 16, 40, 0};  // real a {0,1,10,-5}, b {0,-1,5,-5}
    const Case cases[] = {
        {kAdd, {5, 5, 65, 0}},    // {0, 0, 15, -10} -> clamped below at 0
        {kSub, {5, 13, 25, 5}},   // {0, 2, 5, 0}
        {kMul, {5, 1, 205, 105}}, // {0, -1, 50, 25}
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ModelBuilder m;
        int x = m.tensor(kTfLiteUInt8, {4}, q8(0.5f, 10));
        int y = m.tensor(kTfLiteUInt8, {4}, q8(0.25f, 20));
        int z = m.tensor(kTfLiteUInt8, {4}, q8(0.25f, 5));
        // The operand order matters for SUB: x is the minuend, so the second element is 1 - (-1) =
        // 2, stored as 8 + 5 = 13.
        m.op(k.code, {x, y}, {z});
        m.inputs({x, y});
        m.outputs({z});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        l.set(0, a);
        l.set(1, b);
        ASSERT_TRUE(l.invoke());
        EXPECT_EQ(l.get<uint8_t>(0), k.expected);
    }
}

// Input and outputs share one scale and zero point, so only the rounding of the mean is tested.
// The windows {1, 2} and {-1, -2} average to 1.5 and -1.5, which must become 2 and -2. Rounding
// half up would give -1 for the second.
TEST_P(QuantOps, PoolingRoundsHalfAwayFromZero) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteInt8, {1, 1, 4, 1}, q8(0.1f, 0));
    int y = m.tensor(kTfLiteInt8, {1, 1, 2, 1}, q8(0.1f, 0));
    int z = m.tensor(kTfLiteInt8, {1, 1, 2, 1}, q8(0.1f, 0));
    m.op(kAveragePool2D, {x}, {y}, poolOptions(1, 2, 1, 2));
    m.op(kMaxPool2D, {x}, {z}, poolOptions(1, 2, 1, 2));
    m.inputs({x});
    m.outputs({y, z});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<int8_t>{1, 2, -1, -2});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<int8_t>(0), (std::vector<int8_t>{2, -2}));
    EXPECT_EQ(l.get<int8_t>(1), (std::vector<int8_t>{2, -1}));
}

TEST_P(QuantOps, SoftmaxInOutputUnits) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteUInt8, {2, 4}, q8(0.1f, 0));
    int y = m.tensor(kTfLiteUInt8, {2, 4}, q8(1.0f / 256, 0));
    m.op(kSoftmax, {x}, {y}, softmaxOptions(1.0f));
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    // Softmax runs over the last dimension, so each group of four is normalised by itself. The
    // equal first row gives 1/4 each, or 64 in steps of 1/256.
    const std::vector<uint8_t> in{7, 7, 7, 7, 0, 10, 20, 40};
    l.set(0, in);
    ASSERT_TRUE(l.invoke());
    std::vector<uint8_t> got = l.get<uint8_t>(0);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(got[j], 64);  // exactly a quarter
    double s = 0;
    for (int j = 4; j < 8; ++j) s += std::exp(0.1 * in[j]);
    // The exponentials are not exact in output steps, so one step of error is allowed. The largest
    // entry is about 0.83, near code 213, well clear of the clamp at 255.
    for (int j = 4; j < 8; ++j) EXPECT_NEAR(got[j], std::exp(0.1 * in[j]) / s * 256, 1.0) << j;
}

TEST_P(QuantOps, RequantisationRules) {
    // int8 -> int8 at half the scale uses 8 fraction bits and rounds half up
    // (-1.5 -> -1); uint8 -> int8 at the same scale moves the zero point.
    struct Case {
        TfLiteType from, to;
        float fromScale, toScale;
        int fromZp, toZp;
        std::vector<int> in, expected;
    };
    // The second case tests both limits: with zero point 1 and a fourfold ratio, 33 becomes 32 * 4
    // = 128 and is clamped to 127, while -31 becomes exactly -128.
    const Case cases[] = {
        {kTfLiteInt8, kTfLiteInt8, 0.5f, 1.0f, 0, 0, {3, -3, 100, -128}, {2, -1, 50, -64}},
        {kTfLiteInt8, kTfLiteInt8, 1.0f, 0.25f, 1, 0, {1, 33, -31, 127}, {0, 127, -128, 127}},
        {kTfLiteUInt8, kTfLiteInt8, 0.02f, 0.02f, 128, 0, {0, 128, 255, 1}, {-128, 0, 127, -127}},
        {kTfLiteInt8, kTfLiteUInt8, 0.02f, 0.02f, -128, 0, {-128, 0, 127, 5}, {0, 128, 255, 133}},
        // A ratio of 3e76: every value but the zero point saturates, -2 to
        // -(2^31 - 1); adding the zero point must not overflow (and wrap round).
        {kTfLiteInt8, kTfLiteInt8, 3e38f, 1e-38f, 0, -128, {-2, -1, 1, 0}, {-128, -128, 127, -128}},
    };
    for (const Case& k : cases) {
        ModelBuilder m;
        int x = m.tensor(k.from, {4}, q8(k.fromScale, k.fromZp));
        int y = m.tensor(k.to, {4}, q8(k.toScale, k.toZp));
        m.op(kQuantize, {x}, {y});
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        // Both types are one byte wide, so the input is written as raw bytes: -3 is stored as 253,
        // the same bits as the int8 value.
        for (int i = 0; i < 4; ++i) l.input(0).data<uint8_t>()[i] = (uint8_t)k.in[i];
        ASSERT_TRUE(l.invoke());
        for (int i = 0; i < 4; ++i) {
            // The output has to be read with its own type, or a negative int8 result would show up
            // as a value above 127.
            int v = k.to == kTfLiteInt8 ? (int)l.output(0).data<int8_t>()[i] : (int)l.output(0).data<uint8_t>()[i];
            EXPECT_EQ(v, k.expected[i]) << i;
        }
    }
}

// Inputs 0.25 and -0.25 are half a step from zero and go to 11 and 9, so quantising rounds halves
// away from zero. The values -100 and 1000 saturate at 0 and 255 and come back as -5 and 122.5.
TEST_P(QuantOps, FloatConversions) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, {6});
    int q = m.tensor(kTfLiteUInt8, {6}, q8(0.5f, 10));
    int f = m.tensor(kTfLiteFloat32, {6});
    m.op(kQuantize, {x}, {q});
    m.op(kDequantize, {q}, {f});
    m.inputs({x});
    // q is both a model output and the input of DEQUANTIZE, so its bytes must still be intact
    // after the second operator has run.
    m.outputs({q, f});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<float>{0.25f, -0.25f, 1.0f, -100.0f, 1000.0f, 2.6f});
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<uint8_t>(0), (std::vector<uint8_t>{11, 9, 12, 0, 255, 15}));
    EXPECT_EQ(l.get<float>(1), (std::vector<float>{0.5f, -0.5f, 1.0f, -5.0f, 122.5f, 2.5f}));
}

TEST_P(QuantOps, PerChannelDequantize) {
    ModelBuilder m;
    // Each row has its own scale and zero point. Row 0 is just halved, while row 1 gives (4 - 1) *
    // 2 = 6, then 8 and 10.
    int w = m.constant(kTfLiteInt8, {2, 3}, std::vector<int8_t>{1, 2, 3, 4, 5, 6}, Quant{{0.5f, 2.0f}, {0, 1}, 0});
    int x = m.tensor(kTfLiteFloat32, {2, 3});
    int f = m.tensor(kTfLiteFloat32, {2, 3});
    int y = m.tensor(kTfLiteFloat32, {2, 3});
    m.op(kDequantize, {w}, {f});
    // Adding an all-zero runtime input passes the dequantised constant through to the output
    // unchanged.
    m.op(kAdd, {x, f}, {y});
    m.inputs({x});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<float>(6, 0.0f));
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<float>(0), (std::vector<float>{0.5f, 1, 1.5f, 6, 8, 10}));
}

// Input a already has the output's scale and zero point, so its codes carry over. Input b must be
// converted: 7 means 1.5 and rounds to 2, and 2 means -1, which is below the uint8 range and
// clamps to 0.
TEST_P(QuantOps, ConcatenationRequantisesDifferingInputs) {
    ModelBuilder m;
    int a = m.tensor(kTfLiteUInt8, {1, 2}, q8(1.0f, 0));
    int b = m.tensor(kTfLiteUInt8, {1, 2}, q8(0.5f, 4));
    int y = m.tensor(kTfLiteUInt8, {1, 4}, q8(1.0f, 0));
    m.op(kConcatenation, {a, b}, {y}, concatOptions(-1));
    m.inputs({a, b});
    m.outputs({y});
    Loaded l;
    ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
    l.set(0, std::vector<uint8_t>{7, 200});
    l.set(1, std::vector<uint8_t>{7, 2});  // real 1.5 and -1
    ASSERT_TRUE(l.invoke());
    EXPECT_EQ(l.get<uint8_t>(0), (std::vector<uint8_t>{7, 200, 2, 0}));
}

TEST_P(QuantOps, TableActivationsFollowTheFloatFunction) {
    for (fb::BuiltinOperator code : {kLogistic, kTanh, kRelu6}) {
        SCOPED_TRACE(code);
        // The scales fit each function's range: logistic in steps of 1/256 from code -128, tanh in
        // steps of 1/128 around 0, and RELU6 with its top at 6 / 0.05 = 120.
        const float outScale = code == kRelu6 ? 0.05f : (code == kLogistic ? 1.0f / 256 : 1.0f / 128);
        const int outZp = code == kLogistic ? -128 : 0;
        ModelBuilder m;
        int x = m.tensor(kTfLiteInt8, {256}, q8(0.05f, 3));
        int y = m.tensor(kTfLiteInt8, {256}, q8(outScale, outZp));
        m.op(code, {x}, {y});
        m.inputs({x});
        m.outputs({y});
        Loaded l;
        ASSERT_TRUE(l.load(m.finish(), GetParam())) << l.errors.all();
        std::vector<int8_t> in(256);
        // Feeds all 256 int8 codes. They cover real values from -6.55 to 6.2, so RELU6 meets both
        // its limits and the other two functions reach their flat ends.
        for (int i = 0; i < 256; ++i) in[i] = (int8_t)(i - 128);
        l.set(0, in);
        ASSERT_TRUE(l.invoke());
        std::vector<int8_t> got = l.get<int8_t>(0);
        for (int i = 0; i < 256; ++i) {
            double r = 0.05 * (in[i] - 3);
            double f = code == kLogistic ? 1 / (1 + std::exp(-r)) : code == kTanh ? std::tanh(r) : std::min(std::max(r, 0.0), 6.0);
            // The clamp matters for tanh near 1, which would round to 128 and has to be stored as
            // 127.
            double q = std::min(std::max(std::round(f / outScale) + outZp, -128.0), 127.0);
            EXPECT_NEAR(got[i], q, 1.0) << i;
        }
    }
}

}  // namespace

namespace {

// Random quantised convolutions: the plain integer kernels give exactly the
// bytes of the XNNPACK operators (the reference runtime's arithmetic),
// including ties, clamping and per-channel scales.
TEST(QuantKernels, PlainKernelsMatchXnnpackBitForBit) {
    // The fixed seed repeats the same cases from run to run with the same toolchain. Adding,
    // removing or moving a draw changes all the cases after it.
    std::mt19937 rng(11);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto irand = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 40; ++round) {
        // Type alternates every round and kind every third, so six rounds go through all six
        // pairings.
        const TfLiteType t = round % 2 ? kTfLiteInt8 : kTfLiteUInt8;
        const int kind = round % 3;  // 0 conv, 1 depthwise, 2 fully connected
        SCOPED_TRACE(std::to_string(round) + " kind " + std::to_string(kind));
        // Sides of at least 3 leave room for one 3x3 window even under VALID padding. For
        // depthwise, oc is a multiple of c, so oc / c below is a whole multiplier.
        const int h = irand(3, 9), w = irand(3, 9), c = irand(1, 6), oc = kind == 1 ? c * irand(1, 2) : irand(1, 7);
        const int lo = t == kTfLiteUInt8 ? 0 : -128, hi = t == kTfLiteUInt8 ? 255 : 127;
        // Drawing the exponent spreads the scales evenly over orders of magnitude, here from about
        // 0.0025 to 1 for the input.
        const float inScale = std::exp(uni(-6, 0)), outScale = std::exp(uni(-5, 1));
        const int inZp = irand(lo, hi), outZp = irand(lo, hi);
        // Only int8 convolutions get a scale per output channel. The uint8 models and fully
        // connected layers use a single one.
        const bool perChannel = t == kTfLiteInt8 && kind != 2;
        std::vector<float> ws;
        for (int k = 0; k < (perChannel ? oc : 1); ++k) ws.push_back(std::exp(uni(-7, -2)));
        const int wzp = t == kTfLiteUInt8 ? irand(0, 255) : 0;
        ModelBuilder m;
        int x = kind == 2 ? m.tensor(t, {2, c * 4}, q8(inScale, inZp)) : m.tensor(t, {1, h, w, c}, q8(inScale, inZp));
        std::vector<int> fshape = kind == 0 ? std::vector<int>{oc, 3, 3, c}
                                : kind == 1 ? std::vector<int>{1, 3, 3, oc}
                                            : std::vector<int>{oc, c * 4};
        size_t fcount = 1;
        for (int d : fshape) fcount *= (size_t)d;
        std::string fbytes;
        // Int8 weights stay within -127 to 127, the symmetric range TFLite specifies for them, so
        // -128 is left out.
        for (size_t i = 0; i < fcount; ++i) fbytes.push_back((char)(t == kTfLiteUInt8 ? irand(0, 255) : irand(-127, 127)));
        Quant fq{ws, std::vector<int64_t>(ws.size(), wzp), kind == 1 ? 3 : 0};
        int f = m.tensor(t, fshape, fq, fbytes);
        std::vector<int32_t> bias(oc);
        for (int& b : bias) b = irand(-3000, 3000);
        int b = m.constant(kTfLiteInt32, {oc}, bias);
        int y = m.tensor(t, {1}, q8(outScale, outZp));
        const int act = irand(0, 1) ? 0 : 1;
        if (kind == 0) m.op(kConv2D, {x, f, b}, {y}, convOptions(irand(0, 1), irand(1, 2), act));
        if (kind == 1) m.op(kDepthwiseConv2D, {x, f, b}, {y}, depthwiseOptions(irand(0, 1), irand(1, 2), oc / c, act));
        if (kind == 2) m.op(kFullyConnected, {x, f, b}, {y}, fullyConnectedOptions(act));
        m.inputs({x});
        m.outputs({y});
        const std::string model = m.finish();
        Loaded a, p;
        // Both runs load the same model bytes, and their backend settings differ only in the first
        // field, so a difference in output comes from the kernels.
        ASSERT_TRUE(a.load(model, {true, 1})) << a.errors.all();
        ASSERT_TRUE(p.load(model, {false, 1})) << p.errors.all();
        // The buffer takes its size from the loaded input tensor. Random bytes are valid codes for
        // either type, so no conversion is needed.
        std::vector<uint8_t> in(a.input(0).bytes);
        for (uint8_t& v : in) v = (uint8_t)irand(0, 255);
        a.set(0, in);
        p.set(0, in);
        ASSERT_TRUE(a.invoke());
        ASSERT_TRUE(p.invoke());
        // Outputs are compared as raw bytes with no tolerance, which suits both types because
        // equal bytes mean equal values.
        EXPECT_EQ(a.get<uint8_t>(0), p.get<uint8_t>(0));
    }
}

}  // namespace
