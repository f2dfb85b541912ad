#include "delay/wait_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "redis/poll_until.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;
using Steady = std::chrono::steady_clock;

// The jobs handed to the completion, in order.
struct Due {
  std::mutex mutex;
  std::vector<HeldJob> jobs;             // guarded by mutex
  std::vector<std::thread::id> threads;  // guarded by mutex
  WaitSet::OnDue Callback() {
    return [this](HeldJob job) {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<int64_t> Keys() {
    std::lock_guard lock(mutex);
    std::vector<int64_t> keys;
    for (const auto& job : jobs) keys.push_back(job.key);
    return keys;
  }
};

TEST(WaitSetTest, AKeyStaysUntilTheCompletionEndsSoThatCopiesAreDropped) {
  Due due;
  WaitSet waits(due.Callback());
  waits.Start();
  ASSERT_TRUE(waits.TryAdd({.key = 1}));
  ASSERT_EQ(waits.Wait(HeldJob{.key = 1, .variables = R"({"a":1})"}, Steady::now() + 20ms),
            WaitSet::WaitOutcome::kWaiting);
  ASSERT_TRUE(PollUntil([&] { return due.Keys().size() == 1; }));
  EXPECT_EQ(due.jobs[0].variables, R"({"a":1})");
  EXPECT_NE(due.threads[0], std::this_thread::get_id());  // the wake-up thread's
  EXPECT_FALSE(waits.TryAdd({.key = 1})) << "a copy arriving while the job is being completed";
  waits.Finish(1);
  EXPECT_TRUE(waits.TryAdd({.key = 1}));

  // A time already past goes to the completion at once, on the caller's thread.
  ASSERT_TRUE(waits.TryAdd({.key = 2}));
  ASSERT_EQ(waits.Wait(HeldJob{.key = 2}, Steady::now() - 1s), WaitSet::WaitOutcome::kWaiting);
  EXPECT_EQ(due.Keys(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(due.threads[1], std::this_thread::get_id());
  waits.Stop();
}

// The wake-up of the time-out move claimed for the key, if one is.
std::optional<int64_t> ClaimedWake(WaitSet& waits, int64_t key) {
  auto claimed = waits.ClaimTimeoutMove(key);
  if (!claimed) return std::nullopt;
  EXPECT_EQ(claimed->job.key, key);
  return claimed->record.wake_ms;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(WaitSetTest, RescheduledWaitsEndAtTheirNewTimeAndDroppedOnesNever) {
  Due due;
  WaitSet waits(due.Callback());
  waits.Start();
  const auto now = Steady::now();
  for (int64_t key : {1, 2, 3}) ASSERT_TRUE(waits.TryAdd({.key = key}));
  ASSERT_EQ(waits.Wait(HeldJob{.key = 1}, now + 1h), WaitSet::WaitOutcome::kWaiting);
  ASSERT_EQ(waits.Wait(HeldJob{.key = 2}, now + 10ms), WaitSet::WaitOutcome::kWaiting);
  ASSERT_EQ(waits.Wait(HeldJob{.key = 3}, now + 20ms), WaitSet::WaitOutcome::kWaiting);
  const int64_t sooner = NowMs() + 60;
  EXPECT_TRUE(waits.Reschedule(1, sooner));
  EXPECT_TRUE(waits.Reschedule(2, NowMs() + 3'600'000));  // later
  EXPECT_TRUE(waits.DropWait(3));
  EXPECT_EQ(waits.Waiting(1)->wake_ms, sooner);
  ASSERT_TRUE(PollUntil([&] { return !due.Keys().empty(); }));
  // Keys 2 and 3 were due long before key 1's new time.
  EXPECT_EQ(due.Keys(), (std::vector<int64_t>{1}));
  EXPECT_EQ(due.jobs[0].wake_ms, sooner);
  EXPECT_FALSE(waits.Reschedule(3, NowMs()));
  EXPECT_FALSE(waits.DropWait(1)) << "being completed, no longer waiting";
  EXPECT_EQ(waits.Size(), 2u);  // 1 completing, 2 waiting
  waits.Stop();
}

// A waiting job's time-out is moved once per wake-up it waits for: again after its wait
// moved, never for a wake-up already past or a job that does not wait.
TEST(WaitSetTest, ATimeOutMoveIsClaimedOncePerWakeUp) {
  Due due;
  WaitSet waits(due.Callback());
  waits.Start();
  const int64_t wake_ms = NowMs() + 3'600'000;
  ASSERT_TRUE(waits.TryAdd({.key = 1}));
  ASSERT_EQ(waits.Wait(HeldJob{.key = 1, .wake_ms = wake_ms, .recorded = true}, Steady::now() + 1h),
            WaitSet::WaitOutcome::kWaiting);
  ASSERT_TRUE(waits.TryAdd({.key = 2}));
  ASSERT_EQ(waits.Wait(HeldJob{.key = 2, .wake_ms = wake_ms}, Steady::now() + 1h),
            WaitSet::WaitOutcome::kWaiting);
  EXPECT_EQ(ClaimedWake(waits, 1), wake_ms);
  EXPECT_EQ(ClaimedWake(waits, 1), std::nullopt) << "moved for that wake-up already";
  ASSERT_TRUE(waits.Reschedule(1, wake_ms + 1000));
  EXPECT_EQ(ClaimedWake(waits, 1), wake_ms + 1000);
  EXPECT_EQ(ClaimedWake(waits, 7), std::nullopt) << "not waiting";
  ASSERT_TRUE(waits.Reschedule(2, NowMs() + 3'600'000));
  ASSERT_TRUE(waits.Reschedule(2, NowMs() - 1));
  ASSERT_TRUE(PollUntil([&] { return due.Keys().size() == 1; }));
  EXPECT_EQ(ClaimedWake(waits, 2), std::nullopt) << "due, being completed";
  // Only the waits with a record are written again.
  const auto recorded = waits.Recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].key, 1);
  EXPECT_EQ(recorded[0].wake_ms, wake_ms + 1000);
  waits.Stop();
}

// The jobs handed back come with their identifiers, for the hand-back's lines about each:
// a waiting job's, and a resolving one's as it was added.
TEST(WaitSetTest, HandBackGivesWaitsDueSoonThenTheResolvingOnesThenLaterWaitsAndKeepsCompletions) {
  Due due;
  WaitSet waits(due.Callback());
  waits.Start();
  const auto now = Steady::now();
  const std::pair<int64_t, std::chrono::hours> waiting[] = {{30, 3h}, {10, 1h}, {20, 2h}};
  auto element = [](int64_t key) { return InternedText("Wait_" + std::to_string(key)); };
  ASSERT_TRUE(waits.TryAdd({.key = 99, .process_instance_key = 990, .element_id = element(99)}));
  ASSERT_TRUE(waits.TryAdd({.key = 77}));  // being completed: the completion answers for it
  ASSERT_EQ(waits.Wait(HeldJob{.key = 77}, now), WaitSet::WaitOutcome::kWaiting);
  for (auto [key, in] : waiting) {
    ASSERT_TRUE(waits.TryAdd({.key = key}));
    ASSERT_EQ(waits.Wait(
                  HeldJob{.key = key, .process_instance_key = key * 10, .element_id = element(key)},
                  now + in),
              WaitSet::WaitOutcome::kWaiting);
  }
  const WaitSet::HandedBack order = waits.HandBack(now + 90min);
  auto keys_of = [&](const std::vector<JobIds>& jobs) {
    std::vector<int64_t> keys;
    for (const JobIds& job : jobs) {
      keys.push_back(job.key);
      EXPECT_EQ(job.process_instance_key, job.key * 10) << job.key;
      EXPECT_EQ(job.element_id, element(job.key)) << job.key;
    }
    return keys;
  };
  EXPECT_EQ(keys_of(order.first), (std::vector<int64_t>{10, 99}));
  EXPECT_EQ(keys_of(order.later), (std::vector<int64_t>{20, 30}));
  // The resolving job's wait is refused; its release says it was handed back.
  EXPECT_EQ(waits.Wait(HeldJob{.key = 99}, now + 1h), WaitSet::WaitOutcome::kHandedBack);
  // A wait refused at the stop leaves the job with the caller, to be handed back.
  ASSERT_TRUE(waits.TryAdd({.key = 5}));
  HeldJob late{.key = 5, .variables = R"({"a":1})"};
  EXPECT_EQ(waits.Wait(std::move(late), now + 1h), WaitSet::WaitOutcome::kStopping);
  EXPECT_EQ(late.variables, R"({"a":1})");
  EXPECT_TRUE(waits.Release(10));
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
