// A console reporter that also keeps each benchmark's real times, so a
// program can print ratios of medians between pairs measured in the same run.
// A run is found by its function name and by its full name (which adds
// arguments, "real_time", "threads:N" and the like). With repetitions the
// library's own median aggregate is used, so the ratios are printed also when
// only aggregates are reported (--benchmark_report_aggregates_only).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zorvbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration)
                keep(times, r);
            else if (r.aggregate_name == "median")
                keep(medians, r);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median real time of a benchmark, 0 when it did not run.
    double median(const std::string& name) const {
        auto agg = medians.find(name);
        if (agg != medians.end() && !agg->second.empty()) return agg->second.front();
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    // Prints numerator / denominator of the medians.
    void printRatio(const std::string& label, const std::string& numerator, const std::string& denominator) const {
        const double n = median(numerator), d = median(denominator);
        if (n > 0 && d > 0) std::printf("  %-24s %.3f  (%.0f ns / %.0f ns)\n", label.c_str(), n / d, n, d);
    }

private:
    typedef std::map<std::string, std::vector<double>> Times;

    static void keep(Times& into, const Run& r) {
        into[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        const std::string full = r.run_name.str();
        if (full != r.run_name.function_name) into[full].push_back(r.GetAdjustedRealTime());
    }

    Times times;   // every iteration run's real time
    Times medians; // the library's median aggregates, when repetitions ran
};

} // namespace zorvbench
