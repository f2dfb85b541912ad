#pragma once

#include "admin/admin_server.h"
#include "errors/error.h"
#include "shell/config.h"
#include "shell/lifecycle.h"

namespace marrick::shell {

// The component wiring: creates the engine client, the Redis client, the platform API client
// and the delay worker from the configuration, starts the worker, and returns their
// clean-up (worker, then Redis, then engine). Runs after the logger is configured. An error
// ends start-up; what the wiring opened before it is its own to close. With an admin
// listener, readiness asks the service's Redis client for PING.
[[nodiscard]] Result<CleanFunc> InitComponents(const Config& config,
                                               admin::AdminServer* admin = nullptr);

}  // namespace marrick::shell
