// The admin listener over real HTTP, with a real redis-server behind readiness.

#include "admin/admin_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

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
  // The ports include both ends of the valid range, 0 and 65535; the bad list has 65536, one past
  // it.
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
  // An IPv6 host needs both brackets: in "::1:9100" nothing tells which colon ends the host.
  // Signs, spaces and service names such as "http" are refused as ports.
  for (std::string_view bad :
       {"", "9100", "127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "127.0.0.1:-1",
        "::1:9100", "[::1:9100", "127.0.0.1:91 00"}) {
    auto parsed = ParseListenAddress(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(),
              "admin listener: address \"" + std::string(bad) + "\" is not host:port");
  }
}

// The parameters are a multimap because a query can repeat a name, which the row with two limits
// relies on.
TEST(ParseWaitsQueryTest, TakesAProcessInstanceAndALimitAndNothingElse) {
  using Params = std::multimap<std::string, std::string>;
  // An empty query is valid and gives no process instance and a limit of 100. 10000 and INT64_MAX
  // are the largest values taken; the bad rows try each plus one.
  struct Good {
    Params params;
    std::optional<int64_t> process_instance;
    size_t limit;
  } good[] = {
      {{}, std::nullopt, 100},
      {{{"limit", "1"}}, std::nullopt, 1},
      {{{"limit", "10000"}, {"process_instance", "2251799813685260"}}, 2251799813685260, 10000},
      {{{"process_instance", "9223372036854775807"}}, INT64_MAX, 100},
  };
  for (const Good& c : good) {
    auto query = ParseWaitsQuery(c.params);
    ASSERT_TRUE(query) << query.error().text();
    EXPECT_EQ(query->process_instance, c.process_instance);
    EXPECT_EQ(query->limit, c.limit);
  }
  // An error quotes at most 64 characters of a value and puts the dots after the closing quote, so
  // these 100 sevens come back as 64.
  const std::string long_text(100, '7');
  // Apart from values out of range, a repeated name and a misspelt one are errors too, not
  // ignored. The whole text is compared, so a change of wording in the parser has to be made here
  // as well.
  struct Bad {
    Params params;
    std::string error;
  } bad[] = {
      {{{"limit", "0"}}, "limit: \"0\" is not a whole number from 1 to 10000"},
      {{{"limit", "10001"}}, "limit: \"10001\" is not a whole number from 1 to 10000"},
      {{{"limit", "-1"}}, "limit: \"-1\" is not a whole number from 1 to 10000"},
      {{{"limit", "5x"}}, "limit: \"5x\" is not a whole number from 1 to 10000"},
      {{{"limit", ""}}, "limit: \"\" is not a whole number from 1 to 10000"},
      {{{"limit", long_text}},
       "limit: \"" + long_text.substr(0, 64) + "\"... is not a whole number from 1 to 10000"},
      {{{"process_instance", "0"}}, "process_instance: \"0\" is not a process instance key"},
      {{{"process_instance", "9223372036854775808"}},
       "process_instance: \"9223372036854775808\" is not a process instance key"},
      {{{"process_instance", " 1"}}, "process_instance: \" 1\" is not a process instance key"},
      {{{"limit", "5"}, {"limit", "6"}}, "limit is given more than once"},
      {{{"processInstance", "1"}},
       "unknown parameter \"processInstance\": /waits takes process_instance and limit"},
  };
  for (const Bad& c : bad) {
    auto query = ParseWaitsQuery(c.params);
    ASSERT_FALSE(query) << c.error;
    EXPECT_EQ(query.error().text(), c.error);
  }
}

TEST(AdminServerTest, APortInUseIsAStartError) {
  auto first = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  // Port 0 let the system pick a free port, and address() gives the one really bound, so the
  // second start collides without a fixed port number. The first server must still be alive here,
  // as it holds the port.
  auto second = AdminServer::Start((*first)->address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "admin listener: cannot listen on " + (*first)->address() + ": Address already in use");
}

// Takes one server through its whole life: starting, started, stopping and stopped. The steps
// build on each other, so their order matters.
TEST(AdminServerTest, ServesMetricsAndProbes) {
  auto server = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  const std::string address = (*server)->address();
  // Counted directly, with no worker running. The count is not tied to this server, so the exact 3
  // expected below needs a process in which no other code has counted activated jobs before.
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

  // No Redis client is set in this test, so the answer depends only on SetStarted and SetStopping.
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
  // After Stop the request itself has to fail; a reply with an error status would not pass.
  EXPECT_FALSE(testing::Get(address, "/healthz"));
}

// /waits hands a query it takes to the listing it was given, answers 400 with the reason for
// one it does not, and 503 while it has no listing.
TEST(AdminServerTest, ServesTheWaitsOfTheListingItWasGiven) {
  auto server = AdminServer::Start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  const std::string address = (*server)->address();
  // The server is not marked as started, and /waits still depends only on whether it has a
  // listing.
  auto unlisted = testing::Get(address, "/waits");
  ASSERT_TRUE(unlisted);
  EXPECT_EQ(unlisted->status, 503);
  EXPECT_EQ(unlisted->body, "no delay worker runs\n");

  // Written on the listener's thread: the answer's arrival over the socket orders it before
  // the reads below, but no tool can see that, so a lock says it.
  std::mutex mutex;
  std::vector<WaitsQuery> asked;  // guarded by mutex
  (*server)->SetWaits([&](const WaitsQuery& query) {
    std::lock_guard lock(mutex);
    asked.push_back(query);
    return std::string("[]\n");
  });
  // Besides the reply, this checks the trip from the URL to the WaitsQuery: the 7 and 3 are looked
  // for in asked below.
  auto listed = testing::Get(address, "/waits?process_instance=7&limit=3");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->content_type, "application/json");
  EXPECT_EQ(listed->body, "[]\n");
  auto bad = testing::Get(address, "/waits?limit=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "limit: \"0\" is not a whole number from 1 to 10000\n");
  {
    std::lock_guard lock(mutex);
    // Two queries were sent since the listing was set; a single entry shows that the one with
    // limit=0 was refused before reaching it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].process_instance, 7);
    EXPECT_EQ(asked[0].limit, 3u);
  }

  (*server)->SetWaits(nullptr);
  // Without the listing the answer is 503 again, as at the start. Later requests also no longer
  // reach mutex and asked, which are destroyed before the server because they are declared after
  // it.
  EXPECT_EQ(testing::Get(address, "/waits")->status, 503);
}

// Runs Redis through up, down and up again under one admin server, and expects /readyz to follow
// each change.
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
  // A failed request yields a default HttpReply, so the polls below can carry on instead of
  // dereferencing an error.
  auto readiness = [&] {
    auto reply = testing::Get(address, "/readyz");
    return reply ? *reply : testing::HttpReply{};
  };

  EXPECT_EQ(readiness().status, 200);
  ASSERT_TRUE((*redis_server)->Stop());
  // The change may take a few requests to show, hence the polling for up to 10 s. It is an ASSERT
  // because the body checked next only makes sense once the status is 503.
  ASSERT_TRUE(testing::PollUntil([&] { return readiness().status == 503; }, 10s));
  EXPECT_THAT(readiness().body, StartsWith("redis: "));
  // The failed PINGs went through the client's pool, which counts them.
  auto scraped = testing::Get(address, "/metrics");
  ASSERT_TRUE(scraped);
  // A lower bound, since the number of failed PINGs depends on how often the poll above asked.
  EXPECT_GE(
      testing::Value(testing::ParseExposition(scraped->body).value(), "marrick_redis_errors_total"),
      1);
  // Liveness does not depend on Redis.
  EXPECT_EQ(testing::Get(address, "/healthz")->status, 200);

  // Neither SetRedis nor SetStarted is called again, so a 200 means that the same client has found
  // its way back to the restarted server.
  ASSERT_TRUE((*redis_server)->Start());
  EXPECT_TRUE(testing::PollUntil([&] { return readiness().status == 200; }, 10s));
  (*server)->Stop();
  // The client is closed after the listener has stopped, because the readiness checks use it.
  db.cleanFunc();
}

}  // namespace
}  // namespace marrick::admin
