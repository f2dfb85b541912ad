// Long waits and the engine's job time-out, with the real marrick executable: a wait longer
// than the job's activation keeps that activation (UpdateJobTimeout) instead of being handed
// out again every job time-out; a crash, a stop and an older gateway; and tenants.
//
// The gateway test server's job time-out is shortened to 2 s and the heartbeat to 1 s
// (expiry 3.5 s), so that what takes minutes in a deployment takes seconds here.

#include <gtest/gtest.h>

#include <thread>

#include "delay/deadline_record.h"
#include "delay/heartbeat.h"
#include "json/json.h"
#include "marrick_process.h"
#include "redis/poll_until.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;
using testing::JobState;
using testing::NewJob;

constexpr auto kJobTimeout = 2s;
constexpr auto kHeartbeatPeriod = 1000ms;
constexpr auto kMargin = 5s;

// A "date" job `ahead` from now (whole seconds), and the instant it stands for.
std::pair<NewJob, SystemTime> DateJob(const std::string& type, std::chrono::seconds ahead,
                                      std::string tenant = std::string(testing::kDefaultTenant)) {
  auto [date, at] = LocalDate(ahead);
  json::Object headers;
  headers.Set("config", R"({"delay_type":"date","date":")" + date + "\"}");
  return {NewJob{.type = type,
                 .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
                 .variables = R"({"#project":"p1"})",
                 .tenant_id = std::move(tenant)},
          at};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MarrickJobTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = testing::RedisServer::Launch();
    ASSERT_TRUE(redis) << redis.error().text();
    redis_ = std::move(*redis);
    ASSERT_TRUE(gateway_.Start());
  }

  // `zeebe`: more keys of the Zeebe section.
  void StartOn(Marrick& m, const std::string& type, const std::string& zeebe = "",
               std::chrono::milliseconds margin = kMargin) {
    m.Write("app.yaml", "Log: {Level: 5}\nFlowTypeName: " + type +
                            "\nDeadlineHeartbeatMs: " + std::to_string(kHeartbeatPeriod.count()) +
                            "\nJobTimeoutMarginMs: " + std::to_string(margin.count()) +
                            "\nZeebe: {GatewayAddress: '" + gateway_.address() +
                            "', UsePlaintextConnection: true" + zeebe + "}\nRedis: {Addrs: '" +
                            redis_->address() + "'}\n");
    m.Start({"-c", "./app.yaml"});
    ASSERT_TRUE(m.WaitForStderr("服务启动"));
  }

  std::unique_ptr<testing::RedisServer> redis_;
  testing::TestGateway gateway_{{.job_timeout = kJobTimeout}};
};

// A wait of 12 s, six job time-outs: one activation when the gateway moves the time-out;
// one every job time-out when it cannot (an older gateway, remembered after its first
// answer) or once refused (left to the re-activations, with a warning). On time in each.
TEST_F(MarrickJobTimeoutTest, ALongWaitKeepsItsActivationWhereTheGatewayCanMoveIt) {
  struct Case {
    std::string name;
    bool offered;
    bool refused_once;
    bool moved;
    std::string line;  // written once
  };
  const Case cases[] = {
      {"moved", true, false, true, ""},
      {"gateway before 8.4", false, false, false, "网关不支持UpdateJobTimeout"},
      {"refused once", true, true, false, "延长任务超时时间出错, 任务按作业超时重新激活"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = "long-" + std::to_string(&c - cases);
    gateway_.SetUpdateJobTimeout(c.offered);
    if (c.refused_once) gateway_.FailNextCalls("UpdateJobTimeout", 1, grpc::StatusCode::INTERNAL);
    const size_t calls = gateway_.Calls("UpdateJobTimeout");
    Marrick m;
    StartOn(m, type);
    auto [job, due] = DateJob(type, 12s);
    const int64_t key = gateway_.CreateJob(job);
    ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("UpdateJobTimeout") > calls; }));
    // A second job, once the first's answer is known: an older gateway is not asked again.
    if (!c.line.empty()) {
      ASSERT_TRUE(m.WaitForStderr(c.line));
    }
    auto [later, later_due] = DateJob(type, 8s);
    const int64_t later_key = gateway_.CreateJob(later);

    auto done = gateway_.WaitForJob(key, JobState::kCompleted, 30s);
    ASSERT_TRUE(done);
    EXPECT_GE(std::chrono::system_clock::now(), due);
    EXPECT_LT(std::chrono::system_clock::now(), due + 3s);
    auto later_done = gateway_.WaitForJob(later_key, JobState::kCompleted, 30s);
    ASSERT_TRUE(later_done);
    if (c.moved) {
      EXPECT_EQ(done->activations, 1);
      EXPECT_EQ(gateway_.Calls("UpdateJobTimeout"), calls + 2);
    } else {
      EXPECT_GE(done->activations, 4);  // 12 s of 2-second activations
    }
    if (c.offered) {
      EXPECT_EQ(later_done->activations, 1);
    } else {
      EXPECT_EQ(gateway_.Calls("UpdateJobTimeout"), calls + 1);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(Count(m.Stderr(), c.line), 1u) << m.Stderr();
    }
    EXPECT_EQ(done->retries, 3);
    m.Signal(SIGTERM);
    EXPECT_EQ(m.Wait(), 0);
  }
  gateway_.SetUpdateJobTimeout(true);
}

// Killed a second before its wake-up, the holder leaves the job to come back at its wake-up
// plus the margin (1 s here), and a second instance completes it at once from its record,
// though the dead holder's heartbeat (3.5 s) has not expired yet: a copy activated after its
// recorded wake-up completes the job whoever holds it.
TEST_F(MarrickJobTimeoutTest, AJobWhoseHolderCrashedComesBackJustAfterItsWakeUp) {
  const std::string type = "crashed";
  const auto margin = 1000ms;
  Marrick first, second;
  StartOn(first, type, "", margin);
  auto [job, due] = DateJob(type, 6s);
  const int64_t key = gateway_.CreateJob(job);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("UpdateJobTimeout") == 1; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    auto record = redis_->Command({"GET", delay::DeadlineKeys().Record(key)});
    return record && !record->IsNil();
  }));
  std::this_thread::sleep_until(due - 1s);
  first.Signal(SIGKILL);
  first.Wait();
  StartOn(second, type, "", 1000ms);

  auto done = gateway_.WaitForJob(key, JobState::kCompleted, 30s);
  ASSERT_TRUE(done);
  const auto at = std::chrono::system_clock::now();
  EXPECT_GE(at, due + margin - 1s);  // the engine's deadline, counted from its receipt
  EXPECT_LT(at, due + margin + 2s);  // the margin and an activation poll
  EXPECT_EQ(done->activations, 2);
  EXPECT_TRUE(second.WaitForStderr("key=" + std::to_string(key) + ", 接管延时任务"));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

// A stop hands a moved job back at once (a fail command with three retries), not at the time
// its activation was moved to; and a job of a tenant not asked for is never activated.
TEST_F(MarrickJobTimeoutTest, AStopHandsAMovedJobBackAtOnceAndOtherTenantsAreLeftAlone) {
  const std::string type = "tenants";
  Marrick m;
  StartOn(m, type, ", TenantIds: ['green']");
  auto [job, due] = DateJob(type, 60s, "green");
  const int64_t key = gateway_.CreateJob(job);
  const int64_t other = gateway_.CreateJob(DateJob(type, 0s, "blue").first);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("UpdateJobTimeout") == 1; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    return gateway_.jobs().Get(key)->deadline_ms >=
           std::chrono::duration_cast<std::chrono::milliseconds>(
               (due + kMargin - 1s).time_since_epoch())
               .count();
  }));

  m.Signal(SIGTERM);
  EXPECT_EQ(m.Wait(), 0);
  auto back = gateway_.WaitForJob(key, JobState::kActivatable);
  ASSERT_TRUE(back) << "handed back at once, whatever its moved time-out";
  EXPECT_EQ(back->retries, 3);
  EXPECT_EQ(gateway_.jobs().Get(other)->activations, 0);
  EXPECT_EQ(gateway_.jobs().Get(other)->state, JobState::kActivatable);
}

}  // namespace
}  // namespace marrick::shell
