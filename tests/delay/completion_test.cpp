// The completion stage against the gateway test server over real gRPC: which codes are
// sent again, how the pauses grow and spread, the window a job's commands have, the bound
// on calls in flight, and the stop.

#include "delay/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "gateway_server.h"
#include "redis/poll_until.h"
#include "zeebe/new_zeebe.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using testing::JobState;
using testing::NewJob;
using testing::PollUntil;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    auto client = zeebe::NewZeebe(
        zeebe::ZeebeConfig{.GatewayAddress = gateway_.address(), .UsePlaintextConnection = true},
        [](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }
  void TearDown() override {
    completion_.reset();
    if (client_.cleanup) client_.cleanup();
  }

  void Begin(CompletionPolicy policy) {
    completion_ = std::make_unique<Completion>(
        *client_.client, policy, [this](HeldJob& job, bool, Completion::Outcome outcome) {
          std::lock_guard lock(mutex_);
          ended_.emplace(job.key, outcome);
          if (outcome == Completion::Outcome::kHandedBack) handed_back_.push_back(job.key);
        });
    completion_->Start();
  }

  // A job at the gateway whose activation ends `window` from now.
  HeldJob Held(std::chrono::milliseconds window = 60s) {
    const int64_t key = gateway_.CreateJob(NewJob{.type = "t", .variables = R"({"a":1})"});
    return HeldJob{.key = key,
                   .activation_deadline_ms = NowMs() + window.count(),
                   .retries = 3,
                   .process_id = InternedText("p"),
                   .variables = R"({"a":1})"};
  }

  std::vector<std::chrono::steady_clock::time_point> CallTimes(int64_t key) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& request : gateway_.Requests("CompleteJob")) {
      if (request.complete.jobkey() == key) times.push_back(request.received);
    }
    return times;
  }

  // How the job's command ended, once it has.
  std::optional<Completion::Outcome> Ended(int64_t key) {
    std::lock_guard lock(mutex_);
    auto it = ended_.find(key);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
  }

  testing::TestGateway gateway_;
  zeebe::ClientWithCleanup client_;
  std::unique_ptr<Completion> completion_;
  std::mutex mutex_;
  std::map<int64_t, Completion::Outcome> ended_;  // guarded by mutex_
  std::vector<int64_t> handed_back_;              // guarded by mutex_
};

TEST_F(CompletionTest, TransientCodesAreSentAgainAndOthersEndTheCompletionAtOnce) {
  Begin({.first_backoff = 20ms, .max_backoff = 40ms});
  using Outcome = Completion::Outcome;
  struct Case {
    grpc::StatusCode code;
    int injected;
    size_t calls;  // complete commands sent in all
    JobState state;
    Outcome outcome;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, 2, 3, JobState::kCompleted, Outcome::kDelivered},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 2, 3, JobState::kCompleted, Outcome::kDelivered},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 3, 4, JobState::kCompleted, Outcome::kDelivered},
      // Completed elsewhere (or gone): not an error.
      {grpc::StatusCode::NOT_FOUND, 1, 1, JobState::kActivatable, Outcome::kElsewhere},
      {grpc::StatusCode::INTERNAL, 1, 1, JobState::kActivatable, Outcome::kRefused},
      {grpc::StatusCode::UNAUTHENTICATED, 1, 1, JobState::kActivatable, Outcome::kRefused},
      {grpc::StatusCode::INVALID_ARGUMENT, 1, 1, JobState::kActivatable, Outcome::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::StatusCodeName(c.code));
    gateway_.FailNextCalls("CompleteJob", c.injected, c.code);
    HeldJob job = Held();
    const int64_t key = job.key;
    completion_->Complete(std::move(job));
    // Reported once the completion has ended: every attempt it would make has been made.
    ASSERT_TRUE(PollUntil([&] { return Ended(key).has_value(); }));
    EXPECT_EQ(Ended(key), c.outcome);
    EXPECT_EQ(CallTimes(key).size(), c.calls);
    EXPECT_EQ(gateway_.jobs().Get(key)->state, c.state);
  }
  EXPECT_EQ(gateway_.Calls("FailJob"), 0u);
}

// Each pause is the previous one times the factor (at most the maximum), spread by the
// jitter and never outside it.
TEST_F(CompletionTest, PausesGrowByTheFactorWithinTheJitter) {
  const CompletionPolicy policy{
      .first_backoff = 100ms, .factor = 2, .max_backoff = 400ms, .jitter = 0.2};
  Begin(policy);
  gateway_.FailNextCalls("CompleteJob", 4, grpc::StatusCode::UNAVAILABLE);
  HeldJob job = Held();
  const int64_t key = job.key;
  completion_->Complete(std::move(job));
  ASSERT_TRUE(PollUntil([&] { return Ended(key).has_value(); }));
  const auto times = CallTimes(key);
  ASSERT_EQ(times.size(), 5u);
  const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 400ms};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    const auto gap = times[i + 1] - times[i];
    EXPECT_GE(gap, pauses[i] * 8 / 10);
    // Above the jitter's bound by at most what the machine adds to a round trip.
    EXPECT_LE(gap, pauses[i] * 12 / 10 + 150ms);
  }
  EXPECT_EQ(gateway_.jobs().Get(key)->state, JobState::kCompleted);
}

// Transient failures are retried past the job's activation deadline for a bounded time: a
// short activation (a wait's time-out points at its wake-up) must not cut a completion
// short; from the first attempt when the deadline had passed already.
TEST_F(CompletionTest, RetriesGoOnPastTheActivationForABoundedTime) {
  // Pauses long beside what a loaded machine adds to a call's way to the gateway, so that
  // an attempt started past the window shows beyond that allowance.
  Begin({.first_backoff = 200ms, .max_backoff = 200ms, .past_deadline = 1200ms});
  struct Case {
    std::string name;
    std::chrono::milliseconds activation_left;
    std::chrono::milliseconds window;
  };
  const Case cases[] = {{"activation", 500ms, 1700ms}, {"expired", -1s, 1200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.FailNextCalls("CompleteJob", 1000, grpc::StatusCode::UNAVAILABLE);
    HeldJob job = Held(c.activation_left);
    const int64_t key = job.key;
    const auto start = std::chrono::steady_clock::now();
    completion_->Complete(std::move(job));
    ASSERT_TRUE(PollUntil([&] { return Ended(key).has_value(); }, 5s));
    EXPECT_EQ(Ended(key), Completion::Outcome::kRefused);
    const auto times = CallTimes(key);
    ASSERT_GE(times.size(), 2u);
    // The last attempt goes out within the window (and reaches the gateway a moment later).
    EXPECT_LE(times.back() - start, c.window + 100ms);
    // Given up only once the next pause would have run past the window.
    EXPECT_GE(times.back() - start, c.window - 200ms * 12 / 10 - 50ms);
    gateway_.FailNextCalls("CompleteJob", 0, grpc::StatusCode::OK);
  }
}

// At most max_in_flight calls at once: with a gateway that takes 200 ms per call, ten
// completions bounded to two at a time take five rounds.
TEST_F(CompletionTest, CallsInFlightAreBoundedAndTheRestQueued) {
  Begin({.max_in_flight = 2});
  gateway_.SetCallDelay(200ms);
  std::vector<int64_t> keys;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    HeldJob job = Held();
    keys.push_back(job.key);
    completion_->Complete(std::move(job));
  }
  // Handing them over never waited for the gateway.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  for (int64_t key : keys) ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 200ms);
  gateway_.SetCallDelay(0ms);
}

// The stop gives up the commands waiting for a retry (their keys go to the hand-back
// batch) and hands back a completion in flight that does not end as delivered.
TEST_F(CompletionTest, TheStopGivesUpRetriesAndHandsBackCompletionsCutInFlight) {
  Begin({.first_backoff = 10s});
  gateway_.FailNextCalls("CompleteJob", 1, grpc::StatusCode::UNAVAILABLE);
  HeldJob retrying = Held();
  const int64_t retrying_key = retrying.key;
  completion_->Complete(std::move(retrying));
  ASSERT_TRUE(PollUntil([&] { return completion_->Pending() == 1; }));

  gateway_.SetCallDelay(60s);
  HeldJob flying = Held();
  const int64_t flying_key = flying.key;
  completion_->Complete(std::move(flying));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return CallTimes(flying_key).size() == 1; }));

  const std::vector<JobIds> given_up = completion_->Stop();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].key, retrying_key);
  EXPECT_EQ(given_up[0].process_id, std::string_view("p"));
  EXPECT_FALSE(completion_->Join(std::chrono::steady_clock::now() + 100ms));
  completion_->Cancel();
  EXPECT_TRUE(completion_->Join(std::chrono::steady_clock::now() + 5s));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(handed_back_, (std::vector<int64_t>{flying_key}));
  }
  // The one given up is the caller's to hand back; the one cut in flight was reported.
  EXPECT_FALSE(Ended(retrying_key));
  EXPECT_EQ(Ended(flying_key), Completion::Outcome::kHandedBack);
  // A completion handed over after the stop goes back at once.
  HeldJob late = Held();
  const int64_t late_key = late.key;
  completion_->Complete(std::move(late));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(handed_back_.back(), late_key);
  EXPECT_EQ(CallTimes(retrying_key).size(), 1u);
  gateway_.SetCallDelay(0ms);
}

}  // namespace
}  // namespace marrick::delay
