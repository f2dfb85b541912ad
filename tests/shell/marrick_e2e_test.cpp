// The service from end to end: the real marrick executable against the gateway test server,
// a real redis-server holding the project token and a local platform API.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "delay/deadline_record.h"
#include "delay/heartbeat.h"
#include "json/json.h"
#include "marrick_process.h"
#include "platform_api/platform_api_server.h"
#include "redis/poll_until.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::JobState;
using testing::NewJob;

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
    ASSERT_TRUE(backends_->StoreProjectToken());
    ASSERT_TRUE(platform_.Start());
  }

  // Starts marrick serving `type`, with these further YAML lines.
  void StartMarrick(const std::string& type, const std::string& extra = "") {
    StartOn(marrick_, type, extra);
  }
  void StartOn(Marrick& m, const std::string& type, const std::string& extra = "",
               std::vector<std::string> env = {}) {
    m.Write("app.yaml", "Log: {Level: 5}\nAPI: {Host: '" + platform_.host() + "'}\n" +
                            backends_->Yaml(type) + extra);
    m.Start({"-c", "./app.yaml"}, std::move(env));
    ASSERT_TRUE(m.WaitForStderr("服务启动"));
  }

  // The job's deadline record in Redis, if there is one.
  std::optional<delay::DeadlineRecord> RecordOf(int64_t key) const {
    auto reply = backends_->redis->Command({"GET", delay::DeadlineKeys().Record(key)});
    if (!reply || reply->IsNil()) return std::nullopt;
    return delay::ParseDeadlineRecord(reply->text);
  }
  bool Alive(const std::string& instance) const {
    auto reply = backends_->redis->Command({"EXISTS", delay::DeadlineKeys().Heartbeat(instance)});
    return reply && reply->integer == 1;
  }
  // Makes the job activatable again, as the engine does when its job time-out runs out
  // (five minutes, here at once), until an activation beyond `activations` happened.
  bool OfferAgain(int64_t key, int activations) {
    return testing::PollUntil(
        [&] {
          gateway().jobs().Return({key});
          return gateway().jobs().Get(key)->activations > activations;
        },
        10s);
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long a killed instance's heartbeat may outlive it, and a little more.
constexpr auto kHeartbeatGone =
    delay::Heartbeat::Expiry(delay::Heartbeat::kDefaultPeriod) + std::chrono::seconds(5);

TEST_F(MarrickE2ETest, AMinutePeriodSurvivesACrashAndAStopAndEndsAMinuteAfterItsFirstAcceptance) {
  const std::string type = "e2e-durable";
  // Resolving the configuration asks the platform for a record: the requests count the
  // resolutions.
  platform_.Respond("GET", "/core/node/_id/D1", {.body = R"({"delay":{"kind":"period"}})"});
  auto resolutions = [&] {
    size_t n = 0;
    for (const auto& r : platform_.Requests()) n += r.path == "/core/node/_id/D1";
    return n;
  };
  Marrick first, second, third;
  StartOn(first, type);
  const int64_t created = NowMs();
  const int64_t key =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"${#$n.delay.kind}","minutes":1})",
                                   R"({"#project":"p1","#$n":{"id":"D1","_tableName":"node"}})"));
  ASSERT_TRUE(testing::PollUntil([&] { return RecordOf(key).has_value(); }, 20s));
  const auto record = *RecordOf(key);
  EXPECT_GE(record.wake_ms, created + 60'000);
  EXPECT_LE(record.wake_ms, NowMs() + 60'000);
  EXPECT_EQ(resolutions(), 1u);

  // A crash. Its heartbeat runs out before the engine's job time-out.
  first.Signal(SIGKILL);
  first.Wait();
  ASSERT_TRUE(testing::PollUntil([&] { return !Alive(record.holder); }, kHeartbeatGone));
  StartOn(second, type);
  ASSERT_TRUE(OfferAgain(key, 1));
  ASSERT_TRUE(second.WaitForStderr("key=" + std::to_string(key) + ", 接管延时任务"));
  ASSERT_TRUE(testing::PollUntil([&] { return RecordOf(key)->holder != record.holder; }, 10s));
  EXPECT_EQ(RecordOf(key)->wake_ms, record.wake_ms);
  // Taken over, not resolved again.
  EXPECT_EQ(resolutions(), 1u);

  // A stop: the job goes back at once, its record stays.
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  auto handed_back = gateway().WaitForJob(key, JobState::kActivatable);
  ASSERT_TRUE(handed_back);
  EXPECT_EQ(handed_back->error_message, "延时节点停止工作");
  EXPECT_EQ(RecordOf(key)->wake_ms, record.wake_ms);

  StartOn(third, type);
  auto done = gateway().WaitForJob(key, JobState::kCompleted, 60s);
  ASSERT_TRUE(done);
  // One minute after the first acceptance, not after the last one.
  EXPECT_GE(NowMs(), record.wake_ms);
  EXPECT_LT(NowMs(), record.wake_ms + 5'000);
  EXPECT_EQ(resolutions(), 1u);
  // Completed: a tombstone in place of the record.
  EXPECT_TRUE(testing::PollUntil([&] { return RecordOf(key) && RecordOf(key)->completed; }, 10s));
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(), 0);
}

TEST_F(MarrickE2ETest, ASecondInstanceDropsAJobHeldByALiveOneAndTakesItOverAtItsTime) {
  const std::string type = "e2e-holder";
  Marrick first, second;
  StartOn(first, type);
  auto [date, date_at] = LocalDate(55s);
  const int64_t key =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"date","date":")" + date + "\"}"));
  ASSERT_TRUE(testing::PollUntil([&] { return RecordOf(key).has_value(); }, 20s));
  const auto record = *RecordOf(key);
  StartOn(second, type);

  // Offered again while its holder lives: whichever instance gets it drops it; until the
  // second one did.
  const std::string dropped = "key=" + std::to_string(key) + ", 任务处于延时中";
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        gateway().jobs().Return({key});
        return second.Stderr().find(dropped) != std::string::npos;
      },
      20s));
  EXPECT_EQ(RecordOf(key)->holder, record.holder);

  first.Signal(SIGKILL);
  first.Wait();
  ASSERT_TRUE(testing::PollUntil([&] { return !Alive(record.holder); }, kHeartbeatGone));
  const int activations = gateway().jobs().Get(key)->activations;
  ASSERT_TRUE(OfferAgain(key, activations));
  ASSERT_TRUE(second.WaitForStderr("key=" + std::to_string(key) + ", 接管延时任务"));
  auto done = gateway().WaitForJob(key, JobState::kCompleted, 60s);
  ASSERT_TRUE(done);
  EXPECT_GE(std::chrono::system_clock::now(), date_at);
  EXPECT_LT(std::chrono::system_clock::now(), date_at + 5s);
  EXPECT_EQ(done->retries, 2);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

TEST_F(MarrickE2ETest, TwoUnavailableAnswersToCompleteJobThenACompletionWithRetriesUntouched) {
  const std::string type = "e2e-blip";
  StartMarrick(type);
  const size_t completes = gateway().Calls("CompleteJob");
  const size_t fails = gateway().Calls("FailJob");
  gateway().FailNextCalls("CompleteJob", 2, grpc::StatusCode::UNAVAILABLE);
  const int64_t key = gateway().CreateJob(DelayJob(type, R"({"delay_type":"period"})"));
  auto job = gateway().WaitForJob(key, JobState::kCompleted);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->retries, 2);
  EXPECT_EQ(gateway().Calls("CompleteJob"), completes + 3);
  EXPECT_EQ(gateway().Calls("FailJob"), fails);
  marrick_.Signal(SIGTERM);
  EXPECT_EQ(marrick_.Wait(), 0);
}

TEST_F(MarrickE2ETest, StopEndsWithinElevenSecondsWhateverHangs) {
  struct Case {
    std::string name;
    bool hanging_platform;
    bool stalled_gateway;
    bool hanging_oauth;
    bool trickling_scrape = false;  // an admin client that never finishes its request
  };
  const Case cases[] = {
      {"platform", true, false, false},
      {"gateway", false, true, false},
      {"oauth", false, false, true},
      {"admin", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = "e2e-stop-" + c.name;
    Marrick m;
    std::vector<std::string> env;
    if (c.hanging_oauth) {
      // A token that must be renewed within a second; the renewals then hang.
      platform_.Respond("POST", "/oauth/token",
                        {.body = R"({"access_token":"a1","expires_in":2,"token_type":"Bearer"})"});
      env = {"ZEEBE_CLIENT_ID=marrick", "ZEEBE_CLIENT_SECRET=s3cret",
             "ZEEBE_AUTHORIZATION_SERVER_URL=http://" + platform_.host() + "/oauth/token"};
    }
    const int admin_port = testing::PickFreePort();
    StartOn(m, type,
            c.trickling_scrape
                ? "Admin: {Address: '127.0.0.1:" + std::to_string(admin_port) + "'}\n"
                : "",
            env);
    // A scrape that sends its request a byte at a time, never ending it: the listener's
    // worker waits on it as long as it lasts.
    std::atomic<bool> trickling{c.trickling_scrape};
    std::thread trickle;
    if (c.trickling_scrape) {
      ASSERT_TRUE(m.WaitForStderr("管理接口监听地址"));
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(admin_port)};
      inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_GT(send(fd, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL), 0);
      trickle = std::thread([fd, &trickling] {
        while (trickling && send(fd, "a", 1, MSG_NOSIGNAL) == 1) {
          std::this_thread::sleep_for(500ms);  // the fault's pace
        }
        close(fd);
      });
    }
    const int64_t waiting =
        gateway().CreateJob(DelayJob(type, R"({"delay_type":"period","hours":1})"));
    ASSERT_TRUE(m.WaitForStderr("key=" + std::to_string(waiting) + ", 预计延时结束时间"));
    if (c.hanging_oauth) {
      platform_.Respond("POST", "/oauth/token", {.hang = true});
      // A renewal is in flight (and hangs) when the stop begins: the next activation
      // request, once the long poll of the one open ends, asks for it.
      auto renewals = [&] {
        size_t n = 0;
        for (const auto& r : platform_.Requests()) n += r.path == "/oauth/token";
        return n;
      };
      const size_t fetched = renewals();
      ASSERT_TRUE(testing::PollUntil([&] { return renewals() > fetched; }, 20s));
    }
    int64_t resolving = 0;
    if (c.hanging_platform) {
      platform_.Respond("GET", "/core/node/_id/H1", {.body = "{}", .delay = 120s});
      const size_t before = platform_.Requests().size();
      resolving = gateway().CreateJob(
          DelayJob(type, R"({"delay_type":"${#$n.delay.kind}","minutes":0})",
                   R"({"#project":"p1","#$n":{"id":"H1","_tableName":"node"}})"));
      ASSERT_TRUE(platform_.WaitForRequests(before + 1, 10s));
    }
    if (c.stalled_gateway) gateway().SetCallDelay(60s);
    const auto before = std::chrono::steady_clock::now();
    m.Signal(SIGTERM);
    EXPECT_EQ(m.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 11s);
    trickling = false;
    if (trickle.joinable()) trickle.join();
    gateway().SetCallDelay(0ms);
    for (int64_t key : {waiting, resolving}) {
      if (key == 0) continue;
      if (c.stalled_gateway || c.hanging_oauth) {
        // Not handed back in time: the record stays, and the job resumes at its time.
        EXPECT_TRUE(RecordOf(key).has_value());
        continue;
      }
      auto job = gateway().jobs().Get(key);
      EXPECT_EQ(job->retries, 3) << key;
      EXPECT_EQ(job->error_message, "延时节点停止工作") << key;
    }
  }
}

}  // namespace
}  // namespace marrick::shell
