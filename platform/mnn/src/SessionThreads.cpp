/*
 * Sends OpenCV's parallel loops to TBB arenas sized per session. A ThreadScope puts its arena's
 * pointer in a thread-local slot, and the backend reads that slot when a loop starts or a thread
 * count is asked for; an empty slot means the shared default arena. The ThreadArena must outlive
 * the scope, and scopes on one thread must end in reverse order, since each puts back the pointer
 * it found.
 */
#include "SessionThreads.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "RuntimeLog.h"

namespace MNN {
namespace rt {

namespace {

thread_local tbb::task_arena* tCurrentArena = nullptr;

int hardwareThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : (int)n;
}

class SessionParallelBackend : public cv::parallel::ParallelForAPI {
public:
    SessionParallelBackend() : default_(std::make_shared<tbb::task_arena>(tbb::task_arena::automatic)) {}

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        // Holds a share of the default arena for the whole loop, so a concurrent setNumThreads can
        // swap in another without destroying the one in use.
        std::shared_ptr<tbb::task_arena> keep;
        tbb::task_arena* arena = tCurrentArena;
        if (!arena) {
            keep = std::atomic_load(&default_);
            arena = keep.get();
        }
        // With one task or one thread the body runs directly on the caller, over the whole range
        // from 0 to tasks.
        if (tasks <= 1 || arena->max_concurrency() <= 1) {
            body(0, tasks, data);
            return;
        }
        arena->execute([&] {
            tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                              [&](const tbb::blocked_range<int>& r) { body(r.begin(), r.end(), data); });
        });
    }

    int getThreadNum() const override {
        int i = tbb::this_task_arena::current_thread_index();
        return i < 0 ? 0 : i;
    }

    int getNumThreads() const override {
        if (tCurrentArena) return tCurrentArena->max_concurrency();
        return std::atomic_load(&default_)->max_concurrency();
    }

    // Threads of loops outside sessions: 0 runs them serially, a negative
    // value restores the default.
    int setNumThreads(int n) override {
        // With 8 hardware threads, 0 becomes 1, 3 stays 3 and 20 becomes 8.
        int threads = n < 0 ? (int)tbb::task_arena::automatic : std::max(1, std::min(n, hardwareThreads()));
        std::atomic_store(&default_, std::make_shared<tbb::task_arena>(threads));
        return 0;
    }

    const char* getName() const override { return "vantrel-mnn-sessions"; }

private:
    std::shared_ptr<tbb::task_arena> default_;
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

ThreadArena::ThreadArena(int threads) : threads_(std::max(1, std::min(threads, hardwareThreads()))) {
    // The shared_ptr<void> remembers how to delete a task_arena, which keeps TBB out of the
    // header.
    arena_ = std::make_shared<tbb::task_arena>(threads_);
}

ThreadArena::~ThreadArena() = default;

ThreadScope::ThreadScope(const ThreadArena& arena) : previous_(tCurrentArena) {
    tCurrentArena = static_cast<tbb::task_arena*>(arena.handle());
}

ThreadScope::~ThreadScope() { tCurrentArena = static_cast<tbb::task_arena*>(previous_); }

}  // namespace rt
}  // namespace MNN
