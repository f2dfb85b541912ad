#include "delay/deadline_store.h"

#include <unistd.h>

#include <charconv>
#include <random>

#include "logging/logger.h"

namespace marrick::delay {

namespace {

constexpr std::string_view kRecordPrefix = "marrick:deadline:";
constexpr std::string_view kHeartbeatPrefix = "marrick:instance:";
// A record taken over after its wake-up still lives this long at least.
constexpr std::chrono::minutes kMinimumRecordLife{10};

std::string HostAndPid() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(getpid());
}

}  // namespace

std::string FormatDeadlineRecord(const DeadlineRecord& record) {
  return std::to_string(record.wake_ms) + " " + record.holder;
}

std::optional<DeadlineRecord> ParseDeadlineRecord(std::string_view text) {
  DeadlineRecord record;
  const char* end = text.data() + text.size();
  auto [next, ec] = std::from_chars(text.data(), end, record.wake_ms);
  if (ec != std::errc() || next == end || *next != ' ') return std::nullopt;
  record.holder.assign(next + 1, end);
  return record;
}

// The heartbeat's thread and what it shares with the store. Owned jointly, so that a thread
// left behind by a stop that could not wait for Redis never touches a destroyed store.
struct DeadlineStore::Heartbeat {
  std::shared_ptr<redis::Client> redis;
  std::string key;
  std::string value;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;  // guarded by mutex
  bool ended = false;     // guarded by mutex

  void Beat() {
    if (auto set = redis->Set(key, value, kHeartbeatExpiry); !set) {
      logging::Warnf("延时实例心跳写入出错: key={}, err={}", key, set.error().text());
    }
  }

  void Run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (changed.wait_for(lock, kHeartbeatPeriod, [this] { return stopping; })) break;
      lock.unlock();
      Beat();
      lock.lock();
    }
    lock.unlock();
    auto removed = redis->Del({key});
    if (!removed) logging::Warnf("延时实例心跳删除出错: key={}, err={}", key, removed.error().text());
    lock.lock();
    ended = true;
    changed.notify_all();
  }
};

DeadlineStore::DeadlineStore(std::shared_ptr<redis::Client> redis, const Clock& clock,
                             std::string instance_id)
    : redis_(std::move(redis)),
      clock_(clock),
      instance_id_(instance_id.empty() ? NewInstanceId() : std::move(instance_id)) {}

DeadlineStore::~DeadlineStore() {
  if (heartbeat_) StopHeartbeat(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

std::string DeadlineStore::NewInstanceId() {
  std::random_device device;
  const uint64_t id = (uint64_t(device()) << 32) ^ device();
  return fmt::format("{:016x}", id);
}

std::string DeadlineStore::RecordKey(int64_t job_key) {
  return std::string(kRecordPrefix) + std::to_string(job_key);
}

std::string DeadlineStore::HeartbeatKey(std::string_view instance_id) {
  return std::string(kHeartbeatPrefix) + std::string(instance_id);
}

DeadlineStore::Claim DeadlineStore::ClaimRecord(int64_t job_key) {
  const std::string key = RecordKey(job_key);
  auto text = redis_->Get(key);
  if (!text) {
    if (!text.error().Is(ErrorKind::kRedisNil)) {
      logging::Warnf("读取延时记录出错: key={}, err={}", job_key, text.error().text());
    }
    return {};
  }
  auto record = ParseDeadlineRecord(*text);
  if (!record) {
    logging::Warnf("延时记录格式不正确: key={}, value={}", job_key, *text);
    return {};
  }
  if (!record->holder.empty() && record->holder != instance_id_) {
    auto alive = redis_->Exists({HeartbeatKey(record->holder)});
    if (!alive) {
      // Taking the job over is the safer guess: at worst two instances wait for the same
      // time and one completion is refused, where dropping it would delay it by a job
      // time-out.
      logging::Warnf("读取延时实例心跳出错: key={}, err={}", job_key, alive.error().text());
    } else if (*alive > 0) {
      return {.kind = Claim::Kind::kHeldElsewhere, .wake_ms = record->wake_ms};
    }
  }
  Save(job_key, record->wake_ms);
  return {.kind = Claim::Kind::kTaken, .wake_ms = record->wake_ms};
}

void DeadlineStore::Save(int64_t job_key, int64_t wake_ms) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_.Now().time_since_epoch())
                             .count();
  auto life = std::chrono::milliseconds(wake_ms - now_ms) + kRecordAfterLife;
  if (life < kMinimumRecordLife) life = kMinimumRecordLife;
  {
    std::lock_guard lock(mutex_);
    held_[job_key] = wake_ms;
  }
  auto set = redis_->Set(RecordKey(job_key),
                         FormatDeadlineRecord({.wake_ms = wake_ms, .holder = instance_id_}), life);
  if (!set) logging::Warnf("写入延时记录出错: key={}, err={}", job_key, set.error().text());
}

void DeadlineStore::forget(int64_t job_key) {
  std::lock_guard lock(mutex_);
  held_.erase(job_key);
}

bool DeadlineStore::Holds(int64_t job_key) const {
  std::lock_guard lock(mutex_);
  return held_.contains(job_key);
}

void DeadlineStore::Remove(int64_t job_key) {
  {
    std::lock_guard lock(mutex_);
    if (held_.erase(job_key) == 0) return;
  }
  if (auto removed = redis_->Del({RecordKey(job_key)}); !removed) {
    logging::Warnf("删除延时记录出错: key={}, err={}", job_key, removed.error().text());
  }
}

void DeadlineStore::Abandon(int64_t job_key) {
  int64_t wake_ms;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(job_key);
    if (it == held_.end()) return;
    wake_ms = it->second;
    held_.erase(it);
  }
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             clock_.Now().time_since_epoch())
                             .count();
  auto life = std::chrono::milliseconds(wake_ms - now_ms) + kRecordAfterLife;
  if (life < kMinimumRecordLife) life = kMinimumRecordLife;
  auto set = redis_->Set(RecordKey(job_key), FormatDeadlineRecord({.wake_ms = wake_ms}), life);
  if (!set) logging::Warnf("写入延时记录出错: key={}, err={}", job_key, set.error().text());
}

void DeadlineStore::StartHeartbeat() {
  if (heartbeat_) return;
  auto heartbeat = std::make_shared<Heartbeat>();
  heartbeat->redis = redis_;
  heartbeat->key = HeartbeatKey(instance_id_);
  heartbeat->value = HostAndPid();
  heartbeat->Beat();
  heartbeat_ = heartbeat;
  std::thread([heartbeat] { heartbeat->Run(); }).detach();
}

bool DeadlineStore::StopHeartbeat(std::chrono::steady_clock::time_point until) {
  auto heartbeat = std::move(heartbeat_);
  if (!heartbeat) return false;
  std::unique_lock lock(heartbeat->mutex);
  heartbeat->stopping = true;
  heartbeat->changed.notify_all();
  return heartbeat->changed.wait_until(lock, until, [&] { return heartbeat->ended; });
}

}  // namespace marrick::delay
