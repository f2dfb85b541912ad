#include "delay/wait_set.h"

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
  return entries_.try_emplace(key).second;
}

void WaitSet::eraseAndLog(std::unique_lock<std::mutex>& lock,
                          std::unordered_map<int64_t, Entry>::iterator it) {
  entries_.erase(it);
  const size_t left = entries_.size();
  lock.unlock();
  logging::Debugln("剩余延时任务数=", left);
}

bool WaitSet::Release(int64_t key) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const bool handed_back = it->second.state == State::kHandedBack;
  eraseAndLog(lock, it);
  return handed_back;
}

void WaitSet::Finish(int64_t key) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) eraseAndLog(lock, it);
}

WaitSet::WaitOutcome WaitSet::Wait(HeldJob job, Steady::time_point wake) {
  const int64_t key = job.key;
  const bool due = wake <= Steady::now();
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state == State::kHandedBack) {
      if (it != entries_.end()) eraseAndLog(lock, it);
      return WaitOutcome::kHandedBack;
    }
    if (stopping_) {
      eraseAndLog(lock, it);
      return WaitOutcome::kStopping;
    }
    if (due) {
      it->second.state = State::kCompleting;
    } else {
      it->second = Entry{.state = State::kWaiting, .wake = wake, .job = std::move(job)};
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
    if (auto it = entries_.find(key); it != entries_.end() && it->second.state == State::kWaiting) {
      it->second = Entry{};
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
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != State::kWaiting) return false;
    it->second.wake = wake;
    it->second.job.wake_ms = wake_ms;
  }
  // The earlier entry in the queue stays and is ignored when it comes: the queue never
  // removes entries early (wake_queue.h).
  wake_queue_.Add(key, wake);
  return true;
}

bool WaitSet::DropWait(int64_t key) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::kWaiting) return false;
  eraseAndLog(lock, it);
  return true;
}

std::optional<WaitRecord> WaitSet::RecordOf(int64_t key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::kWaiting) return std::nullopt;
  return delay::RecordOf(it->second.job);
}

std::vector<WaitRecord> WaitSet::Recorded() const {
  std::vector<WaitRecord> records;
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : entries_) {
    if (entry.state == State::kWaiting && entry.job.recorded) {
      records.push_back(delay::RecordOf(entry.job));
    }
  }
  return records;
}

std::optional<int64_t> WaitSet::ClaimTimeoutMove(int64_t key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::kWaiting) return std::nullopt;
  HeldJob& job = it->second.job;
  if (job.timeout_wake_ms == job.wake_ms || job.wake_ms <= NowMs()) return std::nullopt;
  job.timeout_wake_ms = job.wake_ms;
  return job.wake_ms;
}

void WaitSet::MoveDeadline(int64_t key, int64_t deadline_ms) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.state == State::kWaiting) {
    it->second.job.activation_deadline_ms = deadline_ms;
  }
}

std::optional<HeldJob> WaitSet::Waiting(int64_t key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::kWaiting) return std::nullopt;
  return it->second.job;
}

void WaitSet::wake(int64_t key) {
  // On the wake queue's thread. The key stays in the set until the completion has ended,
  // so that a copy of the job that arrives meanwhile is dropped.
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != State::kWaiting ||
      it->second.wake > Steady::now()) {
    return;  // no longer waiting, or rescheduled to later
  }
  complete(lock, it);
}

void WaitSet::complete(std::unique_lock<std::mutex>& lock,
                       std::unordered_map<int64_t, Entry>::iterator it) {
  const int64_t key = it->first;
  it->second.state = State::kCompleting;
  HeldJob job = std::move(it->second.job);
  it->second.job = HeldJob{};
  lock.unlock();
  LogWakeUp(key);
  on_due_(std::move(job));
}

std::vector<int64_t> WaitSet::HandBack() {
  // Taken before the set's lock: the wake queue's thread takes the set's lock inside its
  // wake calls, never the other way round.
  std::vector<int64_t> by_deadline = wake_queue_.KeysByDeadline();
  std::vector<int64_t> keys;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  keys.reserve(entries_.size());
  // Waiting jobs first, soonest wake-up first; a key can sit in the queue more than once
  // or no longer wait, so only the first entry of a key still waiting counts.
  for (int64_t key : by_deadline) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != State::kWaiting) continue;
    keys.push_back(key);
    it->second = Entry{.state = State::kHandedBack};
  }
  for (auto& [key, entry] : entries_) {
    if (entry.state == State::kHandedBack || entry.state == State::kCompleting) continue;
    keys.push_back(key);
    entry = Entry{.state = State::kHandedBack};
  }
  return keys;
}

size_t WaitSet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace marrick::delay
