#pragma once

#include <chrono>

namespace marrick {

// The wall clock, as seen by logic that waits, expires or stamps. Production code takes a
// Clock so that a test can move time (tests/support/clock has a manual one).
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;

  // The current wall-clock time. Monotonic only as far as the system clock is.
  virtual time_point Now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
};

// A process-wide SystemClock for the wiring to hand out.
inline const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace marrick
