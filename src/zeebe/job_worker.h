#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zeebe/client.h"
#include "zeebe/job.h"
#include "zeebe/job_worker_options.h"

namespace marrick::zeebe {

// The longest wait between activation requests after failures (unless the poll interval is
// longer still).
inline constexpr std::chrono::milliseconds kMaxActivationBackoff{5000};

// The wait before the next activation request after `failures` (at least 1) failed requests
// in a row: the poll interval after the first, then 1.6 times longer after each further one,
// at most kMaxActivationBackoff (or the poll interval when that is longer), spread by
// `jitter` (-1 to 1) over ±10 % and still within that bound. An unreachable gateway so gets
// a request every 5 s instead of every poll interval.
std::chrono::milliseconds ActivationBackoff(std::chrono::milliseconds poll_interval, int failures,
                                            double jitter);

// Activates jobs of one type and hands each to a handler, on three kinds of routine:
//  - the poller asks the gateway for as many jobs as there is room for (max_active_jobs
//    minus the active ones), queues what arrives, then waits for a finished job, the poll
//    interval, a wake-up or the stop; it asks again once no more than the poll threshold of
//    jobs is active;
//  - the dispatcher hands queued jobs in order to idle handler routines, and, with an
//    admission (JobWorkerOptions::admit), each batch to one of them first;
//  - `concurrency` handler routines each run the admission for one batch, or the handler
//    for one job, at a time.
// A job is active from its arrival until its handler call returns. Failed activation
// requests are printed and the poller goes on after ActivationBackoff (only Close cuts that
// wait short); the first successful request ends the back-off. Nothing stops the poller but
// Close.
class JobWorker {
 public:
  // The client must outlive the worker. Nothing runs until Start.
  JobWorker(Client& client, JobWorkerOptions options, JobHandler handler);
  ~JobWorker();  // closes the worker

  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  void Start();

  // Makes the poller re-check at once whether it may ask for jobs, instead of at the end of
  // the poll interval; for a caller that has just freed capacity or ended a pause.
  void Wake();

  // Stops polling and dispatching, cancels an activation request in flight, keeps the jobs
  // received but not started for TakeUnstarted, and returns once no handler call is
  // running. Any number of threads may call it, but never a handler.
  void Close();
  // Returns once Close has finished.
  void AwaitClose();

  // After Close: the jobs that were received but never given to the handler (queued, or
  // handed to a routine that had not started them), for the caller to hand back. Each job
  // is returned once; later calls return what is left (nothing).
  std::vector<Job> TakeUnstarted();

 private:
  void Poll();
  struct Activation {
    int queued = 0;       // jobs queued
    bool failed = false;  // the request could not be made or its stream failed
  };
  // Sends one activation request for up to `room` jobs and queues what arrives.
  Activation Activate(int room);
  void Dispatch();
  void RunHandlers(size_t routine);
  // Runs the admission of one batch on a handler routine, then queues what it kept.
  void AdmitBatch(std::vector<Job> batch, std::unique_lock<std::mutex>& lock);
  void PrintError(std::string_view line) const;

  Client& client_;
  const JobWorkerOptions options_;
  const JobHandler handler_;
  const int threshold_;  // most active jobs at which the poller may ask for more

  struct Routine {
    std::optional<Job> job;                 // handed over by the dispatcher; guarded by mu_
    std::optional<std::vector<Job>> batch;  // a batch to admit, likewise
    std::condition_variable ready;          // signalled when job is set or on stop
    std::thread thread;
  };

  std::mutex mu_;
  // All guarded by mu_.
  bool started_ = false;
  bool stopping_ = false;
  bool close_started_ = false;
  bool closed_ = false;
  bool woken_ = false;
  int finished_ = 0;                      // handler calls returned, not yet seen by the poller
  std::deque<Job> queue_;                 // admitted jobs; with batches_, at most max_active_jobs
  std::deque<std::vector<Job>> batches_;  // batches not yet admitted
  std::vector<Job> unstarted_;            // received, never started, after a stop
  std::vector<size_t> idle_;              // routines waiting for a job
  JobStream* stream_ = nullptr;           // the poller's request in flight, for Close to cancel
  std::condition_variable poller_wake_;   // finished_, woken_ or stopping_ changed
  std::condition_variable dispatch_;      // queue_ or idle_ grew, or stopping_
  std::condition_variable closed_cv_;     // closed_ became true

  std::vector<Routine> routines_;
  std::thread poller_;
  std::thread dispatcher_;
};

}  // namespace marrick::zeebe
