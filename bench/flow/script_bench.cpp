// Measures one script fragment, `moment(c["t"]).add(c["n"],'days').format('YYYY-MM-DD')`:
//   BM_Fragment       through ScriptEngine::DoScript (every evaluation isolated by the
//                     snapshot restore), with the median and 95th percentile per fragment
//   BM_NaiveFragment  a new interpreter that parses Moment.js and lodash for every fragment
// and prints how many times faster the first is. Goals: median <= 1 ms, >= 50x.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "flow/script/interpreter.h"
#include "flow/script/script_engine.h"

namespace {

using marrick::flow::ScriptEngine;
using marrick::flow::ScriptSettings;
using marrick::flow::script::Interpreter;
namespace json = marrick::json;

constexpr const char* kScript =
    "function handler(c) { return moment(c[\"t\"]).add(c[\"n\"],'days').format('YYYY-MM-DD') }";

json::Value Argument() {
  return json::Object{{"n", 3}, {"t", "2024-05-01T08:30:00"}};
}

// DoScript writes two debug lines per fragment to standard output; they go to /dev/null
// while a benchmark runs so that the report stays readable.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Fragment(benchmark::State& state) {
  ScriptEngine engine;
  json::Value argument = Argument();
  if (auto warm = engine.Warm(); !warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  std::vector<double> ms;
  QuietStdout quiet;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = engine.DoScript(kScript, argument);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!result || result->text != "2024-05-04") {
      state.SkipWithError("wrong result");
      return;
    }
  }
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
}
BENCHMARK(BM_Fragment)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NaiveFragment(benchmark::State& state) {
  json::Value argument = Argument();
  for (auto _ : state) {
    auto interpreter = Interpreter::Create(ScriptSettings{});
    if (!interpreter) {
      state.SkipWithError(interpreter.error().text().c_str());
      return;
    }
    auto result = (*interpreter)->Run(kScript, argument);
    if (!result || result->text != "2024-05-04") {
      state.SkipWithError("wrong result");
      return;
    }
  }
}
BENCHMARK(BM_NaiveFragment)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's mean time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto fast = times_.find("BM_Fragment");
    auto naive = times_.find("BM_NaiveFragment");
    if (fast != times_.end() && naive != times_.end() && fast->second > 0) {
      fmt::print("naive path / isolated fragment: {:.1f}x (goal: at least 50x)\n",
                 naive->second / fast->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
