// The proof of `marrick explain`: each node and its variables, explained and then sent as a
// job to the service itself (the real executable, the gateway test server, a real
// redis-server holding the project token, the local platform API), with one configuration
// file for both. Explain must find what the service does: the same completion, or the same
// failure text; and for a completion the same resolved configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "json/json.h"
#include "marrick_process.h"
#include "platform_api/platform_api_server.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::JobState;

// A local "YYYY-MM-DD hh:mm:ss" `ahead` of now.
std::string LocalDate(std::chrono::seconds ahead) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

struct Case {
  std::string name;
  std::string node;                         // the header "config"
  std::string variables;                    // the job's variables
  std::string stage;                        // empty: the job completes
  std::vector<std::string> fragments = {};  // "<notation> <text>", when checked
};

TEST(ExplainProof, ExplainFindsWhatTheServiceDoes) {
  Backends& backends = Backends::Get();
  ASSERT_TRUE(backends.redis);
  ASSERT_TRUE(backends.StoreProjectToken());
  testing::PlatformApiServer platform;
  ASSERT_TRUE(platform.Start());
  platform.Respond("GET", "/core/node/_id/A7",
                   {.body = R"({"name":"pump","delay":{"kind":"period","minutes":0}})"});
  platform.Respond("GET", "/core/node/_id/B9",
                   {.status = 500, .content_type = "text/plain", .body = "node store down"});

  const std::string type = "explain-proof";
  const std::string p1 = R"({"#project":"p1"})";
  const Case cases[] = {
      {"past date", R"({"delay_type":"date","date":"2020-01-01 00:00:00"})", p1, ""},
      {"zero period", R"({"delay_type":"Period"})", p1, ""},
      {"templates",
       R"({"delay_type":"{{kind}}","date":"${day} ${time}"})",
       R"({"#project":"p1","kind":"date","day":"2021-03-04","time":"05:06:07"})",
       "",
       {"${} ${day}", "${} ${time}", "{{}} {{kind}}"}},
      {"script with Moment.js and lodash",
       R"({"delay_type":"date","date":"{#moment(${order.created}).add(_.max([1, ${sla.days}]),'days').format('YYYY-MM-DD HH:mm:ss')#}"})",
       R"({"#project":"p1","order":{"created":"2020-01-01T00:00:00"},"sla":{"days":3}})",
       "",
       {"${} ${order.created}", "${} ${sla.days}",
        "{##} {#moment(${order.created}).add(_.max([1, ${sla.days}]),'days').format('YYYY-MM-DD "
        "HH:mm:ss')#}"}},
      {"platform look-up",
       R"({"delay_type":"${#$n.delay.kind}","minutes":"{{#$n.delay.minutes}}"})",
       R"({"#project":"p1","#$n":{"id":"A7","_tableName":"node"}})",
       "",
       {"${} ${#$n.delay.kind}", "{{}} {{#$n.delay.minutes}}"}},
      {"no project", R"({"delay_type":"period"})", R"({"a":1})", "configuration"},
      {"node that is not JSON", R"({"delay_type":"period",})", p1, "configuration"},
      {"configuration that is no delay", R"({"delay_type":"period","days":"many"})", p1,
       "configuration"},
      {"missing variable",
       R"({"delay_type":"period","minutes":"${missing}"})",
       p1,
       "template_script",
       {"${} ${missing}"}},
      {"script that throws",
       R"({"delay_type":"date","date":"{#${o}.x.y#}"})",
       R"({"#project":"p1","o":{}})",
       "template_script",
       {"${} ${o}", "{##} {#${o}.x.y#}"}},
      {"failed look-up",
       R"({"delay_type":"period","minutes":"${#$m.minutes}"})",
       R"({"#project":"p1","#$m":{"id":"B9","_tableName":"node"}})",
       "platform_lookup",
       {"${} ${#$m.minutes}"}},
      {"period beyond the maximum delay", R"({"delay_type":"period","hours":2})", p1, "delay_rule"},
      {"date beyond the maximum delay", R"({"delay_type":"date","date":")" + LocalDate(2h) + "\"}",
       p1, "delay_rule"},
      {"unknown delay type", R"({"delay_type":"soon"})", p1, "delay_rule"},
      {"date that does not parse", R"({"delay_type":"date","date":"tomorrow"})", p1, "delay_rule"},
  };

  Marrick service;
  const std::string app = "Log: {Level: 5}\nMaxDelayInHour: 1\nAPI: {Host: '" + platform.host() +
                          "'}\n" + backends.Yaml(type);

  // Explain first: its answers stand before the service has seen a job.
  std::vector<json::Value> reports;
  for (const Case& c : cases) {
    Marrick explain;
    explain.Write("app.yaml", app);
    explain.Write("node.json", c.node);
    explain.Write("vars.json", c.variables);
    const int status = explain.Run({"explain", "--conf", "app.yaml", "--node", "node.json",
                                    "--variables", "vars.json", "--json"});
    EXPECT_EQ(status, c.stage.empty() ? 0 : 1) << c.name << "\n" << explain.Stderr();
    auto report = json::Parse(explain.Stdout());
    ASSERT_TRUE(report) << c.name << ": " << explain.Stdout();
    const json::Value& r = *report;
    EXPECT_EQ(r.Find("outcome")->AsString(), c.stage.empty() ? "complete" : "fail") << c.name;
    if (c.stage.empty()) {
      EXPECT_TRUE(r.Find("error")->IsNull()) << c.name;
      EXPECT_TRUE(r.Find("wake_up")->IsString()) << c.name;
      EXPECT_LE(r.Find("remaining_ms")->AsInt(), 0) << c.name;  // due at once
      EXPECT_TRUE(r.Find("configuration")->IsObject()) << c.name;
    } else {
      EXPECT_EQ(r.Find("stage")->AsString(), c.stage) << c.name;
      EXPECT_TRUE(r.Find("wake_up")->IsNull()) << c.name;
    }
    std::vector<std::string> fragments;
    for (const json::Value& f : r.Find("fragments")->AsArray()) {
      fragments.push_back(f.Find("notation")->AsString() + " " + f.Find("text")->AsString());
    }
    EXPECT_EQ(fragments, c.fragments) << c.name;
    reports.push_back(std::move(*report));
  }
  // The look-up went to the platform with the project's token from Redis.
  ASSERT_TRUE(platform.WaitForRequests(1, 10s));
  EXPECT_EQ(platform.Requests().front().path, "/core/node/_id/A7");
  EXPECT_EQ(platform.Requests().front().Header("x-request-project"), "p1");
  EXPECT_EQ(platform.Requests().front().Header("Authorization"), "Bearer t1");

  service.Write("app.yaml", app);
  service.Start({"-c", "./app.yaml"});
  ASSERT_TRUE(service.WaitForStderr("服务启动"));
  std::vector<int64_t> keys;
  for (const Case& c : cases) {
    json::Object headers;
    headers.Set("config", c.node);
    keys.push_back(backends.gateway.CreateJob(
        testing::NewJob{.type = type,
                        .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
                        .variables = c.variables,
                        .retries = 1}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json::Value& r = reports[i];
    if (c.stage.empty()) {
      auto job = backends.gateway.WaitForJob(keys[i], JobState::kCompleted, 20s);
      ASSERT_TRUE(job) << c.name;
      // The service resolved the configuration that explain showed.
      EXPECT_TRUE(
          service.WaitForStderr("处理后的数据: " + json::FormatValue(*r.Find("configuration"))))
          << c.name;
    } else {
      auto job = backends.gateway.WaitForJob(keys[i], JobState::kFailed, 20s);
      ASSERT_TRUE(job) << c.name;
      EXPECT_EQ(job->error_message, r.Find("error")->AsString()) << c.name;
    }
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

}  // namespace
}  // namespace marrick::shell
