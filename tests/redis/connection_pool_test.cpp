// The connections behind the client: a server that goes away and comes back, connections the
// server drops, and many threads sharing a small pool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "redis/connection.h"
#include "redis/new_redis_db.h"
#include "redis/redis_server.h"

namespace marrick::redis {
namespace {

using namespace std::chrono_literals;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void Open(int pool_size) {
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    db_ =
        NewRedisDB({.Addrs = std::vector<std::string>{server_->address()}, .PoolSize = pool_size});
    ASSERT_FALSE(db_.error) << db_.error->text();
  }
  void TearDown() override {
    if (db_.cleanFunc) db_.cleanFunc();
  }
  // Connections of clients other than the one asking.
  int64_t OtherClients() {
    auto info = server_->Command({"INFO", "clients"});
    auto at = info->text.find("connected_clients:");
    return std::stoll(info->text.substr(at + 18)) - 1;
  }

  std::unique_ptr<testing::RedisServer> server_;
  RedisDB db_;
};

TEST_F(ConnectionPoolTest, ServerThatGoesAwayAndComesBack) {
  Open(2);
  ASSERT_TRUE(db_.client->Set("k", "before", 0s));

  ASSERT_TRUE(server_->Stop());
  for (int i = 0; i < 3; ++i) {
    auto down = db_.client->Get("k");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Is(ErrorKind::kUnavailable)) << down.error().text();
    EXPECT_FALSE(down.error().Is(ErrorKind::kRedisNil));
  }

  ASSERT_TRUE(server_->Start());
  // The first command after the restart already works: connections the old server closed are
  // never handed out again. (The data went with the old process.)
  auto up = db_.client->Get("k");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(ErrorKind::kRedisNil)) << up.error().text();
  EXPECT_TRUE(db_.client->Set("k", "after", 0s));
  EXPECT_EQ(db_.client->Get("k").value_or(""), "after");
}

TEST_F(ConnectionPoolTest, ConnectionsTheServerDropsAreReplaced) {
  Open(2);
  ASSERT_TRUE(db_.client->Set("k", "v", 0s));
  auto killed = server_->Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_TRUE(killed && killed->integer >= 1);
  EXPECT_EQ(db_.client->Get("k").value_or("<failed>"), "v");
}

TEST_F(ConnectionPoolTest, ManyThreadsShareASmallPool) {
  constexpr int kPool = 3, kThreads = 12, kRounds = 150;
  Open(kPool);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = fmt::format("k{}", t);
        std::string value = fmt::format("{}-{}", t, i);
        auto set = db_.client->HSet(key, {{"f", value}});
        auto got = db_.client->HGet(key, "f");
        auto p = db_.client->MakeTxPipeline();
        p->Queue({"INCR", fmt::format("n{}", t)});
        auto tx = p->Exec();
        if (!set || !got || *got != value || !tx || (*tx)[0].integer != i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(OtherClients(), 1);
  EXPECT_LE(OtherClients(), kPool);
}

TEST(ConnectionTest, TimeOutAndEmptyCommand) {
  auto server = testing::RedisServer::Launch();
  ASSERT_TRUE(server) << server.error().text();
  auto conn = Connection::Dial((*server)->address(), {.read_timeout = 200ms});
  ASSERT_TRUE(conn) << conn.error().text();

  auto empty = (*conn)->Do({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "redis: empty command");
  EXPECT_FALSE((*conn)->broken());

  // A paused server leaves the command unanswered past the read time-out.
  // (Paused clients include any that would unpause it; the pause simply outlasts the test.)
  ASSERT_TRUE((*server)->Command({"CLIENT", "PAUSE", "60000"}));
  auto late = (*conn)->Do({"GET", "k"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded)) << late.error().text();
  EXPECT_EQ(late.error().text(), "redis " + (*server)->address() + ": i/o timeout");
  EXPECT_TRUE((*conn)->broken());  // its reply may still come: the connection is not reused
}

}  // namespace
}  // namespace marrick::redis
