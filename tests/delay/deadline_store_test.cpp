// Deadline records, their breaker and the heartbeat, against a real redis-server (paused
// with SIGSTOP where it must stall) and a real three-node cluster.

#include "delay/deadline_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>

#include "captured_log.h"
#include "delay/heartbeat.h"
#include "metrics/metrics.h"
#include "redis/new_redis_db.h"
#include "redis/poll_until.h"
#include "redis/redis_cluster.h"
#include "redis/redis_server.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Pttl(redis::Client& redis, const std::string& key) {
  auto pipeline = redis.MakePipeline();
  pipeline->Queue({"PTTL", key});
  auto replies = pipeline->Exec();
  return replies ? replies->at(0).integer : -3;
}

TEST(DeadlineRecordTest, TextsRoundTripAndOthersAreNoRecord) {
  const DeadlineRecord records[] = {
      {.wake_ms = 1700000000123,
       .holder = "00ff",
       .process_instance_key = 7,
       .element_instance_key = 8},
      {.wake_ms = 5, .process_instance_key = 7, .element_instance_key = 8},
      {.process_instance_key = 7, .element_instance_key = 8, .completed = true},
      {.wake_ms = -5, .holder = "ab", .legacy = true},
  };
  const std::string_view texts[] = {"1700000000123 00ff 7 8", "5  7 8", "done 7 8", "-5 ab"};
  for (size_t i = 0; i < std::size(records); ++i) {
    EXPECT_EQ(FormatDeadlineRecord(records[i]), texts[i]);
    auto parsed = ParseDeadlineRecord(texts[i]);
    ASSERT_TRUE(parsed) << texts[i];
    EXPECT_EQ(FormatDeadlineRecord(*parsed), texts[i]);
  }
  // Another job's record (same job key, other instance keys) is not this job's; the
  // earlier form cannot tell and counts as anyone's.
  EXPECT_TRUE(ParseDeadlineRecord("1 h 7 8")->IsFor(7, 8));
  EXPECT_FALSE(ParseDeadlineRecord("1 h 7 8")->IsFor(7, 9));
  EXPECT_FALSE(ParseDeadlineRecord("done 7 8")->IsFor(6, 8));
  EXPECT_TRUE(ParseDeadlineRecord("1 h")->IsFor(6, 9));
  for (std::string_view bad :
       {"", "12", "x 1", " 1", "12x ab", "done 1", "1 h 2", "1 h 2 x", "gone 1 2", "1 h 2 3 4"}) {
    EXPECT_FALSE(ParseDeadlineRecord(bad)) << bad;
  }
  EXPECT_EQ(DeadlineKeys("env-a:").Record(42), "env-a:deadline:42");
  EXPECT_EQ(DeadlineKeys().Heartbeat("0f"), "marrick:instance:0f");
}

// One Redis deployment and a client of it with the records' short time-outs, shared by the
// tests of one kind.
struct Deployment {
  std::unique_ptr<testing::RedisServer> single;
  std::unique_ptr<testing::RedisCluster> cluster;
  std::shared_ptr<redis::CommandClient> client;
};

Deployment& Get(bool cluster) {
  static Deployment deployments[2];
  Deployment& d = deployments[cluster ? 1 : 0];
  if (d.client) return d;
  redis::RedisConfig config;
  if (cluster) {
    auto launched = testing::RedisCluster::Launch({.password = "pw"});
    if (!launched) {
      ADD_FAILURE() << launched.error().text();
      return d;
    }
    d.cluster = std::move(*launched);
    config = {.Type = "cluster", .Addrs = d.cluster->addresses(), .Password = "pw"};
  } else {
    auto launched = testing::RedisServer::Launch({.password = "pw"});
    if (!launched) {
      ADD_FAILURE() << launched.error().text();
      return d;
    }
    d.single = std::move(*launched);
    config = {.Addrs = std::vector<std::string>{d.single->address()}, .Password = "pw"};
  }
  d.client = redis::OpenRedis(config, kDeadlineRedisTimeouts).value();
  return d;
}

class DeadlineStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    redis_ = Get(GetParam()).client;
    ASSERT_TRUE(redis_);
  }
  std::optional<std::string> Value(int64_t job_key) {
    auto value = redis_->Get(DeadlineKeys().Record(job_key));
    if (!value) return std::nullopt;
    return *value;
  }
  std::shared_ptr<redis::CommandClient> redis_;
};

WaitRecord Job(int64_t key, int64_t wake_ms) {
  return WaitRecord{.key = key,
                    .process_instance_key = key + 1,
                    .element_instance_key = key + 2,
                    .wake_ms = wake_ms};
}

// Every kind of write in one pipeline (one per master in a cluster), and the writes that
// lose to a record written meanwhile reported with what they found.
TEST_P(DeadlineStoreTest, WritesBeginTakeOverAndEndRecordsAndReportLostStarts) {
  DeadlineStore store(redis_, DeadlineKeys());
  std::mutex mutex;
  std::map<int64_t, RecordRead> lost;
  store.StartWriter([&](int64_t key, RecordRead found) {
    std::lock_guard lock(mutex);
    lost[key] = std::move(found);
  });
  const int64_t base = 1'000'000 + (GetParam() ? 100 : 0);
  const int64_t wake = NowMs() + 3'600'000;
  const std::string someone = std::to_string(wake) + " 0123456789abcdef 1 2";
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(base + 1), someone, 1h));    // Create loses
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(base + 2), someone, 1h));    // TakeOver wins
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(base + 3), "changed", 1h));  // TakeOver loses
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(base + 6), someone, 1h));    // Gone

  store.Create(Job(base, wake));
  store.Create(Job(base + 1, wake));
  store.TakeOver(Job(base + 2, wake), someone);
  store.TakeOver(Job(base + 3, wake), someone);
  store.TakeOver(Job(base + 4, wake), someone);  // loses: nothing there
  store.Create(Job(base + 5, wake));
  (void)store.Completed(Job(base + 5, wake));  // replaces the create not yet sent
  store.Gone(base + 6);
  store.Create(Job(base + 7, wake));
  store.TakeOver(Job(base + 7, wake + 1000),
                 FormatDeadlineRecord(store.RecordFor(Job(base + 7, wake))));  // a change of it
  ASSERT_TRUE(PollUntil([&] { return store.Owed() == 0 && Value(base + 6) == std::nullopt; }));
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(mutex);
    return lost.size() == 3;
  }));

  const auto ours = [&](int64_t key, int64_t wake_ms) {
    return FormatDeadlineRecord(store.RecordFor(Job(key, wake_ms)));
  };
  EXPECT_EQ(Value(base), ours(base, wake));
  EXPECT_EQ(Value(base + 1), someone);
  EXPECT_EQ(Value(base + 2), ours(base + 2, wake));
  EXPECT_EQ(Value(base + 3), "changed");
  EXPECT_EQ(Value(base + 4), std::nullopt);
  EXPECT_EQ(Value(base + 5), "done " + std::to_string(base + 6) + " " + std::to_string(base + 7));
  EXPECT_EQ(Value(base + 7), ours(base + 7, wake + 1000));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lost[base + 1], RecordRead::Text(someone));
    EXPECT_EQ(lost[base + 3], RecordRead::Text("changed"));
    EXPECT_EQ(lost[base + 4], RecordRead::None());
  }
  // A record lives a day past its wake-up, a tombstone twice the job time-out.
  const int64_t record_life = Pttl(*redis_, DeadlineKeys().Record(base));
  EXPECT_GT(record_life, 3'600'000 + 86'400'000 - 60'000);
  EXPECT_LE(record_life, 3'600'000 + 86'400'000);
  const int64_t tombstone_life = Pttl(*redis_, DeadlineKeys().Record(base + 5));
  EXPECT_GT(tombstone_life, 540'000);
  EXPECT_LE(tombstone_life, 600'000);

  // Reads of a batch: one per key, in order, none for a missing one; heartbeats.
  const int64_t keys[] = {base + 2, base + 99, base + 5};
  auto read = store.Read(keys);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read,
            (std::vector<RecordRead>{RecordRead::Text(ours(base + 2, wake)), RecordRead::None(),
                                     RecordRead::Text(*Value(base + 5))}));
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Heartbeat("live"), "h 1", 1min));
  const std::string ids[] = {"gone", "live"};
  EXPECT_EQ(store.Alive(ids).value(), (std::vector<Liveness>{Liveness::kDead, Liveness::kAlive}));
  store.StopWriter(std::chrono::steady_clock::now() + 5s);
}

INSTANTIATE_TEST_SUITE_P(SingleAndCluster, DeadlineStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

// A Redis server of a test of its own, paused and resumed at will.
class StalledRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    redis_ = redis::OpenRedis({.Addrs = std::vector<std::string>{server_->address()}},
                              kDeadlineRedisTimeouts)
                 .value();
    log_ = CapturedLog::Install();
  }
  void TearDown() override {
    CapturedLog::Uninstall();
    server_->Resume();
  }
  std::unique_ptr<testing::RedisServer> server_;
  std::shared_ptr<redis::CommandClient> redis_;
  std::shared_ptr<CapturedLog> log_;
};

// A stalled Redis (its connections open, nothing answering) costs a read a quarter second,
// and that time-out opens the breaker: after it nothing is sent and nothing waits. The writer
// keeps what it owes, its probes find Redis again, and it writes what it owes. One line
// each way.
TEST_F(StalledRedisTest, TheBreakerOpensOnAStallAndTheWriterCatchesUpWhenRedisAnswers) {
  DeadlineStore store(redis_, DeadlineKeys(), {}, /*breaker_pause=*/200ms);
  store.StartWriter(nullptr);
  const int64_t keys[] = {1, 2, 3};
  ASSERT_TRUE(store.Read(keys));  // connections open and idle in the pool
  server_->Pause();
  const auto before = std::chrono::steady_clock::now();
  auto read = store.Read(keys);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kDeadlineExceeded)) << read.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(store.breaker().Closed());
  auto refused = store.Read(keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "redis: deadline records paused");
  for (int64_t key = 1; key <= 3; ++key) store.Create(Job(key, NowMs() + 60'000));

  server_->Resume();
  ASSERT_TRUE(PollUntil([&] { return store.Owed() == 0 && store.breaker().Closed(); }));
  for (int64_t key = 1; key <= 3; ++key) {
    EXPECT_TRUE(redis_->Get(DeadlineKeys().Record(key))) << key;
  }
  // Written just after the breaker closes.
  EXPECT_TRUE(PollUntil([&] { return log_->Count("Redis已恢复, 延时记录继续写入") > 0; }));
  EXPECT_EQ(log_->Count("Redis不可用, 延时记录暂存内存"), 1u);
  EXPECT_EQ(log_->Count("Redis已恢复, 延时记录继续写入"), 1u);
  store.StopWriter(std::chrono::steady_clock::now() + 5s);
}

// A Redis that refuses at once (stopped) opens the breaker only after a few refusals in a
// row; the writer's probe closes it once Redis is back, with nothing owed and no job asking.
TEST_F(StalledRedisTest, ARefusingRedisOpensTheBreakerAfterAFewFailuresAndAProbeClosesIt) {
  DeadlineStore store(redis_, DeadlineKeys(), {}, /*breaker_pause=*/200ms);
  store.StartWriter(nullptr);
  ASSERT_TRUE(server_->Stop());
  const int64_t keys[] = {1};
  for (int i = 1; i <= RedisBreaker::kFailuresToOpen; ++i) {
    EXPECT_TRUE(store.breaker().Closed()) << i;
    auto read = store.Read(keys);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrorKind::kUnavailable)) << read.error().text();
  }
  EXPECT_FALSE(store.breaker().Closed());
  ASSERT_TRUE(server_->Start());
  EXPECT_TRUE(PollUntil([&] { return store.breaker().Closed(); }));
  EXPECT_TRUE(store.Read(keys));
  store.StopWriter(std::chrono::steady_clock::now() + 5s);
}

// An error reply to a record command is a failure of that command, never an answer: a read
// refused is unknown (not "no record", not "holder dead"), a write refused stays owed and
// lands once Redis takes it, and the breaker hears of each (refused long enough, it opens,
// and its probe closes it again). Commands are refused here with an ACL rule.
TEST_F(StalledRedisTest, AnErrorReplyIsAFailedCommandNeverAnAnswer) {
  constexpr auto kPause = 200ms;
  const int64_t wake = NowMs() + 3'600'000;
  const std::string held = std::to_string(wake) + " 0123456789abcdef 2 3";
  struct Case {
    std::string command;
    std::function<void(DeadlineStore&)> act;
    std::function<bool(DeadlineStore&)> refused;  // as the refusal shows
    std::function<bool()> landed;                 // once allowed again
  };
  const int64_t keys[] = {1};
  const std::string ids[] = {"someone"};
  const Case cases[] = {
      {"get", [](DeadlineStore&) {},
       [&](DeadlineStore& store) {
         auto read = store.Read(keys);
         return read && read->at(0) == RecordRead::Unknown();
       },
       [] { return true; }},
      {"exists", [](DeadlineStore&) {},
       [&](DeadlineStore& store) {
         auto alive = store.Alive(ids);
         return alive && alive->at(0) == Liveness::kUnknown;
       },
       [] { return true; }},
      {"set", [&](DeadlineStore& store) { store.Create(Job(1, wake)); },
       [](DeadlineStore& store) { return store.Owed() == 1; },
       [&] { return redis_->Get(DeadlineKeys().Record(1)).has_value(); }},
      {"eval",
       [&](DeadlineStore& store) {
         ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(1), held, 1h));
         store.TakeOver(Job(1, wake), held);
       },
       [](DeadlineStore& store) { return store.Owed() == 1; },
       [&] { return redis_->Get(DeadlineKeys().Record(1)).value_or(held) != held; }},
      {"del",
       [&](DeadlineStore& store) {
         ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(1), held, 1h));
         store.Gone(1);
       },
       [](DeadlineStore& store) { return store.Owed() == 1; },
       [&] { return !redis_->Get(DeadlineKeys().Record(1)).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(redis_->Del({DeadlineKeys().Record(1)}));
    DeadlineStore store(redis_, DeadlineKeys(), {}, kPause);
    store.StartWriter([](int64_t, RecordRead) {});
    ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "-" + c.command}));
    c.act(store);
    for (int i = 0; i < RedisBreaker::kFailuresToOpen; ++i) {
      EXPECT_TRUE(PollUntil([&] { return c.refused(store); }, 2s)) << i;
    }
    EXPECT_TRUE(PollUntil([&] { return !store.breaker().Closed(); }, 2s)) << "the breaker heard";
    ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "+@all"}));
    EXPECT_TRUE(PollUntil([&] { return store.breaker().Closed() && store.Owed() == 0; }));
    EXPECT_TRUE(PollUntil(c.landed));
    store.StopWriter(std::chrono::steady_clock::now() + 5s);
  }
}

// Renewals run at fixed times, start + k × period: one that Redis answers late (a stall
// makes it time out) does not shift the ones after it, so three missed renewals are needed
// before the heartbeat expires. Renewals show as jumps of the key's time to live.
TEST_F(StalledRedisTest, TheHeartbeatIsRenewedOnAFixedScheduleAndDeletedAtTheStop) {
  constexpr auto kPeriod = 600ms;
  using Steady = std::chrono::steady_clock;
  const std::string key = DeadlineKeys().Heartbeat("beat");
  Heartbeat heartbeat(redis_, key, kPeriod);
  heartbeat.Start();
  auto value = redis_->Get(key);
  ASSERT_TRUE(value);
  EXPECT_NE(value->find(' ' + std::to_string(getpid())), std::string::npos);
  const int64_t expiry = Heartbeat::Expiry(kPeriod).count();
  EXPECT_LE(Pttl(*redis_, key), expiry);
  // The next renewal after `after`: when the time to live jumps up.
  auto renewal = [&](Steady::time_point after) -> std::optional<Steady::time_point> {
    int64_t last = Pttl(*redis_, key);
    std::optional<Steady::time_point> at;
    PollUntil(
        [&] {
          const int64_t left = Pttl(*redis_, key);
          if (left > last + 100 && Steady::now() >= after) at = Steady::now();
          last = left;
          return at.has_value();
        },
        5s);
    return at;
  };
  const auto first = renewal(Steady::now());
  ASSERT_TRUE(first) << "never renewed";

  // Redis stalls over the next renewal, which times out; then answers again.
  std::this_thread::sleep_until(*first + kPeriod * 2 / 3);
  server_->Pause();
  std::this_thread::sleep_until(*first + kPeriod * 3 / 2);
  server_->Resume();
  const auto next = renewal(*first + kPeriod * 5 / 3);
  ASSERT_TRUE(next);
  // On schedule at first + 2 periods; a renewal timed a period after the late one ended
  // would come a time-out later.
  EXPECT_LT(*next - *first, kPeriod * 2 + kDeadlineRedisTimeouts.read * 2 / 3)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*next - *first).count() << " ms";
  EXPECT_EQ(redis_->Exists({key}).value(), 1);

  EXPECT_TRUE(heartbeat.Stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(redis_->Get(key));
  EXPECT_EQ(heartbeat.RemainingLife(), 0ms);
}

// What Redis must be, told to the operator once: a clock more than a second off, and a
// maxmemory-policy that may evict records (asked at start and when renewals succeed again
// after failing, warned once per policy seen). Each renewal reads Redis's TIME.
TEST_F(StalledRedisTest, TheHeartbeatTellsOfAClockOffAndAnEvictingPolicy) {
  ClockWatch watch;
  const double offsets[] = {0.2, -1.5, 1.7, 0.1, 2.0};
  for (double offset : offsets) watch.Observe(offset);
  EXPECT_EQ(log_->Count("本实例时钟与Redis时钟相差超过1秒"), 2u) << "once per excursion";
  EXPECT_EQ(log_->Count("offset=-1.500s"), 1u);
  EXPECT_EQ(log_->Count("offset=2.000s"), 1u);

  metrics::Enable();
  ASSERT_TRUE(server_->Command({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}));
  Heartbeat heartbeat(redis_, DeadlineKeys().Heartbeat("policy"), 300ms);
  heartbeat.Start();
  const std::string warning = "Redis的内存淘汰策略可能删除延时记录和访问令牌";
  EXPECT_EQ(log_->Count(warning + ", 应为noeviction: maxmemory-policy=allkeys-lru"), 1u);
  // Redis's clock is this machine's: the offset measured is next to nothing.
  ASSERT_TRUE(PollUntil([&] {
    const std::string text = metrics::Scrape();
    return text.find("\nmarrick_clock_offset_seconds ") != std::string::npos;
  }));
  const std::string text = metrics::Scrape();
  const size_t at = text.find("\nmarrick_clock_offset_seconds ") + 30;
  EXPECT_LT(std::fabs(std::stod(text.substr(at))), 0.5);

  // Asked again once renewals succeed after failing: the same policy is not warned again, a
  // new one is.
  for (std::string policy : {"allkeys-lru", "volatile-ttl"}) {
    ASSERT_TRUE(server_->Command({"CONFIG", "SET", "maxmemory-policy", policy}));
    server_->Pause();
    ASSERT_TRUE(PollUntil([&] { return log_->Count("延时实例心跳写入出错") > 0; }, 3s));
    server_->Resume();
    ASSERT_TRUE(PollUntil([&] { return log_->Count("maxmemory-policy=" + policy) >= 1; }, 3s))
        << policy;
    EXPECT_EQ(log_->Count("maxmemory-policy=allkeys-lru"), 1u);
  }
  EXPECT_EQ(log_->Count(warning), 2u);
  ASSERT_TRUE(server_->Command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  EXPECT_TRUE(heartbeat.Stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(EvictsRecords("noeviction"));
  EXPECT_TRUE(EvictsRecords("volatile-lru"));
}

// A stop whose deletion Redis does not answer reports how long the heartbeat may live on.
TEST_F(StalledRedisTest, AHeartbeatNotDeletedReportsItsRemainingLife) {
  constexpr auto kPeriod = 1000ms;
  Heartbeat heartbeat(redis_, DeadlineKeys().Heartbeat("stuck"), kPeriod);
  heartbeat.Start();
  server_->Pause();
  EXPECT_FALSE(heartbeat.Stop(std::chrono::steady_clock::now() + 2s));
  const auto left = heartbeat.RemainingLife();
  EXPECT_GT(left, 0ms);
  EXPECT_LE(left, Heartbeat::Expiry(kPeriod));
}

}  // namespace
}  // namespace marrick::delay
