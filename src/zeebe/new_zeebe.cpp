/*
 * Loads the settings, then builds the gRPC client from them, and stops at the first step that
 * fails with its reason under one shared prefix.
 */
#include "zeebe/new_zeebe.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "zeebe/grpc_client.h"

namespace marrick::zeebe {

Result<ClientWithCleanup> NewZeebe(const ZeebeConfig& config, const EnvLookup& env) {
  auto fail = [](const Error& reason) {
    return Fail(fmt::format("创建流程引擎客户端错误: {}", reason.text()));
  };
  auto settings = LoadClientSettings(config, env);
  if (!settings) return fail(settings.error());
  auto client = NewGrpcClient(*settings);
  if (!client) return fail(client.error());
  std::shared_ptr<Client> shared = *client;
  // The closure holds its own reference, so the client stays alive for cleanup even if the caller
  // drops the client member first.
  return ClientWithCleanup{shared, [shared] {
                             if (Status closed = shared->Close(); !closed) {
                               logging::Errorf("zb close error: {}", closed.error().text());
                             }
                           }};
}

}  // namespace marrick::zeebe
