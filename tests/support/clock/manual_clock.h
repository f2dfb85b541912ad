#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace marrick::testing {

// A clock that moves only when told to; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)))
      : now_(start.time_since_epoch().count()) {}

  time_point Now() const override { return time_point(time_point::duration(now_.load())); }
  void Set(time_point t) { now_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) {
    now_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count());
  }

 private:
  std::atomic<time_point::rep> now_;
};

}  // namespace marrick::testing
