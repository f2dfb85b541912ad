// Resolves a node configuration of twenty variable and template fragments (ten whole-string
// ${path}, ten {{path}} inside longer texts, paths one to four components deep, through
// objects and arrays) over a 10 KB variables document:
//   BM_ParsedOnce        ConvertVariable given the variables' JSON text: the document is
//                        parsed once per configuration, as for a job
//   BM_ResolveOnly       the same with the document already parsed (the envelope parses the
//                        variables anyway), to show what the parse costs
//   BM_ReparsePerLookup  the baseline: every fragment resolved on a document parsed for it
// and prints the table row. Goal: <= 50 us per configuration.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "flow/context.h"
#include "flow/convert_variable.h"
#include "json/json.h"
#include "micro_benchmarks.h"
#include "table_row.h"

namespace {

namespace json = marrick::json;
using marrick::flow::ConvertVariable;

// Each benchmark runs this many times, interleaved with the others (micro_benchmarks.h),
// and the table takes its fastest repetition, for the measured code and its baseline alike:
// on a shared machine noise only ever adds time.
constexpr int kRepetitions = 5;

// About 10 KB of process variables: a device, an order with forty lines, flags and notes.
std::string VariablesText() {
  std::string lines, readings;
  for (int i = 0; i < 40; ++i) {
    lines += fmt::format(R"({}{{"sku":"SKU-{:05}","qty":{},"price":{},"tags":["new","batch-{}"]}})",
                         i == 0 ? "" : ",", i * 37, i % 7 + 1, 12.5 + i, i % 5);
  }
  for (int i = 0; i < 48; ++i) readings += fmt::format("{}{}", i == 0 ? "" : ",", 20.0 + 0.25 * i);
  const std::string head = fmt::format(
      R"({{"#project":"p-7","device":{{"name":"pump 7","model":"PX-200","location":{{"site":"Lyon","hall":3}},"readings":[{}]}},)"
      R"("order":{{"id":918273,"customer":{{"name":"Ada","city":"Turin"}},"total":1234.5,"lines":[{}]}},)"
      R"("flags":{{"active":true,"priority":"high"}},"notes":[)",
      readings, lines);
  // Notes fill the document up to 10 KB.
  std::string notes;
  for (int i = 0; head.size() + notes.size() + 2 < 10 * 1024; ++i) {
    notes += fmt::format(R"({}"note {} about the maintenance of the line")", i == 0 ? "" : ",", i);
  }
  return head + notes + "]}";
}

json::Value Configuration() {
  const std::vector<std::string> whole = {"${device.name}",           "${device.location.site}",
                                          "${order.lines.3.sku}",     "${order.lines.17.qty}",
                                          "${order.customer.name}",   "${device.readings.12}",
                                          "${order.total}",           "${flags.active}",
                                          "${order.lines.30.tags.1}", "${order.id}"};
  const std::vector<std::string> inside = {"hall {{device.location.hall}} of the site",
                                           "model {{device.model}}",
                                           "line {{order.lines.5.sku}} x{{order.lines.5.qty}}",
                                           "for {{order.customer.city}}",
                                           "priority {{flags.priority}}",
                                           "reading {{device.readings.40}} C",
                                           "price {{order.lines.39.price}} EUR",
                                           "note: {{notes.2}}",
                                           "tag {{order.lines.8.tags.0}}"};
  json::Object config{{"delay_type", "period"}};
  for (size_t i = 0; i < whole.size(); ++i) config.Set(fmt::format("w{}", i), whole[i]);
  for (size_t i = 0; i < inside.size(); ++i) config.Set(fmt::format("t{}", i), inside[i]);
  return config;
}

const std::string& Text() {
  static const std::string text = VariablesText();
  return text;
}

void BM_ParsedOnce(benchmark::State& state) {
  marrick::flow::Context ctx;
  const json::Value config = Configuration();
  for (auto _ : state) {
    auto resolved = ConvertVariable(ctx, std::string_view(Text()), config);
    if (!resolved) return state.SkipWithError(resolved.error().text().c_str());
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["doc_bytes"] = static_cast<double>(Text().size());
}
BENCHMARK(BM_ParsedOnce)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(kRepetitions);

void BM_ResolveOnly(benchmark::State& state) {
  marrick::flow::Context ctx;
  const json::Value config = Configuration();
  const json::Value variables = json::Parse(Text()).value();
  for (auto _ : state) {
    auto resolved = ConvertVariable(ctx, variables, config);
    if (!resolved) return state.SkipWithError(resolved.error().text().c_str());
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveOnly)->Unit(benchmark::kMicrosecond)->MinTime(0.3)->Repetitions(kRepetitions);

// The baseline: each configuration string is resolved on its own, on a document parsed for
// it, so every look-up parses the whole document again.
void BM_ReparsePerLookup(benchmark::State& state) {
  marrick::flow::Context ctx;
  const json::Value config = Configuration();
  for (auto _ : state) {
    json::Object resolved;
    for (const auto& [name, value] : config.AsObject()) {
      auto one = ConvertVariable(ctx, std::string_view(Text()), value);
      if (!one) return state.SkipWithError(one.error().text().c_str());
      resolved.Set(name, std::move(*one));
    }
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ReparsePerLookup)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3)
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  marrick::bench::FastestRunReporter reporter([](const auto& fastest) {
    if (fastest.size() != 3) return;
    const double once = fastest.at("BM_ParsedOnce"), resolve = fastest.at("BM_ResolveOnly"),
                 naive = fastest.at("BM_ReparsePerLookup");
    marrick::bench::PrintRow(
        {.figure = fmt::format("template resolution, 20 fragments, {:.1f} KB document",
                               static_cast<double>(Text().size()) / 1024),
         .value = fmt::format("{:.1f} µs/config ({:.1f} µs without the one parse)", once, resolve),
         .baseline = fmt::format("re-parse per look-up {:.0f} µs", naive),
         .ratio = fmt::format("{:.1f}x", naive / once),
         .goal = "≤ 50 µs/config",
         .met = once <= 50});
  });
  return marrick::bench::RunInterleaved(argc, argv, reporter);
}
