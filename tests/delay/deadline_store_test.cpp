// Deadline records and heartbeats against a real redis-server and a real three-node cluster.

#include "delay/deadline_store.h"

#include <gtest/gtest.h>

#include "redis/new_redis_db.h"
#include "redis/redis_cluster.h"
#include "redis/redis_server.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One Redis deployment and a client of it, shared by the tests of one kind.
struct Deployment {
  std::unique_ptr<testing::RedisServer> single;
  std::unique_ptr<testing::RedisCluster> cluster;
  redis::RedisDB db;
};

Deployment& Get(bool cluster) {
  static Deployment deployments[2];
  Deployment& d = deployments[cluster ? 1 : 0];
  if (d.db.client) return d;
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
  d.db = redis::NewRedisDB(config);
  if (d.db.error) ADD_FAILURE() << d.db.error->text();
  return d;
}

class DeadlineStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    redis_ = Get(GetParam()).db.client;
    ASSERT_TRUE(redis_);
  }
  std::shared_ptr<redis::Client> redis_;
};

TEST_P(DeadlineStoreTest, RecordsAreWrittenTakenOverAndRemoved) {
  DeadlineStore first(redis_, DefaultClock());
  DeadlineStore second(redis_, DefaultClock());
  ASSERT_NE(first.instance_id(), second.instance_id());
  EXPECT_EQ(first.instance_id().size(), 16u);
  first.StartHeartbeat();

  const int64_t key = 2251799813685300 + (GetParam() ? 1 : 0);
  const int64_t wake = NowMs() + 3'600'000;
  EXPECT_EQ(second.ClaimRecord(key).kind, DeadlineStore::Claim::Kind::kNone);

  first.Save(key, wake);
  EXPECT_EQ(redis_->Get("marrick:deadline:" + std::to_string(key)).value(),
            std::to_string(wake) + " " + first.instance_id());
  // Lives a day past its wake-up.
  auto ttl = redis_->MakePipeline();
  ttl->Queue({"PTTL", "marrick:deadline:" + std::to_string(key)});
  const int64_t left = ttl->Exec().value().at(0).integer;
  EXPECT_GT(left, 3'600'000 + 86'400'000 - 60'000);
  EXPECT_LE(left, 3'600'000 + 86'400'000);

  // Held by a live instance: another one drops the job and leaves the record alone.
  auto held = second.ClaimRecord(key);
  EXPECT_EQ(held.kind, DeadlineStore::Claim::Kind::kHeldElsewhere);
  EXPECT_EQ(held.wake_ms, wake);
  EXPECT_FALSE(second.Holds(key));

  // Its holder stops (its heartbeat goes): the next claim takes it over, same wake-up.
  ASSERT_TRUE(first.StopHeartbeat(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(redis_->Exists({DeadlineStore::HeartbeatKey(first.instance_id())}).value(), 0);
  auto taken = second.ClaimRecord(key);
  EXPECT_EQ(taken.kind, DeadlineStore::Claim::Kind::kTaken);
  EXPECT_EQ(taken.wake_ms, wake);
  EXPECT_EQ(redis_->Get("marrick:deadline:" + std::to_string(key)).value(),
            std::to_string(wake) + " " + second.instance_id());

  // A completion not delivered: kept, holder cleared; anyone takes it over.
  second.Abandon(key);
  EXPECT_EQ(redis_->Get("marrick:deadline:" + std::to_string(key)).value(),
            std::to_string(wake) + " ");
  EXPECT_EQ(first.ClaimRecord(key).kind, DeadlineStore::Claim::Kind::kTaken);

  // Removed by its holder only; a store that never held it sends nothing.
  second.Remove(key);
  EXPECT_TRUE(redis_->Get("marrick:deadline:" + std::to_string(key)).has_value());
  first.Remove(key);
  EXPECT_FALSE(redis_->Get("marrick:deadline:" + std::to_string(key)).has_value());
  EXPECT_FALSE(first.Holds(key));
}

TEST_P(DeadlineStoreTest, HeartbeatExpiresWithinThirtySecondsAndIsRenewed) {
  DeadlineStore store(redis_, DefaultClock());
  store.StartHeartbeat();
  const std::string key = DeadlineStore::HeartbeatKey(store.instance_id());
  auto value = redis_->Get(key);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_NE(value->find(' ' + std::to_string(getpid())), std::string::npos);
  auto ttl = redis_->MakePipeline();
  ttl->Queue({"PTTL", key});
  const int64_t left = ttl->Exec().value().at(0).integer;
  EXPECT_GT(left, 20'000);
  EXPECT_LE(left, 30'000);
  ASSERT_TRUE(store.StopHeartbeat(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(redis_->Get(key).has_value());
}

INSTANTIATE_TEST_SUITE_P(SingleAndCluster, DeadlineStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

TEST(DeadlineStoreRecord, TextRoundTripAndMalformedTexts) {
  EXPECT_EQ(FormatDeadlineRecord({.wake_ms = 1700000000123, .holder = "00ff"}),
            "1700000000123 00ff");
  auto parsed = ParseDeadlineRecord("1700000000123 00ff");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->wake_ms, 1700000000123);
  EXPECT_EQ(parsed->holder, "00ff");
  EXPECT_EQ(ParseDeadlineRecord("-5 ")->holder, "");
  for (std::string_view bad : {"", "12", "x 1", " 1", "12x ab"}) {
    EXPECT_FALSE(ParseDeadlineRecord(bad)) << bad;
  }
}

TEST(DeadlineStoreRedisDown, AnErrorIsNoRecordAndNothingFails) {
  // A client of a server that is gone: every command fails as unreachable.
  auto server = testing::RedisServer::Launch();
  ASSERT_TRUE(server);
  auto db = redis::NewRedisDB({.Addrs = std::vector<std::string>{(*server)->address()}});
  ASSERT_FALSE(db.error);
  ASSERT_TRUE((*server)->Stop());
  DeadlineStore store(db.client, DefaultClock());
  store.Save(7, NowMs() + 60'000);
  EXPECT_EQ(store.ClaimRecord(7).kind, DeadlineStore::Claim::Kind::kNone);
  store.Remove(7);
  store.StartHeartbeat();
  EXPECT_TRUE(store.StopHeartbeat(std::chrono::steady_clock::now() + 15s));
  db.cleanFunc();
}

}  // namespace
}  // namespace marrick::delay
