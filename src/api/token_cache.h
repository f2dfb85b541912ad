#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/auth_token.h"
#include "base/clock.h"
#include "errors/error.h"
#include "redis/client.h"

namespace marrick::api {

// The Redis hash of access tokens: field = project id, value = AuthToken JSON. Besides the
// projects it holds kBaseToken, the token under which the projects themselves are queried.
inline constexpr std::string_view kTokenHash = "authToken";
inline constexpr std::string_view kBaseToken = "baseToken";

// The per-project token cache behind FindToken.
class TokenCache {
 public:
  TokenCache(std::shared_ptr<redis::Client> redis, const Clock& clock)
      : redis_(std::move(redis)), clock_(clock) {}

  // The project's token: the cached one while at least five seconds of it remain (whole
  // seconds of the clock), else read afresh from Redis, cached and returned whatever its
  // expiry. Errors: the Redis nil reply unchanged (no token stored; kind kRedisNil),
  // "token查询错误: <redis error>", "token解析错误: <JSON error>"; the cache keeps its
  // entry on every error. One lock covers the whole look-up, the Redis read included, so
  // that callers racing for an uncached project read Redis once.
  [[nodiscard]] Result<std::shared_ptr<const AuthToken>> Find(const std::string& project);

 private:
  std::shared_ptr<redis::Client> redis_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const AuthToken>, std::less<>> tokens_;  // mutex_
};

}  // namespace marrick::api
