// Worker threads of the process: one set of workers, shared by every
// executor of both runtimes and by the MNN runtime's OpenCV loops, the
// pthreadpool interface over them (the one XNNPACK calls), and the turns
// invocations take on them.
#pragma once

#include <pthreadpool.h>

namespace vtgraph {

// CPUs this process may run on now (its affinity mask), at least 1.
int availableCpus();

// The process's pool of `threads` threads, the calling thread included: made
// on first use and kept until the process ends. All pools share one set of
// workers. Counts above availableCpus() are lowered to it; null for one
// thread, or when no worker can be started (or XNNPACK would not call this
// pool: see threads.cpp).
pthreadpool_t sharedPool(int threads);

// One invocation's turn on the workers. At most one turn is held in the
// process at a time: an invocation that finds the workers taken (by a handle
// on another thread, or because it was started inside the holder's own work)
// runs on its calling thread alone and never waits. Between the parallel
// steps of one turn the workers spin for a few tens of microseconds, then
// sleep; when the turn ends they sleep at once.
class PoolTurn {
public:
    // `threads`: the invocation's thread count, the caller included (lowered
    // to the CPUs available now); 1 or less takes no turn.
    explicit PoolTurn(int threads);
    ~PoolTurn();
    PoolTurn(const PoolTurn&) = delete;
    PoolTurn& operator=(const PoolTurn&) = delete;

    // Where the invocation's parallel work runs; null: on the calling thread.
    pthreadpool_t pool() const { return pool_; }
    // Parallel work was handed to pool(): its workers may be spinning and are
    // sent to sleep when the turn ends.
    void used() { used_ = pool_ != nullptr; }
    // Sends spinning workers to sleep now (before a stretch of work on the
    // calling thread): until the next parallel step wakes them, or, given
    // `napUs`, for about that long, after which they spin again awaiting it
    // (when that stretch's length is known).
    void rest(double napUs = 0);

private:
    pthreadpool_t pool_ = nullptr;
    bool held_ = false;
    bool used_ = false;
};

// While alive, the calling thread runs a piece of a parallel loop: loops
// started on it run on it alone instead of asking the pool again. The pool
// marks its own pieces so; code that runs pieces of its own loops may too.
class PoolWork {
public:
    PoolWork();
    ~PoolWork();
    PoolWork(const PoolWork&) = delete;
    PoolWork& operator=(const PoolWork&) = delete;
    static bool active();
};

}  // namespace vtgraph
