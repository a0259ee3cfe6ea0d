// The host MNN runtime against the ONNX Runtime goldens of the shared model
// set, on all three reference inputs.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MNN/Interpreter.hpp"
#include "TestSupport.h"

namespace {

// One output of a golden: name, file, value range.
struct GoldenOutput {
    std::string name, file;
    std::vector<int> shape;
    double min = 0, max = 0;
};

struct Golden {
    std::string model, modelFile, input;
    std::string inputName;
    std::vector<int> inputShape;
    std::vector<GoldenOutput> outputs;
};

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
        for (size_t i = 0; i < count; ++i) x[i] = (float)((double)((i * 37) % 256) / 255.0);
    } else {
        std::string bytes = vttest::readFile(vttest::sharedModel("golden/onnx/inputs/" + g.model + "__image.bin"));
        if (bytes.size() != count * 4) return {};
        std::memcpy(x.data(), bytes.data(), bytes.size());
    }
    return x;
}

size_t product(const std::vector<int>& d) {
    size_t n = 1;
    for (int v : d) n *= (size_t)v;
    return n;
}

TEST(MnnGolden, EveryOnnxModelMatchesItsGoldens) {
    if (!vttest::haveSharedModels()) GTEST_SKIP() << "shared model set not present";
    std::vector<Golden> goldens = onnxGoldens();
    ASSERT_EQ(goldens.size(), 24u);
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.model + " / " + g.input);
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(vttest::sharedModel(g.modelFile).c_str()));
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
}

}  // namespace
