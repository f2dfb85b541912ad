// The wait set under threads: handlers of many jobs add, wait and finish at once while the
// wake queue and the completion pool answer them, and a hand-back races with all of it.
// Run under ThreadSanitizer too (scripts/sanitize.sh tsan).
#include "delay/wait_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "redis/poll_until.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kKeysPerThread = 300;
constexpr int kKeys = kThreads * kKeysPerThread;

std::atomic<int> woken_calls{0};
void CountWake(int64_t) { ++woken_calls; }

// How often each key was answered (its done callback called).
struct Answers {
  std::vector<std::atomic<int>> count = std::vector<std::atomic<int>>(kKeys);
  std::atomic<int> total{0};
  flow::HandlerDone For(int64_t key) {
    return [this, key](Result<flow::HandlerResult>) {
      ++count[key];
      ++total;
    };
  }
};

TEST(WaitSetThreadsTest, EveryKeyIsAnsweredExactlyOnce) {
  woken_calls = 0;
  Answers answers;
  WaitSet set(2, CountWake);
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
        ASSERT_TRUE(set.TryAdd(key));
        ASSERT_FALSE(set.TryAdd(key));  // a re-activation while the job is in the set
        switch (key % 3) {
          case 0:  // an error or a time already past: finished at once
            set.Finish(key, answers.For(key), flow::HandlerResult{});
            break;
          case 1:  // due now
            ASSERT_EQ(set.WaitUntil(key, Clock::now(), answers.For(key)),
                      WaitSet::WaitOutcome::kWaiting);
            break;
          default:  // due a moment later, mixing wake-ups with additions
            ASSERT_EQ(set.WaitUntil(key, Clock::now() + std::chrono::microseconds(key % 50 * 100),
                                    answers.For(key)),
                      WaitSet::WaitOutcome::kWaiting);
        }
      }
    });
  }
  for (auto& h : handlers) h.join();
  handlers_done = true;
  reader.join();

  EXPECT_TRUE(testing::PollUntil([&] { return answers.total == kKeys && set.Size() == 0; }, 30s))
      << answers.total.load() << " answered, " << set.Size() << " left";
  set.Stop();
  for (int key = 0; key < kKeys; ++key) EXPECT_EQ(answers.count[key].load(), 1) << "key " << key;
  EXPECT_EQ(woken_calls.load(), kKeys - (kKeys + 2) / 3);  // every key but those finished at once
}

TEST(WaitSetThreadsTest, HandBackRacingWithWakeUpsNeverCompletesAHandedBackKey) {
  Answers answers;
  WaitSet set(2, nullptr);
  set.Start();
  std::vector<std::atomic<int>> refused(kKeys);
  std::atomic<int> started{0};
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&, t] {
      for (int64_t key = t * kKeysPerThread; key < (t + 1) * kKeysPerThread; ++key) {
        ++started;
        if (!set.TryAdd(key)) {
          ++refused[key];
          continue;
        }
        // Half the keys fall due during the run, half long after it.
        auto wake = key % 2 == 0 ? Clock::now() + std::chrono::microseconds(key % 20 * 50)
                                 : Clock::now() + 1h;
        if (set.WaitUntil(key, wake, answers.For(key)) != WaitSet::WaitOutcome::kWaiting) {
          ++refused[key];
        }
      }
    });
  }
  // The stop arrives while handlers are still adding.
  ASSERT_TRUE(testing::PollUntil([&] { return started >= kKeys / 2; }));
  std::vector<int64_t> handed_back = set.HandBack();
  for (auto& h : handlers) h.join();
  set.Stop();

  std::vector<bool> was_handed_back(kKeys);
  for (int64_t key : handed_back) {
    ASSERT_GE(key, 0);
    ASSERT_LT(key, kKeys);
    was_handed_back[key] = true;
  }
  for (int key = 0; key < kKeys; ++key) {
    SCOPED_TRACE(key);
    int completed = answers.count[key].load();
    EXPECT_LE(completed, 1);
    if (was_handed_back[key]) {
      EXPECT_EQ(completed, 0);
    }
    // A key is completed, or handed back or refused a wait; nothing else happens to a job.
    EXPECT_EQ(completed + int(was_handed_back[key] || refused[key] > 0), 1);
  }
}

}  // namespace
}  // namespace marrick::delay
