#include "delay/heartbeat.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

double Seconds(System::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Redis's TIME reply (seconds and microseconds, as texts), in seconds; nullopt otherwise.
std::optional<double> RedisTime(const redis::Reply& reply) {
  if (reply.type != redis::Reply::Type::kArray || reply.elements.size() != 2) return std::nullopt;
  try {
    return std::stod(reply.elements[0].text) + std::stod(reply.elements[1].text) / 1e6;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string HeartbeatText() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(getpid());
}

void ClockWatch::Observe(double offset) {
  metrics::ClockOffset(offset);
  const bool off = std::fabs(offset) > kWarning;
  if (off && !warned_) {
    logging::Warnf("本实例时钟与Redis时钟相差超过1秒, 延时结束时间可能不准: offset={:.3f}s",
                   offset);
  }
  warned_ = off;
}

bool EvictsRecords(std::string_view policy) {
  // Records expire, so the volatile-* policies may evict them as the allkeys-* ones do.
  return policy != "noeviction";
}

// Shared with the thread, so that a thread left behind by a stop that could not wait for
// Redis never touches a destroyed heartbeat.
struct Heartbeat::State {
  std::shared_ptr<redis::Client> redis;
  std::string key;
  std::string value = HeartbeatText();
  std::chrono::milliseconds period;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;                 // guarded by mutex
  bool stopping = false;                // guarded by mutex
  bool delete_wanted = false;           // guarded by mutex
  bool ended = false;                   // guarded by mutex
  bool deleted = false;                 // guarded by mutex
  bool failing = false;                 // the last renewal failed; guarded by mutex
  bool answered_once = false;           // a renewal was answered; guarded by mutex
  Steady::time_point last_sent{};       // guarded by mutex; epoch: never
  std::function<void()> on_found_gone;  // guarded by mutex
  // Only on the thread that renews (Start's, then the heartbeat's own):
  ClockWatch clock;
  std::string policy_warned;  // the evicting policy last logged

  enum class Renewal { kFailed, kRenewed, kFoundGone };
  Renewal Renew() {
    const auto sent = Steady::now();
    const auto sent_at = System::now();
    bool was_failing;
    {
      std::lock_guard lock(mutex);
      last_sent = sent;
      was_failing = failing || !answered_once;
    }
    metrics::DeadlineRedisRoundTrip(metrics::DeadlineRedisOp::kHeartbeat);
    auto pipeline = redis->MakePipeline();
    pipeline->Queue({"EXISTS", key});
    pipeline->Queue({"SET", key, value, "PX", std::to_string(Expiry(period).count())});
    pipeline->Queue({"TIME"});
    auto replies = pipeline->Exec();
    const auto answered_at = System::now();
    if (replies && (*replies)[1].IsError()) replies = Fail((*replies)[1].text);
    bool first;
    {
      std::lock_guard lock(mutex);
      // One line when renewals begin to fail, not one per renewal.
      if (!replies && !failing) {
        logging::Warnf("延时实例心跳写入出错: key={}, err={}", key, replies.error().text());
      }
      failing = !replies;
      if (!replies) return Renewal::kFailed;
      first = !answered_once;
      answered_once = true;
    }
    if (auto redis_time = RedisTime((*replies)[2])) {
      clock.Observe(*redis_time - (Seconds(sent_at) + Seconds(answered_at)) / 2);
    }
    if (was_failing) checkPolicy();
    // An error reply to EXISTS says nothing of the key.
    const redis::Reply& existed = (*replies)[0];
    const bool gone =
        !first && existed.type == redis::Reply::Type::kInteger && existed.integer == 0;
    return gone ? Renewal::kFoundGone : Renewal::kRenewed;
  }

  // Asks for the eviction policy; a refused CONFIG GET (a managed Redis) is fine.
  void checkPolicy() {
    auto pipeline = redis->MakePipeline();
    pipeline->Queue({"CONFIG", "GET", "maxmemory-policy"});
    auto replies = pipeline->Exec();
    if (!replies) return;  // asked again when renewals succeed again
    const redis::Reply& reply = replies->front();
    if (reply.type != redis::Reply::Type::kArray || reply.elements.size() < 2) {
      logging::Debugf("Redis未答复maxmemory-policy: {}", reply.text);
      return;
    }
    const std::string& policy = reply.elements[1].text;
    if (!EvictsRecords(policy)) {
      policy_warned.clear();
    } else if (policy != policy_warned) {
      policy_warned = policy;
      logging::Warnf(
          "Redis的内存淘汰策略可能删除延时记录和访问令牌, 应为noeviction: maxmemory-policy={}",
          policy);
    }
  }

  void Run(Steady::time_point next) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (changed.wait_until(lock, next, [this] { return stopping; })) break;
      const auto now = Steady::now();
      // Fixed times: a renewal that took long, or slots missed, never shift the schedule.
      while (next <= now) next += period;
      lock.unlock();
      const Renewal renewal = Renew();
      lock.lock();
      // The callback runs under the lock, so that none runs once Stop has begun.
      if (stopping) break;
      if (renewal == Renewal::kFoundGone) {
        logging::Warnf("延时实例心跳已不在Redis中, 重新写入所持任务的记录: key={}", key);
        if (on_found_gone) on_found_gone();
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

void Heartbeat::OnFoundGone(std::function<void()> found_gone) {
  std::lock_guard lock(state_->mutex);
  state_->on_found_gone = std::move(found_gone);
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
