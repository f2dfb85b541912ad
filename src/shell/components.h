#pragma once

#include <chrono>
#include <functional>

#include "admin/admin_server.h"
#include "errors/error.h"
#include "shell/config.h"
#include "shell/lifecycle.h"

namespace marrick::shell {

// Stops what InitComponents started, all by `until`.
using StopFunc = std::function<void(std::chrono::steady_clock::time_point until)>;

// The component wiring: creates the engine client, the Redis clients, the platform API
// client and the delay worker from the configuration, starts the worker, and returns their
// stop (worker, then Redis, then engine). Runs after the logger is configured. An error
// ends start-up; what the wiring opened before it is its own to close. With an admin
// listener, readiness asks the service's Redis client for PING.
[[nodiscard]] Result<StopFunc> InitComponents(const Config& config,
                                              admin::AdminServer* admin = nullptr);

// Runs `work` on a thread of its own and waits for it until `until`; whether it ended.
// Work that does not end in time is left running (the process ends after the stop), so it
// must hold everything it uses.
bool RunBounded(std::function<void()> work, std::chrono::steady_clock::time_point until);

}  // namespace marrick::shell
