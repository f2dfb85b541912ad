// Reads a 100 KB process-variables document and writes it back, compact:
//   BM_RoundTrip          our codec (json::Parse + json::Marshal), as the job envelope does
//                         for every job
//   BM_NlohmannRoundTrip  nlohmann::json::parse + dump of the same text, the baseline
// and prints the table row. Goal: at least as fast as the baseline (ratio >= 1).
//
// The document mixes what process variables hold: nested objects, arrays of records,
// integers, fractions, booleans, nulls, and texts with escapes and non-ASCII characters.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"
#include "micro_benchmarks.h"
#include "table_row.h"

namespace {

namespace json = marrick::json;

// Each benchmark runs this many times, interleaved with the others (micro_benchmarks.h),
// and the table takes its fastest repetition, for the measured code and its baseline alike:
// on a shared machine noise only ever adds time.
constexpr int kRepetitions = 5;

std::string Document() {
  std::string text =
      R"({"#project":"p-42","process":{"name":"line \"A\" — 检查","started":"2024-05-01T08:30:00+02:00"},"records":[)";
  for (int i = 0; text.size() < 100 * 1024; ++i) {
    if (i > 0) text += ',';
    text += fmt::format(
        R"({{"id":{},"sku":"SKU-{:06}","qty":{},"price":{},"ratio":{},"active":{},"note":null,"tags":["t{}","批次{}","x\ty"],"dims":{{"w":{},"h":{},"unit":"mm"}}}})",
        100000 + i, i * 7919 % 1000000, i % 13, 9.99 + i * 0.5, 1.0 / (i + 3),
        i % 3 == 0 ? "true" : "false", i % 5, i % 11, 100 + i % 50, 20.25 + i % 7);
  }
  text += R"(],"total":123456789012,"ok":true})";
  return text;
}

const std::string& Text() {
  static const std::string text = Document();
  return text;
}

void BM_RoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::Parse(Text());
    if (!value) return state.SkipWithError(value.error().text().c_str());
    auto text = json::Marshal(*value);
    if (!text) return state.SkipWithError(text.error().text().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(kRepetitions);

void BM_NlohmannRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(Text());
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_NlohmannRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5)
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  marrick::bench::FastestRunReporter reporter([](const auto& fastest) {
    if (fastest.size() != 2) return;
    const double ours = fastest.at("BM_RoundTrip"), theirs = fastest.at("BM_NlohmannRoundTrip");
    marrick::bench::PrintRow({.figure = fmt::format("JSON round trip, {:.0f} KB document",
                                                    static_cast<double>(Text().size()) / 1024),
                              .value = fmt::format("{:.0f} µs", ours),
                              .baseline = fmt::format("nlohmann-json {:.0f} µs", theirs),
                              .ratio = fmt::format("{:.2f}x", theirs / ours),
                              .goal = "≥ 1x",
                              .met = theirs / ours >= 1});
  });
  return marrick::bench::RunInterleaved(argc, argv, reporter);
}
