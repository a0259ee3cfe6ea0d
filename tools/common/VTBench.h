// Latency summaries and progress display of the command-line runner.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace vttools {

struct LatencySummary {
    size_t runs = 0;
    double min = 0, median = 0, p90 = 0, max = 0, mean = 0;  // milliseconds
    double fps = 0;                                          // runs per second of summed latency
};

// Nearest-rank percentiles of the samples (milliseconds).
LatencySummary summarize(std::vector<double> samples);

// Peak resident memory of this process in KiB (0 when unknown).
long peakResidentKiB();

// A progress bar on a terminal. Mode: "auto" shows it once a run has lasted
// a second on a terminal; "on" always; "off" never.
class ProgressBar {
public:
    enum class Mode { Auto, On, Off };
    ProgressBar(FILE* to, size_t total, Mode mode, bool terminal);
    // Whether a bar is drawn after `seconds` of a run with this mode.
    static bool wanted(Mode mode, bool terminal, double seconds);
    void update(size_t done);
    // Erases the bar (a terminal) or ends its line.
    void finish();

private:
    FILE* to_;
    size_t total_;
    Mode mode_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace vttools
