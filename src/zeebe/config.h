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

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"GatewayAddress", &ZeebeConfig::GatewayAddress},
                      json::Field{"UsePlaintextConnection", &ZeebeConfig::UsePlaintextConnection},
                      json::Field{"TenantIds", &ZeebeConfig::TenantIds});
};

}  // namespace marrick::zeebe
