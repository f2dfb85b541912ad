// Measures one script fragment, {#moment(${t}).add(${n},'days').format('YYYY-MM-DD')#}:
//   BM_Fragment       through TemplateParse, as a job's configuration string is evaluated:
//                     the variable look-ups, the generated handler and ScriptEngine::DoScript
//                     (every evaluation isolated by the snapshot restore); reports the
//                     median and 95th percentile per fragment
//   BM_NaiveFragment  the same generated handler in a new interpreter that parses Moment.js
//                     and lodash for every fragment
// and prints the table row: the median and how many times faster than the naive path the
// fragment is, from the fastest of three repetitions. Goals: median <= 300 us, >= 50x.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "flow/context.h"
#include "flow/script/interpreter.h"
#include "flow/script/script_engine.h"
#include "flow/template.h"
#include "micro_benchmarks.h"
#include "table_row.h"

namespace {

using marrick::flow::ScriptEngine;
using marrick::flow::ScriptSettings;
using marrick::flow::script::Interpreter;
namespace json = marrick::json;

// Each benchmark runs this many times, interleaved with the others (micro_benchmarks.h),
// and the table takes its fastest repetition, for the measured code and its baseline alike:
// on a shared machine noise only ever adds time.
constexpr int kRepetitions = 5;

constexpr const char* kFragment = "{#moment(${t}).add(${n},'days').format('YYYY-MM-DD')#}";
// The handler TemplateParse generates for kFragment, and its argument.
constexpr const char* kHandler =
    "function handler(c) { return moment(c[\"t\"]).add(c[\"n\"],'days').format('YYYY-MM-DD') }";

json::Value Variables() {
  return json::Object{{"#project", "p"}, {"n", 3}, {"t", "2024-05-01T08:30:00"}};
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

double g_median_us = 0;

void BM_Fragment(benchmark::State& state) {
  ScriptEngine engine;
  marrick::flow::Context ctx{.scripts = &engine};
  json::Value variables = Variables();
  if (auto warm = engine.Warm(); !warm) {
    state.SkipWithError(warm.error().text().c_str());
    return;
  }
  std::vector<double> us;
  QuietStdout quiet;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = marrick::flow::TemplateParse(ctx, kFragment, variables);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!result || !result->IsString() || result->AsString() != "2024-05-04") {
      state.SkipWithError("wrong result");
      return;
    }
  }
  const double median = Percentile(us, 0.5);
  g_median_us = g_median_us == 0 ? median : std::min(g_median_us, median);
  state.counters["median_us"] = median;
  state.counters["p95_us"] = Percentile(us, 0.95);
}
BENCHMARK(BM_Fragment)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(kRepetitions);

void BM_NaiveFragment(benchmark::State& state) {
  json::Value argument = json::Object{{"n", 3}, {"t", "2024-05-01T08:30:00"}};
  for (auto _ : state) {
    auto interpreter = Interpreter::Create(ScriptSettings{});
    if (!interpreter) {
      state.SkipWithError(interpreter.error().text().c_str());
      return;
    }
    auto result = (*interpreter)->Run(kHandler, argument);
    if (!result || result->text != "2024-05-04") {
      state.SkipWithError("wrong result");
      return;
    }
  }
}
BENCHMARK(BM_NaiveFragment)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  marrick::bench::FastestRunReporter reporter([](const auto& fastest) {
    auto fast = fastest.find("BM_Fragment");
    auto naive = fastest.find("BM_NaiveFragment");
    if (fast == fastest.end() || naive == fastest.end() || fast->second <= 0) return;
    // Each in the unit of its own benchmark: microseconds and milliseconds.
    const double naive_us = naive->second * 1000;
    const double ratio = naive_us / fast->second;
    marrick::bench::PrintRow(
        {.figure = "script fragment (moment + add + format)",
         .value = fmt::format("median {:.0f} µs (mean {:.0f} µs)", g_median_us, fast->second),
         .baseline = fmt::format("naive path {:.0f} µs", naive_us),
         .ratio = fmt::format("{:.0f}x", ratio),
         .goal = "≤ 300 µs median, ≥ 50x",
         .met = g_median_us <= 300 && ratio >= 50});
  });
  return marrick::bench::RunInterleaved(argc, argv, reporter);
}
