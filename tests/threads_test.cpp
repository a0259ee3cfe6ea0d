// The process's shared worker threads: pools by thread count, turns on the
// workers, nested and concurrent invocations of executors, workers asleep
// between invocations, and handles on different businesses run from several
// threads at once (the thread sanitizer build runs these too).
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthreadpool.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VTBusinessImpl/VTMultitaskImpl.h"
#include "VTCaffeBundle.h"
#include "VTConfigManager/VTSecurity.h"
#include "VTPack.h"
#include "vtgraph/executor.h"
#include "vtgraph/threads.h"

using namespace Vantrel;

namespace {

// Restricts the calling thread to the first `n` CPUs it may use while alive
// (the affinity a forked child or a new thread inherits).
class CpuLimit {
public:
    explicit CpuLimit(int n) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~CpuLimit() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// An executor of one SILU over `n` floats: work enough to be shared out.
struct SiluGraph {
    vtgraph::Executor e;
    int x = -1, y = -1;
    SiluGraph(int threads, int n) {
        e.options.threads = threads;
        x = add("x", n);
        y = add("y", n);
        e.tensors[x].isInput = true;
        e.tensors[y].isOutput = true;
        e.inputs = {x};
        e.outputs = {y};
        e.addNode(vtgraph::Op::kSilu, "SILU", 0, {x}, {y});
    }
    int add(const char* name, int n) {
        vtgraph::Tensor t;
        t.name = name;
        t.type = vtgraph::kFloat32;
        t.shape = {1, n};
        t.bytes = (size_t)n * sizeof(float);
        return e.addTensor(std::move(t));
    }
    bool ready() { return e.finalize() && e.prepare() && e.allocate(); }
    // Fills the input from `seed`, runs, and checks every output.
    bool runAndCheck(int seed) {
        float* in = e.tensors[x].data<float>();
        const size_t n = e.tensors[x].count();
        for (size_t i = 0; i < n; ++i) in[i] = (float)((int)((i * 31 + (size_t)seed * 17) % 2001) - 1000) / 100.0f;
        if (!e.invoke()) return false;
        const float* out = e.tensors[y].data<float>();
        for (size_t i = 0; i < n; ++i) {
            const double v = in[i], want = v / (1.0 + std::exp(-v));
            if (std::fabs(out[i] - want) > 1e-5 * std::max(1.0, std::fabs(want))) return false;
        }
        return true;
    }
};

// CPU time (nanoseconds) of every thread of this process but the caller.
long long otherThreadsCpuNs() {
    long long sum = 0;
    const std::string self = std::to_string((long)gettid());
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || self == e->d_name) continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            long long ns = 0;
            if (f >> ns) sum += ns;
        }
        closedir(d);
    }
    return sum;
}

TEST(SharedPools, OnePoolPerCountAtMostTheCpusAvailable) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    EXPECT_EQ(vtgraph::availableCpus(), cpus);
    EXPECT_EQ(vtgraph::sharedPool(1), nullptr);
    EXPECT_EQ(vtgraph::sharedPool(0), nullptr);
    if (cpus >= 2) {
        pthreadpool_t two = vtgraph::sharedPool(2);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(vtgraph::sharedPool(2), two);
        EXPECT_EQ(pthreadpool_get_threads_count(two), 2u);
        // More threads than CPUs: the pool of as many threads as CPUs.
        pthreadpool_t many = vtgraph::sharedPool(cpus + 5);
        ASSERT_NE(many, nullptr);
        EXPECT_EQ(pthreadpool_get_threads_count(many), (size_t)std::min(cpus, 256));
        EXPECT_EQ(vtgraph::sharedPool(cpus), many);
    }
    // On one CPU nothing is shared out: no pool, no turn.
    CpuLimit one(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(vtgraph::availableCpus(), 1);
    EXPECT_EQ(vtgraph::sharedPool(4), nullptr);
    vtgraph::PoolTurn turn(4);
    EXPECT_EQ(turn.pool(), nullptr);
}

TEST(PoolTurns, OneHolderAtATimeAndNeverFromInsideItsWork) {
    if (vtgraph::availableCpus() < 2) GTEST_SKIP() << "one CPU";
    {
        vtgraph::PoolTurn first(2);
        ASSERT_NE(first.pool(), nullptr);
        // The holder's own thread and any other thread run alone meanwhile.
        vtgraph::PoolTurn nested(2);
        EXPECT_EQ(nested.pool(), nullptr);
        bool otherGotOne = true;
        std::thread([&] { otherGotOne = vtgraph::PoolTurn(2).pool() != nullptr; }).join();
        EXPECT_FALSE(otherGotOne);
    }
    // Given back when the holder goes, to whichever thread asks next.
    bool otherGotOne = false;
    std::thread([&] { otherGotOne = vtgraph::PoolTurn(2).pool() != nullptr; }).join();
    EXPECT_TRUE(otherGotOne);
    // A piece of a parallel loop never asks for the workers.
    vtgraph::PoolWork piece;
    EXPECT_EQ(vtgraph::PoolTurn(2).pool(), nullptr);
}

// Executors of different thread counts invoked from several threads at once,
// and invocations started from inside a parallel loop on the workers (each
// piece invoking an executor), all give the serial results and finish.
TEST(PoolTurns, ConcurrentAndNestedInvocationsGiveTheSerialResults) {
    const int kThreads = 4, kRuns = 20, kSize = 300000;
    std::vector<std::unique_ptr<SiluGraph>> graphs;
    for (int t = 0; t < kThreads; ++t) {
        graphs.emplace_back(new SiluGraph(1 + t % 4, kSize + t * 1000));
        ASSERT_TRUE(graphs.back()->ready());
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r)
                if (!graphs[t]->runAndCheck(r + t)) ++bad;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);

    if (vtgraph::availableCpus() < 2) return;
    struct Nest {
        std::vector<std::unique_ptr<SiluGraph>>* graphs;
        std::atomic<int>* bad;
    } nest{&graphs, &bad};
    vtgraph::PoolTurn turn(kThreads);
    ASSERT_NE(turn.pool(), nullptr);
    turn.used();
    pthreadpool_parallelize_1d(
        turn.pool(),
        [](void* ctx, size_t i) {
            auto* n = static_cast<Nest*>(ctx);
            if (!(*n->graphs)[i]->runAndCheck((int)i)) ++*n->bad;
        },
        &nest, graphs.size(), 0);
    EXPECT_EQ(bad.load(), 0);
    // And from the holder's own thread, outside the loop.
    EXPECT_TRUE(graphs[3]->runAndCheck(7));
}

// After an invocation the workers sleep: they use no CPU while nothing runs
// (pthreadpool's own workers would spin for tens of milliseconds each).
TEST(PoolTurns, WorkersSleepBetweenInvocations) {
    if (vtgraph::availableCpus() < 2) GTEST_SKIP() << "one CPU";
    SiluGraph g(std::min(4, vtgraph::availableCpus()), 400000);
    ASSERT_TRUE(g.ready());
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(g.runAndCheck(r));
    const long long before = otherThreadsCpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long idle = otherThreadsCpuNs() - before;
    EXPECT_LT(idle, 10 * 1000 * 1000) << "workers used " << idle / 1000 << " us of CPU while idle";
}

// Handles on different businesses (a TensorFlow Lite classifier, an ONNX
// classifier and a Caffe bundle through the MNN engine, the similarity
// business), each on its own thread, all at once: every text is the one the
// same frame gave when run alone.
class ConcurrentBusinesses : public ::testing::Test {
protected:
    void modelBusiness(const std::string& name, const std::string& plain, int engine, const std::string& shape) {
        PackedModel p;
        ASSERT_EQ(packModel(plain, "0123456789abcdef", VTSecurity::iv_, p), 0);
        const std::string json =
            "{\"business\":\"" + name + "\",\"modelTasks\":[{\"engine\":" + std::to_string(engine) +
            ",\"tech\":\"Classification\",\"model_name\":\"" + name + ".model\",\"model_version\":\"1\",\"md5\":\"" +
            p.md5 + "\",\"secret\":\"" + p.secret + "\",\"size\":" + std::to_string(p.size) +
            ",\"preprocess_type\":\"cvConfig\",\"preprocess\":{\"inputShape\":" + shape +
            ",\"transform\":{\"normType\":2}},\"postprocess\":{\"chain\":[\"VTPostClassify\",\"VTPostAggInfo\"]}}]}";
        vttest::writeFile(dir_.file(name + ".model"), p.cipher);
        const std::string bin = vttest::configFromJson(json);
        ASSERT_FALSE(bin.empty()) << json;
        vttest::writeFile(dir_.file(name + ".bin"), bin);
        names_.push_back(name);
    }
    vttest::TempDir dir_;
    std::vector<std::string> names_;
};

std::string withoutTimes(const std::string& text) {
    return std::regex_replace(text, std::regex("\"time\":[0-9.]+"), "\"time\":T");
}

TEST_F(ConcurrentBusinesses, EachTextIsTheOneItGivesAlone) {
    if (vttest::haveSharedModels())
        modelBusiness("threads_tflite", vttest::readFile(vttest::sharedModel("tflite/mobilenet_v1_0.25_128_quant.tflite")),
                      1, "[1,128,128,3]");
    modelBusiness("threads_onnx", vttest::readFile(std::string(VANTREL_TEST_DATA) + "/mnn/classes_1000.onnx"), 2,
                  "[1,3,8,8]");
    // A Caffe bundle whose layers OpenCV runs as parallel loops.
    std::string bundle;
    ASSERT_TRUE(packCaffeBundle("input: \"data\"\ninput_dim: 1\ninput_dim: 3\ninput_dim: 96\ninput_dim: 96\n"
                                "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"r\" }\n"
                                "layer { name: \"pool\" type: \"Pooling\" bottom: \"r\" top: \"p\" "
                                "pooling_param { pool: MAX kernel_size: 3 stride: 1 } }\n"
                                "layer { name: \"gap\" type: \"Pooling\" bottom: \"p\" top: \"prob\" "
                                "pooling_param { pool: AVE global_pooling: true } }\n",
                                "", bundle));
    modelBusiness("threads_caffe", bundle, 2, "[1,3,96,96]");
    std::string data;
    for (int i = 0; i < 32; ++i) data += (i ? "," : "") + std::to_string(i * 7 % 256);
    const std::string similar =
        "{\"business\":\"threads_similar\",\"factory_sign\":\"CV_Similar\",\"modelTasks\":[{\"postprocess\":"
        "{\"chain\":[\"VTPostAggInfo\"],\"content\":{\"database\":{\"type\":2,\"size\":1,\"feature_size\":32,"
        "\"threshold\":0.9,\"labels\":[\"dup\"],\"data\":[" + data + "]}}}}]}";
    vttest::writeFile(dir_.file("threads_similar.bin"), vttest::configFromJson(similar));
    names_.push_back("threads_similar");

    // Frames of two sizes with different content.
    std::vector<std::unique_ptr<VTMat>> frames;
    for (int k = 0; k < 2; ++k) {
        frames.emplace_back(new VTMat(120 + 40 * k, 160 + 20 * k, VT_Uint8C3, true));
        VTMat& f = *frames.back();
        for (int r = 0; r < f.h; ++r)
            for (int i = 0; i < f.w * 3; ++i) f.getRow<unsigned char>(r)[i] = (unsigned char)((r * 13 + i * (7 + k)) % 251);
    }
    std::vector<std::unique_ptr<VTMultitaskImpl>> handles;
    std::vector<std::vector<std::string>> alone(names_.size());
    for (size_t b = 0; b < names_.size(); ++b) {
        handles.emplace_back(new VTMultitaskImpl(dir_.path(), {names_[b]}));
        ASSERT_EQ(handles.back()->statusCode(), 0) << names_[b];
        for (const auto& f : frames) {
            alone[b].push_back(withoutTimes(handles[b]->predict(*f, 1)));
            EXPECT_NE(alone[b].back().find("\"" + names_[b] + "\":{\"e_c\":0"), std::string::npos) << alone[b].back();
        }
    }
    const int kRounds = 15;
    std::atomic<int> differing{0};
    std::vector<std::thread> threads;
    for (size_t b = 0; b < names_.size(); ++b)
        threads.emplace_back([&, b] {
            for (int r = 0; r < kRounds; ++r)
                for (size_t k = 0; k < frames.size(); ++k)
                    if (withoutTimes(handles[b]->predict(*frames[k], 1)) != alone[b][k]) ++differing;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(differing.load(), 0);
}

}  // namespace
