#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "delay/deadline_store.h"
#include "delay/decision.h"
#include "delay/held_job.h"
#include "delay/job_timeout.h"
#include "delay/wait_set.h"

namespace marrick::delay {

// Counts and logs the activations dropped because the job was held already, here or by
// another live instance, or completed.
class Drops {
 public:
  void Note(const logging::JobRef& job, bool completed);
  uint64_t count() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_ = 0;
};

// Keeps the records of the waits beside the job's road: writes each wait's record when it
// begins, follows a record found instead when that write loses, moves each waiting job's
// time-out to its wake-up once its record is written (or at once where none is owed), and
// writes the tombstone of a completed job. The store's writer calls it back on its own
// thread; nothing here waits on Redis for a job, and no wait's end waits on Redis.
//
// The order of a record and a time-out: a wait whose record is owed moves its time-out only
// once the record is written. A holder that crashes before (its writes owed while Redis is
// away) then leaves a job that comes back at its activation's time-out, to be resolved anew,
// instead of one that comes back after a wake-up nobody knows of any more.
class RecordKeeper {
 public:
  // `store` may be null: no records; the time-outs move at once.
  RecordKeeper(WaitSet& set, DeadlineStore* store, zeebe::JobClient& client,
               JobTimeoutPolicy policy, Drops& drops);

  // Starts the store's writer, if any.
  void Start();
  // The stop: time-out moves end (a job handed back needs none); the writer goes on.
  void Stop();
  // Waits until no time-out move is in flight, at most until `until`.
  bool Join(std::chrono::steady_clock::time_point until);

  // The job's wait began (the wait set holds it, its wake-up ahead): its record is owed as
  // `write` says (kReplace replaces `found`).
  void Began(const WaitRecord& wait, Decision::Write write, std::string found);
  // A copy of a job that another live instance waits for was dropped: this activation is
  // the engine's current one, so its time-out moves to the recorded wake-up.
  void HeldElsewhere(JobIds job, int64_t wake_ms);
  // The job's completion was delivered: its tombstone replaces the record. Whether the key
  // is to stay in the wait set until the tombstone is written (the store reports it, and the
  // key leaves then).
  [[nodiscard]] bool Completed(const HeldJob& job);
  // The job was failed for its own reasons: its record goes.
  void Failed(const HeldJob& job);
  // This instance's heartbeat was found gone (Redis lost its data, or it expired while Redis
  // was away): every waiting job's record is written again, so that a copy activated later
  // finds it. A record written meanwhile by a copy elsewhere is settled as any lost write.
  void Reassert();

 private:
  // On the writer's thread.
  void lost(int64_t key, RecordRead found);
  void written(int64_t key);
  // Carries out a decision of Follow for a waiting job.
  void follow(const WaitingJob& waiting, const Seen& found, const Decision& decision);
  Holder holderOf(const Seen& seen);
  void moveTimeout(int64_t key);

  WaitSet& set_;
  DeadlineStore* const store_;
  Drops& drops_;
  JobTimeouts timeouts_;
};

}  // namespace marrick::delay
