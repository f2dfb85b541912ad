/*
 * Turns the service's configuration into a ready client and a function that closes it. OpenRedis
 * chooses the cluster or the single-server client without connecting; NewRedisDB calls it with the
 * default time-outs and then uses PING to find out whether the server answers.
 */
#include "redis/new_redis_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "logging/logger.h"
#include "redis/redis_client.h"
#include "redis/redis_cluster_client.h"

namespace marrick::redis {
namespace {

// "CLUSTER" in any letter case, nothing more or less.
bool IsClusterType(std::string_view type) {
  static constexpr std::string_view kCluster = "CLUSTER";
  return std::ranges::equal(type, kCluster, [](char a, char b) {
    // The cast matters because toupper is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    return std::toupper(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

Result<std::shared_ptr<CommandClient>> OpenRedis(const RedisConfig& cfg,
                                                 const RedisTimeouts& timeouts) {
  const std::vector<std::string> none;
  const auto& addrs = cfg.Addrs ? *cfg.Addrs : none;
  if (addrs.empty()) return Fail(New("Redis客户端配置错误: Addrs为空"));
  ConnectOptions connect{.password = cfg.Password,
                         .connect_timeout = timeouts.connect,
                         .read_timeout = timeouts.read,
                         .write_timeout = timeouts.write};
  // With pool_size 0 and cfg.PoolSize 20 the pool gets 20; if both are 0, ConnectionPool falls
  // back to its per-CPU default.
  PoolOptions pool{.size = timeouts.pool_size > 0 ? timeouts.pool_size : cfg.PoolSize,
                   .wait_timeout = timeouts.pool_wait};
  if (IsClusterType(cfg.Type)) return std::make_shared<RedisClusterClient>(addrs, connect, pool);
  return std::make_shared<RedisClient>(addrs.front(), connect, pool);
}

RedisDB NewRedisDB(const RedisConfig& cfg) {
  auto opened = OpenRedis(cfg, RedisTimeouts{});
  if (!opened) return RedisDB{nullptr, [] {}, opened.error()};
  std::shared_ptr<CommandClient> client = std::move(*opened);
  // The lambda holds a share of the client, which keeps it alive for closing even when a failed
  // PING hands the caller an empty client pointer.
  auto cleanFunc = [client] {
    if (auto closed = client->Close(); !closed) {
      logging::Errorf("redis close error: {}", closed.error().text());
    }
  };
  if (auto pinged = client->Ping(); !pinged) {
    return RedisDB{nullptr, cleanFunc,
                   Error(fmt::format("Redis客户端Ping错误: {}", pinged.error().text()),
                         pinged.error().kind())};
  }
  return RedisDB{client, cleanFunc, std::nullopt};
}

}  // namespace marrick::redis
