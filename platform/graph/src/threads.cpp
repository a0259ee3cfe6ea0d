// The process's worker threads and the pthreadpool interface over them.
//
// XNNPACK takes a `pthreadpool_t` and runs its operators through the
// pthreadpool functions. This file defines those functions (the interface of
// <pthreadpool.h>, as its comments describe it) over one set of workers of
// our own, and the program or library that holds this file exports them, so
// XNNPACK's calls land here rather than in the system's libpthreadpool
// (whose workers spin for tens of milliseconds after every step). A handle is
// a thread count on the shared workers.
//
// A parallel loop (one call) is a grid of tiles. The caller publishes it, wakes
// sleeping workers, and takes chunks of tiles from a shared counter like any
// worker; workers that are slow to wake find the tiles taken and do not hold
// the loop up. When no chunk is left the caller closes the loop to newcomers
// and waits only for the workers that joined it. Between loops a worker spins
// for a few tens of microseconds, then sleeps on a condition variable.
#include "vtgraph/threads.h"

#include <android/log.h>
#include <sched.h>
#include <unistd.h>
#include <xnnpack.h>
#if defined(__linux__)
#include <pthread.h>
#include <sys/prctl.h>
#endif
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE__))
#include <xmmintrin.h>
#define VT_FPU_MXCSR 1
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

// A handle: the loop's thread count, the caller included.
struct pthreadpool {
    size_t threads;
};

namespace vtgraph {

namespace {

thread_local int tPoolWork = 0;
// Calls of the interface made on this thread (the XNNPACK check below).
thread_local unsigned tInterfaceCalls = 0;

constexpr int kMaxThreads = 256;
// About how long a sleeping worker takes to run again once woken.
constexpr std::chrono::microseconds kWakeLead{30};

using Clock = std::chrono::steady_clock;

// How long an idle worker, or a caller waiting for the workers it let in,
// spins before it sleeps.
Clock::duration spinTime() {
    static const Clock::duration d = [] {
        const char* v = std::getenv("VANTREL_POOL_SPIN_US");
        const long us = v ? std::strtol(v, nullptr, 10) : 50;
        return Clock::duration(std::chrono::microseconds(std::max(0L, std::min(us, 1000000L))));
    }();
    return d;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    asm volatile("yield" ::: "memory");
#endif
}

// Between a thread's store to one flag and its load of another, where two
// threads each store their own and read the other's (the wake-ups and the
// joins below): neither load may be taken before the store. seq_cst accesses
// promise that, but emulators translating ARMv8's STLR/LDAR onto x86
// (qemu-user) let the store pass the load, and the hand-off then loses a
// wake-up or lets a worker into a closed loop; a full fence holds everywhere.
// The thread sanitizer takes no fences (GCC warns) and reasons on the seq_cst
// accesses themselves, so its builds go without.
#if defined(__SANITIZE_THREAD__)
#define VT_POOL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_POOL_TSAN 1
#endif
#endif
#ifdef VT_POOL_TSAN
inline void storeLoadFence() {}
#else
inline void storeLoadFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

// PTHREADPOOL_FLAG_DISABLE_DENORMALS: denormal inputs and results read as
// zero on this thread while alive (flush-to-zero where the CPU has it), the
// control register restored after.
class NoDenormals {
public:
    explicit NoDenormals(uint32_t flags) : on_((flags & PTHREADPOOL_FLAG_DISABLE_DENORMALS) != 0) {
        if (!on_) return;
#if defined(VT_FPU_MXCSR)
        saved_ = _mm_getcsr();
        _mm_setcsr((unsigned)saved_ | 0x8040u);  // FTZ | DAZ
#elif defined(__aarch64__)
        uint64_t fpcr;
        asm volatile("mrs %0, fpcr" : "=r"(fpcr));
        saved_ = fpcr;
        asm volatile("msr fpcr, %0" ::"r"(fpcr | (uint64_t(1) << 24)));  // FZ
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr;
        asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
        saved_ = fpscr;
        asm volatile("vmsr fpscr, %0" ::"r"(fpscr | (uint32_t(1) << 24)));  // FZ
#endif
    }
    ~NoDenormals() {
        if (!on_) return;
#if defined(VT_FPU_MXCSR)
        _mm_setcsr((unsigned)saved_);
#elif defined(__aarch64__)
        asm volatile("msr fpcr, %0" ::"r"((uint64_t)saved_));
#elif defined(__arm__) && defined(__ARM_FP)
        asm volatile("vmsr fpscr, %0" ::"r"((uint32_t)saved_));
#endif
    }
    NoDenormals(const NoDenormals&) = delete;
    NoDenormals& operator=(const NoDenormals&) = delete;

private:
    bool on_;
    uint64_t saved_ = 0;
};

// One parallel loop: a grid of up to six dimensions, each cut in tiles
// (tile 1 where the task takes single indices), visited in row-major order.
struct Loop {
    using AnyTask = void (*)();
    // Calls the task for the tile at `at` (its first index in each
    // dimension) of `size` (its extent in each).
    void (*call)(const Loop&, const size_t* at, const size_t* size) = nullptr;
    AnyTask task = nullptr;
    void* context = nullptr;
    uint32_t uarch = 0;
    uint32_t flags = 0;
    int dims = 0;
    size_t range[6] = {};
    size_t tile[6] = {};
    size_t tiles[6] = {};
    size_t total = 0;

    template <class F>
    F as() const {
        return reinterpret_cast<F>(task);
    }
};

// Tiles [first, first + n) of the grid, on the calling thread.
void runTiles(const Loop& l, size_t first, size_t n) {
    size_t idx[6], at[6], size[6];
    size_t rest = first;
    for (int d = l.dims - 1; d >= 0; --d) {
        idx[d] = rest % l.tiles[d];
        rest /= l.tiles[d];
    }
    for (int d = 0; d < l.dims; ++d) {
        at[d] = idx[d] * l.tile[d];
        size[d] = std::min(l.tile[d], l.range[d] - at[d]);
    }
    for (size_t k = 0; k < n; ++k) {
        l.call(l, at, size);
        for (int d = l.dims - 1; d >= 0; --d) {
            if (++idx[d] < l.tiles[d]) {
                at[d] = idx[d] * l.tile[d];
                size[d] = std::min(l.tile[d], l.range[d] - at[d]);
                break;
            }
            idx[d] = 0;
            at[d] = 0;
            size[d] = std::min(l.tile[d], l.range[d]);
        }
    }
}

// The shared workers. Made once and never destroyed: static objects may
// still run loops while the process ends, and sleeping workers hold its
// mutex and condition variables.
class Workers {
public:
    static Workers& get() {
        static Workers* w = new Workers;
        return *w;
    }

    // Starts workers until there are `n` (fewer if the system refuses);
    // returns how many there are.
    int ensure(int n) {
        std::lock_guard<std::mutex> lock(startMutex_);
        int have = started_.load(std::memory_order_relaxed);
        if (forked_) return have;
        for (; have < std::min(n, kMaxThreads - 1); ++have) {
            try {
                std::thread(&Workers::work, this, have + 1).detach();
            } catch (...) {
                break;
            }
            started_.store(have + 1, std::memory_order_release);
        }
        return have;
    }

    // One caller at a time; another finds the workers busy and runs alone.
    bool tryAcquire() { return !busy_.exchange(true, std::memory_order_acquire); }
    void release() { busy_.store(false, std::memory_order_release); }

    // Runs `loop` on the caller and workers 1 .. width - 1 (the caller holds
    // tryAcquire()).
    void run(const Loop& loop, int width) {
        width = std::min(width, started_.load(std::memory_order_acquire) + 1);
        loop_ = loop;
        // Thread k (the caller 0, worker k) starts on the k-th of `width`
        // equal runs of tiles, so that loops over the same tensor give each
        // thread the part it wrote before (still in its cache); a thread
        // whose run is done takes chunks from the others' (a worker that is
        // late or not running at all holds nobody up).
        width_ = width;
        chunk_ = std::max<size_t>(1, loop.total / ((size_t)width * 4));
        for (int k = 0; k < width; ++k) {
            runs_[k].next.store(loop.total * k / width, std::memory_order_relaxed);
            runs_[k].end = loop.total * (k + 1) / width;
        }
        const uint32_t gen = genOf(state_.load(std::memory_order_relaxed)) + 1;
        state_.store(((uint64_t)gen << 32) | kOpen | (uint64_t)(width - 1), std::memory_order_seq_cst);
        storeLoadFence();
        wakeSeats(width);
        {
            PoolWork piece;
            NoDenormals fpu(loop.flags);
            share(0);
        }
        // No tile left: nobody joins now; wait for the workers inside.
        state_.store(((uint64_t)gen << 32) | (uint64_t)(width - 1), std::memory_order_seq_cst);
        storeLoadFence();
        for (int k = 1; k < width; ++k) awaitSeat(k, gen);
        if (loop.flags & PTHREADPOOL_FLAG_YIELD_WORKERS) rest(Clock::duration::zero());
    }

    // Workers that spin after the last loop sleep now: until woken by the
    // next loop (`nap` zero), or for `nap`, after which they spin again
    // awaiting a loop (one published before that does not wake them unless
    // the nap has long to run).
    void rest(Clock::duration nap) {
        napUntil_.store(nap.count() > 0 ? (Clock::now() + nap).time_since_epoch().count() : 0, std::memory_order_relaxed);
        restGen_.store(genOf(state_.load(std::memory_order_relaxed)), std::memory_order_seq_cst);
    }

private:
    // state_: generation of the current loop (high 32 bits), whether it is
    // open to workers, the highest worker number that may join it (the
    // loop's width less the caller).
    static constexpr uint64_t kOpen = uint64_t(1) << 31;
    static constexpr uint64_t kLastMask = 0x7fffffff;
    static uint32_t genOf(uint64_t s) { return (uint32_t)(s >> 32); }
    static uint64_t lastOf(uint64_t s) { return s & kLastMask; }

    // A child made by fork() has none of the workers and starts none: its
    // loops run on its calling thread (none started counts as none there,
    // and a handle of a new count is not made), and the mutexes
    // are taken around fork() so that the child never finds one held by a
    // thread it does not have.
    Workers() {
#if defined(__linux__)
        pthread_atfork([] { get().lockForFork(); }, [] { get().unlockAfterFork(false); },
                       [] { get().unlockAfterFork(true); });
#endif
    }
    void lockForFork() {
        startMutex_.lock();
        mutex_.lock();
    }
    void unlockAfterFork(bool child) {
        if (child) {
            forked_ = true;
            started_.store(0, std::memory_order_relaxed);
            for (Seat& seat : seats_) {
                seat.in.store(0, std::memory_order_relaxed);
                seat.out.store(0, std::memory_order_relaxed);
                seat.asleep.store(kAwake, std::memory_order_relaxed);
            }
            callerWaits_.store(false, std::memory_order_relaxed);
        }
        mutex_.unlock();
        startMutex_.unlock();
    }

    // Thread `me`: its own run of tiles, then what is left of the others'.
    void share(int me) {
        const size_t chunk = chunk_;
        const int width = width_;
        for (int k = 0; k < width; ++k) {
            Run& run = runs_[(me + k) % width];
            if (k > 0 && run.next.load(std::memory_order_relaxed) >= run.end) continue;
            for (;;) {
                const size_t first = run.next.fetch_add(chunk, std::memory_order_relaxed);
                if (first >= run.end) break;
                runTiles(loop_, first, std::min(chunk, run.end - first));
            }
        }
    }

    // The caller, after closing loop `gen`: returns once worker k is out of
    // it (at once if it did not come in). Spins a while, then sleeps until
    // the worker wakes it.
    void awaitSeat(int k, uint32_t gen) {
        Seat& seat = seats_[k];
        auto inside = [&] {
            return seat.in.load(std::memory_order_seq_cst) == gen && seat.out.load(std::memory_order_seq_cst) != gen;
        };
        if (!inside()) return;
        const Clock::time_point until = Clock::now() + spinTime();
        for (unsigned n = 1; inside(); ++n) {
            cpuRelax();
            if ((n & 63) == 0 && Clock::now() >= until) {
                std::unique_lock<std::mutex> lock(mutex_);
                callerWaits_.store(true, std::memory_order_seq_cst);
                storeLoadFence();
                while (inside()) done_.wait(lock);
                callerWaits_.store(false, std::memory_order_relaxed);
                break;
            }
        }
    }

    // Worker `id` (1, 2, ...): waits for a loop newer than the last it saw;
    // if it is open and as wide as its number, says so on its seat, looks
    // again that the loop is still open (the caller closes it before it
    // reads the seats), takes tiles until none is left, says it is out.
    void work(int id) {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "vantrel-worker");
        // Naps end when told, not up to the default 50 us later.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
        Seat& seat = seats_[id];
        uint32_t seen = genOf(state_.load(std::memory_order_acquire));
        for (;;) {
            uint64_t s = awaitLoop(id, seen);
            seen = genOf(s);
            if (!(s & kOpen)) continue;
            seat.in.store(seen, std::memory_order_seq_cst);
            storeLoadFence();
            s = state_.load(std::memory_order_seq_cst);
            const bool open = genOf(s) == seen && (s & kOpen);
            uint32_t flags = 0;
            if (open) {
                flags = loop_.flags;
                PoolWork piece;
                NoDenormals fpu(flags);
                share(id);
            }
            seat.out.store(seen, std::memory_order_seq_cst);
            storeLoadFence();
            if (callerWaits_.load(std::memory_order_seq_cst)) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
            if (flags & PTHREADPOOL_FLAG_YIELD_WORKERS) restGen_.store(seen, std::memory_order_relaxed);
        }
    }

    // Wakes workers 1 .. width - 1 that sleep (all sleepers: they share one
    // condition variable), unless each is napping and its nap ends within
    // about a wake-up's delay.
    void wakeSeats(int width) {
        int asleep = 0;
        bool wake = false;
        for (int k = 1; k < width; ++k) {
            const int a = seats_[k].asleep.load(std::memory_order_seq_cst);
            if (a == kAwake) continue;
            ++asleep;
            if (a == kSleeping) wake = true;
        }
        if (asleep > 0 && !wake) {
            const int64_t until = napUntil_.load(std::memory_order_relaxed);
            wake = until == 0 || until - Clock::now().time_since_epoch().count() > Clock::duration(kWakeLead).count();
        }
        if (wake) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            wake_.notify_all();
        }
    }

    // The state of the first loop after `seen` that worker `id` may join:
    // spins for spinTime() unless told to rest, then sleeps (naps first when
    // told to).
    uint64_t awaitLoop(int id, uint32_t seen) {
        Seat& seat = seats_[id];
        auto mine = [&](uint64_t s) { return genOf(s) != seen && (uint64_t)id <= lastOf(s); };
        Clock::time_point until = Clock::now() + spinTime();
        bool napped = false;
        for (;;) {
            for (unsigned k = 1;; ++k) {
                const uint64_t s = state_.load(std::memory_order_acquire);
                if (mine(s)) return s;
                if (!napped && restGen_.load(std::memory_order_relaxed) == seen) break;
                cpuRelax();
                if ((k & 31) == 0 && Clock::now() >= until) break;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            const int64_t nap = napped ? 0 : napUntil_.load(std::memory_order_relaxed);
            const bool resting = !napped && restGen_.load(std::memory_order_relaxed) == seen;
            seat.asleep.store(resting && nap ? kNapping : kSleeping, std::memory_order_seq_cst);
            storeLoadFence();
            uint64_t s;
            if (resting && nap) {
                const Clock::time_point end{Clock::duration(nap)};
                while (!mine(s = state_.load(std::memory_order_seq_cst)))
                    if (wake_.wait_until(lock, end) == std::cv_status::timeout) break;
            } else {
                while (!mine(s = state_.load(std::memory_order_seq_cst))) wake_.wait(lock);
            }
            seat.asleep.store(kAwake, std::memory_order_relaxed);
            if (mine(s)) return s;
            // The nap is over: spin again for the next loop, then sleep.
            napped = true;
            until = Clock::now() + spinTime();
        }
    }

    // A worker's seat: the last loop it came into and the last it left,
    // whether it sleeps.
    static constexpr int kAwake = 0, kNapping = 1, kSleeping = 2;
    struct alignas(64) Seat {
        std::atomic<uint32_t> in{0};
        std::atomic<uint32_t> out{0};
        std::atomic<int> asleep{kAwake};
    };
    // A thread's run of tiles.
    struct alignas(64) Run {
        std::atomic<size_t> next{0};
        size_t end = 0;
    };

    alignas(64) std::atomic<uint64_t> state_{0};
    std::atomic<uint32_t> restGen_{0};
    std::atomic<int64_t> napUntil_{0};
    std::atomic<bool> callerWaits_{false};
    std::atomic<bool> busy_{false};
    std::atomic<int> started_{0};
    // The current loop: written by the caller only while no worker is in
    // one, read by the workers that came in.
    alignas(64) Loop loop_;
    int width_ = 1;
    size_t chunk_ = 1;
    Run runs_[kMaxThreads];
    Seat seats_[kMaxThreads];
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::mutex startMutex_;
    bool forked_ = false;  // in a child made by fork(): no workers are started
};

// Runs a loop given through the interface.
void parallelize(pthreadpool_t pool, Loop& l) {
    ++tInterfaceCalls;
    l.total = 1;
    for (int d = 0; d < l.dims; ++d) {
        if (l.range[d] == 0) return;
        if (l.tile[d] == 0) l.tile[d] = 1;
        l.tiles[d] = (l.range[d] - 1) / l.tile[d] + 1;
        l.total *= l.tiles[d];
    }
    const int width = pool ? (int)pool->threads : 1;
    if (width > 1 && l.total > 1 && !PoolWork::active()) {
        Workers& w = Workers::get();
        if (w.tryAcquire()) {
            w.run(l, width);
            w.release();
            return;
        }
    }
    NoDenormals fpu(l.flags);
    runTiles(l, 0, l.total);
}

pthreadpool_t makeHandle(size_t threads) {
    if (threads == 0) threads = (size_t)availableCpus();
    threads = std::min<size_t>(threads, kMaxThreads);
    if (threads > 1 && Workers::get().ensure((int)threads - 1) < 1) return nullptr;
    return new (std::nothrow) pthreadpool{threads};
}

// XNNPACK resolves the pthreadpool functions once, when it is loaded; where
// this file's copies were not exported ahead of the system library's, it
// would hand our handles to that library. A clamp run with no pool calls the
// interface on this thread without touching a handle: see which copy it
// reached.
bool xnnCallsThisPool() {
    if (xnn_initialize(nullptr) != xnn_status_success) return true;  // no XNNPACK operator will run
    xnn_operator_t op = nullptr;
    if (xnn_create_clamp_nc_f32(1, 1, 1, -1.0f, 1.0f, 0, &op) != xnn_status_success) return false;
    float in[4] = {0.5f, -2.0f, 2.0f, 0.0f}, out[4] = {};
    const unsigned before = tInterfaceCalls;
    const bool ran = xnn_setup_clamp_nc_f32(op, 4, in, out, nullptr) == xnn_status_success &&
                     xnn_run_operator(op, nullptr) == xnn_status_success;
    xnn_delete_operator(op);
    return ran && tInterfaceCalls != before;
}

std::atomic<pthreadpool_t> gPools[kMaxThreads + 1];
std::mutex gPoolsMutex;
std::atomic<bool> gTurnHeld{false};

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
    static const bool usable = [] {
        const bool ok = xnnCallsThisPool();
        if (!ok)
            __android_log_print(ANDROID_LOG_ERROR, "vtgraph",
                                "worker threads unavailable: XNNPACK does not call this library's thread pool; "
                                "every inference runs on its calling thread");
        return ok;
    }();
    if (!usable) return nullptr;
    pthreadpool_t p = gPools[n].load(std::memory_order_relaxed);
    if (!p) {
        p = makeHandle((size_t)n);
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

void PoolTurn::rest(double napUs) {
    if (used_)
        Workers::get().rest(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(
            std::max(0.0, std::min(napUs, 1e6)))));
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

// ---------------------------------------------------------------------------
// The pthreadpool interface. Exported with default visibility whatever the
// build's default, so that the dynamic linker binds XNNPACK's calls here.

#define VT_POOL_API extern "C" __attribute__((visibility("default")))

using vtgraph::Loop;

namespace {

// Fills a loop of `dims` dimensions from ranges and tiles (0: untiled).
Loop makeLoop(void (*call)(const Loop&, const size_t*, const size_t*), Loop::AnyTask task, void* context,
              uint32_t flags, std::initializer_list<size_t> ranges, std::initializer_list<size_t> tiles) {
    Loop l;
    l.call = call;
    l.task = task;
    l.context = context;
    l.flags = flags;
    l.dims = (int)ranges.size();
    int d = 0;
    for (size_t r : ranges) l.range[d++] = r;
    d = 0;
    for (size_t t : tiles) l.tile[d++] = t;
    return l;
}

template <class F>
Loop::AnyTask anyTask(F f) {
    return reinterpret_cast<Loop::AnyTask>(f);
}

}  // namespace

VT_POOL_API pthreadpool_t pthreadpool_create(size_t threads_count) { return vtgraph::makeHandle(threads_count); }

VT_POOL_API size_t pthreadpool_get_threads_count(pthreadpool_t threadpool) {
    return threadpool ? threadpool->threads : 1;
}

VT_POOL_API void pthreadpool_destroy(pthreadpool_t threadpool) { delete threadpool; }

VT_POOL_API void pthreadpool_parallelize_1d(pthreadpool_t pool, pthreadpool_task_1d_t fn, void* ctx, size_t range,
                                            uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) { L.as<pthreadpool_task_1d_t>()(L.context, a[0]); },
        anyTask(fn), ctx, flags, {range}, {1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_1d_with_uarch(pthreadpool_t pool, pthreadpool_task_1d_with_id_t fn, void* ctx,
                                                       uint32_t default_uarch, uint32_t, size_t range, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) {
            L.as<pthreadpool_task_1d_with_id_t>()(L.context, L.uarch, a[0]);
        },
        anyTask(fn), ctx, flags, {range}, {1});
    l.uarch = default_uarch;
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_1d_tile_1d(pthreadpool_t pool, pthreadpool_task_1d_tile_1d_t fn, void* ctx,
                                                    size_t range, size_t tile, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_1d_tile_1d_t>()(L.context, a[0], s[0]);
        },
        anyTask(fn), ctx, flags, {range}, {tile});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_2d(pthreadpool_t pool, pthreadpool_task_2d_t fn, void* ctx, size_t range_i,
                                            size_t range_j, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) { L.as<pthreadpool_task_2d_t>()(L.context, a[0], a[1]); },
        anyTask(fn), ctx, flags, {range_i, range_j}, {1, 1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_2d_tile_1d(pthreadpool_t pool, pthreadpool_task_2d_tile_1d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t tile_j, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_2d_tile_1d_t>()(L.context, a[0], a[1], s[1]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j}, {1, tile_j});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_2d_tile_2d(pthreadpool_t pool, pthreadpool_task_2d_tile_2d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t tile_i, size_t tile_j,
                                                    uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_2d_tile_2d_t>()(L.context, a[0], a[1], s[0], s[1]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j}, {tile_i, tile_j});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_2d_tile_2d_with_uarch(pthreadpool_t pool,
                                                               pthreadpool_task_2d_tile_2d_with_id_t fn, void* ctx,
                                                               uint32_t default_uarch, uint32_t, size_t range_i,
                                                               size_t range_j, size_t tile_i, size_t tile_j,
                                                               uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_2d_tile_2d_with_id_t>()(L.context, L.uarch, a[0], a[1], s[0], s[1]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j}, {tile_i, tile_j});
    l.uarch = default_uarch;
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_3d(pthreadpool_t pool, pthreadpool_task_3d_t fn, void* ctx, size_t range_i,
                                            size_t range_j, size_t range_k, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) {
            L.as<pthreadpool_task_3d_t>()(L.context, a[0], a[1], a[2]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k}, {1, 1, 1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_3d_tile_1d(pthreadpool_t pool, pthreadpool_task_3d_tile_1d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t tile_k,
                                                    uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_3d_tile_1d_t>()(L.context, a[0], a[1], a[2], s[2]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k}, {1, 1, tile_k});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_3d_tile_2d(pthreadpool_t pool, pthreadpool_task_3d_tile_2d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t tile_j,
                                                    size_t tile_k, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_3d_tile_2d_t>()(L.context, a[0], a[1], a[2], s[1], s[2]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k}, {1, tile_j, tile_k});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_3d_tile_2d_with_uarch(pthreadpool_t pool,
                                                               pthreadpool_task_3d_tile_2d_with_id_t fn, void* ctx,
                                                               uint32_t default_uarch, uint32_t, size_t range_i,
                                                               size_t range_j, size_t range_k, size_t tile_j,
                                                               size_t tile_k, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_3d_tile_2d_with_id_t>()(L.context, L.uarch, a[0], a[1], a[2], s[1], s[2]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k}, {1, tile_j, tile_k});
    l.uarch = default_uarch;
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_4d(pthreadpool_t pool, pthreadpool_task_4d_t fn, void* ctx, size_t range_i,
                                            size_t range_j, size_t range_k, size_t range_l, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) {
            L.as<pthreadpool_task_4d_t>()(L.context, a[0], a[1], a[2], a[3]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l}, {1, 1, 1, 1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_4d_tile_1d(pthreadpool_t pool, pthreadpool_task_4d_tile_1d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t tile_l, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_4d_tile_1d_t>()(L.context, a[0], a[1], a[2], a[3], s[3]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l}, {1, 1, 1, tile_l});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_4d_tile_2d(pthreadpool_t pool, pthreadpool_task_4d_tile_2d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t tile_k, size_t tile_l, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_4d_tile_2d_t>()(L.context, a[0], a[1], a[2], a[3], s[2], s[3]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l}, {1, 1, tile_k, tile_l});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_4d_tile_2d_with_uarch(pthreadpool_t pool,
                                                               pthreadpool_task_4d_tile_2d_with_id_t fn, void* ctx,
                                                               uint32_t default_uarch, uint32_t, size_t range_i,
                                                               size_t range_j, size_t range_k, size_t range_l,
                                                               size_t tile_k, size_t tile_l, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_4d_tile_2d_with_id_t>()(L.context, L.uarch, a[0], a[1], a[2], a[3], s[2], s[3]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l}, {1, 1, tile_k, tile_l});
    l.uarch = default_uarch;
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_5d(pthreadpool_t pool, pthreadpool_task_5d_t fn, void* ctx, size_t range_i,
                                            size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                            uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) {
            L.as<pthreadpool_task_5d_t>()(L.context, a[0], a[1], a[2], a[3], a[4]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, 1, 1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_5d_tile_1d(pthreadpool_t pool, pthreadpool_task_5d_tile_1d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t range_m, size_t tile_m, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_5d_tile_1d_t>()(L.context, a[0], a[1], a[2], a[3], a[4], s[4]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, 1, tile_m});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_5d_tile_2d(pthreadpool_t pool, pthreadpool_task_5d_tile_2d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t range_m, size_t tile_l, size_t tile_m, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_5d_tile_2d_t>()(L.context, a[0], a[1], a[2], a[3], a[4], s[3], s[4]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m}, {1, 1, 1, tile_l, tile_m});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_6d(pthreadpool_t pool, pthreadpool_task_6d_t fn, void* ctx, size_t range_i,
                                            size_t range_j, size_t range_k, size_t range_l, size_t range_m,
                                            size_t range_n, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t*) {
            L.as<pthreadpool_task_6d_t>()(L.context, a[0], a[1], a[2], a[3], a[4], a[5]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, 1, 1});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_6d_tile_1d(pthreadpool_t pool, pthreadpool_task_6d_tile_1d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t range_m, size_t range_n, size_t tile_n, uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_6d_tile_1d_t>()(L.context, a[0], a[1], a[2], a[3], a[4], a[5], s[5]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, 1, tile_n});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_parallelize_6d_tile_2d(pthreadpool_t pool, pthreadpool_task_6d_tile_2d_t fn, void* ctx,
                                                    size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                                    size_t range_m, size_t range_n, size_t tile_m, size_t tile_n,
                                                    uint32_t flags) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_task_6d_tile_2d_t>()(L.context, a[0], a[1], a[2], a[3], a[4], a[5], s[4], s[5]);
        },
        anyTask(fn), ctx, flags, {range_i, range_j, range_k, range_l, range_m, range_n}, {1, 1, 1, 1, tile_m, tile_n});
    vtgraph::parallelize(pool, l);
}

// The older entry points the header still declares: no library in the process
// is known to call them, but one that did must not hand a handle of ours to
// the system's libpthreadpool.
VT_POOL_API void pthreadpool_compute_1d(pthreadpool_t pool, pthreadpool_function_1d_t fn, void* ctx, size_t range) {
    pthreadpool_parallelize_1d(pool, fn, ctx, range, 0);
}

VT_POOL_API void pthreadpool_compute_1d_tiled(pthreadpool_t pool, pthreadpool_function_1d_tiled_t fn, void* ctx,
                                              size_t range, size_t tile) {
    pthreadpool_parallelize_1d_tile_1d(pool, fn, ctx, range, tile, 0);
}

VT_POOL_API void pthreadpool_compute_2d(pthreadpool_t pool, pthreadpool_function_2d_t fn, void* ctx, size_t range_i,
                                        size_t range_j) {
    pthreadpool_parallelize_2d(pool, fn, ctx, range_i, range_j, 0);
}

VT_POOL_API void pthreadpool_compute_2d_tiled(pthreadpool_t pool, pthreadpool_function_2d_tiled_t fn, void* ctx,
                                              size_t range_i, size_t range_j, size_t tile_i, size_t tile_j) {
    pthreadpool_parallelize_2d_tile_2d(pool, fn, ctx, range_i, range_j, tile_i, tile_j, 0);
}

VT_POOL_API void pthreadpool_compute_3d_tiled(pthreadpool_t pool, pthreadpool_function_3d_tiled_t fn, void* ctx,
                                              size_t range_i, size_t range_j, size_t range_k, size_t tile_i,
                                              size_t tile_j, size_t tile_k) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_function_3d_tiled_t>()(L.context, a[0], a[1], a[2], s[0], s[1], s[2]);
        },
        anyTask(fn), ctx, 0, {range_i, range_j, range_k}, {tile_i, tile_j, tile_k});
    vtgraph::parallelize(pool, l);
}

VT_POOL_API void pthreadpool_compute_4d_tiled(pthreadpool_t pool, pthreadpool_function_4d_tiled_t fn, void* ctx,
                                              size_t range_i, size_t range_j, size_t range_k, size_t range_l,
                                              size_t tile_i, size_t tile_j, size_t tile_k, size_t tile_l) {
    Loop l = makeLoop(
        [](const Loop& L, const size_t* a, const size_t* s) {
            L.as<pthreadpool_function_4d_tiled_t>()(L.context, a[0], a[1], a[2], a[3], s[0], s[1], s[2], s[3]);
        },
        anyTask(fn), ctx, 0, {range_i, range_j, range_k, range_l}, {tile_i, tile_j, tile_k, tile_l});
    vtgraph::parallelize(pool, l);
}
