#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zeebe/job_client.h"

namespace marrick::delay {

struct JobTimeoutPolicy {
  bool enabled = true;
  // How long after its wake-up a moved job's activation times out: room for its completion,
  // and, after a crash, how late the job comes back to be completed from its record.
  std::chrono::milliseconds margin{30000};
  std::chrono::milliseconds attempt_timeout{10000};  // each command's deadline
  size_t max_in_flight = 256;                        // more are queued
};

// Keeps a waiting job's activation as long as its wait: a job whose wake-up comes after its
// activation times out has its time-out moved to the wake-up plus the margin with one
// UpdateJobTimeout, so that the engine does not hand it out again every job time-out while
// it waits. Everything else about the job stays as it is; a command that fails leaves the job
// to those re-activations, and is never a reason to fail it.
//
// A gateway that answers UNIMPLEMENTED (older than 8.4) is remembered for the rest of the
// process with one info line; other errors write one warning per run of failures.
class JobTimeouts {
 public:
  // Receives the moved job's new activation deadline (epoch ms), on a thread of the client's.
  using Moved = std::function<void(int64_t key, int64_t deadline_ms)>;

  // The client must outlive every command's answer.
  JobTimeouts(zeebe::JobClient& client, JobTimeoutPolicy policy, Moved moved);
  ~JobTimeouts();
  JobTimeouts(const JobTimeouts&) = delete;
  JobTimeouts& operator=(const JobTimeouts&) = delete;

  // Moves the job's time-out when its wait (until `wake_ms`) outlasts its activation (until
  // `deadline_ms`, both epoch ms). Never blocks.
  void Keep(int64_t key, int64_t deadline_ms, int64_t wake_ms);
  // Moves the job's time-out to `wake_ms` plus the margin, nearer or farther (a wait that
  // moved to another wake-up after its time-out was moved). Never blocks.
  void Move(int64_t key, int64_t wake_ms);

  // The stop: nothing more is sent, queued commands are dropped and those in flight
  // cancelled (a job handed back needs no time-out).
  void Stop();
  // Waits until no command is in flight, at most until `until`; whether none is.
  bool Join(std::chrono::steady_clock::time_point until);

 private:
  struct Pending {
    int64_t key = 0;
    int64_t wake_ms = 0;
  };
  // Starts queued commands while there is room; never nested on one thread.
  void pump();
  void answered(uint64_t id, int64_t key, int64_t deadline_ms, Status status);

  zeebe::JobClient& client_;
  const JobTimeoutPolicy policy_;
  const Moved moved_;
  std::atomic<bool> unimplemented_ = false;
  std::atomic<bool> failing_ = false;  // the last answer was an error (one warning per run)

  std::mutex mutex_;
  std::condition_variable idle_;  // flying_ emptied
  // All guarded by mutex_.
  std::deque<Pending> queued_;
  std::unordered_map<uint64_t, std::shared_ptr<zeebe::AsyncCall>> flying_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace marrick::delay
