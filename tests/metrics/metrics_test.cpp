// The metrics module in one process: what each call adds to the exposition, read back
// through the text format, and the classification of failure texts.

#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include "metrics/series.h"

namespace marrick::metrics {
namespace {

using namespace std::chrono_literals;
using testing::Samples;
using testing::Value;

// A text that does not parse fails the test but yields an empty set, so the caller can go on
// without dereferencing an error.
Samples ScrapeParsed() {
  auto samples = testing::ParseExposition(Scrape());
  EXPECT_TRUE(samples) << samples.error().text();
  return samples ? *samples : Samples{};
}

// Each test runs in a process of its own (ctest), so collection is off until a test turns
// it on.
TEST(MetricsTest, NothingIsCollectedUntilEnabled) {
  // Calls made while collection is off are dropped, not saved up: the completed counter still
  // reads 0 after Enable() below.
  JobCompleted(1);
  GatewayCallCode("CompleteJob", 0);
  Progress(Loop::kPoller, 1s);
  EXPECT_EQ(Scrape(), "");
  EXPECT_EQ(ReadLoop(Loop::kPoller).at, 0);
  EXPECT_EQ(ReadGateway().last_answer, 0);

  Enable();
  const Samples samples = ScrapeParsed();
  EXPECT_EQ(Value(samples, "marrick_jobs_completed_total"), 0);
}

// Wall-clock milliseconds since the epoch, the unit in which JobCompleted takes the wake-up time.
// It is not the steady clock that the loop stamps use.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(MetricsTest, JobCountsGaugesAndLateness) {
  Enable();
  JobsActivated(5);
  JobsActivated(2);
  JobDropped();
  SetMaxWaitingJobs(1000);
  size_t held = 4;
  // The callback is called at scrape time and captures held by reference, so assigning held later
  // changes the next scrape without another registration.
  WatchHeldJobs([&] { return held; });

  // One job waited and completes; others complete without a wake-up (no lateness), fail,
  // go back at the stop, or turn out completed elsewhere.
  JobCompleted(NowMs());
  // Only the text is passed; the kind label is derived from it. This one is about the maximum
  // delay and counts as delay_rule, while the later one starts with the request error and counts
  // as gateway.
  JobFailed("处理结果错误,延时时间超过最大延时时间:1小时");
  // Without a wake-up time the job adds to the completed counter but not to the lateness
  // histogram, hence 3 completions and a histogram count of 1.
  JobCompleted();
  JobCompleted();
  JobHandedBack();
  JobFailed("发请求错误,rpc error: code = Unavailable");
  JobCompletedElsewhere();
  ClockOffset(-1.5);

  Samples samples;
  {
    // The returned object counts one job as resolving for as long as it lives. The scrape has to
    // happen inside this block; after the closing brace the gauge is back at 0.
    auto resolving = JobResolving();
    samples = ScrapeParsed();
  }
  EXPECT_EQ(Value(samples, "marrick_jobs_activated_total"), 7);
  EXPECT_EQ(Value(samples, "marrick_jobs_completed_total"), 3);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"delay_rule\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"gateway\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"configuration\"}"), 0);
  EXPECT_EQ(Value(samples, "marrick_jobs_handed_back_total"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_dropped_total"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_completed_elsewhere_total"), 1);
  EXPECT_EQ(Value(samples, "marrick_clock_offset_seconds"), -1.5);
  EXPECT_EQ(Value(samples, "marrick_max_waiting_jobs"), 1000);
  EXPECT_EQ(Value(samples, "marrick_jobs_resolving"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_waiting"), 3);  // held minus resolving
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_count"), 1);
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_bucket{le=\"60\"}"), 1);

  held = 0;
  samples = ScrapeParsed();
  EXPECT_EQ(Value(samples, "marrick_jobs_resolving"), 0);
  EXPECT_EQ(Value(samples, "marrick_jobs_waiting"), 0);
  // The callback refers to a local variable, so it is removed before that variable goes out of
  // scope.
  WatchHeldJobs(nullptr);
}

// Each wait in the first bucket its remaining time fits, edges included; overdue ones in the
// first; read at each scrape.
TEST(MetricsTest, WaitsDueByHowSoonTheyEnd) {
  Enable();
  using std::chrono::nanoseconds;
  // Each limit is tested on the edge and one nanosecond above it: 60 s is still bucket 0, 60 s
  // plus 1 ns is bucket 1. The largest nanoseconds value must land in the last bucket without
  // overflowing.
  const struct {
    nanoseconds remaining;
    size_t bucket;
  } cases[] = {{-5s, 0},           {0s, 0},
               {60s, 0},           {60s + 1ns, 1},
               {3600s, 1},         {3600s + 1ns, 2},
               {86400s, 2},        {86400s + 1ns, 3},
               {86400s * 3650, 3}, {nanoseconds::max(), 3}};
  WaitsDue due;
  for (const auto& c : cases) {
    WaitsDue one;
    one.Add(c.remaining);
    EXPECT_EQ(one.counts[c.bucket], 1u) << c.remaining.count();
    due.Add(c.remaining);
  }
  // By the table, -5 s, 0 s and 60 s make 3; the next two pairs make 2 each; one nanosecond over a
  // day, ten years and the maximum make 3.
  EXPECT_EQ(due.counts, (std::array<uint64_t, 4>{3, 2, 2, 3}));

  WatchWaitsDue([&] { return due; });
  Samples samples = ScrapeParsed();
  // Unlike histogram buckets, these are not cumulative: "1h" reads 2, without the 3 already
  // counted under "1m".
  EXPECT_EQ(Value(samples, "marrick_waits_due{within=\"1m\"}"), 3);
  EXPECT_EQ(Value(samples, "marrick_waits_due{within=\"1h\"}"), 2);
  EXPECT_EQ(Value(samples, "marrick_waits_due{within=\"1d\"}"), 2);
  EXPECT_EQ(Value(samples, "marrick_waits_due{within=\"later\"}"), 3);
  // Changes only the local value. The next scrape shows 4 because the callback copies due anew
  // each time.
  due.Add(0s);
  EXPECT_EQ(Value(ScrapeParsed(), "marrick_waits_due{within=\"1m\"}"), 4);
  WatchWaitsDue(nullptr);
}

TEST(MetricsTest, LatenessIsMeasuredFromTheWakeUpTime) {
  Enable();
  // A wake-up 50 ms ahead that completes at once is early, not late: counted as zero.
  JobCompleted(NowMs() + 50);
  // At least 30 ms late, so it falls above the 0.025 bucket, which therefore still holds only the
  // early job.
  JobCompleted(NowMs() - 30);
  const Samples samples = ScrapeParsed();
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_count"), 2);
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_bucket{le=\"0.001\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_bucket{le=\"0.025\"}"), 1);
  // The early job adds 0 and the late one at least 0.03. Only a lower bound is checked, because
  // time passes between taking the wake-up time and recording the completion.
  EXPECT_GE(Value(samples, "marrick_wakeup_lateness_seconds_sum"), 0.03);
  // Buckets from 1 ms to 1 min, cumulative, and +Inf holds them all.
  EXPECT_TRUE(samples.contains("marrick_wakeup_lateness_seconds_bucket{le=\"60\"}"));
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_bucket{le=\"+Inf\"}"), 2);
}

TEST(MetricsTest, ScriptsPlatformGatewayAndRedis) {
  Enable();
  ScriptRun(2ms, ScriptError::kNone);
  ScriptRun(5s, ScriptError::kTimeLimit);
  ScriptRun(1ms, ScriptError::kMemoryLimit);
  ScriptRun(1ms, ScriptError::kOther);

  // The service noted here labels the next ApiRequest and is used up by it. That is why the 503
  // below, with no note of its own, counts under "other" and not under "data-source".
  ApiService("core");
  ApiRequest(200, 20ms);
  ApiService("data-source");
  ApiRequest(404, 20ms);
  ApiRequest(503, 20ms);  // no service noted for this one
  ApiService("core");
  // Status 0 stands for a request without a response. It is labelled "error" but is still timed,
  // so core has 2 durations.
  ApiRequest(0, 60s);  // no response

  GatewayCallCode("CompleteJob", 0);
  GatewayCallCode("CompleteJob", 5);
  GatewayCallCode("ActivateJobs", 14);
  // Neither the method nor the code is a known one. They are folded into "other" and "UNKNOWN",
  // which keeps arbitrary values from creating new series.
  GatewayCallCode("Something", 99);

  RedisError();
  RedisError();

  const Samples samples = ScrapeParsed();
  // All four runs are timed, the failed ones too; kNone adds a duration but no error.
  EXPECT_EQ(Value(samples, "marrick_script_duration_seconds_count"), 4);
  EXPECT_EQ(Value(samples, "marrick_script_errors_total{kind=\"time_limit\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_script_errors_total{kind=\"memory_limit\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_script_errors_total{kind=\"other\"}"), 1);

  EXPECT_EQ(Value(samples, "marrick_platform_requests_total{service=\"core\",status=\"2xx\"}"), 1);
  EXPECT_EQ(
      Value(samples, "marrick_platform_requests_total{service=\"data-source\",status=\"4xx\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_platform_requests_total{service=\"other\",status=\"5xx\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_platform_requests_total{service=\"core\",status=\"error\"}"),
            1);
  EXPECT_EQ(Value(samples, "marrick_platform_request_duration_seconds_count{service=\"core\"}"), 2);

  EXPECT_EQ(Value(samples, "marrick_gateway_calls_total{code=\"OK\",method=\"CompleteJob\"}"), 1);
  EXPECT_EQ(
      Value(samples, "marrick_gateway_calls_total{code=\"NOT_FOUND\",method=\"CompleteJob\"}"), 1);
  EXPECT_EQ(
      Value(samples, "marrick_gateway_calls_total{code=\"UNAVAILABLE\",method=\"ActivateJobs\"}"),
      1);
  EXPECT_EQ(Value(samples, "marrick_gateway_calls_total{code=\"UNKNOWN\",method=\"other\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_redis_errors_total"), 2);
}

TEST(MetricsTest, ProcessMetricsDescribeThisProcess) {
  Enable();
  const Samples samples = ScrapeParsed();
  EXPECT_GT(Value(samples, "process_resident_memory_bytes"), 1 << 20);
  // Standard input, output and error already account for three descriptors.
  EXPECT_GT(Value(samples, "process_open_fds"), 2);
  EXPECT_TRUE(samples.contains("process_cpu_seconds_total"));
  const double start = Value(samples, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // Started within the last minute (a test process), and not in the future; the boot time
  // of /proc/stat is whole seconds.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 60);
}

TEST(MetricsTest, GatewayReachabilityAndLoopStamps) {
  Enable();
  GatewayCallCode("ActivateJobs", 14);  // unreachable
  // unreachable holds the time at which the outage began, and 0 while the gateway is reachable.
  const int64_t down = ReadGateway().unreachable;
  EXPECT_GT(down, 0);
  // Code 4 is DEADLINE_EXCEEDED in gRPC. Keeping the first stamp lets a reader work out how long
  // the outage has lasted; overwriting it would restart that time with each failed call.
  GatewayCallCode("ActivateJobs", 4);  // still unreachable: the first failure is kept
  EXPECT_EQ(ReadGateway().unreachable, down);
  GatewayCallCode("ActivateJobs", 1);  // our own cancellation: no news
  EXPECT_EQ(ReadGateway().unreachable, down);
  GatewayCallCode("CompleteJob", 5);  // an answer, even a refusal, shows it reachable
  EXPECT_EQ(ReadGateway().unreachable, 0);
  // Comparing the two works because both stamps are read from the same time line; the answer came
  // after the failure.
  EXPECT_GE(ReadGateway().last_answer, down);

  // The largest time point must come out as the largest stamp, without wrapping round to a time in
  // the past.
  Progress(Loop::kWakeUp, std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(ReadLoop(Loop::kWakeUp).due, INT64_MAX);
  Progress(Loop::kPoller, 20s);
  const LoopStamp poller = ReadLoop(Loop::kPoller);
  // Stamps are in nanoseconds, so 20 s is 20e9; the tolerance is one second.
  EXPECT_NEAR(static_cast<double>(poller.due - poller.at), 20e9, 1e9);
  // A due time already past is the start of the round.
  Progress(Loop::kWakeUp, std::chrono::steady_clock::now() - 1h);
  EXPECT_EQ(ReadLoop(Loop::kWakeUp).due, ReadLoop(Loop::kWakeUp).at);
}

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Enable();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        JobCompleted(NowMs());
        GatewayCallCode("CompleteJob", 0);
      }
    });
  }
  // All threads must have finished before the scrape, since the totals are compared exactly: 8
  // threads times 1000 rounds is 8000, and a single lost increment fails the test.
  for (auto& thread : threads) thread.join();
  const Samples samples = ScrapeParsed();
  EXPECT_EQ(Value(samples, "marrick_jobs_completed_total"), 8000);
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_count"), 8000);
  EXPECT_EQ(Value(samples, "marrick_gateway_calls_total{code=\"OK\",method=\"CompleteJob\"}"),
            8000);
}

struct FailureCase {
  std::string_view text;
  FailureKind kind;
};

TEST(ClassifyFailureTest, TheEnvelopesTextsByStage) {
  // The opening words name the stage that failed, and some stages need a closer look. A failed
  // variable replacement is a platform look-up only if the reason after the quoted template says
  // so, otherwise a template or script error. A failure while handling the result is a delay rule
  // error unless it is a format conversion, which counts as configuration.
  const FailureCase cases[] = {
      {"获取header错误,invalid character 'x'", FailureKind::kConfiguration},
      {"未找到配置字段", FailureKind::kConfiguration},
      {"获取变量错误,json: cannot unmarshal array into value of type object",
       FailureKind::kConfiguration},
      {"未找到项目ID", FailureKind::kConfiguration},
      {"转换配置信息错误,invalid character 'n'", FailureKind::kConfiguration},
      {"变量替换错误,替换模版[${a.b}]数据错误,变量值[a.b]不存在或格式不正确",
       FailureKind::kTemplateScript},
      {"变量替换错误,替换模版[{#nope()#}]数据错误,脚本执行错误,ReferenceError: identifier "
       "'nope' undefined",
       FailureKind::kTemplateScript},
      {"变量替换错误,替换模版[${#$n.name}]数据错误,项目[p1]变量[#$n.name]查询资产错误,not found",
       FailureKind::kPlatformLookup},
      {"变量替换错误,替换模版[${#$systemVariable.u1}]数据错误,项目[p1]系统变量[u1]未找到",
       FailureKind::kPlatformLookup},
      // A template text that looks like a look-up does not make one.
      {"变量替换错误,替换模版[项目[x]]数据错误,变量值[x]不存在或格式不正确",
       FailureKind::kTemplateScript},
      {"处理结果错误,格式转换错误:json: cannot unmarshal string into Go struct field",
       FailureKind::kConfiguration},
      {"处理结果错误,未知延时类型:weeks", FailureKind::kDelayRule},
      {"处理结果错误,延时时间超过最大延时时间:1小时", FailureKind::kDelayRule},
      {"处理结果错误,parsing time \"x\" as \"2006-01-02 15:04:05\"", FailureKind::kDelayRule},
      {"发请求错误,rpc error: code = NotFound desc = job not found", FailureKind::kGateway},
      {"", FailureKind::kConfiguration},
  };
  for (const auto& c : cases) {
    // Compared by name so that a mismatch prints readable kinds, with the failing text beside
    // them.
    EXPECT_EQ(FailureKindName(ClassifyFailure(c.text)), FailureKindName(c.kind)) << c.text;
  }
}

TEST(ClassifyScriptErrorTest, TimeAndMemoryLimitsAreTheirOwnKinds) {
  EXPECT_EQ(
      ClassifyScriptError("脚本执行错误,RangeError: script time limit of 200 ms exceeded", false),
      ScriptError::kTimeLimit);
  // The flag decides on its own: when it is true the text is not needed to report a time limit.
  // With false, as in the other calls, the kind comes from the text.
  EXPECT_EQ(ClassifyScriptError("anything", true), ScriptError::kTimeLimit);
  EXPECT_EQ(ClassifyScriptError(
                "脚本函数执行错误,RangeError: script memory limit of 64 MB exceeded", false),
            ScriptError::kMemoryLimit);
  // An ordinary script error mentions neither limit and falls through to kOther.
  EXPECT_EQ(ClassifyScriptError("脚本执行错误,SyntaxError: parse error", false),
            ScriptError::kOther);
}

}  // namespace
}  // namespace marrick::metrics
