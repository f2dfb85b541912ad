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

#include "delay/held_job.h"
#include "zeebe/job_client.h"

namespace marrick::delay {

struct JobTimeoutPolicy {
  bool enabled = true;
  // How long after its wake-up a job's activation times out: room for its completion (a
  // burst of 10,000 due at once is completed within about a second), and, after its holder
  // crashed, how late the job comes back to be completed from its record.
  std::chrono::milliseconds margin{2000};
  std::chrono::milliseconds attempt_timeout{10000};  // each command's deadline
  size_t max_in_flight = 256;                        // more are queued
};

// Points a waiting job's activation at its wake-up: the job's time-out is moved to the
// wake-up plus the margin with one UpdateJobTimeout, whether that shortens the activation or
// lengthens it. The engine then neither hands a long wait out again every job time-out, nor
// keeps a short wait whose holder crashed until its time-out: it offers the job again just
// after its wake-up, and whoever receives it completes it at once from its record. A command
// that fails leaves the job to its activation's time-out, and is never a reason to fail it.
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

  // Moves the job's time-out to `wake_ms` plus the margin. Never blocks.
  void Move(JobIds job, int64_t wake_ms);

  // The stop: nothing more is sent, queued commands are dropped and those in flight
  // cancelled (a job handed back needs no time-out).
  void Stop();
  // Waits until no command is in flight, at most until `until`; whether none is.
  bool Join(std::chrono::steady_clock::time_point until);

 private:
  struct Pending {
    JobIds job;  // for the lines about a failed move
    int64_t wake_ms = 0;
  };
  // Starts queued commands while there is room; never nested on one thread.
  void pump();
  void answered(uint64_t id, const JobIds& job, int64_t deadline_ms, Status status);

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
