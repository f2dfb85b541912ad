#include "delay/wait_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

void ThrowForOddKeys(int64_t key) {
  if (key % 2 == 1) throw std::runtime_error("wake-up line broken");
}

TEST(WaitSetTest, ExceptionsOnTheWakeUpPathNeitherEndTheProcessNorStrandAKey) {
  // Odd keys throw in the wake-up callback, keys above 10 in their done callback; every
  // wait still ends, every key leaves the set, and every other job is still finished.
  WaitSet waits(2, &ThrowForOddKeys);
  waits.Start();
  std::atomic<int> finished = 0;
  const auto now = std::chrono::steady_clock::now();
  for (int64_t key = 1; key <= 20; ++key) {
    ASSERT_TRUE(waits.TryAdd(key));
    auto outcome = waits.WaitUntil(key, now + 20ms, [key, &finished](Result<flow::HandlerResult>) {
      ++finished;
      if (key > 10) throw std::runtime_error("completion broken");
    });
    ASSERT_EQ(outcome, WaitSet::WaitOutcome::kWaiting);
  }
  EXPECT_TRUE(PollUntil([&] { return finished == 20 && waits.Size() == 0; }));
  // The set still takes and finishes waits afterwards.
  ASSERT_TRUE(waits.TryAdd(30));
  ASSERT_EQ(waits.WaitUntil(30, std::chrono::steady_clock::now(),
                            [&](Result<flow::HandlerResult>) { ++finished; }),
            WaitSet::WaitOutcome::kWaiting);
  EXPECT_TRUE(PollUntil([&] { return finished == 21 && waits.Size() == 0; }));
  waits.Stop();
}

TEST(WaitSetTest, HandBackGivesWaitingJobsSoonestFirstThenTheResolvingOnes) {
  WaitSet waits(1, nullptr);
  waits.Start();
  const auto now = std::chrono::steady_clock::now();
  const std::pair<int64_t, std::chrono::hours> waiting[] = {{30, 3h}, {10, 1h}, {20, 2h}};
  ASSERT_TRUE(waits.TryAdd(99));  // still resolving
  for (auto [key, in] : waiting) {
    ASSERT_TRUE(waits.TryAdd(key));
    ASSERT_EQ(waits.WaitUntil(key, now + in, [](Result<flow::HandlerResult>) {}),
              WaitSet::WaitOutcome::kWaiting);
  }
  EXPECT_EQ(waits.HandBack(), (std::vector<int64_t>{10, 20, 30, 99}));
  waits.Stop();
}

TEST(WakeQueueTest, AWakeCallThatThrowsDoesNotStopTheOthers) {
  std::atomic<int> woken = 0;
  WakeQueue queue([&](int64_t key) {
    if (key == 1) throw std::runtime_error("broken");
    ++woken;
  });
  queue.Start();
  const auto now = WakeQueue::Clock::now();
  queue.Add(1, now);
  queue.Add(2, now);
  queue.Add(3, now + 20ms);
  EXPECT_TRUE(PollUntil([&] { return woken == 2; }));
  queue.Stop();
}

}  // namespace
}  // namespace marrick::delay
