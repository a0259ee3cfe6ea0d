// Thread counts per session. OpenCV runs its parallel loops through one
// process-wide backend; the runtime installs a backend that runs each loop
// in the task arena of the session whose inference is running on the
// calling thread (so each session uses at most its own thread count), and in
// a default arena for every other caller.
#pragma once

#include <memory>

namespace MNN {
namespace rt {

class ThreadArena {
public:
    explicit ThreadArena(int threads);
    ~ThreadArena();
    ThreadArena(const ThreadArena&) = delete;
    ThreadArena& operator=(const ThreadArena&) = delete;

    int threads() const { return threads_; }
    void* handle() const { return arena_.get(); }

private:
    int threads_;
    std::shared_ptr<void> arena_;
};

// While alive, OpenCV's parallel loops started on this thread run in `arena`.
class ThreadScope {
public:
    explicit ThreadScope(const ThreadArena& arena);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    void* previous_;
};

// Installs the backend once; true when it is in place.
bool installParallelBackend();

}  // namespace rt
}  // namespace MNN
