#pragma once

#include <string>

#include "json/json.h"

namespace marrick::zeebe {

// The "Zeebe" section of the configuration. Keys are the field names.
struct ZeebeConfig {
  std::string GatewayAddress;           // host:port of the gateway
  bool UsePlaintextConnection = false;  // false: TLS

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"GatewayAddress", &ZeebeConfig::GatewayAddress},
                      json::Field{"UsePlaintextConnection", &ZeebeConfig::UsePlaintextConnection});
};

}  // namespace marrick::zeebe
