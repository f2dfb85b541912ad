#pragma once

#include <condition_variable>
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
  // entry on every error. After Cancel: "token查询错误: <kCanceledReason>", kind kCanceled.
  //
  // At most one Redis read per project is in flight: callers racing for an uncached
  // project wait for the first one's read and are served what it stored (or read
  // themselves when it stored nothing). A slow read holds up the callers of its own
  // project only; the lock is never held across Redis.
  [[nodiscard]] Result<std::shared_ptr<const AuthToken>> Find(const std::string& project);

  // Releases the callers waiting for another's read and refuses every later look-up, all
  // with the kCanceled error. Safe from any thread, more than once.
  void Cancel();

  // How many projects are being read from Redis right now; for tests.
  size_t ReadsInFlight();
  // How many callers are waiting for another's read right now; for tests.
  size_t Waiting();

 private:
  // The project's record from Redis, decoded; no lock held.
  Result<std::shared_ptr<const AuthToken>> Read(const std::string& project);

  struct Slot {
    std::shared_ptr<const AuthToken> token;  // null until a read succeeded
    bool reading = false;                    // a caller is reading this project from Redis
  };

  std::shared_ptr<redis::Client> redis_;
  const Clock& clock_;
  std::mutex mutex_;
  std::condition_variable read_done_;  // a read ended (any project), or Cancel
  // Never erased: waiters hold references to their slot across waits.
  std::map<std::string, Slot, std::less<>> slots_;  // guarded by mutex_
  bool canceled_ = false;                           // guarded by mutex_
  size_t waiting_ = 0;                              // guarded by mutex_
};

}  // namespace marrick::api
