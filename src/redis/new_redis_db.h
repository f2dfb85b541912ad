#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "errors/error.h"
#include "redis/client.h"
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

// Opens the Redis connection of the service: a cluster client when cfg.Type is "CLUSTER" in any
// letter case (every address a seed node), else a client of the first address alone (database
// 0). Password, pool size (per node; 0 or less: 10 per CPU) and 10-second connect, read and
// write time-outs apply to every connection. Checks the connection with PING; its failure
// gives "Redis客户端Ping错误: <error text>".
[[nodiscard]] RedisDB NewRedisDB(const RedisConfig& cfg);

}  // namespace marrick::redis
