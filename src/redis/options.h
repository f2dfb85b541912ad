#pragma once

#include <chrono>
#include <string>

namespace marrick::redis {

// How connections to one server are opened and used.
struct ConnectOptions {
  std::string password;  // presented with AUTH when a connection opens; empty: none
  int db = 0;            // selected when a connection opens unless 0 (cluster nodes only have 0)
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
};

// How many connections to one server may be open at once, and how long a command waits for
// one of them to come free before it fails.
struct PoolOptions {
  int size = 0;  // 0 or less: kDefaultPoolSizePerCpu for each CPU
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(11)};
};

inline constexpr int kDefaultPoolSizePerCpu = 10;

}  // namespace marrick::redis
