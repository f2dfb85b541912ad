#pragma once

// The process's life from the parsed command line to exit: start-up (configuration, logger,
// components), the signal wait, and the combined clean-up.

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "errors/error.h"
#include "logging/logger.h"

namespace marrick::shell {

// The stop, written once: after a stop signal the components (the job worker, the waiting
// jobs' hand-back, the clients) and the admin listener stop within kStopBudget whatever
// hangs, then the process pauses kExitPause and exits. A supervisor's grace period (systemd's
// TimeoutStopSec, Kubernetes' terminationGracePeriodSeconds) must exceed their sum.
inline constexpr auto kStopBudget = std::chrono::seconds(10);
inline constexpr auto kExitPause = std::chrono::seconds(1);

// Releases what a start-up step opened. Runs on the main thread and returns when done.
using CleanFunc = std::function<void()>;

// The start-up options.
struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version reported in the start-up line
  std::string Dir;         // never set and never read
};

// Sets one field of an options record.
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string s);
Option SetVersion(std::string s);

// The start-up sequence: load the configuration (a failure ends the process with status 1),
// print it when asked, log the start-up line, configure the logger, wire the components.
// Returns the combined clean-up, which runs the components' clean-up and then the logger's;
// on error nothing is returned to clean up.
[[nodiscard]] Result<CleanFunc> Init(const logging::Context& ctx, std::span<const Option> opts);

// Configures the process-wide logger from the Log section of C().
[[nodiscard]] Result<CleanFunc> InitLogger();

// Runs Init, waits for a stop signal (SIGHUP is logged and ignored), runs the clean-up,
// logs "服务退出", waits one second and ends the process with status 0. Returns only when
// Init fails, with its error. The four signals must already be blocked (BlockSignals).
[[nodiscard]] Status Run(const logging::Context& ctx, std::span<const Option> opts);

}  // namespace marrick::shell
