// The control port of the gateway test server, which the demo and the benchmarks drive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "control_server.h"
#include "gateway_server.h"
#include "json/json.h"
#include "zeebe/grpc_client.h"

namespace marrick::testing {
namespace {

using ::testing::ElementsAre;

TEST(GatewayControlTest, CreatesJobsAndReportsTheirOutcome) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  std::vector<std::string> events;
  gateway.jobs().SetOutcomeListener(
      [&](const StoredJob& job) { events.push_back(OutcomeLine(job)); });
  ControlServer control(gateway);
  ASSERT_TRUE(control.Start());
  httplib::Client http("127.0.0.1", control.port());

  auto created = http.Post("/jobs",
                           R"([{"type":"delay","key":7,"variables":{"a":1},"retries":1,
                               "customHeaders":{"config":"{}"}},
                              {"type":"delay","count":2}])",
                           "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  auto keys = json::Parse(created->body);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->Find("keys")->AsArray().size(), 3u);
  int64_t other = keys->Find("keys")->AsArray()[1].AsInt();

  for (const auto& [body, status] :
       std::vector<std::pair<std::string, int>>{{R"({"type":"delay","key":7})", 409},
                                                {R"({"key":8})", 400},
                                                {R"({"type":"delay","typo":1})", 400},
                                                {"not json", 400}}) {
    auto refused = http.Post("/jobs", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status) << body;
  }

  auto client = zeebe::NewGrpcClient({.gateway_address = gateway.address(), .use_plaintext = true});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->CompleteJob(other, R"({"b":2})", zeebe::kNoDeadline));
  ASSERT_TRUE((*client)->FailJob(7, 0, "boom %d", zeebe::kNoDeadline));
  EXPECT_THAT(
      events,
      ElementsAre(
          fmt::format(
              R"({{"elementId":"task","event":"completed","key":{},"variables":{{"b":2}}}})",
              other),
          R"({"elementId":"task","event":"failed","key":7,"message":"boom %d","retries":0})"));

  auto failed = http.Get("/jobs?state=failed");
  ASSERT_TRUE(failed);
  auto list = json::Parse(failed->body);
  ASSERT_TRUE(list) << failed->body;
  ASSERT_EQ(list->AsArray().size(), 1u);
  const json::Value& job = list->AsArray()[0];
  EXPECT_EQ(job.Find("key")->AsInt(), 7);
  EXPECT_EQ(job.Find("errorMessage")->AsString(), "boom %d");
  EXPECT_EQ(*job.Find("variables"), json::Value(json::Object{{"a", 1}}));
  EXPECT_EQ(job.Find("customHeaders")->Find("config")->AsString(), "{}");

  auto one = http.Get(fmt::format("/jobs/{}", other));
  ASSERT_TRUE(one);
  EXPECT_EQ(json::Parse(one->body)->Find("completedVariables")->Find("b")->AsInt(), 2);
  EXPECT_EQ(http.Get("/jobs/12345")->status, 404);

  auto stats = http.Get("/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"activatable":1,"activated":0,"completed":1,"failed":1})"
                         "\n");
}

}  // namespace
}  // namespace marrick::testing
