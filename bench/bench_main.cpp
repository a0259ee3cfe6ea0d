// Entry point of the benchmark program, printing ratios ours / theirs after
// the runs (below 1.0: ours is faster; with repetitions, of the medians).
// Two ways to compare an operation with a well-kept library:
//  - separate benchmarks "<op>/<case>/ours" and "<op>/<case>/<library>": the
//    table compares their CPU times;
//  - one benchmark that runs both sides alternately (robust on a loaded
//    machine) and sets the counters "ours_us", "theirs_us" and "ratio": the
//    table repeats them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name;
            if (!aggregate && medians_.count(name)) continue;
            if (aggregate) medians_[name] = true;
            times_[name] = r.GetAdjustedCPUTime();
            auto ratio = r.counters.find("ratio");
            if (ratio != r.counters.end()) {
                auto ours = r.counters.find("ours_us"), theirs = r.counters.find("theirs_us");
                paired_[name] = {ours != r.counters.end() ? (double)ours->second : 0.0,
                                 theirs != r.counters.end() ? (double)theirs->second : 0.0, (double)ratio->second};
            }
        }
    }

    void printRatios() const {
        if (!paired_.empty()) {
            std::printf("\nRatio ours / theirs, both run alternately (time per call in microseconds)\n");
            std::printf("%-52s %12s %12s %8s\n", "benchmark", "ours_us", "theirs_us", "ratio");
            for (const auto& kv : paired_)
                std::printf("%-52s %12.2f %12.2f %8.2f\n", kv.first.c_str(), kv.second.ours, kv.second.theirs,
                            kv.second.ratio);
        }
        bool header = false;
        for (const auto& kv : times_) {
            const std::string& name = kv.first;
            const size_t slash = name.rfind('/');
            if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "ours") != 0) continue;
            const std::string op = name.substr(0, slash + 1);
            for (const auto& other : times_) {
                if (other.first == name || other.first.compare(0, op.size(), op) != 0) continue;
                if (other.first.find('/', op.size()) != std::string::npos) continue;
                if (!header) {
                    std::printf("\nRatio ours / theirs, separate benchmarks (CPU time per iteration)\n");
                    std::printf("%-44s %-8s %12s %12s %8s\n", "operation/case", "theirs", "ours", "theirs", "ratio");
                    header = true;
                }
                std::printf("%-44s %-8s %12.2f %12.2f %8.2f\n", op.substr(0, op.size() - 1).c_str(),
                            other.first.substr(op.size()).c_str(), kv.second, other.second, kv.second / other.second);
            }
        }
    }

private:
    struct Paired {
        double ours, theirs, ratio;
    };
    std::map<std::string, double> times_;
    std::map<std::string, Paired> paired_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
