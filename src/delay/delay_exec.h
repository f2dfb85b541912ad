#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "delay/admission.h"
#include "delay/completion.h"
#include "delay/deadline_store.h"
#include "delay/hand_back.h"
#include "delay/heartbeat.h"
#include "delay/held_job.h"
#include "delay/record_keeper.h"
#include "delay/wait_listing.h"
#include "delay/wait_set.h"
#include "errors/error.h"
#include "flow/context.h"
#include "redis/client.h"
#include "zeebe/client.h"
#include "zeebe/job_worker.h"

namespace marrick::flow {
class ScriptEngine;
}

namespace marrick::delay {

struct DelayExecSettings {
  std::string FlowTypeName;    // the job type served
  int64_t MaxDelayInHour = 0;  // below 1: 24000
  int MaxWaitingJobs = 0;      // below 1: 100000; activation pauses while this many are held
  // Waiting jobs' wake-up times kept in Redis (deadline_store.h); needs a Redis client.
  bool DurableDeadlines = true;
  std::string DeadlineKeyPrefix;                 // empty: "marrick:"
  std::chrono::milliseconds HeartbeatPeriod{0};  // zero or less: 10 s
  CompletionPolicy Completion;  // retries and calls in flight of the complete and fail commands
  // Every wait that does not end at once moves its job's time-out to the wake-up plus the
  // margin (job_timeout.h).
  bool UpdateJobTimeout = true;
  std::chrono::milliseconds JobTimeoutMargin{0};  // zero or less: 2 s
};

// The delay worker: serves the delay jobs of one job type. A job's road runs through four
// stages, one component each:
//   admission (admission.h)   each activation batch at once: copies of jobs held here or by
//                             another live instance are dropped, recorded wake-ups found
//                             (the rules are decision.h's);
//   resolution (resolution.h) on a handler routine: the configuration resolved, the
//                             wake-up computed;
//   the wait (wait_set.h)     no thread per wait: one wake-up thread for all of them; each
//                             wait ends from memory at its wake-up, whatever Redis does;
//   completion (completion.h) asynchronous commands with their retries.
// Beside the road, the record keeper (record_keeper.h) writes each wait's record in Redis,
// follows a record found instead, moves each waiting job's time-out to its wake-up, and
// writes the tombstones of completed jobs; the heartbeat (heartbeat.h) says this instance
// lives. With records, a later activation of a job in any instance waits for the recorded
// time instead of resolving it again, and one at or after it completes the job at once.
// This class wires them, handles each job (handleJobNew) and owns the stop, whose
// hand-back (hand_back.h) gives every job not finished back to the engine.
class DelayExec {
 public:
  // `redis`: the deadline records' client, with their short time-outs
  // (kDeadlineRedisTimeouts); null: no records.
  DelayExec(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redis::Client> redis,
            std::shared_ptr<api::Client> api, std::shared_ptr<flow::ScriptEngine> scripts,
            DelayExecSettings settings, const Clock& clock = DefaultClock());
  // Stops the worker if Stop was not called; must not run while a routine Stop left behind
  // may still run (see Stop).
  ~DelayExec();

  // Opens the job worker (and the heartbeat and the record writer). The returned clean-up
  // is Stop with a 10-second budget.
  [[nodiscard]] Result<std::function<void()>> Start();

  // The stop, all within `until` whatever hangs (the platform API, Redis, the gateway):
  //  1. admission closes: the job worker closes, the wait set takes no new waits, time-out
  //     moves are cancelled;
  //  2. resolutions in progress are cut (platform requests aborted, scripts interrupted);
  //  3. the records owed are written, so that the next holder finds them;
  //  4. the heartbeat is deleted, so that other instances take the jobs over at once; when
  //     Redis does not answer, the jobs go back with a retry back-off of the heartbeat's
  //     remaining life instead, so that the engine offers them again only once it expired;
  //  5. the hand-back: one batch of fail commands hands back every waiting job, soonest
  //     wake-up first, then those whose completion waited for a retry, those still
  //     resolving, and those received but never started; their records stay;
  //  6. completions in flight get what remains of the budget but a second, then are
  //     cancelled; those not delivered are handed back;
  //  7. one warning line sums up the hand-backs that failed.
  // Returns whether everything ended; false means a routine was left behind (stuck in a
  // call that could not be cut), and then neither this object nor the clients it uses may
  // be destroyed: the process is expected to end instead.
  bool Stop(std::chrono::steady_clock::time_point until);

  // The job handler: resolves a job admitted with its batch (or admits it alone first) and
  // begins its wait, or fails it with its error text.
  void handleJobNew(zeebe::JobClient& client, zeebe::Job job);

  // This instance's waits as GET /waits lists them, and by how soon they end, as
  // marrick_waits_due counts them (wait_listing.h). Safe from any thread while the worker
  // lives, before, during and after its stop.
  std::vector<WaitListRow> ListWaits(const WaitListQuery& query) const;
  metrics::WaitsDue CountWaitsDue() const;

  std::chrono::nanoseconds maxDelay() const { return maxDelay_; }
  const Clock& clock() const { return clock_; }
  WaitSet& wailList() { return wailList_; }
  // Null when deadlines are not kept.
  DeadlineStore* deadlines() { return store_.get(); }
  bool stopping() const { return stopping_.load(); }
  // Activations dropped because the job was held already, here or elsewhere, or completed.
  uint64_t copiesDropped() const { return drops_.count(); }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The job waits for `wake` (steady time), its record owed as `write` says.
  void beginWait(HeldJob job, SteadyTime wake, Decision::Write write, std::string found);
  // Reports a failure of the job's handling: logged, the key released, the job failed.
  void failJob(const HeldJob& job, const Error& error);
  // What becomes of a job's key and record when its command ended.
  void ended(HeldJob& job, bool completion, Completion::Outcome outcome);
  // Step 5 of the stop.
  void failWaitingJobs();

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redis::Client> RedisClient;
  std::shared_ptr<api::Client> APIClient;
  std::shared_ptr<flow::ScriptEngine> scripts_;
  const DelayExecSettings settings_;
  const Clock& clock_;
  const std::chrono::nanoseconds maxDelay_;
  const size_t max_waiting_;
  flow::Context context_;
  std::unique_ptr<DeadlineStore> store_;
  std::unique_ptr<Heartbeat> heartbeat_;
  const ListingHolder holder_;  // the holder named by ListWaits' rows
  Drops drops_;
  WaitSet wailList_;
  RecordKeeper records_;
  Completion completion_;
  Admission admission_;
  HandBack hand_back_;
  std::unique_ptr<zeebe::JobWorker> worker_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_ = false;
};

std::unique_ptr<DelayExec> NewDelayExec(std::shared_ptr<zeebe::Client> zbc,
                                        std::shared_ptr<redis::Client> redis,
                                        std::shared_ptr<api::Client> api,
                                        std::shared_ptr<flow::ScriptEngine> scripts,
                                        DelayExecSettings settings);

}  // namespace marrick::delay
