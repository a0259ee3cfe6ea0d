// The host MNN runtime: model recognition, session semantics, layouts, the
// ONNX rewrites, thread counts and malformed input.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MNN/ImageProcess.hpp"
#include "MNN/Interpreter.hpp"
#include "MNN/Tensor.hpp"
#include "TestSupport.h"
#include "VTCaffeBundle.h"
#include "vtgraph/threads.h"

namespace {

std::string testModel(const std::string& name) { return vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/" + name); }

struct Net {
    std::unique_ptr<MNN::Interpreter> interpreter;
    MNN::Session* session = nullptr;

    explicit Net(const std::string& bytes, int threads = 1) {
        interpreter.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (!interpreter) return;
        MNN::ScheduleConfig config;
        config.numThread = threads;
        session = interpreter->createSession(config);
    }
    bool ok() const { return interpreter && session; }
    MNN::Tensor* input(const char* name = nullptr) { return interpreter->getSessionInput(session, name); }
    MNN::Tensor* output(const char* name) { return interpreter->getSessionOutput(session, name); }
};

// Keeps OpenCV's own error lines out of the output while many models fail.
struct QuietOpenCV {
    cv::utils::logging::LogLevel previous = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    ~QuietOpenCV() { cv::utils::logging::setLogLevel(previous); }
};

std::vector<float> values(const MNN::Tensor* t) {
    const float* p = t->host<float>();
    return std::vector<float>(p, p + t->elementSize());
}

std::vector<std::string> keys(const std::map<std::string, MNN::Tensor*>& m) {
    std::vector<std::string> k;
    for (const auto& e : m) k.push_back(e.first);
    return k;
}

TEST(MnnRuntime, RecognisesFormatsByTheirFirstBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    std::string onnx = testModel("two_outputs.onnx");
    ASSERT_FALSE(onnx.empty());
    std::string bundle;
    ASSERT_TRUE(Vantrel::packCaffeBundle("input: \"data\"\ninput_dim: 1\ninput_dim: 1\ninput_dim: 4\ninput_dim: 4\n"
                                         "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"out\" }\n",
                                         "", bundle));
    std::vector<Case> cases = {
        {"ONNX model", onnx, true},
        {"Caffe bundle", bundle, true},
        {"text", "hello, this is not a model", false},
        {"zero bytes", std::string(64, '\0'), false},
        {"protobuf not starting with its IR version", std::string("\x12\x03" "abc", 5), false},
        {"ONNX tag with an overlong varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), false},
        {"bundle magic only", std::string(Vantrel::kCaffeBundleMagic, 8), false},
    };
    if (vttest::haveSharedModels()) cases.push_back({"MNN flatbuffer", vttest::readFile(vttest::sharedModel("mnn/ultraface_rfb320.mnn")), true});
    for (const auto& c : cases) {
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(net != nullptr, c.accepted) << c.what;
    }
    EXPECT_EQ(MNN::Interpreter::createFromBuffer(nullptr, 10), nullptr);
    EXPECT_EQ(MNN::Interpreter::createFromBuffer(onnx.data(), 0), nullptr);
    EXPECT_EQ(MNN::Interpreter::createFromFile("/nonexistent/model.onnx"), nullptr);
    EXPECT_EQ(MNN::Interpreter::createFromFile(nullptr), nullptr);
}

TEST(MnnRuntime, MapsAreOrderedByNameAndShapesKnownBeforeRunning) {
    Net net(testModel("two_outputs.onnx"));
    ASSERT_TRUE(net.ok());
    const auto& outs = net.interpreter->getSessionOutputAll(net.session);
    EXPECT_EQ(keys(outs), (std::vector<std::string>{"boxes", "scores"}));
    EXPECT_EQ(outs.at("boxes")->shape(), (std::vector<int>{1, 3, 4, 4}));
    EXPECT_EQ(outs.at("scores")->shape(), (std::vector<int>{1, 3, 1, 1}));
    EXPECT_EQ(outs.at("boxes")->getDimensionType(), MNN::Tensor::CAFFE);
    EXPECT_EQ(net.input(), net.input("input"));
    EXPECT_EQ(net.input("missing"), nullptr);

    Net two(testModel("two_inputs.onnx"));
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(keys(two.interpreter->getSessionInputAll(two.session)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(two.input(), two.input("a"));
}

TEST(MnnRuntime, RunsAndCopiesOutputsOutOfTheNetwork) {
    Net net(testModel("two_inputs.onnx"));
    ASSERT_TRUE(net.ok());
    float* a = net.input("a")->host<float>();
    float* b = net.input("b")->host<float>();
    for (int i = 0; i < 4; ++i) {
        a[i] = (float)i;
        b[i] = 10.0f * (float)i;
    }
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    EXPECT_EQ(values(net.output("out")), (std::vector<float>{0, 9, 18, 27}));
    std::vector<float> first = values(net.output("out"));
    b[3] = 100.0f;
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    EXPECT_FLOAT_EQ(net.output("out")->host<float>()[3], 97.0f);
    EXPECT_FLOAT_EQ(first[3], 27.0f);
}

TEST(MnnRuntime, HostTensorsConvertBetweenLayouts) {
    Net net(testModel("planes_2x7x7.onnx"));
    ASSERT_TRUE(net.ok());
    MNN::Tensor* in = net.input();
    MNN::Tensor host(in, MNN::Tensor::TENSORFLOW);
    EXPECT_EQ(host.shape(), (std::vector<int>{1, 7, 7, 2}));
    EXPECT_EQ(host.width(), 7);
    EXPECT_EQ(host.channel(), 2);
    for (int i = 0; i < 98; ++i) host.host<float>()[i] = (float)i;  // pixel i / 2, channel i % 2
    ASSERT_TRUE(in->copyFromHostTensor(&host));
    EXPECT_FLOAT_EQ(in->host<float>()[1], 2.0f);   // channel 0, pixel 1
    EXPECT_FLOAT_EQ(in->host<float>()[49], 1.0f);  // channel 1, pixel 0
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);

    MNN::Tensor planes(net.output("y"), MNN::Tensor::CAFFE);
    ASSERT_TRUE(net.output("y")->copyToHostTensor(&planes));
    MNN::Tensor interleaved(net.output("y"), MNN::Tensor::TENSORFLOW);
    ASSERT_TRUE(net.output("y")->copyToHostTensor(&interleaved));
    for (int p = 0; p < 49; ++p)
        for (int c = 0; c < 2; ++c) {
            float expected = (float)(p * 2 + c) + 1.0f;
            ASSERT_FLOAT_EQ(planes.host<float>()[c * 49 + p], expected);
            ASSERT_FLOAT_EQ(interleaved.host<float>()[p * 2 + c], expected);
        }

    MNN::Tensor wrongShape(std::vector<int>{1, 7, 2, 7}, MNN::floatType(), MNN::Tensor::TENSORFLOW);
    MNN::Tensor wrongType(in, MNN::Tensor::TENSORFLOW, false);
    MNN::Tensor bytes(std::vector<int>{1, 7, 7, 2}, MNN::uint8Type(), MNN::Tensor::TENSORFLOW);
    EXPECT_FALSE(in->copyFromHostTensor(&wrongShape));
    EXPECT_FALSE(in->copyFromHostTensor(&wrongType));  // no memory
    EXPECT_FALSE(in->copyFromHostTensor(&bytes));
    EXPECT_FALSE(in->copyFromHostTensor(nullptr));
}

TEST(MnnRuntime, ClipBoundsGivenAsInputsAreHonoured) {
    Net net(testModel("clip_forms.onnx"));
    ASSERT_TRUE(net.ok());
    float* x = net.input()->host<float>();
    const float in[8] = {-3, -2, -1, 0, 1, 2, 3, 4};
    std::copy(in, in + 8, x);
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    EXPECT_EQ(values(net.output("c1")), (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4}));        // [0, 6]
    EXPECT_EQ(values(net.output("c2")), (std::vector<float>{-3, -2, -1, 0, 1, 2, 2.5, 2.5}));  // (-, 2.5]
    EXPECT_EQ(values(net.output("c3")), (std::vector<float>{-1.5, -1.5, -1, 0, 1, 2, 3, 4}));  // [-1.5, -)
    EXPECT_EQ(values(net.output("c4")), (std::vector<float>{-1.5, -1.5, -1, 0, 1, 2, 2.5, 2.5}));
}

TEST(MnnRuntime, UniformTileSizedFromTheInputIsFolded) {
    Net net(testModel("tile_uniform.onnx"));
    ASSERT_TRUE(net.ok());
    float* x = net.input()->host<float>();
    for (int i = 0; i < 12; ++i) x[i] = (float)i;
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    std::vector<float> y = values(net.output("y"));
    ASSERT_EQ(y.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(y[i], (float)i + 0.25f);
}

TEST(MnnRuntime, ResizingInputsRecomputesOutputShapes) {
    Net net(testModel("dynamic_relu.onnx"));
    ASSERT_TRUE(net.ok());
    MNN::Tensor* x = net.input();
    const int open = MNN::Interpreter::kDefaultOpenDimension;
    EXPECT_EQ(x->shape(), (std::vector<int>{1, 3, open, open}));
    EXPECT_EQ(net.output("y")->shape(), (std::vector<int>{1, 3, open, open}));

    net.interpreter->resizeTensor(x, {2, 3, 5, 7});
    net.interpreter->resizeSession(net.session);
    EXPECT_EQ(x->shape(), (std::vector<int>{2, 3, 5, 7}));
    EXPECT_EQ(net.output("y")->shape(), (std::vector<int>{2, 3, 5, 7}));
    for (int i = 0; i < 210; ++i) x->host<float>()[i] = (i % 2) ? (float)i : -(float)i;
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    EXPECT_FLOAT_EQ(net.output("y")->host<float>()[209], 209.0f);
    EXPECT_FLOAT_EQ(net.output("y")->host<float>()[208], 0.0f);

    // Invalid dimensions are ignored; the session keeps its sizes.
    for (const std::vector<int>& bad : {std::vector<int>{1, -3, 5, 5}, std::vector<int>{1, 3, 0, 5},
                                         std::vector<int>{1 << 20, 1 << 20, 3, 3}, std::vector<int>{}}) {
        net.interpreter->resizeTensor(x, bad);
        net.interpreter->resizeSession(net.session);
        EXPECT_EQ(x->shape(), (std::vector<int>{2, 3, 5, 7}));
    }
    // A host tensor is not a session input.
    MNN::Tensor host(x, MNN::Tensor::CAFFE);
    net.interpreter->resizeTensor(&host, {1, 3, 2, 2});
    EXPECT_EQ(host.shape(), (std::vector<int>{2, 3, 5, 7}));
}

TEST(MnnRuntime, ResizeTheModelCannotRunAtKeepsPreviousSizes) {
    Net net(testModel("classes_1000.onnx"));
    ASSERT_TRUE(net.ok());
    EXPECT_EQ(net.output("prob")->shape(), (std::vector<int>{1, 1000}));
    net.interpreter->resizeTensor(net.input(), {1, 4, 8, 8});  // the weights take 3 channels
    net.interpreter->resizeSession(net.session);
    EXPECT_EQ(net.input()->shape(), (std::vector<int>{1, 3, 8, 8}));
    EXPECT_EQ(net.output("prob")->shape(), (std::vector<int>{1, 1000}));
    for (int i = 0; i < 192; ++i) net.input()->host<float>()[i] = 1.0f;
    ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
    // prob[k] = sum over channels of mean * w[k][c], w[k][c] = ((3k + c) % 7) - 3.
    for (int k : {0, 1, 999}) {
        float expected = 0;
        for (int c = 0; c < 3; ++c) expected += (float)((3 * k + c) % 7) - 3.0f;
        EXPECT_FLOAT_EQ(net.output("prob")->host<float>()[k], expected) << k;
    }
}

TEST(MnnRuntime, ViewsOfInputsStayValidAcrossResizesAndSessions) {
    std::string bytes = testModel("dynamic_relu.onnx");
    std::unique_ptr<MNN::Interpreter> interp(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_TRUE(interp);
    MNN::ScheduleConfig config;
    MNN::Session* s = interp->createSession(config);
    ASSERT_TRUE(s);
    interp->resizeTensor(interp->getSessionInput(s, nullptr), {1, 3, 4, 4});
    interp->resizeSession(s);
    float* view = interp->getSessionInput(s, nullptr)->host<float>();
    interp->resizeTensor(interp->getSessionInput(s, nullptr), {1, 3, 40, 40});
    interp->resizeSession(s);
    interp->releaseSession(s);
    s = interp->createSession(config);
    ASSERT_TRUE(s);
    // Under ASan a write through the old view would be reported if its memory had been freed.
    for (int i = 0; i < 48; ++i) view[i] = 1.0f;
    EXPECT_EQ(interp->runSession(s), MNN::NO_ERROR);
    EXPECT_TRUE(interp->releaseSession(s));
    EXPECT_FALSE(interp->releaseSession(s));
}

// Reports the thread count an inference sees and the threads a parallel loop uses.
class ThreadProbeLayer : public cv::dnn::Layer {
public:
    static std::atomic<int> reported;
    static std::atomic<int> distinct;

    explicit ThreadProbeLayer(const cv::dnn::LayerParams& params) { setParamsFrom(params); }
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) { return cv::makePtr<ThreadProbeLayer>(params); }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int, std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>&) const override {
        outputs = inputs;
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr, cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        inputs[0].copyTo(outputs[0]);
        reported = cv::getNumThreads();
        std::mutex m;
        std::set<std::thread::id> ids;
        cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(m);
            ids.insert(std::this_thread::get_id());
        });
        distinct = (int)ids.size();
    }
};
std::atomic<int> ThreadProbeLayer::reported{0};
std::atomic<int> ThreadProbeLayer::distinct{0};

// OpenCV's parallel loops (Caffe bundles) run in the arena of the session
// whose inference runs on the calling thread.
TEST(MnnRuntime, EachSessionUsesItsOwnThreadCount) {
    static bool registered = false;
    if (!registered) {
        cv::dnn::LayerFactory::registerLayer("VtThreadProbe", ThreadProbeLayer::create);
        registered = true;
    }
    const int hw = vtgraph::availableCpus();
    std::string bytes;
    ASSERT_TRUE(Vantrel::packCaffeBundle("input: \"x\"\ninput_dim: 1\ninput_dim: 1\ninput_dim: 2\ninput_dim: 2\n"
                                         "layer { name: \"probe\" type: \"VtThreadProbe\" bottom: \"x\" top: \"y\" }\n",
                                         "", bytes));
    int before = cv::getNumThreads();
    for (int threads : {1, 2, 3}) {
        Net net(bytes, threads);
        ASSERT_TRUE(net.ok());
        ASSERT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR);
        int expected = std::min(threads, hw);
        EXPECT_EQ(ThreadProbeLayer::reported.load(), expected) << threads;
        EXPECT_LE(ThreadProbeLayer::distinct.load(), expected) << threads;
        EXPECT_GE(ThreadProbeLayer::distinct.load(), 1);
    }
    Net zero(bytes, 0);
    ASSERT_TRUE(zero.ok());
    ASSERT_EQ(zero.interpreter->runSession(zero.session), MNN::NO_ERROR);
    EXPECT_EQ(ThreadProbeLayer::reported.load(), 1);
    EXPECT_EQ(cv::getNumThreads(), before);
}

TEST(MnnRuntime, CaffeBundlesPackAndRefuseBadHeaders) {
    std::string b;
    EXPECT_FALSE(Vantrel::packCaffeBundle("", "weights", b));
    ASSERT_TRUE(Vantrel::packCaffeBundle("net", "wts", b));
    EXPECT_EQ(b.size(), Vantrel::kCaffeBundleHeaderSize + 6);
    const char *p = nullptr, *w = nullptr;
    size_t pn = 0, wn = 0;
    ASSERT_TRUE(Vantrel::unpackCaffeBundle(b.data(), b.size(), &p, &pn, &w, &wn));
    EXPECT_EQ(std::string(p, pn), "net");
    EXPECT_EQ(std::string(w, wn), "wts");

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string longer = b + "x";
    std::string shorter = b.substr(0, b.size() - 1);
    std::string hugeLength = b;
    hugeLength[11] = '\x7f';
    std::string zeroText = b;
    zeroText[8] = 0;
    std::string badMagic = b;
    badMagic[7] = '2';
    for (const Case& c : {Case{"trailing byte", longer}, Case{"truncated", shorter}, Case{"length past the end", hugeLength},
                          Case{"empty text", zeroText}, Case{"other magic", badMagic}}) {
        EXPECT_FALSE(Vantrel::unpackCaffeBundle(c.bytes.data(), c.bytes.size(), &p, &pn, &w, &wn)) << c.what;
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(net, nullptr) << c.what;
    }

    vttest::TempDir dir;
    vttest::writeFile(dir.file("a.prototxt"), "net text");
    vttest::writeFile(dir.file("a.caffemodel"), std::string("\0\1\2", 3));
    EXPECT_EQ(Vantrel::writeCaffeBundleFile(dir.file("a.prototxt"), dir.file("a.caffemodel"), dir.file("a.bundle")), 0);
    std::string file = vttest::readFile(dir.file("a.bundle"));
    ASSERT_TRUE(Vantrel::unpackCaffeBundle(file.data(), file.size(), &p, &pn, &w, &wn));
    EXPECT_EQ(std::string(w, wn), std::string("\0\1\2", 3));
    EXPECT_EQ(Vantrel::writeCaffeBundleFile(dir.file("missing"), dir.file("a.caffemodel"), dir.file("b")), -1);
    EXPECT_EQ(Vantrel::writeCaffeBundleFile(dir.file("a.prototxt"), dir.file("a.caffemodel"), dir.file("no/dir/b")), -3);
}

TEST(MnnRuntime, CaffeNetworkTextIsCheckedForInputs) {
    struct Case {
        const char* what;
        const char* text;
        bool accepted;
        std::vector<int> dims;
    };
    const char* relu = "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"out\" }\n";
    std::vector<Case> cases = {
        {"input_dim", "input: \"data\" input_dim: 1 input_dim: 2 input_dim: 3 input_dim: 4\n", true, {1, 2, 3, 4}},
        {"input_shape", "input: \"data\"\ninput_shape { dim: 1 dim: 1 dim: 5 dim: 6 }\n", true, {1, 1, 5, 6}},
        {"Input layer", "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { dim: 1 dim: 3 dim: 2 dim: 2 } } }\n",
         true, {1, 3, 2, 2}},
        {"no input", "# nothing declared\n", false, {}},
        {"input without dims", "input: \"data\"\n", false, {}},
        {"negative dim", "input: \"data\" input_dim: 1 input_dim: -2 input_dim: 3 input_dim: 4\n", false, {}},
        {"unbalanced braces", "input: \"data\" input_shape { dim: 1 dim: 1 dim: 5 dim: 6\n", false, {}},
        {"unterminated string", "input: \"data\n", false, {}},
    };
    for (const auto& c : cases) {
        std::string bundle;
        ASSERT_TRUE(Vantrel::packCaffeBundle(std::string(c.text) + relu, "", bundle));
        Net net(bundle);
        EXPECT_EQ(net.ok(), c.accepted) << c.what;
        if (!net.ok()) continue;
        EXPECT_EQ(net.input("data")->shape(), c.dims) << c.what;
        EXPECT_EQ(keys(net.interpreter->getSessionOutputAll(net.session)), (std::vector<std::string>{"out"})) << c.what;
        EXPECT_EQ(net.output("out")->shape(), c.dims) << c.what;
    }
    // Dimensions beyond an int are refused as written, not read as the
    // largest long of a 32-bit target.
    for (const char* dim : {"2147483648", "4294967297"}) {
        std::string bundle;
        ASSERT_TRUE(Vantrel::packCaffeBundle(
            std::string("input: \"data\" input_dim: 1 input_dim: 1 input_dim: ") + dim + " input_dim: 1\n" + relu, "",
            bundle));
        vttest::LogCapture log;
        EXPECT_FALSE(Net(bundle).ok()) << dim;
        EXPECT_TRUE(log.contains("invalid input_dim")) << dim;
    }
    // Nesting deeper than any network text is refused, not followed.
    std::string deep = "input: \"data\" input_dim: 1 input_dim: 1 input_dim: 1 input_dim: 1\n";
    for (int i = 0; i < 10000; ++i) deep += "a {";
    std::string bundle;
    ASSERT_TRUE(Vantrel::packCaffeBundle(deep, "", bundle));
    EXPECT_FALSE(Net(bundle).ok());
}

// Protobuf encoding of hand-made Caffe weights.
std::string pbVarint(uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        out.push_back((char)(v ? b | 0x80 : b));
    } while (v);
    return out;
}
std::string pbBytes(uint32_t field, const std::string& payload) {
    return pbVarint((uint64_t)field << 3 | 2) + pbVarint(payload.size()) + payload;
}
std::string pbInt(uint32_t field, uint64_t v) { return pbVarint((uint64_t)field << 3) + pbVarint(v); }
std::string blobShape(const std::vector<int64_t>& dims) {
    std::string packed;
    for (int64_t d : dims) packed += pbVarint((uint64_t)d);
    return pbBytes(7, pbBytes(1, packed));
}
std::string floatData(size_t n) { return pbBytes(5, std::string(4 * n, '\0')); }
std::string rawData(uint64_t type, size_t bytes) { return pbInt(10, type) + pbBytes(12, std::string(bytes, '\0')); }
std::string convWeights(const std::string& weightBlob, const std::string& biasBlob) {
    return pbBytes(100, pbBytes(1, "conv") + pbBytes(2, "Convolution") + pbBytes(7, weightBlob) + pbBytes(7, biasBlob));
}

// OpenCV's importer leaked what it had parsed whenever a blob's values did not
// match its shape (and allocated the shape first): such weights are refused
// before it sees them. Under LeakSanitizer (the ASan build) a leak fails this
// test.
TEST(MnnRuntime, CaffeBlobsMustMatchTheirShapes) {
    QuietOpenCV quiet;
    const std::string text =
        "input: \"data\" input_dim: 1 input_dim: 1 input_dim: 4 input_dim: 4\n"
        "layer { name: \"conv\" type: \"Convolution\" bottom: \"data\" top: \"out\" "
        "convolution_param { num_output: 2 kernel_size: 3 } }\n";
    const std::string bias = blobShape({2}) + floatData(2);
    struct Case {
        const char* what;
        std::string weights;
        bool accepted;
    };
    const Case cases[] = {
        {"float values", convWeights(blobShape({2, 1, 3, 3}) + floatData(18), bias), true},
        {"half values", convWeights(blobShape({2, 1, 3, 3}) + rawData(2, 36), bias), true},
        {"legacy sizes", convWeights(pbInt(1, 2) + pbInt(2, 1) + pbInt(3, 3) + pbInt(4, 3) + floatData(18), bias), true},
        {"too few floats", convWeights(blobShape({2, 1, 3, 3}) + floatData(5), bias), false},
        {"bias too short", convWeights(blobShape({2, 1, 3, 3}) + floatData(18), blobShape({2}) + floatData(1)), false},
        {"half values short", convWeights(blobShape({2, 1, 3, 3}) + rawData(2, 34), bias), false},
        {"raw doubles", convWeights(blobShape({2, 1, 3, 3}) + rawData(0, 144), bias), false},
        {"no values", convWeights(blobShape({2, 1, 3, 3}), bias), false},
        {"a zero size", convWeights(blobShape({2, 0, 3, 3}) + rawData(1, 0), bias), false},
        {"2^40 elements, no values", convWeights(blobShape({1 << 20, 1 << 20}) + rawData(1, 0), bias), false},
        {"negative legacy size", convWeights(pbInt(1, (uint64_t)-2) + pbInt(2, 1) + pbInt(3, 3) + pbInt(4, 3) + floatData(18), bias),
         false},
        {"truncated message", convWeights(blobShape({2, 1, 3, 3}) + floatData(18), bias).substr(0, 40), false},
        // Found by fuzzing: weights filed under another name leave a
        // deconvolution without any, which the importer dereferenced.
        {"deconvolution without weights",
         pbBytes(100, pbBytes(1, "other") + pbBytes(7, blobShape({1, 2, 3, 3}) + floatData(18)) + pbBytes(7, bias)), false},
        {"deconvolution", pbBytes(100, pbBytes(1, "conv") + pbBytes(7, blobShape({1, 2, 3, 3}) + floatData(18)) + pbBytes(7, bias)),
         true},
    };
    for (const Case& c : cases) {
        const bool deconvolution = std::string(c.what).find("deconvolution") != std::string::npos;
        std::string layerText = text;
        if (deconvolution) layerText.replace(layerText.find("\"Convolution\""), 13, "\"Deconvolution\"");
        std::string bundle;
        ASSERT_TRUE(Vantrel::packCaffeBundle(layerText, c.weights, bundle));
        vttest::LogCapture log;
        Net net(bundle);
        EXPECT_EQ(net.ok(), c.accepted) << c.what;
        if (net.ok()) {
            EXPECT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR) << c.what;
            const std::vector<int> shape = deconvolution ? std::vector<int>{1, 2, 6, 6} : std::vector<int>{1, 2, 2, 2};
            EXPECT_EQ(net.output("out")->shape(), shape) << c.what;
        } else {
            EXPECT_TRUE(log.contains("Caffe weights") || log.contains("Caffe convolution layer without weights")) << c.what;
        }
    }
}

// Found by fuzzing: a group count of 0 (convolution, deconvolution) or an
// output count of 0 (inner product) made the importer divide by zero.
TEST(MnnRuntime, CaffeLayerParametersAreChecked) {
    QuietOpenCV quiet;
    const std::string input = "input: \"data\" input_dim: 1 input_dim: 2 input_dim: 4 input_dim: 4\n";
    auto layer = [](const char* type, const std::string& params) {
        return std::string("layer { name: \"l\" type: \"") + type + "\" bottom: \"data\" top: \"out\" " + params + " }\n";
    };
    const std::string convWeights = pbBytes(100, pbBytes(1, "l") + pbBytes(7, blobShape({2, 2, 3, 3}) + floatData(36)) +
                                                    pbBytes(7, blobShape({2}) + floatData(2)));
    const std::string ipWeights = pbBytes(100, pbBytes(1, "l") + pbBytes(7, blobShape({2, 32}) + floatData(64)) +
                                                  pbBytes(7, blobShape({2}) + floatData(2)));
    struct Case {
        const char* what;
        std::string text, weights;
        const char* reason;  // null: accepted
    };
    const Case cases[] = {
        {"convolution", layer("Convolution", "convolution_param { num_output: 2 kernel_size: 3 }"), convWeights, nullptr},
        {"group 0", layer("Convolution", "convolution_param { num_output: 2 kernel_size: 3 group: 0 }"), convWeights,
         "convolution layer has a group out of range"},
        {"deconvolution group 0", layer("Deconvolution", "convolution_param { num_output: 2 kernel_size: 3 group: 0 }"),
         convWeights, "convolution layer has a group out of range"},
        {"group not dividing", layer("Convolution", "convolution_param { num_output: 3 kernel_size: 3 group: 2 }"),
         convWeights, "group count that does not divide its outputs"},
        {"stride 0", layer("Convolution", "convolution_param { num_output: 2 kernel_size: 3 stride: 0 }"), convWeights,
         "convolution layer has a stride out of range"},
        {"not a number", layer("Convolution", "convolution_param { num_output: 2 kernel_size: 3x }"), convWeights,
         "convolution layer has a kernel_size out of range"},
        {"inner product", layer("InnerProduct", "inner_product_param { num_output: 2 }"), ipWeights, nullptr},
        {"inner product of 0 outputs", layer("InnerProduct", "inner_product_param { num_output: 0 }"), ipWeights,
         "inner product layer has a num_output out of range"},
        {"pooling stride 0", layer("Pooling", "pooling_param { pool: MAX kernel_size: 2 stride: 0 }"), "",
         "pooling layer has a stride out of range"},
    };
    for (const Case& c : cases) {
        std::string bundle;
        ASSERT_TRUE(Vantrel::packCaffeBundle(input + c.text, c.weights, bundle));
        vttest::LogCapture log;
        Net net(bundle);
        EXPECT_EQ(net.ok(), c.reason == nullptr) << c.what;
        if (c.reason) {
            EXPECT_TRUE(log.contains(c.reason)) << c.what;
        }
        if (net.ok()) {
            EXPECT_EQ(net.interpreter->runSession(net.session), MNN::NO_ERROR) << c.what;
        }
    }
}

TEST(MnnRuntime, ShapeArgumentsAskingForHugeTensorsAreRefused) {
    std::string tile = testModel("tile_uniform.onnx");
    // The constant part of the repeats, [3, 1], becomes [2^31 + 3, 1].
    std::string rest("\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16);
    size_t at = tile.find(rest);
    ASSERT_NE(at, std::string::npos);
    std::string hugeTile = tile;
    hugeTile[at + 3] = '\x80';
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    };
    for (const Case& c : {Case{"tile", tile, true}, Case{"tile of 2^31 rows", hugeTile, false},
                          Case{"fill of 2 x 3", testModel("fill_small.onnx"), true},
                          Case{"fill of 2^32", testModel("fill_oversized.onnx"), false}}) {
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(net != nullptr, c.accepted) << c.what;
    }
    Net small(testModel("fill_small.onnx"));
    ASSERT_TRUE(small.ok());
    for (int i = 0; i < 6; ++i) small.input()->host<float>()[i] = (float)i;
    ASSERT_EQ(small.interpreter->runSession(small.session), MNN::NO_ERROR);
    EXPECT_EQ(values(small.output("y")), (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f}));
}

// Each of these took the process down inside the importer (null dereference,
// division by zero) or had it allocate gigabytes; the checker refuses them
// with a precise reason before any network exists.
TEST(MnnRuntime, GraphsTheImporterTrustsAreCheckedFirst) {
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"bad_conv_undefined_weight.onnx", "ONNX node 0 input 1 names no tensor defined before it"},
        {"bad_input_defined_later.onnx", "ONNX node 0 input 0 names no tensor defined before it"},
        {"bad_conv_group0.onnx", "ONNX node 0 has a group value out of range"},
        {"bad_conv_transpose_group0.onnx", "ONNX node 0 has a group value out of range"},
        {"bad_conv_group3.onnx", "group count that does not divide its channels"},
        {"bad_conv_stride0.onnx", "ONNX node 0 has a strides value out of range"},
        {"bad_conv_kernel_not_weight.onnx", "kernel_shape not fitting its weight"},
        {"bad_conv_short_bias.onnx", "bias not fitting its channels"},
        {"bad_pool_stride0.onnx", "ONNX node 0 has a strides value out of range"},
        {"bad_fill_renamed_constant.onnx", "ONNX graph asks for an oversized tensor"},
        {"bad_shape_without_input.onnx", "ONNX node 0 has 0 inputs, which its operator does not take"},
        {"bad_add_of_one_input.onnx", "ONNX node 0 has 1 inputs, which its operator does not take"},
    };
    for (const Case& c : cases) {
        const std::string bytes = testModel(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        vttest::LogCapture log;
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        EXPECT_EQ(net, nullptr) << c.file;
        EXPECT_TRUE(log.contains(c.reason)) << c.file;
    }
    // A convolution within the rules still runs.
    Net conv(testModel("rgb_identity.onnx"));
    ASSERT_TRUE(conv.ok());
    EXPECT_EQ(conv.interpreter->runSession(conv.session), MNN::NO_ERROR);
}

// Nodes with more or fewer inputs or outputs than their operator takes. A
// Transpose without inputs after another node took the process down in the
// executor's reader (found by fuzzing; the checker refuses it now). The
// reader checks every node against what it reads before lowering any: a
// needed input left out used to end in a line without a reason, an input
// the operator does not have at the model's opset and an output it does
// not give were ignored. Each is refused with one line naming the node and
// its operator.
TEST(MnnRuntime, NodesAreCheckedAgainstTheirOperatorsArity) {
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"bad_transpose_no_input.onnx", "ONNX node 1 has 0 inputs, which its operator does not take"},
        {"bad_gather_unnamed_indices.onnx", "ONNX node 0 (Gather): input 1 is left out, the operator needs it"},
        {"bad_split_ignored_input.onnx", "ONNX node 0 (Split): has 2 inputs, the operator takes 1"},
        {"bad_relu_two_outputs.onnx", "ONNX node 0 (Relu): has 2 outputs, the operator gives 1"},
    };
    for (const Case& c : cases) {
        const std::string bytes = testModel(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        vttest::LogCapture log;
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        EXPECT_EQ(net, nullptr) << c.file;
        EXPECT_TRUE(log.contains(c.reason)) << c.file;
        EXPECT_EQ(log.count("model rejected"), 1) << c.file;
    }
}

// A 5 x 4 RGB source (rows 4 bytes of padding apart): pixel (r, x) holds
// (10 r + x, 100 + x, 200 - r).
struct SmallImage {
    static constexpr int kW = 5, kH = 4, kStride = kW * 3 + 4;
    uint8_t bytes[kH * kStride];
    SmallImage() {
        std::memset(bytes, 0xEE, sizeof bytes);
        for (int r = 0; r < kH; ++r)
            for (int x = 0; x < kW; ++x) {
                uint8_t* p = bytes + r * kStride + x * 3;
                p[0] = (uint8_t)(10 * r + x);
                p[1] = (uint8_t)(100 + x);
                p[2] = (uint8_t)(200 - r);
            }
    }
    const uint8_t* at(int r, int x) const {
        r = std::max(0, std::min(kH - 1, r));
        x = std::max(0, std::min(kW - 1, x));
        return bytes + r * kStride + x * 3;
    }
};

TEST(MnnRuntime, ImageProcessSamplesConvertsAndNormalises) {
    using namespace MNN::CV;
    SmallImage img;
    struct Case {
        const char* what;
        ImageFormat to;
        Matrix matrix;
        MNN::Tensor::DimensionType layout;
        MNN::ElementType type;
        float mean, normal;
        int dx, dy;  // the source pixel of destination pixel (x, y) is (x + dx, y + dy), clamped
    };
    Matrix shift;
    shift.setTranslate(2.0f, 1.0f);
    std::vector<Case> cases = {
        {"copy to channel planes", RGB, Matrix(), MNN::Tensor::CAFFE, MNN::floatType(), 0.0f, 1.0f, 0, 0},
        {"shift, interleaved, reordered", BGR, shift, MNN::Tensor::TENSORFLOW, MNN::floatType(), 5.0f, 0.5f, 2, 1},
        {"saturated bytes", RGB, Matrix(), MNN::Tensor::TENSORFLOW, MNN::uint8Type(), 0.0f, 2.0f, 0, 0},
    };
    for (const auto& c : cases) {
        ImageProcess::Config config;
        config.filterType = BILINEAR;
        config.sourceFormat = RGB;
        config.destFormat = c.to;
        for (int i = 0; i < 3; ++i) {
            config.mean[i] = c.mean;
            config.normal[i] = c.normal;
        }
        std::unique_ptr<ImageProcess> p(ImageProcess::create(config));
        ASSERT_TRUE(p);
        p->setMatrix(c.matrix);
        std::vector<int> dims = c.layout == MNN::Tensor::CAFFE ? std::vector<int>{1, 3, 4, 5} : std::vector<int>{1, 4, 5, 3};
        MNN::Tensor dst(dims, c.type, c.layout);
        ASSERT_EQ(p->convert(img.bytes, SmallImage::kW, SmallImage::kH, SmallImage::kStride, &dst), MNN::NO_ERROR) << c.what;
        for (int r = 0; r < 4; ++r)
            for (int x = 0; x < 5; ++x)
                for (int k = 0; k < 3; ++k) {
                    int srcChannel = c.to == BGR ? 2 - k : k;
                    float v = ((float)img.at(r + c.dy, x + c.dx)[srcChannel] - c.mean) * c.normal;
                    size_t i = c.layout == MNN::Tensor::CAFFE ? (size_t)k * 20 + r * 5 + x : (size_t)(r * 5 + x) * 3 + k;
                    float got = c.type == MNN::floatType() ? dst.host<float>()[i] : (float)dst.host<uint8_t>()[i];
                    float want = c.type == MNN::floatType() ? v : std::min(255.0f, v);
                    ASSERT_NEAR(got, want, 1e-4) << c.what << " at " << r << "," << x << "," << k;
                }
    }

    ImageProcess::Config gray;
    gray.sourceFormat = RGB;
    gray.destFormat = GRAY;
    std::unique_ptr<ImageProcess> g(ImageProcess::create(gray));
    MNN::Tensor one(std::vector<int>{1, 1, 4, 5}, MNN::floatType(), MNN::Tensor::CAFFE);
    ASSERT_EQ(g->convert(img.bytes, 5, 4, SmallImage::kStride, &one), MNN::NO_ERROR);
    const uint8_t* p00 = img.at(0, 0);
    EXPECT_NEAR(one.host<float>()[0], 0.299f * p00[0] + 0.587f * p00[1] + 0.114f * p00[2], 1.0f);

    MNN::Tensor three(std::vector<int>{1, 3, 4, 5}, MNN::floatType(), MNN::Tensor::CAFFE);
    MNN::Tensor rank3(std::vector<int>{4, 5, 1}, MNN::floatType(), MNN::Tensor::TENSORFLOW);
    MNN::Tensor ints(std::vector<int>{1, 1, 4, 5}, MNN::int32Type(), MNN::Tensor::CAFFE);
    MNN::Tensor noMemory(std::vector<int>{1, 1, 4, 5}, MNN::floatType(), MNN::Tensor::CAFFE, false);
    EXPECT_NE(g->convert(img.bytes, 5, 4, SmallImage::kStride, &three), MNN::NO_ERROR);  // 1 channel into 3
    EXPECT_NE(g->convert(img.bytes, 5, 4, SmallImage::kStride, &rank3), MNN::NO_ERROR);
    EXPECT_NE(g->convert(img.bytes, 5, 4, SmallImage::kStride, &ints), MNN::NO_ERROR);
    EXPECT_NE(g->convert(img.bytes, 5, 4, SmallImage::kStride, &noMemory), MNN::NO_ERROR);
    EXPECT_NE(g->convert(nullptr, 5, 4, 0, &one), MNN::NO_ERROR);
    EXPECT_NE(g->convert(img.bytes, 5, 4, 14, &one), MNN::NO_ERROR);  // rows shorter than 5 pixels
    EXPECT_NE(g->convert(img.bytes, 0, 4, 0, &one), MNN::NO_ERROR);
    ImageProcess::Config bad;
    bad.sourceFormat = (ImageFormat)9;
    EXPECT_EQ(ImageProcess::create(bad), nullptr);
}

TEST(MnnRuntime, MatrixComposesScalesAndTranslations) {
    MNN::CV::Matrix m;
    m.setTranslate(1.0f, 2.0f);
    m.postScale(2.0f, 3.0f);  // scale after the shift
    float x = 0, y = 0;
    m.mapXY(1.0f, 1.0f, &x, &y);
    EXPECT_FLOAT_EQ(x, 4.0f);
    EXPECT_FLOAT_EQ(y, 9.0f);
    m.postTranslate(-4.0f, 0.5f);
    m.mapXY(1.0f, 1.0f, &x, &y);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 9.5f);
    EXPECT_TRUE(m.isAffine());
    m.setIdentity();
    m.mapXY(3.0f, 4.0f, &x, &y);
    EXPECT_FLOAT_EQ(x, 3.0f);
    EXPECT_FLOAT_EQ(y, 4.0f);
    EXPECT_EQ(m.get(9), 0.0f);
}

// Every truncation and every single-byte change of a small model is either
// refused or runs; none may crash (the sanitizer builds check memory).
TEST(MnnRuntime, DamagedModelsAreRefusedOrRunWithoutHarm) {
    QuietOpenCV quiet;
    for (const char* name : {"two_outputs.onnx", "clip_forms.onnx", "tile_uniform.onnx"}) {
        const std::string good = testModel(name);
        ASSERT_FALSE(good.empty());
        for (size_t n = 0; n < good.size(); ++n) {
            std::string cut = good.substr(0, n);
            Net net(cut);
            // The graph takes most of the file: cutting into it leaves a
            // length-delimited field short, which must be refused.
            if (n <= good.size() / 2) {
                EXPECT_FALSE(net.ok()) << name << " cut to " << n;
            }
            if (net.ok()) net.interpreter->runSession(net.session);
        }
        for (size_t i = 0; i < good.size(); ++i) {
            for (unsigned char flip : {0x01, 0x80, 0xFF}) {
                std::string bad = good;
                bad[i] = (char)((unsigned char)bad[i] ^ flip);
                Net net(bad);
                if (net.ok()) net.interpreter->runSession(net.session);
            }
        }
    }
}

}  // namespace
