#pragma once

// One line of the benchmark summary table. Every benchmark program prints its figures as
//   ROW<TAB>figure<TAB>value<TAB>baseline<TAB>ratio<TAB>goal<TAB>met
// on standard output; scripts/bench.sh gathers these lines into one table.

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

namespace marrick::bench {

struct TableRow {
  std::string figure;
  std::string value;        // what was measured
  std::string baseline;     // the baseline measured in the same run, or "—"
  std::string ratio;        // how the value compares with the baseline, or "—"
  std::string goal;         // or "—" for a figure shown without one
  std::optional<bool> met;  // computed from the goal as printed; nullopt without a goal
};

inline void PrintRow(const TableRow& row) {
  const char* met = !row.met.has_value() ? "—" : *row.met ? "yes" : "NO";
  fmt::print("ROW\t{}\t{}\t{}\t{}\t{}\t{}\n", row.figure, row.value, row.baseline, row.ratio,
             row.goal, met);
  std::fflush(stdout);
}

}  // namespace marrick::bench
