#include "delay/wait_set.h"

#include <asio/post.hpp>

#include "logging/logger.h"

namespace marrick::delay {

WaitSet::WaitSet(int completion_threads, OnWake on_wake)
    : on_wake_(on_wake),
      wake_queue_([this](int64_t key) { Wake(key); }),
      completions_(completion_threads) {}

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
  completions_.join();
}

bool WaitSet::Stop(std::chrono::steady_clock::time_point until) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_queue_.Stop();
  {
    std::unique_lock lock(mutex_);
    if (!idle_.wait_until(lock, until, [&] { return completing_ == 0; })) return false;
  }
  completions_.join();
  return true;
}

bool WaitSet::TryAdd(int64_t key) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(key).second;
}

void WaitSet::Finish(int64_t key, flow::HandlerDone done, Result<flow::HandlerResult> result) {
  bool handed_back = false;
  size_t left;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      handed_back = it->second.state == State::kHandedBack;
      entries_.erase(it);
    }
    left = entries_.size();
  }
  LogRemoval(left);
  if (!handed_back) done(std::move(result));
}

WaitSet::WaitOutcome WaitSet::WaitUntil(int64_t key, std::chrono::steady_clock::time_point wake,
                                        flow::HandlerDone done) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state == State::kHandedBack) {
      if (it != entries_.end()) entries_.erase(it);
      return WaitOutcome::kHandedBack;
    }
    if (stopping_) {
      entries_.erase(it);
      return WaitOutcome::kStopping;
    }
    it->second.state = State::kWaiting;
    it->second.done = std::move(done);
  }
  try {
    wake_queue_.Add(key, wake);
  } catch (const std::exception& e) {
    // The wait cannot be kept: the job is answered with the failure instead of staying in
    // the set for good.
    flow::HandlerDone kept;
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(key); it != entries_.end()) kept = std::move(it->second.done);
    }
    if (kept) Finish(key, std::move(kept), Fail(std::string("任务处理异常:") + e.what()));
  }
  return WaitOutcome::kWaiting;
}

void WaitSet::Wake(int64_t key) {
  // On the wake queue's thread: mark the wait as over and let the pool finish it, so that
  // a slow completion never delays the next wake-up. The done callback stays in the entry
  // until the pool takes it: if the hand-off fails, the wait is simply tried again.
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != State::kWaiting) return;
    // Still in the set until Finish: a re-activation of the job meanwhile is dropped.
    it->second.state = State::kWoken;
  }
  try {
    {
      std::lock_guard lock(mutex_);
      ++completing_;
    }
    asio::post(completions_, [this, key] { Complete(key); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      if (--completing_ == 0) idle_.notify_all();
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.state == State::kWoken) {
        it->second.state = State::kWaiting;
      }
    }
    wake_queue_.Add(key, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    throw;
  }
}

void WaitSet::Complete(int64_t key) noexcept {
  // On the completion pool: an exception here would end the process, so none leaves.
  struct Done {
    WaitSet* set;
    ~Done() {
      std::lock_guard lock(set->mutex_);
      if (--set->completing_ == 0) set->idle_.notify_all();
    }
  } counted{this};
  try {
    flow::HandlerDone done;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it == entries_.end() || it->second.state != State::kWoken) return;
      done = std::move(it->second.done);
      it->second.state = State::kResolving;
    }
    try {
      if (on_wake_) on_wake_(key);
    } catch (...) {
      // Only the wake-up line is lost.
    }
    Finish(key, std::move(done), flow::HandlerResult{});
  } catch (const std::exception& e) {
    logging::Errorf("延时任务完成出错: key={}, err={}", key, e.what());
  } catch (...) {
    logging::Errorf("延时任务完成出错: key={}, err=unknown exception", key);
  }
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
    it->second.state = State::kHandedBack;
    it->second.done = nullptr;  // the wait ends here; nothing will complete this job
  }
  for (auto& [key, entry] : entries_) {
    if (entry.state == State::kHandedBack) continue;
    keys.push_back(key);
    entry.state = State::kHandedBack;
    entry.done = nullptr;
  }
  return keys;
}

size_t WaitSet::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void WaitSet::LogRemoval(size_t left) const {
  logging::Debugln("剩余延时任务数=", left);
}

}  // namespace marrick::delay
