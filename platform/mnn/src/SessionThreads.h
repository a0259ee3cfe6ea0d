// Thread counts per session. OpenCV runs its parallel loops through one
// process-wide backend; the runtime installs a backend that runs them on the
// process's shared worker pool (vtgraph/threads.h), with the thread count of
// the session whose inference runs on the calling thread, and with the
// default count (the CPUs available, at most 4) for every other caller.
#pragma once

#include <memory>

#include "vtgraph/threads.h"

namespace MNN {
namespace rt {

// A session's thread count: at least 1, at most the CPUs available.
class ThreadArena {
public:
    explicit ThreadArena(int threads);
    int threads() const { return threads_; }

private:
    int threads_;
};

// While alive, OpenCV's parallel loops started on this thread run with
// `arena`'s thread count, as one turn on the shared workers (on this thread
// alone when another invocation holds them).
class ThreadScope {
public:
    explicit ThreadScope(const ThreadArena& arena);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int previousThreads_;
    vtgraph::PoolTurn* previousTurn_;
    vtgraph::PoolTurn turn_;
};

// Installs the backend once; true when it is in place.
bool installParallelBackend();

}  // namespace rt
}  // namespace MNN
