// The process's worker pool (vtgraph/threads.h) against the system's
// libpthreadpool, loaded at run time: runs of back-to-back parallel loops as
// an inference makes them (an element-wise pass over a tensor, then a stretch
// of work on the calling thread alone), alternately on both pools. Counters:
// wall time per loop (ours_us, theirs_us, ratio) and the CPU time of the
// whole process per loop, the workers' spinning included (ours_cpu_us,
// theirs_cpu_us, cpu_ratio).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthreadpool.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vtgraph/threads.h"

namespace {

struct SystemPool {
    decltype(&pthreadpool_create) create = nullptr;
    decltype(&pthreadpool_destroy) destroy = nullptr;
    void (*run)(pthreadpool_t, pthreadpool_task_1d_tile_1d_t, void*, size_t, size_t, uint32_t) = nullptr;
    SystemPool() {
        // Already loaded as XNNPACK's dependency; its own definitions, not
        // the ones this program exports.
        void* lib = dlopen("libpthreadpool.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        create = reinterpret_cast<decltype(create)>(dlsym(lib, "pthreadpool_create"));
        destroy = reinterpret_cast<decltype(destroy)>(dlsym(lib, "pthreadpool_destroy"));
        run = reinterpret_cast<decltype(run)>(dlsym(lib, "pthreadpool_parallelize_1d_tile_1d"));
        if (!create || !destroy || !run) create = nullptr;
    }
};

struct Pass {
    const float* in;
    float* out;
};

void relu(void* ctx, size_t start, size_t n) {
    const Pass* p = static_cast<const Pass*>(ctx);
    for (size_t i = start; i < start + n; ++i) p->out[i] = std::max(p->in[i], 0.0f);
}

double processCpuUs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// `loops` passes over `n` floats, each followed by `serialUs` of work on the
// calling thread; returns wall and CPU microseconds per loop.
template <class Run, class After>
std::pair<double, double> passes(Run run, After after, std::vector<float>& a, std::vector<float>& b, int loops,
                                 double serialUs) {
    const double cpu0 = processCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < loops; ++k) {
        Pass p{k % 2 ? b.data() : a.data(), k % 2 ? a.data() : b.data()};
        run(&p, a.size());
        after();
        if (serialUs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(serialUs);
            float acc = 0;
            while (std::chrono::steady_clock::now() < until) acc += p.out[k % a.size()];
            benchmark::DoNotOptimize(acc);
        }
    }
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    return {wall / loops, (processCpuUs() - cpu0) / loops};
}

// Args: floats per loop, threads, microseconds of serial work after each,
// whether our side is told the length of that work (as an executor tells it
// from its last run: the workers nap through it).
void PoolLoops(benchmark::State& state) {
    static SystemPool sys;
    const size_t n = (size_t)state.range(0);
    const int threads = (int)state.range(1);
    const double serialUs = (double)state.range(2);
    const bool told = state.range(3) != 0;
    if (!sys.create) {
        state.SkipWithError("libpthreadpool.so.0 not loadable");
        return;
    }
    if (vtgraph::availableCpus() < threads) {
        state.SkipWithError("fewer CPUs than threads");
        return;
    }
    pthreadpool_t theirs = sys.create((size_t)threads);
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = (float)((int)(i % 17) - 8);
    const size_t tile = std::max<size_t>(1024, n / ((size_t)threads * 4));
    const int loops = 200;
    double ours = 0, their = 0, oursCpu = 0, theirCpu = 0;
    for (auto _ : state) {
        // Each side as one invocation: a turn on our workers, so that they
        // sleep at its end as after an inference.
        {
            vtgraph::PoolTurn turn(threads);
            turn.used();
            auto r = passes(
                [&](Pass* p, size_t count) {
                    turn.used();
                    pthreadpool_parallelize_1d_tile_1d(turn.pool(), relu, p, count, tile, 0);
                },
                [&] {
                    if (told) turn.rest(serialUs - 30);
                },
                a, b, loops, serialUs);
            ours += r.first;
            oursCpu += r.second;
        }
        // Theirs: the last loop sends its workers to sleep (they would spin on
        // for tens of milliseconds, through our side's run).
        auto r = passes([&](Pass* p, size_t count) { sys.run(theirs, relu, p, count, tile, 0); }, [] {}, a, b,
                        loops - 1, serialUs);
        Pass last{a.data(), b.data()};
        sys.run(theirs, relu, &last, n, tile, PTHREADPOOL_FLAG_YIELD_WORKERS);
        their += r.first;
        theirCpu += r.second;
    }
    sys.destroy(theirs);
    const double it = (double)state.iterations();
    state.counters["ours_us"] = ours / it;
    state.counters["theirs_us"] = their / it;
    state.counters["ratio"] = ours / their;
    state.counters["ours_cpu_us"] = oursCpu / it;
    state.counters["theirs_cpu_us"] = theirCpu / it;
    state.counters["cpu_ratio"] = oursCpu / theirCpu;
}
BENCHMARK(PoolLoops)
    ->ArgNames({"floats", "threads", "serial_us", "told"})
    ->Args({25000, 4, 0, 0})
    ->Args({100000, 4, 0, 0})
    ->Args({400000, 4, 0, 0})
    ->Args({100000, 4, 20, 0})
    ->Args({100000, 4, 100, 0})
    ->Args({100000, 4, 100, 1})
    ->Args({100000, 4, 400, 0})
    ->Args({100000, 4, 400, 1})
    ->Args({100000, 2, 0, 0})
    ->Args({25000, 1, 0, 0})
    ->Args({100000, 1, 0, 0})
    ->Args({400000, 1, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
