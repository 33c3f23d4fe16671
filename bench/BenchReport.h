// Runs the registered Google benchmarks and keeps each one's real time per
// iteration, so a program can print ratios of its own against a peer.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace orvex::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;  // benchmark name -> real time per iteration
};

inline std::map<std::string, double> RunAll(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.times;
}

inline void PrintRatio(const std::map<std::string, double>& times, const std::string& ours, const std::string& theirs,
                       const char* aim) {
    const auto a = times.find(ours), b = times.find(theirs);
    if (a == times.end() || b == times.end() || b->second == 0) return;
    std::printf("%-44s %8.2fx  (%s)\n", (ours + " / " + theirs).c_str(), a->second / b->second, aim);
}

}  // namespace orvex::bench
