#include "delay/job_timeout.h"

#include <algorithm>
#include <vector>

#include "delay/pump_guard.h"
#include "logging/job_entry.h"

namespace marrick::delay {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

JobTimeouts::JobTimeouts(zeebe::JobClient& client, JobTimeoutPolicy policy, Moved moved)
    : client_(client), policy_(policy), moved_(std::move(moved)) {}

JobTimeouts::~JobTimeouts() {
  Stop();
  Join(std::chrono::steady_clock::now() + policy_.attempt_timeout);
}

void JobTimeouts::Move(JobIds job, int64_t wake_ms) {
  if (!policy_.enabled || unimplemented_) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queued_.push_back({.job = std::move(job), .wake_ms = wake_ms});
  }
  pump();
}

void JobTimeouts::pump() {
  const PumpGuard<JobTimeouts> guard;
  if (guard.nested()) return;
  for (;;) {
    uint64_t id;
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty() || flying_.size() >= policy_.max_in_flight || stopping_) return;
      next = std::move(queued_.front());
      queued_.pop_front();
      id = next_id_++;
      flying_.emplace(id, nullptr);
    }
    // Counted from now, so that the activation ends `margin` after the wake-up however long
    // the command waited in the queue.
    const int64_t deadline_ms = next.wake_ms + policy_.margin.count();
    const auto timeout = std::chrono::milliseconds(std::max<int64_t>(deadline_ms - NowMs(), 0));
    const int64_t key = next.job.key;
    auto call =
        client_.SendAsync(zeebe::UpdateTimeoutCommand{.key = key, .timeout = timeout},
                          std::chrono::system_clock::now() + policy_.attempt_timeout,
                          [this, id, job = std::move(next.job), deadline_ms](Status status) {
                            answered(id, job, deadline_ms, std::move(status));
                          });
    if (!call) continue;
    {
      std::lock_guard lock(mutex_);
      auto it = flying_.find(id);
      if (it == flying_.end()) continue;  // answered already
      if (!stopping_) {
        it->second = std::move(call);
        continue;
      }
    }
    call->Cancel();  // the stop came while it was being sent
  }
}

void JobTimeouts::answered(uint64_t id, const JobIds& job, int64_t deadline_ms, Status status) {
  // On a thread of the gateway client: nothing here blocks or throws out.
  try {
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    const int64_t key = job.key;
    const logging::AboutJob about(LogRef(job));
    if (status) {
      failing_ = false;
      moved_(key, deadline_ms);
    } else if (status.error().Is(ErrorKind::kUnimplemented)) {
      if (!unimplemented_.exchange(true)) {
        logging::WithContext().Infof(
            "网关不支持UpdateJobTimeout, 长延时任务按作业超时重新激活: err={}",
            status.error().text());
      }
    } else if (stopping || status.error().Is(ErrorKind::kNotFound)) {
      // Handed back, or completed meanwhile: no time-out to move.
      about.Debugf("key={}, 延长任务超时时间出错: err={}", key, status.error().text());
    } else if (!failing_.exchange(true)) {
      about.Warnf("延长任务超时时间出错, 任务按作业超时重新激活: key={}, err={}", key,
                  status.error().text());
    } else {
      about.Debugf("key={}, 延长任务超时时间出错: err={}", key, status.error().text());
    }
    // The next commands go out while this one still counts as in flight: once it has
    // landed, Join may return and this object be gone.
    pump();
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  flying_.erase(id);
  if (flying_.empty()) idle_.notify_all();
}

void JobTimeouts::Stop() {
  std::vector<std::shared_ptr<zeebe::AsyncCall>> calls;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.clear();
    for (auto& [id, call] : flying_) {
      if (call) calls.push_back(call);
    }
  }
  for (auto& call : calls) call->Cancel();
}

bool JobTimeouts::Join(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [&] { return flying_.empty(); });
}

}  // namespace marrick::delay
