/*
 * Gives each test a client that reads its tokens from Redis and sends its requests to a local HTTP
 * server. The Redis process and its connection are static and outlive the single test, so SetUp
 * clears the token hash and stores a default token before it builds the client. The HTTP server,
 * the clock and the client belong to one test. Tests add tokens or canned answers first and then
 * call the client, or make another with MakeClient.
 */
#pragma once

// What the API client's tests run against: a real redis-server holding the tokens (one per
// test suite), a local platform API server (one per test) and a fresh client pointed at it.

#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>

#include "api/client_impl.h"
#include "clock/manual_clock.h"
#include "platform_api/platform_api_server.h"
#include "redis/new_redis_db.h"
#include "redis/redis_server.h"

namespace marrick::api {

using testing::CannedResponse;

class ApiTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'700'000'000;  // the ManualClock's start, in seconds
  static constexpr int64_t kFarFuture = 4'000'000'000;

  static void SetUpTestSuite() {
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    redis_server_ = std::move(*server);
    redis::RedisConfig cfg;
    cfg.Addrs = std::vector<std::string>{redis_server_->address()};
    redis_db_ = redis::NewRedisDB(cfg);
    // A failed ASSERT leaves only this function, so SetUp checks both members again before using
    // them.
    ASSERT_FALSE(redis_db_.error) << redis_db_.error->text();
  }

  // The Redis client is released before the server it talks to is stopped.
  static void TearDownTestSuite() {
    if (redis_db_.cleanFunc) redis_db_.cleanFunc();
    redis_db_ = {};
    redis_server_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(redis_server_ && redis_db_.client) << "no redis-server";
    RedisCommand({"DEL", std::string(kTokenHash)});
    StoreToken("default", TokenJson("Bearer", "t-default"));
    ASSERT_TRUE(server_.Start());
    server_.RespondByDefault({200, "application/json", "{}"});
    client_ = MakeClient({.Host = server_.host()});
  }

  std::unique_ptr<ClientImpl> MakeClient(const Config& cfg,
                                         Endpoints endpoints = DefaultEndpoints()) {
    return NewClient(redis_db_.client, cfg, clock_, std::move(endpoints));
  }

  static redis::Reply RedisCommand(const redis::Command& command) {
    auto reply = redis_server_->Command(command);
    EXPECT_TRUE(reply) << reply.error().text();
    return reply ? *reply : redis::Reply{};
  }

  static void StoreToken(const std::string& project, const std::string& json) {
    RedisCommand({"HSET", std::string(kTokenHash), project, json});
  }

  // The parts are joined without escaping, so neither may contain a quote or a backslash.
  static std::string TokenJson(const std::string& type, const std::string& access,
                               int64_t expires_at = kFarFuture) {
    return R"({"tokenType":")" + type + R"(","expiresAt":)" + std::to_string(expires_at) +
           R"(,"accessToken":")" + access + R"("})";
  }

  // How many HGET commands the redis-server has run since its statistics were reset.
  static int64_t HGetCalls() {
    // Redis lists a command only once it has run, as in "cmdstat_hget:calls=3,usec=...". No entry
    // therefore means 0, and from_chars stops at the comma with 3.
    const std::string info = RedisCommand({"INFO", "commandstats"}).text;
    const std::string key = "cmdstat_hget:calls=";
    const size_t at = info.find(key);
    if (at == std::string::npos) return 0;
    int64_t calls = 0;
    const char* begin = info.data() + at + key.size();
    std::from_chars(begin, info.data() + info.size(), calls);
    return calls;
  }
  static void ResetStats() { RedisCommand({"CONFIG", "RESETSTAT"}); }

  static inline std::unique_ptr<testing::RedisServer> redis_server_;
  static inline redis::RedisDB redis_db_;

  testing::ManualClock clock_{Clock::time_point(std::chrono::seconds(kNow))};
  testing::PlatformApiServer server_;
  // Declared last so that it is destroyed first, while the clock and the server still exist.
  std::unique_ptr<ClientImpl> client_;
};

}  // namespace marrick::api
