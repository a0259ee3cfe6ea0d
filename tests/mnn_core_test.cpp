// MNNCore: loading and its codes, tensor descriptions, input setting and the
// raw-frame conversion, resizing, thread changes and preprocessMNN.
#include <gtest/gtest.h>

#include <opencv2/core/utils/logger.hpp>

#include <atomic>
#include <memory>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTMNNCore.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTMat.h"

using namespace Vantrel;

namespace {

std::string testModel(const std::string& name) { return vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/" + name); }

// An engine with a test model loaded from memory.
struct Loaded {
    std::string bytes;
    MNNCore engine;
    int code;
    explicit Loaded(const std::string& name, int threads = 2)
        : bytes(testModel(name)), code(engine.loadModel(bytes.data(), (unsigned)bytes.size(), threads)) {}
};

// A packed 8-bit frame whose pixel (r, x) channel k holds f(r, x, k).
template <typename F>
void fillFrame(VTMat& m, int h, int w, VTMatType t, F f) {
    m.reset(h, w, t, true);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < m.c; ++k) m.at<unsigned char>(r, x)[k] = (unsigned char)f(r, x, k);
}

CVTransConfig transformWith(std::vector<float> means, std::vector<float> stds, const std::string& colorSpace) {
    CVTransConfig t;
    t.means = std::move(means);
    t.stds = std::move(stds);
    t.colorSpace = colorSpace;
    return t;
}

TEST(MnnCore, LoadFailuresGiveTheirCodesAndLogLines) {
    cv::utils::logging::LogLevel level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    std::string unknownOp = testModel("thread_probe.onnx");
    size_t at = unknownOp.find("VtThreadProbe");
    ASSERT_NE(at, std::string::npos);
    unknownOp.replace(at, 13, "VtUnknownOpXy");  // same length: still a well-formed model
    std::string garbage(300, '\x5a');
    struct Case {
        const char* what;
        const char* data;
        unsigned size;
        int code;
        const char* log;
    };
    std::vector<Case> cases = {
        {"null buffer", nullptr, 10, -201, "no model buffer\n"},
        {"zero size", garbage.data(), 0, -201, "no model buffer\n"},
        {"unknown format", garbage.data(), (unsigned)garbage.size(), -203, "Create MNN::Interpreter failed.\n"},
        {"operator the runtime lacks", unknownOp.data(), (unsigned)unknownOp.size(), -203, "Create MNN::Interpreter failed.\n"},
    };
    for (const auto& c : cases) {
        vttest::LogCapture log;
        MNNCore engine;
        EXPECT_EQ(engine.loadModel(c.data, c.size, 1), c.code) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
        if (c.data == unknownOp.data()) {
            EXPECT_TRUE(log.contains("ONNX operator VtUnknownOpXy (node 0) is not supported")) << c.what;
        }
        EXPECT_EQ(engine.run(), -203) << c.what;
        EXPECT_EQ(engine.getInputsSize(), 0) << c.what;
        EXPECT_EQ(engine.getOutputsSize(), 0) << c.what;
        EXPECT_EQ(engine.getOutput(0).size(), 0u) << c.what;
    }
    {
        vttest::LogCapture log;
        MNNCore engine;
        EXPECT_EQ(engine.loadModel(std::string(), 1), -201);
        EXPECT_TRUE(log.contains("no model file name.\n"));
        EXPECT_EQ(engine.loadModel("/nonexistent/model.onnx", 1), -203);
        EXPECT_TRUE(log.contains("Create MNN::Interpreter failed.\n"));
        EXPECT_EQ(engine.getInput(0).size(), 0u);
        EXPECT_TRUE(log.contains("MNNCore getInput failed: index oversize or interpreter empty.\n"));
    }
    // A failed load after a good one leaves nothing usable behind.
    Loaded good("two_outputs.onnx");
    ASSERT_EQ(good.code, 0);
    EXPECT_EQ(good.engine.loadModel(garbage.data(), (unsigned)garbage.size(), 1), -203);
    EXPECT_EQ(good.engine.run(), -203);
    EXPECT_EQ(good.engine.getOutputsSize(), 0);
    cv::utils::logging::setLogLevel(level);
}

TEST(MnnCore, TensorsAreNumberedByNameAndDescribedChannelLast) {
    Loaded m("two_outputs.onnx");
    ASSERT_EQ(m.code, 0);
    ASSERT_EQ(m.engine.getInputsSize(), 1);
    ASSERT_EQ(m.engine.getOutputsSize(), 2);
    // Declared as scores, boxes: boxes ([1, 3, 4, 4]) is output 0.
    EXPECT_EQ(m.engine.getOutput(0).getDims(), (std::vector<int>{1, 4, 4, 3}));
    EXPECT_EQ(m.engine.getOutput(1).getDims(), (std::vector<int>{1, 1, 1, 3}));
    EXPECT_EQ(m.engine.getOutput(2).size(), 0u);
    EXPECT_EQ(m.engine.getOutput(-1).size(), 0u);
    std::vector<VTensor> outs = m.engine.getOutputsInfo();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].getDims(), (std::vector<int>{1, 4, 4, 3}));
    EXPECT_EQ(outs[0].data<float>(), nullptr);
    EXPECT_EQ(outs[0].type(), VT_Float32);
    std::vector<VTensor> ins = m.engine.getInputsInfo();
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_EQ(ins[0].getDims(), (std::vector<int>{1, 4, 4, 3}));
    EXPECT_EQ(ins[0].data<float>(), nullptr);

    Loaded c("classes_1000.onnx");
    ASSERT_EQ(c.code, 0);
    VTensor input = c.engine.getInput(0);
    ASSERT_EQ(input.getDims(), (std::vector<int>{1, 8, 8, 3}));
    EXPECT_FALSE(input.uniqueMem());
    VTensor ones({1, 8, 8, 3}, VT_Float32, true);
    for (unsigned i = 0; i < ones.size(); ++i) ones.data<float>()[i] = 1.0f;
    ASSERT_EQ(c.engine.setInput(ones, CVTransConfig(), 0), 0);
    ASSERT_EQ(c.engine.run(), 0);
    VTensor prob = c.engine.getOutput(0);
    EXPECT_EQ(prob.getDims(), (std::vector<int>{1, 1000}));
    ASSERT_EQ(prob.size(), 1000u);
    EXPECT_TRUE(prob.uniqueMem());
    for (int k : {0, 500, 999}) {
        float expected = 0;
        for (int ch = 0; ch < 3; ++ch) expected += (float)((3 * k + ch) % 7) - 3.0f;
        EXPECT_FLOAT_EQ(prob.data<float>()[k], expected) << k;
    }
}

TEST(MnnCore, RuntimeTensorsBecomeVTensors) {
    MNNCore engine;
    struct Case {
        const char* what;
        std::vector<int> dims;
        MNN::ElementType type;
        VDataType vtype;
        std::vector<int> vdims;
    };
    std::vector<Case> cases = {
        {"4-D float", {1, 2, 7, 5}, MNN::floatType(), VT_Float32, {1, 7, 5, 2}},
        {"4-D bytes, batch kept", {3, 1, 2, 2}, MNN::uint8Type(), VT_Uint8, {3, 2, 2, 1}},
        {"classifier", {1, 1000}, MNN::int32Type(), VT_Int, {1, 1000}},
        {"rows without batch", {1076, 14}, MNN::floatType(), VT_Float32, {1076, 14}},
        {"8-bit signed: no VTensor type of that size", {1, 4}, MNN::ElementType{MNN::TYPE_INT, 8}, VT_NoType, {1, 4}},
    };
    for (const auto& c : cases) {
        MNN::Tensor t(c.dims, c.type, MNN::Tensor::CAFFE);
        for (size_t i = 0; i < t.size(); ++i) t.host<uint8_t>()[i] = (uint8_t)i;
        VTensor view = engine.MNNTensor2VTensor(&t, false);
        EXPECT_EQ(view.getDims(), c.vdims) << c.what;
        EXPECT_EQ(view.type(), c.vtype) << c.what;
        EXPECT_EQ(view.data<uint8_t>(), t.host<uint8_t>()) << c.what;
        EXPECT_LE(view.bytes(), t.size()) << c.what;
        VTensor copy = engine.MNNTensor2VTensor(&t, true);
        EXPECT_TRUE(copy.uniqueMem()) << c.what;
        EXPECT_EQ(copy.bytes(), view.bytes()) << c.what;
        if (copy.bytes()) {
            EXPECT_EQ(std::memcmp(copy.data<uint8_t>(), t.host<uint8_t>(), copy.bytes()), 0) << c.what;
        }
    }
    vttest::LogCapture log;
    EXPECT_EQ(engine.MNNTensor2VTensor(nullptr, true).size(), 0u);
    EXPECT_TRUE(log.contains("Cvt from MNN::Tensor to VTensor failed: input empty.\n"));
}

TEST(MnnCore, FloatInputsAreInterleavedAndOutputsKeepChannelPlanes) {
    Loaded m("planes_2x7x7.onnx");
    ASSERT_EQ(m.code, 0);
    VTensor in({1, 7, 7, 2}, VT_Float32, true);
    for (int i = 0; i < 98; ++i) in.data<float>()[i] = (float)i;  // pixel i / 2, channel i % 2
    ASSERT_EQ(m.engine.setInput(in, CVTransConfig(), 0), 0);
    ASSERT_EQ(m.engine.run(), 0);
    VTensor out = m.engine.getOutput(0);
    ASSERT_EQ(out.getDims(), (std::vector<int>{1, 7, 7, 2}));
    EXPECT_EQ(out.height(), 7);
    EXPECT_EQ(out.channel(), 2);
    for (int c = 0; c < 2; ++c)
        for (int p = 0; p < 49; ++p) ASSERT_FLOAT_EQ(out.data<float>()[c * 49 + p], (float)(p * 2 + c) + 1.0f);
    // The copy is independent of the engine's memory.
    in.data<float>()[0] = 50.0f;
    ASSERT_EQ(m.engine.setInput(in, CVTransConfig(), 0), 0);
    ASSERT_EQ(m.engine.run(), 0);
    EXPECT_FLOAT_EQ(out.data<float>()[0], 1.0f);
    EXPECT_FLOAT_EQ(m.engine.getOutputDataRef(0).data<float>()[0], 51.0f);
}

TEST(MnnCore, InputsThatCannotBeSetAreRefused) {
    Loaded m("rgb_identity.onnx");
    ASSERT_EQ(m.code, 0);
    VTMat twoChannel(6, 8, 2, VT_Uint8C2, true);
    VTensor twoChannelTensor;
    mat2Tensor(twoChannel, twoChannelTensor);
    VTensor wrongSize({1, 6, 8, 4}, VT_Float32, true);
    VTensor noData({6, 8, 3}, VT_Uint8, false);
    VTensor noType;
    VTensor gray({6, 8, 1}, VT_Uint8, true);  // one channel into a three-channel input
    VTensor good({1, 6, 8, 3}, VT_Float32, true);
    std::memset(good.data<char>(), 0, good.bytes());
    struct Case {
        const char* what;
        const VTensor* tensor;
        int index;
        int code;
    };
    for (const Case& c : {Case{"index past the inputs", &good, 1, -212}, Case{"negative index", &good, -1, -212},
                          Case{"two channels", &twoChannelTensor, 0, -212}, Case{"float of another size", &wrongSize, 0, -212},
                          Case{"no pixels", &noData, 0, -212}, Case{"no element type", &noType, 0, -212},
                          Case{"gray into colour", &gray, 0, -212}, Case{"matching float", &good, 0, 0}}) {
        EXPECT_EQ(m.engine.setInput(*c.tensor, CVTransConfig(), c.index), c.code) << c.what;
    }
    MNNCore empty;
    EXPECT_EQ(empty.setInput(good, CVTransConfig(), 0), -212);
}

// Runs an 8-bit frame through the identity model and returns the three
// output planes (the normalised, converted input).
std::vector<float> convertThroughIdentity(MNNCore& engine, const VTMat& frame, const CVTransConfig& t, int* code) {
    VTensor in;
    mat2Tensor(frame, in);
    *code = engine.setInput(in, t, 0);
    if (*code != 0 || engine.run() != 0) return {};
    VTensor out = engine.getOutput(0);
    return std::vector<float>(out.data<float>(), out.data<float>() + out.size());
}

TEST(MnnCore, RawFramesAreConvertedToTheModelsOrderAndNormalised) {
    Loaded m("rgb_identity.onnx");
    ASSERT_EQ(m.code, 0);
    const int plane = 6 * 8;
    VTMat rgba, rgb, rgbLarge;
    fillFrame(rgba, 6, 8, VT_Uint8C4, [](int r, int x, int k) { return k == 3 ? 255 : 40 * k + r * 8 + x; });
    fillFrame(rgb, 6, 8, VT_Uint8C3, [](int r, int x, int k) { return 40 * k + r * 8 + x; });
    // Twice the input size: the whole frame is stretched over the input, so
    // input pixel (r, x) samples frame pixel (2r, 2x).
    fillFrame(rgbLarge, 12, 16, VT_Uint8C3, [](int r, int x, int k) { return 40 * k + (r / 2) * 8 + x / 2; });
    struct Case {
        const char* what;
        const VTMat* frame;
        CVTransConfig transform;
        int sourceChannel[3];  // frame channel feeding each input plane
        float mean[3], scale[3];
    };
    const float f = 0.017f;
    std::vector<Case> cases = {
        {"RGBA to BGR, three means", &rgba, transformWith({10, 20, 30}, {1, 1, 1}, "BGR"), {2, 1, 0}, {10, 20, 30}, {1, 1, 1}},
        {"RGBA to RGB", &rgba, transformWith({1, 2, 3, 4}, {0.5f, 0.5f, 0.5f, 0.5f}, "RGB"), {0, 1, 2}, {1, 2, 3}, {0.5f, 0.5f, 0.5f}},
        {"no means: fallback", &rgb, transformWith({}, {}, "RGB"), {0, 1, 2}, {103.94f, 116.78f, 123.68f}, {f, f, f}},
        {"means shorter than channels: fallback", &rgb, transformWith({5, 5}, {1, 1, 1}, "BGRX"), {2, 1, 0},
         {103.94f, 116.78f, 123.68f}, {f, f, f}},
        {"stretched frame", &rgbLarge, transformWith({0, 0, 0}, {1, 1, 1}, "RGB"), {0, 1, 2}, {0, 0, 0}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        int code = 0;
        std::vector<float> out = convertThroughIdentity(m.engine, *c.frame, c.transform, &code);
        ASSERT_EQ(code, 0) << c.what;
        ASSERT_EQ(out.size(), (size_t)3 * plane) << c.what;
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < plane; ++i) {
                int r = i / 8, x = i % 8;
                float v = 40.0f * (float)c.sourceChannel[p] + (float)(r * 8 + x);
                ASSERT_NEAR(out[p * plane + i], (v - c.mean[p]) * c.scale[p], 1e-3) << c.what << " plane " << p << " at " << i;
            }
    }
}

TEST(MnnCore, ResizeModelNeedsFourEntriesAndAShapeTheModelTakes) {
    Loaded m("dynamic_relu.onnx");
    ASSERT_EQ(m.code, 0);
    {
        vttest::LogCapture log;
        EXPECT_EQ(m.engine.resizeModel({3, 10, 20}), 0);
        EXPECT_TRUE(log.contains("Resize MNN model failed: new shape size error."));
    }
    EXPECT_EQ(m.engine.resizeModel({1, 3, 10, 20}), 1);
    EXPECT_EQ(m.engine.getInput(0).getDims(), (std::vector<int>{1, 10, 20, 3}));
    EXPECT_EQ(m.engine.getOutputsInfo()[0].getDims(), (std::vector<int>{1, 10, 20, 3}));
    EXPECT_EQ(m.engine.resizeModel({1, 3, -10, 20}), 0);
    EXPECT_EQ(m.engine.getInput(0).getDims(), (std::vector<int>{1, 10, 20, 3}));
    VTensor in({1, 10, 20, 3}, VT_Float32, true);
    for (unsigned i = 0; i < in.size(); ++i) in.data<float>()[i] = (float)i - 300.0f;
    ASSERT_EQ(m.engine.setInput(in, CVTransConfig(), 0), 0);
    ASSERT_EQ(m.engine.run(), 0);
    VTensor out = m.engine.getOutput(0);
    ASSERT_EQ(out.size(), 600u);
    // Channel plane 2 holds the values of interleaved index 3 p + 2.
    EXPECT_FLOAT_EQ(out.data<float>()[2 * 200 + 150], std::max(0.0f, 3.0f * 150 + 2 - 300.0f));
    EXPECT_FLOAT_EQ(out.data<float>()[0], 0.0f);

    Loaded fixed("classes_1000.onnx");
    EXPECT_EQ(fixed.engine.resizeModel({1, 4, 8, 8}), 0);  // the weights take three channels
    EXPECT_EQ(fixed.engine.getInput(0).getDims(), (std::vector<int>{1, 8, 8, 3}));
    MNNCore empty;
    EXPECT_EQ(empty.resizeModel({1, 3, 8, 8}), 0);
}

TEST(MnnCore, SetNumThreadsRebuildsTheSessionOnlyForValidCounts) {
    Loaded m("two_outputs.onnx");
    ASSERT_EQ(m.code, 0);
    {
        vttest::LogCapture log;
        m.engine.setNumThreads(0);
        EXPECT_TRUE(log.contains("Threads number cannot less than 1.\n"));
        m.engine.setNumThreads(-3);
        EXPECT_EQ(log.count("Threads number cannot less than 1.\n"), 2);
    }
    EXPECT_EQ(m.engine.getOutputsSize(), 2);
    for (int threads : {1, 3}) {
        m.engine.setNumThreads(threads);
        EXPECT_EQ(m.engine.getInputsSize(), 1);
        ASSERT_EQ(m.engine.getOutputsSize(), 2);
        EXPECT_EQ(m.engine.getOutputsInfo().size(), 2u);
        VTensor in({1, 4, 4, 3}, VT_Float32, true);
        for (unsigned i = 0; i < in.size(); ++i) in.data<float>()[i] = 1.0f;
        ASSERT_EQ(m.engine.setInput(in, CVTransConfig(), 0), 0);
        ASSERT_EQ(m.engine.run(), 0);
        EXPECT_FLOAT_EQ(m.engine.getOutput(0).data<float>()[0], 2.0f);  // boxes = 2 x
        EXPECT_FLOAT_EQ(m.engine.getOutput(1).data<float>()[0], 1.0f);  // scores = mean
    }
    MNNCore empty;
    empty.setNumThreads(2);
    EXPECT_EQ(empty.run(), -203);
}

VTContext contextWith(const CVTransConfig& t) {
    VTContext ctx;
    PrepConfig p;
    p.cvConfig.transform = t;
    ctx.setPrepConfig(p);
    return ctx;
}

TEST(MnnCore, PreprocessResizesThenCutsTheCentredWindow) {
    VTMat frame;
    fillFrame(frame, 40, 60, VT_Uint8C3, [](int r, int x, int k) { return (r * 5 + x * 3 + k * 70) % 256; });
    CVTransConfig t;
    t.transShape = {20, 30, 10, 16};  // 20 x 30 intermediate, 10 rows x 16 columns cut
    VTContext ctx = contextWith(t);
    VTMat image;
    VTensor tensor;
    EXPECT_EQ(preprocessMNN(ctx, frame, image, tensor), 1);
    EXPECT_EQ(tensor.getDims(), (std::vector<int>{10, 16, 3}));
    EXPECT_EQ(tensor.type(), VT_Uint8);
    VTMat resized(20, 30, VT_Uint8C3, true);
    ASSERT_EQ(resizeBilinear(frame, resized, t), 0);
    for (int r = 0; r < 10; ++r)
        for (int x = 0; x < 16; ++x)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(tensor.data<unsigned char>()[(r * 16 + x) * 3 + k], resized.at<unsigned char>(r + 5, x + 7)[k])
                    << r << "," << x;

    for (const std::vector<int>& bad : {std::vector<int>{20, 30, 0, 16}, std::vector<int>{-1, 30, 10, 16}}) {
        t.transShape = bad;
        VTensor none;
        EXPECT_EQ(preprocessMNN(contextWith(t), frame, image, none), -1);
        EXPECT_EQ(none.data<char>(), nullptr);
    }
}

TEST(MnnCore, PreprocessHandsRawFramesOverOrWritesTheFloatInput) {
    unsigned char px[3] = {200, 100, 50};
    VTMat frame;
    fillFrame(frame, 4, 6, VT_Uint8C3, [&](int, int, int k) { return px[k]; });
    CVTransConfig t = transformWith({0, 0, 0}, {1, 1, 1}, "RGB");
    VTMat image;
    VTensor tensor;
    EXPECT_EQ(preprocessMNN(contextWith(t), frame, image, tensor), 1);
    // An owning frame is copied, a borrowed one borrowed again; either way
    // the image processor gets the frame's pixels.
    EXPECT_NE(tensor.data<unsigned char>(), frame.data);
    EXPECT_EQ(tensor.getDims(), (std::vector<int>{4, 6, 3}));
    EXPECT_EQ(std::memcmp(tensor.data<unsigned char>(), frame.data, 72), 0);
    VTMat borrowed(4, 6, VT_Uint8C3, frame.data, false);
    EXPECT_EQ(preprocessMNN(contextWith(t), borrowed, image, tensor), 1);
    EXPECT_EQ(tensor.data<unsigned char>(), frame.data);

    t.padType = CV_PadCenter;
    for (const char* cs : {"RGB", "BGR"}) {
        t.colorSpace = cs;
        VTMat input(3, 3, VT_Float32C3, true);
        VTensor prepared;
        EXPECT_EQ(preprocessMNN(contextWith(t), frame, input, prepared), 0) << cs;
        ASSERT_EQ(prepared.type(), VT_Float32) << cs;
        bool bgr = cs[0] == 'B';
        // The middle row is content in both orders.
        const float* mid = input.at<float>(1, 1);
        EXPECT_FLOAT_EQ(mid[0], bgr ? 50.0f : 200.0f) << cs;
        EXPECT_FLOAT_EQ(mid[2], bgr ? 200.0f : 50.0f) << cs;
    }
}

// The model task's flow: bind the engine's input as an image, preprocess a
// frame into it, set it and run.
TEST(MnnCore, BoundInputImageFlowsThroughSetInput) {
    Loaded m("rgb_identity.onnx");
    ASSERT_EQ(m.code, 0);
    VTensor view = m.engine.getInput(0);
    VTMat bound;
    tensor2Mat(view, bound);
    ASSERT_EQ(bound.t, VT_Float32C3);
    ASSERT_EQ(bound.data, view.data<unsigned char>());
    VTMat frame;
    fillFrame(frame, 6, 8, VT_Uint8C3, [](int r, int x, int k) { return 30 * k + r * 8 + x; });
    CVTransConfig t = transformWith({1, 2, 3}, {2, 2, 2}, "RGB");
    t.padType = CV_PadTopLeft;
    VTensor tensor;
    ASSERT_EQ(preprocessMNN(contextWith(t), frame, bound, tensor), 0);
    ASSERT_EQ(m.engine.setInput(tensor, t, 0), 0);
    ASSERT_EQ(m.engine.run(), 0);
    VTensor out = m.engine.getOutput(0);
    ASSERT_EQ(out.size(), 144u);
    // What the resizer writes for this frame, as channel planes.
    VTMat reference(6, 8, VT_Float32C3, true);
    ASSERT_EQ(resizeBilinear(frame, reference, t), 0);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 48; ++i)
            ASSERT_FLOAT_EQ(out.data<float>()[k * 48 + i], reference.at<float>(i / 8, i % 8)[k]) << k << "," << i;
    EXPECT_NEAR(out.data<float>()[1 * 48 + 9], (30.0f + 9.0f - 2.0f) * 2.0f, 1e-4);
}

TEST(MnnCore, ConcurrentEnginesRunInParallelAndOneEngineSerialisesItsCalls) {
    Loaded a("two_inputs.onnx"), b("planes_2x7x7.onnx");
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    std::atomic<int> failures{0};
    auto work = [&](MNNCore& engine, std::vector<int> dims, float value, float expect) {
        VTensor in(dims, VT_Float32, true);
        for (unsigned i = 0; i < in.size(); ++i) in.data<float>()[i] = value;
        for (int n = 0; n < 25; ++n) {
            if (engine.setInput(in, CVTransConfig(), 0) != 0 || engine.run() != 0) ++failures;
            VTensor out = engine.getOutput(0);
            if (!out.data<float>() || out.data<float>()[0] != expect) ++failures;
        }
    };
    // Input 0 of two_inputs is "a" (name order) and "b" stays zero: out = b - a.
    std::thread t1(work, std::ref(a.engine), std::vector<int>{1, 2, 2, 1}, 3.0f, -3.0f);
    std::thread t2(work, std::ref(b.engine), std::vector<int>{1, 7, 7, 2}, 4.0f, 5.0f);
    std::thread t3([&] {
        for (int n = 0; n < 25; ++n) {
            if (a.engine.getOutputsInfo().size() != 1) ++failures;
            a.engine.getInput(0);
        }
    });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace {

TEST(MnnCore, FactoryBuildsTheMnnEngineForType2) {
    std::unique_ptr<VTEngineAbstract> engine(VTEngineFactory::createEngine(2));
    ASSERT_NE(dynamic_cast<MNNCore*>(engine.get()), nullptr);
    std::string bytes = testModel("two_outputs.onnx");
    EXPECT_EQ(engine->loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    EXPECT_EQ(engine->getOutputsSize(), 2);
    std::unique_ptr<VTEngineAbstract> other(VTEngineFactory::createEngine(1));
    EXPECT_EQ(dynamic_cast<MNNCore*>(other.get()), nullptr);
}

}  // namespace
