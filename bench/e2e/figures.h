#pragma once

// What the end-to-end benchmark programs share: small helpers of their figures, and the
// command line that picks and runs them:
//   <program> [figure ...] [--scale F]    (no figure: all of them, in their order)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"
#include "service_process.h"

namespace marrick::bench {

inline double Millis(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)))];
}

// A local date-time as a "date" delay takes it, to the millisecond.
inline std::string LocalDate(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = ms / 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", text, ms % 1000);
}

// The custom headers of a job whose "config" header holds `config`.
inline std::string Headers(std::string_view config) {
  json::Object headers;
  headers.Set("config", std::string(config));
  return json::Marshal(json::Value(std::move(headers))).value();
}

// Polls `condition` every `pause` until it holds; false when the deadline passes first or
// the process ends.
inline bool PollUntil(ServiceProcess& process, const std::function<bool()>& condition,
                      std::chrono::steady_clock::time_point deadline,
                      std::chrono::microseconds pause = std::chrono::milliseconds(20)) {
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline || !process.running()) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// Runs the figures named on the command line (all of them when none is), in the order
// given here, each with the --scale factor; progress lines go to standard error as
// "<program>: …". Returns the exit status: 2 for a command line it does not take.
template <class Bench>
int RunFigures(int argc, char** argv, std::string_view program,
               const std::vector<std::pair<std::string, void (*)(Bench&, double)>>& figures) {
  std::vector<std::pair<std::string, void (*)(Bench&, double)>> chosen;
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto figure = std::find_if(figures.begin(), figures.end(),
                               [&](const auto& named) { return named.first == arg; });
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::strtod(argv[++i], nullptr);
    } else if (figure != figures.end()) {
      chosen.push_back(*figure);
    } else {
      std::string names;
      for (const auto& [name, run] : figures) names += (names.empty() ? "" : "|") + name;
      fmt::print(stderr, "usage: {} [{} ...] [--scale F]\n", program, names);
      return 2;
    }
  }
  if (chosen.empty()) chosen = figures;
  if (scale <= 0) scale = 1;
  Bench bench;
  for (const auto& [name, run] : chosen) {
    const auto start = std::chrono::steady_clock::now();
    run(bench, scale);
    fmt::print(stderr, "{}: {} took {:.1f} s\n", program, name,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return 0;
}

}  // namespace marrick::bench
