#pragma once

#include <chrono>
#include <thread>

namespace marrick::testing {

// Checks the condition until it holds or the time-out passes; returns whether it held. The
// pause between checks only spares the CPU: the result never depends on its length.
template <class Condition>
bool PollUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace marrick::testing
