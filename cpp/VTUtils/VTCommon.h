// Small shared helpers: the status holder and the scoped timer.
#pragma once

#include <atomic>
#include <chrono>

namespace Vantrel {

// Health of an object: 1 when constructed (not ready), 0 when healthy,
// otherwise the failure code. The code is atomic: objects set it under their
// own locks while frames run (lazy model loads), and status queries read it
// from other threads without those locks.
class VTClinic {
public:
    void setStatus(const int& status) { status_.store(status); }
    int statusCode() const { return status_.load(); }
    bool isHealth() const { return statusCode() == 0; }
    bool match(const int& status) const { return statusCode() == status; }

private:
    std::atomic<int> status_{1};
};

// Sets the referenced double to the elapsed milliseconds when it goes out of
// scope (system clock, microsecond resolution).
class VTTimer {
public:
    explicit VTTimer(double& out) : out_(out), start_(std::chrono::system_clock::now()) {}
    ~VTTimer() {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start_);
        out_ = (double)us.count() / 1000.0;
    }
    VTTimer(const VTTimer&) = delete;
    VTTimer& operator=(const VTTimer&) = delete;

private:
    double& out_;
    std::chrono::system_clock::time_point start_;
};

}  // namespace Vantrel
