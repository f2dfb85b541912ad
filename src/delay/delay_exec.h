#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "base/clock.h"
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
};

// The delay worker: serves the delay jobs of one job type. Each job is resolved on one of
// the job worker's handler routines and then waits on a timer of its own, so any number of
// jobs wait at once and a job's delay starts when it is accepted. At shutdown every job
// that has not finished is failed back to the engine with three retries.
class DelayExec {
 public:
  DelayExec(std::shared_ptr<zeebe::Client> zbc, std::shared_ptr<redis::Client> redis,
            std::shared_ptr<api::Client> api, std::shared_ptr<flow::ScriptEngine> scripts,
            DelayExecSettings settings, const Clock& clock = DefaultClock());
  ~DelayExec();

  // Opens the job worker. The returned clean-up closes the worker, fails the waiting jobs
  // back and returns once nothing of the worker runs any more.
  [[nodiscard]] Result<std::function<void()>> Start();

  // The job handler: drops a job that is already being handled, else runs the envelope
  // with a delay handler bound to the job's key.
  void handleJobNew(zeebe::JobClient& client, zeebe::Job job);

  // Fails every job in the wait set: retries 3, "延时节点停止工作", all within one
  // 10-second deadline.
  void failWaitingJobs();

  std::chrono::nanoseconds maxDelay() const { return maxDelay_; }
  const Clock& clock() const { return clock_; }
  WaitSet& wailList() { return wailList_; }
  // Fails one job back as at shutdown, for a job that finished resolving after the
  // waiting jobs were handed back.
  void failBack(int64_t key, zeebe::Deadline deadline);

 private:
  void stop();

  std::shared_ptr<zeebe::Client> ZbcClient;
  std::shared_ptr<redis::Client> RedisClient;
  std::shared_ptr<api::Client> APIClient;
  std::shared_ptr<flow::ScriptEngine> scripts_;
  const DelayExecSettings settings_;
  const Clock& clock_;
  const std::chrono::nanoseconds maxDelay_;
  const size_t max_waiting_;
  flow::Context context_;
  WaitSet wailList_;
  std::unique_ptr<zeebe::JobWorker> worker_;
};

std::unique_ptr<DelayExec> NewDelayExec(std::shared_ptr<zeebe::Client> zbc,
                                        std::shared_ptr<redis::Client> redis,
                                        std::shared_ptr<api::Client> api,
                                        std::shared_ptr<flow::ScriptEngine> scripts,
                                        DelayExecSettings settings);

}  // namespace marrick::delay
