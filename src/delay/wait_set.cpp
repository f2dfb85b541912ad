#include "delay/wait_set.h"

#include <algorithm>

#include "logging/job_entry.h"
#include "logging/line_format.h"

namespace marrick::delay {

void LogWakeUp(const HeldJob& job) {
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::AboutJob(LogRef(job))
      .Debugf("key={},延时结束 time={}", job.key,
              logging::FormatRfc3339(std::chrono::system_clock::now()));
}

WaitSet::WaitSet(OnDue on_due)
    : on_due_(std::move(on_due)), wake_queue_([this](int64_t key) { wake(key); }) {}

WaitSet::~WaitSet() {
  Stop();
}

void WaitSet::Start() {
  wake_queue_.Start();
}

void WaitSet::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_queue_.Stop();
}

bool WaitSet::TryAdd(JobIds job) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = entries_.Insert(job.key);
  if (added) {
    entry->job.process_instance_key = job.process_instance_key;
    entry->job.process_id = std::move(job.process_id);
    entry->job.element_id = std::move(job.element_id);
  }
  return added;
}

void WaitSet::eraseAndLog(std::unique_lock<CountingMutex>& lock, WaitEntry& entry) {
  // The identifiers move out for the line: released after the lock, as the entry's would be
  // under it.
  const JobIds job = TakeIds(entry.job);
  entries_.Erase(job.key);
  const size_t left = entries_.size();
  lock.unlock();
  logging::AboutJob(LogRef(job)).Debugln("剩余延时任务数=", left);
}

bool WaitSet::Release(int64_t key) {
  std::unique_lock lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr) return false;
  const bool handed_back = entry->state == WaitState::kHandedBack;
  eraseAndLog(lock, *entry);
  return handed_back;
}

void WaitSet::Finish(int64_t key) {
  std::unique_lock lock(mutex_);
  if (WaitEntry* entry = entries_.Find(key); entry != nullptr) eraseAndLog(lock, *entry);
}

WaitSet::WaitOutcome WaitSet::Wait(HeldJob&& job, Steady::time_point wake) {
  const int64_t key = job.key;
  const bool due = wake <= Steady::now();
  {
    std::unique_lock lock(mutex_);
    WaitEntry* entry = entries_.Find(key);
    if (entry == nullptr || entry->state == WaitState::kHandedBack) {
      if (entry != nullptr) eraseAndLog(lock, *entry);
      return WaitOutcome::kHandedBack;
    }
    if (stopping_) {
      eraseAndLog(lock, *entry);
      return WaitOutcome::kStopping;
    }
    if (due) {
      // The job goes to the completion; its entry keeps what a listing shows of it.
      keepListed(*entry, job, wake);
      entry->state = WaitState::kCompleting;
    } else {
      // The job moves in; what it holds was allocated before the lock.
      entry->job = std::move(job);
      entry->wake = wake;
      entry->state = WaitState::kWaiting;
    }
  }
  if (due) {
    LogWakeUp(job);
    on_due_(std::move(job));
    return WaitOutcome::kWaiting;
  }
  try {
    wake_queue_.Add(key, wake);
  } catch (...) {
    // Not waiting after all: the caller answers for the job.
    std::lock_guard lock(mutex_);
    if (WaitEntry* entry = entries_.Find(key);
        entry != nullptr && entry->state == WaitState::kWaiting) {
      ClearJob(*entry);
      entry->state = WaitState::kResolving;
    }
    throw;
  }
  return WaitOutcome::kWaiting;
}

namespace {

// The steady-clock time of a wake-up given in unix milliseconds.
std::chrono::steady_clock::time_point SteadyAt(int64_t wake_ms) {
  const auto left = std::chrono::system_clock::time_point(std::chrono::milliseconds(wake_ms)) -
                    std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool WaitSet::Reschedule(int64_t key, int64_t wake_ms) {
  const Steady::time_point wake = SteadyAt(wake_ms);
  {
    std::lock_guard lock(mutex_);
    WaitEntry* entry = entries_.Find(key);
    if (entry == nullptr || entry->state != WaitState::kWaiting) return false;
    entry->wake = wake;
    entry->job.wake_ms = wake_ms;
  }
  // The earlier entry in the queue stays and is ignored when it comes: the queue never
  // removes entries early (wake_queue.h).
  wake_queue_.Add(key, wake);
  return true;
}

bool WaitSet::DropWait(int64_t key) {
  std::unique_lock lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return false;
  eraseAndLog(lock, *entry);
  return true;
}

std::optional<WaitingJob> WaitSet::RecordOf(int64_t key) const {
  std::lock_guard lock(mutex_);
  const WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return std::nullopt;
  return WaitingJob{.record = delay::RecordOf(entry->job), .job = IdsOf(entry->job)};
}

std::vector<WaitRecord> WaitSet::Recorded() const {
  std::vector<WaitRecord> records;
  VisitWaiting([&](const HeldJob& job, Steady::time_point) {
    if (job.recorded) records.push_back(delay::RecordOf(job));
  });
  return records;
}

std::optional<WaitingJob> WaitSet::ClaimTimeoutMove(int64_t key) {
  std::lock_guard lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return std::nullopt;
  HeldJob& job = entry->job;
  if (job.timeout_wake_ms == job.wake_ms || job.wake_ms <= NowMs()) return std::nullopt;
  job.timeout_wake_ms = job.wake_ms;
  return WaitingJob{.record = delay::RecordOf(job), .job = IdsOf(job)};
}

void WaitSet::MoveDeadline(int64_t key, int64_t deadline_ms) {
  std::lock_guard lock(mutex_);
  if (WaitEntry* entry = entries_.Find(key);
      entry != nullptr && entry->state == WaitState::kWaiting) {
    entry->job.activation_deadline_ms = deadline_ms;
  }
}

std::optional<HeldJob> WaitSet::Waiting(int64_t key) const {
  std::lock_guard lock(mutex_);
  const WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return std::nullopt;
  return entry->job;
}

void WaitSet::wake(int64_t key) {
  // On the wake queue's thread. The key stays in the set until the completion has ended,
  // so that a copy of the job that arrives meanwhile is dropped.
  std::unique_lock lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting || entry->wake > Steady::now()) {
    return;  // no longer waiting, or rescheduled to later
  }
  complete(lock, *entry);
}

void WaitSet::keepListed(WaitEntry& entry, const HeldJob& job, Steady::time_point wake) {
  // Its variables go with the job; its keys, wake-up and identifiers stay for the listing and
  // for the line of its key leaving.
  entry.job = HeldJob{.key = job.key,
                      .process_instance_key = job.process_instance_key,
                      .element_instance_key = job.element_instance_key,
                      .wake_ms = job.wake_ms,
                      .process_id = job.process_id,
                      .element_id = job.element_id};
  entry.wake = wake;
}

void WaitSet::complete(std::unique_lock<CountingMutex>& lock, WaitEntry& entry) {
  // The job moves out (its variables are not copied); the entry keeps what keepListed keeps.
  HeldJob job = std::move(entry.job);
  keepListed(entry, job, entry.wake);
  entry.state = WaitState::kCompleting;
  lock.unlock();
  LogWakeUp(job);
  on_due_(std::move(job));
}

WaitSet::HandedBack WaitSet::HandBack(Steady::time_point horizon) {
  // Sorted by their wake-ups alone; the identifiers follow by their place.
  struct Due {
    Steady::time_point wake;
    int64_t key;
    size_t at;  // in waiting_jobs
    bool operator<(const Due& other) const {
      return wake != other.wake ? wake < other.wake : key < other.key;
    }
  };
  std::vector<Due> waiting;
  std::vector<JobIds> waiting_jobs;
  std::vector<JobIds> resolving;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting.reserve(entries_.size());
    waiting_jobs.reserve(entries_.size());
    for (size_t chunk = 0; chunk < entries_.chunks(); ++chunk) {
      for (WaitEntry& entry : entries_.chunk(chunk)) {
        // The entry keeps its identifiers too, for the line of its key leaving.
        switch (entry.state) {
          case WaitState::kWaiting:
            waiting.push_back({entry.wake, entry.job.key, waiting_jobs.size()});
            waiting_jobs.push_back(IdsOf(entry.job));
            break;
          case WaitState::kResolving:
            resolving.push_back(IdsOf(entry.job));
            break;
          case WaitState::kFree:
          case WaitState::kCompleting:
          case WaitState::kHandedBack:
            continue;
        }
        // Its wait ends without a completion; what it held goes.
        ClearJob(entry);
        entry.state = WaitState::kHandedBack;
      }
    }
  }
  // Sorted outside the lock: a million waits take a tenth of a second.
  std::sort(waiting.begin(), waiting.end());
  const auto first_later = std::find_if(waiting.begin(), waiting.end(),
                                        [&](const Due& due) { return due.wake > horizon; });
  HandedBack order;
  order.first.reserve(static_cast<size_t>(first_later - waiting.begin()) + resolving.size());
  for (auto due = waiting.begin(); due != first_later; ++due) {
    order.first.push_back(std::move(waiting_jobs[due->at]));
  }
  order.first.insert(order.first.end(), std::make_move_iterator(resolving.begin()),
                     std::make_move_iterator(resolving.end()));
  order.later.reserve(static_cast<size_t>(waiting.end() - first_later));
  for (auto due = first_later; due != waiting.end(); ++due) {
    order.later.push_back(std::move(waiting_jobs[due->at]));
  }
  return order;
}

size_t WaitSet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace marrick::delay
