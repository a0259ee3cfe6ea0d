// Kernels of the graph executor driven directly (no front-end): small graphs
// built with addTensor / addNode, run at several thread counts, against
// references computed here in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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

}  // namespace
