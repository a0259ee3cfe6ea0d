// Standard streams of the command-line tools, and the guard around their
// main functions.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vttools {

// The library's image toolkit prints its messages to standard output, as it
// does on the phone. A tool whose standard output carries only JSON claims
// it: the returned stream writes to the original standard output, and the
// descriptor 1 becomes a copy of standard error, so that every later print
// to standard output lands on standard error. Null when the descriptors
// cannot be duplicated.
FILE* claimStdout();

}  // namespace vttools

namespace vttools {

// While it lives, standard output and standard error go to /dev/null: the
// tools call into the library for a verdict and explain it themselves, so the
// library's log lines would only repeat it. Inactive when `active` is false.
class QuietStreams {
public:
    explicit QuietStreams(bool active = true);
    ~QuietStreams();
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    int saved_[2] = {-1, -1};
};

}  // namespace vttools

namespace vttools {

// Runs a tool's body and returns its exit status. Allocation failure and any
// other exception end the tool with one sentence on standard error and
// `failureStatus`, never with a signal.
int guardedMain(const char* tool, int failureStatus, const std::function<int()>& body);

}  // namespace vttools

namespace vttools {

// Collects the error lines logged while it lives: the library's (without
// their "[E] file:line | " prefix) and those of the inference runtimes. One
// at a time: it takes the log's only sink.
class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    // The runtimes' lines (a tag other than the library's), in order.
    std::vector<std::string> runtime() const;
    // The library's own error lines, in order, each once.
    std::vector<std::string> library() const;
    void clear();

private:
    static void sink(int prio, const char* tag, const char* text, void* user);
    std::vector<std::pair<bool, std::string>> lines_;  // (from the library, text)
};

}  // namespace vttools
