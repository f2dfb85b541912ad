#include "delay/delay_exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <grpcpp/support/status.h>
#include <stdexcept>

#include "delay/delay_time.h"
#include "gateway_server.h"
#include "redis/new_redis_db.h"
#include "redis/redis_server.h"
#include "zeebe/new_zeebe.h"

namespace marrick::delay {
namespace {

using namespace std::chrono_literals;
using testing::JobState;
using testing::NewJob;
using testing::TestGateway;

constexpr char kType[] = "delay-test";

// A delay worker serving a gateway test server, in this process.
class DelayExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    auto client = zeebe::NewZeebe(
        zeebe::ZeebeConfig{.GatewayAddress = gateway_.address(), .UsePlaintextConnection = true},
        [](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }

  void TearDown() override {
    gateway_.jobs().SetOutcomeListener(nullptr);
    if (stop_) stop_();
    exec_.reset();
    if (client_.cleanup) client_.cleanup();
  }

  void StartExec(DelayExecSettings settings = {}, const Clock& clock = DefaultClock(),
                 std::shared_ptr<redis::Client> redis = nullptr) {
    settings.FlowTypeName = kType;
    exec_ = std::make_unique<DelayExec>(client_.client, std::move(redis), nullptr, nullptr,
                                        std::move(settings), clock);
    auto stop = exec_->Start();
    ASSERT_TRUE(stop) << stop.error().text();
    stop_ = *stop;
  }

  void Stop() {
    stop_();
    stop_ = nullptr;
  }

  int64_t CreateJob(std::string config, std::string variables = R"({"#project":"p1","n":2})") {
    json::Object headers;
    headers.Set("config", std::move(config));
    return gateway_.CreateJob(NewJob{.type = kType,
                                     .custom_headers = json::Marshal(json::Value(headers)).value(),
                                     .variables = std::move(variables),
                                     .retries = 5});
  }

  TestGateway gateway_;
  zeebe::ClientWithCleanup client_;
  std::unique_ptr<DelayExec> exec_;
  std::function<void()> stop_;
};

TEST_F(DelayExecTest, FailsBadJobsWithTheirTextAndOneRetryFewer) {
  StartExec({.MaxDelayInHour = 48});
  struct Case {
    std::string headers, variables, message;
  };
  const Case cases[] = {
      {R"({"other":"x"})", R"({"#project":"p"})", "未找到配置字段"},
      {"not json", R"({"#project":"p"})",
       "获取header错误,invalid character 'o' in literal null (expecting 'u')"},
      {R"({"config":5})", R"({"#project":"p"})",
       "获取header错误,json: cannot unmarshal number into value of type string"},
      {R"({"config":"{}"})", "[1]",
       "获取变量错误,json: cannot unmarshal array into value of type object"},
      {R"({"config":"{}"})", R"({"project":"p"})", "未找到项目ID"},
      {R"({"config":"{x"})", R"({"#project":"p"})",
       "转换配置信息错误,invalid character 'x' looking for beginning of object key string"},
      {R"({"config":"{\"delay_type\":\"${nope}\"}"})", R"({"#project":"p"})",
       "变量替换错误,替换模版[${nope}]数据错误,变量值[nope]不存在或格式不正确"},
      {R"({"config":"{\"delay_type\":\"weekly\"}"})", R"({"#project":"p"})",
       "处理结果错误,未知延时类型:weekly"},
      {R"({"config":"{}"})", R"({"#project":null})", "处理结果错误,未知延时类型:"},
      {R"({"config":"{\"delay_type\":\"%d {}\"}"})", R"({"#project":"p"})",
       "处理结果错误,未知延时类型:%d {}"},
      {R"({"config":"{\"delay_type\":\"DATE\",\"date\":\"2024-05-01T08:30:00\"}"})",
       R"({"#project":"p"})",
       R"(处理结果错误,parsing time "2024-05-01T08:30:00" as "2006-01-02 15:04:05": cannot parse "T08:30:00" as " ")"},
      {R"({"config":"{\"delay_type\":\"period\",\"hours\":49}"})", R"({"#project":"p"})",
       "处理结果错误,延时时间超过最大延时时间:48小时"},
      {R"({"config":"{\"delay_type\":\"period\",\"days\":\"1\"}"})", R"({"#project":"p"})",
       "处理结果错误,格式转换错误:unable to unmarshal into dst: json: cannot unmarshal string "
       "into field days of type int64"},
      {R"({"config":"{\"delay_type\":\"period\",\"hours\":1.5}"})", R"({"#project":"p"})",
       "处理结果错误,格式转换错误:unable to unmarshal into dst: json: cannot unmarshal number 1.5 "
       "into field hours of type int64"},
      {R"({"config":"{\"delay_type\":\"period\",\"days\":-9223372036854775807}"})",
       R"({"#project":"p"})", "处理结果错误,延时时间段超出范围:-9223372036854775807天0时0分"},
      {R"({"config":"null"})", R"({"#project":"p"})",
       "处理结果错误,格式转换错误:src cannot be nil"},
  };
  std::vector<int64_t> keys;
  for (const auto& c : cases) {
    // One retry left: the fail command leaves none, and the job stays failed instead of
    // coming back to the worker.
    keys.push_back(gateway_.CreateJob(NewJob{
        .type = kType, .custom_headers = c.headers, .variables = c.variables, .retries = 1}));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto job = gateway_.WaitForJob(keys[i], JobState::kFailed);
    ASSERT_TRUE(job) << cases[i].message;
    EXPECT_EQ(job->retries, 0);
    EXPECT_EQ(job->error_message, cases[i].message);
  }
  // No key is left behind in the wait set, whichever step failed.
  EXPECT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
}

// A wall clock that throws while it is armed: an unexpected exception in the middle of a
// job's handling, once while its configuration is resolved ("#$time") and once in the
// delay handler (the period's start).
class BrokenClock final : public Clock {
 public:
  time_point Now() const override {
    if (armed) throw std::runtime_error("clock broken");
    return std::chrono::system_clock::now();
  }
  mutable std::atomic<bool> armed = true;
};

TEST_F(DelayExecTest, AnExceptionFailsTheJobAndItsKeyLeavesTheWaitSet) {
  BrokenClock clock;
  StartExec({}, clock);
  struct Case {
    std::string config, message;
  };
  const Case cases[] = {
      {R"({"delay_type":"period","note":"${#$time}"})", "任务处理异常:clock broken"},
      {R"({"delay_type":"period"})", "处理结果错误,任务处理异常:clock broken"},
  };
  // The first failure disarms the clock: the job, offered again at once with one retry
  // fewer, is then served, which it is only when its key was released.
  gateway_.jobs().SetOutcomeListener([&](const testing::StoredJob&) { clock.armed = false; });
  for (const auto& c : cases) {
    clock.armed = true;
    json::Object headers;
    headers.Set("config", c.config);
    const int64_t key = gateway_.CreateJob(
        NewJob{.type = kType,
               .custom_headers = json::Marshal(json::Value(headers)).value(),
               .variables = R"({"#project":"p"})",
               .retries = 2});
    auto job = gateway_.WaitForJob(key, JobState::kCompleted);
    ASSERT_TRUE(job) << c.message << " / " << gateway_.jobs().Get(key)->error_message << " / "
                     << JobStateName(gateway_.jobs().Get(key)->state);
    EXPECT_EQ(job->retries, 1);
    EXPECT_EQ(job->error_message, c.message);
    EXPECT_EQ(job->activations, 2);
  }
  EXPECT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
}

TEST_F(DelayExecTest, AJobFailedBeforeItsHandlerRanIsOutOfTheWaitSetBeforeTheFailureArrives) {
  StartExec();
  std::atomic<int> fails = 0;
  std::atomic<size_t> held_at_fail = 0;
  gateway_.jobs().SetOutcomeListener([&](const testing::StoredJob&) {
    held_at_fail += exec_->wailList().Size();
    ++fails;
  });
  // Two retries: the engine offers the failed job again at once, and the copy is failed
  // again rather than dropped as one still being handled.
  const int64_t key = gateway_.CreateJob(NewJob{
      .type = kType, .custom_headers = R"({"other":"x"})", .variables = "{}", .retries = 2});
  auto job = gateway_.WaitForJob(key, JobState::kFailed);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->retries, 0);
  EXPECT_EQ(fails.load(), 2);
  EXPECT_EQ(held_at_fail.load(), 0u);
}

TEST_F(DelayExecTest, CompletesPastDatesAndZeroPeriodsAtOnceWithTheirVariables) {
  StartExec();
  const std::string variables = R"({"#project":"p1","big":9007199254740993,"x":1.50,"s":"<&>"})";
  int64_t past = CreateJob(R"({"delay_type":"date","date":"2020-01-01 00:00:00"})", variables);
  int64_t zero = CreateJob(R"({"delay_type":"PERIOD"})", variables);
  int64_t negative = CreateJob(R"({"delay_type":"period","days":-1,"hours":2})", variables);
  for (int64_t key : {past, zero, negative}) {
    auto job = gateway_.WaitForJob(key, JobState::kCompleted);
    ASSERT_TRUE(job);
    // Every variable goes back, integers exact; nothing is added under the element id.
    EXPECT_EQ(job->completed_variables,
              R"({"#project":"p1","big":9007199254740993,"s":"\u003c\u0026\u003e","x":1.5})");
  }
}

// Dates and maxima at the edges of 64-bit nanoseconds neither wrap nor pass by accident:
// a date centuries past completes at once, also one before the clock's range; one after it
// fails saying so, and a maximum too large for the arithmetic is capped.
TEST_F(DelayExecTest, DatesAndMaximaAtTheEdgesOfTheClock) {
  StartExec({.MaxDelayInHour = INT64_MAX});
  EXPECT_EQ(exec_->maxDelay(), std::chrono::hours(kLargestMaxDelayHours));
  for (std::string date : {"1700-01-01 00:00:00", "1443-01-01 00:00:00"}) {
    int64_t past = CreateJob(R"({"delay_type":"date","date":")" + date + R"("})");
    EXPECT_TRUE(gateway_.WaitForJob(past, JobState::kCompleted)) << date;
  }
  for (std::string date : {"2300-01-01 00:00:00"}) {
    int64_t key = gateway_.CreateJob(NewJob{
        .type = kType,
        .custom_headers =
            json::Marshal(json::Value(json::Object{
                              {"config", R"({"delay_type":"date","date":")" + date + R"("})"}}))
                .value(),
        .variables = R"({"#project":"p1"})",
        .retries = 1});
    auto job = gateway_.WaitForJob(key, JobState::kFailed);
    ASSERT_TRUE(job) << date;
    EXPECT_EQ(job->error_message,
              "处理结果错误,parsing time \"" + date + "\": year outside the range 1678 to 2261");
  }
}

TEST_F(DelayExecTest, ResolvesTemplatesInTheConfiguration) {
  StartExec();
  int64_t key = CreateJob(R"({"delay_type":"{{kind}}","days":"${d}","minutes":"${m}"})",
                          R"({"#project":"p","kind":"period","d":0,"m":0})");
  EXPECT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
}

TEST_F(DelayExecTest, ManyJobsWaitAtTheSameTimeAndWakeOnTime) {
  StartExec();
  // Fifty jobs waiting for the same moment: with one routine per wait, as a blocking
  // design would have, they would end in batches of four.
  auto wake = std::chrono::system_clock::now() + 3s;
  std::time_t wake_t = std::chrono::system_clock::to_time_t(wake);
  std::tm local{};
  localtime_r(&wake_t, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::vector<int64_t> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(CreateJob(std::string(R"({"delay_type":"date","date":")") + date + "\"}"));
  }
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 50; }));
  for (int64_t key : waiting) {
    auto job = gateway_.WaitForJob(key, JobState::kCompleted, 20s);
    ASSERT_TRUE(job);
  }
  EXPECT_GE(std::chrono::system_clock::now(), std::chrono::system_clock::from_time_t(wake_t));
}

TEST_F(DelayExecTest, DropsAReactivationOfAWaitingJob) {
  StartExec();
  int64_t key = CreateJob(R"({"delay_type":"period","minutes":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 1; }));
  size_t commands = gateway_.Requests("FailJob").size() + gateway_.Requests("CompleteJob").size();
  auto job = gateway_.jobs().Get(key);
  zeebe::Job copy{.Key = key,
                  .Type = kType,
                  .CustomHeaders = job->job.custom_headers,
                  .Variables = job->job.variables};
  exec_->handleJobNew(*client_.client, copy);
  EXPECT_EQ(exec_->wailList().Size(), 1u);
  EXPECT_EQ(gateway_.Requests("FailJob").size() + gateway_.Requests("CompleteJob").size(),
            commands);
}

TEST_F(DelayExecTest, StopHandsWaitingJobsBackWithThreeRetriesAndNeverCompletesThem) {
  StartExec();
  int64_t a = CreateJob(R"({"delay_type":"period","hours":1})");
  int64_t b = CreateJob(R"({"delay_type":"period","minutes":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 2; }));
  auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // no delay is waited out
  for (int64_t key : {a, b}) {
    auto job = gateway_.jobs().Get(key);
    EXPECT_EQ(job->retries, 3);
    EXPECT_EQ(job->error_message, "延时节点停止工作");
    EXPECT_NE(job->state, JobState::kCompleted);
  }
  EXPECT_EQ(gateway_.Requests("FailJob").size(), 2u);
  EXPECT_TRUE(gateway_.Requests("CompleteJob").empty());
}

TEST_F(DelayExecTest, StopWithNothingWaitingSendsNoCommand) {
  StartExec();
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  Stop();
  EXPECT_TRUE(gateway_.Requests("FailJob").empty());
}

TEST_F(DelayExecTest, PausesActivationWhileTheWaitingLimitIsReached) {
  StartExec({.MaxWaitingJobs = 2});
  for (int i = 0; i < 2; ++i) CreateJob(R"({"delay_type":"period","hours":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 2; }));
  // A request sent before the limit was reached may still be open and take one more job;
  // after that no request goes out while the jobs wait.
  int64_t in_flight = CreateJob(R"({"delay_type":"period","hours":1})");
  gateway_.WaitUntil([&] { return gateway_.jobs().Get(in_flight)->activations > 0; }, 300ms);
  int64_t held = CreateJob(R"({"delay_type":"period"})");
  EXPECT_FALSE(gateway_.WaitUntil([&] { return gateway_.jobs().Get(held)->activations > 0; }, 1s));
}

TEST_F(DelayExecTest, CompletionOutlastsTransientGatewayErrorsAndEndsQuietlyOnFinalOnes) {
  StartExec({.Retry = {.first_backoff = 20ms, .max_backoff = 100ms}});
  struct Case {
    grpc::StatusCode code;
    int injected;
    size_t calls;  // complete commands sent in all
    JobState outcome;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, 2, 3, JobState::kCompleted},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 2, 3, JobState::kCompleted},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 3, 4, JobState::kCompleted},
      // Final: the completion ends there, and no fail command uses up a retry.
      {grpc::StatusCode::NOT_FOUND, 1, 1, JobState::kActivated},
      {grpc::StatusCode::INVALID_ARGUMENT, 1, 1, JobState::kActivated},
  };
  for (const auto& c : cases) {
    const size_t calls = gateway_.Calls("CompleteJob");
    gateway_.FailNextCalls("CompleteJob", c.injected, c.code);
    const int64_t key = CreateJob(R"({"delay_type":"period"})");
    ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("CompleteJob") >= calls + c.calls; }))
        << int(c.code);
    if (c.outcome == JobState::kCompleted) {
      ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted)) << int(c.code);
    }
    auto job = gateway_.jobs().Get(key);
    EXPECT_EQ(job->state, c.outcome) << int(c.code);
    EXPECT_EQ(job->retries, 5) << int(c.code);
    EXPECT_EQ(gateway_.Calls("CompleteJob"), calls + c.calls) << int(c.code);
  }
  EXPECT_EQ(gateway_.Calls("FailJob"), 0u);
}

TEST_F(DelayExecTest, StopEndsInTimeAgainstAStalledGateway) {
  StartExec();
  for (int i = 0; i < 3; ++i) CreateJob(R"({"delay_type":"period","hours":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 3; }));
  gateway_.SetCallDelay(60s);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(exec_->Stop(before + 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 11s);
  stop_ = nullptr;
  gateway_.SetCallDelay(0ms);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The delay worker with its deadlines in a real redis-server.
class DurableDelayTest : public DelayExecTest {
 protected:
  void SetUp() override {
    DelayExecTest::SetUp();
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    db_ = redis::NewRedisDB({.Addrs = std::vector<std::string>{server_->address()}});
    ASSERT_FALSE(db_.error) << db_.error->text();
  }
  void TearDown() override {
    DelayExecTest::TearDown();
    if (db_.cleanFunc) db_.cleanFunc();
  }
  void StartDurable(DelayExecSettings settings = {}) {
    StartExec(std::move(settings), DefaultClock(), db_.client);
  }
  std::optional<std::string> Record(int64_t key) {
    auto value = db_.client->Get(DeadlineStore::RecordKey(key));
    if (!value) return std::nullopt;
    return *value;
  }

  std::unique_ptr<testing::RedisServer> server_;
  redis::RedisDB db_;
};

TEST_F(DurableDelayTest, AWaitIsRecordedAndTheStopKeepsTheRecordAndDropsTheHeartbeat) {
  StartDurable();
  const int64_t before = NowMs();
  const int64_t key = CreateJob(R"({"delay_type":"period","hours":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  auto record = ParseDeadlineRecord(*Record(key));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, exec_->deadlines()->instance_id());
  EXPECT_GE(record->wake_ms, before + 3'600'000);
  EXPECT_LE(record->wake_ms, NowMs() + 3'600'000);
  const std::string heartbeat = DeadlineStore::HeartbeatKey(record->holder);
  EXPECT_EQ(db_.client->Exists({heartbeat}).value(), 1);

  Stop();
  EXPECT_EQ(gateway_.jobs().Get(key)->retries, 3);
  EXPECT_EQ(db_.client->Exists({heartbeat}).value(), 0);
  EXPECT_EQ(Record(key), FormatDeadlineRecord(*record));
}

TEST_F(DurableDelayTest, ARecordedWakeUpIsResumedWithoutResolvingTheJobAgain) {
  StartDurable();
  // One record whose holder is gone (no heartbeat), one that nobody holds; written before
  // the jobs exist. The jobs' headers cannot be resolved: they complete only if unread.
  const int64_t past = 7001, soon = 7002;
  const int64_t soon_ms = NowMs() + 1500;
  ASSERT_TRUE(db_.client->Set(DeadlineStore::RecordKey(past),
                              std::to_string(NowMs() - 60'000) + " 0123456789abcdef", 1h));
  ASSERT_TRUE(db_.client->Set(DeadlineStore::RecordKey(soon), std::to_string(soon_ms) + " ", 1h));
  for (int64_t key : {past, soon}) {
    gateway_.CreateJob(NewJob{.type = kType,
                              .key = key,
                              .custom_headers = "not json",
                              .variables = R"({"#project":"p","a":1})",
                              .retries = 5});
  }
  auto done = gateway_.WaitForJob(past, JobState::kCompleted);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->completed_variables, R"({"#project":"p","a":1})");
  EXPECT_EQ(done->retries, 5);
  ASSERT_TRUE(gateway_.WaitForJob(soon, JobState::kCompleted));
  EXPECT_GE(NowMs(), soon_ms);
  EXPECT_TRUE(gateway_.Requests("FailJob").empty());
  // Completed: the records are gone.
  EXPECT_TRUE(gateway_.WaitUntil([&] { return !Record(past) && !Record(soon); }));
}

TEST_F(DurableDelayTest, AJobHeldByALiveInstanceIsDroppedAndTakenOverOnceThatOneIsGone) {
  DeadlineStore other(db_.client, DefaultClock());
  other.StartHeartbeat();
  const int64_t key = 7003;
  const int64_t wake_ms = NowMs() + 2000;
  ASSERT_TRUE(db_.client->Set(DeadlineStore::RecordKey(key),
                              std::to_string(wake_ms) + " " + other.instance_id(), 1h));
  StartDurable();
  json::Object headers;
  headers.Set("config", R"({"delay_type":"period","hours":1})");
  gateway_.CreateJob(NewJob{.type = kType,
                            .key = key,
                            .custom_headers = json::Marshal(json::Value(headers)).value(),
                            .variables = R"({"#project":"p"})",
                            .retries = 5});
  // Dropped as a copy: no command and no wait here, the record untouched.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->copiesDropped() == 1; }));
  EXPECT_EQ(exec_->wailList().Size(), 0u);
  EXPECT_EQ(Record(key), std::to_string(wake_ms) + " " + other.instance_id());

  // The holder goes away; the engine offers the job again (its time-out, made short here).
  ASSERT_TRUE(other.StopHeartbeat(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    gateway_.jobs().Return({key});
    return gateway_.jobs().Get(key)->activations == 2;
  }));
  auto job = gateway_.WaitForJob(key, JobState::kCompleted);
  ASSERT_TRUE(job);
  EXPECT_GE(NowMs(), wake_ms);
  EXPECT_EQ(job->retries, 5);
  EXPECT_TRUE(gateway_.Requests("FailJob").empty());
}

}  // namespace
}  // namespace marrick::delay
