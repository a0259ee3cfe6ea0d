#include "VTToolIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <new>

namespace vttools {

FILE* claimStdout() {
    std::fflush(stdout);
    int json = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (json < 0) return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(json);
        return nullptr;
    }
    FILE* out = fdopen(json, "w");
    if (!out) close(json);
    // Messages printed to standard output now go out line by line, in step
    // with the log lines on standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return out;
}

}  // namespace vttools

namespace vttools {

QuietStreams::QuietStreams(bool active) {
    if (!active) return;
    std::fflush(stdout);
    std::fflush(stderr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 1; fd <= 2; ++fd) {
        saved_[fd - 1] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (saved_[fd - 1] >= 0) dup2(null, fd);
    }
    close(null);
}

QuietStreams::~QuietStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        if (saved_[fd - 1] < 0) continue;
        dup2(saved_[fd - 1], fd);
        close(saved_[fd - 1]);
    }
}

}  // namespace vttools

namespace vttools {

int guardedMain(const char* tool, int failureStatus, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory: stopped\n", tool);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: stopped by an unexpected failure: %s\n", tool, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: stopped by an unexpected failure\n", tool);
    }
    return failureStatus;
}

}  // namespace vttools
