/*
 * Runs the wake-up queue with its own thread against real time. The callbacks given to the
 * constructor record what that thread does, and the recorded results are checked once Stop has
 * returned. Between them the tests cover the order and earliest moment of wake-ups, the timer
 * slack of the thread, and what a stop does to entries not yet due.
 */
#include "delay/wake_queue.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;

TEST(WakeQueueTest, WakesEachKeyAtItsDeadlineInDeadlineOrder) {
  std::mutex mutex;
  std::vector<std::pair<int64_t, WakeQueue::Clock::time_point>> woken;
  WakeQueue queue([&](int64_t key) {
    std::lock_guard lock(mutex);
    woken.emplace_back(key, WakeQueue::Clock::now());
  });
  queue.Start();
  auto start = WakeQueue::Clock::now();
  // Added as 3, 1, 2 but due as 1, 2, 3, so waking in insertion order would fail.
  queue.Add(3, start + 60ms);
  queue.Add(1, start - 1s);  // already due
  queue.Add(2, start + 30ms);
  auto deadline = start + 10s;
  while (WakeQueue::Clock::now() < deadline) {
    // Held for one pass only: the callback needs the same mutex to record a wake-up.
    std::lock_guard lock(mutex);
    if (woken.size() == 3) break;
  }
  queue.Stop();
  ASSERT_EQ(woken.size(), 3u);
  EXPECT_EQ(woken[0].first, 1);
  EXPECT_EQ(woken[1].first, 2);
  EXPECT_EQ(woken[2].first, 3);
  EXPECT_GE(woken[1].second, start + 30ms);
  EXPECT_GE(woken[2].second, start + 60ms);
}

// Its thread's timed waits end as close to their deadline as the kernel allows: no timer
// slack (50 µs by default) is added to merge wake-ups.
TEST(WakeQueueTest, ItsThreadHasTheLeastTimerSlack) {
  // Stays at -1 until the callback has run, which the loop below waits for.
  std::atomic<long> slack = -1;
  WakeQueue queue([&](int64_t) { slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); });
  queue.Start();
  queue.Add(1, WakeQueue::Clock::now() + 5ms);
  const auto deadline = WakeQueue::Clock::now() + 10s;
  while (slack.load() < 0 && WakeQueue::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  queue.Stop();
  EXPECT_EQ(slack.load(), 1);
  EXPECT_NE(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1) << "only the queue's thread";
}

TEST(WakeQueueTest, StopDropsPendingEntriesAndReturnsAtOnce) {
  std::atomic<int> calls = 0;
  WakeQueue queue([&](int64_t) { ++calls; });
  queue.Start();
  for (int i = 0; i < 1000; ++i) queue.Add(i, WakeQueue::Clock::now() + 1h);
  EXPECT_EQ(queue.Pending(), 1000u);
  queue.Stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(queue.Pending(), 0u);
}

}  // namespace
}  // namespace marrick::delay
