#include "SessionThreads.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "RuntimeLog.h"

namespace MNN {
namespace rt {

namespace {

// The session running on this thread: its thread count (0: none) and its
// turn on the workers.
thread_local int tSessionThreads = 0;
thread_local vtgraph::PoolTurn* tSessionTurn = nullptr;

// OpenCV numbers the threads of a loop from 0: each thread takes the next
// number the first time it runs a piece of a loop.
std::atomic<uint64_t> gLoopSerial{0};
thread_local uint64_t tLoopSerial = 0;
thread_local int tLoopThread = 0;

struct Loop {
    cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t body;
    void* data;
    uint64_t serial;
    std::atomic<int> threads{0};
};

void runPiece(void* ctx, size_t start, size_t count) {
    auto* loop = static_cast<Loop*>(ctx);
    if (tLoopSerial != loop->serial) {
        tLoopSerial = loop->serial;
        tLoopThread = loop->threads.fetch_add(1, std::memory_order_relaxed);
    }
    vtgraph::PoolWork work;
    loop->body((int)start, (int)(start + count), loop->data);
}

int defaultThreads() { return std::min(vtgraph::availableCpus(), 4); }

class SessionParallelBackend : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        if (tasks <= 1 || vtgraph::PoolWork::active()) {
            body(0, tasks, data);
            return;
        }
        if (tSessionThreads > 0) {
            run(tSessionTurn, tasks, body, data);
            return;
        }
        const int n = outside_.load();
        vtgraph::PoolTurn turn(n < 0 ? defaultThreads() : n);
        run(&turn, tasks, body, data);
    }

    int getThreadNum() const override { return vtgraph::PoolWork::active() ? tLoopThread : 0; }

    int getNumThreads() const override {
        if (tSessionThreads > 0) return tSessionThreads;
        const int n = outside_.load();
        return n < 0 ? defaultThreads() : std::max(1, std::min(n, vtgraph::availableCpus()));
    }

    // Threads of loops outside sessions: 0 runs them serially, a negative
    // value restores the default.
    int setNumThreads(int n) override {
        outside_.store(n < 0 ? -1 : std::max(1, n));
        return 0;
    }

    const char* getName() const override { return "vantrel-mnn-sessions"; }

private:
    static void run(vtgraph::PoolTurn* turn, int tasks, FN_parallel_for_body_cb_t body, void* data) {
        pthreadpool_t pool = turn ? turn->pool() : nullptr;
        if (!pool) {
            body(0, tasks, data);
            return;
        }
        turn->used();
        Loop loop;
        loop.body = body;
        loop.data = data;
        loop.serial = gLoopSerial.fetch_add(1, std::memory_order_relaxed) + 1;
        // A few pieces per thread keep the load balanced.
        const size_t threads = pthreadpool_get_threads_count(pool);
        const size_t piece = std::max<size_t>(1, (size_t)tasks / (threads * 4));
        pthreadpool_parallelize_1d_tile_1d(pool, runPiece, &loop, (size_t)tasks, piece, 0);
    }

    std::atomic<int> outside_{-1};
};

bool gInstalled = false;

// Installed while the library loads, before other threads use OpenCV.
struct InstallAtLoad {
    InstallAtLoad() { installParallelBackend(); }
} gInstallAtLoad;

}  // namespace

bool installParallelBackend() {
    static std::once_flag once;
    // Exceptions are caught inside the lambda, so call_once counts a failed attempt as done and
    // later calls return false without trying again.
    std::call_once(once, [] {
        try {
            cv::parallel::setParallelForBackend(std::make_shared<SessionParallelBackend>(), false);
            gInstalled = true;
        } catch (...) {
            logError("session thread counts unavailable: OpenCV parallel backend could not be replaced");
        }
    });
    return gInstalled;
}

ThreadArena::ThreadArena(int threads) : threads_(std::max(1, std::min(threads, vtgraph::availableCpus()))) {}

ThreadScope::ThreadScope(const ThreadArena& arena)
    : previousThreads_(tSessionThreads), previousTurn_(tSessionTurn), turn_(arena.threads()) {
    tSessionThreads = arena.threads();
    tSessionTurn = &turn_;
}

ThreadScope::~ThreadScope() {
    tSessionThreads = previousThreads_;
    tSessionTurn = previousTurn_;
}

}  // namespace rt
}  // namespace MNN
