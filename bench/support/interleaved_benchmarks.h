#pragma once

// Google Benchmark's start-up for the micro-benchmarks of the table: the repetitions of all
// benchmarks of a program run interleaved in random order (unless the command line says
// otherwise), so that the measured code and its baseline are sampled over the same minutes.
// On a shared machine the speed changes over seconds to minutes; run one after the other,
// the two sides of a ratio can land in different phases.

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

namespace marrick::bench {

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
