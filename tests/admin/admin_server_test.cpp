// The admin listener over real HTTP, with a real redis-server behind readiness.

#include "admin/admin_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/series.h"
#include "redis/new_redis_db.h"
#include "redis/poll_until.h"
#include "redis/redis_server.h"

namespace marrick::admin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseListenAddressTest, HostAndPort) {
  struct Case {
    std::string_view address;
    std::string host;
    int port;
  };
  const Case good[] = {{"127.0.0.1:9100", "127.0.0.1", 9100},
                       {"localhost:0", "localhost", 0},
                       {":9100", "0.0.0.0", 9100},
                       {"[::1]:65535", "::1", 65535}};
  for (const auto& c : good) {
    auto parsed = ParseListenAddress(c.address);
    ASSERT_TRUE(parsed) << c.address << ": " << parsed.error().text();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  for (std::string_view bad :
       {"", "9100", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "127.0.0.1:-1",
        "::1:9100", "[::1:9100", "127.0.0.1:91 00"}) {
    auto parsed = ParseListenAddress(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(),
              "admin listener: address \"" + std::string(bad) + "\" is not host:port");
  }
}

TEST(AdminServerTest, APortInUseIsAStartError) {
  auto first = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  auto second = AdminServer::Start((*first)->address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "admin listener: cannot listen on " + (*first)->address() + ": Address already in use");
}

TEST(AdminServerTest, ServesMetricsAndProbes) {
  auto server = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  const std::string address = (*server)->address();
  metrics::JobsActivated(3);

  auto scraped = testing::Get(address, "/metrics");
  ASSERT_TRUE(scraped) << scraped.error().text();
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->content_type, "text/plain; version=0.0.4; charset=utf-8");
  auto samples = testing::ParseExposition(scraped->body);
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(testing::Value(*samples, "marrick_jobs_activated_total"), 3);
  EXPECT_TRUE(samples->contains("process_resident_memory_bytes"));

  auto health = testing::Get(address, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  auto ready = testing::Get(address, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "starting\n");
  (*server)->SetStarted();
  ready = testing::Get(address, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  (*server)->SetStopping();
  ready = testing::Get(address, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "stopping\n");

  auto unknown = testing::Get(address, "/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  (*server)->Stop();
  EXPECT_FALSE(testing::Get(address, "/healthz"));
}

TEST(AdminServerTest, ReadinessFollowsRedis) {
  auto redis_server = testing::RedisServer::Launch();
  ASSERT_TRUE(redis_server) << redis_server.error().text();
  redis::RedisConfig config;
  config.Addrs = std::vector<std::string>{(*redis_server)->address()};
  redis::RedisDB db = redis::NewRedisDB(config);
  ASSERT_FALSE(db.error) << db.error->text();

  auto server = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  (*server)->SetRedis(db.client);
  (*server)->SetStarted();
  const std::string address = (*server)->address();
  auto readiness = [&] {
    auto reply = testing::Get(address, "/readyz");
    return reply ? *reply : testing::HttpReply{};
  };

  EXPECT_EQ(readiness().status, 200);
  ASSERT_TRUE((*redis_server)->Stop());
  ASSERT_TRUE(testing::PollUntil([&] { return readiness().status == 503; }, 10s));
  EXPECT_THAT(readiness().body, StartsWith("redis: "));
  // The failed PINGs went through the client's pool, which counts them.
  auto scraped = testing::Get(address, "/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_GE(testing::Value(testing::ParseExposition(scraped->body).value(),
                           "marrick_redis_errors_total"),
            1);
  // Liveness does not depend on Redis.
  EXPECT_EQ(testing::Get(address, "/healthz")->status, 200);

  ASSERT_TRUE((*redis_server)->Start());
  EXPECT_TRUE(testing::PollUntil([&] { return readiness().status == 200; }, 10s));
  (*server)->Stop();
  db.cleanFunc();
}

}  // namespace
}  // namespace marrick::admin
