#pragma once

#include <chrono>
#include <mutex>

#include "errors/error.h"

namespace marrick::delay {

// Keeps the deadline records from asking a Redis that is away, so that it costs the job
// path nothing (its waits live in memory meanwhile).
//
// Closed, every call may go. It opens after a call that timed out (a stalled Redis: every
// further call would wait as long), or after kFailuresToOpen failures in a row (a Redis
// that refuses at once costs little each time, and one refusal may be a blip). Open, the
// job path asks nothing; after `pause` one background call may go as a probe (TryProbe),
// whose success closes the breaker and whose failure opens it for another pause. Any
// success closes it. It logs one warning line when it opens and one info line when it
// closes, never one per call.
class RedisBreaker {
 public:
  static constexpr int kFailuresToOpen = 3;
  static constexpr std::chrono::milliseconds kDefaultPause{2000};

  explicit RedisBreaker(std::chrono::milliseconds pause = kDefaultPause) : pause_(pause) {}

  // Whether calls may go (the breaker is closed).
  [[nodiscard]] bool Closed() const;
  // Whether a probe may go now: open, the pause over, no other probe out. A caller that
  // gets true must report the probe's outcome.
  [[nodiscard]] bool TryProbe();
  void Succeeded();
  void Failed(const Error& error);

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
