// The cluster client against a real three-master cluster on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "redis/key_slot.h"
#include "redis/new_redis_db.h"
#include "redis/redis_client.h"
#include "redis/redis_cluster.h"
#include "redis/redis_cluster_client.h"

namespace marrick::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisCluster;

constexpr char kPassword[] = "cluster-pw";

// Each test has a cluster of its own, so redirection and command counts start afresh and a stopped
// node or moved slot does not reach the next test. Clients come from Open and are closed in
// TearDown, while the cluster still runs.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = RedisCluster::Launch({.password = kPassword});
    ASSERT_TRUE(cluster) << cluster.error().text();
    cluster_ = std::move(*cluster);
  }
  void TearDown() override {
    for (auto& db : dbs_) db.cleanFunc();
  }

  // Opens one more client, which stays open until TearDown, with all the nodes as seeds. The check
  // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  Client& Open(std::string type = "cluster") {
    dbs_.push_back(
        NewRedisDB({.Type = type, .Addrs = cluster_->addresses(), .Password = kPassword}));
    EXPECT_FALSE(dbs_.back().error) << dbs_.back().error->text();
    return *dbs_.back().client;
  }

  // The count of a statistic in one node's INFO section, 0 when absent.
  int64_t Stat(int node, const std::string& section, const std::string& prefix) {
    auto info = cluster_->node(node).Command({"INFO", section});
    // A failed INFO gives -1 rather than 0, so a test that expects no redirections does not pass
    // by mistake.
    if (!info) return -1;
    auto at = info->text.find(prefix);
    if (at == std::string::npos) return 0;
    // stoll stops at the first character that is not a digit: "errorstat_MOVED:count=3" followed
    // by a line end gives 3.
    return std::stoll(info->text.substr(at + prefix.size()));
  }
  // Redis counts its error replies by their first word, so kind is the word that opens the
  // redirection, MOVED or ASK.
  int64_t Redirections(int node, const std::string& kind) {
    return Stat(node, "errorstats", "errorstat_" + kind + ":count=");
  }
  int64_t Gets(int node) { return Stat(node, "commandstats", "cmdstat_get:calls="); }

  // A key whose slot node `owner` serves. It is a hash tag ("{k3}"), so the key plus any
  // suffix has the same slot.
  std::string KeyOn(int owner, const std::string& prefix) {
    // Tries numbers until a key falls on the wanted node. The loop has no other end, so owner must
    // be a node that serves slots. In the format string doubled braces stand for single ones:
    // prefix k and number 3 give {k3}.
    for (int i = 0;; ++i) {
      std::string key = fmt::format("{{{}{}}}", prefix, i);
      if (cluster_->OwnerOf(cluster_->KeySlot(key).value()).value() == owner) return key;
    }
  }

  std::unique_ptr<RedisCluster> cluster_;
  std::vector<RedisDB> dbs_;
};

TEST_F(ClusterTest, TypeSelectsTheMode) {
  struct Case {
    std::string type;
    bool cluster;
  };
  // Upper and lower case are alike, but the name is not trimmed: "CLUSTER " with a space at the
  // end selects the single client.
  const Case cases[] = {{"cluster", true}, {"Cluster", true}, {"CLUSTER", true},
                        {"", false},       {"single", false}, {"CLUSTER ", false}};
  std::string elsewhere = KeyOn(1, "k");
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.type + "\"");
    Client& client = Open(c.type);
    // Both casts are checked, so each type must give exactly the expected class.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(&client) != nullptr, c.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(&client) != nullptr, !c.cluster);
    // Only a cluster client reaches a key that the first seed does not serve.
    auto set = client.Set(elsewhere, "v", 0s);
    if (c.cluster) {
      EXPECT_TRUE(set) << set.error().text();
    } else {
      ASSERT_FALSE(set);
      EXPECT_TRUE(set.error().text().starts_with("MOVED ")) << set.error().text();
    }
  }
}

TEST_F(ClusterTest, PingAsksAMasterAndFailsWhenNoneAnswers) {
  Client& client = Open();
  auto pinged = client.Ping();
  EXPECT_TRUE(pinged) << pinged.error().text();
  // The client is already open and has reached the cluster once; stopping every node leaves it no
  // master to turn to.
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    ASSERT_TRUE(cluster_->node(node).Stop());
  }
  pinged = client.Ping();
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().Is(ErrorKind::kUnavailable)) << pinged.error().text();
}

TEST_F(ClusterTest, KeysReachTheMastersThatServeThem) {
  Client& client = Open();
  constexpr int kKeys = 300;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(fmt::format("key:{}", i));
  for (const auto& key : keys) ASSERT_TRUE(client.HSet(key, {{"f", key}}));

  int64_t total = 0;
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    SCOPED_TRACE(node);
    EXPECT_EQ(Redirections(node, "MOVED"), 0);  // every command went straight to its master
    int64_t size = cluster_->node(node).Command({"DBSIZE"})->integer;
    EXPECT_GT(size, 0);
    // A key stored twice or lost would move the sum of the nodes' sizes away from 300.
    total += size;
  }
  EXPECT_EQ(total, kKeys);
  for (const auto& key : keys) EXPECT_EQ(client.HGet(key, "f").value_or(""), key);

  // Counts over keys of many slots are added up, duplicates and missing keys included.
  std::vector<std::string> some(keys.begin(), keys.begin() + 10);
  // The list now has 12 entries: 10 keys, one that does not exist and the first key again. Exists
  // counts the repeated key twice, 10 + 1 = 11, while Del can remove it only once and gives 10.
  some.push_back("missing");
  some.push_back(keys[0]);
  EXPECT_EQ(client.Exists(some).value_or(-1), 11);
  EXPECT_EQ(client.Del(some).value_or(-1), 10);
  EXPECT_EQ(client.Exists(some).value_or(-1), 0);

  // A pipeline reaches every master and keeps the order of the commands.
  auto pipeline = client.MakePipeline();
  // Starts at key 10 because the first ten were deleted above. PING has no key and so no slot, yet
  // its reply must still come last.
  for (int i = 10; i < 20; ++i) pipeline->Queue({"HGET", keys[i], "f"});
  pipeline->Queue({"PING"});
  auto replies = pipeline->Exec();
  ASSERT_TRUE(replies) << replies.error().text();
  ASSERT_EQ(replies->size(), 11u);
  for (int i = 10; i < 20; ++i) EXPECT_EQ((*replies)[i - 10].text, keys[i]);
  EXPECT_EQ(replies->back().text, "PONG");
}

// A scan goes through every master; one master that refuses it fails the whole scan rather
// than leaving its keys out.
TEST_F(ClusterTest, ScanGoesThroughEveryMaster) {
  Client& client = Open();
  std::set<std::string> want;
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    for (int i = 0; i < 40; ++i) {
      // The colon ends the index before KeyOn adds its own number; without it, index 1 with number
      // 12 and index 11 with number 2 would give the same key. The "w:" and "x:" prefixes stand
      // outside the hash tag, so both keys stay on the chosen node.
      const std::string key =
          KeyOn(node, "n" + std::to_string(node) + "-" + std::to_string(i) + ":");
      ASSERT_TRUE(client.Set("w:" + key, "v", 0s));
      ASSERT_TRUE(client.Set("x:" + key, "v", 0s));
      want.insert("w:" + key);
    }
  }
  std::set<std::string> found;
  // The small count makes the scan take several steps on a master. SCAN may return a key more than
  // once, so the results go into a set.
  auto scan = client.Scan("w:*", 10);
  while (!scan->done()) {
    auto keys = scan->Next();
    ASSERT_TRUE(keys) << keys.error().text();
    found.insert(keys->begin(), keys->end());
  }
  EXPECT_EQ(found, want);
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    EXPECT_GT(Stat(node, "commandstats", "cmdstat_scan:calls="), 0) << node;
  }

  // Takes the SCAN command away from the default user on one node only; the other two still
  // answer.
  ASSERT_TRUE(cluster_->node(2).Command({"ACL", "SETUSER", "default", "-scan"}));
  auto refused = client.Scan("w:*", 1000);
  Status ended;
  // A default Status is a success, so the loop runs until the scan is done or a step fails.
  while (!refused->done() && ended) {
    auto keys = refused->Next();
    if (!keys) ended = Fail(keys.error());
  }
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("NOPERM")) << ended.error().text();
}

TEST_F(ClusterTest, KeySlotsMatchTheServer) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the checksum's published check value
  // Only the text between the first opening brace and the next closing one is hashed, if there is
  // any: "foo{bar}{zap}" hashes bar, "foo{{bar}}zap" hashes "{bar", while "foo{}{bar}" and "a{b"
  // are hashed whole. The string with a zero byte needs its length of 5, or it would end up empty.
  const std::string keys[] = {"",
                              "foo",
                              "user:1000",
                              "{user1000}.following",
                              "{user1000}.followers",
                              "foo{}{bar}",
                              "foo{{bar}}zap",
                              "foo{bar}{zap}",
                              "{",
                              "}{",
                              "a{b",
                              std::string("\0\xff{\x01}", 5),
                              std::string(300, 'x')};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(KeySlot(key), cluster_->KeySlot(key).value());
  }
}

// Nodes announce their address as an IP, or (unknown-endpoint) leave it out of CLUSTER SLOTS
// and of their redirections.
class MovedTest : public ClusterTest, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(EndpointTypes, MovedTest, ::testing::Values("ip", "unknown-endpoint"));

TEST_P(MovedTest, RedirectionIsFollowedAndRemembered) {
  for (int node = 0; node < RedisCluster::kNodes; ++node) {
    // Set on every node before the client opens, so the client also loads its first slot map under
    // this setting.
    ASSERT_TRUE(cluster_->node(node).Command(
        {"CONFIG", "SET", "cluster-preferred-endpoint-type", GetParam()}));
  }
  Client& client = Open();
  std::string key = KeyOn(0, "moving");
  int slot = cluster_->KeySlot(key).value();
  ASSERT_TRUE(client.Set(key, "v", 0s));

  ASSERT_TRUE(cluster_->MoveSlot(slot, 2));
  EXPECT_EQ(client.Get(key).value_or("<failed>"), "v");
  // The client still had node 0 for the slot, so its Get was redirected exactly once.
  EXPECT_EQ(Redirections(0, "MOVED"), 1);

  // Later commands of the slot go to the new master straight away.
  int64_t gets_before = Gets(0);
  EXPECT_EQ(client.Get(key).value_or("<failed>"), "v");
  // This key differs but has the same hash tag, so it shows that the new master is remembered for
  // the slot, not for one key.
  ASSERT_TRUE(client.Set(key + "x", "w", 0s));
  EXPECT_EQ(Gets(0), gets_before);
  EXPECT_EQ(Redirections(0, "MOVED"), 1);
  EXPECT_EQ(cluster_->node(2).Command({"GET", key})->text, "v");

  // A transaction that meets the move while queued is sent again to the new master.
  ASSERT_TRUE(cluster_->MoveSlot(slot, 1));
  auto tx = client.MakeTxPipeline();
  tx->Queue({"INCR", key + "n"});
  tx->Queue({"INCR", key + "n"});
  auto replies = tx->Exec();
  ASSERT_TRUE(replies) << replies.error().text();
  // The counter starts from nothing, so 2 means each INCR ran once: the refused attempt left
  // nothing behind.
  EXPECT_EQ((*replies)[1].integer, 2);
  // At least one, as node 2 may refuse each queued command with its own redirection.
  EXPECT_GE(Redirections(2, "MOVED"), 1);
}

TEST_F(ClusterTest, AskRedirectionDuringAMigration) {
  Client& client = Open();
  std::string moved = KeyOn(0, "ask");
  int slot = cluster_->KeySlot(moved).value();
  std::string stays = moved + "x";
  std::string fresh = moved + "y";
  ASSERT_TRUE(client.Set(moved, "m", 0s));
  ASSERT_TRUE(client.Set(stays, "s", 0s));

  ASSERT_TRUE(cluster_->BeginSlotMigration(slot, 1));
  // Only one of the two keys moves, so the slot is split: node 0 still owns it but no longer holds
  // all of it.
  ASSERT_TRUE(cluster_->MigrateKeys(0, 1, {moved}));
  EXPECT_EQ(client.Get(moved).value_or("<failed>"), "m");  // asked node 1
  EXPECT_EQ(client.Get(stays).value_or("<failed>"), "s");  // still on node 0
  ASSERT_TRUE(client.Set(fresh, "f", 0s));                 // new keys go to the importer
  // One for the moved key and one for the fresh key. An ASK holds for a single command, so the
  // client must keep node 0 as the slot's master, and the key that stays is served there directly.
  EXPECT_EQ(Redirections(0, "ASK"), 2);
  EXPECT_EQ(Redirections(0, "MOVED"), 0);

  // The slot has to be empty on node 0 before it is handed over; the fresh key was written to node
  // 1 from the start.
  ASSERT_TRUE(cluster_->MigrateKeys(0, 1, {stays}));
  ASSERT_TRUE(cluster_->FinishSlotMigration(slot, 1));
  for (auto [key, value] : {std::pair{moved, "m"}, {stays, "s"}, {fresh, "f"}}) {
    EXPECT_EQ(cluster_->node(1).Command({"GET", key})->text, value);
    EXPECT_EQ(client.Get(key).value_or("<failed>"), value);
  }
}

TEST_F(ClusterTest, ManyThreadsWhileASlotMoves) {
  Client& client = Open();
  std::string tag = KeyOn(0, "busy");
  int slot = cluster_->KeySlot(tag).value();
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<bool> moving{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread does at least 200 rounds and goes on until the last move is over, so there is
      // traffic during all the moves.
      for (int i = 0; i < kRounds || moving; ++i) {
        // The thread number gives each thread its own 50 keys, so what it reads must be what it
        // just wrote. The common tag puts all of them in the moving slot.
        std::string key = fmt::format("{}t{}:{}", tag, t, i % 50);
        std::string value = std::to_string(i);
        auto set = client.Set(key, value, 0s);
        auto got = client.Get(key);
        if (!set || !got || *got != value) {
          ADD_FAILURE() << (!set ? set.error().text() : !got ? got.error().text() : *got);
          // Gives up after a few failures so that a broken client does not flood the log.
          if (++failures > 5) return;
        }
      }
    });
  }
  // EXPECT, not ASSERT: returning here would destroy threads that are still joinable and end the
  // program. The slot goes from node 0 through 1 and 2 back to 0.
  for (int to : {1, 2, 0}) EXPECT_TRUE(cluster_->MoveSlot(slot, to));
  // Must come before the joins, since the threads loop while it is true.
  moving = false;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that the threads really met a move; which node redirected them depends on timing, so the
  // counts are added.
  EXPECT_GT(Redirections(0, "MOVED") + Redirections(1, "MOVED") + Redirections(2, "MOVED"), 0);
}

TEST_F(ClusterTest, TransactionsKeepToOneSlot) {
  Client& client = Open();
  auto tx = client.MakeTxPipeline();
  tx->Queue({"SET", "{t}a", "1"});
  tx->Queue({"INCR", "{t}a"});
  auto replies = tx->Exec();
  ASSERT_TRUE(replies) << replies.error().text();
  EXPECT_EQ((*replies)[1].integer, 2);

  // The same pipeline object is used again after Exec. The tags t and u lie in different slots,
  // and the error is the client's own text rather than a server reply.
  tx->Queue({"SET", "{t}b", "1"});
  tx->Queue({"SET", "{u}b", "1"});
  auto refused = tx->Exec();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "redis: a transaction in a cluster must keep to the keys of one slot");
  // Neither key exists, so the first command was not carried out on its own either.
  EXPECT_EQ(client.Exists({"{t}b", "{u}b"}).value_or(-1), 0);
}

TEST(ClusterStartTest, StartFailures) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  // Nothing listens on a port that was just found free, so connecting to it is refused.
  std::string nowhere = "127.0.0.1:" + std::to_string(*port);
  auto plain = testing::RedisServer::Launch();
  ASSERT_TRUE(plain) << plain.error().text();
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  const Case cases[] = {
      {{nowhere}, "Redis客户端Ping错误: dial " + nowhere + ": Connection refused"},
      {{(*plain)->address()},
       "Redis客户端Ping错误: ERR This instance has cluster support disabled"},
  };
  for (const auto& c : cases) {
    auto db = NewRedisDB({.Type = "cluster", .Addrs = c.addrs});
    ASSERT_TRUE(db.error);
    EXPECT_EQ(db.error->text(), c.want);
    EXPECT_FALSE(db.client);
    // A failed start gives no client, but cleanFunc is still set and can be called.
    db.cleanFunc();
  }
}

}  // namespace
}  // namespace marrick::redis
