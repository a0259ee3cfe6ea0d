#include "vtgraph/threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vtgraph {

namespace {

// Pools by thread count. They are never destroyed: executors and OpenCV
// loops of static objects may still run while the process ends.
constexpr int kMaxThreads = 256;
std::atomic<pthreadpool_t> gPools[kMaxThreads + 1];
std::mutex gPoolsMutex;
std::atomic<bool> gTurnHeld{false};
thread_local int tPoolWork = 0;

void nothing(void*, size_t) {}

}  // namespace

int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // More CPUs than a cpu_set_t holds, or no affinity interface.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

pthreadpool_t sharedPool(int threads) {
    const int n = std::min({threads, availableCpus(), kMaxThreads});
    if (n <= 1) return nullptr;
    if (pthreadpool_t p = gPools[n].load(std::memory_order_acquire)) return p;
    std::lock_guard<std::mutex> lock(gPoolsMutex);
    pthreadpool_t p = gPools[n].load(std::memory_order_relaxed);
    if (!p) {
        p = pthreadpool_create((size_t)n);
        gPools[n].store(p, std::memory_order_release);
    }
    return p;
}

PoolTurn::PoolTurn(int threads) {
    if (threads <= 1 || PoolWork::active()) return;
    if (gTurnHeld.exchange(true, std::memory_order_acquire)) return;
    held_ = true;
    pool_ = sharedPool(threads);
}

// pthreadpool's workers spin for a long while (tens of milliseconds) after
// each parallel step before they sleep; an empty step with the yield flag
// sends them to sleep at once.
void PoolTurn::rest() {
    if (used_) pthreadpool_parallelize_1d(pool_, nothing, nullptr, pthreadpool_get_threads_count(pool_),
                                          PTHREADPOOL_FLAG_YIELD_WORKERS);
    used_ = false;
}

PoolTurn::~PoolTurn() {
    rest();
    if (held_) gTurnHeld.store(false, std::memory_order_release);
}

PoolWork::PoolWork() { ++tPoolWork; }
PoolWork::~PoolWork() { --tPoolWork; }
bool PoolWork::active() { return tPoolWork > 0; }

}  // namespace vtgraph
