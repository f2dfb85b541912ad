#include "delay/delay_exec.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "captured_log.h"
#include "delay/delay_time.h"
#include "flow/script/script_engine.h"
#include "gateway_server.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "metrics/series.h"
#include "redis/new_redis_db.h"
#include "redis/poll_until.h"
#include "redis/redis_cluster.h"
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
                 std::shared_ptr<redis::Client> redis = nullptr,
                 std::shared_ptr<flow::ScriptEngine> scripts = nullptr) {
    settings.FlowTypeName = kType;
    exec_ = std::make_unique<DelayExec>(client_.client, std::move(redis), nullptr,
                                        std::move(scripts), std::move(settings), clock);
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

// A wall clock whose first reading once armed throws: an unexpected exception in the middle
// of a job's handling, once while its configuration is resolved ("#$time") and once in the
// delay handler (the period's start). Only the job's handling reads it, so the job's next
// activation finds it disarmed, however soon it comes.
class BrokenClock final : public Clock {
 public:
  time_point Now() const override {
    if (armed.exchange(false)) throw std::runtime_error("clock broken");
    return std::chrono::system_clock::now();
  }
  mutable std::atomic<bool> armed = false;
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
  // The job, offered again at once with one retry fewer, is served the second time, which it
  // is only when its key was released.
  for (const auto& c : cases) {
    clock.armed = true;
    json::Object headers;
    headers.Set("config", c.config);
    const int64_t key =
        gateway_.CreateJob(NewJob{.type = kType,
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
  gateway_.jobs().SetOutcomeListener([&](const testing::StoredJob& failed) {
    // Read at the last failure only: after the first, the engine hands the job out again at
    // once, and that copy may be admitted before this listener runs.
    if (failed.state == JobState::kFailed) held_at_fail += exec_->wailList().Size();
    ++fails;
  });
  // Two retries: the engine offers the failed job again at once, and the copy is failed
  // again rather than dropped as one still being handled.
  const int64_t key = gateway_.CreateJob(
      NewJob{.type = kType, .custom_headers = R"({"other":"x"})", .variables = "{}", .retries = 2});
  auto job = gateway_.WaitForJob(key, JobState::kFailed);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->retries, 0);
  // The listener runs after the gateway shows the job failed.
  EXPECT_TRUE(gateway_.WaitUntil([&] { return fails.load() == 2; }));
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
  auto wake = std::chrono::system_clock::now() + 5s;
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

// The wait due within a minute goes back first and is offered again at once; the later ones
// go back after it, soonest first, with retry back-offs a second apart, out of the way of the
// other instances' intake.
TEST_F(DelayExecTest, StopHandsWaitingJobsBackWithThreeRetriesAndNeverCompletesThem) {
  StartExec();
  const int64_t hour = CreateJob(R"({"delay_type":"period","hours":1})");
  const int64_t minute = CreateJob(R"({"delay_type":"period","minutes":1})");
  const int64_t day = CreateJob(R"({"delay_type":"period","days":1})");
  const int64_t two_hours = CreateJob(R"({"delay_type":"period","hours":2})");
  const int64_t keys[] = {hour, minute, day, two_hours};
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    return std::all_of(std::begin(keys), std::end(keys),
                       [&](int64_t key) { return exec_->wailList().Waiting(key).has_value(); });
  }));
  auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);  // no delay is waited out
  for (int64_t key : keys) {
    auto job = gateway_.jobs().Get(key);
    EXPECT_EQ(job->retries, 3);
    EXPECT_EQ(job->error_message, "延时节点停止工作");
    EXPECT_NE(job->state, JobState::kCompleted);
  }
  EXPECT_EQ(gateway_.jobs().Get(minute)->retry_backoff_ms, 0);
  EXPECT_TRUE(gateway_.WaitForJob(minute, JobState::kActivatable));
  EXPECT_EQ(gateway_.jobs().Get(hour)->retry_backoff_ms, 5'000);
  EXPECT_EQ(gateway_.jobs().Get(two_hours)->retry_backoff_ms, 6'000);
  EXPECT_EQ(gateway_.jobs().Get(day)->retry_backoff_ms, 7'000);
  EXPECT_EQ(gateway_.jobs().Get(hour)->state, JobState::kActivated) << "in its back-off";
  // One command each. They start soonest first but go over several connections, so the
  // gateway may take them in any order: the back-offs above show the order.
  std::vector<int64_t> failed;
  for (const auto& request : gateway_.Requests("FailJob")) failed.push_back(request.fail.jobkey());
  EXPECT_THAT(failed, ::testing::UnorderedElementsAreArray(keys));
  EXPECT_TRUE(gateway_.Requests("CompleteJob").empty());
}

// An hour's wait outlasts its 5-minute activation: its time-out is moved to the wake-up plus
// the margin, and the completion's window with it; a minute's wait is left as it is.
// Every wait that does not end at once points its job's activation at its wake-up plus the
// margin, shortening a long activation as well as lengthening a short one; a job due at once
// moves nothing. The stop hands the jobs back at once, whatever their time-outs.
TEST_F(DelayExecTest, EveryWaitPointsItsJobsTimeOutAtItsWakeUp) {
  StartExec({.JobTimeoutMargin = 7s});
  const int64_t hour = CreateJob(R"({"delay_type":"period","hours":1})");
  const int64_t minute = CreateJob(R"({"delay_type":"period","minutes":1})");
  const int64_t now = CreateJob(R"({"delay_type":"period"})");
  for (int64_t key : {hour, minute}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gateway_.WaitUntil([&] {
      auto waiting = exec_->wailList().Waiting(key);
      return waiting && waiting->activation_deadline_ms == waiting->wake_ms + 7000;
    }));
    const int64_t wake_ms = exec_->wailList().Waiting(key)->wake_ms;
    EXPECT_NEAR(static_cast<double>(gateway_.jobs().Get(key)->deadline_ms),
                static_cast<double>(wake_ms + 7000), 1000);
  }
  ASSERT_TRUE(gateway_.WaitForJob(now, JobState::kCompleted));
  std::vector<int64_t> moved;
  for (const auto& request : gateway_.Requests("UpdateJobTimeout")) {
    moved.push_back(request.update_timeout.jobkey());
  }
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<int64_t>{hour, minute}));
  Stop();
  // Handed back at once, whatever its moved time-out.
  EXPECT_TRUE(gateway_.WaitForJob(minute, JobState::kActivatable));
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
  gateway_.WaitUntil([&] { return gateway_.jobs().Get(in_flight)->activations > 0; }, 1s);
  int64_t held = CreateJob(R"({"delay_type":"period"})");
  EXPECT_FALSE(gateway_.WaitUntil([&] { return gateway_.jobs().Get(held)->activations > 0; }, 1s));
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

// With the gateway refusing every hand-back, the stop writes one line for all of them.
TEST_F(DelayExecTest, FailedHandBacksAreSummedUpInOneLine) {
  StartExec();
  for (int i = 0; i < 5; ++i) CreateJob(R"({"delay_type":"period","hours":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 5; }));
  auto log = CapturedLog::Install();
  gateway_.FailNextCalls("FailJob", 100, grpc::StatusCode::UNAVAILABLE);
  Stop();
  CapturedLog::Uninstall();
  EXPECT_EQ(log->Count("level=warning msg=\"结束时发送失败请求出错"), 1u);
  EXPECT_EQ(log->Count("结束时发送失败请求出错: count=5, key="), 1u);
  gateway_.FailNextCalls("FailJob", 0, grpc::StatusCode::OK);
}

// A waiting job keeps its process id and its element id, one copy of each text for all the
// waits that share it.
TEST_F(DelayExecTest, WaitsKeepTheirProcessAndElementIdsOnce) {
  StartExec();
  json::Object headers;
  headers.Set("config", R"({"delay_type":"period","hours":1})");
  const std::string hour = json::Marshal(json::Value(headers)).value();
  std::vector<int64_t> keys;
  for (const char* element : {"wait-a-day", "wait-a-day", "remind"}) {
    keys.push_back(gateway_.CreateJob(NewJob{.type = kType,
                                             .bpmn_process_id = "order-fulfilment",
                                             .element_id = element,
                                             .custom_headers = hour,
                                             .variables = R"({"#project":"p1"})"}));
  }
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 3; }));
  std::vector<HeldJob> held;
  for (int64_t key : keys) {
    ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(key).has_value(); }));
    held.push_back(*exec_->wailList().Waiting(key));
  }
  EXPECT_EQ(held[0].process_id, std::string_view("order-fulfilment"));
  EXPECT_EQ(held[0].element_id, std::string_view("wait-a-day"));
  EXPECT_EQ(held[2].element_id, std::string_view("remind"));
  EXPECT_EQ(held[0].element_id.view().data(), held[1].element_id.view().data());
  EXPECT_EQ(held[0].process_id.view().data(), held[2].process_id.view().data());
}

// The local date-time `seconds` from now, as a "date" delay takes it.
std::string DateIn(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// With Log.Format json, every line about one job carries the job's identifiers, whichever
// stage writes it: a job completed after its wait (its time-out move refused), one completed
// at once, one whose configuration cannot be resolved, and a waiting one whose copy is
// dropped and which is handed back at the stop. Each job has identifiers of its own, so that
// a line naming another job's is caught too.
TEST_F(DelayExecTest, JsonLinesAboutAJobCarryItsIdentifiers) {
  StartExec();
  struct Case {
    std::string name;
    std::string config;
    // Messages (their beginnings) that the job's own lines hold; "{key}" and "{process}"
    // stand for the job's.
    std::vector<std::string> messages;
    int64_t key = 0;
  };
  std::vector<Case> cases = {
      {"waited",
       R"({"delay_type":"date","date":")" + DateIn(2) + R"("})",
       {"key={key},即将开始指定日期延时：str=", "key={key}, 预计延时结束时间: ",
        "key={key},延时结束 time=", "执行任务 [{process}] 成功", "剩余延时任务数= "}},
      {"at once",
       R"({"delay_type":"period"})",
       {"key={key},即将开始时间段延时：0天0时0分",
        "key={key},延时结束 time=", "执行任务 [{process}] 成功", "剩余延时任务数= "}},
      {"unresolved",
       R"({"delay_type":"weekly"})",
       {"流程 [{process}] 处理结果错误,未知延时类型:weekly", "剩余延时任务数= "}},
      {"handed back",
       R"({"delay_type":"period","hours":1})",
       {"key={key}, 任务处于延时中", "key={key}, 由于worker停止工作导致延时任务失败"}},
  };
  auto log = CapturedLog::Install();
  logging::SetFormatter("json");
  struct Restore {
    ~Restore() {
      logging::SetFormatter("");
      CapturedLog::Uninstall();
    }
  } restore;
  // The time-out moves of the two jobs that wait: the first refusal is a warning, the next
  // a debug line.
  gateway_.FailNextCalls("UpdateJobTimeout", 2, grpc::StatusCode::INTERNAL);
  for (size_t i = 0; i < cases.size(); ++i) {
    json::Object headers;
    headers.Set("config", cases[i].config);
    cases[i].key = gateway_.CreateJob(
        NewJob{.type = kType,
               .bpmn_process_id = "order_" + std::to_string(i),
               .element_id = "Wait_" + std::to_string(i),
               .custom_headers = json::Marshal(json::Value(headers)).value(),
               .variables = R"({"#project":"p1"})",
               .retries = 1,
               .process_instance_key = 4503599627370495 + static_cast<int64_t>(i)});
  }
  const Case& held = cases[3];
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(held.key).has_value(); }));
  exec_->handleJobNew(*client_.client, zeebe::Job{.Key = held.key,
                                                  .Type = kType,
                                                  .ProcessInstanceKey = 4503599627370498,
                                                  .BpmnProcessId = "order_3",
                                                  .ElementId = "Wait_3"});
  EXPECT_TRUE(gateway_.WaitForJob(cases[0].key, JobState::kCompleted, 10s));
  EXPECT_TRUE(gateway_.WaitForJob(cases[1].key, JobState::kCompleted));
  EXPECT_TRUE(gateway_.WaitForJob(cases[2].key, JobState::kFailed));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.FailuresLeft("UpdateJobTimeout") == 0; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return log->Count("延长任务超时时间出错") == 2; }));
  Stop();
  EXPECT_EQ(gateway_.jobs().Get(held.key)->error_message, "延时节点停止工作");

  // Each line naming a job, in its message or its fields, carries that job's identifiers.
  std::map<int64_t, std::vector<std::string>> messages;  // by job key
  const std::string text = log->text();
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    auto parsed = json::Parse(line);
    ASSERT_TRUE(parsed) << line;
    const json::Object& fields = parsed->AsObject();
    const std::string msg = fields.Find("msg")->AsString();
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string key = std::to_string(cases[i].key);
      const json::Value* job_key = fields.Find("jobKey");
      if (msg.find(key) == std::string::npos &&
          (job_key == nullptr || job_key->AsString() != key)) {
        continue;
      }
      SCOPED_TRACE(cases[i].name + ": " + line);
      ASSERT_NE(job_key, nullptr);
      EXPECT_EQ(job_key->AsString(), key);
      ASSERT_NE(fields.Find("processInstanceKey"), nullptr);
      EXPECT_EQ(fields.Find("processInstanceKey")->AsString(),
                std::to_string(4503599627370495 + static_cast<int64_t>(i)));
      ASSERT_NE(fields.Find("elementId"), nullptr);
      EXPECT_EQ(fields.Find("elementId")->AsString(), "Wait_" + std::to_string(i));
      ASSERT_NE(fields.Find("bpmnProcessId"), nullptr);
      EXPECT_EQ(fields.Find("bpmnProcessId")->AsString(), "order_" + std::to_string(i));
      messages[cases[i].key].push_back(msg);
    }
  }
  // The stages' lines were written, each about its job.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (std::string expected : c.messages) {
      for (auto [name, value] :
           {std::pair<std::string, std::string>{"{key}", std::to_string(c.key)},
            {"{process}", "order_" + std::to_string(i)}}) {
        if (auto at = expected.find(name); at != std::string::npos) {
          expected.replace(at, name.size(), value);
        }
      }
      const auto& written = messages[c.key];
      EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                              [&](const std::string& msg) { return msg.starts_with(expected); }))
          << c.name << ": no line \"" << expected << "...\"";
    }
  }
}

// A gateway that pushes back on the burst of the hand-back: the refused jobs are sent again
// within the stop's budget, and every one goes back.
TEST_F(DelayExecTest, HandBacksRefusedForBackPressureAreSentAgain) {
  StartExec();
  std::vector<int64_t> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(CreateJob(R"({"delay_type":"period","minutes":1})"));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 5; }));
  auto log = CapturedLog::Install();
  gateway_.FailNextCalls("FailJob", 12, grpc::StatusCode::RESOURCE_EXHAUSTED);
  Stop();
  CapturedLog::Uninstall();
  for (int64_t key : keys) {
    auto job = gateway_.WaitForJob(key, JobState::kActivatable);
    ASSERT_TRUE(job) << key;
    EXPECT_EQ(job->retries, 3);
    EXPECT_EQ(job->error_message, "延时节点停止工作");
  }
  EXPECT_EQ(gateway_.FailuresLeft("FailJob"), 0);
  EXPECT_EQ(gateway_.Calls("FailJob"), 5u + 12u);
  EXPECT_EQ(log->Count("结束时发送失败请求出错"), 0u);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The job was completed at its wake-up, within a second, as the gateway saw it.
void ExpectCompletedOnTime(TestGateway& gateway, int64_t key, int64_t wake_ms,
                           std::string_view what = "") {
  auto job = gateway.jobs().Get(key);
  ASSERT_TRUE(job && job->state == JobState::kCompleted) << key << " not completed";
  EXPECT_GE(job->completed_at_ms, wake_ms) << key;
  EXPECT_LT(job->completed_at_ms, wake_ms + 1000) << key << " " << what;
}

// A series of this process's metrics now; NaN (and a failure) when it is not there.
double Scraped(const std::string& series) {
  auto samples = testing::ParseExposition(metrics::Scrape());
  if (!samples) {
    ADD_FAILURE() << samples.error().text();
    return NAN;
  }
  return testing::Value(*samples, series);
}

// The delay worker with its deadlines in a real redis-server, reached with the records'
// short time-outs as the service reaches it.
class DurableDelayTest : public DelayExecTest {
 protected:
  void SetUp() override {
    DelayExecTest::SetUp();
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    redis_ = redis::OpenRedis({.Addrs = std::vector<std::string>{server_->address()}},
                              kDeadlineRedisTimeouts)
                 .value();
  }
  void TearDown() override {
    server_->Resume();
    DelayExecTest::TearDown();
  }
  void StartDurable(DelayExecSettings settings = {},
                    std::shared_ptr<flow::ScriptEngine> scripts = nullptr) {
    StartExec(std::move(settings), DefaultClock(), redis_, std::move(scripts));
  }
  std::optional<std::string> Value(int64_t key) {
    auto value = redis_->Get(DeadlineKeys().Record(key));
    if (!value) return std::nullopt;
    return *value;
  }
  std::optional<DeadlineRecord> Record(int64_t key) {
    auto value = Value(key);
    if (!value) return std::nullopt;
    return ParseDeadlineRecord(*value);
  }
  // A job whose headers hold `config`, with instance keys of its own.
  int64_t CreateWithKeys(std::string config, int64_t key = 0, int32_t retries = 5) {
    json::Object headers;
    headers.Set("config", std::move(config));
    return gateway_.CreateJob(NewJob{.type = kType,
                                     .key = key,
                                     .custom_headers = json::Marshal(json::Value(headers)).value(),
                                     .variables = R"({"#project":"p","a":1})",
                                     .retries = retries,
                                     .process_instance_key = 4000 + key,
                                     .element_instance_key = 5000 + key});
  }
  // The job as the gateway hands it out, for a copy delivered by hand.
  zeebe::Job Copy(int64_t key) {
    auto stored = gateway_.jobs().Get(key);
    return zeebe::Job{.Key = key,
                      .Type = kType,
                      .ProcessInstanceKey = stored->job.process_instance_key,
                      .BpmnProcessId = stored->job.bpmn_process_id,
                      .ElementInstanceKey = stored->job.element_instance_key,
                      .CustomHeaders = stored->job.custom_headers,
                      .Retries = stored->retries,
                      .Deadline = NowMs() + 60'000,
                      .Variables = stored->job.variables};
  }

  std::unique_ptr<testing::RedisServer> server_;
  std::shared_ptr<redis::CommandClient> redis_;
};

TEST_F(DurableDelayTest, AWaitIsRecordedWithItsInstanceKeysAndTheStopKeepsItAndDropsTheHeartbeat) {
  StartDurable({.DeadlineKeyPrefix = "env-a:"});
  const int64_t before = NowMs();
  const int64_t key = CreateWithKeys(R"({"delay_type":"period","hours":1})", 7000);
  const std::string record_key = DeadlineKeys("env-a:").Record(key);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return redis_->Get(record_key).has_value(); }));
  auto record = ParseDeadlineRecord(*redis_->Get(record_key));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, exec_->deadlines()->instance_id());
  EXPECT_EQ(record->process_instance_key, 4000 + key);
  EXPECT_EQ(record->element_instance_key, 5000 + key);
  EXPECT_GE(record->wake_ms, before + 3'600'000);
  EXPECT_LE(record->wake_ms, NowMs() + 3'600'000);
  EXPECT_FALSE(Value(key)) << "written under the default prefix";
  const std::string heartbeat = DeadlineKeys("env-a:").Heartbeat(record->holder);
  EXPECT_EQ(redis_->Exists({heartbeat}).value(), 1);

  Stop();
  auto handed_back = gateway_.jobs().Get(key);
  EXPECT_EQ(handed_back->retries, 3);
  // The back-off of a wait due later, not a heartbeat's remaining life: the heartbeat is gone.
  EXPECT_EQ(handed_back->retry_backoff_ms, 5'000);
  EXPECT_EQ(redis_->Exists({heartbeat}).value(), 0);
  EXPECT_EQ(redis_->Get(record_key).value(), FormatDeadlineRecord(*record));
}

// A recorded wake-up is resumed without resolving the job again: the jobs' headers cannot be
// resolved, so they complete only if unread. Records of the earlier form are honoured.
TEST_F(DurableDelayTest, ARecordedWakeUpIsResumedWithoutResolvingTheJobAgain) {
  StartDurable();
  struct Case {
    std::string name;
    int64_t key;
    int64_t wake_ms;
    std::string holder;
    bool legacy;
  };
  const Case cases[] = {
      {"holder gone, wake-up past", 7001, NowMs() - 60'000, "0123456789abcdef", false},
      {"nobody holds it", 7002, NowMs() + 1500, "", false},
      {"earlier form", 7003, NowMs() + 1000, "0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(c.key),
                            FormatDeadlineRecord({.wake_ms = c.wake_ms,
                                                  .holder = c.holder,
                                                  .process_instance_key = 4000 + c.key,
                                                  .element_instance_key = 5000 + c.key,
                                                  .legacy = c.legacy}),
                            1h));
    gateway_.CreateJob(NewJob{.type = kType,
                              .key = c.key,
                              .custom_headers = "not json",
                              .variables = R"({"#project":"p","a":1})",
                              .retries = 5,
                              .process_instance_key = 4000 + c.key,
                              .element_instance_key = 5000 + c.key});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = gateway_.WaitForJob(c.key, JobState::kCompleted);
    ASSERT_TRUE(done);
    EXPECT_GE(NowMs(), c.wake_ms);
    EXPECT_EQ(done->completed_variables, R"({"#project":"p","a":1})");
    EXPECT_EQ(done->retries, 5);
    // Completed: a tombstone in place of the record.
    EXPECT_TRUE(gateway_.WaitUntil([&] { return Record(c.key) && Record(c.key)->completed; }));
  }
  EXPECT_TRUE(gateway_.Requests("FailJob").empty());
}

TEST_F(DurableDelayTest, AJobHeldByALiveInstanceIsDroppedAndTakenOverOnceThatOneIsGone) {
  Heartbeat other(redis_, DeadlineKeys().Heartbeat("0123456789abcdef"), 10s);
  other.Start();
  const int64_t key = 7004;
  DeadlineRecord record{.wake_ms = NowMs() + 3'600'000,
                        .holder = "0123456789abcdef",
                        .process_instance_key = 4000 + key,
                        .element_instance_key = 5000 + key};
  const std::string held = FormatDeadlineRecord(record);
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key), held, 1h));
  StartDurable();
  CreateWithKeys(R"({"delay_type":"period","hours":1})", key);
  // Dropped as a copy: no command and no wait here, the record untouched.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->copiesDropped() == 1; }));
  EXPECT_EQ(exec_->wailList().Size(), 0u);
  EXPECT_EQ(Value(key), held);

  // The holder's wait is due soon; it goes away, and the engine offers the job again (its
  // time-out, made short here).
  record.wake_ms = NowMs() + 500;
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key), FormatDeadlineRecord(record), 1h));
  ASSERT_TRUE(other.Stop(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    gateway_.jobs().Return({key});
    return gateway_.jobs().Get(key)->activations >= 2;
  }));
  auto job = gateway_.WaitForJob(key, JobState::kCompleted);
  ASSERT_TRUE(job);
  EXPECT_GE(job->completed_at_ms, record.wake_ms);
  EXPECT_EQ(job->retries, 5);
  EXPECT_TRUE(gateway_.Requests("FailJob").empty());
}

// Redis stalls (paused: its connections stay open, nothing answers): jobs keep flowing, one
// warning line says so, and the records owed are written once Redis answers again.
TEST_F(DurableDelayTest, ARedisThatStallsDoesNotHoldUpJobsAndIsCaughtUpWithAfterwards) {
  StartDurable();
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  auto log = CapturedLog::Install();
  server_->Pause();
  const int64_t waiting = CreateWithKeys(R"({"delay_type":"period","hours":1})");
  // Zero-delay jobs in waves, each batch asking Redis (or its breaker) anew.
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<int64_t> keys;
    for (int i = 0; i < 10; ++i) keys.push_back(CreateWithKeys(R"({"delay_type":"period"})"));
    // Redis's own time-outs would hold each batch for ten seconds.
    for (int64_t key : keys) {
      ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 4s)) << key;
    }
  }
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 1; }));
  server_->Resume();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(waiting).has_value(); }));
  EXPECT_EQ(Record(waiting)->holder, exec_->deadlines()->instance_id());
  EXPECT_TRUE(gateway_.WaitUntil([&] { return log->Count("Redis已恢复, 延时记录继续写入") > 0; }));
  CapturedLog::Uninstall();
  EXPECT_EQ(log->Count("Redis不可用, 延时记录暂存内存"), 1u);
  EXPECT_EQ(log->Count("Redis已恢复, 延时记录继续写入"), 1u);
}

// The wait counts from the moment the configuration was resolved: a Redis slow to take
// the record's write (write commands paused for five seconds) adds nothing to it.
TEST_F(DurableDelayTest, WritingTheRecordDoesNotLengthenTheWait) {
  StartDurable();
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  ASSERT_TRUE(server_->Command({"CLIENT", "PAUSE", "5000", "WRITE"}));
  const int64_t created = NowMs();
  const int64_t key = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(2) + "\"}");
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 10s));
  // Due within two seconds of its creation (whole seconds of the date), long before the
  // record could be written.
  EXPECT_LT(NowMs(), created + 2000 + 1500);
  EXPECT_FALSE(Record(key)) << "written already";
}

// A completion refused for good keeps the record: the job's activation ends just after its
// wake-up, and the next activation, anywhere, completes it at once from the record instead
// of waiting a second period.
TEST_F(DurableDelayTest, ACompletionRefusedForGoodLeavesTheRecordForTheNextActivation) {
  StartDurable();
  const int64_t key = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(2) + "\"}");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  const std::string record = *Value(key);
  const int64_t wake_ms = Record(key)->wake_ms;
  gateway_.FailNextCalls("CompleteJob", 1, grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("CompleteJob") == 1; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
  EXPECT_EQ(Value(key), record);

  // The engine offers it again: completed at once, not a period later.
  gateway_.jobs().Return({key});
  auto done = gateway_.WaitForJob(key, JobState::kCompleted);
  ASSERT_TRUE(done);
  EXPECT_LT(NowMs(), wake_ms + 2000);
  EXPECT_EQ(done->activations, 2);
}

// Job keys start again at the same number when an engine cluster is recreated: a record
// of another process instance is not the job's, and is replaced by the job's own.
TEST_F(DurableDelayTest, ARecordOfAnotherJobIsNotObeyed) {
  StartDurable();
  const std::string foreign = FormatDeadlineRecord({.wake_ms = NowMs() + 3'600'000,
                                                    .holder = "",
                                                    .process_instance_key = 1,
                                                    .element_instance_key = 2});
  for (int64_t key : {7010, 7011})
    ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key), foreign, 1h));
  CreateWithKeys(R"({"delay_type":"period"})", 7010);
  CreateWithKeys(R"({"delay_type":"period","minutes":30})", 7011);
  EXPECT_TRUE(gateway_.WaitForJob(7010, JobState::kCompleted));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Value(7011) != foreign; }));
  EXPECT_EQ(Record(7011)->process_instance_key, 4000 + 7011);
  EXPECT_EQ(Record(7011)->holder, exec_->deadlines()->instance_id());
}

// A copy resolved while Redis stalls (the engine handed it out again, and another live
// instance may hold it) waits from memory and completes at its wake-up while Redis still
// stalls: the engine refuses the second completion, if any. Its record is written once
// Redis answers, and ends as the tombstone.
TEST_F(DurableDelayTest, ACopyResolvedWhileRedisStallsCompletesAtItsWakeUp) {
  StartDurable({.HeartbeatPeriod = 300ms});
  const int64_t key = 7020;
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  server_->Pause();
  const std::string date = DateIn(2);
  CreateWithKeys(R"({"delay_type":"date","date":")" + date + "\"}", key);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(key).has_value(); }));
  const int64_t wake_ms = exec_->wailList().Waiting(key)->wake_ms;
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 5s));
  EXPECT_GE(NowMs(), wake_ms);
  EXPECT_LT(NowMs(), wake_ms + 1000) << "held back by Redis";
  server_->Resume();
  EXPECT_TRUE(gateway_.WaitUntil([&] { return Record(key) && Record(key)->completed; }));
  EXPECT_EQ(gateway_.Calls("CompleteJob"), 1u);
}

// One instance never completes a job twice: a copy that arrives while the completion is
// still on its way is dropped (the key stays until it is delivered), and one that arrives
// after it meets the tombstone.
TEST_F(DurableDelayTest, CopiesOfAJobBeingOrHavingBeenCompletedAreDropped) {
  StartDurable({.Completion = {.first_backoff = 300ms}});
  const int64_t key = CreateWithKeys(R"({"delay_type":"period","minutes":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  // The wait ends now (a record found by a take-over, made short); the first completion
  // attempt fails, so the completion is under way for a while.
  gateway_.FailNextCalls("CompleteJob", 1, grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Reschedule(key, NowMs()); }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("CompleteJob") == 1; }));
  exec_->handleJobNew(*client_.client, Copy(key));
  EXPECT_EQ(exec_->copiesDropped(), 1u);

  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key) && Record(key)->completed; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
  exec_->handleJobNew(*client_.client, Copy(key));
  EXPECT_EQ(exec_->copiesDropped(), 2u);
  EXPECT_EQ(exec_->wailList().Size(), 0u);
  EXPECT_EQ(gateway_.Calls("CompleteJob"), 2u);
  EXPECT_EQ(gateway_.Calls("FailJob"), 0u);
}

// A job resolved anew while Redis stalls (a period of two hours) keeps its activation's
// time-out until its record is written: a crash before then would leave no record, and a
// moved job would come back only after its wake-up. When Redis answers, its write loses to a
// dead holder's record of an hour, which it follows and takes over: the time-out then moves
// to that hour plus the margin.
TEST_F(DurableDelayTest, AJobsTimeOutMovesOnlyOnceItsRecordIsWrittenAndFollowsIt) {
  const int64_t key = 7030;
  const int64_t recorded_wake = NowMs() + 3'600'000;
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key),
                          FormatDeadlineRecord({.wake_ms = recorded_wake,
                                                .holder = "fedcba9876543210",  // no heartbeat
                                                .process_instance_key = 4000 + key,
                                                .element_instance_key = 5000 + key}),
                          2h));
  StartDurable({.HeartbeatPeriod = 1000ms, .JobTimeoutMargin = 7s});
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  server_->Pause();
  CreateWithKeys(R"({"delay_type":"period","hours":2})", key);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(key).has_value(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(gateway_.jobs().Get(key)->deadline_ms, NowMs() + 600'000) << "moved without a record";
  EXPECT_EQ(gateway_.Calls("UpdateJobTimeout"), 0u);
  server_->Resume();
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    auto waiting = exec_->wailList().Waiting(key);
    return waiting && waiting->wake_ms == recorded_wake;
  }));
  ASSERT_TRUE(gateway_.WaitUntil(
      [&] { return gateway_.jobs().Get(key)->deadline_ms > NowMs() + 600'000; }));
  EXPECT_NEAR(static_cast<double>(gateway_.jobs().Get(key)->deadline_ms),
              static_cast<double>(recorded_wake + 7000), 1000);
  EXPECT_TRUE(
      gateway_.WaitUntil([&] { return Record(key)->holder == exec_->deadlines()->instance_id(); }));
}

// A copy handed out before the completion and admitted the moment the job's key leaves the
// wait set must find the tombstone there: the key leaves only once it is written.
TEST_F(DurableDelayTest, ACopyAdmittedAsTheKeyLeavesFindsTheTombstone) {
  StartDurable();
  const int64_t key = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(2) + "\"}");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  const zeebe::Job copy = Copy(key);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (exec_->wailList().Size() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100us);
  }
  exec_->handleJobNew(*client_.client, copy);
  EXPECT_EQ(exec_->copiesDropped(), 1u);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
  EXPECT_EQ(gateway_.Calls("CompleteJob"), 1u);
  EXPECT_TRUE(Record(key)->completed);
}

// A copy admitted while Redis stalls, after the job was completed here and before its
// tombstone could be written, meets that tombstone: it is dropped, not completed again.
TEST_F(DurableDelayTest, ACopyAdmittedWhileTheTombstoneIsOwedIsDropped) {
  StartDurable();
  const int64_t key = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(2) + "\"}");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  const zeebe::Job copy = Copy(key);
  server_->Pause();
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  // The tombstone's write goes unanswered, and the key leaves.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
  exec_->handleJobNew(*client_.client, copy);
  EXPECT_EQ(exec_->copiesDropped(), 1u);
  EXPECT_EQ(exec_->wailList().Size(), 0u);
  server_->Resume();
  EXPECT_TRUE(gateway_.WaitUntil([&] { return Record(key) && Record(key)->completed; }));
  EXPECT_EQ(gateway_.Calls("CompleteJob"), 1u);
}

// A heartbeat can expire while its instance lives (Redis stalled for longer than its expiry,
// or lost its data), and another instance may meanwhile record a job this one waits for. A
// holder never drops its wait for a record written after its own: both jobs complete at
// their wake-ups, whatever Redis does, and once Redis answers this instance writes its
// records again (a record lost with the heartbeat is back, a later one is replaced).
TEST_F(DurableDelayTest, AHolderWhoseHeartbeatExpiredKeepsItsWaitsAndWritesItsRecordsAgain) {
  Heartbeat other(redis_, DeadlineKeys().Heartbeat("0123456789abcdef"), 10s);
  other.Start();
  StartDurable({.HeartbeatPeriod = 300ms});
  auto log = CapturedLog::Install();
  struct Case {
    std::string name;
    bool stall;  // Redis stalls past the wake-up and the heartbeat's expiry; else keys go
  };
  const Case cases[] = {{"heartbeat gone", false}, {"Redis stalled", true}};
  int64_t key = 7040;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t completions = gateway_.Calls("CompleteJob");
    const std::string config = R"({"delay_type":"date","date":")" + DateIn(3) + "\"}";
    const int64_t lost = CreateWithKeys(config, key++);
    const int64_t taken = CreateWithKeys(config, key++);
    ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(lost) && Record(taken); }));
    const std::string own = *Value(lost);
    auto record = *Record(taken);
    const int64_t wake_ms = record.wake_ms;
    record.holder = "0123456789abcdef";
    record.wake_ms += 60'000;  // a copy elsewhere that began its wait later
    const std::string later = FormatDeadlineRecord(record);
    if (c.stall) {
      server_->Pause();  // past the heartbeat's expiry and the wake-up
    } else {
      // The later record first: a renewal between the two finds the heartbeat gone and
      // would write its records again before the later one came.
      ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(taken), later, 1h));
      ASSERT_TRUE(redis_->Del({DeadlineKeys().Heartbeat(exec_->deadlines()->instance_id()),
                               DeadlineKeys().Record(lost)}));
      // Written again once the renewal finds the heartbeat gone: the lost record as it
      // was, the later one replaced by this wait's.
      ASSERT_TRUE(gateway_.WaitUntil([&] { return Value(lost) == own; }, 3s));
      ASSERT_TRUE(gateway_.WaitUntil(
          [&] { return Record(taken)->holder == exec_->deadlines()->instance_id(); }, 3s));
      EXPECT_EQ(Record(taken)->wake_ms, wake_ms);
    }
    for (int64_t job : {lost, taken}) {  // both due at the same date
      ASSERT_TRUE(gateway_.WaitForJob(job, JobState::kCompleted, 6s));
      ExpectCompletedOnTime(gateway_, job, wake_ms, "held back");
    }
    if (c.stall) server_->Resume();
    ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Size() == 0; }));
    EXPECT_EQ(gateway_.Calls("CompleteJob"), completions + 2);
  }
  EXPECT_GE(log->Count("延时实例心跳已不在Redis中"), 1u);
  other.Stop(std::chrono::steady_clock::now() + 5s);
}

// A stop that cannot delete its heartbeat hands its jobs back with a retry back-off of the
// heartbeat's remaining life: the engine offers them again only once the heartbeat has
// expired, so that the next holder takes them over instead of dropping them as held.
TEST_F(DurableDelayTest, AStopWithRedisAwayHandsBackAfterTheHeartbeatsRemainingLife) {
  StartDurable({.HeartbeatPeriod = 1000ms});
  const int64_t key = CreateWithKeys(R"({"delay_type":"period","minutes":1})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  server_->Pause();
  const auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  auto job = gateway_.jobs().Get(key);
  EXPECT_EQ(job->error_message, "延时节点停止工作");
  EXPECT_GT(job->retry_backoff_ms, 0);
  EXPECT_LE(job->retry_backoff_ms, Heartbeat::Expiry(1000ms).count());
  EXPECT_EQ(job->state, JobState::kActivated) << "offered again before the back-off";
  EXPECT_TRUE(gateway_.WaitUntil(
      [&] { return gateway_.jobs().Get(key)->state == JobState::kActivatable; }));
}

// Redis faults that outlast the heartbeat's expiry (a stop, a stall, a read-only replica,
// full memory, record commands refused): a wait recorded before the fault and one admitted
// during it end within a second of their wake-ups while the fault lasts, each job is
// completed once and none failed, and once Redis is itself again the tombstones are written.
enum class RedisFault {
  kStopped,
  kStalled,
  kReadOnly,
  kOutOfMemory,
  kRefusedGet,
  kRefusedExists,
  kRefusedSet
};

class RedisFaultTest : public DurableDelayTest, public ::testing::WithParamInterface<RedisFault> {
 protected:
  void Begin() {
    switch (GetParam()) {
      case RedisFault::kStopped:
        ASSERT_TRUE(server_->Stop());
        break;
      case RedisFault::kStalled:
        server_->Pause();
        break;
      case RedisFault::kReadOnly: {
        // A replica of a master nobody serves, as a node turned replica by a fail-over.
        const int port = testing::FreePort().value();
        Expect({"REPLICAOF", "127.0.0.1", std::to_string(port)});
        break;
      }
      case RedisFault::kOutOfMemory:
        Expect({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
        Expect({"CONFIG", "SET", "maxmemory", "1"});
        break;
      case RedisFault::kRefusedGet:
        Expect({"ACL", "SETUSER", "default", "-get"});
        break;
      case RedisFault::kRefusedExists:
        Expect({"ACL", "SETUSER", "default", "-exists"});
        break;
      case RedisFault::kRefusedSet:
        Expect({"ACL", "SETUSER", "default", "-set"});
        break;
    }
  }
  void End() {
    switch (GetParam()) {
      case RedisFault::kStopped:
        ASSERT_TRUE(server_->Start());  // without its data
        break;
      case RedisFault::kStalled:
        server_->Resume();
        break;
      case RedisFault::kReadOnly:
        Expect({"REPLICAOF", "NO", "ONE"});
        break;
      case RedisFault::kOutOfMemory:
        Expect({"CONFIG", "SET", "maxmemory", "0"});
        break;
      case RedisFault::kRefusedGet:
      case RedisFault::kRefusedExists:
      case RedisFault::kRefusedSet:
        Expect({"ACL", "SETUSER", "default", "+@all"});
        break;
    }
  }
  void Expect(const redis::Command& command) {
    auto reply = server_->Command(command);
    ASSERT_TRUE(reply && !reply->IsError()) << (reply ? reply->text : reply.error().text());
  }
};

TEST_P(RedisFaultTest, WaitsEndOnTimeAndEachJobIsCompletedOnce) {
  constexpr auto kHeartbeat = 300ms;
  StartDurable({.HeartbeatPeriod = kHeartbeat});
  const int64_t before = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(3) + "\"}");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(before).has_value(); }));
  const int64_t before_wake = Record(before)->wake_ms;

  const int64_t began = NowMs();
  Begin();
  const int64_t during = CreateWithKeys(R"({"delay_type":"date","date":")" + DateIn(3) + "\"}");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(during).has_value(); }));
  const int64_t during_wake = exec_->wailList().Waiting(during)->wake_ms;
  for (auto [key, wake_ms] : {std::pair{before, before_wake}, std::pair{during, during_wake}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 6s)) << "held back by Redis";
    ExpectCompletedOnTime(gateway_, key, wake_ms);
  }
  EXPECT_GT(NowMs() - began, Heartbeat::Expiry(kHeartbeat).count());
  End();

  for (int64_t key : {before, during}) {
    EXPECT_TRUE(gateway_.WaitUntil([&] { return Record(key) && Record(key)->completed; })) << key;
  }
  EXPECT_EQ(gateway_.Calls("CompleteJob"), 2u);
  EXPECT_EQ(gateway_.Calls("FailJob"), 0u);
}

std::string FaultName(const ::testing::TestParamInfo<RedisFault>& info) {
  static constexpr std::string_view kNames[] = {
      "Stopped", "Stalled", "ReadOnly", "OutOfMemory", "RefusedGet", "RefusedExists", "RefusedSet"};
  return std::string(kNames[static_cast<size_t>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(Faults, RedisFaultTest,
                         ::testing::Values(RedisFault::kStopped, RedisFault::kStalled,
                                           RedisFault::kReadOnly, RedisFault::kOutOfMemory,
                                           RedisFault::kRefusedGet, RedisFault::kRefusedExists,
                                           RedisFault::kRefusedSet),
                         FaultName);

// An error reply never reads as an answer: with EXISTS refused, a copy of a job whose record
// names another instance is not taken over from a holder that may live. It waits from
// memory for the recorded wake-up, and the record stays as it is.
TEST_F(DurableDelayTest, AHolderWhoseHeartbeatCannotBeReadIsNotTakenForDead) {
  Heartbeat other(redis_, DeadlineKeys().Heartbeat("0123456789abcdef"), 10s);
  other.Start();
  const int64_t key = 7050;
  const int64_t wake_ms = NowMs() + 3'600'000;
  const std::string record = FormatDeadlineRecord({.wake_ms = wake_ms,
                                                   .holder = "0123456789abcdef",
                                                   .process_instance_key = 4000 + key,
                                                   .element_instance_key = 5000 + key});
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key), record, 2h));
  StartDurable();
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "-exists"}));
  CreateWithKeys(R"({"delay_type":"period","hours":2})", key);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(key).has_value(); }));
  EXPECT_EQ(exec_->wailList().Waiting(key)->wake_ms, wake_ms);
  ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "+@all"}));
  EXPECT_TRUE(exec_->deadlines()->Flush(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(Value(key), record);
  EXPECT_EQ(exec_->copiesDropped(), 0u);
  other.Stop(std::chrono::steady_clock::now() + 5s);
}

// Redis restarted without its data while copies come (a gateway before 8.4 hands a job out
// again every job time-out): the copy, in another instance, finds no record and begins the
// period anew, later. The holder keeps its own wait and ends it on time; its record is written
// again once its heartbeat is found gone. The period here is a script's
// "six seconds from now" (the variable a is 1).
TEST_F(DurableDelayTest, ARestartWithoutDataCostsNoWaitItsTime) {
  metrics::Enable();
  auto scripts = std::make_shared<flow::ScriptEngine>();
  const DelayExecSettings settings{.HeartbeatPeriod = 300ms};
  StartDurable(settings, scripts);
  // Another instance, serving a job type nobody creates: the copy is handed to it by hand.
  DelayExecSettings other_settings = settings;
  other_settings.FlowTypeName = "nobody";
  DelayExec other(client_.client, redis_, nullptr, scripts, other_settings);
  auto stop_other = other.Start();
  ASSERT_TRUE(stop_other);
  const double elsewhere = Scraped("marrick_jobs_completed_elsewhere_total");

  const int64_t key = CreateWithKeys(
      R"({"delay_type":"date","date":"{#moment().add(${a} + 5,'seconds').format('YYYY-MM-DD HH:mm:ss')#}"})");
  ASSERT_TRUE(gateway_.WaitUntil([&] { return Record(key).has_value(); }));
  const int64_t wake_ms = Record(key)->wake_ms;
  std::this_thread::sleep_for(2500ms);  // the copy comes later: its period ends later
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(server_->Start());
  other.handleJobNew(*client_.client, Copy(key));
  // Rarely the holder's heartbeat renewal finds Redis empty and writes its record again
  // before the copy reads it: the copy is then dropped as held by a live instance.
  if (auto copy = other.wailList().Waiting(key)) {
    EXPECT_GE(copy->wake_ms, wake_ms + 1000);
  } else {
    EXPECT_EQ(other.copiesDropped(), 1u);
  }

  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 10s));
  ExpectCompletedOnTime(gateway_, key, wake_ms, "ended with the copy's period");
  // The copy's record may land before or after the holder writes its own again: the copy
  // either loses to the live holder's earlier wake-up and is dropped, or keeps its own and
  // its completion is refused.
  auto copy_ended = [&] {
    return Scraped("marrick_jobs_completed_elsewhere_total") == elsewhere + 1 ||
           other.copiesDropped() == 1;
  };
  ASSERT_TRUE(testing::PollUntil(copy_ended, 10s));
  EXPECT_EQ(gateway_.Calls("CompleteJob"), other.copiesDropped() == 1 ? 1u : 2u);
  EXPECT_EQ(gateway_.Calls("FailJob"), 0u);
  (*stop_other)();
}

// A cluster of three masters with replicas, whose master serving this instance's heartbeat
// is killed while waits are recorded: the waits recorded before and those admitted during
// the fail-over end within a second of their wake-ups, and the records owed meanwhile land
// on the new master once its replica has taken over.
TEST_F(DelayExecTest, AClusterFailOverCostsNoWaitItsTime) {
  auto cluster = testing::RedisCluster::Launch({.replicas = true, .node_timeout_ms = 1000});
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto redis = redis::OpenRedis({.Type = "cluster", .Addrs = (*cluster)->addresses()},
                                kDeadlineRedisTimeouts)
                   .value();
  StartExec({.HeartbeatPeriod = 300ms}, DefaultClock(), redis);
  const DeadlineKeys keys;
  auto record = [&](int64_t key) -> std::optional<DeadlineRecord> {
    auto text = redis->Get(keys.Record(key));
    if (!text) return std::nullopt;
    return ParseDeadlineRecord(*text);
  };
  auto create = [&] {
    std::vector<int64_t> created;
    for (int i = 0; i < 6; ++i) {
      created.push_back(CreateJob(R"({"delay_type":"date","date":")" + DateIn(3) + "\"}"));
    }
    return created;
  };
  const auto before = create();
  for (int64_t key : before) {
    ASSERT_TRUE(gateway_.WaitUntil([&] { return record(key).has_value(); })) << key;
  }
  const int killed =
      (*cluster)
          ->OwnerOf((*cluster)->KeySlot(keys.Heartbeat(exec_->deadlines()->instance_id())).value())
          .value();
  ASSERT_TRUE((*cluster)->node(killed).Stop());
  const auto during = create();

  std::map<int64_t, int64_t> wakes;
  for (int64_t key : during) {
    ASSERT_TRUE(gateway_.WaitUntil([&] { return exec_->wailList().Waiting(key).has_value(); }));
    wakes[key] = exec_->wailList().Waiting(key)->wake_ms;
  }
  for (int64_t key : before) wakes[key] = record(key).value_or(DeadlineRecord{}).wake_ms;
  for (auto [key, wake_ms] : wakes) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 6s));
    if (wake_ms == 0) continue;  // its record was on the killed master
    ExpectCompletedOnTime(gateway_, key, wake_ms);
  }
  ASSERT_TRUE((*cluster)->WaitUntilConsistent());
  for (int64_t key : during) {
    EXPECT_TRUE(gateway_.WaitUntil([&] { return record(key) && record(key)->completed; }, 15s))
        << key;
  }
  EXPECT_EQ(gateway_.Calls("CompleteJob"), before.size() + during.size());
  Stop();
}

// A take-over after its wake-up is late by the time since the recorded wake-up.
TEST_F(DurableDelayTest, TheLatenessOfALateTakeOverCountsFromTheRecordedWakeUp) {
  metrics::Enable();
  StartDurable();
  const int64_t key = 7030;
  ASSERT_TRUE(redis_->Set(DeadlineKeys().Record(key),
                          FormatDeadlineRecord({.wake_ms = NowMs() - 30'000,
                                                .process_instance_key = 4000 + key,
                                                .element_instance_key = 5000 + key}),
                          1h));
  const std::string sum = "marrick_wakeup_lateness_seconds_sum ";
  auto lateness = [&] {
    const std::string text = metrics::Scrape();
    const size_t at = text.find(sum);
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + sum.size()));
  };
  const double before = lateness();
  CreateWithKeys(R"({"delay_type":"period"})", key);
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  // Observed when the completion's answer arrives, which may be after the gateway shows it.
  EXPECT_TRUE(testing::PollUntil([&] { return lateness() - before >= 30.0; }, 5s))
      << lateness() - before;
}

}  // namespace
}  // namespace marrick::delay
