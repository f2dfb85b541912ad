#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "delay/counting_mutex.h"
#include "delay/held_job.h"
#include "delay/wait_table.h"
#include "delay/wake_queue.h"

namespace marrick::delay {

// A waiting job as the record keeper reads it: its record, and its identifiers for the lines
// about it.
struct WaitingJob {
  WaitRecord record;
  JobIds job;
};

// The wait: the wait set holds the key of every job this instance handles, from its
// admission until its last command has ended, so that a copy of the job that the engine
// hands out meanwhile is recognised and dropped; and it holds the waits themselves. A
// waiting job holds no thread: its wake-up sits in a WakeQueue, whose thread hands the job,
// once due, straight to the completion (on_due).
//
// A job's road through it:
//   TryAdd → Wait → (due) on_due → Finish                  waited, then completed
//   TryAdd → Wait with a time already past → on_due → Finish  (on_due on the caller's thread)
//   TryAdd → Release                                        dropped or failed before a wait
// HandBack, at the stop, takes every job admitted, resolving or waiting; jobs whose
// completion is under way stay with the completion, which hands back those it gives up.
// Each job's identifiers stay with its key from TryAdd on, so that the lines the set writes
// about a job (its wake-up, its key leaving) and the hand-back's carry them.
// A wait ends from memory at its wake-up, whatever Redis does; a record found later may move
// it (Reschedule) or, for a job that another live instance holds or that was completed,
// drop it (DropWait).
class WaitSet {
 public:
  using Steady = std::chrono::steady_clock;
  // Receives each job whose wait is over; called on the wake-up thread, or on the thread of
  // a Wait whose time has passed already. It must not block.
  using OnDue = std::function<void(HeldJob job)>;

  explicit WaitSet(OnDue on_due);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  void Start();
  // Drops every wait not yet due and ends the wake-up thread; no on_due runs after it.
  void Stop();

  // Adds the job's key, with its identifiers, unless the key is in the set already; one
  // atomic step.
  [[nodiscard]] bool TryAdd(JobIds job);
  // The key leaves: the job's handling ended without a completion here. Returns whether the
  // job had been handed back (then the stop has answered for it).
  bool Release(int64_t key);

  // The job waits until `wake`; a time already past hands it to on_due at once. Either way
  // the job moves in (kWaiting). When the wait cannot begin the key leaves and the caller
  // keeps the job: kHandedBack, the stop answered for the job already; kStopping, the set
  // stopped taking waits before the job was handed back, and the caller must hand it back
  // itself.
  enum class WaitOutcome { kWaiting, kHandedBack, kStopping };
  [[nodiscard]] WaitOutcome Wait(HeldJob&& job, Steady::time_point wake);
  // A waiting job's wait ends at the wake-up `wake_ms` (epoch ms) instead; false when the
  // job no longer waits.
  bool Reschedule(int64_t key, int64_t wake_ms);
  // A waiting job that is not this instance's after all: the key leaves, nothing is sent;
  // false when the job no longer waits.
  bool DropWait(int64_t key);
  // The record of a waiting job: nullopt when it does not wait.
  std::optional<WaitingJob> RecordOf(int64_t key) const;
  // The records of every waiting job that has one (recorded).
  std::vector<WaitRecord> Recorded() const;
  // Whether the waiting job's time-out is to move for its wake-up now: the job, its record
  // holding the wake-up, once per wake-up it waits for (the caller sends the move); nullopt
  // when it does not wait, its wake-up has passed, or its time-out was moved for that
  // wake-up already.
  std::optional<WaitingJob> ClaimTimeoutMove(int64_t key);
  // The waiting job's activation now times out at `deadline_ms` (epoch ms), as its
  // completion's window; nothing for a job that no longer waits.
  void MoveDeadline(int64_t key, int64_t deadline_ms);
  // A copy of the waiting job; nullopt when it does not wait.
  std::optional<HeldJob> Waiting(int64_t key) const;

  // The job's completion has ended (delivered or given up): the key leaves.
  void Finish(int64_t key);

  // The jobs a stop hands back, each list in the order to send it.
  struct HandedBack {
    std::vector<JobIds> first;  // the waits due by the horizon, soonest first, then resolving
    std::vector<JobIds> later;  // the waits due after it, soonest first
  };
  // Marks every job admitted, resolving or waiting as handed back and returns them; their
  // waits end without a completion, and later Wait calls are refused.
  HandedBack HandBack(Steady::time_point horizon);

  size_t Size() const;

  // Calls `visit(const HeldJob&, Steady::time_point wake, WaitState state)` for each job
  // that waits (kWaiting, its wake-up possibly past already) or whose completion is under way
  // (kCompleting), with the set's lock held for one chunk of the table at a time
  // (WaitTable::kChunkEntries places), never for the whole set: waits that begin or end
  // meanwhile may or may not be seen (a job whose wait ended and began again meanwhile,
  // twice). A completing job keeps its keys, wake-up and identifiers; its variables went
  // to the completion. `visit` must not call the set. `between()`, when given, runs
  // after each chunk with the lock released: work that need not hold it goes there. Between
  // two chunks the visit gives its core away and lets a thread waiting for the lock take it
  // first (up to kVisitPause).
  template <class Visit, class Between>
  void VisitWaits(Visit&& visit, Between&& between) const;
  template <class Visit>
  void VisitWaits(Visit&& visit) const {
    VisitWaits(std::forward<Visit>(visit), [] {});
  }
  // The same for the waiting jobs alone: `visit(const HeldJob&, Steady::time_point wake)`.
  template <class Visit>
  void VisitWaiting(Visit&& visit) const;

 private:
  void wake(int64_t key);
  // A job whose completion begins leaves in its entry what a listing shows of it (its keys
  // and wake-up); needs mutex_.
  static void keepListed(WaitEntry& entry, const HeldJob& job, Steady::time_point wake);
  // Hands a due job to the completion; needs mutex_ (released by it).
  void complete(std::unique_lock<CountingMutex>& lock, WaitEntry& entry);
  // Erases the entry and logs the removal line; needs mutex_ (released by it).
  void eraseAndLog(std::unique_lock<CountingMutex>& lock, WaitEntry& entry);

  // The longest a visit leaves the lock to others between two chunks.
  static constexpr std::chrono::milliseconds kVisitPause{2};

  const OnDue on_due_;
  mutable CountingMutex mutex_;
  WaitTable entries_;      // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  WakeQueue wake_queue_;
};

template <class Visit, class Between>
void WaitSet::VisitWaits(Visit&& visit, Between&& between) const {
  for (size_t chunk = 0;; ++chunk) {
    {
      std::lock_guard lock(mutex_);
      if (chunk >= entries_.chunks()) return;
      for (const WaitEntry& entry : entries_.chunk(chunk)) {
        if (entry.state == WaitState::kWaiting || entry.state == WaitState::kCompleting) {
          visit(entry.job, entry.wake, entry.state);
        }
      }
    }
    between();
    // Whoever waits for the lock goes first: the wake-up thread and the admission must not
    // wait for the whole visit. Bounded, so that a stream of them cannot stall the visit.
    const auto until = Steady::now() + kVisitPause;
    do {
      std::this_thread::yield();
    } while (mutex_.contended() && Steady::now() < until);
  }
}

template <class Visit>
void WaitSet::VisitWaiting(Visit&& visit) const {
  VisitWaits([&](const HeldJob& job, Steady::time_point wake, WaitState state) {
    if (state == WaitState::kWaiting) visit(job, wake);
  });
}

// Logs the end of a job's wait ("key=<key>,延时结束 time=<now>").
void LogWakeUp(const HeldJob& job);

}  // namespace marrick::delay
