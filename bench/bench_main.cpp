// Entry point of the benchmark program. Benchmarks that compare an operation
// with a well-kept library are named "<op>/<case>/<impl>", impl "ours" for
// this library and the other library's name otherwise ("opencv", "libyuv",
// "plain", ...). After the runs a table prints, for every "<op>/<case>/ours",
// the ratio of its CPU time to each other implementation of the same
// operation and case (below 1.0: ours is faster). With repetitions the
// medians are compared.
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
            unit_ = benchmark::GetTimeUnitString(r.time_unit);
        }
    }

    void printRatios() const {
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
                    std::printf("\nRatio ours / theirs (CPU time; below 1.0 means ours is faster)\n");
                    std::printf("%-44s %-8s %12s %12s %8s\n", "operation/case", "theirs", "ours", "theirs", "ratio");
                    header = true;
                }
                std::printf("%-44s %-8s %12.2f %12.2f %8.2f\n", op.substr(0, op.size() - 1).c_str(),
                            other.first.substr(op.size()).c_str(), kv.second, other.second, kv.second / other.second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
    std::string unit_;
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
