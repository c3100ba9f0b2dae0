#pragma once
// A console reporter that also keeps each benchmark's real time per
// iteration, so that a benchmark program can print its figure as a ratio
// against the baseline it measured in the same run.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace cadra::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of `measured` over the time of `baseline`, both named as
  // registered; nothing when either did not run (a filter left it out).
  std::optional<double> ratio(const std::string& measured, const std::string& baseline) const {
    auto top = times_.find(measured);
    auto bottom = times_.find(baseline);
    if (top == times_.end() || bottom == times_.end()) return std::nullopt;
    return top->second / bottom->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace cadra::bench
