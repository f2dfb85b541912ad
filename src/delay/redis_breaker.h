#pragma once

#include <chrono>
#include <mutex>

#include "errors/error.h"

namespace marrick::delay {

// Keeps the deadline records from asking a Redis that keeps failing, so that a Redis that
// is away costs the job path nothing (its waits live in memory meanwhile).
//
// Closed, every call may go. After kFailuresToOpen failures in a row it opens: no call goes
// until `pause` has passed; then one call may go as a probe, whose success closes the
// breaker and whose failure opens it for another pause. A success of any call (a heartbeat's,
// which goes whatever the state) closes it too. It logs one warning line when it opens and
// one info line when it closes, never one per call.
class RedisBreaker {
 public:
  static constexpr int kFailuresToOpen = 3;
  static constexpr std::chrono::milliseconds kDefaultPause{2000};

  explicit RedisBreaker(std::chrono::milliseconds pause = kDefaultPause) : pause_(pause) {}

  // Whether a call may go now; a caller that gets true must report its outcome.
  [[nodiscard]] bool Allow();
  void Succeeded();
  void Failed(const Error& error);

  bool open() const;

 private:
  using Steady = std::chrono::steady_clock;
  const std::chrono::milliseconds pause_;
  mutable std::mutex mutex_;
  int failures_ = 0;             // in a row; guarded by mutex_
  bool open_ = false;            // guarded by mutex_
  bool probing_ = false;         // a probe is out; guarded by mutex_
  Steady::time_point retry_at_;  // when an open breaker lets a probe go; guarded by mutex_
};

}  // namespace marrick::delay
