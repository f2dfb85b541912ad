#pragma once

#include <functional>
#include <memory>

#include "errors/error.h"
#include "zeebe/client.h"
#include "zeebe/client_settings.h"
#include "zeebe/config.h"

namespace marrick::zeebe {

// The engine client and the operation that closes it at shutdown.
struct ClientWithCleanup {
  std::shared_ptr<Client> client;
  // Closes the client; a failure is logged at error level as "zb close error: <text>".
  std::function<void()> cleanup;
};

// Creates the engine client from the `Zeebe` section and the environment overrides (see
// LoadClientSettings). Does not contact the gateway. Fails with
// "创建流程引擎客户端错误: <reason>".
[[nodiscard]] Result<ClientWithCleanup> NewZeebe(const ZeebeConfig& config,
                                                 const EnvLookup& env = ProcessEnv());

}  // namespace marrick::zeebe
