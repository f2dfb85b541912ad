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
    if (due && job.unconfirmed) {
      // Due already, but perhaps another instance's: Confirm completes it.
      it->second = Entry{.state = State::kDue, .wake = wake, .job = std::move(job)};
      return WaitOutcome::kWaiting;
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

void WaitSet::Confirm(int64_t key) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.job.unconfirmed) return;
  it->second.job.unconfirmed = false;
  if (it->second.state == State::kDue) complete(lock, it);
}

std::vector<int64_t> WaitSet::Unconfirm() {
  std::vector<int64_t> keys;
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (!waiting(entry.state) || !entry.job.recorded || entry.job.unconfirmed) continue;
    entry.job.unconfirmed = true;
    keys.push_back(key);
  }
  return keys;
}

bool WaitSet::Reschedule(int64_t key, Steady::time_point wake, int64_t wake_ms) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !waiting(it->second.state)) return false;
    it->second.state = State::kWaiting;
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
  if (it == entries_.end() || !waiting(it->second.state)) return false;
  eraseAndLog(lock, it);
  return true;
}

void WaitSet::MoveDeadline(int64_t key, int64_t deadline_ms) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && waiting(it->second.state)) {
    it->second.job.activation_deadline_ms = deadline_ms;
    it->second.job.timeout_moved = true;
  }
}

std::optional<WaitSet::Times> WaitSet::TimesOf(int64_t key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !waiting(it->second.state)) return std::nullopt;
  const HeldJob& job = it->second.job;
  return Times{.activation_deadline_ms = job.activation_deadline_ms,
               .wake_ms = job.wake_ms,
               .timeout_moved = job.timeout_moved};
}

std::optional<HeldJob> WaitSet::Waiting(int64_t key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !waiting(it->second.state)) return std::nullopt;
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
  if (it->second.job.unconfirmed) {
    it->second.state = State::kDue;  // Confirm completes it
    return;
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
    if (it == entries_.end() || !waiting(it->second.state)) continue;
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
