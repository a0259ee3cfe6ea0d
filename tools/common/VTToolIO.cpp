#include "VTToolIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include <android/log.h>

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

namespace vttools {

LogLines::LogLines() { vantrel_android_log_set_sink(&LogLines::sink, this); }

LogLines::~LogLines() { vantrel_android_log_set_sink(nullptr, nullptr); }

void LogLines::sink(int prio, const char* tag, const char* text, void* user) {
    if (prio < ANDROID_LOG_ERROR) return;
    LogLines* self = static_cast<LogLines*>(user);
    const bool library = std::strcmp(tag, "VantrelKit") == 0;
    std::string line = text;
    // The library's lines start with "[E] file:line | ".
    const size_t bar = library ? line.find(" | ") : std::string::npos;
    if (bar != std::string::npos) line.erase(0, bar + 3);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    self->lines_.emplace_back(library, line);
}

std::vector<std::string> LogLines::runtime() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (!l.first) out.push_back(l.second);
    return out;
}

std::vector<std::string> LogLines::library() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.first && std::find(out.begin(), out.end(), l.second) == out.end()) out.push_back(l.second);
    return out;
}

void LogLines::clear() { lines_.clear(); }

}  // namespace vttools
