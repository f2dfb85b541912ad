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
    return std::toupper(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

RedisDB NewRedisDB(const RedisConfig& cfg) {
  const std::vector<std::string> none;
  const auto& addrs = cfg.Addrs ? *cfg.Addrs : none;
  if (addrs.empty()) {
    return RedisDB{nullptr, [] {}, New("Redis客户端配置错误: Addrs为空")};
  }

  ConnectOptions connect{.password = cfg.Password};
  PoolOptions pool{.size = cfg.PoolSize};
  std::shared_ptr<CommandClient> client;
  if (IsClusterType(cfg.Type)) {
    client = std::make_shared<RedisClusterClient>(addrs, connect, pool);
  } else {
    client = std::make_shared<RedisClient>(addrs.front(), connect, pool);
  }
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
