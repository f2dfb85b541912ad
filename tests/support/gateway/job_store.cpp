/*
 * Keeps jobs in memory and hands them out the way an engine does. Create files a job under its key
 * and puts the key in a queue for its type and tenant; Activate takes keys from the front of the
 * queues and arms a time-out, and a timer thread puts the job back when that runs out. Complete
 * and Fail settle a job and pass a snapshot to the listener. One mutex, mu_, guards the shared
 * state, with activatable_ waking the polls and timer_wake_ the timer. Queue and time-out entries
 * are not removed when they go stale; they are checked against the job when they come up.
 */
#include "job_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace marrick::testing {
namespace {

using std::chrono::steady_clock;

int64_t EpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// command: "COMPLETE", "FAIL" or "UPDATE_TIMEOUT"; action: what was to be done to the job.
grpc::Status NotFound(std::string_view command, std::string_view action, int64_t key) {
  return grpc::Status(
      grpc::StatusCode::NOT_FOUND,
      fmt::format("Command '{}' rejected with code 'NOT_FOUND': Expected to {} job with key "
                  "'{}', but no such job was found",
                  command, action, key));
}

// A queue's name in queues_: type and tenant, joined by a character that job types and
// tenant ids do not hold.
std::string QueueName(std::string_view type, std::string_view tenant) {
  return fmt::format("{}\n{}", type, tenant);
}

// Worker, retries and deadline come from the stored state, the rest from the job as it was
// created. Activate therefore converts only after it has set the worker and armed the time-out;
// earlier, the message would carry the previous activation's values.
gateway_protocol::ActivatedJob ToProto(const StoredJob& job) {
  gateway_protocol::ActivatedJob a;
  a.set_key(job.job.key);
  a.set_type(job.job.type);
  a.set_processinstancekey(job.job.process_instance_key);
  a.set_bpmnprocessid(job.job.bpmn_process_id);
  a.set_processdefinitionversion(job.job.process_definition_version);
  a.set_processdefinitionkey(job.job.process_definition_key);
  a.set_elementid(job.job.element_id);
  a.set_elementinstancekey(job.job.element_instance_key);
  a.set_customheaders(job.job.custom_headers);
  a.set_worker(job.worker);
  a.set_retries(job.retries);
  a.set_deadline(job.deadline_ms);
  a.set_variables(job.job.variables);
  a.set_tenantid(job.job.tenant_id);
  return a;
}

}  // namespace

std::string_view JobStateName(JobState state) {
  switch (state) {
    case JobState::kActivatable:
      return "activatable";
    case JobState::kActivated:
      return "activated";
    case JobState::kCompleted:
      return "completed";
    case JobState::kFailed:
      return "failed";
  }
  return "unknown";
}

// The base is 1 plus a random multiple of 256, so it is never 0, the value Create reads as "not
// given". The thread starts during construction, so the members RunTimer uses must be declared
// before timer_.
JobStore::JobStore()
    : instance_base_(int64_t{1} + (int64_t(std::random_device{}()) << 8)),
      timer_([this] { RunTimer(); }) {}

JobStore::~JobStore() {
  {
    // Set under the lock, so that the timer cannot test stopping_, miss the notification and then
    // sleep on. Only the timer is joined: callers must have left Activate before the store is
    // destroyed.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  timer_wake_.notify_all();
  activatable_.notify_all();
  timer_.join();
}

Result<int64_t> JobStore::Create(NewJob job) {
  std::lock_guard lock(mu_);
  if (job.key == 0) {
    while (jobs_.contains(next_key_)) ++next_key_;
    job.key = next_key_++;
  } else if (jobs_.contains(job.key)) {
    // Qualified, because plain Fail would name the member function. Completed and failed jobs stay
    // in jobs_, so their keys count as taken too.
    return marrick::Fail(fmt::format("job {} exists already", job.key));
  }
  int64_t key = job.key;
  // Instance keys of their own, as the engine gives every job: the jobs of two stores that
  // share a Redis (tests, benchmarks) then never pass for each other, though their job keys
  // are the same.
  if (job.process_instance_key == 0) job.process_instance_key = instance_base_ + 2 * key;
  // Each job key gets a pair of neighbouring numbers: with base 257, key 5 gives process instance
  // 267 and element instance 268, and key 6 starts at 269.
  if (job.element_instance_key == 0) job.element_instance_key = instance_base_ + 2 * key + 1;
  StoredJob& stored = jobs_[key];
  stored.retries = job.retries;
  stored.job = std::move(job);
  // Counted directly, since SetState would first take one off the old state's count. This relies
  // on a new StoredJob starting out activatable.
  ++counts_.activatable;
  Queue(stored.job).push_back(key);
  activatable_.notify_all();
  return key;
}

// The caller holds mu_. State changes of stored jobs go through here, so the four state counts
// keep adding up to the number of jobs.
void JobStore::SetState(StoredJob& job, JobState state) {
  auto count = [this](JobState s) -> size_t& {
    switch (s) {
      case JobState::kActivatable:
        return counts_.activatable;
      case JobState::kActivated:
        return counts_.activated;
      case JobState::kCompleted:
        return counts_.completed;
      case JobState::kFailed:
        return counts_.failed;
    }
    return counts_.failed;
  };
  --count(job.state);
  ++count(state);
  job.state = state;
}

std::deque<int64_t>& JobStore::Queue(const NewJob& job) {
  return queues_[QueueName(job.type, job.tenant_id)];
}

// The caller holds mu_. The wait runs on the steady clock, which clock changes do not move, while
// deadline_ms is wall time for the worker. An older entry for the job stays in timeouts_; the new
// deadline_ms is what makes RunTimer pass over it.
void JobStore::ArmTimeout(StoredJob& job, std::chrono::milliseconds timeout) {
  // A negative time-out counts as zero: the job is due as soon as the timer gets the lock.
  timeout = std::max(timeout, std::chrono::milliseconds::zero());
  job.deadline_ms = EpochMs(std::chrono::system_clock::now() + timeout);
  timeouts_.push({steady_clock::now() + timeout, job.job.key, job.activations, job.deadline_ms});
  timer_wake_.notify_one();
}

// The caller holds mu_, and the job must not be activatable already, or its key would stand in the
// queue twice.
void JobStore::MakeActivatable(StoredJob& job, bool front) {
  SetState(job, JobState::kActivatable);
  auto& queue = Queue(job.job);
  if (front) {
    queue.push_front(job.job.key);
  } else {
    queue.push_back(job.job.key);
  }
  // All polls are woken, as they share one condition variable whatever their type; waking a single
  // one could pick a poll that has no use for this job.
  activatable_.notify_all();
}

// Applies to activations from now on; running ones keep their deadline, and UpdateTimeout uses its
// own argument regardless.
void JobStore::SetJobTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  job_timeout_ = timeout;
}

// Each round goes through the queues in the order of the request's tenants and returns as soon as
// it has found something, even fewer than asked for. With a maximum of 3, two jobs in the first
// queue and five in the second, it returns both of the first and one of the second. An `until`
// already past gives one round without waiting.
std::vector<gateway_protocol::ActivatedJob> JobStore::Activate(
    const gateway_protocol::ActivateJobsRequest& request, steady_clock::time_point until,
    const std::function<bool()>& give_up) {
  std::vector<gateway_protocol::ActivatedJob> out;
  // Clamped before the cast, since a negative int would turn into a huge size_t. A maximum of 0
  // returns empty without waiting.
  const auto max = static_cast<size_t>(std::max(request.maxjobstoactivate(), 0));
  std::vector<std::string> queue_names;
  for (const auto& tenant : request.tenantids()) {
    queue_names.push_back(QueueName(request.type(), tenant));
  }
  if (queue_names.empty()) queue_names.push_back(QueueName(request.type(), kDefaultTenant));
  std::unique_lock lock(mu_);
  for (;;) {
    // A poll whose caller has gone takes nothing: a job handed to it would show activated
    // until its write failed and it was returned.
    if (stopping_ || give_up()) return out;
    for (const auto& name : queue_names) {
      // Looked up anew each round, because the queue may first come into being while the poll
      // waits; find does not create one for a type nobody has used.
      auto queue = queues_.find(name);
      while (queue != queues_.end() && !queue->second.empty() && out.size() < max) {
        int64_t key = queue->second.front();
        queue->second.pop_front();
        StoredJob& job = jobs_.at(key);
        // Complete and Fail also accept an activatable job and leave its key queued. Such a key is
        // dropped here and does not count towards the maximum.
        if (job.state != JobState::kActivatable) continue;  // finished while it waited
        SetState(job, JobState::kActivated);
        // The number tells this activation from earlier ones, so a time-out left over from before
        // a Return or a re-activation no longer matches.
        ++job.activations;
        job.variable_bytes_sent += static_cast<int64_t>(job.job.variables.size());
        ++counts_.activations;
        counts_.variable_bytes_sent += static_cast<int64_t>(job.job.variables.size());
        job.worker = request.worker();
        if (job.activations == 1) job.first_worker = job.worker;
        ArmTimeout(job, job_timeout_ > std::chrono::milliseconds::zero()
                            ? job_timeout_
                            : std::chrono::milliseconds(request.timeout()));
        out.push_back(ToProto(job));
      }
    }
    if (!out.empty() || max == 0 || steady_clock::now() >= until) return out;
    // give_up cannot signal us; look at it again every few milliseconds.
    activatable_.wait_until(lock,
                            std::min(until, steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

void JobStore::Return(const std::vector<int64_t>& keys) {
  std::lock_guard lock(mu_);
  // Front, in reverse, so that they go out again first and in their old order.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto job = jobs_.find(*it);
    // A job that was settled or timed out in the meantime is skipped; queueing it again would
    // double its key.
    if (job != jobs_.end() && job->second.state == JobState::kActivated) {
      MakeActivatable(job->second, /*front=*/true);
    }
  }
}

grpc::Status JobStore::Complete(int64_t key, std::string variables) {
  StoredJob snapshot;
  {
    std::lock_guard lock(mu_);
    auto job = jobs_.find(key);
    // An activatable job can be completed too, for instance by a worker that answers after its
    // time-out.
    if (job == jobs_.end() || job->second.state == JobState::kCompleted ||
        job->second.state == JobState::kFailed) {
      return NotFound("COMPLETE", "complete", key);
    }
    SetState(job->second, JobState::kCompleted);
    job->second.completed_variables = std::move(variables);
    job->second.completed_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    snapshot = job->second;
  }
  // Called after the block, because Notify takes mu_ itself.
  Notify(snapshot);
  return grpc::Status::OK;
}

grpc::Status JobStore::UpdateTimeout(int64_t key, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  auto found = jobs_.find(key);
  if (found == jobs_.end() || found->second.state == JobState::kCompleted ||
      found->second.state == JobState::kFailed) {
    return NotFound("UPDATE_TIMEOUT", "update the timeout of", key);
  }
  // A job failed with a retry back-off is the engine's until the back-off ends, not its
  // last worker's: its time-out cannot be moved any more.
  if (found->second.state != JobState::kActivated ||
      found->second.backoff_until > steady_clock::now()) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        fmt::format("Command 'UPDATE_TIMEOUT' rejected with code 'INVALID_STATE': Expected to "
                    "update the timeout of job with key '{}', but it is not activated",
                    key));
  }
  // The new time-out counts from now and is not added to the old one.
  ArmTimeout(found->second, timeout);
  return grpc::Status::OK;
}

grpc::Status JobStore::Fail(int64_t key, int32_t retries, std::string message,
                            std::chrono::milliseconds retry_backoff) {
  StoredJob snapshot;
  {
    std::lock_guard lock(mu_);
    auto found = jobs_.find(key);
    if (found == jobs_.end() || found->second.state == JobState::kCompleted ||
        found->second.state == JobState::kFailed) {
      return NotFound("FAIL", "fail", key);
    }
    StoredJob& job = found->second;
    job.retries = retries;
    job.error_message = std::move(message);
    job.retry_backoff_ms = retry_backoff.count();
    // Tested first, so a job without retries left fails at once and its back-off has no effect.
    if (retries <= 0) {
      SetState(job, JobState::kFailed);
    } else if (retry_backoff.count() > 0 && job.state == JobState::kActivated) {
      // The job stays activated, and is counted so, until the back-off ends. If it was activated
      // at 0 s for 10 s and fails at 2 s with a back-off of 20 s, the entry due at 10 s finds the
      // deadline moved to 22 s and is dropped; the new entry requeues the job at 22 s.
      job.backoff_until = steady_clock::now() + retry_backoff;
      job.deadline_ms = EpochMs(std::chrono::system_clock::now() + retry_backoff);
      timeouts_.push({job.backoff_until, key, job.activations, job.deadline_ms});
      timer_wake_.notify_one();
    } else if (job.state == JobState::kActivated) {
      MakeActivatable(job, /*front=*/false);
    }
    snapshot = job;
  }
  Notify(snapshot);
  return grpc::Status::OK;
}

std::optional<StoredJob> JobStore::Get(int64_t key) const {
  std::lock_guard lock(mu_);
  auto job = jobs_.find(key);
  if (job == jobs_.end()) return std::nullopt;
  return job->second;
}

std::vector<StoredJob> JobStore::All() const {
  std::vector<StoredJob> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(jobs_.size());
    for (const auto& [key, job] : jobs_) all.push_back(job);
  }
  // Sorted on the copy, after the lock is released, so other calls wait only for the copying.
  std::sort(all.begin(), all.end(),
            [](const StoredJob& a, const StoredJob& b) { return a.job.key < b.job.key; });
  return all;
}

JobCounts JobStore::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Lets polls look at give_up at once instead of at their next 20 ms check. Taking mu_ keeps the
// notification from falling between a poll's check and its wait.
void JobStore::WakeWaiters() {
  std::lock_guard lock(mu_);
  activatable_.notify_all();
}

void JobStore::SetOutcomeListener(std::function<void(const StoredJob&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

// The listener is copied under the lock and called without it, so it may call back into the store.
// A call already under way can still reach a listener that has just been replaced.
void JobStore::Notify(const StoredJob& job) {
  std::function<void(const StoredJob&)> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (listener) listener(job);
}

// Holds mu_ except while waiting. After each wait it starts over, since a notification may mean an
// earlier entry, a stop or nothing at all. It relies on top() being the entry due first.
void JobStore::RunTimer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timeouts_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    Timeout next = timeouts_.top();
    if (steady_clock::now() < next.due) {
      timer_wake_.wait_until(lock, next.due);
      continue;
    }
    timeouts_.pop();
    auto job = jobs_.find(next.key);
    // Requeues the job only if the entry still describes it: same activation, same deadline, no
    // back-off running. After an UpdateTimeout at 400 ms that grants 5000 ms, the original entry
    // due at 1000 ms finds deadline 5400 and is discarded.
    if (job != jobs_.end() && job->second.state == JobState::kActivated &&
        job->second.activations == next.activation && job->second.deadline_ms == next.deadline_ms &&
        job->second.backoff_until <= steady_clock::now()) {
      MakeActivatable(job->second, /*front=*/false);
    }
  }
}

}  // namespace marrick::testing
