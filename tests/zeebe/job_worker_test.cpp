// The job worker against the gateway test server over real gRPC on loopback.

#include "zeebe/job_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "gateway_server.h"
#include "handler_gate.h"
#include "map_env.h"
#include "zeebe/grpc_client.h"
#include "zeebe/new_zeebe.h"

namespace marrick::zeebe {
namespace {

using marrick::testing::JobState;
using marrick::testing::TestGateway;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

class PrintedLines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class JobWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    Connect(gateway_.address());
  }
  void TearDown() override {
    if (worker_) worker_->Close();
  }

  void Connect(const std::string& address) {
    auto client = NewGrpcClient({.gateway_address = address, .use_plaintext = true});
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }

  JobWorkerOptions Options() {
    JobWorkerOptions options;
    options.job_type = "delay";
    options.print_error = printed_.Sink();
    return options;
  }

  void Open(JobWorkerOptions options, JobHandler handler) {
    auto worker = client_->OpenJobWorker(std::move(options), std::move(handler));
    ASSERT_TRUE(worker) << worker.error().text();
    worker_ = std::move(*worker);
  }

  // A handler that waits at the gate, then completes its job.
  JobHandler GatedHandler() {
    return [this](JobClient& client, Job job) {
      gate_.Enter(job);
      (void)client.CompleteJob(job.Key, job.Variables, kNoDeadline);
    };
  }

  TestGateway gateway_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<JobWorker> worker_;
  HandlerGate gate_;
  PrintedLines printed_;
};

TEST_F(JobWorkerTest, ActivationRequestCarriesTheWorkerSettings) {
  Open(Options(), GatedHandler());
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  const auto request = gateway_.Requests("ActivateJobs")[0].activate;
  EXPECT_EQ(request.type(), "delay");
  EXPECT_EQ(request.worker(), "default");
  EXPECT_EQ(request.timeout(), 300000);
  EXPECT_EQ(request.maxjobstoactivate(), 32);
  EXPECT_EQ(request.fetchvariable_size(), 0);
  EXPECT_EQ(request.requesttimeout(), 10000);
}

TEST_F(JobWorkerTest, EveryActivationCarriesTheConfiguredWorkerName) {
  auto zb = NewZeebe(
      {.GatewayAddress = gateway_.address(), .UsePlaintextConnection = true, .WorkerName = "pod-7"},
      MapEnv({}));
  ASSERT_TRUE(zb) << zb.error().text();
  client_ = zb->client;
  auto options = Options();
  options.poll_interval = 10ms;
  options.request_timeout = 10ms;  // short long polls: several requests in a moment
  Open(options, GatedHandler());
  const int64_t key = gateway_.CreateJob({.type = "delay"});
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 3));
  worker_->Close();
  for (const auto& request : gateway_.Requests("ActivateJobs")) {
    EXPECT_EQ(request.activate.worker(), "pod-7");
  }
  EXPECT_EQ(gate_.jobs().at(0).Worker, "pod-7");  // the engine records who took the job

  // A worker that names itself keeps its own name on the same client.
  options.worker_name = "own";
  worker_.reset();
  const size_t before = gateway_.Requests("ActivateJobs").size();
  Open(options, GatedHandler());
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", before + 1));
  EXPECT_EQ(gateway_.Requests("ActivateJobs").back().activate.worker(), "own");
  worker_->Close();
  zb->cleanup();
}

TEST_F(JobWorkerTest, PendingLongPollDeliversAJobThatArrivesLater) {
  auto options = Options();
  options.poll_interval = 1h;  // only a finished job moves the poller on
  std::atomic<size_t> requests_at_delivery{0};
  Open(options, [&](JobClient& client, Job job) {
    requests_at_delivery = gateway_.Requests("ActivateJobs").size();
    gate_.Enter(job);
    (void)client.CompleteJob(job.Key, "{}", kNoDeadline);
  });
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  int64_t key = gateway_.CreateJob({.type = "delay",
                                    .bpmn_process_id = "proc-1",
                                    .element_id = "Activity_1",
                                    .custom_headers = R"({"config":"{}"})",
                                    .variables = R"({"#project":"p1"})",
                                    .retries = 5,
                                    .process_instance_key = 11,
                                    .process_definition_key = 12,
                                    .process_definition_version = 3,
                                    .element_instance_key = 14});
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted));
  EXPECT_EQ(requests_at_delivery, 1u);  // the request that was waiting brought it

  const Job job = gate_.jobs().at(0);
  EXPECT_EQ(job.Key, key);
  EXPECT_EQ(job.Type, "delay");
  EXPECT_EQ(job.BpmnProcessId, "proc-1");
  EXPECT_EQ(job.ElementId, "Activity_1");
  EXPECT_EQ(job.CustomHeaders, R"({"config":"{}"})");
  EXPECT_EQ(job.Variables, R"({"#project":"p1"})");
  EXPECT_EQ(job.Retries, 5);
  EXPECT_EQ(job.ProcessInstanceKey, 11);
  EXPECT_EQ(job.ProcessDefinitionKey, 12);
  EXPECT_EQ(job.ProcessDefinitionVersion, 3);
  EXPECT_EQ(job.ElementInstanceKey, 14);
  EXPECT_EQ(job.Worker, "default");
  EXPECT_GT(job.Deadline, 0);
}

TEST_F(JobWorkerTest, EndOfLongPollAndRequestDeadlineAreNotFailures) {
  struct Case {
    std::chrono::milliseconds long_poll, deadline;
  };
  for (Case c : {Case{100ms, 20s}, Case{10s, 100ms}}) {
    auto options = Options();
    options.request_timeout = c.long_poll;
    options.request_deadline = c.deadline;
    size_t before = gateway_.Requests("ActivateJobs").size();
    Open(options, GatedHandler());
    ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", before + 3));
    worker_->Close();
    EXPECT_THAT(printed_.lines(), ElementsAre());
  }
}

TEST_F(JobWorkerTest, FourHandlersAtMostAndNewRequestsOnlyBelowTheThreshold) {
  for (int i = 0; i < 40; ++i) gateway_.CreateJob({.type = "delay"});
  Open(Options(), GatedHandler());
  ASSERT_TRUE(gate_.WaitFor([](int running, int) { return running == 4; }));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.jobs().Counts().activated == 32; }));

  // 32 active: the poller asks again only once no more than 10 are, and then for the room
  // that is left.
  gate_.Release(22);
  ASSERT_TRUE(gate_.WaitFor([](int, int finished) { return finished == 22; }));
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 2));
  auto requests = gateway_.Requests("ActivateJobs");
  EXPECT_EQ(requests[1].activate.maxjobstoactivate(), 22);

  gate_.Open();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.jobs().Counts().completed == 40; }));
  EXPECT_EQ(gate_.max_running(), 4);
}

// An admission sees each activation's batch whole, on a handler routine, before any of its
// jobs reaches the handler; the jobs it removes count as finished, so the poller asks for
// more as it would after handling them.
TEST_F(JobWorkerTest, ABatchIsAdmittedWholeBeforeItsJobsAreHandled) {
  std::vector<int64_t> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(gateway_.CreateJob({.type = "delay"}));
  auto options = Options();
  options.max_active_jobs = 10;
  std::mutex mu;
  std::vector<size_t> batches;           // guarded by mu
  std::vector<int64_t> handled;          // guarded by mu
  bool handled_before_admitted = false;  // guarded by mu
  options.admit = [&](std::vector<Job>& batch) {
    std::lock_guard lock(mu);
    if (batches.empty()) handled_before_admitted = !handled.empty();
    batches.push_back(batch.size());
    std::erase_if(batch, [](const Job& job) { return job.Key % 2 == 0; });
  };
  Open(options, [&](JobClient& client, Job job) {
    {
      std::lock_guard lock(mu);
      handled.push_back(job.Key);
    }
    (void)client.CompleteJob(job.Key, "{}", kNoDeadline);
  });
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    std::lock_guard lock(mu);
    return handled.size() == 5;
  }));
  // The five removed jobs are finished for the poller: a job created now is fetched.
  const int64_t later = gateway_.CreateJob({.type = "delay", .key = 1001});
  ASSERT_TRUE(gateway_.WaitForJob(later, JobState::kCompleted));
  std::lock_guard lock(mu);
  EXPECT_EQ(batches.front(), 10u);
  EXPECT_FALSE(handled_before_admitted);
  for (int64_t key : handled) EXPECT_EQ(key % 2, 1) << key;
  for (int64_t key : keys) {
    if (key % 2 == 0) EXPECT_EQ(gateway_.jobs().Get(key)->state, JobState::kActivated);
  }
}

TEST_F(JobWorkerTest, TimedOutJobIsActivatedAgainWithTheSameKey) {
  auto options = Options();
  options.job_timeout = 300ms;
  std::atomic<int> calls{0};
  Open(options, [&](JobClient& client, Job job) {
    if (calls++ == 0) {
      gate_.Enter(job);  // the first activation outlives its time-out
      (void)client.CompleteJob(job.Key, "{}", kNoDeadline);
    }
  });
  int64_t key = gateway_.CreateJob({.type = "delay"});
  // At least once more: with the first handler held, every 300 ms brings another activation,
  // and a slow poll may see the second and the third together.
  ASSERT_TRUE(gateway_.WaitUntil([&] { return calls >= 2; }));
  gate_.Open();
  auto job = gateway_.WaitForJob(key, JobState::kCompleted);
  ASSERT_TRUE(job);
  EXPECT_GE(job->activations, 2);
}

// One job of each tenant waits before the worker opens, so that the first activation request
// would take every job it may have: once the expected ones are done, the rest must still be
// untouched.
TEST(JobWorkerTenantsTest, ActivatesOnlyTheJobsOfTheTenantsAsked) {
  using Ids = std::vector<std::string>;
  struct Case {
    std::string name;
    std::optional<Ids> configured;  // Zeebe.TenantIds
    Ids worker;                     // JobWorkerOptions::tenant_ids
    Ids sent;
    Ids activated;
  };
  const Case cases[] = {
      {"no setting: the engine's default tenant", std::nullopt, {}, {}, {"<default>"}},
      {"an empty list: the engine's default tenant", Ids{}, {}, {}, {"<default>"}},
      {"the configured tenant", Ids{"t1"}, {}, {"t1"}, {"t1"}},
      {"several tenants", Ids{"t1", "<default>"}, {}, {"t1", "<default>"}, {"t1", "<default>"}},
      {"the worker's own tenants before the configured ones", Ids{"t1"}, {"t2"}, {"t2"}, {"t2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gateway;
    ASSERT_TRUE(gateway.Start());
    std::map<std::string, int64_t> keys;
    for (const std::string tenant : {"<default>", "t1", "t2"}) {
      keys[tenant] = gateway.CreateJob({.type = "delay", .tenant_id = tenant});
    }
    auto zb = NewZeebe({.GatewayAddress = gateway.address(),
                        .UsePlaintextConnection = true,
                        .TenantIds = c.configured},
                       MapEnv({}));
    ASSERT_TRUE(zb) << zb.error().text();
    std::mutex mu;
    std::vector<std::string> handled;  // the tenant of each job handled, guarded by mu
    JobWorkerOptions options;
    options.job_type = "delay";
    options.tenant_ids = c.worker;
    auto worker = zb->client->OpenJobWorker(options, [&](JobClient& client, Job job) {
      {
        std::lock_guard lock(mu);
        handled.push_back(job.TenantId);
      }
      (void)client.CompleteJob(job.Key, "{}", kNoDeadline);
    });
    ASSERT_TRUE(worker) << worker.error().text();
    ASSERT_TRUE(
        gateway.WaitUntil([&] { return gateway.jobs().Counts().completed == c.activated.size(); }));
    (*worker)->Close();
    zb->cleanup();

    EXPECT_THAT(handled, UnorderedElementsAreArray(c.activated));
    for (const auto& [tenant, key] : keys) {
      const bool asked = std::ranges::find(c.activated, tenant) != c.activated.end();
      EXPECT_EQ(gateway.jobs().Get(key)->activations, asked ? 1 : 0) << tenant;
    }
    const auto requests = gateway.Requests("ActivateJobs");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
      EXPECT_THAT(request.activate.tenantids(), ElementsAreArray(c.sent));
    }
  }
}

TEST_F(JobWorkerTest, PausedHoldsActivationAndWakeResumesIt) {
  auto options = Options();
  options.poll_interval = 1h;  // only Wake moves the poller on
  std::atomic<bool> paused{true};
  std::atomic<int> asked{0};
  options.paused = [&] {
    ++asked;
    return paused.load();
  };
  gateway_.CreateJob({.type = "delay"});
  Open(options, GatedHandler());
  ASSERT_TRUE(gateway_.WaitUntil([&] { return asked == 1; }));
  worker_->Wake();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return asked == 2; }));
  EXPECT_TRUE(gateway_.Requests("ActivateJobs").empty());

  paused = false;
  worker_->Wake();
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  gate_.Open();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return gateway_.jobs().Counts().completed == 1; }));
}

TEST_F(JobWorkerTest, CloseWaitsForRunningHandlersAndDropsQueuedJobs) {
  for (int i = 0; i < 6; ++i) gateway_.CreateJob({.type = "delay"});
  Open(Options(), GatedHandler());
  ASSERT_TRUE(gate_.WaitFor([](int running, int) { return running == 4; }));

  std::atomic<bool> closed{false};
  std::atomic<int> finished_at_close{-1};
  std::thread closer([&] {
    worker_->Close();
    finished_at_close = gate_.finished();
    closed = true;
  });
  EXPECT_FALSE(gateway_.WaitUntil([&] { return closed.load(); }, 200ms));
  gate_.Release(6);
  worker_->AwaitClose();
  closer.join();
  EXPECT_EQ(finished_at_close, 4);
  EXPECT_EQ(gate_.keys().size(), 4u);  // the two queued jobs never reached a handler
  auto counts = gateway_.jobs().Counts();
  EXPECT_EQ(counts.completed, 4u);
  EXPECT_EQ(counts.activated, 2u);  // they time out at the engine unless handed back

  // The queued jobs come back from TakeUnstarted, once, and none of them was handled.
  std::vector<Job> unstarted = worker_->TakeUnstarted();
  ASSERT_EQ(unstarted.size(), 2u);
  const auto handled = gate_.keys();
  for (const Job& job : unstarted) {
    EXPECT_EQ(std::count(handled.begin(), handled.end(), job.Key), 0) << job.Key;
    EXPECT_EQ(gateway_.jobs().Get(job.Key)->state, JobState::kActivated);
  }
  EXPECT_NE(unstarted[0].Key, unstarted[1].Key);
  EXPECT_TRUE(worker_->TakeUnstarted().empty());
}

TEST(ActivationBackoffTest, GrowsFromThePollIntervalToItsBound) {
  struct Case {
    std::chrono::milliseconds poll;
    int failures;
    double jitter;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {100ms, 1, 0, 100ms},   {100ms, 2, 0, 160ms},    {100ms, 3, 0, 256ms},
      {100ms, 9, 0, 4295ms},  {100ms, 10, 0, 5000ms},  {100ms, 1000, 0, 5000ms},
      {100ms, 2, 1, 176ms},   {100ms, 2, -1, 144ms},   {100ms, 2, 7, 176ms},
      {100ms, 30, 1, 5000ms}, {100ms, 30, -1, 4500ms}, {8s, 1, 0, 8s},
      {8s, 5, 0, 8s},         {8s, 5, -1, 7200ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ActivationBackoff(c.poll, c.failures, c.jitter), c.wait)
        << c.poll.count() << " ms, " << c.failures << " failures, jitter " << c.jitter;
  }
}

// With the default poll interval of 100 ms an unreachable gateway would be asked about 100
// times in 10 s; the back-off asks it fewer than 30 times, and jobs flow again once it is
// back. Close cuts a back-off short.
TEST_F(JobWorkerTest, UnreachableGatewayIsAskedLessAndLessOften) {
  int port = gateway_.port();
  gateway_.Stop();
  gate_.Open();
  Open(Options(), GatedHandler());
  // The outage lasts 10 s of real time: the length of the scenario, not a wait for a result.
  std::this_thread::sleep_for(10s);
  size_t attempts = printed_.lines().size();
  EXPECT_GE(attempts, 3u);
  EXPECT_LT(attempts, 30u);
  EXPECT_THAT(printed_.lines()[0],
              MatchesRegex("Failed to activate jobs for worker 'default': rpc error: code = "
                           "Unavailable desc = .*\n"));

  ASSERT_TRUE(gateway_.Start(port));
  int64_t key = gateway_.CreateJob({.type = "delay"});
  // At most one back-off (5 s) and one reconnection attempt of the channel (10 s).
  ASSERT_TRUE(gateway_.WaitForJob(key, JobState::kCompleted, 20s));

  // A back-off in progress ends at once when the worker closes.
  gateway_.Stop();
  size_t before = printed_.lines().size();
  ASSERT_TRUE(gateway_.WaitUntil([&] { return printed_.lines().size() >= before + 8; }, 20s));
  auto started = std::chrono::steady_clock::now();
  worker_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);  // the back-off is 2.4 s or more
}

TEST_F(JobWorkerTest, GatewayDownAtStartThenUpThenRestarted) {
  TestGateway later;
  int port = marrick::testing::PickFreePort();
  Connect(fmt::format("127.0.0.1:{}", port));
  int64_t first = later.CreateJob({.type = "delay"});
  gate_.Open();
  Open(Options(), GatedHandler());

  ASSERT_TRUE(gateway_.WaitUntil([&] { return printed_.lines().size() >= 2; }));
  EXPECT_THAT(printed_.lines()[0],
              MatchesRegex("Failed to activate jobs for worker 'default': rpc error: code = "
                           "Unavailable desc = .*\n"));

  ASSERT_TRUE(later.Start(port));
  ASSERT_TRUE(later.WaitForJob(first, JobState::kCompleted, 30s));

  later.Stop();  // an outage while a long poll is open
  ASSERT_TRUE(later.Start(port));
  int64_t second = later.CreateJob({.type = "delay"});
  ASSERT_TRUE(later.WaitForJob(second, JobState::kCompleted, 30s));
}

}  // namespace
}  // namespace marrick::zeebe
