#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "delay/deadline_store.h"
#include "delay/held_job.h"
#include "delay/wait_set.h"
#include "delay/wake_queue.h"
#include "zeebe/job_client.h"

namespace marrick::delay {

// When a command about a job is sent again, and how many are in flight at once.
struct CompletionPolicy {
  std::chrono::milliseconds first_backoff{100};
  double factor = 2;
  std::chrono::milliseconds max_backoff{5000};
  double jitter = 0.2;  // each pause is scaled by a random factor in [1 - jitter, 1 + jitter]
  std::chrono::milliseconds attempt_timeout{10000};  // each attempt's own deadline
  // The window when the job's activation has timed out already (a wait longer than the job
  // time-out): counted from the first attempt. The job is still this instance's then, as its
  // deadline record names it; one job time-out is how long the engine would wait too.
  std::chrono::milliseconds expired_window{300000};
  // Commands in flight at once. More are queued in memory (one per job held at most) and
  // sent as answers come in; nothing that hands a command over ever waits for room.
  size_t max_in_flight = 256;
};

// The last stage of a job's road: the commands that answer the engine about a job, sent
// with the gateway client's asynchronous calls, so that no thread waits for an answer, and
// the end of the job's deadline record.
//
// Retries: a command that fails with a transient code (zeebe::IsTransient: UNAVAILABLE,
// DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED) is sent again after a pause with back-off and
// jitter, kept in a timer queue, while the job is still ours: until its activation
// deadline (or the expired window) or the stop. Every other code is final.
//
// A completion's end:
//   delivered, or NOT_FOUND after a transient failure (an earlier attempt may have been
//   carried out): the job is done; a tombstone replaces its record;
//   NOT_FOUND otherwise: the job is gone; its record goes;
//   any other final code, or given up: the record stays, naming no holder, so that the
//   next activation anywhere completes the job at once.
// The job's key leaves the wait set only then (after a delivered completion, once its
// tombstone is written), so that a copy that arrives meanwhile is dropped and no job is
// completed twice by one instance.
class Completion {
 public:
  // Hands a job back at the stop (the worker's fail command with three retries).
  using HandBack = std::function<void(int64_t key)>;

  // `store` may be null (no records). The client must outlive every command's answer.
  Completion(zeebe::JobClient& client, WaitSet& set, DeadlineStore* store, CompletionPolicy policy,
             HandBack hand_back);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void Start();

  // Completes the job with its variables. Never blocks.
  void Complete(HeldJob job);
  // Fails the job, leaving it one retry fewer, with `message` as given; its key has left
  // the wait set already. Never blocks.
  void Fail(HeldJob job, std::string message);

  // The stop: gives up every command waiting for a retry or for room in flight (their keys
  // are returned, for the hand-back) and every later one as it comes. Commands in flight go
  // on; one that does not end as delivered (or final) is handed back.
  std::vector<int64_t> Stop();
  // Cancels the commands still in flight (at the stop, when their time is up).
  void Cancel();
  // Waits until no command is in flight, at most until `until`; whether none is.
  bool Join(std::chrono::steady_clock::time_point until);

  // Commands waiting for a retry or for room in flight.
  size_t Pending() const;

 private:
  struct Command {
    uint64_t id = 0;
    bool complete = true;  // else a fail command
    HeldJob job;
    std::string message;  // of a fail command
    std::chrono::system_clock::time_point window_end;
    std::chrono::milliseconds backoff{0};
    bool had_transient = false;
  };
  enum class End { kDelivered, kGone, kRefused, kHandedBack };

  void submit(Command command);
  // Starts queued commands while there is room; never nested on one thread.
  void pump();
  void answered(uint64_t id, Status status);
  void decide(Command command, Status status);
  void end(Command& command, End end, const Status& status);
  void due(int64_t id);
  std::chrono::milliseconds jittered(std::chrono::milliseconds backoff);

  zeebe::JobClient& client_;
  WaitSet& set_;
  DeadlineStore* const store_;
  const CompletionPolicy policy_;
  const HandBack hand_back_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;  // in_flight_ fell to 0
  // All guarded by mutex_.
  struct Flying {
    Command command;
    std::shared_ptr<zeebe::AsyncCall> call;
  };
  std::unordered_map<uint64_t, Flying> flying_;     // in flight, by id
  std::deque<Command> queued_;                      // waiting for room in flight
  std::unordered_map<uint64_t, Command> retrying_;  // waiting for their next attempt, by id
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::minstd_rand random_;
  WakeQueue timers_;
};

}  // namespace marrick::delay
