#include "api/token_cache.h"

#include <chrono>

namespace marrick::api {

Result<std::shared_ptr<const AuthToken>> TokenCache::Find(const std::string& project) {
  std::lock_guard lock(mutex_);
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  if (auto it = tokens_.find(project); it != tokens_.end()) {
    // now <= ExpiresAt - 5, written so that no ExpiresAt can overflow it.
    if (now + 5 <= it->second->ExpiresAt) return it->second;
  }
  auto text = redis_->HGet(kTokenHash, project);
  if (!text) {
    if (text.error().Is(ErrorKind::kRedisNil)) return Fail(text.error());
    return Fail("token查询错误: " + text.error().text());
  }
  auto token = std::make_shared<AuthToken>();
  if (auto s = json::Unmarshal(*text, *token); !s) {
    return Fail("token解析错误: " + s.error().text());
  }
  std::shared_ptr<const AuthToken> stored = std::move(token);
  tokens_.insert_or_assign(project, stored);
  return stored;
}

}  // namespace marrick::api
