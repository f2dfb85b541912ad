// The service from end to end: the real marrick executable against the gateway test server,
// a real redis-server holding the project token and a local platform API.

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
using testing::NewJob;

// A local date-time `ahead` from now, in the form a "date" delay takes, and the instant it
// stands for (whole seconds).
std::pair<std::string, std::chrono::system_clock::time_point> LocalDate(
    std::chrono::seconds ahead) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return {text, std::chrono::system_clock::from_time_t(t)};
}

// A job of `type` whose "config" header holds `config` (JSON text).
NewJob DelayJob(std::string type, std::string config,
                std::string variables = R"({"#project":"p1"})", int32_t retries = 2) {
  json::Object headers;
  headers.Set("config", std::move(config));
  return NewJob{.type = std::move(type),
                .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
                .variables = std::move(variables),
                .retries = retries};
}

class MarrickE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    backends_ = &Backends::Get();
    ASSERT_TRUE(backends_->redis);
    ASSERT_TRUE(
        backends_->redis
            ->Command({"HSET", "authToken", "p1",
                       R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t1"})"})
            .has_value());
    ASSERT_TRUE(platform_.Start());
  }

  // Starts marrick serving `type`, with these further YAML lines.
  void StartMarrick(const std::string& type, const std::string& extra = "") {
    marrick_.Write("app.yaml", "Log: {Level: 5}\nAPI: {Host: '" + platform_.host() + "'}\n" +
                                   backends_->Yaml(type) + extra);
    marrick_.Start({"-c", "./app.yaml"});
    ASSERT_TRUE(marrick_.WaitForStderr("服务启动"));
  }

  testing::TestGateway& gateway() { return backends_->gateway; }

  Backends* backends_ = nullptr;
  testing::PlatformApiServer platform_;
  Marrick marrick_;
};

TEST_F(MarrickE2ETest, ServesDelayJobsAndHandsWaitingOnesBackAtStop) {
  const std::string type = "e2e-serve";
  platform_.Respond("GET", "/core/node/_id/A7",
                    {.body = R"({"name":"pump","delay":{"kind":"period"}})"});
  StartMarrick(type, "MaxDelayInHour: 1\n");

  auto [soon, soon_at] = LocalDate(2s);
  const int64_t past =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"date","date":"2020-01-01 00:00:00"})"));
  const int64_t ahead =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"date","date":")" + soon + "\"}"));
  const int64_t zero = gateway().CreateJob(DelayJob(type, R"({"delay_type":"period"})"));
  const int64_t script = gateway().CreateJob(DelayJob(
      type,
      R"({"delay_type":"date","date":"{#moment(${t}).add(_.max([1, ${n}]),'days').format('YYYY-MM-DD HH:mm:ss')#}"})",
      R"({"#project":"p1","t":"2020-01-01T00:00:00","n":3})"));
  const int64_t lookup =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"${#$n.delay.kind}","minutes":0})",
                                   R"({"#project":"p1","#$n":{"id":"A7","_tableName":"node"}})"));
  // One retry: failed once, the job stays failed instead of coming back.
  const int64_t too_long = gateway().CreateJob(
      DelayJob(type, R"({"delay_type":"period","hours":2})", R"({"#project":"p1"})", 1));
  const int64_t waiting =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"period","hours":1})"));

  for (int64_t key : {past, zero, script, lookup}) {
    auto job = gateway().WaitForJob(key, JobState::kCompleted);
    ASSERT_TRUE(job) << key;
    EXPECT_EQ(json::Parse(job->completed_variables).value(),
              json::Parse(job->job.variables).value());
  }
  ASSERT_TRUE(gateway().WaitForJob(ahead, JobState::kCompleted, 20s));
  EXPECT_GE(std::chrono::system_clock::now(), soon_at);

  // The record look-up went to the platform with the project and its token.
  ASSERT_TRUE(platform_.WaitForRequests(1, 10s));
  const auto request = platform_.Last();
  EXPECT_EQ(request.path, "/core/node/_id/A7");
  EXPECT_EQ(request.Header("x-request-project"), "p1");
  EXPECT_EQ(request.Header("Authorization"), "Bearer t1");

  auto failed = gateway().WaitForJob(too_long, JobState::kFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->retries, 0);
  EXPECT_EQ(failed->error_message, "处理结果错误,延时时间超过最大延时时间:1小时");

  ASSERT_TRUE(marrick_.WaitForStderr("key=" + std::to_string(waiting) + ", 预计延时结束时间"));
  marrick_.Signal(SIGTERM);
  EXPECT_EQ(marrick_.Wait(), 0);
  auto handed_back = gateway().jobs().Get(waiting);
  EXPECT_EQ(handed_back->retries, 3);
  EXPECT_EQ(handed_back->error_message, "延时节点停止工作");
  EXPECT_NE(handed_back->state, JobState::kCompleted);
  EXPECT_THAT(marrick_.Stderr(), HasSubstr("由于worker停止工作导致延时任务失败"));
  EXPECT_THAT(marrick_.Stderr(), HasSubstr("msg=\"服务退出\""));
}

TEST_F(MarrickE2ETest, RedisDownAtStartUpIsLoggedAndExitsZero) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  marrick_.Write("app.yaml",
                 "Log: {Level: 4}\nFlowTypeName: e2e-redis\n"
                 "Zeebe: {GatewayAddress: '" +
                     gateway().address() +
                     "', UsePlaintextConnection: true}\n"
                     "Redis: {Addrs: '127.0.0.1:" +
                     std::to_string(*port) + "'}\n");
  EXPECT_EQ(marrick_.Run({"-c", "./app.yaml"}), 0);
  EXPECT_THAT(marrick_.Stderr(), HasSubstr("level=error msg=\"Redis客户端Ping错误: "));
}

TEST_F(MarrickE2ETest, GatewayDownAtStartUpThenUp) {
  testing::TestGateway late;
  const int port = testing::PickFreePort();
  marrick_.Write("app.yaml",
                 "Log: {Level: 4}\nFlowTypeName: e2e-late\n"
                 "Zeebe: {GatewayAddress: '127.0.0.1:" +
                     std::to_string(port) +
                     "', UsePlaintextConnection: true}\n"
                     "Redis: {Addrs: '" +
                     backends_->redis->address() + "', Password: 'pa<ss>'}\n");
  marrick_.Start({"-c", "./app.yaml"});
  ASSERT_TRUE(marrick_.WaitForStderr("Failed to activate jobs for worker 'default'"));
  ASSERT_TRUE(late.Start(port));
  const int64_t key = late.CreateJob(DelayJob("e2e-late", R"({"delay_type":"period"})"));
  EXPECT_TRUE(late.WaitForJob(key, JobState::kCompleted, 30s));
  marrick_.Signal(SIGINT);
  EXPECT_EQ(marrick_.Wait(), 0);
}

}  // namespace
}  // namespace marrick::shell
