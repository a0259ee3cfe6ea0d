// The host MNN runtime against the ONNX Runtime goldens of the shared model
// set, on all three reference inputs.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "MNN/Interpreter.hpp"
#include "TestSupport.h"
#include "VTCaffeBundle.h"
#include "VTEngine/VTMNNCore.h"
#include "VTUtils/VTMat.h"

namespace {

// One output of a golden: name, file, value range.
struct GoldenOutput {
    std::string name, file;
    // Checked against the session tensor's shape; the product of these sizes also gives the number
    // of floats the golden file must hold.
    std::vector<int> shape;
    // The tests use just the difference of the two, as the scale for their tolerances.
    double min = 0, max = 0;
};

// One model run on one reference input, so the same model can appear once per input kind. The
// model and output files are paths inside the shared model set.
struct Golden {
    std::string model, modelFile, input;
    std::string inputName;
    std::vector<int> inputShape;
    std::vector<GoldenOutput> outputs;
};

// Reads the manifest and keeps the entries whose format is "onnx". A manifest that does not parse
// or has no "goldens" member gives an empty list, not a failure, so both callers guard against
// having compared nothing: one checks the list size, the other counts its comparisons.
std::vector<Golden> onnxGoldens() {
    std::vector<Golden> out;
    std::string text = vttest::readFile(vttest::sharedModel("golden/manifest.json"));
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.HasMember("goldens")) return out;
    for (const auto& g : doc["goldens"].GetArray()) {
        if (std::string(g["format"].GetString()) != "onnx") continue;
        Golden x;
        x.model = g["model"].GetString();
        x.modelFile = g["model_file"].GetString();
        x.input = g["input"].GetString();
        // Just the first input is read, so an entry is treated as a model with a single input.
        const auto& in = g["inputs"][0];
        x.inputName = in["name"].GetString();
        for (const auto& d : in["shape"].GetArray()) x.inputShape.push_back(d.GetInt());
        for (const auto& o : g["outputs"].GetArray()) {
            GoldenOutput go;
            go.name = o["name"].GetString();
            go.file = o["file"].GetString();
            for (const auto& d : o["shape"].GetArray()) go.shape.push_back(d.GetInt());
            go.min = o["min"].GetDouble();
            go.max = o["max"].GetDouble();
            x.outputs.push_back(go);
        }
        out.push_back(std::move(x));
    }
    return out;
}

// The reference input of a golden in NCHW order.
std::vector<float> referenceInput(const Golden& g, size_t count) {
    std::vector<float> x(count);
    if (g.input == "const") {
        std::fill(x.begin(), x.end(), 0.5f);
    } else if (g.input == "ramp") {
        // Steps of 37 modulo 256 visit all 256 levels before repeating, because 37 is odd. For
        // example i = 7 gives 259 % 256 = 3, so 3 / 255. The division is done in double and
        // rounded to float once.
        for (size_t i = 0; i < count; ++i) x[i] = (float)((double)((i * 37) % 256) / 255.0);
    } else {
        std::string bytes = vttest::readFile(vttest::sharedModel("golden/onnx/inputs/" + g.model + "__image.bin"));
        // An empty result signals a size mismatch. Without this check the memcpy could write past
        // the count floats of x; the callers assert on the size or on emptiness.
        if (bytes.size() != count * 4) return {};
        std::memcpy(x.data(), bytes.data(), bytes.size());
    }
    return x;
}

// An empty shape gives 1, the element count of a scalar; {1, 3, 4, 4} gives 48.
size_t product(const std::vector<int>& d) {
    size_t n = 1;
    for (int v : d) n *= (size_t)v;
    return n;
}

// Runs `modelFile` through the runtime on the golden's input and compares
// every output with the golden's.
void expectGolden(const Golden& g, const std::string& modelFile) {
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(vttest::sharedModel(modelFile).c_str()));
    ASSERT_TRUE(net);
    MNN::ScheduleConfig config;
    config.numThread = 2;
    MNN::Session* session = net->createSession(config);
    ASSERT_TRUE(session);
    MNN::Tensor* input = net->getSessionInput(session, g.inputName.c_str());
    ASSERT_TRUE(input);
    if (input->shape() != g.inputShape) {
        net->resizeTensor(input, g.inputShape);
        net->resizeSession(session);
    }
    ASSERT_EQ(input->shape(), g.inputShape);
    for (const auto& o : g.outputs) {
        MNN::Tensor* t = net->getSessionOutput(session, o.name.c_str());
        ASSERT_TRUE(t) << o.name;
        EXPECT_EQ(t->shape(), o.shape) << o.name << " before running";
    }
    std::vector<float> x = referenceInput(g, input->elementSize());
    ASSERT_EQ(x.size(), input->elementSize());
    std::memcpy(input->host<float>(), x.data(), x.size() * 4);
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    for (const auto& o : g.outputs) {
        MNN::Tensor* t = net->getSessionOutput(session, o.name.c_str());
        ASSERT_EQ(t->shape(), o.shape) << o.name;
        std::string ref = vttest::readFile(vttest::sharedModel(o.file));
        ASSERT_EQ(ref.size(), product(o.shape) * 4) << o.name;
        const float* want = reinterpret_cast<const float*>(ref.data());
        const float* got = t->host<float>();
        // The image input is the documented comparison (1e-4 of the value
        // range); the flat inputs give nearly constant maps for some
        // models, so they get a small absolute floor as well.
        double range = o.max - o.min;
        double tol = g.input == "image" ? 1e-4 * range : 2e-4 * range + 1e-6;
        double worst = 0;
        for (size_t i = 0; i < t->elementSize(); ++i) worst = std::max(worst, std::fabs((double)got[i] - want[i]));
        EXPECT_LE(worst, tol) << o.name << " range " << range;
    }
    net->releaseSession(session);
}

TEST(MnnGolden, EveryOnnxModelMatchesItsGoldens) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set not present";
    std::vector<Golden> goldens = onnxGoldens();
    ASSERT_EQ(goldens.size(), 24u);
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.model + " / " + g.input);
        expectGolden(g, g.modelFile);
    }
}

// The MNN file of the shared set is the raw UltraFace ONNX graph converted
// (batch norm folded into the convolutions): same input, same outputs, so
// it meets that model's goldens.
TEST(MnnGolden, MnnFileMatchesTheGoldensOfItsOnnxTwin) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set not present";
    int checked = 0;
    for (const Golden& g : onnxGoldens()) {
        if (g.model != "ultraface_rfb320_raw") continue;
        SCOPED_TRACE(g.input);
        expectGolden(g, "mnn/ultraface_rfb320.mnn");
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// The engine on the same input bytes (turned channel-last for setInput),
// output by output in name order.
TEST(MnnGolden, MnnCoreMatchesTheImageGoldens) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set not present";
    int checked = 0;
    for (const Golden& g : onnxGoldens()) {
        if (g.input != "image") continue;
        SCOPED_TRACE(g.model);
        std::string bytes = vttest::readFile(vttest::sharedModel(g.modelFile));
        Vantrel::MNNCore engine;
        ASSERT_EQ(engine.loadModel(bytes.data(), (unsigned)bytes.size(), 4), 0);
        ASSERT_EQ(g.inputShape.size(), 4u);
        if (engine.getInputsInfo()[0].getDims() !=
            std::vector<int>{1, g.inputShape[2], g.inputShape[3], g.inputShape[1]}) {
            ASSERT_EQ(engine.resizeModel(g.inputShape), 1);
        }
        const int C = g.inputShape[1], H = g.inputShape[2], W = g.inputShape[3];
        std::vector<float> planes = referenceInput(g, (size_t)C * H * W);
        ASSERT_FALSE(planes.empty());
        Vantrel::VTensor input({1, H, W, C}, Vantrel::VT_Float32, true);
        for (int c = 0; c < C; ++c)
            for (int i = 0; i < H * W; ++i) input.data<float>()[i * C + c] = planes[(size_t)c * H * W + i];
        ASSERT_EQ(engine.setInput(input, Vantrel::CVTransConfig(), 0), 0);
        ASSERT_EQ(engine.run(), 0);
        std::vector<std::string> names;
        for (const auto& o : g.outputs) names.push_back(o.name);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(engine.getOutputsSize(), (int)names.size());
        for (const auto& o : g.outputs) {
            int index = (int)(std::find(names.begin(), names.end(), o.name) - names.begin());
            Vantrel::VTensor out = engine.getOutput(index);
            ASSERT_EQ((size_t)out.size(), product(o.shape)) << o.name;
            std::string ref = vttest::readFile(vttest::sharedModel(o.file));
            const float* want = reinterpret_cast<const float*>(ref.data());
            double worst = 0;
            for (unsigned i = 0; i < out.size(); ++i)
                worst = std::max(worst, std::fabs((double)out.data<float>()[i] - want[i]));
            EXPECT_LE(worst, 1e-4 * (o.max - o.min)) << o.name;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 14);  // every output of the eight models
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A grey QR image of the shared set. OpenCV's image decoding brings in a
// library with a lock-order report of its own under the thread sanitizer,
// so those builds use a code-like pattern of black and white modules of the
// same size instead.
cv::Mat qrImage(const std::string& name) {
    std::string png = vttest::readFile(vttest::sharedModel("images/" + name));
    if (!kThreadSanitizer) return cv::imdecode(cv::Mat(1, (int)png.size(), CV_8U, &png[0]), cv::IMREAD_GRAYSCALE);
    const int size = name == "qr_small.png" ? 58 : 116, module = size / 29 + 1;
    cv::Mat m(size, size, CV_8U, cv::Scalar(255));
    unsigned state = 12345;
    for (int r = module * 2; r + module <= size - module * 2; r += module)
        for (int c = module * 2; c + module <= size - module * 2; c += module) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) & 1) m(cv::Rect(c, r, module, module)).setTo(0);
        }
    return m;
}

// The QR super-resolution network through a Caffe bundle: a grey crop goes
// in as 8-bit pixels (x / 255 by the image processor) and comes back enlarged.
TEST(MnnGolden, QrSuperResolutionBundleEnlargesTheCrop) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set not present";
    std::string bundle;
    ASSERT_TRUE(Vantrel::packCaffeBundle(vttest::readFile(vttest::sharedModel("caffe/qr_sr.prototxt")),
                                         vttest::readFile(vttest::sharedModel("caffe/qr_sr.caffemodel")), bundle));
    Vantrel::MNNCore engine;
    ASSERT_EQ(engine.loadModel(bundle.data(), (unsigned)bundle.size(), 2), 0);
    ASSERT_EQ(engine.getInputsSize(), 1);
    ASSERT_EQ(engine.getOutputsSize(), 1);
    EXPECT_EQ(engine.getOutputsInfo()[0].getDims(), (std::vector<int>{1, 447, 447, 1}));
    for (const char* name : {"qr_small.png", "qr_hello.png"}) {
        SCOPED_TRACE(name);
        cv::Mat grey = qrImage(name);
        ASSERT_FALSE(grey.empty());
        const int n = grey.rows, m = grey.cols;
        ASSERT_EQ(engine.resizeModel({1, 1, n, m}), 1);
        Vantrel::VTMat frame(n, m, Vantrel::VT_Uint8C1, grey.data, false);
        Vantrel::VTensor pixels;
        Vantrel::mat2Tensor(frame, pixels);
        Vantrel::CVTransConfig t;
        t.means = {0.0f};
        t.stds = {1.0f / 255.0f};
        ASSERT_EQ(engine.setInput(pixels, t, 0), 0);
        ASSERT_EQ(engine.run(), 0);
        Vantrel::VTensor out = engine.getOutput(0);
        ASSERT_EQ(out.getDims(), (std::vector<int>{1, 2 * n - 1, 2 * m - 1, 1}));
        // The network overshoots a little at edges (the QR business clips to
        // 0..255 after scaling by 255); clipped, it is the crop enlarged.
        cv::Mat result(2 * n - 1, 2 * m - 1, CV_32F, out.data<float>());
        double lo, hi;
        cv::minMaxLoc(result, &lo, &hi);
        EXPECT_GT(lo, -0.5);
        EXPECT_LT(hi, 1.5);
        cv::Mat clipped = cv::max(cv::min(result, 1.0), 0.0), expected;
        cv::resize(grey, expected, result.size(), 0, 0, cv::INTER_LINEAR);
        expected.convertTo(expected, CV_32F, 1.0 / 255.0);
        EXPECT_LT(cv::mean(cv::abs(clipped - expected))[0], 0.1);
        if (n == 116 && !kThreadSanitizer) {
            // As measured with OpenCV on this crop size: -0.19 .. 1.17.
            EXPECT_NEAR(lo, -0.19, 0.01);
            EXPECT_NEAR(hi, 1.17, 0.01);
        }
    }
}

}  // namespace
