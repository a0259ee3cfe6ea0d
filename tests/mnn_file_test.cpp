// .mnn files through the host MNN runtime: small nets written with the
// schema's builder, run against values worked out here, and crafted files
// for each class of refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"
#include "TestSupport.h"
#include "VTEngine/VTMNNCore.h"
#include "VTPack.h"
#include "mnn_model_builder.h"

namespace {

using vtmnn_test::NetBuilder;
namespace fb = vtmnn::fb;

struct MnnRun {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;

    explicit MnnRun(const std::string& bytes) {
        net.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (!net) return;
        MNN::ScheduleConfig config;
        config.numThread = 2;
        session = net->createSession(config);
    }
    bool ok() const { return net && session; }
    void feed(const std::vector<float>& x, const char* name = nullptr) {
        MNN::Tensor* in = net->getSessionInput(session, name);
        ASSERT_EQ(in->elementSize(), x.size());
        std::memcpy(in->host<float>(), x.data(), x.size() * 4);
    }
    std::vector<float> out(const char* name) {
        const MNN::Tensor* t = net->getSessionOutput(session, name);
        if (!t) return {};
        return std::vector<float>(t->host<float>(), t->host<float>() + t->elementSize());
    }
    std::vector<int> shape(const char* name) { return net->getSessionOutput(session, name)->shape(); }
};

std::vector<float> ramp(size_t n, float scale = 0.25f, float offset = -1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = offset + scale * (float)((i * 7) % 11);
    return v;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Convolution over NCHW data, written from the definition: weights
// [out, in / group, kh, kw], padding top/left (the rest implied by the
// output size), zero outside.
std::vector<float> referenceConv(const std::vector<float>& x, int C, int H, int W, const std::vector<float>& w,
                                 const std::vector<float>& bias, int O, int group, int kh, int kw, int sh, int sw,
                                 int dh, int dw, int pt, int pl, int OH, int OW) {
    std::vector<float> y((size_t)O * OH * OW);
    const int gic = C / group, goc = O / group;
    for (int o = 0; o < O; ++o)
        for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox) {
                double s = bias.empty() ? 0.0 : bias[o];
                const int g = o / goc;
                for (int i = 0; i < gic; ++i)
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < kw; ++kx) {
                            const int iy = oy * sh - pt + ky * dh, ix = ox * sw - pl + kx * dw;
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                            s += (double)x[((size_t)(g * gic + i) * H + iy) * W + ix] *
                                 w[(((size_t)o * gic + i) * kh + ky) * kw + kx];
                        }
                y[((size_t)o * OH + oy) * OW + ox] = (float)s;
            }
    return y;
}

// Non-square kernels, strides, dilations and uneven padding: width and
// height are not swapped anywhere between the file and the executor, and
// the weight order is [out, in / group, kh, kw].
TEST(MnnFile, ConvolutionWindowsReadAsTheFileStatesThem) {
    struct Case {
        const char* what;
        int C, O, group, kh, kw, sh, sw, dh, dw;
        std::vector<int> pads;  // top, left, bottom, right
    };
    const Case cases[] = {
        {"tall kernel, wide stride", 3, 4, 1, 3, 1, 1, 2, 1, 1, {1, 0, 1, 0}},
        {"grouped, dilated in height", 4, 6, 2, 2, 3, 2, 1, 2, 1, {0, 1, 1, 2}},
        {"depthwise", 5, 5, 5, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}},
    };
    const int H = 7, W = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetBuilder nb;
        nb.input("x", {1, c.C, H, W});
        NetBuilder::Window w;
        w.kh = c.kh, w.kw = c.kw, w.sh = c.sh, w.sw = c.sw, w.dh = c.dh, w.dw = c.dw;
        w.group = c.group, w.outputs = c.O, w.inputs = c.C, w.pads = c.pads;
        const std::vector<float> weights = ramp((size_t)c.O * (c.C / c.group) * c.kh * c.kw, 0.125f, -0.5f);
        const std::vector<float> bias = ramp(c.O, 0.5f, -1.0f);
        nb.conv("y", "x", w, weights, bias, c.group == c.C ? fb::OpType_ConvolutionDepthwise : fb::OpType_Convolution);
        MnnRun r(nb.finish());
        ASSERT_TRUE(r.ok());
        const int OH = (H + c.pads[0] + c.pads[2] - c.dh * (c.kh - 1) - 1) / c.sh + 1;
        const int OW = (W + c.pads[1] + c.pads[3] - c.dw * (c.kw - 1) - 1) / c.sw + 1;
        EXPECT_EQ(r.shape("y"), (std::vector<int>{1, c.O, OH, OW}));
        const std::vector<float> x = ramp((size_t)c.C * H * W);
        r.feed(x);
        ASSERT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
        expectNear(r.out("y"), referenceConv(x, c.C, H, W, weights, bias, c.O, c.group, c.kh, c.kw, c.sh, c.sw, c.dh,
                                             c.dw, c.pads[0], c.pads[1], OH, OW),
                   1e-4f);
    }
}

// The layout passes of a converted detector head: convolution output
// (channel-last in the executor), a Permute to NHWC order, the format
// change to NCHW, a Reshape from a constant and a Softmax over the last
// axis; a fused ReLU and a Scale folded into the convolution on the way.
TEST(MnnFile, ConvolutionHeadThroughPermuteReshapeAndSoftmax) {
    NetBuilder nb;
    nb.input("x", {1, 2, 3, 4});
    NetBuilder::Window w;
    w.outputs = 4, w.inputs = 2, w.relu = true;
    const std::vector<float> weights = {1, 0, 0, 1, 1, 1, -1, 2};  // [4, 2, 1, 1]
    nb.conv("c", "x", w, weights, {0, 0, 0.5f, -0.5f});
    nb.op(fb::OpType_Scale, "s", {nb.t("c")}, {nb.t("s")}, nb.scale({2, 1, 1, 1}, {0, 0, 1, 0}));
    nb.op(fb::OpType_Permute, "p", {nb.t("s")}, {nb.t("p")}, nb.permute({0, 2, 3, 1}));
    nb.op(fb::OpType_ConvertTensor, "p#nchw", {nb.t("p")}, {nb.t("p#nchw")},
          nb.convert(fb::DataFormat_NC4HW4, fb::DataFormat_NCHW));
    nb.intConstant("shape", {3}, {1, -1, 2});
    nb.op(fb::OpType_Reshape, "r", {nb.t("p#nchw"), nb.t("shape")}, {nb.t("r")}, nb.reshape({}));
    nb.op(fb::OpType_Softmax, "scores", {nb.t("r")}, {nb.t("scores")}, nb.axis(2));
    MnnRun r(nb.finish());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.shape("scores"), (std::vector<int>{1, 24, 2}));
    const std::vector<float> x = ramp(24);
    r.feed(x);
    ASSERT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    // Per pixel: four channels (relu, then scale and shift), laid out
    // pixel by pixel, then softmax over pairs.
    std::vector<float> want;
    const float scale[4] = {2, 1, 1, 1}, shift[4] = {0, 0, 1, 0}, bias[4] = {0, 0, 0.5f, -0.5f};
    for (int p = 0; p < 12; ++p) {
        float ch[4];
        for (int o = 0; o < 4; ++o) {
            const float v = weights[o * 2] * x[p] + weights[o * 2 + 1] * x[12 + p] + bias[o];
            ch[o] = std::max(v, 0.0f) * scale[o] + shift[o];
        }
        for (int k = 0; k < 4; k += 2) {
            const float m = std::max(ch[k], ch[k + 1]);
            const float a = std::exp(ch[k] - m), b = std::exp(ch[k + 1] - m);
            want.push_back(a / (a + b));
            want.push_back(b / (a + b));
        }
    }
    expectNear(r.out("scores"), want);
}

// NHWC tensors: an NHWC input is handed to sessions channel-plane, an NHWC
// output likewise, and the format changes between them transpose (or not)
// as the dimensions say.
TEST(MnnFile, NhwcInputsAndOutputsAreChannelPlaneInSessions) {
    NetBuilder nb;
    nb.input("x", {1, 3, 4, 2}, fb::DataFormat_NHWC);  // N, H, W, C
    nb.op(fb::OpType_ConvertTensor, "x4", {nb.t("x")}, {nb.t("x4")}, nb.convert(fb::DataFormat_NHWC, fb::DataFormat_NC4HW4));
    NetBuilder::Window w;
    w.outputs = 2, w.inputs = 2;
    nb.conv("c", "x4", w, {0, 1, 1, 0});  // swaps the two channels
    nb.op(fb::OpType_ConvertTensor, "y", {nb.t("c")}, {nb.t("y")}, nb.convert(fb::DataFormat_NC4HW4, fb::DataFormat_NHWC));
    // NHWC dimensions read by position: the last axis is the channels.
    nb.op(fb::OpType_Softmax, "soft", {nb.t("x")}, {nb.t("soft")}, nb.axis(3));
    MnnRun r(nb.finish());
    ASSERT_TRUE(r.ok());
    MNN::Tensor* in = r.net->getSessionInput(r.session, "x");
    EXPECT_EQ(in->shape(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(r.shape("y"), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(r.shape("soft"), (std::vector<int>{1, 2, 3, 4}));
    const std::vector<float> x = ramp(24);
    r.feed(x);
    ASSERT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    std::vector<float> swapped(24), soft(24);
    for (int i = 0; i < 12; ++i) {
        swapped[i] = x[12 + i];
        swapped[12 + i] = x[i];
        const float a = std::exp(x[i]), b = std::exp(x[12 + i]);
        soft[i] = a / (a + b);
        soft[12 + i] = b / (a + b);
    }
    expectNear(r.out("y"), swapped);
    expectNear(r.out("soft"), soft);
}

// Element-wise operators: weighted sums, products and maxima of several
// inputs, per-channel constants broadcast against 4-D tensors in either
// form, the usual unary and binary codes, ReLU with a slope and PReLU.
TEST(MnnFile, ElementwiseOperatorsAndBroadcasting) {
    NetBuilder nb;
    nb.input("a", {1, 2, 2, 3});
    nb.input("b", {1, 2, 2, 3});
    NetBuilder::Window w;
    w.outputs = 2, w.inputs = 2;
    nb.conv("ca", "a", w, {1, 0, 0, 1});  // identity: channel-last in the executor
    nb.op(fb::OpType_Eltwise, "sum", {nb.t("ca"), nb.t("b"), nb.t("a")}, {nb.t("sum")},
          nb.eltwise(fb::EltwiseKind_SUM, {1.0f, 2.0f, -1.0f}));
    nb.op(fb::OpType_Eltwise, "prod", {nb.t("ca"), nb.t("b")}, {nb.t("prod")}, nb.eltwise(fb::EltwiseKind_PROD));
    nb.op(fb::OpType_Eltwise, "max", {nb.t("a"), nb.t("b")}, {nb.t("max")}, nb.eltwise(fb::EltwiseKind_MAXIMUM));
    nb.constant("perc", {1, 2, 1, 1}, {10.0f, -10.0f});
    nb.op(fb::OpType_BinaryOp, "addc", {nb.t("ca"), nb.t("perc")}, {nb.t("addc")}, nb.binary(0, 1));  // add, then relu
    nb.op(fb::OpType_BinaryOp, "div", {nb.t("a"), nb.t("perc")}, {nb.t("div")}, nb.binary(7));
    nb.op(fb::OpType_UnaryOp, "sq", {nb.t("b")}, {nb.t("sq")}, nb.unary(4));
    nb.op(fb::OpType_UnaryOp, "neg", {nb.t("ca")}, {nb.t("neg")}, nb.unary(1));
    nb.op(fb::OpType_ReLU, "leaky", {nb.t("b")}, {nb.t("leaky")},
          {fb::Parameters_ReluParams, fb::CreateReluParams(nb.b, 0.1f).Union()});
    nb.op(fb::OpType_PReLU, "prelu", {nb.t("ca")}, {nb.t("prelu")}, nb.prelu({0.5f, 0.25f}));
    MnnRun r(nb.finish());
    ASSERT_TRUE(r.ok());
    const std::vector<float> a = ramp(12), b = ramp(12, 0.5f, -2.0f);
    r.feed(a, "a");
    r.feed(b, "b");
    ASSERT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    std::vector<float> sum, prod, mx, addc, div, sq, neg, leaky, prelu;
    for (int i = 0; i < 12; ++i) {
        const int c = i / 6;
        sum.push_back(a[i] + 2 * b[i] - a[i]);
        prod.push_back(a[i] * b[i]);
        mx.push_back(std::max(a[i], b[i]));
        addc.push_back(std::max(0.0f, a[i] + (c ? -10.0f : 10.0f)));
        div.push_back(a[i] / (c ? -10.0f : 10.0f));
        sq.push_back(b[i] * b[i]);
        neg.push_back(-a[i]);
        leaky.push_back(b[i] > 0 ? b[i] : 0.1f * b[i]);
        prelu.push_back(a[i] > 0 ? a[i] : (c ? 0.25f : 0.5f) * a[i]);
    }
    expectNear(r.out("sum"), sum);
    expectNear(r.out("prod"), prod);
    expectNear(r.out("max"), mx);
    expectNear(r.out("addc"), addc);
    expectNear(r.out("div"), div);
    expectNear(r.out("sq"), sq);
    expectNear(r.out("neg"), neg);
    expectNear(r.out("leaky"), leaky);
    expectNear(r.out("prelu"), prelu);
}

// Pools (averages counting the padding under the format's default for
// explicit padding, and not when told), global pooling into a dense layer,
// channel slices at split positions, concatenation, bilinear and nearest
// resizing, constant padding and deconvolution.
TEST(MnnFile, PoolingDenseSliceConcatResizePadAndDeconvolution) {
    NetBuilder nb;
    nb.input("x", {1, 2, 2, 2});
    NetBuilder::Pool avg;
    avg.kind = fb::PoolKind_AVEPOOL, avg.kh = avg.kw = 3, avg.ph = avg.pw = 1;
    nb.op(fb::OpType_Pooling, "avg_incl", {nb.t("x")}, {nb.t("avg_incl")}, nb.pool(avg));
    avg.count = fb::AverageCount_EXCLUDE_PADDING;
    nb.op(fb::OpType_Pooling, "avg_excl", {nb.t("x")}, {nb.t("avg_excl")}, nb.pool(avg));
    NetBuilder::Pool glob;
    glob.global = true, glob.kind = fb::PoolKind_MAXPOOL;
    nb.op(fb::OpType_Pooling, "gmax", {nb.t("x")}, {nb.t("gmax")}, nb.pool(glob));
    nb.op(fb::OpType_InnerProduct, "fc", {nb.t("gmax")}, {nb.t("fc")}, nb.dense(3, {1, 0, 0, 1, 1, -1}, {0, 1, 2}));
    NetBuilder::Window w;
    w.outputs = 3, w.inputs = 2;
    nb.conv("c3", "x", w, {1, 0, 0, 1, 1, 1});
    nb.op(fb::OpType_Slice, "parts", {nb.t("c3")}, {nb.t("first"), nb.t("rest")}, nb.slice(1, {1}));
    nb.op(fb::OpType_Concat, "cat", {nb.t("rest"), nb.t("first")}, {nb.t("cat")}, nb.axis(1));
    nb.op(fb::OpType_Interp, "up_align", {nb.t("x")}, {nb.t("up_align")},
          nb.resize(2, 0, 0, 3, 3, fb::ResizeCoordinates_AlignCorners));
    nb.op(fb::OpType_Interp, "up_near", {nb.t("x")}, {nb.t("up_near")}, nb.resize(1, 2.0f, 2.0f));
    nb.intConstant("pads", {8}, {0, 0, 0, 0, 1, 0, 0, 1});
    nb.constant("fill", {}, {7.0f});
    nb.op(fb::OpType_Padding, "padded", {nb.t("x"), nb.t("pads"), nb.t("fill")}, {nb.t("padded")});
    NetBuilder::Window d;
    d.kh = d.kw = 2, d.sh = d.sw = 2, d.outputs = 1, d.inputs = 2;
    nb.conv("deconv", "x", d, {1, 1, 1, 1, 2, 2, 2, 2}, {0.5f}, fb::OpType_Deconvolution);
    MnnRun r(nb.finish());
    ASSERT_TRUE(r.ok());
    const std::vector<float> x = {1, 2, 3, 4, -1, -2, -3, -4};
    r.feed(x);
    ASSERT_EQ(r.net->runSession(r.session), MNN::NO_ERROR);
    // Every 3x3 window over a 2x2 plane with padding 1 covers the whole
    // plane: 4 values of 9 counted, or of 4.
    expectNear(r.out("avg_incl"), {10 / 9.f, 10 / 9.f, 10 / 9.f, 10 / 9.f, -10 / 9.f, -10 / 9.f, -10 / 9.f, -10 / 9.f});
    expectNear(r.out("avg_excl"), {2.5f, 2.5f, 2.5f, 2.5f, -2.5f, -2.5f, -2.5f, -2.5f});
    EXPECT_EQ(r.shape("fc"), (std::vector<int>{1, 3}));
    expectNear(r.out("fc"), {4, 0, 2 + 4 + 1});  // maxima 4 and -1
    EXPECT_EQ(r.shape("cat"), (std::vector<int>{1, 3, 2, 2}));
    expectNear(r.out("cat"), {-1, -2, -3, -4, 0, 0, 0, 0, 1, 2, 3, 4});
    expectNear(r.out("up_align"), {1, 1.5f, 2, 2, 2.5f, 3, 3, 3.5f, 4, -1, -1.5f, -2, -2, -2.5f, -3, -3, -3.5f, -4});
    expectNear(r.out("up_near"), {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4,
                                  -1, -1, -2, -2, -1, -1, -2, -2, -3, -3, -4, -4, -3, -3, -4, -4});
    EXPECT_EQ(r.shape("padded"), (std::vector<int>{1, 2, 3, 3}));
    expectNear(r.out("padded"), {7, 7, 7, 1, 2, 7, 3, 4, 7, 7, 7, 7, -1, -2, 7, -3, -4, 7});
    // Each input pixel spreads over a 2x2 block: channel 0 times 1 plus
    // channel 1 times 2, plus the bias.
    EXPECT_EQ(r.shape("deconv"), (std::vector<int>{1, 1, 4, 4}));
    std::vector<float> up(16);
    for (int y = 0; y < 4; ++y)
        for (int xx = 0; xx < 4; ++xx) {
            const int p = (y / 2) * 2 + xx / 2;
            up[y * 4 + xx] = x[p] + 2 * x[4 + p] + 0.5f;
        }
    expectNear(r.out("deconv"), up);
}

// Sessions resize .mnn nets like ONNX ones, and MNNCore (the engine the
// businesses use) loads them from memory and names its outputs in order.
TEST(MnnFile, ResizesAndRunsThroughTheEngine) {
    NetBuilder nb;
    nb.input("x", {1, 1, -1, -1});
    NetBuilder::Window w;
    w.kh = w.kw = 3, w.ph = w.pw = 1, w.outputs = 2, w.inputs = 1;
    nb.conv("scores", "x", w, ramp(18, 0.1f, -0.3f), {0.0f, 1.0f});
    nb.op(fb::OpType_ReLU, "boxes", {nb.t("x")}, {nb.t("boxes")});
    const std::string bytes = nb.finish();
    MnnRun r(bytes);
    ASSERT_TRUE(r.ok());
    MNN::Tensor* in = r.net->getSessionInput(r.session, nullptr);
    EXPECT_EQ(in->shape(), (std::vector<int>{1, 1, MNN::Interpreter::kDefaultOpenDimension, MNN::Interpreter::kDefaultOpenDimension}));
    r.net->resizeTensor(in, {1, 1, 5, 6});
    r.net->resizeSession(r.session);
    EXPECT_EQ(r.shape("scores"), (std::vector<int>{1, 2, 5, 6}));

    Vantrel::MNNCore engine;
    ASSERT_EQ(engine.loadModel(bytes.data(), (unsigned)bytes.size(), 2), 0);
    ASSERT_EQ(engine.getOutputsSize(), 2);
    ASSERT_EQ(engine.resizeModel({1, 1, 4, 4}), 1);
    Vantrel::VTensor x({1, 4, 4, 1}, Vantrel::VT_Float32, true);
    for (int i = 0; i < 16; ++i) x.data<float>()[i] = (float)i - 8.0f;
    ASSERT_EQ(engine.setInput(x, Vantrel::CVTransConfig(), 0), 0);
    ASSERT_EQ(engine.run(), 0);
    Vantrel::VTensor boxes = engine.getOutput(0);  // "boxes" before "scores"
    ASSERT_EQ(boxes.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(boxes.data<float>()[i], std::max(0.0f, (float)i - 8.0f));
    EXPECT_EQ(engine.getOutput(1).size(), 32u);
}

// vantrel-pack and vantrel-config new take .mnn files for the MNN engine;
// the business gets the input shape the file declares (channel-plane).
TEST(MnnFile, PackAndConfigToolsTakeMnnFiles) {
    NetBuilder nb;
    nb.input("image", {1, 3, 20, 24});
    nb.op(fb::OpType_Pooling, "pool", {nb.t("image")}, {nb.t("pool")}, [&] {
        NetBuilder::Pool g;
        g.global = true, g.kind = fb::PoolKind_AVEPOOL;
        return nb.pool(g);
    }());
    nb.op(fb::OpType_Flatten, "scores", {nb.t("pool")}, {nb.t("scores")});
    const std::string bytes = nb.finish();
    EXPECT_EQ(Vantrel::detectModelFormat(bytes), Vantrel::ModelFormat::MNN);
    EXPECT_EQ(Vantrel::engineForFormat(Vantrel::ModelFormat::MNN), 2);
    EXPECT_EQ(Vantrel::detectModelFormat(bytes.substr(0, bytes.size() / 2)), Vantrel::ModelFormat::Unknown);

    vttest::TempDir dir;
    vttest::writeFile(dir.file("net.mnn"), bytes);
    vttest::ToolRun packed = vttest::runTool(VANTREL_PACK_TOOL, vttest::quoted(dir.file("net.mnn")) + " " +
                                                                    vttest::quoted(dir.file("net.model")));
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.err.find("packed the MNN model"), std::string::npos) << packed.err;
    vttest::ToolRun made = vttest::runTool(VANTREL_CONFIG_TOOL, "new --model " + vttest::quoted(dir.file("net.mnn")) +
                                                                    " --name colours --out " + vttest::quoted(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string json = vttest::readFile(dir.file("colours.json"));
    EXPECT_NE(json.find("\"engine\": 2"), std::string::npos) << json;
    EXPECT_NE(json.find("\"inputShape\": [1, 3, 20, 24]"), std::string::npos) << json;
}

// Each class of refusal, with the reason logged in one line naming the
// operator and its index where there is one.
TEST(MnnFile, MalformedFilesAreRefusedWithTheirReason) {
    struct Case {
        const char* what;
        std::function<std::string()> make;
        const char* reason;
    };
    auto oneConv = [](NetBuilder::Window w, std::vector<float> weights, bool quantised = false) {
        NetBuilder nb;
        nb.input("x", {1, 2, 4, 4});
        nb.op(fb::OpType_Convolution, "conv", {nb.t("x")}, {nb.t("y")}, nb.convParams(w, weights, {}, quantised));
        return nb.finish();
    };
    NetBuilder::Window w2;
    w2.outputs = 2, w2.inputs = 2;
    const std::vector<Case> cases = {
        {"an operator the runtime lacks",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(38, "lstm", {nb.t("x")}, {nb.t("y")});
             return nb.finish();
         },
         "MNN operator 1 \"lstm\" (code 38) is not supported"},
        {"parameters of another operator",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_Convolution, "conv", {nb.t("x")}, {nb.t("y")}, nb.axis(1));
             return nb.finish();
         },
         "MNN operator 1 \"conv\" (Convolution): carries parameters of the wrong kind (4)"},
        {"a tensor index past the tensors",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             const int y = nb.t("y");
             nb.op(fb::OpType_ReLU, "relu", {7}, {y});
             return nb.finish();
         },
         "MNN operator 1 \"relu\" (ReLU): input 0 is tensor 7 of 2"},
        {"a tensor read before it is written",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             const int later = nb.t("later");
             nb.op(fb::OpType_ReLU, "relu", {later}, {nb.t("y")});
             nb.op(fb::OpType_ReLU, "relu2", {nb.t("x")}, {nb.t("later")});
             return nb.finish();
         },
         "MNN operator 1 \"relu\" (ReLU): reads tensor 1 before any operator writes it"},
        {"a tensor written twice",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_ReLU, "relu", {nb.t("x")}, {nb.t("x")});
             return nb.finish();
         },
         "MNN operator 1 \"relu\" (ReLU): writes tensor 0, which operator 0 writes"},
        {"too few inputs for the operator",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_Eltwise, "sum", {nb.t("x")}, {nb.t("y")}, nb.eltwise(fb::EltwiseKind_SUM));
             return nb.finish();
         },
         "MNN operator 1 \"sum\" (Eltwise): has 1 inputs"},
        {"a constant with fewer values than its dimensions",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.constant("k", {2, 3}, {1, 2, 3, 4, 5});
             nb.op(fb::OpType_BinaryOp, "add", {nb.t("x"), nb.t("k")}, {nb.t("y")}, nb.binary(0));
             return nb.finish();
         },
         "MNN operator 1 \"k\" (Const): the constant holds 5 values but its dimensions [2,3] need 6"},
        {"a constant above the element cap",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.constant("k", {65536, 65536, 64}, {1});
             return nb.finish();
         },
         "MNN operator 1 \"k\" (Const): the constant is too large"},
        {"an input above the size cap",
         [] {
             NetBuilder nb;
             nb.input("x", {65536, 65536, 4, 4});
             nb.op(fb::OpType_ReLU, "relu", {nb.t("x")}, {nb.t("y")});
             return nb.finish();
         },
         "MNN operator 0 \"x\" (Input): the input is too large"},
        {"convolution weights not fitting the window",
         [&] { return oneConv(w2, {1, 2, 3}); },
         "MNN operator 1 \"conv\" (Convolution): the weight count does not fit the kernel and output channels"},
        // Windows and channel counts whose product wraps a 32-bit size_t to 0.
        {"a kernel window of 2^32",
         [&] {
             NetBuilder::Window w = w2;
             w.kh = w.kw = 65536;
             return oneConv(w, {1, 0, 0, 1});
         },
         "MNN operator 1 \"conv\" (Convolution): the weight count does not fit the kernel and output channels"},
        {"output channels times the window 2^32",
         [&] {
             NetBuilder::Window w = w2;
             w.kh = w.kw = 256;
             w.outputs = 65536;
             w.inputs = 0;
             return oneConv(w, {1, 0, 0, 1});
         },
         "MNN operator 1 \"conv\" (Convolution): the weight count does not fit the kernel and output channels"},
        {"a group count of zero",
         [&] {
             NetBuilder::Window w = w2;
             w.group = 0;
             return oneConv(w, {1, 0, 0, 1});
         },
         "MNN operator 1 \"conv\" (Convolution): the group count is out of range"},
        {"a stride of zero",
         [&] {
             NetBuilder::Window w = w2;
             w.sh = 0;
             return oneConv(w, {1, 0, 0, 1});
         },
         "MNN operator 1 \"conv\" (Convolution): the stride is out of range"},
        {"weight-quantised convolution",
         [&] { return oneConv(w2, {1, 0, 0, 1}, true); },
         "MNN operator 1 \"conv\" (Convolution): quantised weights are not supported"},
        {"weights for other input channels than the input has",
         [&] {
             NetBuilder::Window w = w2;
             w.inputs = 0;
             return oneConv(w, {1, 0, 0, 1, 1, 1});
         },
         "MNN operator 1 \"conv\" (Convolution): the input has 2 channels, the weights take 3"},
        {"a resize mode the runtime lacks",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_Interp, "cubic", {nb.t("x")}, {nb.t("y")}, nb.resize(3, 2, 2));
             return nb.finish();
         },
         "MNN operator 1 \"cubic\" (Interp): resize mode 3 is not supported"},
        {"shapes the executor refuses",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.input("z", {1, 2, 5, 4});
             nb.op(fb::OpType_Concat, "cat", {nb.t("x"), nb.t("z")}, {nb.t("y")}, nb.axis(1));
             return nb.finish();
         },
         "MNN operator 2 \"cat\" (Concat): "},
        {"an output name naming no tensor",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_ReLU, "relu", {nb.t("x")}, {nb.t("y")});
             return nb.finish({"nope"});
         },
         "MNN net output \"nope\" names no tensor"},
        {"a damaged structure",
         [] {
             NetBuilder nb;
             nb.input("x", {1, 2, 4, 4});
             nb.op(fb::OpType_ReLU, "relu", {nb.t("x")}, {nb.t("y")});
             std::string bytes = nb.finish();
             return bytes.substr(0, bytes.size() - 8);
         },
         "MNN model is corrupt (structure check failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.make();
        vttest::LogCapture log;
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        EXPECT_EQ(net, nullptr);
        EXPECT_TRUE(log.contains(c.reason)) << (log.lines().empty() ? std::string("no log line") : log.lines()[0]);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// Cut and flipped bytes of a small valid net: refused, or run without harm
// (the sanitizer builds run this too).
TEST(MnnFile, DamagedFilesAreRefusedOrRunWithoutHarm) {
    NetBuilder nb;
    nb.input("x", {1, 2, 3, 3});
    NetBuilder::Window w;
    w.kh = w.kw = 3, w.ph = w.pw = 1, w.outputs = 2, w.inputs = 2;
    nb.conv("c", "x", w, ramp(36), {1, 2});
    nb.op(fb::OpType_Permute, "p", {nb.t("c")}, {nb.t("p")}, nb.permute({0, 2, 3, 1}));
    nb.intConstant("shape", {2}, {1, -1});
    nb.op(fb::OpType_Reshape, "r", {nb.t("p"), nb.t("shape")}, {nb.t("r")}, nb.reshape({}));
    nb.op(fb::OpType_Softmax, "out", {nb.t("r")}, {nb.t("out")}, nb.axis(1));
    const std::string good = nb.finish();
    ASSERT_TRUE(MnnRun(good).ok());
    vttest::LogCapture quiet;
    for (size_t n = 0; n < good.size(); ++n) {
        MnnRun r(good.substr(0, n));
        EXPECT_FALSE(r.ok()) << "cut to " << n;
    }
    for (size_t i = 0; i < good.size(); ++i)
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string bad = good;
            bad[i] = (char)((unsigned char)bad[i] ^ flip);
            MnnRun r(bad);
            if (r.ok()) r.net->runSession(r.session);
        }
}

}  // namespace
