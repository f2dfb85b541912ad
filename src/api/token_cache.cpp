/*
 * Serves per-project access tokens from memory and goes to Redis when one is missing or about to
 * expire. Find claims the project's slot, drops the lock while Read fetches and decodes the
 * record, then stores the result and wakes the waiters. One mutex guards the slots, the cancel
 * flag and the waiting count; Cancel sets the flag, which Find checks before and after a read.
 */
#include "api/token_cache.h"

#include <chrono>

#include "api/http_transport.h"

namespace marrick::api {

namespace {

std::unexpected<Error> Canceled() {
  return Fail("token查询错误: " + std::string(kCanceledReason), ErrorKind::kCanceled);
}

}  // namespace

Result<std::shared_ptr<const AuthToken>> TokenCache::Find(const std::string& project) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[project];
  for (;;) {
    if (canceled_) return Canceled();
    const int64_t now =
        std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // now <= ExpiresAt - 5, written so that no ExpiresAt can overflow it.
    if (slot.token != nullptr && now + 5 <= slot.token->ExpiresAt) return slot.token;
    // Waiters loop rather than trust the wake-up: read_done_ is shared by all projects, and a
    // failed read leaves one of them to read next.
    if (!slot.reading) break;
    ++waiting_;
    read_done_.wait(lock);
    --waiting_;
  }
  // Whatever leaves this function, the slot is free again and its waiters look anew.
  slot.reading = true;
  struct ReadEnd {
    TokenCache* cache;
    Slot& slot;
    std::unique_lock<std::mutex>& lock;
    // Also covers an exception out of Read, when the lock is not held.
    ~ReadEnd() {
      if (!lock.owns_lock()) lock.lock();
      slot.reading = false;
      cache->read_done_.notify_all();
    }
  } read_end{this, slot, lock};
  lock.unlock();

  auto found = Read(project);
  lock.lock();
  if (found) slot.token = *found;
  if (canceled_) return Canceled();
  return found;
}

Result<std::shared_ptr<const AuthToken>> TokenCache::Read(const std::string& project) {
  auto text = redis_->HGet(kTokenHash, project);
  if (!text) {
    if (text.error().Is(ErrorKind::kRedisNil)) return Fail(text.error());
    return Fail("token查询错误: " + text.error().text());
  }
  auto token = std::make_shared<AuthToken>();
  if (auto s = json::Unmarshal(*text, *token); !s) {
    return Fail("token解析错误: " + s.error().text());
  }
  return std::shared_ptr<const AuthToken>(std::move(token));
}

size_t TokenCache::ReadsInFlight() {
  std::lock_guard lock(mutex_);
  size_t reading = 0;
  for (const auto& [project, slot] : slots_) reading += slot.reading ? 1 : 0;
  return reading;
}

size_t TokenCache::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void TokenCache::Cancel() {
  {
    std::lock_guard lock(mutex_);
    canceled_ = true;
  }
  read_done_.notify_all();
}

}  // namespace marrick::api
