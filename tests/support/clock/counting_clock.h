#pragma once

#include <atomic>

#include "base/clock.h"

namespace marrick::testing {

// The system clock, counting how often it is read: a script that reads it first tells a
// test that the script has started.
class CountingClock final : public Clock {
 public:
  time_point Now() const override {
    ++reads_;
    return DefaultClock().Now();
  }
  int reads() const { return reads_.load(); }

 private:
  mutable std::atomic<int> reads_ = 0;
};

}  // namespace marrick::testing
