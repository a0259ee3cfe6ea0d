// ONNX models through the MNN runtime on the graph executor, against
// reference outputs computed with plain numpy definitions of each operator
// (scripts/gen_graph_test_models.py): convolutions with folded batch norm,
// layouts crossing between channel-plane and channel-last operators, LSTMs,
// a layer-normalised recogniser head, transposed convolutions and resizing;
// new input sizes; and the models the reader must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MNN/Interpreter.hpp"
#include "TestSupport.h"
#include "VTMnnHost.h"

namespace {

std::string dataFile(const std::string& name) { return std::string(VANTREL_TEST_DATA) + "/graph/" + name; }

std::string dimsTag(const std::vector<int>& d) {
    std::string r;
    for (size_t i = 0; i < d.size(); ++i) r += (i ? "x" : "") + std::to_string(d[i]);
    return r;
}

struct Session {
    std::unique_ptr<MNN::Interpreter> net;
    MNN::Session* session = nullptr;

    explicit Session(const std::string& bytes, int threads = 1) {
        net.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (!net) return;
        MNN::ScheduleConfig config;
        config.numThread = threads;
        session = net->createSession(config);
    }
    bool ok() const { return net && session; }

    // Runs on the ramp input at `dims`; the outputs in the model's order.
    // `on`: another session of the same interpreter.
    std::vector<std::vector<float>> run(const std::vector<int>& dims, const std::vector<std::string>& outputs,
                                        MNN::Session* on = nullptr) {
        MNN::Session* const ses = on ? on : session;
        MNN::Tensor* in = net->getSessionInput(ses, nullptr);
        if (in->shape() != dims) {
            net->resizeTensor(in, dims);
            net->resizeSession(ses);
        }
        EXPECT_EQ(in->shape(), dims);
        float* x = in->host<float>();
        for (size_t i = 0; i < in->elementSize(); ++i) x[i] = (float)((double)((i * 37) % 256) / 127.5 - 1.0);
        EXPECT_EQ(net->runSession(ses), MNN::NO_ERROR);
        std::vector<std::vector<float>> r;
        for (const auto& name : outputs) {
            const MNN::Tensor* t = net->getSessionOutput(ses, name.c_str());
            EXPECT_TRUE(t) << name;
            if (!t) return {};
            r.emplace_back(t->host<float>(), t->host<float>() + t->elementSize());
        }
        return r;
    }
};

// Largest difference, as a fraction of the reference's value range.
void expectMatches(const std::vector<float>& got, const std::string& refFile, const std::string& what) {
    const std::string bytes = vttest::readFile(dataFile(refFile));
    ASSERT_FALSE(bytes.empty()) << refFile;
    std::vector<float> want(bytes.size() / 4);
    std::memcpy(want.data(), bytes.data(), bytes.size());
    ASSERT_EQ(got.size(), want.size()) << what;
    const auto mm = std::minmax_element(want.begin(), want.end());
    const double tol = 1e-5 + 1e-4 * (double)(*mm.second - *mm.first);
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs((double)got[i] - want[i]));
    EXPECT_LE(worst, tol) << what;
}

struct Case {
    const char* model;
    std::vector<std::vector<int>> sizes;
    std::vector<std::string> outputs;  // in the model's output order
};

TEST(OnnxGraph, ModelsMatchTheirReferenceOutputs) {
    const Case cases[] = {
        {"conv_block", {{1, 3, 9, 11}, {1, 3, 14, 7}}, {"y", "z"}},
        {"layouts", {{1, 4, 6, 8}}, {"a", "b", "c"}},
        {"recurrent", {{5, 2, 3}}, {"y3", "yh"}},
        {"layer_norm_head", {{1, 3, 4, 10}, {1, 3, 4, 17}}, {"y"}},
        {"upsampling", {{1, 4, 3, 5}}, {"r1", "y2"}},
    };
    for (const Case& k : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(k.model) + " threads " + std::to_string(threads));
            Session s(vttest::readFile(dataFile(std::string(k.model) + ".onnx")), threads);
            ASSERT_TRUE(s.ok());
            for (const auto& dims : k.sizes) {
                std::vector<std::vector<float>> out = s.run(dims, k.outputs);
                ASSERT_EQ(out.size(), k.outputs.size());
                for (size_t o = 0; o < out.size(); ++o)
                    expectMatches(out[o], std::string(k.model) + "__" + dimsTag(dims) + "__" + std::to_string(o) + ".bin",
                                  k.outputs[o] + " at " + dimsTag(dims));
            }
        }
    }
}

// A new input size is a new shape propagation and memory plan on the same
// session; going back gives the first results again, and the outputs take
// the new shapes before anything runs.
TEST(OnnxGraph, NewInputSizesArePreparedNotImported) {
    Session s(vttest::readFile(dataFile("layer_norm_head.onnx")));
    ASSERT_TRUE(s.ok());
    const std::vector<float> first = s.run({1, 3, 4, 10}, {"y"})[0];
    MNN::Tensor* in = s.net->getSessionInput(s.session, nullptr);
    s.net->resizeTensor(in, {1, 3, 4, 17});
    s.net->resizeSession(s.session);
    EXPECT_EQ(s.net->getSessionOutput(s.session, "y")->shape(), (std::vector<int>{1, 34, 5}));
    expectMatches(s.run({1, 3, 4, 17}, {"y"})[0], "layer_norm_head__1x3x4x17__0.bin", "second size");
    EXPECT_EQ(s.run({1, 3, 4, 10}, {"y"})[0], first);
    // A size the model cannot take (four channels for a filter of three)
    // keeps the previous sizes.
    vttest::LogCapture log;
    s.net->resizeTensor(in, {1, 4, 4, 10});
    s.net->resizeSession(s.session);
    EXPECT_EQ(in->shape(), (std::vector<int>{1, 3, 4, 10}));
    EXPECT_TRUE(log.contains("resizeSession kept the previous sizes"));
    // The output still holds the last run's results.
    const MNN::Tensor* y = s.net->getSessionOutput(s.session, "y");
    ASSERT_EQ(y->elementSize(), first.size());
    EXPECT_EQ(std::vector<float>(y->host<float>(), y->host<float>() + y->elementSize()), first);
    EXPECT_EQ(s.run({1, 3, 4, 10}, {"y"})[0], first);
}

// Session outputs show the executor's own memory instead of a copy. Two
// outputs (one also read inside the graph) keep the last results through a
// size the model refuses, read in place or through a caller's interleaved
// host tensor; a second session of the same interpreter has memory of its
// own, at another size.
TEST(OnnxGraph, OutputsKeepTheirResultsThroughRefusedSizesAndOtherSessions) {
    Session s(vttest::readFile(dataFile("conv_block.onnx")));
    ASSERT_TRUE(s.ok());
    const std::vector<int> dims{1, 3, 9, 11};
    const std::vector<std::vector<float>> first = s.run(dims, {"y", "z"});
    ASSERT_EQ(first.size(), 2u);
    MNN::Tensor* y = s.net->getSessionOutput(s.session, "y");
    MNN::Tensor* z = s.net->getSessionOutput(s.session, "z");
    auto held = [&] {
        return std::vector<std::vector<float>>{std::vector<float>(y->host<float>(), y->host<float>() + y->elementSize()),
                                               std::vector<float>(z->host<float>(), z->host<float>() + z->elementSize())};
    };
    {
        vttest::LogCapture log;
        s.net->resizeTensor(s.net->getSessionInput(s.session, nullptr), {1, 4, 9, 11});
        s.net->resizeSession(s.session);
        EXPECT_TRUE(log.contains("resizeSession kept the previous sizes"));
    }
    EXPECT_EQ(held(), first);
    MNN::Tensor host(y, MNN::Tensor::TENSORFLOW);
    ASSERT_TRUE(y->copyToHostTensor(&host));
    const int c = y->channel(), hw = y->height() * y->width();
    ASSERT_EQ((size_t)c * hw, first[0].size());
    for (int i = 0; i < hw; ++i)
        for (int k = 0; k < c; ++k)
            ASSERT_EQ(host.host<float>()[(size_t)i * c + k], first[0][(size_t)k * hw + i]) << i << " " << k;

    MNN::ScheduleConfig config;
    config.numThread = 1;
    MNN::Session* other = s.net->createSession(config);
    ASSERT_TRUE(other);
    const std::vector<std::vector<float>> second = s.run({1, 3, 14, 7}, {"y", "z"}, other);
    ASSERT_EQ(second.size(), 2u);
    expectMatches(second[0], "conv_block__1x3x14x7__0.bin", "y of the second session");
    expectMatches(second[1], "conv_block__1x3x14x7__1.bin", "z of the second session");
    EXPECT_NE(s.net->getSessionOutput(other, "y")->host<float>(), y->host<float>());
    EXPECT_EQ(held(), first);
    EXPECT_EQ(s.run(dims, {"y", "z"}), first);
    EXPECT_TRUE(s.net->releaseSession(other));
    EXPECT_EQ(s.run(dims, {"y", "z"}), first);
}

// Resizing back and forth on one session, with a thread pool (convolutions
// are then set up side by side), gives at every size exactly what a session
// made for that size gives.
TEST(OnnxGraph, ResizedSessionsMatchFreshOnes) {
    const Case cases[] = {
        {"conv_block", {{1, 3, 9, 11}, {1, 3, 14, 7}, {1, 3, 9, 11}, {1, 3, 20, 23}, {1, 3, 14, 7}}, {"y", "z"}},
        {"layer_norm_head", {{1, 3, 4, 10}, {1, 3, 4, 17}, {1, 3, 4, 10}, {1, 3, 4, 33}}, {"y"}},
    };
    for (const Case& k : cases) {
        const std::string bytes = vttest::readFile(dataFile(std::string(k.model) + ".onnx"));
        Session resized(bytes, 3);
        ASSERT_TRUE(resized.ok());
        for (const auto& dims : k.sizes) {
            SCOPED_TRACE(std::string(k.model) + " at " + dimsTag(dims));
            Session fresh(bytes, 3);
            ASSERT_TRUE(fresh.ok());
            const std::vector<std::vector<float>> want = fresh.run(dims, k.outputs);
            const std::vector<std::vector<float>> got = resized.run(dims, k.outputs);
            ASSERT_EQ(got.size(), k.outputs.size());
            EXPECT_EQ(got, want);
        }
    }
}

// Transposes only where a form is missing: at the input and before the
// channel-plane output; batch norm folded into the convolution (no product
// or sum of its own), ReLU and the clamp fused, the HardSwish pattern one
// operator.
TEST(OnnxGraph, LayoutPassPlacesTransposesAtTheBordersOnly) {
    const std::string bytes = vttest::readFile(dataFile("conv_block.onnx"));
    const std::string ops = Vantrel::mnnHostExecutorOps(bytes.data(), bytes.size());
    ASSERT_FALSE(ops.empty());
    auto count = [&](const std::string& name) {
        size_t at = ops.find(name + " ");
        return at == std::string::npos || (at > 0 && ops[at - 1] != '\n') ? 0 : std::stoi(ops.substr(at + name.size() + 1));
    };
    EXPECT_EQ(count("TRANSPOSE"), 2) << ops;
    EXPECT_EQ(count("CONV_2D"), 2) << ops;
    EXPECT_EQ(count("HARD_SWISH"), 1) << ops;
    EXPECT_EQ(count("RELU"), 0) << ops;
    EXPECT_EQ(count("CLAMP"), 0) << ops;
    // The pattern's own Add, Clip and Mul are still read in (then dropped
    // unread): one ADD for the per-channel shift, one for the pattern.
    EXPECT_EQ(count("ADD"), 2) << ops;
}

TEST(OnnxGraph, WhatTheExecutorLacksIsRefusedWithOneLineNamingIt) {
    // Edits of the generated models: an operator renamed to one that does
    // not exist, and a convolution whose weights are computed.
    std::string bytes = vttest::readFile(dataFile("upsampling.onnx"));
    size_t at = bytes.find("HardSigmoid");
    ASSERT_NE(at, std::string::npos);
    std::string unknown = bytes;
    unknown.replace(at, 11, "HardSigmoix");
    std::string resize = bytes;
    at = resize.find("align_corners");
    ASSERT_NE(at, std::string::npos);
    resize.replace(at, 13, "tf_crop_and_r");
    struct Refused {
        const char* what;
        std::string bytes;
        const char* line;
    };
    const Refused cases[] = {
        {"unknown operator", unknown, "ONNX operator HardSigmoix (node 8) is not supported"},
        {"resize mode", resize, "coordinate mode tf_crop_and_r is not supported"},
    };
    for (const Refused& k : cases) {
        SCOPED_TRACE(k.what);
        vttest::LogCapture log;
        std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(k.bytes.data(), k.bytes.size()));
        EXPECT_FALSE(net);
        EXPECT_TRUE(log.contains(k.line));
        EXPECT_EQ(log.count("model rejected"), 1);
    }
}

}  // namespace
