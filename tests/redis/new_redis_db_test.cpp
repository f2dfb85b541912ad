/*
 * Runs NewRedisDB against real servers and checks the result it hands back: which address it
 * connects to, the exact error text when the configuration or the opening ping fails, and what
 * cleanFunc does to the connections. The tests look at error before client, because client is
 * empty whenever error is set. They call cleanFunc on failed results as well. What the client did
 * is confirmed from the server's side, through the launcher's Command. The last test swaps the log
 * output for a capturing sink and puts stderr back at its end.
 */
#include "redis/new_redis_db.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/logger.h"
#include "redis/poll_until.h"
#include "redis/redis_server.h"

namespace marrick::redis {
namespace {

using testing::RedisServer;

// ASSERT macros need a function returning void, so a failed launch is recorded with ADD_FAILURE
// and comes back as null. Callers check the pointer before using it.
std::unique_ptr<RedisServer> MustLaunch(testing::RedisServerOptions options = {}) {
  auto server = RedisServer::Launch(std::move(options));
  if (!server) ADD_FAILURE() << server.error().text();
  return server ? std::move(*server) : nullptr;
}

RedisConfig SingleNode(std::vector<std::string> addrs, std::string password = "") {
  return RedisConfig{.Addrs = std::move(addrs), .Password = std::move(password)};
}

class CapturedLog : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    text_ += line;
  }
  // Returns a copy made under the lock, so the caller can search it while other writes go on.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

TEST(NewRedisDBTest, OnlyTheFirstAddressIsUsed) {
  auto first = MustLaunch();
  auto second = MustLaunch();
  ASSERT_TRUE(first && second);
  auto dead = testing::FreePort();
  ASSERT_TRUE(dead);
  std::string nowhere = "127.0.0.1:" + std::to_string(*dead);

  auto db = NewRedisDB(SingleNode({first->address(), second->address(), nowhere}));
  ASSERT_FALSE(db.error) << db.error->text();
  ASSERT_TRUE(db.client->Set("k", "v", {}));
  // Asked of each server directly: the key must be on the first and missing on the second.
  EXPECT_EQ(first->Command({"GET", "k"})->text, "v");
  EXPECT_TRUE(second->Command({"GET", "k"})->IsNil());
  db.cleanFunc();

  // No falling back to a later address when the first one does not answer.
  auto unreachable_first = NewRedisDB(SingleNode({nowhere, first->address()}));
  ASSERT_TRUE(unreachable_first.error);
  EXPECT_FALSE(unreachable_first.client);
  unreachable_first.cleanFunc();
}

TEST(NewRedisDBTest, PasswordIsPresented) {
  auto server = MustLaunch({.password = "s3cret"});
  ASSERT_TRUE(server);
  struct Case {
    std::string password;
    std::string want_error;  // empty: connects
  };
  // The two refusals differ: a wrong password fails authentication itself (WRONGPASS), while
  // without a password the server turns the command away (NOAUTH). Both texts carry the ping
  // prefix.
  const Case cases[] = {
      {"s3cret", ""},
      {"wrong",
       "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is "
       "disabled."},
      {"", "Redis客户端Ping错误: NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto db = NewRedisDB(SingleNode({server->address()}, c.password));
    if (c.want_error.empty()) {
      ASSERT_FALSE(db.error) << db.error->text();
      EXPECT_TRUE(db.client->Set("k", "v", {}));
    } else {
      ASSERT_TRUE(db.error);
      EXPECT_EQ(db.error->text(), c.want_error);
      EXPECT_FALSE(db.client);
    }
    db.cleanFunc();
  }
}

TEST(NewRedisDBTest, UnreachableServerFailsThePing) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  std::string address = "127.0.0.1:" + std::to_string(*port);
  auto db = NewRedisDB(SingleNode({address}));
  ASSERT_TRUE(db.error);
  EXPECT_EQ(db.error->text(), "Redis客户端Ping错误: dial " + address + ": Connection refused");
  EXPECT_TRUE(db.error->Is(ErrorKind::kUnavailable));
  EXPECT_FALSE(db.client);
  // cleanFunc is set even when opening failed, so callers can run it without looking at error
  // first.
  ASSERT_TRUE(db.cleanFunc);
  db.cleanFunc();
}

TEST(NewRedisDBTest, PingThroughTheInterfaceFollowsTheServer) {
  auto server = RedisServer::Launch();
  ASSERT_TRUE(server) << server.error().text();
  auto db = NewRedisDB(SingleNode({(*server)->address()}));
  ASSERT_FALSE(db.error) << db.error->text();
  Client& client = *db.client;
  EXPECT_TRUE(client.Ping());
  // The same client object has to report the outage and then recover after Start, without being
  // built again.
  ASSERT_TRUE((*server)->Stop());
  auto down = client.Ping();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrorKind::kUnavailable)) << down.error().text();
  ASSERT_TRUE((*server)->Start());
  auto back = client.Ping();
  EXPECT_TRUE(back) << back.error().text();
  db.cleanFunc();
}

TEST(NewRedisDBTest, MissingAddressesAreAnError) {
  // An absent list and an empty one must give the same error, whichever of the two types is asked
  // for.
  for (auto addrs : {std::optional<std::vector<std::string>>(),
                     std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
    for (std::string type : {"", "cluster"}) {
      auto db = NewRedisDB(RedisConfig{.Type = type, .Addrs = addrs});
      ASSERT_TRUE(db.error);
      EXPECT_EQ(db.error->text(), "Redis客户端配置错误: Addrs为空");
      EXPECT_FALSE(db.client);
      db.cleanFunc();
    }
  }
}

TEST(NewRedisDBTest, CleanFuncClosesEveryConnection) {
  auto server = MustLaunch();
  ASSERT_TRUE(server);
  auto log = std::make_shared<CapturedLog>();
  logging::SetOutput(log);
  auto db = NewRedisDB(SingleNode({server->address()}));
  ASSERT_FALSE(db.error) << db.error->text();
  ASSERT_TRUE(db.client->Set("k", "v", {}));
  // The launcher's own connection is the only one left once the client is closed.
  auto clients = [&] { return server->Command({"CLIENT", "LIST"})->text; };
  // CLIENT LIST names the last command of each connection. The client's was SET, so cmd=set finds
  // its connection, while the launcher's own shows the CLIENT command.
  EXPECT_NE(clients().find("cmd=set"), std::string::npos);

  db.cleanFunc();
  // Polled, because the server notices a closed socket only some time after the client closes it.
  EXPECT_TRUE(testing::PollUntil([&] { return clients().find("cmd=set") == std::string::npos; }));
  auto after = db.client->Get("k");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "redis: client is closed");
  // Has to come before the second cleanFunc below, which does log this error.
  EXPECT_EQ(log->text().find("redis close error"), std::string::npos);

  db.cleanFunc();  // harmless, and says so
  EXPECT_NE(log->text().find("redis close error: redis: client is closed"), std::string::npos);
  logging::SetOutput(logging::StderrSink());
}

}  // namespace
}  // namespace marrick::redis
