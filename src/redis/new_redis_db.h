#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "errors/error.h"
#include "redis/client.h"
#include "redis/command_client.h"
#include "redis/config.h"

namespace marrick::redis {

// What NewRedisDB hands back. `cleanFunc` is always callable, also when `error` is set, and
// may be called more than once (a second call logs "redis close error: redis: client is
// closed" and does nothing else); operations of `client` after it fail with that text.
struct RedisDB {
  std::shared_ptr<Client> client;   // empty when error is set
  std::function<void()> cleanFunc;  // closes every connection of the client
  std::optional<Error> error;
};

// How long a client made by OpenRedis waits for the server: to connect, for a reply or a
// write, and for a pooled connection to come free; and how many connections it keeps per
// node (0 or less: 10 per CPU).
struct RedisTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(10)};
  std::chrono::milliseconds write{std::chrono::seconds(10)};
  std::chrono::milliseconds pool_wait{std::chrono::seconds(11)};
  int pool_size = 0;  // overrides cfg.PoolSize when above 0
};

// A client of the Redis deployment that cfg names (a cluster when cfg.Type is "CLUSTER" in
// any letter case), with the password of cfg and these time-outs. Contacts nobody yet.
// Fails when cfg names no address.
[[nodiscard]] Result<std::shared_ptr<CommandClient>> OpenRedis(const RedisConfig& cfg,
                                                               const RedisTimeouts& timeouts);

// Opens the Redis connection of the service: a cluster client when cfg.Type is "CLUSTER" in any
// letter case (every address a seed node), else a client of the first address alone (database
// 0). Password, pool size (per node; 0 or less: 10 per CPU) and 10-second connect, read and
// write time-outs apply to every connection. Checks the connection with PING; its failure
// gives "Redis客户端Ping错误: <error text>".
[[nodiscard]] RedisDB NewRedisDB(const RedisConfig& cfg);

}  // namespace marrick::redis
