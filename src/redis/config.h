#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace marrick::redis {

// The "Redis" section of the configuration. Keys are the field names.
struct RedisConfig {
  std::string Type;  // "CLUSTER" in any letter case: a cluster; anything else: one node
  std::optional<std::vector<std::string>> Addrs;  // host:port each; one node uses the first
  std::string Password;
  int PoolSize = 0;  // connections (per node in a cluster); 0 keeps the default

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"Type", &RedisConfig::Type}, json::Field{"Addrs", &RedisConfig::Addrs},
      json::Field{"Password", &RedisConfig::Password},
      json::Field{"PoolSize", &RedisConfig::PoolSize});
};

}  // namespace marrick::redis
