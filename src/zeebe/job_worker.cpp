/*
 * Keeps a bounded number of jobs active by polling the gateway and running a handler on each job.
 * The poller thread streams jobs into queue_, or whole batches into batches_ when an admit hook is
 * set; the dispatcher hands each to an idle routine, and routines report back through finished_,
 * which makes the poller ask for more. The queues, the idle list, the routine slots and the stop
 * flags are shared under mu_, which is released around handlers, hooks and gateway calls. Close
 * stops and joins the threads, leaving jobs that never started in unstarted_ for TakeUnstarted.
 */
#include "zeebe/job_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <utility>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::zeebe {

// Grows the wait by 1.6 for each failure after the first: with 100 ms and a higher bound, the
// third failure gives 256 ms, and a jitter of 1 makes that 282 ms. A poll interval above the
// maximum becomes the bound itself.
std::chrono::milliseconds ActivationBackoff(std::chrono::milliseconds poll_interval, int failures,
                                            double jitter) {
  constexpr double kFactor = 1.6;
  constexpr double kSpread = 0.1;
  const double bound = static_cast<double>(std::max(kMaxActivationBackoff, poll_interval).count());
  double wait = static_cast<double>(poll_interval.count());
  for (int i = 1; i < failures && wait < bound; ++i) wait *= kFactor;
  wait = std::min(wait, bound) * (1 + kSpread * std::clamp(jitter, -1.0, 1.0));
  // Capped again because positive jitter could lift a wait already at the bound above it.
  return std::chrono::milliseconds(std::llround(std::min(wait, bound)));
}

Result<std::unique_ptr<JobWorker>> Client::OpenJobWorker(JobWorkerOptions options,
                                                         JobHandler handler) {
  if (options.job_type.empty()) return Fail("job worker: job type is empty");
  if (options.max_active_jobs < 1) {
    return Fail(fmt::format("job worker: max active jobs must be at least 1, not {}",
                            options.max_active_jobs));
  }
  if (options.concurrency < 1) {
    return Fail(
        fmt::format("job worker: concurrency must be at least 1, not {}", options.concurrency));
  }
  if (options.poll_interval.count() <= 0) return Fail("job worker: poll interval must be positive");
  if (!handler) return Fail("job worker: no job handler");
  if (options.worker_name.empty()) options.worker_name = WorkerName();
  // The worker keeps a reference to this client, so the client must outlive it.
  auto worker = std::make_unique<JobWorker>(*this, std::move(options), std::move(handler));
  worker->Start();
  return worker;
}

// The poller asks again once active jobs are down to the threshold: 32 jobs at 0.3 give 9.6,
// rounded to 10. routines_ gets its final size here, since the threads hold references to its
// elements.
JobWorker::JobWorker(Client& client, JobWorkerOptions options, JobHandler handler)
    : client_(client),
      options_(std::move(options)),
      handler_(std::move(handler)),
      threshold_(static_cast<int>(std::lround(options_.max_active_jobs * options_.poll_threshold))),
      routines_(static_cast<size_t>(std::max(options_.concurrency, 1))) {}

JobWorker::~JobWorker() {
  Close();
}

void JobWorker::Start() {
  // Held until every thread member is assigned, so a concurrent Close sees either no threads or
  // all of them. A Close that came first makes this a no-op.
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  for (size_t i = 0; i < routines_.size(); ++i) {
    idle_.push_back(i);
    routines_[i].thread = std::thread([this, i] { RunHandlers(i); });
  }
  dispatcher_ = std::thread([this] { Dispatch(); });
  poller_ = std::thread([this] { Poll(); });
}

void JobWorker::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  poller_wake_.notify_one();
}

// Must not be called from a handler or a hook: it joins the very thread that would be running it.
// The first caller does the work, and later ones wait until it is done.
void JobWorker::Close() {
  {
    std::unique_lock lock(mu_);
    if (close_started_) {
      closed_cv_.wait(lock, [&] { return closed_; });
      return;
    }
    close_started_ = true;
    stopping_ = true;
    for (Job& job : queue_) unstarted_.push_back(std::move(job));
    queue_.clear();
    for (auto& batch : batches_) {
      for (Job& job : batch) unstarted_.push_back(std::move(job));
    }
    batches_.clear();
    // stream_ is cleared under the same lock before the stream is destroyed, so this pointer is
    // still alive. The cancel ends a Next that would otherwise hold up the join below.
    if (stream_ != nullptr) stream_->Cancel();
    poller_wake_.notify_all();
    dispatch_.notify_all();
    for (auto& routine : routines_) routine.ready.notify_all();
  }
  // Joined without mu_, which the threads need to see the stop and to put their remaining jobs
  // into unstarted_. That list is complete only after the last join.
  if (poller_.joinable()) poller_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto& routine : routines_) {
    if (routine.thread.joinable()) routine.thread.join();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  closed_cv_.notify_all();
}

std::vector<Job> JobWorker::TakeUnstarted() {
  std::lock_guard lock(mu_);
  return std::exchange(unstarted_, {});
}

void JobWorker::AwaitClose() {
  std::unique_lock lock(mu_);
  closed_cv_.wait(lock, [&] { return closed_; });
}

void JobWorker::Poll() {
  // The active count belongs to this routine alone; handler routines report finished jobs
  // through finished_.
  int active = 0;
  bool ask = true;
  int failures = 0;  // failed activation requests in a row
  std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  for (;;) {
    metrics::Progress(metrics::Loop::kPoller, options_.request_deadline + options_.poll_interval);
    bool failed = false;
    // paused is the caller's code: it runs without mu_ so that it may call Wake.
    if (ask && !(options_.paused && options_.paused())) {
      Activation activation = Activate(options_.max_active_jobs - active);
      // Jobs may finish while Activate is still reading. They wait in finished_ and are subtracted
      // below, after this addition, so the count does not drop too early.
      active += activation.queued;
      failed = activation.failed;
      failures = failed ? failures + 1 : 0;
    }
    std::unique_lock lock(mu_);
    if (failed) {
      // Finished jobs and wake-ups do not shorten a back-off; only the stop does.
      poller_wake_.wait_for(lock,
                            ActivationBackoff(options_.poll_interval, failures, jitter(random)),
                            [&] { return stopping_; });
    } else {
      poller_wake_.wait_for(lock, options_.poll_interval,
                            [&] { return stopping_ || finished_ > 0 || woken_; });
    }
    if (stopping_) return;
    active -= std::exchange(finished_, 0);
    woken_ = false;
    // A wake-up only ends the wait; it does not override the threshold. With a maximum of 32 and a
    // threshold of 10, the next request goes out when 10 are active and asks for 22.
    ask = active <= threshold_;
  }
}

JobWorker::Activation JobWorker::Activate(int room) {
  ActivationRequest request{
      .type = options_.job_type,
      .worker = options_.worker_name,
      .timeout = options_.job_timeout,
      .max_jobs = room,
      .fetch_variables = options_.fetch_variables,
      .request_timeout = options_.request_timeout,
      .tenant_ids = options_.tenant_ids,
  };
  auto opened =
      client_.ActivateJobs(request, std::chrono::system_clock::now() + options_.request_deadline);
  if (!opened) {
    PrintError(fmt::format("worker '{}' failed to open job stream: {}\n", options_.worker_name,
                           opened.error().text()));
    return {.failed = true};
  }
  std::unique_ptr<JobStream> stream = std::move(*opened);
  {
    std::lock_guard lock(mu_);
    // Close may have run before stream_ was published and so had nothing to cancel; the stream is
    // dropped here unread.
    if (stopping_) return {};
    stream_ = stream.get();
  }
  int queued = 0;
  for (;;) {
    // Called without mu_, because it can block for the whole long poll and Close needs the lock to
    // cancel it. It yields jobs, an empty optional at the normal end, or an error.
    auto batch = stream->Next();
    std::unique_lock lock(mu_);
    if (batch && *batch) {
      metrics::JobsActivated((*batch)->size());
      // After a stop the cancelled stream is drained; its jobs are kept for the caller.
      if (stopping_) {
        for (Job& job : **batch) unstarted_.push_back(std::move(job));
        continue;
      }
      queued += static_cast<int>((*batch)->size());
      if (options_.admit) {
        // Kept whole so that the admit hook sees the jobs of one response together.
        batches_.push_back(std::move(**batch));
      } else {
        for (Job& job : **batch) queue_.push_back(std::move(job));
      }
      dispatch_.notify_one();
      continue;
    }
    stream_ = nullptr;
    bool stopped = stopping_;
    lock.unlock();
    // The normal end of the stream, the request's own deadline and our own cancellation are
    // not failures.
    if (!batch && !stopped && !batch.error().Is(ErrorKind::kDeadlineExceeded)) {
      PrintError(fmt::format("Failed to activate jobs for worker '{}': {}\n", options_.worker_name,
                             batch.error().text()));
      // Jobs received before the error are already queued, so they must still count as active.
      return {.queued = queued, .failed = true};
    }
    return {.queued = queued};
  }
}

void JobWorker::Dispatch() {
  std::unique_lock lock(mu_);
  for (;;) {
    dispatch_.wait(lock, [&] {
      return stopping_ || ((!queue_.empty() || !batches_.empty()) && !idle_.empty());
    });
    if (stopping_) return;
    // An index is in idle_ only while its routine's slots are empty, so nothing is overwritten
    // here. The routine that became idle last is used first.
    Routine& routine = routines_[idle_.back()];
    idle_.pop_back();
    // Batches first: the sooner a batch is admitted, the sooner its jobs can start.
    if (!batches_.empty()) {
      routine.batch = std::move(batches_.front());
      batches_.pop_front();
    } else {
      routine.job = std::move(queue_.front());
      queue_.pop_front();
    }
    routine.ready.notify_one();
  }
}

void JobWorker::RunHandlers(size_t index) {
  Routine& routine = routines_[index];
  std::unique_lock lock(mu_);
  for (;;) {
    routine.ready.wait(
        lock, [&] { return stopping_ || routine.job.has_value() || routine.batch.has_value(); });
    // A job handed over but not yet started when the stop came is kept like a queued one.
    if (stopping_) {
      if (routine.job) unstarted_.push_back(std::move(*routine.job));
      if (routine.batch) {
        for (Job& job : *routine.batch) unstarted_.push_back(std::move(job));
      }
      routine.job.reset();
      routine.batch.reset();
      return;
    }
    if (routine.batch) {
      std::vector<Job> batch = std::move(*routine.batch);
      routine.batch.reset();
      // Releases the lock while the hook runs and returns with it held again. The routine becomes
      // idle only afterwards, and the notification below also covers the jobs just queued.
      AdmitBatch(std::move(batch), lock);
      idle_.push_back(index);
      dispatch_.notify_one();
      continue;
    }
    Job job = std::move(*routine.job);
    routine.job.reset();
    lock.unlock();
    // The handler takes the job; its identifiers are kept for a line about its failure.
    const int64_t key = job.Key;
    const int64_t instance = job.ProcessInstanceKey;
    const std::string element = job.ElementId;
    const std::string process = job.BpmnProcessId;
    try {
      // An exception that escaped the thread would end the process. A job whose handler threw
      // still counts as finished below, which frees its place.
      handler_(client_, std::move(job));
    } catch (const std::exception& e) {
      logging::AboutJob({key, instance, element, process})
          .Errorf("job handler failed for job {}: {}", key, e.what());
    } catch (...) {
      logging::AboutJob({key, instance, element, process})
          .Errorf("job handler failed for job {}", key);
    }
    lock.lock();
    ++finished_;
    idle_.push_back(index);
    poller_wake_.notify_one();
    dispatch_.notify_one();
  }
}

// Runs the admit hook, which may remove jobs from the batch in place, and queues what is left. If
// 7 of 10 remain, 3 are reported as finished, so the poller regains their room without a handler
// running.
void JobWorker::AdmitBatch(std::vector<Job> batch, std::unique_lock<std::mutex>& lock) {
  const size_t received = batch.size();
  lock.unlock();
  try {
    options_.admit(batch);
  } catch (const std::exception& e) {
    // The jobs go to the handler unadmitted; it decides what to make of them.
    logging::Errorf("job admission failed: {}", e.what());
  } catch (...) {
    logging::Errorf("job admission failed");
  }
  lock.lock();
  // Removed jobs are finished; after a stop the rest are kept like queued ones.
  finished_ += static_cast<int>(received - std::min(received, batch.size()));
  for (Job& job : batch) {
    if (stopping_) {
      unstarted_.push_back(std::move(job));
    } else {
      queue_.push_back(std::move(job));
    }
  }
  poller_wake_.notify_one();
}

void JobWorker::PrintError(std::string_view line) const {
  if (options_.print_error) {
    options_.print_error(line);
  } else {
    // Written by length, since a string_view need not end in a null character.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace marrick::zeebe
