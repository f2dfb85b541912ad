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

#include "delay/held_job.h"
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
  // How long past the job's activation deadline (or past the first attempt, when that came
  // later) transient failures are still retried. A waiting job's activation ends a short
  // margin after its wake-up, and a gateway away for longer than that at the wake-up must
  // not end in a given-up completion: a second completion of the job is refused by the
  // engine, so going on for a bounded time past the deadline costs nothing.
  std::chrono::milliseconds past_deadline{60000};
  // Commands in flight at once. More are queued in memory (one per job held at most) and
  // sent as answers come in; nothing that hands a command over ever waits for room.
  size_t max_in_flight = 256;
};

// The last stage of a job's road: the commands that answer the engine about a job, sent
// with the gateway client's asynchronous calls, so that no thread waits for an answer.
//
// Retries: a command that fails with a transient code (zeebe::IsTransient: UNAVAILABLE,
// DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED) is sent again after a pause with back-off and
// jitter, kept in a timer queue, until the window of CompletionPolicy::past_deadline or the
// stop. Every other code is final.
//
// A command's end, reported to OnEnd with its job:
//   kDelivered  accepted; or a completion answered NOT_FOUND after a transient failure (an
//               earlier attempt may have been carried out);
//   kElsewhere  NOT_FOUND otherwise: the job was completed elsewhere (the engine is the
//               fence: a copy of the job may have been completed by another instance), or
//               it is gone with its process instance; counted, never an error;
//   kRefused    any other final code, or the window ran out;
//   kHandedBack the stop came first; the job goes back with the hand-back.
// The completion logs and counts each end; what becomes of the job's key and record is the
// receiver's.
class Completion {
 public:
  enum class Outcome { kDelivered, kElsewhere, kRefused, kHandedBack };
  // Called once per command, on a thread of the gateway client, of the timer, or of the
  // caller (a command submitted after the stop began); it must not block.
  using OnEnd = std::function<void(HeldJob& job, bool completion, Outcome outcome)>;

  // The client must outlive every command's answer.
  Completion(zeebe::JobClient& client, CompletionPolicy policy, OnEnd on_end);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void Start();

  // Completes the job with its variables. Never blocks.
  void Complete(HeldJob job);
  // Fails the job, leaving it one retry fewer, with `message` as given; its key has left
  // the wait set already. Never blocks.
  void Fail(HeldJob job, std::string message);

  // The stop: gives up every command waiting for a retry or for room in flight, and every
  // later one as it comes (those end as kHandedBack). Returns the jobs given up now, without
  // reporting them: the caller hands them back itself, and finishes their keys. Commands in
  // flight go on; one that does not end as delivered (or final) is handed back.
  std::vector<JobIds> Stop();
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

  void submit(Command command);
  // Starts queued commands while there is room; never nested on one thread.
  void pump();
  void answered(uint64_t id, Status status);
  void decide(Command command, Status status);
  void end(Command& command, Outcome outcome, const Status& status);
  void due(int64_t id);
  std::chrono::milliseconds jittered(std::chrono::milliseconds backoff);

  zeebe::JobClient& client_;
  const CompletionPolicy policy_;
  const OnEnd on_end_;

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
