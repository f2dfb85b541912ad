#include "delay/heartbeat.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

using Steady = std::chrono::steady_clock;

std::string HostAndPid() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(getpid());
}

}  // namespace

// Shared with the thread, so that a thread left behind by a stop that could not wait for
// Redis never touches a destroyed heartbeat.
struct Heartbeat::State {
  std::shared_ptr<redis::Client> redis;
  std::string key;
  std::string value = HostAndPid();
  std::chrono::milliseconds period;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;            // guarded by mutex
  bool stopping = false;           // guarded by mutex
  bool delete_wanted = false;      // guarded by mutex
  bool ended = false;              // guarded by mutex
  bool deleted = false;            // guarded by mutex
  bool failing = false;            // the last renewal failed; guarded by mutex
  Steady::time_point last_sent{};  // guarded by mutex; epoch: never
  // When the last renewal that was answered went out; guarded by mutex; epoch: never.
  Steady::time_point answered_sent{};
  // The heartbeat may have expired, and the records have not been read again since;
  // guarded by mutex.
  bool lapsed = false;
  std::function<void()> on_lapsed;   // guarded by mutex
  std::function<void()> on_recheck;  // guarded by mutex

  enum class Renewal { kFailed, kRenewed, kFoundGone };
  Renewal Renew() {
    const auto sent = Steady::now();
    {
      std::lock_guard lock(mutex);
      last_sent = sent;
    }
    metrics::DeadlineRedisRoundTrip(metrics::DeadlineRedisOp::kHeartbeat);
    auto pipeline = redis->MakePipeline();
    pipeline->Queue({"EXISTS", key});
    pipeline->Queue({"SET", key, value, "PX", std::to_string(Expiry(period).count())});
    auto replies = pipeline->Exec();
    if (replies && replies->back().IsError()) replies = Fail(replies->back().text);
    std::lock_guard lock(mutex);
    // One line when renewals begin to fail, not one per renewal.
    if (!replies && !failing) {
      logging::Warnf("延时实例心跳写入出错: key={}, err={}", key, replies.error().text());
    }
    failing = !replies;
    if (!replies) return Renewal::kFailed;
    const bool existed = answered_sent == Steady::time_point{} ||
                         replies->front().type != redis::Reply::Type::kInteger ||
                         replies->front().integer != 0;
    answered_sent = sent;
    return existed ? Renewal::kRenewed : Renewal::kFoundGone;
  }

  // Needs mutex. The instance's completions wait from here until the records are read again.
  void lapse() {
    if (lapsed) return;
    lapsed = true;
    logging::Warnf("延时实例心跳可能已过期, 所持任务的记录将重新核对: key={}", key);
    if (on_lapsed) on_lapsed();
  }

  void Run(Steady::time_point next) {
    std::unique_lock lock(mutex);
    std::optional<Steady::time_point> recheck_at;
    while (!stopping) {
      const auto until = recheck_at ? std::min(next, *recheck_at) : next;
      if (changed.wait_until(lock, until, [this] { return stopping; })) break;
      const auto now = Steady::now();
      if (recheck_at && *recheck_at <= now) {
        recheck_at.reset();
        if (on_recheck) on_recheck();
      }
      if (next > now) continue;
      // Fixed times: a renewal that took long, or slots missed, never shift the schedule.
      while (next <= now) next += period;
      lock.unlock();
      const Renewal renewal = Renew();
      lock.lock();
      // The callbacks run under the lock, so that none runs once Stop has begun.
      if (stopping) break;
      if (renewal == Renewal::kFailed) {
        // Not renewed before it expires: from then on other instances may take the jobs over.
        if (next >= answered_sent + Expiry(period)) lapse();
        continue;
      }
      if (renewal == Renewal::kFoundGone) lapse();
      if (lapsed) {
        lapsed = false;
        recheck_at = Steady::now() + RecheckDelay(period);
      }
    }
    if (delete_wanted) {
      lock.unlock();
      auto removed = redis->Del({key});
      if (!removed) {
        logging::Warnf("延时实例心跳删除出错: key={}, err={}", key, removed.error().text());
      }
      lock.lock();
      deleted = removed.has_value();
    }
    ended = true;
    changed.notify_all();
  }
};

Heartbeat::Heartbeat(std::shared_ptr<redis::Client> redis, std::string key,
                     std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  state_->redis = std::move(redis);
  state_->key = std::move(key);
  state_->period = period;
}

Heartbeat::~Heartbeat() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
}

void Heartbeat::OnLapse(std::function<void()> lapsed, std::function<void()> recheck) {
  std::lock_guard lock(state_->mutex);
  state_->on_lapsed = std::move(lapsed);
  state_->on_recheck = std::move(recheck);
}

void Heartbeat::Start() {
  const auto started = Steady::now();
  {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
  }
  state_->Renew();
  std::thread([state = state_, next = started + state_->period] { state->Run(next); }).detach();
}

bool Heartbeat::Stop(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(state_->mutex);
  if (!state_->started) return false;
  state_->stopping = true;
  state_->delete_wanted = true;
  state_->changed.notify_all();
  state_->changed.wait_until(lock, until, [&] { return state_->ended; });
  return state_->deleted;
}

std::chrono::milliseconds Heartbeat::RemainingLife() const {
  std::lock_guard lock(state_->mutex);
  if (state_->deleted || state_->last_sent == Steady::time_point{}) {
    return std::chrono::milliseconds(0);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      state_->last_sent + Expiry(state_->period) - Steady::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace marrick::delay
