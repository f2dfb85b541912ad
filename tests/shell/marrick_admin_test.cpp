// The admin listener of the real marrick executable, against the gateway test server, a
// real redis-server and a local platform API: metrics, probes and the waits held.

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "json/json.h"
#include "marrick_process.h"
#include "metrics/series.h"
#include "platform_api/platform_api_server.h"
#include "redis/poll_until.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::JobState;
using testing::NewJob;
using ::testing::Not;
using testing::Samples;
using ::testing::StartsWith;
using testing::Value;

// A job of `type` whose "config" header holds `config`, with one retry: failed once, it
// stays failed instead of coming back.
NewJob DelayJob(std::string type, std::string config,
                std::string variables = R"({"#project":"p1"})") {
  // The configuration goes in as a text value, so Marshal escapes its quotes, and a config that is
  // not JSON still leaves valid headers.
  json::Object headers;
  headers.Set("config", std::move(config));
  return NewJob{.type = std::move(type),
                .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
                .variables = std::move(variables),
                .retries = 1};
}

// No reply or another status gives an empty set, so a polling caller just tries again; a body that
// does not parse fails the test.
Samples Scrape(const std::string& address) {
  auto reply = testing::Get(address, "/metrics");
  if (!reply || reply->status != 200) return {};
  auto samples = testing::ParseExposition(reply->body);
  EXPECT_TRUE(samples) << samples.error().text();
  return samples ? *samples : Samples{};
}

// 0 stands for no reply at all, which is how the tests see that the listener is closed. The body
// is written only when there was a reply.
int Status(const std::string& address, const std::string& path, std::string* body = nullptr) {
  auto reply = testing::Get(address, path);
  if (!reply) return 0;
  if (body != nullptr) *body = reply->body;
  return reply->status;
}

class MarrickAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here keeps the test's body from running, so the tests can use Redis and the
    // platform API without checking them again.
    backends_ = &Backends::Get();
    ASSERT_TRUE(backends_->redis);
    ASSERT_TRUE(backends_->StoreProjectToken());
    ASSERT_TRUE(platform_.Start());
  }

  // Starts marrick with the backends' YAML lines (which name the job type) and the admin
  // listener on a port of the system's choosing, and returns the listener's address.
  std::string StartMarrick(const std::string& backends_yaml, const std::string& extra = "") {
    // Port 0 lets the system pick a free port, so the address is known only after the start and
    // has to be read from what marrick reports.
    marrick_.Write("app.yaml", "Log: {Level: 5}\nAdmin: {Address: '127.0.0.1:0'}\nAPI: {Host: '" +
                                   platform_.host() + "'}\n" + backends_yaml + extra);
    marrick_.Start({"-c", "./app.yaml"});
    EXPECT_TRUE(marrick_.WaitForStderr("服务启动"));
    std::string address;
    // ASSERT cannot be used in a function that returns a value. If the address never shows up, an
    // empty one is returned and the callers stop on it.
    EXPECT_TRUE(testing::PollUntil([&] { return !(address = AdminAddress(marrick_)).empty(); }));
    return address;
  }

  testing::TestGateway& gateway() { return backends_->gateway; }

  Backends* backends_ = nullptr;
  testing::PlatformApiServer platform_;
  // Declared last and so destroyed first, while the platform API it talks to is still there.
  Marrick marrick_;
};

TEST_F(MarrickAdminTest, MetricsAfterAKnownSetOfJobs) {
  // Each test has a job type of its own, so its marrick does not take jobs meant for another.
  const std::string type = "admin-metrics";
  platform_.Respond("GET", "/core/node/_id/GONE",
                    {.status = 404, .body = R"({"message":"no such node"})"});
  const std::string address =
      StartMarrick(backends_->Yaml(type), "MaxDelayInHour: 1\nScriptTimeoutMs: 300\n");
  ASSERT_FALSE(address.empty()) << marrick_.Stderr();

  // All three are due at once: a date long past, a period with no length, and a date that a script
  // makes from a variable.
  const std::vector<int64_t> completed = {
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"date","date":"2020-01-01 00:00:00"})")),
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"period"})")),
      gateway().CreateJob(DelayJob(
          type, R"({"delay_type":"date","date":"{#moment(${t}).format('YYYY-MM-DD HH:mm:ss')#}"})",
          R"({"#project":"p1","t":"2020-01-01T00:00:00"})")),
  };
  // One job or two for each kind of failure, five in all. In the script case ${spin} becomes true,
  // so the loop never ends by itself and the limit of 300 ms stops it.
  const std::vector<int64_t> failed = {
      // configuration: the header is not JSON
      gateway().CreateJob(DelayJob(type, "not json")),
      // template and script: a variable that is not there, a script past its time limit
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"${missing}"})")),
      gateway().CreateJob(DelayJob(
          type, R"({"delay_type":"period","minutes":"{#(function(){while(${spin}){}})()#}"})",
          R"({"#project":"p1","spin":true})")),
      // platform look-up: the record is not found
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"${#$n.kind}"})",
                                   R"({"#project":"p1","#$n":{"id":"GONE","_tableName":"node"}})")),
      // delay rule: longer than MaxDelayInHour
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"period","hours":2})")),
  };
  // 50 minutes is within the limit of one hour and far longer than the test, so this job is still
  // waiting at the end.
  const int64_t waiting =
      gateway().CreateJob(DelayJob(type, R"({"delay_type":"period","minutes":50})"));

  for (int64_t key : completed) {
    ASSERT_TRUE(gateway().WaitForJob(key, JobState::kCompleted))
        << key << " " << gateway().jobs().Get(key)->error_message;
  }
  for (int64_t key : failed) ASSERT_TRUE(gateway().WaitForJob(key, JobState::kFailed)) << key;
  // The job must already be held when it comes back, or it would not be a repeat; the log line
  // with its expected end shows that it is.
  ASSERT_TRUE(marrick_.WaitForStderr("key=" + std::to_string(waiting) + ", 预计延时结束时间"));
  // The engine hands the waiting job out again (as after its job time-out): dropped.
  gateway().jobs().Return({waiting});
  ASSERT_TRUE(marrick_.WaitForStderr("key=" + std::to_string(waiting) + ", 任务处于延时中"));

  // The counts are taken after the gateway's answers: poll until the last one is in.
  Samples samples;
  // Completions and failures are counted apart, so both totals have to arrive: three completed
  // jobs and five FailJob calls answered with OK.
  ASSERT_TRUE(testing::PollUntil([&] {
    samples = Scrape(address);
    return testing::Find(samples, "marrick_jobs_completed_total") == 3 &&
           testing::Find(samples, "marrick_gateway_calls_total{code=\"OK\",method=\"FailJob\"}") ==
               5;
  }));
  // 3 completed, 5 failed and 1 waiting make 9 jobs; the waiting one was handed out twice, which
  // gives 10.
  EXPECT_EQ(Value(samples, "marrick_jobs_activated_total"), 10);
  EXPECT_EQ(Value(samples, "marrick_jobs_dropped_total"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"configuration\"}"), 1);
  // The missing variable and the script past its limit count under the same kind.
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"template_script\"}"), 2);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"platform_lookup\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"delay_rule\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_failed_total{kind=\"gateway\"}"), 0);
  // Nothing is handed back until the stop further down.
  EXPECT_EQ(Value(samples, "marrick_jobs_handed_back_total"), 0);
  EXPECT_EQ(Value(samples, "marrick_jobs_waiting"), 1);
  EXPECT_EQ(Value(samples, "marrick_jobs_resolving"), 0);
  EXPECT_EQ(Value(samples, "marrick_max_waiting_jobs"), 100000);
  // Every completed job reached its delay; the past date and the zero periods were due at
  // once, so their lateness is the completion's own time, well under a minute.
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_count"), 3);
  EXPECT_EQ(Value(samples, "marrick_wakeup_lateness_seconds_bucket{le=\"60\"}"), 3);
  // Two scripts ran, the moment expression and the endless loop; plain ${...} templates are not
  // counted as scripts. Only the loop shows up as an error.
  EXPECT_EQ(Value(samples, "marrick_script_duration_seconds_count"), 2);
  EXPECT_EQ(Value(samples, "marrick_script_errors_total{kind=\"time_limit\"}"), 1);
  // The 404 is counted by its class, and a count of one shows that the look-up was not tried
  // again.
  EXPECT_EQ(Value(samples, "marrick_platform_requests_total{service=\"core\",status=\"4xx\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_platform_request_duration_seconds_count{service=\"core\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_gateway_calls_total{code=\"OK\",method=\"CompleteJob\"}"), 3);
  // How often marrick asks for jobs depends on timing, so only a lower bound is fixed.
  EXPECT_GE(Value(samples, "marrick_gateway_calls_total{code=\"OK\",method=\"ActivateJobs\"}"), 1);
  EXPECT_EQ(Value(samples, "marrick_redis_errors_total"), 0);
  // These values depend on the machine, so the bounds are loose: more than 1 MiB of memory, more
  // descriptors than the three standard streams, and a start time in seconds since the epoch.
  EXPECT_GT(Value(samples, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Value(samples, "process_open_fds"), 3);
  EXPECT_GT(Value(samples, "process_start_time_seconds"), 1.6e9);

  EXPECT_EQ(Status(address, "/healthz"), 200);
  EXPECT_EQ(Status(address, "/readyz"), 200);

  // At the stop the waiting job is handed back, and the listener closes.
  marrick_.Signal(SIGTERM);
  EXPECT_EQ(marrick_.Wait(), 0);
  EXPECT_EQ(gateway().jobs().Get(waiting)->error_message, "延时节点停止工作");
  EXPECT_EQ(Status(address, "/healthz"), 0);
}

TEST_F(MarrickAdminTest, ReadinessFollowsTheGatewayWhileLivenessHolds) {
  // This gateway is stopped and started again during the test, so it cannot be the one from the
  // backends.
  testing::TestGateway own;
  ASSERT_TRUE(own.Start());
  // Kept for the restart: marrick is given the address once, at its start, so the gateway has to
  // come back on the same port.
  const int port = own.port();
  const std::string type = "admin-ready";
  const std::string yaml = "FlowTypeName: " + type + "\nZeebe: {GatewayAddress: '" + own.address() +
                           "', UsePlaintextConnection: true}\n" + "Redis: {Addrs: '" +
                           backends_->redis->address() + "', Password: 'pa<ss>'}\n";
  const std::string address = StartMarrick(yaml);
  ASSERT_FALSE(address.empty()) << marrick_.Stderr();
  ASSERT_TRUE(testing::PollUntil([&] { return Status(address, "/readyz") == 200; }));

  own.Stop();
  std::string reason;
  bool live = true;
  // Unreachable for more than 10 s: not ready; alive all along.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // Liveness is sampled in every round and kept with &&, so a single failed probe on the way
        // shows up at the end even if later ones succeed.
        live = live && Status(address, "/healthz") == 200;
        return Status(address, "/readyz", &reason) == 503;
      },
      30s));
  // The text goes on with a duration that varies, so only its start is compared.
  EXPECT_THAT(reason, StartsWith("gateway unreachable for "));
  EXPECT_TRUE(live);

  ASSERT_TRUE(own.Start(port));
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        live = live && Status(address, "/healthz") == 200;
        return Status(address, "/readyz") == 200;
      },
      30s));
  EXPECT_TRUE(live);
  // And jobs flow again.
  const int64_t key = own.CreateJob(DelayJob(type, R"({"delay_type":"period"})"));
  // The longer limit leaves time for marrick to connect to the restarted gateway and ask for jobs
  // again.
  EXPECT_TRUE(own.WaitForJob(key, JobState::kCompleted, 30s));

  marrick_.Signal(SIGTERM);
  EXPECT_EQ(marrick_.Wait(), 0);
}

// GET /waits and marrick_waits_due while waits begin and end: the waits held soonest first,
// narrowed by the query; a wait whose completion the gateway refuses for now shows as
// completing and counts as due within a minute until the completion goes through.
TEST_F(MarrickAdminTest, TheWaitsHeldAndHowSoonTheyEnd) {
  testing::TestGateway own;  // its faults are this test's alone
  ASSERT_TRUE(own.Start());
  const std::string type = "admin-waits";
  const std::string address =
      StartMarrick("FlowTypeName: " + type + "\nZeebe: {GatewayAddress: '" + own.address() +
                   "', UsePlaintextConnection: true}\nRedis: {Addrs: '" +
                   backends_->redis->address() + "', Password: 'pa<ss>'}\n");
  ASSERT_FALSE(address.empty()) << marrick_.Stderr();
  // Reads the four counts in the order 1m, 1h, 1d, later. The ranges do not overlap: a wait of 30
  // minutes counts under 1h alone, not under 1d as well.
  auto due = [&] {
    const Samples samples = Scrape(address);
    std::vector<double> counts;
    for (const char* within : {"1m", "1h", "1d", "later"}) {
      counts.push_back(Value(samples, std::string("marrick_waits_due{within=\"") + within + "\"}"));
    }
    return counts;
  };
  // Asks with the given query and returns the rows; a body that is not an array fails the test and
  // gives no rows, so callers check the size before they index.
  auto waits = [&](const std::string& query) {
    std::string body;
    EXPECT_EQ(Status(address, "/waits" + query, &body), 200) << body;
    std::vector<json::Value> rows;
    auto parsed = json::Parse(body);
    EXPECT_TRUE(parsed && parsed->IsArray()) << body;
    if (parsed && parsed->IsArray()) rows = parsed->AsArray();
    return rows;
  };
  // Job keys come as JSON texts, which is why created holds texts too.
  auto keys = [](const std::vector<json::Value>& rows) {
    std::vector<std::string> keys;
    for (const json::Value& row : rows) keys.push_back(row.AsObject().Find("job_key")->AsString());
    return keys;
  };
  EXPECT_EQ(due(), (std::vector<double>{0, 0, 0, 0}));

  std::vector<std::string> created;
  int64_t pi = 10;
  // Created out of order on purpose for the sorting check: created[0] lasts three days as instance
  // 11, created[1] 30 minutes as 12, and created[2] two hours as 13.
  for (const char* config :
       {R"({"delay_type":"period","days":3})", R"({"delay_type":"period","minutes":30})",
        R"({"delay_type":"period","hours":2})"}) {
    NewJob job = DelayJob(type, config);
    job.process_instance_key = ++pi;
    job.bpmn_process_id = "order";
    job.element_id = "wait-" + std::to_string(pi);
    created.push_back(std::to_string(own.CreateJob(std::move(job))));
  }
  // The jobs are activated and resolved after their creation, so the counts are polled until 30
  // minutes, 2 hours and 3 days fill one range each.
  ASSERT_TRUE(testing::PollUntil([&] {
    return due() == std::vector<double>{0, 1, 1, 1};
  })) << testing::Get(address, "/metrics")->body;
  const auto listed = waits("");
  // Soonest first: 30 minutes, 2 hours, 3 days.
  EXPECT_EQ(keys(listed), (std::vector<std::string>{created[1], created[2], created[0]}));
  ASSERT_EQ(listed.size(), 3u);
  const json::Object& first = listed[0].AsObject();
  EXPECT_EQ(first.Find("process_instance_key")->AsString(), "12");
  EXPECT_EQ(first.Find("bpmn_process_id")->AsString(), "order");
  EXPECT_EQ(first.Find("element_id")->AsString(), "wait-12");
  EXPECT_EQ(first.Find("state")->AsString(), "waiting");
  EXPECT_EQ(first.Find("holder")->AsString().size(), 16u);
  EXPECT_EQ(keys(waits("?process_instance=13")), (std::vector<std::string>{created[2]}));
  // The limit cuts after sorting, so the wait of three days is the one left out.
  EXPECT_EQ(keys(waits("?limit=2")), (std::vector<std::string>{created[1], created[2]}));
  EXPECT_EQ(keys(waits("?process_instance=99&limit=5")), std::vector<std::string>{});
  // Zero, a word, a negative key and an unknown parameter are each refused. The reason must be
  // plain text, hence no brace in it.
  for (const char* bad : {"?limit=0", "?limit=many", "?process_instance=-4", "?job=1"}) {
    std::string reason;
    EXPECT_EQ(Status(address, std::string("/waits") + bad, &reason), 400) << bad;
    EXPECT_THAT(reason, Not(HasSubstr("{"))) << bad;
  }

  // 1000 refusals are more than the retries can use up here, so the completion keeps failing until
  // the test lifts the fault. It is set before the job exists, so the first attempt already meets
  // it.
  own.FailNextCalls("CompleteJob", 1000, grpc::StatusCode::UNAVAILABLE);
  // Due about two seconds from now, soon enough for the wait to end while the gateway still
  // refuses.
  NewJob soon = DelayJob(type, R"({"delay_type":"date","date":")" + LocalDate(2s).first + R"("})");
  soon.process_instance_key = 20;
  const int64_t soon_key = own.CreateJob(std::move(soon));
  std::vector<json::Value> completing;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        completing = waits("?process_instance=20");
        return completing.size() == 1 &&
               completing[0].AsObject().Find("state")->AsString() == "completing";
      },
      10s));
  EXPECT_EQ(completing[0].AsObject().Find("job_key")->AsString(), std::to_string(soon_key));
  // The completing job adds one under 1m, although its time has passed; the other three stay where
  // they were.
  EXPECT_EQ(due(), (std::vector<double>{1, 1, 1, 1}));
  // A count of 0 lifts the fault, and the next attempt completes the job.
  own.FailNextCalls("CompleteJob", 0, grpc::StatusCode::OK);
  ASSERT_TRUE(own.WaitForJob(soon_key, JobState::kCompleted, 30s));
  // The wait leaves the counts only after the gateway's answer, which may be later than the moment
  // the gateway shows the job as completed.
  ASSERT_TRUE(testing::PollUntil([&] { return due() == std::vector<double>{0, 1, 1, 1}; }));
  EXPECT_EQ(keys(waits("?process_instance=20")), std::vector<std::string>{});

  marrick_.Signal(SIGTERM);
  EXPECT_EQ(marrick_.Wait(), 0);
}

TEST_F(MarrickAdminTest, AnAddressThatCannotBeServedStopsStartUp) {
  // The Redis server's port is taken.
  const std::string taken = backends_->redis->address();
  struct Case {
    std::string address;
    std::vector<std::string> env;
    std::string error;
  };
  // The log puts the message in quotes, so quotes inside it appear with a backslash and the
  // expected texts carry one. 70000 is refused as an address because ports end at 65535.
  const Case cases[] = {
      {"nonsense", {}, "admin listener: address \\\"nonsense\\\" is not host:port"},
      {"127.0.0.1:70000", {}, "admin listener: address \\\"127.0.0.1:70000\\\" is not host:port"},
      {taken, {}, "admin listener: cannot listen on " + taken + ": Address already in use"},
      // The environment overrides the file, as for every other key.
      {"127.0.0.1:0",
       {"ADMIN.ADDRESS=elsewhere"},
       "admin listener: address \\\"elsewhere\\\" is not host:port"},
  };
  for (const auto& c : cases) {
    // Every case runs a process of its own, with its own file; the fixture's marrick_ is not
    // started in this test.
    Marrick marrick;
    marrick.Write("app.yaml", "Log: {Level: 4}\nAdmin: {Address: '" + c.address + "'}\n" +
                                  backends_->Yaml("admin-bad"));
    // Run returns 0 for a refused address too, so the error line in the log is what tells this end
    // from a normal stop.
    EXPECT_EQ(marrick.Run({"-c", "./app.yaml"}, c.env), 0) << c.address;
    EXPECT_THAT(marrick.Stderr(), HasSubstr("level=error msg=\"" + c.error + "\"")) << c.address;
    // Nothing else started.
    EXPECT_THAT(marrick.Stderr(), Not(HasSubstr("管理接口监听地址"))) << c.address;
  }
}

}  // namespace
}  // namespace marrick::shell
