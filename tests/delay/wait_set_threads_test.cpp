// The wait set under threads: handlers of many jobs add, wait and release at once while
// the wake-up thread hands due jobs to a completion that finishes them, and a hand-back
// races with all of it. Run under ThreadSanitizer too (scripts/sanitize.sh tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "delay/wait_set.h"
#include "redis/poll_until.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kKeysPerThread = 300;
constexpr int kKeys = kThreads * kKeysPerThread;

// How often each key reached the completion.
struct Completions {
  std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(kKeys);
  std::atomic<int> total{0};
};

TEST(WaitSetThreadsTest, EveryKeyIsCompletedOrReleasedExactlyOnce) {
  Completions completed;
  WaitSet* set_ptr = nullptr;
  WaitSet set([&](HeldJob job) {
    ++completed.count[job.key];
    ++completed.total;
    set_ptr->Finish(job.key);  // the completion ends at once
  });
  set_ptr = &set;
  set.Start();
  std::atomic<bool> handlers_done{false};
  // A reader of the size beside the handlers, as the activation loop is.
  std::thread reader([&] {
    while (!handlers_done) (void)set.Size();
  });
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&, t] {
      for (int64_t key = t * kKeysPerThread; key < (t + 1) * kKeysPerThread; ++key) {
        ASSERT_TRUE(set.TryAdd({.key = key}));
        ASSERT_FALSE(set.TryAdd({.key = key}));  // a copy while the job is in the set
        switch (key % 3) {
          case 0:  // failed or dropped before a wait
            set.Release(key);
            break;
          case 1:  // due now
            ASSERT_EQ(set.Wait(HeldJob{.key = key}, Steady::now()), WaitSet::WaitOutcome::kWaiting);
            break;
          default:  // due a moment later, mixing wake-ups with additions
            ASSERT_EQ(set.Wait(HeldJob{.key = key},
                               Steady::now() + std::chrono::microseconds(key % 50 * 100)),
                      WaitSet::WaitOutcome::kWaiting);
        }
      }
    });
  }
  for (auto& h : handlers) h.join();
  handlers_done = true;
  reader.join();

  const int waited = kKeys - (kKeys + 2) / 3;  // every key but the released ones
  EXPECT_TRUE(testing::PollUntil([&] { return completed.total == waited && set.Size() == 0; }, 30s))
      << completed.total.load() << " completed, " << set.Size() << " left";
  set.Stop();
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(completed.count[key].load(), key % 3 == 0 ? 0 : 1) << "key " << key;
  }
}

// The hand-back comes while every handler is still adding and waiting, and each handler
// goes on until it has seen it: some waits begin before it, some after. Whatever the
// interleaving, a job is completed, or handed back, or refused its wait; never two of them.
TEST(WaitSetThreadsTest, HandBackRacingWithWaitsNeverCompletesAHandedBackKey) {
  // Room for every handler to go on adding until it has seen the hand-back.
  constexpr int kRaceKeysPerThread = 50'000;
  constexpr int kRaceKeys = kThreads * kRaceKeysPerThread;
  struct {
    std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(kRaceKeys);
    std::atomic<int> total{0};
  } completed;
  WaitSet set([&](HeldJob job) {
    ++completed.count[job.key];
    ++completed.total;
  });
  set.Start();
  std::vector<std::atomic<int>> refused(kRaceKeys);
  std::vector<std::atomic<bool>> tried(kRaceKeys);
  std::vector<std::atomic<bool>> told_handed_back(kRaceKeys);
  std::atomic<int> started{0};
  std::atomic<bool> handed_back_flag{false};
  std::atomic<int> after_hand_back{0};  // waits begun once the hand-back had returned
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&, t] {
      for (int64_t key = t * kRaceKeysPerThread; key < (t + 1) * kRaceKeysPerThread; ++key) {
        const bool after = handed_back_flag.load();
        ++started;
        tried[key] = true;
        if (!set.TryAdd({.key = key})) {
          ++refused[key];
          continue;
        }
        // Half the keys fall due during the run, half long after it.
        auto wake = key % 2 == 0 ? Steady::now() + std::chrono::microseconds(key % 20 * 50)
                                 : Steady::now() + 1h;
        switch (set.Wait(HeldJob{.key = key}, wake)) {
          case WaitSet::WaitOutcome::kWaiting:
            break;
          case WaitSet::WaitOutcome::kHandedBack:  // resolving at the hand-back
            told_handed_back[key] = true;
            break;
          case WaitSet::WaitOutcome::kStopping:
            ++refused[key];
            break;
        }
        if (after) {
          ++after_hand_back;
          break;  // seen the hand-back, and waited once more after it
        }
      }
    });
  }
  ASSERT_TRUE(testing::PollUntil([&] { return started >= 1000; }));
  std::vector<int64_t> handed_back;
  for (const JobIds& job : set.HandBack(Steady::time_point::max()).first) {
    handed_back.push_back(job.key);
  }
  handed_back_flag = true;
  for (auto& h : handlers) h.join();
  set.Stop();

  // The race happened: waits were handed back, and waits began after the hand-back.
  EXPECT_FALSE(handed_back.empty());
  EXPECT_GT(after_hand_back.load(), 0);
  std::vector<bool> was_handed_back(kRaceKeys);
  for (int64_t key : handed_back) {
    ASSERT_GE(key, 0);
    ASSERT_LT(key, kRaceKeys);
    was_handed_back[key] = true;
  }
  // Every job that came ended one way only.
  for (int key = 0; key < kRaceKeys; ++key) {
    if (!tried[key]) continue;
    const int done = completed.count[key].load();
    if (told_handed_back[key]) EXPECT_TRUE(was_handed_back[key]) << "key " << key;
    const int ways = done + int(was_handed_back[key]) + int(refused[key].load() > 0);
    EXPECT_EQ(ways, 1) << "key " << key << ": completed " << done << ", handed back "
                       << was_handed_back[key] << ", refused " << refused[key].load();
  }
}

}  // namespace
}  // namespace marrick::delay
