#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/clock.h"
#include "delay/command_retry.h"
#include "delay/deadline_store.h"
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
  int MaxWaitingJobs = 0;      // below 1: 100000; activation pauses while this many wait
  int CompletionThreads = 4;   // threads that complete jobs whose wait is over
  // Waiting jobs' wake-up times kept in Redis (deadline_store.h); needs a Redis client.
  bool DurableDeadlines = true;
  RetryPolicy Retry;  // of the complete and fail commands
};

// The delay worker: serves the delay jobs of one job type. Each job is resolved on one of
// the job worker's handler routines and then waits on a timer of its own, so any number of
// jobs wait at once and a job's delay starts when it is accepted. With durable deadlines
// the wake-up time is kept in Redis: a later activation of the job, in any instance, waits
// for the recorded time instead of resolving the job again, and an activation of a job
// that another live instance holds is dropped. At the stop every job that has not finished
// is failed back to the engine with three retries.
class DelayExec : private flow::CommandSender {
 public:
  DelayExec(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redis::Client> redis,
            std::shared_ptr<api::Client> api, std::shared_ptr<flow::ScriptEngine> scripts,
            DelayExecSettings settings, const Clock& clock = DefaultClock());
  // Stops the worker if Stop was not called; must not run while a routine Stop left behind
  // may still run (see Stop).
  ~DelayExec();

  // Opens the job worker (and the heartbeat). The returned clean-up is Stop with a 10-second
  // budget.
  [[nodiscard]] Result<std::function<void()>> Start();

  // The stop, all within `until` whatever hangs (the platform API, Redis, the gateway):
  //  1. admission closes: the job worker closes, the wait set takes no new waits;
  //  2. resolutions in progress are cut (platform requests aborted, scripts interrupted);
  //  3. the heartbeat is deleted, so that other instances take the jobs over at once;
  //  4. one batch of fail commands (retries 3, "延时节点停止工作") hands back every waiting
  //     job, soonest wake-up first, then the jobs still resolving or retrying their
  //     completion, then those received but never started; their deadline records stay;
  //  5. the waits are dropped and the worker's routines joined with what remains.
  // Returns whether everything ended; false means a routine was left behind (stuck in a
  // call that could not be cut), and then neither this object nor the clients it uses may
  // be destroyed: the process is expected to end instead.
  bool Stop(std::chrono::steady_clock::time_point until);

  // The job handler: drops a job that is already being handled (here, or by another live
  // instance), resumes one whose wake-up is recorded, else runs the envelope with a delay
  // handler bound to the job's key.
  void handleJobNew(zeebe::JobClient& client, zeebe::Job job);

  std::chrono::nanoseconds maxDelay() const { return maxDelay_; }
  const Clock& clock() const { return clock_; }
  WaitSet& wailList() { return wailList_; }
  // Null when deadlines are not kept.
  DeadlineStore* deadlines() { return deadlines_.get(); }
  // Hands one job back as at the stop, for a job whose handling ended after the stop began:
  // with the batch if that has not gone out yet, else on its own.
  void failBack(int64_t key);
  bool stopping() const { return stopping_.load(); }
  // Activations dropped because the job was already held, here or by another instance.
  uint64_t copiesDropped() const { return copies_dropped_.load(); }

 private:
  void Send(Command command, int64_t key, int64_t activation_deadline_ms, Attempt attempt,
            Sent sent) override;
  void commandEnded(Command command, int64_t key, CommandRetry::End end, const Status& last);

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redis::Client> RedisClient;
  std::shared_ptr<api::Client> APIClient;
  std::shared_ptr<flow::ScriptEngine> scripts_;
  const DelayExecSettings settings_;
  const Clock& clock_;
  const std::chrono::nanoseconds maxDelay_;
  const size_t max_waiting_;
  flow::Context context_;
  std::unique_ptr<DeadlineStore> deadlines_;
  WaitSet wailList_;
  CommandRetry retry_;
  std::unique_ptr<zeebe::JobWorker> worker_;
  bool started_ = false;
  bool stopped_ = false;

  std::atomic<bool> stopping_ = false;
  std::atomic<uint64_t> copies_dropped_ = 0;
  std::mutex hand_back_mutex_;
  bool handed_back_ = false;            // guarded by hand_back_mutex_
  std::vector<int64_t> late_;           // guarded by hand_back_mutex_
  std::unordered_set<int64_t> handed_back_keys_;  // guarded by hand_back_mutex_
  std::chrono::steady_clock::time_point until_;  // guarded by hand_back_mutex_
};

std::unique_ptr<DelayExec> NewDelayExec(std::shared_ptr<zeebe::Client> zbc,
                                        std::shared_ptr<redis::Client> redis,
                                        std::shared_ptr<api::Client> api,
                                        std::shared_ptr<flow::ScriptEngine> scripts,
                                        DelayExecSettings settings);

}  // namespace marrick::delay
