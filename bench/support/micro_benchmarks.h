#pragma once

// What the micro-benchmarks of the table share: the repetitions of all benchmarks of a
// program run interleaved in random order (unless the command line says otherwise), so that
// the measured code and its baseline are sampled over the same minutes, and the reporter
// keeps each benchmark's fastest repetition for the table row. On a shared machine the speed
// changes over seconds to minutes, and noise only ever adds time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrick::bench {

// The console report, and at its end `on_done` with the fastest repetition's time per
// iteration of each benchmark function that ran without error, in that benchmark's unit.
class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  using Fastest = std::map<std::string, double>;

  explicit FastestRunReporter(std::function<void(const Fastest&)> on_done)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        on_done_(std::move(on_done)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto [it, first] =
          fastest_.try_emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      if (!first) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    on_done_(fastest_);
  }

 private:
  std::function<void(const Fastest&)> on_done_;
  Fastest fastest_;
};

// Runs every benchmark with `reporter`; returns the exit status for main.
inline int RunInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  static char kFlag[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (char* arg : args) {
    given = given || std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
  }
  if (!given) args.insert(args.begin() + 1, kFlag);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace marrick::bench
