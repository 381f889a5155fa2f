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
            if (r.run_type == Run::RT_Iteration) {
                keep(times, r);
                keep(cpuTimes, r, r.GetAdjustedCPUTime());
            } else if (r.aggregate_name == "median")
                keep(medians, r);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median real time of a benchmark, 0 when it did not run.
    double median(const std::string& name) const {
        auto agg = medians.find(name);
        if (agg != medians.end() && !agg->second.empty()) return agg->second.front();
        return middle(times, name);
    }

    // The fastest, median and slowest run of a benchmark (real times);
    // false when it did not run.
    bool spread(const std::string& name, double& low, double& middle, double& high) const {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return false;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        low = v.front();
        middle = v[v.size() / 2];
        high = v.back();
        return true;
    }

    // Prints numerator / denominator of the medians.
    void printRatio(const std::string& label, const std::string& numerator, const std::string& denominator) const {
        const double n = median(numerator), d = median(denominator);
        if (n > 0 && d > 0) std::printf("  %-24s %.3f  (%.0f ns / %.0f ns)\n", label.c_str(), n / d, n, d);
    }

    // numerator / denominator of the medians, and the lowest and highest
    // ratio of the runs paired in the order they ran (the i-th run of one
    // with the i-th of the other: interleaved repetitions); empty when
    // either did not run. Of real times, or of CPU times (`cpu`): on a
    // shared machine those leave out the time the process waited for a core.
    std::string ratioLine(const std::string& label, const std::string& numerator, const std::string& denominator,
                          bool cpu = false) const {
        const Times& of = cpu ? cpuTimes : times;
        const double n = cpu ? middle(of, numerator) : median(numerator);
        const double d = cpu ? middle(of, denominator) : median(denominator);
        if (n <= 0 || d <= 0) return std::string();
        char line[256];
        std::snprintf(line, sizeof line, "  %-40s %.3f  (%.0f ns / %.0f ns)", label.c_str(), n / d, n, d);
        std::string out = line;
        auto a = of.find(numerator), b = of.find(denominator);
        if (a != of.end() && b != of.end() && a->second.size() > 1 && a->second.size() == b->second.size()) {
            std::vector<double> pairs;
            for (size_t i = 0; i < a->second.size(); ++i) pairs.push_back(a->second[i] / b->second[i]);
            std::snprintf(line, sizeof line, "  [%.3f, %.3f] over %zu pairs",
                          *std::min_element(pairs.begin(), pairs.end()), *std::max_element(pairs.begin(), pairs.end()),
                          pairs.size());
            out += line;
        }
        return out;
    }

private:
    typedef std::map<std::string, std::vector<double>> Times;

    static void keep(Times& into, const Run& r, double time) {
        into[r.run_name.function_name].push_back(time);
        const std::string full = r.run_name.str();
        if (full != r.run_name.function_name) into[full].push_back(time);
    }
    static void keep(Times& into, const Run& r) { keep(into, r, r.GetAdjustedRealTime()); }

    // The median of the runs of `name` in `of`, 0 when it did not run.
    static double middle(const Times& of, const std::string& name) {
        auto it = of.find(name);
        if (it == of.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    Times times;    // every iteration run's real time
    Times cpuTimes; // and its CPU time
    Times medians;  // the library's median aggregates, when repetitions ran
};

} // namespace zorvbench
