#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "delay/deadline_store.h"
#include "delay/wait_set.h"
#include "zeebe/job.h"

namespace marrick::delay {

// The first stage of a job's road: decides, for each activation batch at once, which jobs
// this instance takes on. A job is dropped when it is already held, here (its key is in
// the wait set) or by another live instance (its record names one whose heartbeat exists),
// and when its record is a tombstone (a late copy of a completed job). With records, one
// pipeline reads the records of the whole batch, and one more the heartbeats of the holders
// they name, if any.
//
// What a record found means for a job admitted:
//   none: the job is resolved as new; its record is written (SET NX) when its wait begins,
//     and if one turns up then, the job follows it (Follow);
//   unknown (Redis not answering): as none, but another live instance may hold the job (a
//     copy the engine handed out again): a wait still ahead when its turn comes completes
//     only once its record is settled, when Redis answers again;
//   one of another job (other instance keys: another cluster, an earlier run) or one that
//     does not parse: resolved as new, and that record replaced when the wait begins;
//   its own, held by nobody, by a dead instance or by this one (the earlier two-field form
//     counts as its own): the wait resumes at the recorded wake-up, without resolving.
class Admission {
 public:
  struct Admitted {
    bool resume = false;    // wait for the recorded wake-up instead of resolving
    int64_t wake_ms = 0;    // the recorded wake-up, when resuming
    bool recorded = false;  // a record of this job exists
    // Redis did not answer: whether another instance holds the job is not known, so its
    // completion waits until its record is settled.
    bool unknown = false;
    // The record to replace when the wait begins (another's, a dead holder's, another
    // job's); nullopt: none to replace, or none needed (this instance holds it).
    std::optional<std::string> replace;
  };

  // `store` may be null: no records, the wait set alone decides.
  Admission(WaitSet& set, DeadlineStore* store) : set_(set), store_(store) {}

  // Admits a batch: the dropped jobs are removed from it; each job left has its key in the
  // wait set and its decision kept for Take.
  void Admit(std::vector<zeebe::Job>& batch);
  // The decision for a job about to be handled: the one its batch's admission kept, or, for
  // a job whose batch was not admitted, one made now for it alone. Nullopt: dropped.
  std::optional<Admitted> Take(const zeebe::Job& job);

  // A record write that began or took over a wait lost to `found`: the waiting job follows
  // the record, as its admission would have (dropped, moved to the recorded wake-up, or the
  // found record replaced). Called on the deadline store's writer thread. Returns the
  // recorded wake-up when the job now follows it: its wait moved there, or it was dropped
  // for the live holder that waits for it.
  std::optional<int64_t> Follow(int64_t job_key, std::optional<std::string> found);

  // Activations dropped because the job was held already, here or elsewhere, or completed.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  // What a record means for a job, before the holder's heartbeat is known.
  struct Reading {
    enum class Kind { kNew, kResume, kHeldElsewhere, kCompleted } kind = Kind::kNew;
    Admitted admitted;
    std::string holder;  // kHeldElsewhere: whose heartbeat decides
  };
  Reading read(int64_t process_instance_key, int64_t element_instance_key,
               const std::optional<std::string>& text) const;
  // Counts and logs a dropped activation.
  void dropped(int64_t job_key, bool completed);

  WaitSet& set_;
  DeadlineStore* const store_;
  std::mutex mutex_;
  std::unordered_map<int64_t, Admitted> admitted_;  // by job key; guarded by mutex_
  std::atomic<uint64_t> dropped_ = 0;
};

}  // namespace marrick::delay
