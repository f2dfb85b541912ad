// The gRPC client against the gateway test server on loopback.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "activate_now.h"
#include "gateway_server.h"
#include "logging/logger.h"
#include "map_env.h"
#include "metrics/metrics.h"
#include "metrics/series.h"
#include "zeebe/fail_batch.h"
#include "zeebe/grpc_client.h"
#include "zeebe/new_zeebe.h"
#include "zeebe/rpc_error.h"

namespace marrick::zeebe {
namespace {

using marrick::testing::JobState;
using marrick::testing::TestGateway;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<Client> PlainClient(const std::string& address) {
  auto client = NewGrpcClient({.gateway_address = address, .use_plaintext = true});
  EXPECT_TRUE(client) << client.error().text();
  return *client;
}

Deadline In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    client_ = PlainClient(gateway_.address());
  }
  TestGateway gateway_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, CompleteAndFailSendTheirFields) {
  int64_t done = gateway_.CreateJob({.type = "delay"});
  ASSERT_TRUE(client_->CompleteJob(done, R"({"a":1})", kNoDeadline));
  auto completes = gateway_.Requests("CompleteJob");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].complete.jobkey(), done);
  EXPECT_EQ(completes[0].complete.variables(), R"({"a":1})");
  EXPECT_EQ(gateway_.jobs().Get(done)->state, JobState::kCompleted);

  // FailJob sends one retry fewer and the message exactly as given.
  int64_t last_try = gateway_.CreateJob({.type = "delay", .retries = 1});
  int64_t retried = gateway_.CreateJob({.type = "delay", .retries = 3});
  const std::string message = "bad %d {} 100% 处理结果错误";
  ASSERT_TRUE(
      FailJob(In(std::chrono::seconds(5)), *client_, Job{.Key = last_try, .Retries = 1}, message));
  ASSERT_TRUE(FailJob(kNoDeadline, *client_, Job{.Key = retried, .Retries = 3}, message));
  auto fails = gateway_.Requests("FailJob");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0].fail.jobkey(), last_try);
  EXPECT_EQ(fails[0].fail.retries(), 0);
  EXPECT_EQ(fails[0].fail.errormessage(), message);
  EXPECT_EQ(fails[1].fail.retries(), 2);
  EXPECT_EQ(gateway_.jobs().Get(last_try)->state, JobState::kFailed);
  EXPECT_EQ(gateway_.jobs().Get(retried)->state, JobState::kActivatable);

  // Finished and unknown jobs are not found.
  Status again = client_->CompleteJob(done, "{}", kNoDeadline);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), StartsWith("rpc error: code = NotFound desc = "));
  EXPECT_TRUE(again.error().Is(ErrorKind::kNotFound));
  Status failed = FailJob(kNoDeadline, *client_, Job{.Key = 42, .Retries = 3}, "x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("fail job 42: rpc error: code = NotFound desc = "));

  auto topology = client_->GetTopology(In(std::chrono::seconds(5)));
  ASSERT_TRUE(topology) << topology.error().text();
  EXPECT_EQ(topology->ClusterSize, 1);
  EXPECT_EQ(topology->GatewayVersion, "test");
}

TEST_F(ClientTest, FailedCallsCarryTheirKind) {
  gateway_.SetCallDelay(std::chrono::milliseconds(500));
  Status late = client_->CompleteJob(1, "{}", In(std::chrono::milliseconds(50)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));
  gateway_.SetCallDelay(std::chrono::milliseconds(0));

  auto down = PlainClient(fmt::format("127.0.0.1:{}", marrick::testing::PickFreePort()));
  Status unreachable = down->CompleteJob(1, "{}", In(std::chrono::seconds(5)));
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text(), StartsWith("rpc error: code = Unavailable desc = "));
  EXPECT_TRUE(unreachable.error().Is(ErrorKind::kUnavailable));

  ASSERT_TRUE(client_->Close());
  Status closed = client_->FailJob(1, 0, "x", kNoDeadline);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(client_->Close());
}

// More commands than the client keeps in flight at once, so that finished calls make room
// for the rest; some of them meet unknown jobs and injected gateway faults.
TEST_F(ClientTest, FailJobsReportsEachCommandsOwnOutcome) {
  constexpr int kJobs = 1500;
  std::vector<JobClient::FailCommand> commands;
  for (int i = 0; i < kJobs; ++i) {
    int64_t key = gateway_.CreateJob({.type = "delay", .retries = 3});
    commands.push_back({.key = key, .retries = i % 3, .message = fmt::format("back {}", i)});
  }
  const std::vector<size_t> unknown = {0, 700, kJobs - 1};
  for (size_t i : unknown) commands[i].key = 42 + static_cast<int64_t>(i);
  gateway_.FailNextCalls("FailJob", 5, grpc::StatusCode::UNAVAILABLE);

  std::vector<Status> results = client_->FailJobs(commands, In(std::chrono::seconds(30)));
  ASSERT_EQ(results.size(), commands.size());
  int unavailable = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    auto job = gateway_.jobs().Get(commands[i].key);
    if (!results[i] &&
        results[i].error().text() == "rpc error: code = Unavailable desc = injected fault") {
      // An injected fault reads like a single call's error, and the job is untouched.
      EXPECT_TRUE(IsTransient(results[i].error()));
      if (job) {
        EXPECT_EQ(job->retries, 3);
      }
      ++unavailable;
      continue;
    }
    if (std::find(unknown.begin(), unknown.end(), i) != unknown.end()) {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_TRUE(results[i].error().Is(ErrorKind::kNotFound)) << results[i].error().text();
      continue;
    }
    ASSERT_TRUE(job);
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
    EXPECT_EQ(job->retries, commands[i].retries) << i;
    EXPECT_EQ(job->error_message, commands[i].message) << i;
    EXPECT_EQ(job->state, commands[i].retries == 0 ? JobState::kFailed : JobState::kActivatable);
  }
  EXPECT_EQ(unavailable, 5);
  EXPECT_GE(gateway_.Calls("FailJob"), static_cast<size_t>(kJobs));
  EXPECT_TRUE(client_->FailJobs({}, In(std::chrono::seconds(1))).empty());
}

// The batch's own window is made small here: a thousand calls held by a stalled gateway in
// this process cost a sanitizer most of a minute to tear down, and starve the process enough
// to time out its transport.
TEST_F(ClientTest, FailJobsEndsAtItsDeadlineOnAStalledGateway) {
  std::vector<FailConnection> connections(2);
  for (FailConnection& connection : connections) {
    connection.channel =
        grpc::CreateChannel(gateway_.address(), grpc::InsecureChannelCredentials());
    connection.stub = std::make_shared<gateway_protocol::Gateway::Stub>(connection.channel);
  }
  constexpr size_t kInFlight = 2 * 4;
  std::vector<int64_t> keys;
  for (int64_t key = 1; key <= 100; ++key) keys.push_back(key);
  gateway_.SetCallDelay(std::chrono::hours(1));
  auto started = std::chrono::steady_clock::now();
  std::vector<Status> results = SendFailBatch(
      connections, FailBatchCommands(keys, FailCommand{.retries = 2}),
      In(std::chrono::milliseconds(1500)), "",
      [](const grpc::Status& status) { return RpcError(status); },
      FailBatchPolicy{.in_flight = kInFlight / 2});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  // Every call given up by the deadline itself: a stop's budget holds the batch. Cancelling
  // the calls in flight takes a moment past it on a loaded machine; the stop keeps 1.5 s of
  // its budget after the hand-back's.
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 1000));
  ASSERT_EQ(results.size(), keys.size());
  for (const Status& result : results) {
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().Is(ErrorKind::kDeadlineExceeded)) << result.error().text();
    ASSERT_EQ(result.error().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  }
  // Only the first commands went out, about as many as are kept in flight over all the
  // connections; the rest were never sent. (gRPC may send a call again on its own when the
  // first try never reached the gateway's code, so the gateway may count a few calls twice;
  // on a loaded machine a few calls end before the deadline and free their place.)
  static_assert(2 * kInFlight < 100);
  std::set<int64_t> sent;
  for (const auto& request : gateway_.Requests("FailJob")) sent.insert(request.fail.jobkey());
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(sent.size(), 2 * kInFlight);
  EXPECT_LE(*sent.rbegin(), static_cast<int64_t>(2 * kInFlight));
  gateway_.SetCallDelay(std::chrono::milliseconds(0));
  connections.clear();  // closed while the gateway still serves

  // The one-by-one default sends nothing once the deadline has passed either. (Its keys are
  // new ones: calls of the stalled batch above may still reach the gateway now.)
  std::vector<JobClient::FailCommand> late;
  for (int64_t key = 100001; key <= 100010; ++key) late.push_back({.key = key, .retries = 2});
  for (const Status& result :
       client_->JobClient::FailJobs(late, In(std::chrono::milliseconds(-1)))) {
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().Is(ErrorKind::kDeadlineExceeded));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& request : gateway_.Requests("FailJob")) ASSERT_LE(request.fail.jobkey(), 100);

  // A closed client sends nothing.
  ASSERT_TRUE(client_->Close());
  for (const Status& result : client_->FailJobs(late, In(std::chrono::seconds(1)))) {
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().Is(ErrorKind::kCanceled));
  }
}

// The engine's back-pressure on a batch: a command refused with RESOURCE_EXHAUSTED is sent
// again after a short back-off, whether the gateway refuses a burst of calls or every call
// past a limit in flight; each job is failed once, with its own fields.
TEST_F(ClientTest, FailJobsSendsCommandsRefusedForBackPressureAgain) {
  struct Case {
    const char* name;
    int refusals;  // injected RESOURCE_EXHAUSTED answers, the first calls'
    size_t limit;  // calls in flight the gateway takes; 0: any number
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {{"a burst of refusals", 700, 0, std::chrono::milliseconds(0)},
                        {"a limit of calls in flight", 0, 40, std::chrono::milliseconds(10)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JobClient::FailCommand> commands;
    for (int i = 0; i < 2000; ++i) {
      commands.push_back({.key = gateway_.CreateJob({.type = "delay", .retries = 3}),
                          .retries = 1 + i % 2,
                          .message = fmt::format("back {}", i)});
    }
    const size_t calls_before = gateway_.Calls("FailJob");
    if (c.refusals > 0) {
      gateway_.FailNextCalls("FailJob", c.refusals, grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    gateway_.LimitCallsInFlight("FailJob", c.limit);
    gateway_.SetCallDelay(c.delay);
    std::vector<Status> results = client_->FailJobs(commands, In(std::chrono::seconds(30)));
    gateway_.SetCallDelay(std::chrono::milliseconds(0));
    gateway_.LimitCallsInFlight("FailJob", 0);
    ASSERT_EQ(results.size(), commands.size());
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
      auto job = gateway_.jobs().Get(commands[i].key);
      EXPECT_EQ(job->retries, commands[i].retries) << i;
      EXPECT_EQ(job->error_message, commands[i].message) << i;
    }
    EXPECT_EQ(gateway_.FailuresLeft("FailJob"), 0);
    // Refused calls were made and sent again.
    EXPECT_GT(gateway_.Calls("FailJob") - calls_before, commands.size());
  }
}

// A refusal stays the command's outcome when its next attempt could not start before the
// batch's deadline; the batch still ends by it.
TEST_F(ClientTest, FailJobsEndsWithTheRefusalWhenNoAttemptFitsBeforeTheDeadline) {
  std::vector<int64_t> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(gateway_.CreateJob({.type = "delay", .retries = 3}));
  gateway_.FailNextCalls("FailJob", 100000, grpc::StatusCode::RESOURCE_EXHAUSTED);
  const auto started = std::chrono::steady_clock::now();
  std::vector<Status> results = client_->FailJobs(keys, FailCommand{.retries = 2, .message = "m"},
                                                  {}, In(std::chrono::milliseconds(700)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700 + 200));
  gateway_.FailNextCalls("FailJob", 0, grpc::StatusCode::OK);
  ASSERT_EQ(results.size(), keys.size());
  for (const Status& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrorKind::kResourceExhausted)) << result.error().text();
  }
  // Sent again while the back-off fitted: more than one call per command.
  EXPECT_GT(gateway_.Calls("FailJob"), 2 * keys.size());
  for (int64_t key : keys) EXPECT_EQ(gateway_.jobs().Get(key)->retries, 3);
}

// A pause for back-pressure that outlasts the deadline ends the batch at once: it never
// waits the pause out past its deadline.
TEST_F(ClientTest, FailBatchEndsByItsDeadlineWhateverThePause) {
  FailConnection connection;
  connection.channel = grpc::CreateChannel(gateway_.address(), grpc::InsecureChannelCredentials());
  connection.stub = std::make_shared<gateway_protocol::Gateway::Stub>(connection.channel);
  std::vector<int64_t> keys;
  for (int i = 0; i < 50; ++i) keys.push_back(gateway_.CreateJob({.type = "delay", .retries = 3}));
  gateway_.FailNextCalls("FailJob", 10, grpc::StatusCode::RESOURCE_EXHAUSTED);
  const FailCommand command{.retries = 2, .message = "m"};
  const auto started = std::chrono::steady_clock::now();
  std::vector<Status> results = SendFailBatch(
      std::span<const FailConnection>(&connection, 1), FailBatchCommands(keys, command),
      In(std::chrono::milliseconds(500)), "",
      [](const grpc::Status& status) { return RpcError(status); },
      FailBatchPolicy{.in_flight = 8,
                      .first_backoff = std::chrono::seconds(3),
                      .max_backoff = std::chrono::seconds(3)});
  // Far below the 3 s pause that waiting it out would cost.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500 + 1000));
  gateway_.FailNextCalls("FailJob", 0, grpc::StatusCode::OK);
  ASSERT_EQ(results.size(), keys.size());
  for (const Status& result : results) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrorKind::kResourceExhausted) ||
                result.error().Is(ErrorKind::kDeadlineExceeded))
        << result.error().text();
  }
}

// The batch goes out over several connections of its own, and in the order given: when the
// deadline cuts it, the commands accepted are the first ones.
TEST_F(ClientTest, FailJobsUsesEveryConnectionAndKeepsTheOrderGiven) {
  constexpr size_t kInFlight = kFailJobsConnections * kFailJobsInFlight;
  std::vector<int64_t> keys;
  for (size_t i = 0; i < 3 * kInFlight; ++i) {
    keys.push_back(gateway_.CreateJob({.type = "delay", .retries = 3}));
  }
  const FailCommand command{.retries = 2, .message = "m"};
  gateway_.SetCallDelay(std::chrono::milliseconds(300));
  std::vector<Status> results = client_->FailJobs(keys, command, {}, In(std::chrono::seconds(20)));
  for (const Status& result : results) ASSERT_TRUE(result) << result.error().text();
  std::set<std::string> peers;
  for (const auto& request : gateway_.Requests("FailJob")) peers.insert(request.peer);
  EXPECT_EQ(peers.size(), kFailJobsConnections);

  // Cut by the deadline: a command answered OK was applied, and the commands start in the
  // order given: with 600 ms per command, no third window can start before the deadline
  // (900 ms), however slow the machine, so the last third was never sent. Which commands of
  // the first two windows land depends on the machine's speed: an answer may come after the
  // deadline, a command sent in time may be applied after it, and under a sanitizer none may
  // land at all.
  std::vector<int64_t> more;
  for (size_t i = 0; i < 3 * kInFlight; ++i) {
    more.push_back(gateway_.CreateJob({.type = "delay", .retries = 3}));
  }
  gateway_.SetCallDelay(std::chrono::milliseconds(600));
  results = client_->FailJobs(more, command, {}, In(std::chrono::milliseconds(900)));
  gateway_.SetCallDelay(std::chrono::milliseconds(0));
  for (size_t i = 0; i < more.size(); ++i) {
    const bool failed = gateway_.jobs().Get(more[i])->retries == 2;
    if (results[i]) EXPECT_TRUE(failed) << i;
    if (i >= 2 * kInFlight) {
      EXPECT_FALSE(failed) << "command " << i << " sent before the ones ahead of it";
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(results[i].error().Is(ErrorKind::kDeadlineExceeded)) << i;
    }
  }
}

// The gateway's job time-out is shortened, so that the job whose time-out is not moved comes
// back within a second: at that moment the moved one must still be held.
TEST(UpdateJobTimeoutTest, MovedJobIsHandedOutAgainOnlyAtItsNewTimeOut) {
  metrics::Enable();
  TestGateway gateway({.job_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(gateway.Start());
  auto client = PlainClient(gateway.address());
  const int64_t moved = gateway.CreateJob({.type = "delay"});
  const int64_t kept = gateway.CreateJob({.type = "delay"});
  ASSERT_EQ(ActivateNow(*client, "delay").size(), 2u);

  const int64_t before = NowMs();
  ASSERT_TRUE(
      client->UpdateJobTimeout(moved, std::chrono::seconds(3), In(std::chrono::seconds(5))));
  const int64_t after = NowMs();
  const int64_t deadline = gateway.jobs().Get(moved)->deadline_ms;
  EXPECT_GE(deadline, before + 3000);
  EXPECT_LE(deadline, after + 3000);
  const auto requests = gateway.Requests("UpdateJobTimeout");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].update_timeout.jobkey(), moved);
  EXPECT_EQ(requests[0].update_timeout.timeout(), 3000);

  ASSERT_TRUE(gateway.WaitForJob(kept, JobState::kActivatable));
  EXPECT_EQ(gateway.jobs().Get(moved)->state, JobState::kActivated);
  auto back = gateway.WaitForJob(moved, JobState::kActivatable);
  ASSERT_TRUE(back);
  EXPECT_GE(NowMs(), deadline);
  EXPECT_EQ(back->activations, 1);

  auto samples = marrick::testing::ParseExposition(metrics::Scrape());
  ASSERT_TRUE(samples) << samples.error().text();
  EXPECT_EQ(marrick::testing::Value(
                *samples, R"(marrick_gateway_calls_total{code="OK",method="UpdateJobTimeout"})"),
            1);
}

TEST_F(ClientTest, UpdateJobTimeoutErrorsTellAMissingJobFromAnOlderGateway) {
  const int64_t activatable = gateway_.CreateJob({.type = "other"});
  const int64_t done = gateway_.CreateJob({.type = "delay"});
  const int64_t held = gateway_.CreateJob({.type = "delay"});
  const int64_t backed_off = gateway_.CreateJob({.type = "delay"});
  ASSERT_EQ(ActivateNow(*client_, "delay").size(), 3u);
  ASSERT_TRUE(client_->CompleteJob(done, "{}", In(std::chrono::seconds(5))));
  const int64_t backed_off_keys[] = {backed_off};
  ASSERT_TRUE(client_->FailJobs(
      backed_off_keys,
      FailCommand{.retries = 2, .message = "later", .retry_backoff = std::chrono::minutes(1)}, {},
      In(std::chrono::seconds(5)))[0]);
  const int64_t held_deadline = gateway_.jobs().Get(held)->deadline_ms;

  struct Case {
    std::string name;
    int64_t key;
    bool offered;  // whether the gateway has the call
    std::string code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unknown job", 42, true, "NotFound", ErrorKind::kNotFound},
      {"completed job", done, true, "NotFound", ErrorKind::kNotFound},
      {"job without a deadline", activatable, true, "FailedPrecondition", ErrorKind::kGeneric},
      {"job failed, in its back-off", backed_off, true, "FailedPrecondition", ErrorKind::kGeneric},
      {"gateway before 8.4", held, false, "Unimplemented", ErrorKind::kUnimplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.SetUpdateJobTimeout(c.offered);
    Status moved =
        client_->UpdateJobTimeout(c.key, std::chrono::hours(1), In(std::chrono::seconds(5)));
    ASSERT_FALSE(moved);
    EXPECT_THAT(moved.error().text(), StartsWith("rpc error: code = " + c.code + " desc = "));
    EXPECT_EQ(moved.error().kind(), c.kind);
    EXPECT_FALSE(IsTransient(moved.error()));
  }
  EXPECT_EQ(gateway_.jobs().Get(held)->deadline_ms, held_deadline);
}

// A command sent without waiting: its answer comes on a thread of the client's; a fail
// command carries its retry back-off; a call in flight can be cancelled.
TEST_F(ClientTest, SendAsyncAnswersLaterAndCanBeCancelled) {
  struct Answers {
    std::mutex mu;
    std::map<int64_t, Status> by_key;  // guarded by mu
    CommandDone For(int64_t key) {
      return [this, key](Status status) {
        std::lock_guard lock(mu);
        by_key.emplace(key, std::move(status));
      };
    }
    std::optional<Status> Of(int64_t key) {
      std::lock_guard lock(mu);
      auto it = by_key.find(key);
      if (it == by_key.end()) return std::nullopt;
      return it->second;
    }
  } answers;
  const int64_t done = gateway_.CreateJob({.type = "delay"});
  const int64_t backed_off = gateway_.CreateJob({.type = "delay", .retries = 3});
  gateway_protocol::ActivateJobsRequest activation;
  activation.set_type("delay");
  activation.set_maxjobstoactivate(2);
  activation.set_timeout(60000);
  ASSERT_EQ(gateway_.jobs()
                .Activate(activation, std::chrono::steady_clock::now(), [] { return false; })
                .size(),
            2u);
  client_->SendAsync(CompleteCommand{.key = done, .variables = R"({"a":1})"},
                     In(std::chrono::seconds(5)), answers.For(done));
  client_->SendAsync(FailCommand{.key = backed_off,
                                 .retries = 2,
                                 .message = "later",
                                 .retry_backoff = std::chrono::milliseconds(60000)},
                     In(std::chrono::seconds(5)), answers.For(backed_off));
  client_->SendAsync(CompleteCommand{.key = 42}, In(std::chrono::seconds(5)), answers.For(42));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return answers.Of(42).has_value(); }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return answers.Of(done) && answers.Of(backed_off); }));
  EXPECT_TRUE(*answers.Of(done));
  EXPECT_TRUE(*answers.Of(backed_off));
  EXPECT_TRUE(answers.Of(42)->error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(gateway_.jobs().Get(done)->completed_variables, R"({"a":1})");
  EXPECT_EQ(gateway_.Requests("FailJob").at(0).fail.retrybackoff(), 60000);
  EXPECT_EQ(gateway_.jobs().Get(backed_off)->state, JobState::kActivated);  // not yet offered

  gateway_.SetCallDelay(std::chrono::hours(1));
  auto call =
      client_->SendAsync(CompleteCommand{.key = 43}, In(std::chrono::seconds(60)), answers.For(43));
  ASSERT_TRUE(call);
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.Calls("CompleteJob") == 3; }));
  EXPECT_FALSE(answers.Of(43));
  call->Cancel();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return answers.Of(43).has_value(); }));
  EXPECT_TRUE(answers.Of(43)->error().Is(ErrorKind::kCanceled));
  gateway_.SetCallDelay(std::chrono::milliseconds(0));
}

// A gateway configured for messages larger than gRPC's 4 MiB hands out a job with 6 MiB of
// variables: the client takes it and sends it back only when Zeebe.MaxMessageSize allows.
TEST(MaxMessageSizeTest, LargeVariablesPassWithinTheLimitBothWays) {
  TestGateway gateway({.max_message_size = 16 << 20});
  ASSERT_TRUE(gateway.Start());
  const std::string large = R"({"#project":"p1","blob":")" + std::string(6 << 20, 'x') + R"("})";
  auto client = [&](int max_message_size) {
    auto zb = NewZeebe({.GatewayAddress = gateway.address(),
                        .UsePlaintextConnection = true,
                        .MaxMessageSize = max_message_size},
                       MapEnv({}));
    EXPECT_TRUE(zb) << zb.error().text();
    return zb->client;
  };
  const auto small = client(0);  // gRPC's own 4 MiB
  const auto big = client(8 << 20);

  // Received: the default refuses the activation that carries the job.
  const int64_t key = gateway.CreateJob({.type = "large", .variables = large});
  auto stream = small->ActivateJobs(
      {.type = "large", .max_jobs = 1, .request_timeout = std::chrono::milliseconds(-1)},
      In(std::chrono::seconds(5)));
  ASSERT_TRUE(stream) << stream.error().text();
  auto refused = (*stream)->Next();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("code = ResourceExhausted"));
  EXPECT_THAT(refused.error().text(), HasSubstr("Received message larger than max"));
  // The gateway handed it out all the same: back to it, as its time-out would do.
  gateway.jobs().Return({key});
  const std::vector<Job> jobs = ActivateNow(*big, "large");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Variables, large);

  // Sent: the default refuses the completion before it leaves; the larger limit sends it.
  Status unsent = small->CompleteJob(key, large, In(std::chrono::seconds(5)));
  ASSERT_FALSE(unsent);
  EXPECT_THAT(unsent.error().text(), HasSubstr("code = ResourceExhausted"));
  EXPECT_EQ(gateway.Calls("CompleteJob"), 0u);
  ASSERT_TRUE(big->CompleteJob(key, large, In(std::chrono::seconds(5))));
  ASSERT_EQ(gateway.Requests("CompleteJob").size(), 1u);
  EXPECT_EQ(gateway.Requests("CompleteJob")[0].complete.variables(), large);
  EXPECT_EQ(gateway.jobs().Get(key)->state, JobState::kCompleted);
}

TEST_F(ClientTest, NewZeebeConnectsWhereTheEnvironmentSays) {
  const std::string port = std::to_string(gateway_.port());
  // The section names a gateway that is not there; each override leads to the running one.
  const ZeebeConfig config{.GatewayAddress = "127.0.0.1:1", .UsePlaintextConnection = false};
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"ZEEBE_ADDRESS", gateway_.address()}, {"ZEEBE_INSECURE_CONNECTION", "true"}},
      {{"ZEEBE_PORT", port}, {"ZEEBE_INSECURE_CONNECTION", "true"}},
      {{"ZEEBE_HOST", "127.0.0.1"}, {"ZEEBE_PORT", port}, {"ZEEBE_INSECURE_CONNECTION", "true"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto zb = NewZeebe(config, MapEnv(cases[i]));
    ASSERT_TRUE(zb) << zb.error().text();
    auto topology = zb->client->GetTopology(In(std::chrono::seconds(5)));
    EXPECT_TRUE(topology) << "case " << i << ": " << topology.error().text();
    zb->cleanup();
  }
  EXPECT_EQ(gateway_.Requests("Topology").size(), cases.size());

  // The same through the process environment.
  ASSERT_EQ(setenv("ZEEBE_PORT", port.c_str(), 1), 0);
  ASSERT_EQ(setenv("ZEEBE_INSECURE_CONNECTION", "true", 1), 0);
  auto zb = NewZeebe(config);
  unsetenv("ZEEBE_PORT");
  unsetenv("ZEEBE_INSECURE_CONNECTION");
  ASSERT_TRUE(zb) << zb.error().text();
  EXPECT_TRUE(zb->client->GetTopology(In(std::chrono::seconds(5))));
  zb->cleanup();
}

TEST(NewZeebeTest, FailsOnSettingsThatCannotWork) {
  const std::string dir = ::testing::TempDir();
  const std::string no_cert = dir + "/not_a_certificate.pem";
  std::FILE* f = std::fopen(no_cert.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("hello\n", f);
  std::fclose(f);

  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       "创建流程引擎客户端错误: CA certificate: open /nonexistent/ca.pem: No such file or "
       "directory"},
      {{{"ZEEBE_CA_CERTIFICATE_PATH", no_cert}},
       "创建流程引擎客户端错误: CA certificate: no certificate in " + no_cert},
      {{{"ZEEBE_KEEP_ALIVE", "abc"}},
       "创建流程引擎客户端错误: ZEEBE_KEEP_ALIVE must be a non-negative number of "
       "milliseconds, not \"abc\""},
      {{{"ZEEBE_CLIENT_ID", "id"}},
       "创建流程引擎客户端错误: OAuth client credentials need ZEEBE_CLIENT_SECRET to be set"},
  };
  for (const auto& [env, error] : cases) {
    auto zb = NewZeebe({.GatewayAddress = "127.0.0.1:1"}, MapEnv(env));
    ASSERT_FALSE(zb) << error;
    EXPECT_EQ(zb.error().text(), error);
  }

  // A gateway that is not there is no reason to fail: creating the client contacts nothing.
  auto zb = NewZeebe({.GatewayAddress = "127.0.0.1:1"}, MapEnv({}));
  ASSERT_TRUE(zb) << zb.error().text();
  zb->cleanup();
}

class LineSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NewZeebeTest, CleanupLogsACloseFailure) {
  auto sink = std::make_shared<LineSink>();
  logging::SetOutput(sink);
  logging::SetLevel(6);
  auto zb = NewZeebe({.GatewayAddress = "127.0.0.1:1"}, MapEnv({}));
  ASSERT_TRUE(zb);
  zb->cleanup();
  EXPECT_TRUE(sink->lines().empty());
  zb->cleanup();  // a second close fails and is only logged
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0], HasSubstr("zb close error: zeebe client is already closed"));
  logging::SetOutput(logging::StderrSink());
}

}  // namespace
}  // namespace marrick::zeebe
