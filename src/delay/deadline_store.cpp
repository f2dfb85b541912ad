#include "delay/deadline_store.h"

#include <fmt/format.h>

#include <random>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

namespace {

// Replaces the record with ARGV[2] (expiring in ARGV[3] ms) only while it reads ARGV[1];
// returns 1 when it did, else what the record reads (nil: none). A script, so that the
// comparison and the write are one step that no other instance can come between.
constexpr std::string_view kReplaceScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) return 1 end "
    "return v";

// The most writes in one pipeline: a writer that owes many after an outage sends them in
// parts, each answered well within the read time-out.
constexpr size_t kWritesPerPipeline = 2000;

// How long the writer lets writes gather before it sends them: a pipeline then carries the
// tombstones of many completions instead of one, and the writer wakes less often beside the
// wake-ups it would delay. The records themselves are needed only by later activations.
constexpr auto kLinger = std::chrono::milliseconds(5);

// How long the writer waits before it asks the breaker again while it is open.
constexpr auto kBreakerRecheck = std::chrono::milliseconds(100);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> TextOf(const redis::Reply& reply) {
  if (reply.type == redis::Reply::Type::kString || reply.type == redis::Reply::Type::kStatus) {
    return reply.text;
  }
  return std::nullopt;
}

// Whether two record texts were written for the same job.
bool SameJob(std::string_view a, std::string_view b) {
  auto first = ParseDeadlineRecord(a);
  auto second = ParseDeadlineRecord(b);
  return first && second &&
         first->IsFor(second->process_instance_key, second->element_instance_key);
}

}  // namespace

DeadlineStore::DeadlineStore(std::shared_ptr<redis::Client> redis, DeadlineKeys keys,
                             std::string instance_id, std::chrono::milliseconds breaker_pause)
    : redis_(std::move(redis)),
      keys_(std::move(keys)),
      instance_id_(instance_id.empty() ? NewInstanceId() : std::move(instance_id)),
      breaker_(breaker_pause) {}

DeadlineStore::~DeadlineStore() {
  StopWriter(std::chrono::steady_clock::time_point::max());
}

std::string DeadlineStore::NewInstanceId() {
  std::random_device device;
  const uint64_t id = (uint64_t(device()) << 32) ^ device();
  return fmt::format("{:016x}", id);
}

void DeadlineStore::answered(const std::vector<redis::Reply>& replies) {
  for (const auto& reply : replies) {
    if (reply.IsError()) return failed(Error(reply.text));
  }
  breaker_.Succeeded();
}

Result<std::vector<redis::Reply>> DeadlineStore::readAll(std::vector<redis::Command> commands) {
  if (!breaker_.Closed()) return Fail("redis: deadline records paused", ErrorKind::kUnavailable);
  auto pipeline = redis_->MakePipeline();
  for (auto& command : commands) pipeline->Queue(std::move(command));
  metrics::DeadlineRedisRoundTrip(metrics::DeadlineRedisOp::kRead);
  auto replies = pipeline->Exec();
  if (!replies) {
    failed(replies.error());
    return Fail(replies.error());
  }
  answered(*replies);
  return replies;
}

Result<std::vector<RecordRead>> DeadlineStore::Read(std::span<const int64_t> job_keys) {
  std::vector<redis::Command> commands;
  commands.reserve(job_keys.size());
  for (int64_t key : job_keys) commands.push_back({"GET", keys_.Record(key)});
  auto replies = readAll(std::move(commands));
  if (!replies) return Fail(replies.error());
  std::vector<RecordRead> records;
  records.reserve(replies->size());
  for (auto& reply : *replies) {
    if (reply.IsNil()) {
      records.push_back(RecordRead::None());
    } else if (auto text = TextOf(reply)) {
      records.push_back(RecordRead::Text(std::move(*text)));
    } else {
      records.push_back(RecordRead::Unknown());  // an error reply says nothing of the record
    }
  }
  return records;
}

Result<std::vector<Liveness>> DeadlineStore::Alive(std::span<const std::string> instance_ids) {
  std::vector<redis::Command> commands;
  commands.reserve(instance_ids.size());
  for (const auto& id : instance_ids) commands.push_back({"EXISTS", keys_.Heartbeat(id)});
  auto replies = readAll(std::move(commands));
  if (!replies) return Fail(replies.error());
  std::vector<Liveness> alive;
  alive.reserve(replies->size());
  for (const auto& reply : *replies) {
    if (reply.type != redis::Reply::Type::kInteger) {
      alive.push_back(Liveness::kUnknown);
    } else {
      alive.push_back(reply.integer > 0 ? Liveness::kAlive : Liveness::kDead);
    }
  }
  return alive;
}

DeadlineRecord DeadlineStore::RecordFor(const WaitRecord& wait) const {
  return DeadlineRecord{.wake_ms = wait.wake_ms,
                        .holder = instance_id_,
                        .process_instance_key = wait.process_instance_key,
                        .element_instance_key = wait.element_instance_key};
}

std::chrono::milliseconds DeadlineStore::recordLife(int64_t wake_ms) const {
  auto life = std::chrono::milliseconds(wake_ms - NowMs()) + kRecordAfterLife;
  return std::max<std::chrono::milliseconds>(life, kMinimumRecordLife);
}

void DeadlineStore::Create(const WaitRecord& wait) {
  owe(wait.key, Write{.kind = Write::Kind::kCreate,
                      .value = FormatDeadlineRecord(RecordFor(wait)),
                      .life = recordLife(wait.wake_ms),
                      .report_lost = true});
}

void DeadlineStore::TakeOver(const WaitRecord& wait, std::string found) {
  owe(wait.key, Write{.kind = Write::Kind::kReplace,
                      .value = FormatDeadlineRecord(RecordFor(wait)),
                      .expected = std::move(found),
                      .life = recordLife(wait.wake_ms),
                      .report_lost = true});
}

bool DeadlineStore::Completed(const WaitRecord& wait) {
  const bool reported = on_ended_ != nullptr && breaker_.Closed();
  owe(wait.key, Write{.kind = Write::Kind::kSet,
                      .value = FormatDeadlineRecord(
                          DeadlineRecord{.process_instance_key = wait.process_instance_key,
                                         .element_instance_key = wait.element_instance_key,
                                         .completed = true}),
                      .life = kTombstoneLife,
                      .report_ended = reported});
  return reported;
}

void DeadlineStore::Gone(int64_t job_key) {
  owe(job_key, Write{.kind = Write::Kind::kDelete});
}

void DeadlineStore::owe(int64_t job_key, Write write) {
  std::optional<std::string> tombstone;
  {
    std::lock_guard lock(mutex_);
    tombstone = oweLocked(job_key, std::move(write));
  }
  owed_cv_.notify_one();
  if (tombstone && on_lost_) on_lost_(job_key, RecordRead::Text(std::move(*tombstone)));
}

std::optional<std::string> DeadlineStore::oweLocked(int64_t job_key, Write write) {
  if (owed_.empty()) first_owed_at_ = std::chrono::steady_clock::now();
  auto [it, inserted] = owed_.try_emplace(job_key, write);
  if (inserted) return std::nullopt;
  Write& owed = it->second;
  const bool start = owed.kind == Write::Kind::kCreate || owed.kind == Write::Kind::kReplace;
  if (owed.kind == Write::Kind::kSet && write.report_lost && SameJob(owed.value, write.value)) {
    // A wait begun on a job whose tombstone is still owed (a copy admitted while Redis was
    // away): the job was completed here, and the wait loses to the tombstone as it would in
    // Redis. Replacing it would leave the old record for later copies to follow.
    return owed.value;
  }
  if (start && write.kind == Write::Kind::kReplace && write.expected == owed.value) {
    // A change of a start not yet sent: the start goes out with the changed text.
    owed.value = std::move(write.value);
  } else if (owed.kind == Write::Kind::kCreate && write.kind == Write::Kind::kDelete) {
    owed_.erase(it);  // never written: nothing to remove
  } else {
    // A report still owed goes with the write that replaces its own.
    write.report_ended = write.report_ended || owed.report_ended;
    owed = std::move(write);
  }
  return std::nullopt;
}

DeadlineStore::Writes DeadlineStore::takeOwedLocked() {
  Writes writes;
  writes.reserve(std::min(owed_.size(), kWritesPerPipeline));
  for (auto it = owed_.begin(); it != owed_.end() && writes.size() < kWritesPerPipeline;) {
    writes.emplace_back(it->first, std::move(it->second));
    it = owed_.erase(it);
  }
  return writes;
}

void DeadlineStore::requeue(Writes& writes) {
  // Kept for the next try, ahead of what was owed since.
  std::vector<std::pair<int64_t, std::string>> lost;
  {
    std::lock_guard lock(mutex_);
    if (!writes.empty() && owed_.empty()) first_owed_at_ = std::chrono::steady_clock::now();
    for (auto& [job_key, write] : writes) {
      auto newer = owed_.find(job_key);
      if (newer == owed_.end()) {
        owed_.emplace(job_key, std::move(write));
        continue;
      }
      Write later = std::move(newer->second);
      newer->second = std::move(write);
      if (auto tombstone = oweLocked(job_key, std::move(later))) {
        lost.emplace_back(job_key, std::move(*tombstone));
      }
    }
  }
  writes.clear();
  if (!on_lost_) return;
  for (auto& [job_key, tombstone] : lost) on_lost_(job_key, RecordRead::Text(std::move(tombstone)));
}

size_t DeadlineStore::Owed() const {
  std::lock_guard lock(mutex_);
  return owed_.size();
}

bool DeadlineStore::OwesTombstone(int64_t job_key) const {
  std::lock_guard lock(mutex_);
  auto it = owed_.find(job_key);
  return it != owed_.end() && it->second.kind == Write::Kind::kSet;
}

bool DeadlineStore::send(Writes& writes) {
  auto pipeline = redis_->MakePipeline();
  for (const auto& [job_key, write] : writes) {
    const std::string key = keys_.Record(job_key);
    const std::string life = std::to_string(write.life.count());
    switch (write.kind) {
      case Write::Kind::kCreate:
        pipeline->Queue({"SET", key, write.value, "PX", life, "NX"});
        break;
      case Write::Kind::kReplace:
        pipeline->Queue(
            {"EVAL", std::string(kReplaceScript), "1", key, write.expected, write.value, life});
        break;
      case Write::Kind::kSet:
        pipeline->Queue({"SET", key, write.value, "PX", life});
        break;
      case Write::Kind::kDelete:
        pipeline->Queue({"DEL", key});
        break;
    }
  }
  metrics::DeadlineRedisRoundTrip(metrics::DeadlineRedisOp::kWrite);
  auto replies = pipeline->Exec();
  // The tombstones sent are reported, written or not: a Redis that does not answer must
  // not hold their keys. Those not written stay owed, without a report.
  std::vector<int64_t> ended;
  for (auto& [job_key, write] : writes) {
    if (write.report_ended) ended.push_back(job_key);
    write.report_ended = false;
  }
  struct Report {
    const OnEnded& on_ended;
    const std::vector<int64_t>& keys;
    ~Report() {
      if (on_ended) {
        for (int64_t job_key : keys) on_ended(job_key);
      }
    }
  } report{on_ended_, ended};
  if (!replies) {
    failed(replies.error());
    return false;
  }
  answered(*replies);

  // A write refused with an error reply (a read-only replica, full memory, a cluster in a
  // fail-over) stays owed. A lost start: a kReplace answers with what it found; a kCreate's
  // record is read after.
  Writes refused;
  std::vector<std::pair<int64_t, RecordRead>> lost;
  std::vector<int64_t> lost_creates;
  std::vector<int64_t> written;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto& [job_key, write] = writes[i];
    const redis::Reply& reply = (*replies)[i];
    if (reply.IsError()) {
      refused.emplace_back(job_key, std::move(write));
      continue;
    }
    if (!write.report_lost) continue;
    if (write.kind == Write::Kind::kCreate) {
      (reply.IsNil() ? lost_creates : written).push_back(job_key);
    } else if (reply.type == redis::Reply::Type::kInteger) {
      written.push_back(job_key);
    } else if (reply.IsNil()) {
      lost.emplace_back(job_key, RecordRead::None());
    } else if (auto text = TextOf(reply)) {
      lost.emplace_back(job_key, RecordRead::Text(std::move(*text)));
    } else {
      lost.emplace_back(job_key, RecordRead::Unknown());
    }
  }
  writes = std::move(refused);
  if (on_written_) {
    for (int64_t job_key : written) on_written_(job_key);
  }
  if (!lost_creates.empty()) {
    // Unread (Redis away again), each lost start is reported with nothing known: its wait
    // goes on from memory and its record is owed again.
    auto found = Read(lost_creates);
    for (size_t i = 0; i < lost_creates.size(); ++i) {
      lost.emplace_back(lost_creates[i], found ? (*found)[i] : RecordRead::Unknown());
    }
  }
  if (on_lost_) {
    for (auto& [job_key, record] : lost) on_lost_(job_key, std::move(record));
  }
  return true;
}

bool DeadlineStore::Flush(std::chrono::steady_clock::time_point until) {
  for (;;) {
    Writes writes;
    {
      std::unique_lock lock(mutex_);
      if (!owed_cv_.wait_until(lock, until, [&] { return !sending_; })) return false;
      if (owed_.empty()) return true;
      if (!breaker_.Closed()) return false;
      writes = takeOwedLocked();
      sending_ = true;
    }
    const bool sent = sendAndRelease(writes);
    if (!sent) return false;
  }
}

bool DeadlineStore::sendAndRelease(Writes& writes) {
  const bool sent = send(writes);
  requeue(writes);
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
  }
  owed_cv_.notify_all();
  return sent;
}

void DeadlineStore::StartWriter(OnLost on_lost, OnWritten on_written, OnEnded on_ended) {
  on_lost_ = std::move(on_lost);
  on_written_ = std::move(on_written);
  on_ended_ = std::move(on_ended);
  writer_ = std::thread([this] { runWriter(); });
}

bool DeadlineStore::StopWriter(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  owed_cv_.notify_all();
  if (!writer_.joinable()) return true;
  auto ended = [&] { return writer_ended_; };
  if (until == std::chrono::steady_clock::time_point::max()) {
    owed_cv_.wait(lock, ended);
  } else if (!owed_cv_.wait_until(lock, until, ended)) {
    writer_.detach();
    return false;
  }
  lock.unlock();
  writer_.join();
  return true;
}

void DeadlineStore::failed(const Error& error) {
  breaker_.Failed(error);
  // The writer probes an open breaker; it may be asleep with nothing owed.
  owed_cv_.notify_all();
}

void DeadlineStore::runWriter() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (sending_) {
      owed_cv_.wait(lock);
      continue;
    }
    if (!breaker_.Closed()) {
      // Open: the job path asks Redis nothing; the probes go from here. What is owed is
      // the probe when there is any, else a PING.
      if (!breaker_.TryProbe()) {
        owed_cv_.wait_for(lock, kBreakerRecheck, [&] { return stopping_; });
        continue;
      }
      if (owed_.empty()) {
        lock.unlock();
        if (auto pinged = redis_->Ping(); pinged) {
          breaker_.Succeeded();
        } else {
          breaker_.Failed(pinged.error());
        }
        lock.lock();
        continue;
      }
    } else if (owed_.empty()) {
      owed_cv_.wait(lock);
      continue;
    } else if (owed_.size() < kWritesPerPipeline &&
               std::chrono::steady_clock::now() < first_owed_at_ + kLinger) {
      owed_cv_.wait_until(lock, first_owed_at_ + kLinger, [&] { return stopping_; });
      continue;
    }
    // What is owed goes in one pipeline (a long one in parts); what is owed meanwhile, in
    // the next.
    Writes writes = takeOwedLocked();
    sending_ = true;
    lock.unlock();
    sendAndRelease(writes);
    lock.lock();
  }
  writer_ended_ = true;
  owed_cv_.notify_all();
}

}  // namespace marrick::delay
