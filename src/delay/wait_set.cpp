#include "delay/wait_set.h"

#include <algorithm>

#include "logging/line_format.h"
#include "logging/logger.h"

namespace marrick::delay {

void LogWakeUp(int64_t key) {
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::Debugf("key={},延时结束 time={}", key,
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

bool WaitSet::TryAdd(int64_t key) {
  std::lock_guard lock(mutex_);
  return entries_.Insert(key).second;
}

void WaitSet::eraseAndLog(std::unique_lock<CountingMutex>& lock, int64_t key) {
  entries_.Erase(key);
  const size_t left = entries_.size();
  lock.unlock();
  logging::Debugln("剩余延时任务数=", left);
}

bool WaitSet::Release(int64_t key) {
  std::unique_lock lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr) return false;
  const bool handed_back = entry->state == WaitState::kHandedBack;
  eraseAndLog(lock, key);
  return handed_back;
}

void WaitSet::Finish(int64_t key) {
  std::unique_lock lock(mutex_);
  if (entries_.Find(key) != nullptr) eraseAndLog(lock, key);
}

WaitSet::WaitOutcome WaitSet::Wait(HeldJob job, Steady::time_point wake) {
  const int64_t key = job.key;
  const bool due = wake <= Steady::now();
  {
    std::unique_lock lock(mutex_);
    WaitEntry* entry = entries_.Find(key);
    if (entry == nullptr || entry->state == WaitState::kHandedBack) {
      if (entry != nullptr) eraseAndLog(lock, key);
      return WaitOutcome::kHandedBack;
    }
    if (stopping_) {
      eraseAndLog(lock, key);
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
    LogWakeUp(key);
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
  eraseAndLog(lock, key);
  return true;
}

std::optional<WaitRecord> WaitSet::RecordOf(int64_t key) const {
  std::lock_guard lock(mutex_);
  const WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return std::nullopt;
  return delay::RecordOf(entry->job);
}

std::vector<WaitRecord> WaitSet::Recorded() const {
  std::vector<WaitRecord> records;
  VisitWaiting([&](const HeldJob& job, Steady::time_point) {
    if (job.recorded) records.push_back(delay::RecordOf(job));
  });
  return records;
}

std::optional<int64_t> WaitSet::ClaimTimeoutMove(int64_t key) {
  std::lock_guard lock(mutex_);
  WaitEntry* entry = entries_.Find(key);
  if (entry == nullptr || entry->state != WaitState::kWaiting) return std::nullopt;
  HeldJob& job = entry->job;
  if (job.timeout_wake_ms == job.wake_ms || job.wake_ms <= NowMs()) return std::nullopt;
  job.timeout_wake_ms = job.wake_ms;
  return job.wake_ms;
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
  // Numbers only: copying the texts' handles would cost the wake path two atomic counts per
  // job, and the entry's release of them would come under the lock at its Finish.
  entry.job = HeldJob{.key = job.key,
                      .process_instance_key = job.process_instance_key,
                      .element_instance_key = job.element_instance_key,
                      .wake_ms = job.wake_ms};
  entry.wake = wake;
}

void WaitSet::complete(std::unique_lock<CountingMutex>& lock, WaitEntry& entry) {
  // The job moves out (its texts are not copied); the entry keeps its keys and wake-up.
  HeldJob job = std::move(entry.job);
  keepListed(entry, job, entry.wake);
  entry.state = WaitState::kCompleting;
  const int64_t key = job.key;
  lock.unlock();
  LogWakeUp(key);
  on_due_(std::move(job));
}

std::vector<int64_t> WaitSet::HandBack() {
  struct Due {
    Steady::time_point wake;
    int64_t key;
    bool operator<(const Due& other) const {
      return wake != other.wake ? wake < other.wake : key < other.key;
    }
  };
  std::vector<Due> waiting;
  std::vector<int64_t> resolving;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting.reserve(entries_.size());
    for (size_t chunk = 0; chunk < entries_.chunks(); ++chunk) {
      for (WaitEntry& entry : entries_.chunk(chunk)) {
        switch (entry.state) {
          case WaitState::kWaiting:
            waiting.push_back({entry.wake, entry.job.key});
            break;
          case WaitState::kResolving:
            resolving.push_back(entry.job.key);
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
  std::vector<int64_t> keys;
  keys.reserve(waiting.size() + resolving.size());
  for (const Due& due : waiting) keys.push_back(due.key);
  keys.insert(keys.end(), resolving.begin(), resolving.end());
  return keys;
}

size_t WaitSet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace marrick::delay
