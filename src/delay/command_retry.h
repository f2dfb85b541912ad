#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "delay/wake_queue.h"
#include "flow/job_envelope.h"

namespace marrick::delay {

// When a command about a job is sent again.
struct RetryPolicy {
  std::chrono::milliseconds first_backoff{100};
  double factor = 2;
  std::chrono::milliseconds max_backoff{5000};
  double jitter = 0.2;  // each pause is scaled by a random factor in [1 - jitter, 1 + jitter]
  std::chrono::milliseconds attempt_timeout{10000};  // each attempt's own deadline
  // The window when the job's activation has timed out already (a wait longer than the job
  // time-out): counted from the first attempt. The job is still this instance's then, as
  // its deadline record names it; one job time-out is how long the engine would wait too.
  std::chrono::milliseconds expired_window{300000};
};

// Sends the commands of the job envelope, again with back-off and jitter while they fail
// with a transient code (zeebe::IsTransient: UNAVAILABLE, DEADLINE_EXCEEDED,
// RESOURCE_EXHAUSTED) and the job is still ours: until its activation deadline (or the
// expired window) or the stop. Any other code is final: the command ends at once.
//
// The first attempt runs on the calling thread; later ones on a small pool of the
// retrier's own after a pause kept in a wake queue, so that a job whose command is
// retried holds no thread and never holds up the wake-ups and completions of others.
class CommandRetry final : public flow::CommandSender {
 public:
  enum class End {
    kDelivered,  // the engine took the command
    kRefused,    // a final code
    kGivenUp,    // transient codes until the window closed, or the stop
  };
  // Called once per command, after its `sent`, with how it ended; may be empty.
  using OnEnd = std::function<void(Command command, int64_t key, End end, const Status& last)>;

  // The windows and deadlines are on the system clock itself, not on a Clock a test may
  // move: they are the gateway's deadlines.
  CommandRetry(RetryPolicy policy, OnEnd on_end);
  ~CommandRetry() override;

  void Start();
  // Gives up every command waiting for its next attempt (their keys are returned, in the
  // order their attempts were due) and refuses later retries: a command whose attempt
  // fails with a transient code from now on is given up at once. Attempts in flight run
  // to their own deadline; Join waits for them.
  std::vector<int64_t> Stop();
  // Waits until no attempt runs any more, at most until `until`; whether none runs.
  bool Join(std::chrono::steady_clock::time_point until);

  void Send(Command command, int64_t key, int64_t activation_deadline_ms, Attempt attempt,
            Sent sent) override;

  // Commands waiting for their next attempt.
  size_t Pending() const;

 private:
  struct Retrying {
    Command command;
    int64_t key;
    std::chrono::system_clock::time_point window_end;
    std::chrono::milliseconds backoff;
    Attempt attempt;
    Sent sent;
  };
  // Runs one attempt of `p` and then ends it or schedules the next.
  void run(Retrying p);
  void end(Retrying& p, End end, Status last);
  void due(int64_t id);
  std::chrono::milliseconds jittered(std::chrono::milliseconds backoff);

  const RetryPolicy policy_;
  const OnEnd on_end_;
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, Retrying> pending_;  // by id; guarded by mutex_
  int64_t next_id_ = 0;                           // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  int running_ = 0;                               // attempts on the pool; guarded by mutex_
  std::condition_variable idle_;                  // running_ fell to 0
  std::minstd_rand random_;                       // guarded by mutex_
  WakeQueue timers_;
  asio::thread_pool pool_;
};

}  // namespace marrick::delay
