// FindToken: the per-project token cache over the Redis hash "authToken".

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "api_fixture.h"

namespace marrick::api {
namespace {

using namespace std::chrono_literals;

using TokenCacheTest = ApiTest;

TEST_F(TokenCacheTest, ServedWhileFiveSecondsRemain) {
  StoreToken("five", TokenJson("Bearer", "t5", kNow + 5));
  StoreToken("four", TokenJson("Bearer", "t4", kNow + 4));
  ResetStats();

  auto five = client_->FindToken("five");
  ASSERT_TRUE(five);
  EXPECT_EQ((*five)->AccessToken, "t5");
  auto again = client_->FindToken("five");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), five->get());  // the cached record itself
  EXPECT_EQ(HGetCalls(), 1);

  // Four seconds left: read again on every call, and still returned although expiring.
  ASSERT_TRUE(client_->FindToken("four"));
  auto four = client_->FindToken("four");
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)->AccessToken, "t4");
  EXPECT_EQ(HGetCalls(), 3);

  // One second later the first token has four seconds left too. Whole seconds count: the
  // fraction of the current second does not.
  clock_.Advance(999ms);
  ASSERT_TRUE(client_->FindToken("five"));
  EXPECT_EQ(HGetCalls(), 3);
  clock_.Advance(1ms);
  ASSERT_TRUE(client_->FindToken("five"));
  EXPECT_EQ(HGetCalls(), 4);
}

TEST_F(TokenCacheTest, NilReplyIsReturnedUnchangedAndNotCached) {
  auto missing = client_->FindToken("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "redis: nil");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kRedisNil));

  StoreToken("nobody", TokenJson("Bearer", "late"));
  auto found = client_->FindToken("nobody");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->AccessToken, "late");
}

TEST_F(TokenCacheTest, StoredValueDecoding) {
  const AuthToken want{"Bearer", kFarFuture, "abc"};
  struct Case {
    std::string stored;
    std::optional<AuthToken> token;  // nullopt: "token解析错误: ..."
  };
  const Case cases[] = {
      {R"({"tokenType":"Bearer","expiresAt":4000000000,"accessToken":"abc"})", want},
      {R"({"TokenType":"Bearer","ExpiresAt":4000000000,"AccessToken":"abc"})", want},
      {R"({"TOKENTYPE":"Bearer","expiresat":4000000000,"accesstoken":"abc","extra":[1]})", want},
      {R"({"accessToken":"abc"})", AuthToken{"", 0, "abc"}},
      {"not json", std::nullopt},
      {R"({"expiresAt":"soon"})", std::nullopt},
      {R"({"tokenType":"Bearer"} trailing)", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string project = "decode" + std::to_string(n++);
    StoreToken(project, c.stored);
    auto token = client_->FindToken(project);
    if (!c.token) {
      ASSERT_FALSE(token) << c.stored;
      EXPECT_TRUE(token.error().text().starts_with("token解析错误: ")) << token.error().text();
      continue;
    }
    ASSERT_TRUE(token) << c.stored << ": " << token.error().text();
    EXPECT_EQ((*token)->TokenType, c.token->TokenType) << c.stored;
    EXPECT_EQ((*token)->ExpiresAt, c.token->ExpiresAt) << c.stored;
    EXPECT_EQ((*token)->AccessToken, c.token->AccessToken) << c.stored;
  }
}

TEST_F(TokenCacheTest, EmptyProjectIsAFieldLikeAnyOther) {
  EXPECT_FALSE(client_->FindToken(""));
  StoreToken("", TokenJson("Bearer", "empty"));
  auto token = client_->FindToken("");
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)->AccessToken, "empty");
}

TEST_F(TokenCacheTest, HandedOutRecordsNeverChange) {
  StoreToken("p", TokenJson("Bearer", "old", kNow + 10));
  auto old_token = client_->FindToken("p");
  ASSERT_TRUE(old_token);
  StoreToken("p", TokenJson("Mac", "new", kFarFuture));
  clock_.Advance(6s);
  auto new_token = client_->FindToken("p");
  ASSERT_TRUE(new_token);
  EXPECT_EQ((*new_token)->AccessToken, "new");
  EXPECT_EQ((*old_token)->TokenType, "Bearer");
  EXPECT_EQ((*old_token)->AccessToken, "old");
  EXPECT_EQ((*old_token)->ExpiresAt, kNow + 10);
}

// Two callers asking at once for an uncached project: one reads Redis, the other waits for
// that read and is served the record just stored. Redis holds every command back while both
// callers start, so that a look-up without the lock would read twice.
TEST_F(TokenCacheTest, RacingCallersReadRedisOnce) {
  StoreToken("race", TokenJson("Bearer", "r"));
  ResetStats();
  RedisCommand({"CLIENT", "PAUSE", "300", "ALL"});
  std::barrier start(2);
  Result<std::shared_ptr<const AuthToken>> tokens[2] = {Fail("unset"), Fail("unset")};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      tokens[i] = client_->FindToken("race");
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(tokens[0] && tokens[1]);
  EXPECT_EQ(tokens[0]->get(), tokens[1]->get());
  EXPECT_EQ(HGetCalls(), 1);
}

// Many callers over several projects while the clock moves their tokens in and out of the
// five-second margin and a token is replaced in Redis: every caller gets a whole record of its
// own project, never a mix or another project's. Run under ThreadSanitizer too.
TEST_F(TokenCacheTest, ManyCallersWhileTokensExpireAndChange) {
  constexpr int kProjects = 4;
  for (int p = 0; p < kProjects; ++p) {
    std::string name = "p" + std::to_string(p);
    StoreToken(name, TokenJson("Bearer", name, kNow + 6 + p));
  }
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      clock_.Advance(100ms);
      if (i == 20) StoreToken("p0", TokenJson("Bearer", "p0", kNow + 3600));
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string name = "p" + std::to_string((t + i) % kProjects);
        auto token = client_->FindToken(name);
        if (!token || (*token)->AccessToken != name || (*token)->TokenType != "Bearer") ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  mover.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TokenCacheRedisDownTest, QueryErrorNamesTheRedisError) {
  auto server = testing::RedisServer::Launch();
  ASSERT_TRUE(server) << server.error().text();
  redis::RedisConfig cfg;
  cfg.Addrs = std::vector<std::string>{(*server)->address()};
  auto db = redis::NewRedisDB(cfg);
  ASSERT_FALSE(db.error);
  ASSERT_TRUE((*server)->Stop());
  testing::ManualClock clock;
  auto client = NewClient(db.client, {}, clock);
  auto token = client->FindToken("p");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().text().starts_with("token查询错误: ")) << token.error().text();
  EXPECT_FALSE(token.error().Is(ErrorKind::kRedisNil));
  db.cleanFunc();
}

}  // namespace
}  // namespace marrick::api
