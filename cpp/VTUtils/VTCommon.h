// Small shared helpers: the status holder and the scoped timer.
#pragma once

#include <chrono>

namespace Vantrel {

// Health of an object: 1 when constructed (not ready), 0 when healthy,
// otherwise the failure code.
class VTClinic {
public:
    void setStatus(const int& status) { status_ = status; }
    int statusCode() const { return status_; }
    bool isHealth() const { return status_ == 0; }
    bool match(const int& status) const { return status_ == status; }

private:
    int status_ = 1;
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
