#pragma once

// What the end-to-end benchmark programs share: small helpers of their figures, and the
// command line that picks and runs them:
//   <program> [figure ...] [--scale F]    (no figure: all of them, in their order)

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_server.h"
#include "json/json.h"
#include "redis/redis_server.h"
#include "service_process.h"

namespace marrick::bench {

// The program's name, which its progress lines start with ("roll: …"); each benchmark
// program defines it.
extern const std::string_view kProgram;

template <class... A>
void Progress(fmt::format_string<A...> format, A&&... args) {
  fmt::print(stderr, "{}: {}\n", kProgram, fmt::format(format, std::forward<A>(args)...));
}

// Ends the program on a failure that leaves no figure to print.
[[noreturn]] inline void Die(std::string_view message) {
  fmt::print(stderr, "{}: {}\n", kProgram, message);
  std::exit(1);
}

inline double Millis(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User and system CPU time this driver has used so far: the gateway test server's share,
// since the gateway serves its calls on this process's threads.
inline std::chrono::microseconds SelfCpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// A job count as the figures' names show it: 10k, 1M, 2500.
inline std::string Count(double n) {
  if (n >= 1e6 && std::fmod(n, 1e6) == 0) return fmt::format("{}M", n / 1e6);
  if (n >= 1e3 && std::fmod(n, 1e3) == 0) return fmt::format("{}k", n / 1e3);
  return fmt::format("{}", n);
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

// A ratio between two sides measured in alternating rounds: the median of the rounds'
// ratios, and their spread, which says how much of a small difference is the machine's noise.
struct RoundRatios {
  double median = 0, low = 0, high = 0;
  size_t rounds = 0;
  std::string Text() const {
    return fmt::format("{:.3f} (median of {}, {:.3f}–{:.3f})", median, rounds, low, high);
  }
};
inline RoundRatios Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
  if (r.empty()) return {};
  return {.median = Percentile(r, 0.5),
          .low = *std::min_element(r.begin(), r.end()),
          .high = *std::max_element(r.begin(), r.end()),
          .rounds = r.size()};
}
// Rounds of each side for a ratio whose goal is within the machine's noise.
constexpr int kRatioRounds = 5;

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

// When each job ended at the gateway, as the gateway saw its completion or fail command.
class Outcomes {
 public:
  explicit Outcomes(testing::TestGateway& gateway) {
    gateway.jobs().SetOutcomeListener([this](const testing::StoredJob& job) {
      auto now = std::chrono::system_clock::now();
      std::lock_guard lock(mu_);
      if (job.state == testing::JobState::kCompleted) {
        completed_.push_back({job.job.key, now});
      } else {
        ++failed_;
      }
    });
  }
  struct Completion {
    int64_t key;
    std::chrono::system_clock::time_point at;
  };
  std::vector<Completion> Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  size_t CompletedCount() const {
    std::lock_guard lock(mu_);
    return completed_.size();
  }
  size_t FailedCount() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  void Reserve(size_t n) {
    std::lock_guard lock(mu_);
    completed_.reserve(n);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Completion> completed_;  // guarded by mu_
  size_t failed_ = 0;                  // guarded by mu_
};

// Creates `count` jobs of `type` with these headers and variables, and waits until they are
// completed and the process is idle again: it has then served jobs on every path once.
// False when they were not all completed within a minute.
[[nodiscard]] inline bool ServeWarmUp(testing::TestGateway& gateway, ServiceProcess& process,
                                      const std::string& type, const std::string& headers,
                                      const std::string& variables, int count) {
  using namespace std::chrono_literals;
  const size_t before = gateway.jobs().Counts().completed;
  for (int i = 0; i < count; ++i) {
    gateway.CreateJob(
        testing::NewJob{.type = type, .custom_headers = headers, .variables = variables});
  }
  if (!PollUntil(
          process,
          [&] { return gateway.jobs().Counts().completed >= before + static_cast<size_t>(count); },
          std::chrono::steady_clock::now() + 60s)) {
    return false;
  }
  process.WaitIdle(30s);
  return true;
}

// Calls of each command the Redis server has run so far (INFO commandstats), by lower-case
// name; empty when the server does not answer.
inline std::map<std::string, int64_t> RedisCommandCalls(const testing::RedisServer& redis) {
  std::map<std::string, int64_t> calls;
  auto reply = redis.Command({"INFO", "commandstats"});
  if (!reply) return calls;
  size_t at = 0;
  while ((at = reply->text.find("cmdstat_", at)) != std::string::npos) {
    const size_t colon = reply->text.find(':', at);
    const size_t value = reply->text.find("calls=", colon);
    if (colon == std::string::npos || value == std::string::npos) break;
    calls[reply->text.substr(at + 8, colon - at - 8)] = std::stoll(reply->text.substr(value + 6));
    at = colon;
  }
  return calls;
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
