/*
 * Gives unfinished jobs back to the engine by failing them with a retry back-off, each key at most
 * once. Begin sets the deadline and back-off that later sends copy, so it comes first. Jobs passed
 * to One before the batch are parked and leave with Batch; after it, One sends each by its own
 * asynchronous command. Join waits for those commands, and Summarize then logs one line from the
 * failure count and first failure that both paths share under the mutex.
 */
#include "delay/hand_back.h"

#include "logging/job_entry.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

using std::chrono::steady_clock;

// The wall-clock deadline for a gateway call that must end by `until`.
zeebe::Deadline WallDeadline(steady_clock::time_point until) {
  // Only the time left carries over between the clocks: 3 s left becomes the wall clock's now plus
  // 3 s, and a deadline already passed becomes now.
  auto left = until - steady_clock::now();
  if (left < steady_clock::duration::zero()) left = {};
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

}  // namespace

void HandBack::Begin(steady_clock::time_point until, std::chrono::milliseconds retry_backoff) {
  std::lock_guard lock(mutex_);
  until_ = until;
  retry_backoff_ = retry_backoff;
}

void HandBack::failed(const JobIds& job, const Error& error) {
  logging::AboutJob(LogRef(job))
      .Debugf("结束时发送失败请求出错: key={}, msg={}", job.key, error.text());
  std::lock_guard lock(mutex_);
  ++failures_;
  if (!first_failure_) first_failure_.emplace(job.key, error.text());
}

void HandBack::One(JobIds job) {
  steady_clock::time_point until;
  std::chrono::milliseconds backoff;
  {
    // Testing batch_sent_ and parking share one lock; otherwise a job could be parked just after
    // Batch emptied early_ and never be sent.
    std::lock_guard lock(mutex_);
    if (!batch_sent_) {
      early_.push_back(std::move(job));
      return;
    }
    if (!sent_.insert(job.key).second) return;
    until = until_;
    backoff = retry_backoff_;
    // Counted before the send, so that Join cannot see zero while this command is still on its
    // way.
    ++in_flight_;
  }
  metrics::JobHandedBack();
  logging::AboutJob(LogRef(job)).Debugf("key={}, 由于worker停止工作导致延时任务失败", job.key);
  // Copied out because the same call moves job into the callback, and the order in which arguments
  // are evaluated is unspecified.
  const int64_t key = job.key;
  client_.SendAsync(zeebe::FailCommand{.key = key,
                                       .retries = kRetries,
                                       .message = std::string(kMessage),
                                       .retry_backoff = backoff},
                    WallDeadline(until), [this, job = std::move(job)](Status sent) {
                      // failed() takes mutex_ itself, so it runs before the lock below, and before
                      // the count drops, so that a Join that succeeded implies the failure is
                      // recorded.
                      if (!sent) failed(job, sent.error());
                      std::lock_guard lock(mutex_);
                      if (--in_flight_ == 0) idle_.notify_all();
                    });
}

void HandBack::Batch(std::vector<JobIds> jobs, std::vector<JobIds> later) {
  zeebe::FailCommand command{.retries = kRetries, .message = std::string(kMessage)};
  steady_clock::time_point until;
  {
    std::lock_guard lock(mutex_);
    batch_sent_ = true;
    jobs.insert(jobs.end(), std::make_move_iterator(early_.begin()),
                std::make_move_iterator(early_.end()));
    early_.clear();
    until = until_;
    command.retry_backoff = retry_backoff_;
    sent_.reserve(sent_.size() + jobs.size() + later.size());
    auto sent_already = [&](const JobIds& job) { return !sent_.insert(job.key).second; };
    // jobs is filtered before later, so a key in both lists keeps the plain back-off.
    std::erase_if(jobs, sent_already);
    std::erase_if(later, sent_already);
  }
  // One batch, the later waits after the others, each slice's back-off a step longer.
  std::vector<std::chrono::milliseconds> backoffs;
  if (!later.empty()) {
    backoffs.assign(jobs.size(), command.retry_backoff);
    // Rounded up, so that i / per_slice stays below kLaterSlices: with 25 jobs and, say, 10
    // slices, each slice takes 3 and the last index is 24 / 3 = 8.
    const size_t per_slice = (later.size() + kLaterSlices - 1) / kLaterSlices;
    for (size_t i = 0; i < later.size(); ++i) {
      backoffs.push_back(std::max<std::chrono::milliseconds>(
          command.retry_backoff, kLaterBackOff + std::chrono::milliseconds(kLaterSpread) *
                                                     (i / per_slice) / kLaterSlices));
    }
    // Appended in the order the back-offs were pushed, so that backoffs[i] belongs to jobs[i].
    jobs.insert(jobs.end(), std::make_move_iterator(later.begin()),
                std::make_move_iterator(later.end()));
  }
  send(jobs, command, backoffs, until);
}

void HandBack::send(std::span<const JobIds> jobs, const zeebe::FailCommand& command,
                    std::span<const std::chrono::milliseconds> backoffs,
                    steady_clock::time_point until) {
  for (size_t i = 0; i < jobs.size(); ++i) metrics::JobHandedBack();
  if (jobs.empty()) return;
  const bool debug = logging::Enabled(logging::Level::kDebug);
  if (debug) {
    for (const JobIds& job : jobs) {
      logging::AboutJob(LogRef(job)).Debugf("key={}, 由于worker停止工作导致延时任务失败", job.key);
    }
  }
  std::vector<int64_t> keys;
  keys.reserve(jobs.size());
  for (const JobIds& job : jobs) keys.push_back(job.key);
  auto statuses = client_.FailJobs(keys, command, backoffs, WallDeadline(until));
  // Summed up here and added at once: past the budget most of a million can fail.
  size_t failures = 0;
  std::optional<std::pair<int64_t, std::string>> first;
  for (size_t i = 0; i < statuses.size() && i < keys.size(); ++i) {
    if (statuses[i]) continue;
    if (debug) {
      logging::AboutJob(LogRef(jobs[i]))
          .Debugf("结束时发送失败请求出错: key={}, msg={}", keys[i], statuses[i].error().text());
    }
    if (failures++ == 0) first.emplace(keys[i], statuses[i].error().text());
  }
  if (failures == 0) return;
  std::lock_guard lock(mutex_);
  failures_ += failures;
  if (!first_failure_) first_failure_ = std::move(first);
}

// False means the time ran out with commands still in flight; their callbacks use this object,
// which must outlive them.
bool HandBack::Join(steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [&] { return in_flight_ == 0; });
}

void HandBack::Summarize() {
  std::lock_guard lock(mutex_);
  if (failures_ == 0) return;
  // first_failure_ is set whenever failures_ is above zero, as both change under one lock.
  logging::Warnf("结束时发送失败请求出错: count={}, key={}, msg={}", failures_,
                 first_failure_->first, first_failure_->second);
}

}  // namespace marrick::delay
