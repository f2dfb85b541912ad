#pragma once

#include <string>

#include "json/json.h"

namespace marrick::admin {

// The "Admin" section of the configuration. Keys are the field names.
struct AdminConfig {
  // host:port of the admin listener (metrics, liveness, readiness); empty: no listener.
  std::string Address;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"Address", &AdminConfig::Address});
};

}  // namespace marrick::admin
