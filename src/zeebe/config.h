#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace marrick::zeebe {

// The "Zeebe" section of the configuration. Keys are the field names.
struct ZeebeConfig {
  std::string GatewayAddress;           // host:port of the gateway
  bool UsePlaintextConnection = false;  // false: TLS
  // The tenants whose jobs marrick asks for; absent or empty: the engine's default tenant.
  std::optional<std::vector<std::string>> TenantIds;
  // Sent with every activation request, so that the engine's tools tell instances apart;
  // empty means "default".
  std::string WorkerName = "default";
  // The largest gRPC message the client takes and sends, in bytes: a job handed out with
  // more variables than this cannot be activated. 0 or less means 4 MiB, gRPC's own limit.
  int MaxMessageSize = 4 << 20;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"GatewayAddress", &ZeebeConfig::GatewayAddress},
                      json::Field{"UsePlaintextConnection", &ZeebeConfig::UsePlaintextConnection},
                      json::Field{"TenantIds", &ZeebeConfig::TenantIds},
                      json::Field{"WorkerName", &ZeebeConfig::WorkerName},
                      json::Field{"MaxMessageSize", &ZeebeConfig::MaxMessageSize});
};

}  // namespace marrick::zeebe
