// TFCore: loading codes and their log lines, tensor views and copies, input
// copying, thread changes, the engine factory, preprocessTFLite and the
// classifier end to end.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "VTConfigManager/VTContext.h"
#include "VTEngine/VTEngineAbstract.h"
#include "VTEngine/VTMNNCore.h"
#include "VTEngine/VTTFLiteCore.h"
#include "VTUtils/VTImageProc.h"
#include "VTUtils/VTMat.h"
#include "VTUtils/VTStringUtil.h"
#include "tflite_model_builder.h"

using namespace Vantrel;
using namespace vtlite_test;

namespace {

// input [1,h,w,c] float -> RELU -> output of the same shape.
std::string reluModel(std::vector<int> shape = {1, 224, 224, 3}) {
    ModelBuilder m;
    int x = m.tensor(kTfLiteFloat32, shape, {}, std::string(), "image");
    int y = m.tensor(kTfLiteFloat32, shape, {}, std::string(), "out");
    m.op(kRelu, {x}, {y});
    m.inputs({x});
    m.outputs({y});
    return m.finish();
}

// uint8 [1,4] -> QUANTIZE to uint8 scale 1/256 -> output; and an int32 output
// of ARG_MAX with a [2,3] shape whose first dimension is not a batch of 1.
std::string quantModel() {
    ModelBuilder m;
    // The scale and zero point given here travel with the tensor; the output's 1/256 and 3 are
    // read back through getParams.
    int x = m.tensor(kTfLiteUInt8, {1, 4}, q8(1.0f / 128, 0));
    int y = m.tensor(kTfLiteUInt8, {1, 4}, q8(1.0f / 256, 3));
    int f = m.tensor(kTfLiteFloat32, {2, 3, 2});
    int a = m.tensor(kTfLiteInt32, {2, 3});
    m.op(kQuantize, {x}, {y});
    // ARG_MAX over axis 2 collapses the last dimension of {2, 3, 2}, which leaves the {2, 3}
    // output.
    m.op(kArgMax, {f, m.scalar(2)}, {a});
    m.inputs({x, f});
    m.outputs({y, a});
    return m.finish();
}

// One model and what loading it must yield. An empty lines list means that nothing may be logged,
// since the number of log lines is compared as well.
struct LoadCase {
    const char* name;
    std::string bytes;
    int code;
    std::vector<const char*> lines;  // parts of the expected log lines, in order
};

TEST(TFCoreLoad, CodesAndLogLines) {
    std::string good = reluModel({1, 8});
    ModelBuilder big;
    {
        // Each tensor needs 400 MiB and the ADD uses three of them, 1200 MiB together. None
        // carries data, so the model itself stays small and passes the structure check; only the
        // allocation is expected to fail.
        const int n = 100 * 1024 * 1024;
        int a = big.tensor(kTfLiteFloat32, {n}), b = big.tensor(kTfLiteFloat32, {n}), y = big.tensor(kTfLiteFloat32, {n});
        big.op(kAdd, {a, b}, {y});
        big.inputs({a, b});
        big.outputs({y});
    }
    ModelBuilder unsupported;
    {
        // The graph is well formed, so the operator is the only reason for the load to be refused.
        int x = unsupported.tensor(kTfLiteFloat32, {1, 4}), y = unsupported.tensor(kTfLiteFloat32, {1, 4});
        unsupported.op(kSvdf, {x}, {y});
        unsupported.inputs({x});
        unsupported.outputs({y});
    }
    ModelBuilder badIndex;
    {
        int x = badIndex.tensor(kTfLiteFloat32, {4}), y = badIndex.tensor(kTfLiteFloat32, {4});
        // The first tensor has index 0, so this refers to index 40 in a model of two tensors, the
        // numbers expected in the log line.
        badIndex.op(kRelu, {x + 40}, {y});
        badIndex.inputs({x});
        badIndex.outputs({y});
    }
    ModelBuilder shortBuffer;
    {
        int x = shortBuffer.tensor(kTfLiteFloat32, {4});
        // Four floats take 16 bytes, but the constant is given a buffer of only 8.
        int c = shortBuffer.tensor(kTfLiteFloat32, {4}, {}, std::string(8, '\0'));
        int y = shortBuffer.tensor(kTfLiteFloat32, {4});
        shortBuffer.op(kAdd, {x, c}, {y});
        shortBuffer.inputs({x});
        shortBuffer.outputs({y});
    }
    ModelBuilder negative;
    {
        int x = negative.tensor(kTfLiteFloat32, {1, -4}), y = negative.tensor(kTfLiteFloat32, {1, 4});
        negative.op(kRelu, {x}, {y});
        negative.inputs({x});
        negative.outputs({y});
    }
    ModelBuilder cyclic;
    {
        int x = cyclic.tensor(kTfLiteFloat32, {4}), a = cyclic.tensor(kTfLiteFloat32, {4}),
            b = cyclic.tensor(kTfLiteFloat32, {4});
        // The ADD needs b, which the RELU makes from a, which the ADD makes: neither operator can
        // run first.
        cyclic.op(kAdd, {x, b}, {a});
        cyclic.op(kRelu, {a}, {b});
        cyclic.inputs({x});
        cyclic.outputs({b});
    }
    // A refused model logs two lines, the specific cause and then a general one. Refusals while
    // building the interpreter share -103, and only a failed tensor allocation gives -104, so the
    // text is what tells the -103 cases apart.
    const LoadCase cases[] = {
        {"valid", good, 0, {}},
        {"truncated", good.substr(0, good.size() - 24), -103, {"structure check failed", "Failed to construct interpreter."}},
        {"unsupported_operator", unsupported.finish(), -103, {"unsupported operator SVDF", "Failed to construct interpreter."}},
        {"tensor_index_out_of_range", badIndex.finish(), -103, {"reads tensor 40 of 2", "Failed to construct interpreter."}},
        {"buffer_shorter_than_tensor", shortBuffer.finish(), -103, {"needs 16 bytes", "Failed to construct interpreter."}},
        {"negative_dimension", negative.finish(), -103, {"negative dimension", "Failed to construct interpreter."}},
        {"cyclic_graph", cyclic.finish(), -103, {"cycle", "Failed to construct interpreter."}},
        {"tensors_too_large", big.finish(), -104, {"could not allocate", "Failed to allocate tensors!"}},
    };
    for (const LoadCase& k : cases) {
        SCOPED_TRACE(k.name);
        // A new engine for each case keeps one failed load from affecting the next.
        TFCore core;
        vttest::LogCapture log;
        EXPECT_EQ(core.loadModel(k.bytes.data(), (unsigned)k.bytes.size(), 2), k.code);
        // This has to be an ASSERT, because the loop below indexes the captured lines by the
        // expected count.
        ASSERT_EQ(log.lines().size(), k.lines.size());
        for (size_t i = 0; i < k.lines.size(); ++i) EXPECT_NE(log.lines()[i].find(k.lines[i]), std::string::npos) << log.lines()[i];
        EXPECT_EQ(core.getInputsSize(), k.code == 0 ? 1 : 0);
        // After a failed load the engine reports no inputs and run answers -103, whatever code the
        // load returned; the -104 case shows the difference.
        EXPECT_EQ(core.run(), k.code == 0 ? 0 : -103);
    }
}

TEST(TFCoreLoad, MissingInputsAndFiles) {
    // One engine goes through every failed load in turn, and the checks at the end confirm that
    // none of them left a usable model behind.
    TFCore core;
    {
        vttest::LogCapture log;
        // A null pointer with a length and a valid pointer with length 0 are both treated as a
        // missing buffer.
        EXPECT_EQ(core.loadModel(nullptr, 10, 1), -101);
        EXPECT_EQ(core.loadModel("abc", 0, 1), -101);
        EXPECT_EQ(log.count("no model buffer\n"), 2);
    }
    {
        vttest::LogCapture log;
        EXPECT_EQ(core.loadModel(std::string(), 1), -101);
        EXPECT_TRUE(log.contains("no model file name.\n"));
    }
    {
        vttest::LogCapture log;
        // An empty name counts as a missing argument (-101), while a name that cannot be opened
        // gives -102 and puts the path in the log.
        EXPECT_EQ(core.loadModel(std::string("/nonexistent/model.tflite"), 1), -102);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("Failed to mmap model /nonexistent/model.tflite.\n"), std::string::npos);
    }
    EXPECT_EQ(core.run(), -103);
    // Without a model the accessors hand back empty tensors, so callers can test size() instead of
    // catching an error.
    EXPECT_EQ(core.getInput(0).size(), 0u);
    EXPECT_EQ(core.getOutput(0).size(), 0u);
    EXPECT_TRUE(core.getInputsInfo().empty());
}

TEST(TFCoreLoad, FromFile) {
    vttest::TempDir dir;
    std::string bytes = reluModel({1, 2});
    vttest::writeFile(dir.file("m.tflite"), bytes);
    TFCore core;
    EXPECT_EQ(core.loadModel(dir.file("m.tflite"), 1), 0);
    EXPECT_EQ(core.getOutputsSize(), 1);
}

TEST(TFCoreTensors, DescriptorsViewsAndCopies) {
    std::string bytes = reluModel();
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    // The info calls describe shape and type only and leave the data pointer null; getInput is the
    // call that gives access to the memory.
    std::vector<VTensor> in = core.getInputsInfo();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].getDims(), (std::vector<int>{224, 224, 3}));
    EXPECT_EQ(in[0].type(), VT_Float32);
    EXPECT_EQ(in[0].data<float>(), nullptr);
    EXPECT_EQ(core.getOutputsInfo().size(), 1u);

    VTensor view = core.getInput(0);
    ASSERT_NE(view.data<float>(), nullptr);
    EXPECT_FALSE(view.uniqueMem());
    // Even elements are negative and odd ones positive, so after the RELU element 0 must be 0 and
    // element 1 must stay 1.5.
    for (unsigned i = 0; i < view.size(); ++i) view.data<float>()[i] = (i % 2) ? 1.5f : -1.5f;
    ASSERT_EQ(core.run(), 0);
    // getOutputDataRef exposes the engine's own output memory, while getOutput returns a separate
    // buffer that belongs to the caller.
    VTensor ref = core.getOutputDataRef(0);
    VTensor copy = core.getOutput(0);
    EXPECT_TRUE(copy.uniqueMem());
    EXPECT_NE(copy.data<float>(), ref.data<float>());
    EXPECT_EQ(copy.data<float>()[0], 0.0f);
    EXPECT_EQ(copy.data<float>()[1], 1.5f);
    // Valid indices run from 0 to size - 1; the size itself and -1 both yield an empty tensor.
    EXPECT_EQ(core.getOutput(core.getOutputsSize()).size(), 0u);
    EXPECT_EQ(core.getInput(-1).size(), 0u);
    // This engine answers 1 to a resize request and keeps the shape it was loaded with.
    EXPECT_EQ(core.resizeModel({1, 100, 100, 3}), 1);
    EXPECT_EQ(core.getInput(0).getDims(), (std::vector<int>{224, 224, 3}));
}

TEST(TFCoreTensors, QuantisationAndLeadingDimensions) {
    std::string bytes = quantModel();
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    VTensor q = core.getOutput(0);
    EXPECT_EQ(q.getDims(), (std::vector<int>{4}));  // batch of 1 dropped
    EXPECT_EQ(q.type(), VT_Uint8);
    EXPECT_FLOAT_EQ(q.getParams().scale, 1.0f / 256);
    EXPECT_EQ(q.getParams().zeroPoint, 3);
    // [2,3]: the leading 2 is data, not a batch of one, and stays.
    VTensor a = core.getOutput(1);
    EXPECT_EQ(a.getDims(), (std::vector<int>{2, 3}));
    EXPECT_EQ(a.type(), VT_Int);
    // Six 4-byte integers: 2 * 3 * 4 = 24.
    EXPECT_EQ(a.bytes(), 24u);
}

TEST(TFCoreTensors, SetInputChecksTheTensor) {
    std::string bytes = reluModel({1, 4, 4, 1});
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    // The view aliases the model's input, so filling it with 7 makes any write by a rejected
    // setInput visible.
    VTensor view = core.getInput(0);
    std::fill(view.data<float>(), view.data<float>() + view.size(), 7.0f);
    // 48 elements against the 16 of the model's input: the copy must be refused before it touches
    // anything.
    VTensor wrong(std::vector<int>{4, 4, 3}, VT_Float32, true);
    std::fill(wrong.data<float>(), wrong.data<float>() + wrong.size(), 1.0f);
    EXPECT_EQ(core.setInput(wrong, CVTransConfig(), 0), -112);
    EXPECT_EQ(view.data<float>()[0], 7.0f);
    VTensor right(std::vector<int>{4, 4, 1}, VT_Float32, true);
    std::fill(right.data<float>(), right.data<float>() + right.size(), 2.0f);
    // Shape and type fit, but the model has a single input, so index 1 is refused with the same
    // code as a mismatch.
    EXPECT_EQ(core.setInput(right, CVTransConfig(), 1), -112);
    VTensor other(std::vector<int>{4, 4, 1}, VT_Uint8, true);
    EXPECT_EQ(core.setInput(other, CVTransConfig(), 0), -112);
    EXPECT_EQ(core.setInput(right, CVTransConfig(), 0), 0);
    // Element 15 is the last of 4 * 4 * 1, which shows that the copy reached the end.
    EXPECT_EQ(view.data<float>()[15], 2.0f);
}

TEST(TFCoreRun, InvocationFailureIsLogged) {
    ModelBuilder m;
    int p = m.floats({2, 2}, {1, 2, 3, 4});
    // The index is an input rather than a constant, so a bad value cannot be found at load time
    // and shows up only in run. The table has two rows: 1 is valid, 9 is not.
    int idx = m.tensor(kTfLiteInt32, {1});
    int y = m.tensor(kTfLiteFloat32, {1, 2});
    m.op(kGather, {p, idx}, {y});
    m.inputs({idx});
    m.outputs({y});
    std::string bytes = m.finish();
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    core.getInput(0).data<int>()[0] = 1;
    EXPECT_EQ(core.run(), 0);
    core.getInput(0).data<int>()[0] = 9;
    // Capture starts after the successful run, so the lines found belong to the failing one.
    vttest::LogCapture log;
    EXPECT_EQ(core.run(), -113);
    EXPECT_TRUE(log.contains("Failed to invoke tflite!\n"));
    EXPECT_TRUE(log.contains("index 9 is out of range"));
}

TEST(TFCoreRun, SetNumThreadsRebuildsTheInterpreter) {
    std::string bytes = reluModel({1, 64, 64, 3});
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    float* before = core.getInput(0).data<float>();
    core.setNumThreads(1);  // 1 or less: nothing changes
    EXPECT_EQ(core.getInput(0).data<float>(), before);
    core.setNumThreads(3);
    // The input is fetched again because a rebuilt interpreter may place its tensors elsewhere; a
    // view taken before the thread change must not be used after it.
    VTensor in = core.getInput(0);
    ASSERT_NE(in.data<float>(), nullptr);
    for (unsigned i = 0; i < in.size(); ++i) in.data<float>()[i] = (float)(i % 7) - 3.0f;
    ASSERT_EQ(core.run(), 0);
    VTensor out = core.getOutput(0);
    // Inputs cycle through -3 to 3. The step of 101 shares no factor with 7, so the samples still
    // meet every value of the cycle.
    for (unsigned i = 0; i < out.size(); i += 101) EXPECT_EQ(out.data<float>()[i], std::max((float)(i % 7) - 3.0f, 0.0f));
}

// Runs and copies from two threads on one engine are serialised by the
// engine: every copy is a complete, consistent output.
TEST(TFCoreRun, ConcurrentRunsOnOneEngine) {
    std::string bytes = reluModel({1, 32, 32, 4});
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 2), 0);
    VTensor in = core.getInput(0);
    // The input is written once, before the threads start, and only read afterwards. Each run
    // therefore has the same right answer, and a copy is valid whichever thread ran last.
    for (unsigned i = 0; i < in.size(); ++i) in.data<float>()[i] = (float)(i % 5) - 2.0f;
    // Each worker counts in its own slot, and the slots are summed only after both joins, so the
    // counters need no lock.
    std::vector<int> bad(2, 0);
    auto worker = [&](int k) {
        for (int r = 0; r < 25; ++r) {
            if (core.run() != 0) ++bad[k];
            VTensor out = core.getOutput(0);
            for (unsigned i = 0; i < out.size(); ++i)
                if (out.data<float>()[i] != std::max((float)(i % 5) - 2.0f, 0.0f)) {
                    ++bad[k];
                    break;
                }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(bad[0] + bad[1], 0);
}

TEST(EngineFactory, EngineTypes) {
    {
        vttest::LogCapture log;
        // Type 0 falls back to the TFLite engine with a log line; type 1 selects the same class
        // silently.
        std::unique_ptr<VTEngineAbstract> e(VTEngineFactory::createEngine(0));
        EXPECT_NE(dynamic_cast<TFCore*>(e.get()), nullptr);
        EXPECT_TRUE(log.contains("Unsupported Engine Type: Use TFLite Default.\n"));
    }
    {
        vttest::LogCapture log;
        std::unique_ptr<VTEngineAbstract> e(VTEngineFactory::createEngine(1));
        EXPECT_NE(dynamic_cast<TFCore*>(e.get()), nullptr);
        EXPECT_TRUE(log.lines().empty());
        // A factory-made engine has no model yet, so run gives the same -103 as after a failed
        // load.
        EXPECT_EQ(e->run(), -103);
    }
    {
        vttest::LogCapture log;
        std::unique_ptr<VTEngineAbstract> e(VTEngineFactory::createEngine(VT_EngineMNN));
        EXPECT_NE(dynamic_cast<MNNCore*>(e.get()), nullptr);
        EXPECT_TRUE(log.lines().empty());
    }
}

// A frame with distinct values in every channel.
void fillFrame(VTMat& m) {
    // Channels of one pixel lie 60 apart, so swapping the outer two always changes the data. Sums
    // above 255 wrap in the cast: the last pixel of a 30 by 40 frame starts at 203 + 117 = 320,
    // stored as 64.
    for (int r = 0; r < m.h; ++r)
        for (int x = 0; x < m.w; ++x)
            for (int k = 0; k < m.c; ++k) *m.at<unsigned char>(r, x, k) = (unsigned char)(r * 7 + x * 3 + k * 60);
}

TEST(PreprocessTFLite, BgrModelsSeeTheFrameInBgrOrder) {
    VTMat frame(30, 40, VT_Uint8C3, true);
    fillFrame(frame);
    VTMat swapped;
    // Success is 1 here, unlike preprocessTFLite and resizeBilinear, which return 0.
    ASSERT_EQ(bgra2rgba(frame, swapped), 1);
    for (VTMatType t : {VT_Uint8C3, VT_Float32C3}) {
        for (int pad : {CV_PadNone, CV_PadCenter}) {
            SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(pad));
            // The context is rebuilt for each combination because the BGR setting made further
            // down would otherwise carry over into the next one.
            VTContext ctx;
            // This must stay a reference: preprocessTFLite reads the settings from ctx, so changes
            // to a copy would have no effect.
            CVTransConfig& tr = ctx.getPrepConfig().cvConfig.transform;
            tr.padType = pad;
            tr.padValue = 20;
            // Means and deviations differ per channel so that the order of steps matters: swapping
            // after normalisation would pair channels with the wrong values and miss the expected
            // result.
            tr.means = {10.0f, 100.0f, 200.0f};
            tr.stds = {0.5f, 0.25f, 2.0f};
            VTMat rgbOut(16, 16, t, true), bgrOut(16, 16, t, true), expected(16, 16, t, true);
            ASSERT_EQ(preprocessTFLite(ctx, frame, rgbOut), 0);
            // The reference result swaps the whole frame first and then resizes it with the same
            // settings; the BGR path must match it byte for byte.
            ASSERT_EQ(resizeBilinear(swapped, expected, tr), 0);
            tr.colorSpace = "BGR";
            ASSERT_EQ(preprocessTFLite(ctx, frame, bgrOut), 0);
            const size_t n = (size_t)expected.total() * expected.elemSize;
            EXPECT_EQ(std::memcmp(bgrOut.data, expected.data, n), 0);
            // The default order must differ from the swapped result, otherwise the match above
            // would prove nothing about the colour setting.
            EXPECT_NE(std::memcmp(rgbOut.data, expected.data, n), 0);
        }
    }
}

TEST(PreprocessTFLite, WritesStraightIntoTheBoundInput) {
    std::string bytes = reluModel({1, 8, 8, 3});
    TFCore core;
    ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), 1), 0);
    VTMat input;
    // getInput returns a borrowed view and tensor2Mat keeps it borrowed, so the mat writes
    // directly to the model's memory and no setInput call follows.
    tensor2Mat(core.getInput(0), input);
    ASSERT_EQ(input.t, VT_Float32C3);
    VTMat frame(8, 8, VT_Uint8C3, true);
    fillFrame(frame);
    VTContext ctx;
    ASSERT_EQ(preprocessTFLite(ctx, frame, input), 0);
    // Same size: every element is (v - 127.5) * 0.0078.
    const float* model = core.getInput(0).data<float>();
    // Element 5 is row 0, column 1, channel 2 (1 * 3 + 2). The frame holds 3 + 120 = 123 there,
    // which gives (123 - 127.5) * 0.0078 = -0.0351.
    EXPECT_FLOAT_EQ(model[5], ((float)*frame.at<unsigned char>(0, 1, 2) - 127.5f) * 0.0078f);
    ASSERT_EQ(core.run(), 0);
}

TEST(ClassifierEndToEnd, ParrotIsAMacaw) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared models not present";
    cv::Mat bgr = cv::imread(vttest::sharedModel("images/parrot.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgb;
    // imread delivers BGR, so the picture is turned into RGB before it becomes the frame.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    VTMat frame(rgb.rows, rgb.cols, VT_Uint8C3, rgb.data, true);
    for (const char* model : {"mobilenet_v1_0.25_128_quant", "mobilenet_v2_1.0_224_quant"}) {
        SCOPED_TRACE(model);
        std::string bytes = vttest::readFile(vttest::sharedModel(std::string("tflite/") + model + ".tflite"));
        TFCore core;
        ASSERT_EQ(core.loadModel(bytes.data(), (unsigned)bytes.size(), getNumOfCores()), 0);
        VTMat input;
        tensor2Mat(core.getInput(0), input);
        // The quantised models take bytes, so the input must bind as an 8-bit mat before anything
        // is written to it.
        ASSERT_EQ(input.t, VT_Uint8C3);
        VTContext ctx;
        ASSERT_EQ(preprocessTFLite(ctx, frame, input), 0);
        ASSERT_EQ(core.run(), 0);
        VTensor out = core.getOutput(0);
        // One score per class, with the batch dimension already dropped.
        ASSERT_EQ(out.getDims(), (std::vector<int>{1001}));
        const unsigned char* p = out.data<unsigned char>();
        // Raw bytes are enough to find the best class, because dequantising with a positive scale
        // keeps their order.
        const int top = (int)(std::max_element(p, p + out.size()) - p);
        EXPECT_EQ(top, 89);  // "macaw"
        // The confidence is scale * (byte - zeroPoint). With a scale of 1/256 and a zero point of
        // 0, for example, the top byte would have to be at least 129.
        EXPECT_GT(out.getParams().scale * (p[top] - out.getParams().zeroPoint), 0.5f);
    }
}

}  // namespace
