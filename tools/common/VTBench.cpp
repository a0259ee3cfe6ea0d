/*
 * Condenses latency samples into a summary, reads the peak memory of the process and draws a
 * progress bar. The bar's clock starts at construction; each update decides from the time passed
 * whether to draw, and finish() acts only when something was drawn.
 */
#include "VTBench.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vttools {

LatencySummary summarize(std::vector<double> samples) {
    LatencySummary s;
    s.runs = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: the smallest sample with at least p percent at or below it.
    auto rank = [&](double p) {
        // Relies on the sorted samples. Ten samples and p = 90 give k = 9, index 8; four samples
        // and p = 50 give index 1, the lower middle one, not an average.
        size_t k = (size_t)std::ceil(p / 100.0 * (double)samples.size());
        return samples[k == 0 ? 0 : k - 1];
    };
    s.min = samples.front();
    s.max = samples.back();
    s.median = rank(50);
    s.p90 = rank(90);
    const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
    s.mean = sum / (double)samples.size();
    // Two runs of 20 ms each give 1000 * 2 / 40 = 50.
    s.fps = sum > 0 ? 1000.0 * (double)samples.size() / sum : 0.0;
    return s;
}

long peakResidentKiB() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_maxrss;  // KiB on Linux
}

ProgressBar::ProgressBar(FILE* to, size_t total, Mode mode, bool terminal)
    : to_(to), total_(total), mode_(mode), terminal_(terminal), start_(std::chrono::steady_clock::now()),
      last_(start_) {}

bool ProgressBar::wanted(Mode mode, bool terminal, double seconds) {
    switch (mode) {
        case Mode::On: return true;
        case Mode::Off: return false;
        case Mode::Auto: return terminal && seconds >= 1.0;
    }
    return false;
}

void ProgressBar::update(size_t done) {
    auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (!wanted(mode_, terminal_, seconds)) return;
    // At most ten redraws a second, and always the last one.
    if (shown_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const int width = 30;
    // An empty run shows a full bar instead of dividing by zero.
    const int filled = total_ ? (int)((double)done / (double)total_ * width) : width;
    std::string bar(filled, '#');
    bar.resize(width, '-');
    // Assumes a steady pace: 15 of 60 frames in 3 s leave 3 / 15 * 45 = 9 s.
    const double eta = done > 0 && done < total_ ? seconds / (double)done * (double)(total_ - done) : 0.0;
    std::fprintf(to_, "%s[%s] %zu/%zu frames, %.1f s, %.1f s left%s", terminal_ ? "\r\033[K" : "", bar.c_str(), done,
                 total_, seconds, eta, terminal_ ? "" : "\n");
    std::fflush(to_);
    shown_ = true;
}

void ProgressBar::finish() {
    if (!shown_) return;
    if (terminal_) std::fprintf(to_, "\r\033[K");
    std::fflush(to_);
    shown_ = false;
}

}  // namespace vttools
