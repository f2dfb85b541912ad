#pragma once

#include <memory>

#include "delay/delay_exec.h"
#include "errors/error.h"
#include "flow/script/script_engine.h"
#include "shell/config.h"
#include "shell/lifecycle.h"

namespace marrick::shell {

// The result of wiring: the delay worker, which owns the engine client, the deadline
// records' Redis client, the API client and the script engine.
struct Injector {
  std::shared_ptr<delay::DelayExec> DelayExecBll;
  std::shared_ptr<redis::Client> Redis;  // the client the delay worker's API client uses
};

struct BuiltInjector {
  Injector injector;
  CleanFunc injectorCleanFunc;  // closes the Redis clients, then the engine client
};

// The script engine's settings from ScriptTimeoutMs, ScriptMemoryMB and ScriptModulesDir,
// as the service and `marrick explain` use them.
flow::ScriptSettings ScriptSettingsOf(const Config& config);

// Creates the components in this order: the engine client, the Redis client (its failure
// closes the engine client), the API client, the script engine, the deadline records' own
// Redis client (the same deployment, with short time-outs) and the delay worker.
[[nodiscard]] Result<BuiltInjector> BuildInjector(const Config& config);

}  // namespace marrick::shell
