// The process's shared worker threads: pools by thread count, turns on the
// workers, nested and concurrent invocations of executors, workers asleep
// between invocations, and handles on different businesses run from several
// threads at once (the thread sanitizer build runs these too).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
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

// Each loop of the pool's interface visits every index of its grid once,
// tiles cut short at the ends, on the pool and on the calling thread alone.
struct Grid {
    size_t range[6] = {1, 1, 1, 1, 1, 1};
    std::vector<std::atomic<int>> hits;
    std::atomic<uint32_t> uarchSeen{0};
    explicit Grid(const std::vector<size_t>& r) {
        size_t d = 0, total = 1;
        for (size_t v : r) total *= (range[d++] = v);
        hits = std::vector<std::atomic<int>>(total);
    }
    // Marks the box at `at` of extents `size` (dimensions past those given
    // are 1).
    void mark(std::initializer_list<size_t> at, std::initializer_list<size_t> size) {
        size_t a[6] = {}, n[6] = {1, 1, 1, 1, 1, 1}, d = 0;
        for (size_t v : at) a[d++] = v;
        d = 0;
        for (size_t v : size) n[d++] = v;
        for (size_t i0 = a[0]; i0 < a[0] + n[0]; ++i0)
            for (size_t i1 = a[1]; i1 < a[1] + n[1]; ++i1)
                for (size_t i2 = a[2]; i2 < a[2] + n[2]; ++i2)
                    for (size_t i3 = a[3]; i3 < a[3] + n[3]; ++i3)
                        for (size_t i4 = a[4]; i4 < a[4] + n[4]; ++i4)
                            for (size_t i5 = a[5]; i5 < a[5] + n[5]; ++i5) {
                                const size_t idx =
                                    ((((i0 * range[1] + i1) * range[2] + i2) * range[3] + i3) * range[4] + i4) *
                                        range[5] + i5;
                                if (idx < hits.size()) ++hits[idx];
                            }
    }
    bool once() const {
        for (const auto& h : hits)
            if (h.load() != 1) return false;
        return true;
    }
};

TEST(PoolInterface, EveryLoopVisitsEachIndexOnce) {
    using Run = void (*)(pthreadpool_t, Grid&);
    const struct {
        const char* name;
        std::vector<size_t> range;
        Run run;
    } cases[] = {
        {"1d", {1001}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_1d(p, [](void* c, size_t i) { static_cast<Grid*>(c)->mark({i}, {1}); }, &g,
                                        g.range[0], 0);
         }},
        {"1d_tile_1d", {1001}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_1d_tile_1d(
                 p, [](void* c, size_t i, size_t n) { static_cast<Grid*>(c)->mark({i}, {n}); }, &g, g.range[0], 64, 0);
         }},
        {"2d_tile_1d", {7, 301}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_2d_tile_1d(
                 p, [](void* c, size_t i, size_t j, size_t nj) { static_cast<Grid*>(c)->mark({i, j}, {1, nj}); }, &g,
                 g.range[0], g.range[1], 32, 0);
         }},
        {"2d_tile_2d_with_uarch", {37, 41}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_2d_tile_2d_with_uarch(
                 p,
                 [](void* c, uint32_t u, size_t i, size_t j, size_t ni, size_t nj) {
                     static_cast<Grid*>(c)->uarchSeen = u;
                     static_cast<Grid*>(c)->mark({i, j}, {ni, nj});
                 },
                 &g, 5, 9, g.range[0], g.range[1], 8, 6, PTHREADPOOL_FLAG_DISABLE_DENORMALS);
         }},
        {"3d_tile_2d", {3, 17, 19}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_3d_tile_2d(
                 p,
                 [](void* c, size_t i, size_t j, size_t k, size_t nj, size_t nk) {
                     static_cast<Grid*>(c)->mark({i, j, k}, {1, nj, nk});
                 },
                 &g, g.range[0], g.range[1], g.range[2], 4, 5, 0);
         }},
        {"4d_tile_2d", {2, 3, 11, 13}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_4d_tile_2d(
                 p,
                 [](void* c, size_t i, size_t j, size_t k, size_t l, size_t nk, size_t nl) {
                     static_cast<Grid*>(c)->mark({i, j, k, l}, {1, 1, nk, nl});
                 },
                 &g, g.range[0], g.range[1], g.range[2], g.range[3], 3, 4, PTHREADPOOL_FLAG_YIELD_WORKERS);
         }},
        {"5d", {2, 3, 4, 5, 6}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_5d(
                 p,
                 [](void* c, size_t i, size_t j, size_t k, size_t l, size_t m) {
                     static_cast<Grid*>(c)->mark({i, j, k, l, m}, {1, 1, 1, 1, 1});
                 },
                 &g, g.range[0], g.range[1], g.range[2], g.range[3], g.range[4], 0);
         }},
        {"6d_tile_2d", {2, 2, 3, 3, 9, 10}, [](pthreadpool_t p, Grid& g) {
             pthreadpool_parallelize_6d_tile_2d(
                 p,
                 [](void* c, size_t i, size_t j, size_t k, size_t l, size_t m, size_t n, size_t nm, size_t nn) {
                     static_cast<Grid*>(c)->mark({i, j, k, l, m, n}, {1, 1, 1, 1, nm, nn});
                 },
                 &g, g.range[0], g.range[1], g.range[2], g.range[3], g.range[4], g.range[5], 4, 3, 0);
         }},
        {"compute_4d_tiled", {5, 6, 7, 8}, [](pthreadpool_t p, Grid& g) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
             pthreadpool_compute_4d_tiled(
                 p,
                 [](void* c, size_t i, size_t j, size_t k, size_t l, size_t ni, size_t nj, size_t nk, size_t nl) {
                     static_cast<Grid*>(c)->mark({i, j, k, l}, {ni, nj, nk, nl});
                 },
                 &g, g.range[0], g.range[1], g.range[2], g.range[3], 2, 4, 3, 5);
#pragma GCC diagnostic pop
         }},
    };
    pthreadpool_t own = pthreadpool_create(4);
    ASSERT_NE(own, nullptr);
    for (pthreadpool_t pool : {vtgraph::sharedPool(4), own, (pthreadpool_t) nullptr})
        for (const auto& c : cases) {
            Grid g(c.range);
            c.run(pool, g);
            EXPECT_TRUE(g.once()) << c.name << (pool ? " on a pool" : " alone");
        }
    Grid g({37, 41});
    cases[3].run(own, g);
    EXPECT_EQ(g.uarchSeen, 5u);
    // An empty range calls nothing.
    Grid none({1});
    pthreadpool_parallelize_2d(own, [](void* c, size_t, size_t) { static_cast<Grid*>(c)->mark({0}, {1}); }, &none, 0,
                               5, 0);
    EXPECT_EQ(none.hits[0].load(), 0);
    pthreadpool_destroy(own);
}

// Thousands of short loops, their tiles of uneven length (some longer than
// the workers' spin) and gaps between them (some longer too): every hand-off
// between the caller and the workers, spinning and sleeping, on both sides.
// A lost wake-up hangs here; a worker let into a closed loop counts a tile
// twice or misses one.
TEST(PoolInterface, ShortLoopsWithUnevenTilesAndGapsAllComplete) {
    if (vtgraph::availableCpus() < 2) GTEST_SKIP() << "one CPU";
    pthreadpool_t pool = vtgraph::sharedPool(std::min(4, vtgraph::availableCpus()));
    ASSERT_NE(pool, nullptr);
    struct Job {
        std::atomic<int> hits[16];
        int loop = 0;
    } job;
    auto busyUs = [](int us) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    const int kLoops = 3000;
    for (int loop = 0; loop < kLoops; ++loop) {
        for (auto& h : job.hits) h.store(0, std::memory_order_relaxed);
        job.loop = loop;
        pthreadpool_parallelize_1d(
            pool,
            [](void* c, size_t i) {
                Job& j = *static_cast<Job*>(c);
                // One tile of 30 to 90 us: it ends about when the caller,
                // done with the others, stops spinning and sleeps.
                if (i == 3) {
                    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(30 + j.loop % 61);
                    while (std::chrono::steady_clock::now() < end) {
                    }
                }
                j.hits[i].fetch_add(1, std::memory_order_relaxed);
            },
            &job, 16, 0);
        int wrong = 0;
        for (auto& h : job.hits) wrong += h.load(std::memory_order_relaxed) != 1;
        ASSERT_EQ(wrong, 0) << "loop " << loop;
        if (loop % 5 == 0) busyUs(loop % 3 == 0 ? 150 : 10);
    }
}

// A child made by fork() after the workers ran has none of them: its loops
// run on its one thread and finish.
TEST(PoolInterface, ForkedChildRunsLoopsAlone) {
    if (vtgraph::availableCpus() < 2) GTEST_SKIP() << "one CPU";
    SiluGraph g(std::min(4, vtgraph::availableCpus()), 400000);
    ASSERT_TRUE(g.ready());
    ASSERT_TRUE(g.runAndCheck(1));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Threads of this process now (an emulator may add its own).
        auto tasks = [] {
            int n = 0;
            if (DIR* d = opendir("/proc/self/task")) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') ++n;
                closedir(d);
            }
            return n;
        };
        const int before = tasks();
        bool ok = true;
        for (int r = 0; r < 3; ++r) ok = ok && g.runAndCheck(r + 2);
        // An executor of another thread count (a handle of a new count)
        // runs too, and the child starts no workers.
        const int other = std::min(4, vtgraph::availableCpus()) - 1;
        if (other >= 2) {
            SiluGraph h(other, 300000);
            ok = ok && h.ready() && h.runAndCheck(5);
        }
        _exit(!ok ? 1 : tasks() != before ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(g.runAndCheck(9));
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
            vttest::classifierBusinessJson(name, name + ".model", p.md5, p.secret, (long long)p.size, engine, shape);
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
