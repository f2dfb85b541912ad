// The control port of the gateway test server, which the demo and the benchmarks drive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "activate_now.h"
#include "control_server.h"
#include "gateway_server.h"
#include "json/json.h"
#include "redis/child_process.h"
#include "redis/poll_until.h"
#include "zeebe/grpc_client.h"

namespace marrick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using zeebe::ActivateNow;
using zeebe::NowMs;

// Runs a test gateway and checks it from two sides: faults and jobs are set over HTTP on the
// control port, and their effects are seen by a gRPC client of the same gateway, or the other way
// round. The gateway has to be started before its ControlServer, and the HTTP client takes its
// port from the started server. Tests that need no HTTP set delays and limits on the gateway
// object directly. The last test runs the server as a separate program, so it learns both
// addresses from the program's output and ends it with a signal.
zeebe::Deadline In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

// Uses EXPECT because the ASSERT macros of gtest return without a value and so do not compile in a
// function that has a result.
std::shared_ptr<zeebe::Client> PlainClient(const std::string& address) {
  auto client = zeebe::NewGrpcClient({.gateway_address = address, .use_plaintext = true});
  EXPECT_TRUE(client) << client.error().text();
  return *client;
}

TEST(GatewayControlTest, CreatesJobsAndReportsTheirOutcome) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  std::vector<std::string> events;
  // The check on events further down does not poll, so it relies on the listener having run by the
  // time CompleteJob and FailJob return.
  gateway.jobs().SetOutcomeListener(
      [&](const StoredJob& job) { events.push_back(OutcomeLine(job)); });
  ControlServer control(gateway);
  ASSERT_TRUE(control.Start());
  httplib::Client http("127.0.0.1", control.port());

  auto created = http.Post("/jobs",
                           R"([{"type":"delay","key":7,"variables":{"a":1},"retries":1,
                               "customHeaders":{"config":"{}"},"tenantId":"t1"},
                              {"type":"delay","count":2}])",
                           "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  auto keys = json::Parse(created->body);
  ASSERT_TRUE(keys);
  // The first entry makes one job and the second, with a count of 2, makes two: three keys in all.
  ASSERT_EQ(keys->Find("keys")->AsArray().size(), 3u);
  // Index 1 is the first job of the second entry, as keys come in the order of the request. The
  // job at index 2 is left untouched and is the one that /stats later counts as activatable.
  int64_t other = keys->Find("keys")->AsArray()[1].AsInt();

  // In order: a key that is already taken, a missing type, an unknown member, and a body that does
  // not parse. None may leave a job behind, or the totals in /stats at the end would exceed three.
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
  // Neither job was activated first; the store takes the outcome anyway, which is why /stats ends
  // with 0 activations.
  ASSERT_TRUE((*client)->CompleteJob(other, R"({"b":2})", zeebe::kNoDeadline));
  // Zero retries put the job in the failed state that the query below filters on. The %d has to
  // come back unchanged, which it would not if the message were ever used as a format string.
  ASSERT_TRUE((*client)->FailJob(7, 0, "boom %d", zeebe::kNoDeadline));
  // ElementsAre also checks the order, completion before failure. The first line goes through fmt,
  // so its doubled braces stand for single ones and the lone {} takes the key; the second is
  // compared as written.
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
  // Variables come back as a JSON object, not as a string holding JSON, while the header's config
  // below stays the string "{}".
  EXPECT_EQ(*job.Find("variables"), json::Value(json::Object{{"a", 1}}));
  EXPECT_EQ(job.Find("customHeaders")->Find("config")->AsString(), "{}");
  // Find gives a pointer, so the member's presence is asserted before the next line dereferences
  // it.
  ASSERT_NE(job.Find("tenantId"), nullptr);
  EXPECT_EQ(job.Find("tenantId")->AsString(), "t1");

  auto one = http.Get(fmt::format("/jobs/{}", other));
  ASSERT_TRUE(one);
  // The variables sent with the completion are kept apart from those the job was created with.
  EXPECT_EQ(json::Parse(one->body)->Find("completedVariables")->Find("b")->AsInt(), 2);
  EXPECT_EQ(http.Get("/jobs/12345")->status, 404);

  auto stats = http.Get("/stats");
  ASSERT_TRUE(stats);
  // The whole body is compared, so member order and the final newline count too. The three created
  // jobs are split into one activatable, one completed and one failed.
  EXPECT_EQ(stats->body,
            R"({"activatable":1,"activated":0,"activations":0,"completed":1,"failed":1,)"
            R"("variableBytesSent":0})"
            "\n");
}

TEST(GatewayControlTest, InjectsStatusCodesAndDelaysOverTheControlPort) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  ControlServer control(gateway);
  ASSERT_TRUE(control.Start());
  httplib::Client http("127.0.0.1", control.port());
  auto client = PlainClient(gateway.address());
  int64_t key = gateway.CreateJob({.type = "delay"});

  // Invalid faults are refused whole: the valid part before the bad one is not applied.
  for (const std::string body : {
           R"({"fail":[{"method":"CompleteJob","code":"UNAVAILABLE","count":1},
                       {"method":"Complete","code":"UNAVAILABLE","count":1}]})",
           R"({"fail":{"method":"FailJob","code":"NOPE","count":1}})",
           R"({"fail":{"method":"FailJob","code":"OK","count":1}})",
           R"({"fail":{"method":"FailJob","count":1}})",
           R"({"fail":{"method":"FailJob","code":14,"count":-1}})",
           R"({"callDelayMs":-5})",
           R"({"updateJobTimeout":0})",
           R"({"delay":5})",
           "[]",
       }) {
    // The bodies fail for, in order: an unknown method, an unknown code, OK as a failure, no code,
    // a negative count, a negative delay, a number in place of a boolean, an unknown member, and
    // an array in place of an object.
    auto refused = http.Post("/faults", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << body;
  }
  EXPECT_EQ(gateway.FailuresLeft("CompleteJob"), 0);

  // A code may be given by name or by number; 8 is RESOURCE_EXHAUSTED in gRPC. The first fault has
  // no message, so its calls answer with the default text "injected fault".
  auto set = http.Post("/faults",
                       R"({"fail":[{"method":"CompleteJob","code":"UNAVAILABLE","count":2},
                                   {"method":"Topology","code":8,"count":1,"message":"busy"}]})",
                       "application/json");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  for (int i = 0; i < 2; ++i) {
    Status refused = client->CompleteJob(key, "{}", In(5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "rpc error: code = Unavailable desc = injected fault");
  }
  auto busy = client->GetTopology(In(5s));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "rpc error: code = ResourceExhausted desc = busy");
  ASSERT_TRUE(client->CompleteJob(key, "{}", In(5s)));  // the faults are used up
  ASSERT_TRUE(client->GetTopology(In(5s)));
  // The two refused calls left the job open, so the third could still complete it.
  EXPECT_EQ(gateway.jobs().Get(key)->state, JobState::kCompleted);

  auto faults = http.Get("/faults");
  ASSERT_TRUE(faults);
  // Refused calls are counted as well: CompleteJob has 2 refused and 1 accepted, Topology 1 and 1.
  // A method whose faults are used up drops out of failuresLeft.
  EXPECT_EQ(faults->body,
            R"({"callDelayMs":0,"calls":{"ActivateJobs":0,"CompleteJob":3,"FailJob":0,)"
            R"("Topology":2,"UpdateJobTimeout":0},"failuresLeft":{},"updateJobTimeout":true})"
            "\n");

  // A delay makes calls miss a short deadline; 0 ends it. A fault with count 0 is cleared.
  ASSERT_EQ(http.Post("/faults",
                      R"({"callDelayMs":400,"fail":{"method":"FailJob","code":"INTERNAL",
                                                    "count":3}})",
                      "application/json")
                ->status,
            200);
  EXPECT_EQ(gateway.FailuresLeft("FailJob"), 3);
  // The 50 ms deadline passes well inside the 400 ms delay. The pending FailJob faults do not
  // touch this method.
  auto late = client->GetTopology(In(50ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded)) << late.error().text();
  ASSERT_EQ(http.Post("/faults", R"({"callDelayMs":0,"fail":{"method":"FailJob","count":0}})",
                      "application/json")
                ->status,
            200);
  EXPECT_EQ(gateway.FailuresLeft("FailJob"), 0);
  EXPECT_EQ(gateway.CallDelay(), 0ms);
  EXPECT_TRUE(client->GetTopology(In(5s)));

  // An older gateway, and back.
  ASSERT_EQ(gateway.jobs().Get(key)->state, JobState::kCompleted);
  // Both turns fail, and the kind of error tells them apart: switched off, the method is
  // unimplemented; switched on, the call gets as far as the job, which is already completed and so
  // is not found.
  for (bool offered : {false, true}) {
    auto set = http.Post("/faults", fmt::format(R"({{"updateJobTimeout":{}}})", offered),
                         "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(json::Parse(set->body)->Find("updateJobTimeout")->AsBool(), offered);
    Status moved = client->UpdateJobTimeout(key, 1s, In(5s));
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().Is(offered ? ErrorKind::kNotFound : ErrorKind::kUnimplemented))
        << moved.error().text();
  }
}

// The job time-out option shortens every activation, whatever the request asks (a minute
// here); the activations and the bytes of variables they carried are counted.
TEST(GatewayControlTest, JobTimeoutOptionShortensActivations) {
  // An option of 0 means no override, so the minute that the request asks for stands.
  struct Case {
    std::chrono::milliseconds option;
    std::chrono::milliseconds lasts;
  };
  for (Case c : {Case{0ms, 1min}, Case{200ms, 200ms}}) {
    SCOPED_TRACE(c.option.count());
    TestGateway gateway({.job_timeout = c.option});
    ASSERT_TRUE(gateway.Start());
    auto client = PlainClient(gateway.address());
    const int64_t key = gateway.CreateJob({.type = "delay", .variables = R"({"a":1})"});
    // The gateway sets the deadline somewhere between the two clock readings, so it must lie
    // between both readings plus the duration. With 200 ms and readings of 1000 and 1005, it is
    // from 1200 to 1205.
    const int64_t before = NowMs();
    auto jobs = ActivateNow(*client, "delay");
    const int64_t after = NowMs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GE(jobs[0].Deadline, before + c.lasts.count());
    EXPECT_LE(jobs[0].Deadline, after + c.lasts.count());
    EXPECT_EQ(gateway.jobs().Get(key)->deadline_ms, jobs[0].Deadline);
    // The rest needs the activation to lapse, which would take a minute without the option.
    if (c.option == 0ms) continue;

    // Nobody completes or fails the job, so it becomes activatable again through its time-out, and
    // the next call activates it a second time.
    ASSERT_TRUE(gateway.WaitForJob(key, JobState::kActivatable));
    ASSERT_EQ(ActivateNow(*client, "delay").size(), 1u);
    ControlServer control(gateway);
    ASSERT_TRUE(control.Start());
    httplib::Client http("127.0.0.1", control.port());
    auto job = json::Parse(http.Get(fmt::format("/jobs/{}", key))->body);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Find("activations")->AsInt(), 2);
    // The variables {"a":1} are 7 bytes long and were sent with both activations: 2 * 7 = 14. The
    // gateway has just this one job, so /stats shows the same totals.
    EXPECT_EQ(job->Find("variableBytesSent")->AsInt(), 14);
    EXPECT_EQ(job->Find("deadline")->AsInt(), gateway.jobs().Get(key)->deadline_ms);
    auto stats = json::Parse(http.Get("/stats")->body);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->Find("activations")->AsInt(), 2);
    EXPECT_EQ(stats->Find("variableBytesSent")->AsInt(), 14);
  }
}

TEST(GatewayControlTest, StopEndsCallsThatAStalledGatewayHolds) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  gateway.SetCallDelay(std::chrono::hours(1));
  auto client = PlainClient(gateway.address());
  constexpr int kCalls = 8;
  std::vector<std::thread> callers;
  std::atomic<int> ended{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      (void)client->FailJob(1, 0, "x", In(60s));
      ++ended;
    });
  }
  // Stop must find all eight calls already held by the gateway; one that arrived later would be
  // refused without testing anything.
  ASSERT_TRUE(gateway.WaitUntil([&] { return gateway.Calls("FailJob") == kCalls; }));
  EXPECT_EQ(ended, 0);
  auto started = std::chrono::steady_clock::now();
  gateway.Stop();
  for (auto& caller : callers) caller.join();
  // A bound that only a call held to its hour would break.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ended, kCalls);
}

// The engine's back-pressure: past the limit, a job command is refused at once with
// RESOURCE_EXHAUSTED and never reaches the job store; a call that ends frees its slot.
TEST(GatewayControlTest, LimitsTheJobCommandsInFlight) {
  TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  auto client = PlainClient(gateway.address());
  // Connected before the clock starts: a refusal's time below is the call's alone.
  ASSERT_TRUE(client->CompleteJob(gateway.CreateJob({.type = "delay"}), "{}", In(10s)));
  // Set after the warm-up call, so that one is not delayed. The delay keeps accepted calls in
  // flight long enough for the five sent below to overlap.
  gateway.SetCallDelay(400ms);
  gateway.LimitCallsInFlight("FailJob", 2);
  std::vector<int64_t> keys;
  // Jobs start with 3 retries and the command sets 2, so the stored number later shows whether a
  // command reached the store.
  for (int i = 0; i < 5; ++i) keys.push_back(gateway.CreateJob({.type = "delay", .retries = 3}));
  std::mutex mu;
  std::map<int64_t, Status> answers;                            // guarded by mu
  std::map<int64_t, std::chrono::steady_clock::duration> took;  // guarded by mu
  const auto sent = std::chrono::steady_clock::now();
  for (int64_t key : keys) {
    // The callback copies key, which ends with its loop turn, and refers to the maps and the
    // mutex, which is why the test waits for all five answers before going on.
    client->SendAsync(zeebe::FailCommand{.key = key, .retries = 2, .message = "m"}, In(10s),
                      [&, key](Status status) {
                        std::lock_guard lock(mu);
                        answers.emplace(key, std::move(status));
                        took.emplace(key, std::chrono::steady_clock::now() - sent);
                      });
  }
  ASSERT_TRUE(gateway.WaitUntil([&] {
    std::lock_guard lock(mu);
    return answers.size() == keys.size();
  }));
  int accepted = 0;
  for (int64_t key : keys) {
    std::lock_guard lock(mu);
    const Status& answer = answers.at(key);
    if (answer) {
      ++accepted;
      EXPECT_EQ(gateway.jobs().Get(key)->retries, 2);
      EXPECT_GE(took.at(key), 400ms);
      continue;
    }
    EXPECT_TRUE(answer.error().Is(ErrorKind::kResourceExhausted)) << answer.error().text();
    EXPECT_EQ(gateway.jobs().Get(key)->retries, 3);
    EXPECT_LT(took.at(key), 400ms) << "a refusal waits out no call delay";
  }
  // How many calls get through is fixed, but not which. The refused ones still count as calls: 2
  // accepted and 3 refused make the 5 below.
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(gateway.RefusedForLimit("FailJob"), 3u);
  EXPECT_EQ(gateway.Calls("FailJob"), 5u);

  // The slots are free again; other methods were never limited, and 0 lifts the limit.
  gateway.SetCallDelay(0ms);
  // Whichever way this job was answered above, it still has 2 or 3 retries left, so it can be
  // failed again.
  EXPECT_TRUE(client->FailJob(keys[2], 1, "again", In(5s)));
  gateway.LimitCallsInFlight("FailJob", 0);
  gateway.SetCallDelay(200ms);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 3; i < 5; ++i) {
    // Copies the key into the thread's lambda, since i moves on while the thread runs.
    callers.emplace_back(
        [&, key = keys[i]] { ok += client->FailJob(key, 1, "again", In(5s)) ? 1 : 0; });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok, 2);
  // This was 3 before, so refusals counted under the earlier limit do not carry over once it is
  // lifted.
  EXPECT_EQ(gateway.RefusedForLimit("FailJob"), 0u);
  gateway.SetCallDelay(0ms);
}

// The program reads its faults from the command line.
TEST(GatewayControlTest, ProgramTakesFaultsAsOptions) {
  const std::string out = ::testing::TempDir() + "/gateway_test_server_faults.out";
  std::remove(out.c_str());
  // Run waits for the program to end; a bad option must make it exit with 1 and name the option in
  // its output.
  auto bad = marrick::testing::Run({GATEWAY_TEST_SERVER_BIN, "--fail", "FailJob:NOPE:1"}, out, 10s);
  ASSERT_TRUE(bad) << bad.error().text();
  EXPECT_EQ(*bad, 1);
  EXPECT_THAT(Tail(out), HasSubstr("--fail FailJob:NOPE:1: unknown status code"));

  // Output left from the run above would otherwise be read as the new program's first line.
  std::remove(out.c_str());
  auto pid = Spawn(
      {GATEWAY_TEST_SERVER_BIN, "--call-delay-ms", "300", "--fail", "Topology:UNAVAILABLE:1",
       "--fail", "CompleteJob:NOT_FOUND:2", "--no-update-job-timeout", "--job-timeout-ms", "250"},
      out);
  ASSERT_TRUE(pid) << pid.error().text();
  std::optional<json::Value> listening;
  // The program's first line is JSON with both addresses. The file may still be missing, empty or
  // cut off mid-line; then reading or parsing fails and the poll tries again. Moving the value out
  // leaves parsed engaged, so has_value still reports success.
  ASSERT_TRUE(PollUntil([&] {
    std::ifstream in(out);
    std::string line;
    if (!std::getline(in, line)) return false;
    auto parsed = json::Parse(line);
    if (parsed) listening = std::move(*parsed);
    return parsed.has_value();
  })) << Tail(out);
  auto client = PlainClient(listening->Find("gateway")->AsString());
  httplib::Client http(listening->Find("control")->AsString());

  auto faults = http.Get("/faults");
  ASSERT_TRUE(faults);
  EXPECT_EQ(faults->body,
            R"({"callDelayMs":300,"calls":{"ActivateJobs":0,"CompleteJob":0,"FailJob":0,)"
            R"("Topology":0,"UpdateJobTimeout":0},"failuresLeft":{"CompleteJob":2,"Topology":1},)"
            R"("updateJobTimeout":false})"
            "\n");
  // Uses up the single Topology fault, so that the failure after it comes from the 300 ms delay
  // and not from the fault.
  auto refused = client->GetTopology(In(5s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable)) << refused.error().text();
  EXPECT_FALSE(client->GetTopology(In(100ms)));  // the delay outlasts the deadline
  EXPECT_TRUE(client->GetTopology(In(5s)));

  ASSERT_EQ(http.Post("/jobs", R"({"type":"delay"})", "application/json")->status, 200);
  // Read before the activation, to give the lower bound of the deadline; the upper bound reads the
  // clock again afterwards.
  const int64_t before = NowMs();
  auto jobs = ActivateNow(*client, "delay");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_LE(jobs[0].Deadline, NowMs() + 250);  // not the minute asked for
  EXPECT_GE(jobs[0].Deadline, before + 250);
  // The answer does not depend on whether the 250 ms activation has lapsed by now, as the method
  // itself is switched off.
  Status moved = client->UpdateJobTimeout(jobs[0].Key, 1s, In(5s));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(ErrorKind::kUnimplemented)) << moved.error().text();

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  auto exited = WaitExit(*pid, 10s);
  ASSERT_TRUE(exited);
  // SIGTERM by default kills a process without an exit code, so a 0 here means that the program
  // caught it and shut down in order.
  EXPECT_EQ(*exited, 0);
}

}  // namespace
}  // namespace marrick::testing
