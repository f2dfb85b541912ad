/*
 * Tracks whether Redis answers, from the outcomes its callers report, under one mutex. The metric
 * and the log line come after the lock is released, and only when the state changes.
 */
#include "delay/redis_breaker.h"

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

bool RedisBreaker::Closed() const {
  std::lock_guard lock(mutex_);
  return !open_;
}

bool RedisBreaker::TryProbe() {
  std::lock_guard lock(mutex_);
  if (!open_ || probing_ || Steady::now() < retry_at_) return false;
  probing_ = true;
  return true;
}

void RedisBreaker::Succeeded() {
  {
    std::lock_guard lock(mutex_);
    failures_ = 0;
    probing_ = false;
    if (!open_) return;
    open_ = false;
  }
  metrics::DeadlineRedisAvailable(true);
  logging::WithContext().Infof("Redis已恢复, 延时记录继续写入");
}

void RedisBreaker::Failed(const Error& error) {
  {
    std::lock_guard lock(mutex_);
    probing_ = false;
    if (open_) {
      retry_at_ = Steady::now() + pause_;
      return;
    }
    // Refusals one and two return here and the third opens the breaker; a call that timed out
    // opens it at the first failure.
    if (++failures_ < kFailuresToOpen && !error.Is(ErrorKind::kDeadlineExceeded)) return;
    open_ = true;
    retry_at_ = Steady::now() + pause_;
  }
  metrics::DeadlineRedisAvailable(false);
  logging::WithContext().Warnf("Redis不可用, 延时记录暂存内存: err={}", error.text());
}

}  // namespace marrick::delay
