/*
 * Runs a gRPC gateway inside the test process that serves jobs from an in-memory store and
 * misbehaves on request. Each call first passes Screen, which counts it and picks an early answer
 * if a limit, a fault or the authorization calls for one. ActivateJobs and Topology then wait out
 * the call delay on their own thread in Admit; the job commands go through Serve, which answers at
 * once or queues them for the delay thread. mu_ guards the server, counters, limits, faults and
 * recorded requests, delay_mu_ the queue and its wake-ups; no function here holds both.
 */
#include "gateway_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "zeebe/gateway.grpc.pb.h"

namespace marrick::testing {

namespace pb = gateway_protocol;
using std::chrono::steady_clock;

namespace {

constexpr int kMaxIdleThreads = 1024;

// A missing header gives an empty string, which Screen refuses only when a value is required. The
// metadata value is not null-terminated, hence the copy by length.
std::string Authorization(const grpc::ServerContextBase& context) {
  auto found = context.client_metadata().find("authorization");
  if (found == context.client_metadata().end()) return "";
  return std::string(found->second.data(), found->second.size());
}

}  // namespace

// The job commands (CompleteJob, FailJob, UpdateJobTimeout) are served with gRPC's callback
// API: handled on the thread that read them, with no thread of their own, as a batch of
// thousands of fail commands at a stop arrives (a thread per call cost the gateway several
// times the client's CPU per command); a call delay is waited out by the delay thread.
// ActivateJobs (a long poll that blocks) and Topology stay synchronous.
using HybridService =
    pb::Gateway::WithCallbackMethod_CompleteJob<pb::Gateway::WithCallbackMethod_FailJob<
        pb::Gateway::WithCallbackMethod_UpdateJobTimeout<pb::Gateway::Service>>>;

// Translates between gRPC and the gateway: each method copies its call into a GatewayRequest for
// the record, and lets Admit or Serve decide before the store is touched.
class TestGateway::Service final : public HybridService {
 public:
  explicit Service(TestGateway& gateway) : gateway_(gateway) {}

  grpc::Status ActivateJobs(grpc::ServerContext* context, const pb::ActivateJobsRequest* request,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer) override {
    // Admission comes before validation, so a request with bad arguments is still counted,
    // recorded and delayed, and an injected fault wins over INVALID_ARGUMENT.
    grpc::Status admitted = gateway_.Admit(*context, {.method = "ActivateJobs",
                                                      .authorization = Authorization(*context),
                                                      .peer = context->peer(),
                                                      .activate = *request});
    if (!admitted.ok()) return admitted;
    if (request->type().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Expected to activate jobs of a non-empty type");
    }
    if (request->maxjobstoactivate() < 1) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("Expected to activate at least 1 job, but requested {}",
                                      request->maxjobstoactivate()));
    }
    // A timeout of 0 takes the configured default. A negative one is raised to 0 below, so the
    // call takes what is there without waiting.
    std::chrono::milliseconds long_poll(request->requesttimeout());
    if (long_poll.count() == 0) long_poll = gateway_.options_.default_long_poll;
    auto until = steady_clock::now() + std::max(long_poll, std::chrono::milliseconds(0));
    auto deadline = context->deadline();
    // The call's deadline is on the system clock, so the time left is carried over to the steady
    // clock: a 10 s poll with 4 s left ends after 4 s. A call without a deadline reports the
    // maximum and keeps the long poll as it is.
    if (deadline != std::chrono::system_clock::time_point::max()) {
      until = std::min(until, steady_clock::now() + (deadline - std::chrono::system_clock::now()));
    }
    // Stop sets stopping_ before it wakes the store's waiters, so a waiter woken by it finds this
    // condition true.
    auto jobs = gateway_.store_.Activate(
        *request, until, [&] { return gateway_.stopping_.load() || context->IsCancelled(); });
    // A poll that found nothing ends the stream with OK and no message.
    if (jobs.empty()) return grpc::Status::OK;
    pb::ActivateJobsResponse response;
    std::vector<int64_t> keys;
    // The keys are kept apart because the jobs are moved into the response, and a failed write
    // needs them.
    for (auto& job : jobs) {
      keys.push_back(job.key());
      *response.add_jobs() = std::move(job);
    }
    // A failed write means the stream is broken and the client will not get these jobs, so they
    // are handed back to the store.
    if (!writer->Write(response)) gateway_.store_.Return(keys);
    return grpc::Status::OK;
  }

  grpc::ServerUnaryReactor* CompleteJob(grpc::CallbackServerContext* context,
                                        const pb::CompleteJobRequest* request,
                                        pb::CompleteJobResponse*) override {
    // The request pointer captured by the handler stays valid until the reactor finishes, so the
    // handler may also run later on the delay thread.
    return gateway_.Serve(context,
                          {.method = "CompleteJob",
                           .authorization = Authorization(*context),
                           .peer = context->peer(),
                           .complete = *request},
                          [this, request] {
                            return gateway_.store_.Complete(request->jobkey(),
                                                            request->variables());
                          });
  }

  grpc::ServerUnaryReactor* FailJob(grpc::CallbackServerContext* context,
                                    const pb::FailJobRequest* request,
                                    pb::FailJobResponse*) override {
    return gateway_.Serve(context,
                          {.method = "FailJob",
                           .authorization = Authorization(*context),
                           .peer = context->peer(),
                           .fail = *request},
                          [this, request] {
                            return gateway_.store_.Fail(
                                request->jobkey(), request->retries(), request->errormessage(),
                                std::chrono::milliseconds(request->retrybackoff()));
                          });
  }

  grpc::ServerUnaryReactor* UpdateJobTimeout(grpc::CallbackServerContext* context,
                                             const pb::UpdateJobTimeoutRequest* request,
                                             pb::UpdateJobTimeoutResponse*) override {
    return gateway_.Serve(context,
                          {.method = "UpdateJobTimeout",
                           .authorization = Authorization(*context),
                           .peer = context->peer(),
                           .update_timeout = *request},
                          [this, request] {
                            // Read when the call is handled, not when it arrives, so a switch made
                            // during the call delay applies. The call has been counted and
                            // recorded by then.
                            if (!gateway_.update_job_timeout_) {
                              // The answer of a gateway that does not have the method.
                              return grpc::Status(
                                  grpc::StatusCode::UNIMPLEMENTED,
                                  "Method not found: gateway_protocol.Gateway/UpdateJobTimeout");
                            }
                            return gateway_.store_.UpdateTimeout(
                                request->jobkey(), std::chrono::milliseconds(request->timeout()));
                          });
  }

  grpc::Status Topology(grpc::ServerContext* context, const pb::TopologyRequest*,
                        pb::TopologyResponse* response) override {
    grpc::Status admitted = gateway_.Admit(
        *context,
        {.method = "Topology", .authorization = Authorization(*context), .peer = context->peer()});
    if (!admitted.ok()) return admitted;
    response->set_clustersize(1);
    response->set_partitionscount(1);
    response->set_replicationfactor(1);
    response->set_gatewayversion("test");
    // The gateway names itself as the only broker, leading the single partition, in line with the
    // sizes of 1 set above.
    auto* broker = response->add_brokers();
    broker->set_host("127.0.0.1");
    broker->set_port(gateway_.port());
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(pb::Partition::LEADER);
    partition->set_health(pb::Partition::HEALTHY);
    return grpc::Status::OK;
  }

 private:
  TestGateway& gateway_;
};

// The delay thread starts last, once the members it uses exist, and lives until the destructor,
// across any number of Start and Stop calls.
TestGateway::TestGateway(TestGatewayOptions options)
    : options_(std::move(options)),
      service_(std::make_unique<Service>(*this)),
      update_job_timeout_(options_.update_job_timeout) {
  store_.SetJobTimeout(options_.job_timeout);
  delay_thread_ = std::thread([this] { RunDelays(); });
}

// Stops the server first, so that no new calls join the queue, and then ends the delay thread.
// exiting_ is set under the lock so that the thread cannot miss the change between its check and
// its wait.
TestGateway::~TestGateway() {
  Stop();
  {
    std::lock_guard lock(delay_mu_);
    exiting_ = true;
  }
  delay_cut_.notify_all();
  delay_thread_.join();
}

// Port 0 lets the system choose; the port actually bound comes back in `selected`. Can be called
// again after Stop: the store, faults and counters are not reset here.
Status TestGateway::Start(int port) {
  std::lock_guard lock(mu_);
  if (server_) return Fail("test gateway is running already");
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // TLS needs both the certificate and the key; with one of them empty the port is plaintext.
  if (!options_.tls_cert_pem.empty() && !options_.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options_.tls_key_pem, options_.tls_cert_pem});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), credentials, &selected);
  builder.RegisterService(service_.get());
  // Let clients ping as a real gateway does, so that their keep-alive never gets them cut off.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // 0 keeps gRPC's own limits.
  if (options_.max_message_size > 0) {
    builder.SetMaxReceiveMessageSize(options_.max_message_size);
    builder.SetMaxSendMessageSize(options_.max_message_size);
  }
  // A synchronous call (ActivateJobs, Topology) runs on a thread of its own while it waits
  // out a call delay or a long poll, and several workers poll at once. gRPC's default lets a
  // thread that finished a call exit whenever more than two wait for work, so a busy gateway
  // would create and end a thread per call; keeping up to kMaxIdleThreads idle ones serves
  // them from the pool.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdleThreads);
  // Cleared before the server starts, because calls can arrive at once and a flag left from an
  // earlier Stop would get them answered UNAVAILABLE.
  stopping_ = false;
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) {
    server_.reset();
    return Fail(fmt::format("test gateway cannot listen on 127.0.0.1:{}", port));
  }
  port_ = selected;
  return {};
}

// Moves the server out under mu_, so a second Stop finds nothing to do and the shutdown runs
// without the lock, which calls still in flight need in Screen and ReleaseSlot.
void TestGateway::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  {
    // Serve tests stopping_ under the same lock, so a call is either queued before this point and
    // ended by the delay thread, or sees the flag and is answered at once.
    std::lock_guard lock(delay_mu_);
    stopping_ = true;
  }
  delay_cut_.notify_all();
  store_.WakeWaiters();
  // Calls get 200 ms to end by themselves, then gRPC cancels them; Wait returns when the server is
  // down.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
}

// Already false while Stop is still shutting the server down, as the pointer is taken first.
bool TestGateway::running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string TestGateway::address() const {
  return fmt::format("127.0.0.1:{}", port());
}

// For tests that expect success: a job the store refuses ends the program with the reason on
// standard error. The control server calls the store's Create itself, so that it can answer with
// an error.
int64_t TestGateway::CreateJob(NewJob job) {
  auto key = store_.Create(std::move(job));
  if (!key) {
    std::fprintf(stderr, "test gateway: %s\n", key.error().text().c_str());
    std::abort();
  }
  return *key;
}

// Compared with the whole header value, scheme included. An empty string turns the check off.
void TestGateway::SetRequiredAuthorization(std::string authorization) {
  std::lock_guard lock(mu_);
  required_authorization_ = std::move(authorization);
}

// Returns the early answer of a call, or nothing when it may go on. With a null `slot` the limits
// are skipped, which is how Admit calls it, so they apply only to the job commands.
std::optional<grpc::Status> TestGateway::Screen(GatewayRequest request, Slot* slot) {
  bool refused = false;
  std::optional<grpc::Status> injected;
  {
    std::lock_guard lock(mu_);
    // Counted before any refusal, so Calls() includes calls that were turned away.
    ++calls_[request.method];
    if (slot != nullptr) {
      if (auto limit = limits_.find(request.method); limit != limits_.end()) {
        // With a limit of 2 and two calls in flight, the third is refused here. It leaves before
        // the fault and the record, so it uses up no injected failure and does not show in
        // Requests().
        if (limit->second.in_flight >= limit->second.limit) {
          ++limit->second.refused;
          *slot = Slot::kRefused;
          return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "Expected to handle the request, but the limit of requests in "
                              "flight was reached");
        }
        // Whoever finishes the call must give this slot back through ReleaseSlot, either Serve or
        // RunDelays.
        ++limit->second.in_flight;
        *slot = Slot::kTaken;
      }
    }
    // Worked out now because the request is moved into the record below.
    refused = !required_authorization_.empty() && request.authorization != required_authorization_;
    if (auto fault = faults_.find(request.method); fault != faults_.end()) {
      injected = grpc::Status(fault->second.code, fault->second.message);
      // A fault is erased with its last use: count 2 answers two calls and is gone, so an entry in
      // the map has at least one failure left.
      if (--fault->second.count == 0) faults_.erase(fault);
    }
    // Stamped under the lock, so the recorded requests are in order of their times.
    request.received = std::chrono::steady_clock::now();
    if (options_.record_requests) requests_.push_back(std::move(request));
  }
  // An injected fault wins over a bad authorization, and a call with a bad one uses up a fault
  // too.
  if (injected) return injected;
  if (refused) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
  return std::nullopt;
}

// Screens on arrival and waits afterwards, so a call is counted at once while its answer, even an
// injected one, comes after the delay. A stop or a cancellation during the wait replaces that
// answer.
grpc::Status TestGateway::Admit(const grpc::ServerContext& context, GatewayRequest request) {
  std::optional<grpc::Status> answer = Screen(std::move(request), nullptr);
  if (!WaitCallDelay(context)) return CallEndedStatus();
  return answer ? *answer : grpc::Status::OK;
}

grpc::Status TestGateway::CallEndedStatus() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway stopped or the call ended");
}

// Finishes the reactor once on each path: here, or on the delay thread when the call is queued. An
// early answer from Screen means `handle` never runs, so the job stays untouched.
grpc::ServerUnaryReactor* TestGateway::Serve(grpc::CallbackServerContext* context,
                                             GatewayRequest request,
                                             std::function<grpc::Status()> handle) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // Copied before the request is moved away, as the slot is released by this name.
  std::string method = request.method;
  Slot slot = Slot::kNone;
  std::optional<grpc::Status> answer = Screen(std::move(request), &slot);
  if (slot == Slot::kRefused) {
    reactor->Finish(*answer);  // back-pressure answers at once
    return reactor;
  }
  {
    std::unique_lock lock(delay_mu_);
    if (!stopping_ && call_delay_ms_.load() > 0) {
      // An empty method marks a call that holds no slot. The handler is stored and not run, so the
      // store changes only once the delay is over.
      delayed_.push_back(Delayed{.start = steady_clock::now(),
                                 .context = context,
                                 .reactor = reactor,
                                 .method = slot == Slot::kTaken ? std::move(method) : std::string(),
                                 .answer = std::move(answer),
                                 .handle = std::move(handle)});
      // The delay thread may be waiting without a time limit on an empty queue.
      delay_cut_.notify_all();
      return reactor;
    }
    // A stop overrides an injected answer.
    if (stopping_) answer = CallEndedStatus();
  }
  // Done without delay_mu_, so the handler does not hold up the delay thread or other calls.
  reactor->Finish(answer ? *answer : handle());
  if (slot == Slot::kTaken) ReleaseSlot(method);
  return reactor;
}

// The limit may have been removed or set anew while the call ran, so a missing entry is ignored
// and the count is kept from going below zero.
void TestGateway::ReleaseSlot(std::string_view method) {
  std::lock_guard lock(mu_);
  if (auto limit = limits_.find(method); limit != limits_.end() && limit->second.in_flight > 0) {
    --limit->second.in_flight;
  }
}

// 0 removes the limit together with its counters. Another value keeps them: lowering 5 to 2 with
// four calls in flight refuses new ones until fewer than two are left.
void TestGateway::LimitCallsInFlight(std::string_view method, size_t limit) {
  std::lock_guard lock(mu_);
  if (limit == 0) {
    if (auto found = limits_.find(method); found != limits_.end()) limits_.erase(found);
    return;
  }
  limits_[std::string(method)].limit = limit;
}

// Refusals since the limit was first set; 0 again after it is removed.
size_t TestGateway::RefusedForLimit(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto found = limits_.find(method);
  return found == limits_.end() ? 0 : found->second.refused;
}

// Body of the delay thread. Each round sorts out, under the lock, the calls to finish, finishes
// them unlocked, and sleeps when there are none.
void TestGateway::RunDelays() {
  std::unique_lock lock(delay_mu_);
  for (;;) {
    // Leaves only with an empty queue, so that no queued reactor is left unfinished.
    if (exiting_ && delayed_.empty()) return;
    // Calls arrive in order and share one delay, so they fall due in order; a stop, a call
    // whose caller gave up and a shorter delay end them early.
    std::vector<Delayed> due;
    std::vector<Delayed> ended;
    // Time and delay are read once per round, so the calls in it are judged alike.
    const auto now = steady_clock::now();
    const auto delay = std::chrono::milliseconds(call_delay_ms_.load());
    while (!delayed_.empty() && (stopping_ || exiting_ || delayed_.front().start + delay <= now)) {
      (stopping_ || exiting_ ? ended : due).push_back(std::move(delayed_.front()));
      delayed_.pop_front();
    }
    // A cancelled call can be anywhere in the queue, so the whole queue is searched, not just its
    // front.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->context->IsCancelled()) {
        ended.push_back(std::move(*it));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    if (!due.empty() || !ended.empty()) {
      // Handlers work on the store and ReleaseSlot takes mu_; meanwhile Serve must be able to
      // queue new calls.
      lock.unlock();
      for (Delayed& call : ended) {
        call.reactor->Finish(CallEndedStatus());
        if (!call.method.empty()) ReleaseSlot(call.method);
      }
      for (Delayed& call : due) {
        call.reactor->Finish(call.answer ? *call.answer : call.handle());
        if (!call.method.empty()) ReleaseSlot(call.method);
      }
      lock.lock();
      // A notification sent while the lock was free would be lost, so the queue and flags are
      // looked at again before any wait.
      continue;
    }
    // With nothing queued there is no time to wait for; Serve, SetCallDelay, Stop and the
    // destructor wake the thread.
    if (delayed_.empty()) {
      delay_cut_.wait(lock);
    } else {
      // IsCancelled cannot signal us; look at it again every few milliseconds.
      delay_cut_.wait_until(
          lock, std::min(delayed_.front().start + delay, now + std::chrono::milliseconds(20)));
    }
  }
}

// Returns true when the delay is over and false when a stop or a cancellation cut it short. The
// wait gives up the lock, so several calls can wait side by side. With a delay of 0 it returns
// true at once, even during a stop.
bool TestGateway::WaitCallDelay(const grpc::ServerContext& context) {
  auto start = steady_clock::now();
  std::unique_lock lock(delay_mu_);
  for (;;) {
    // Read again on each round, so that lowering the delay frees the calls that wait.
    auto until = start + std::chrono::milliseconds(call_delay_ms_.load());
    auto now = steady_clock::now();
    if (now >= until) return true;
    if (stopping_ || context.IsCancelled()) return false;
    // IsCancelled cannot signal us; look at it again every few milliseconds.
    delay_cut_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)));
  }
}

// Also applies to calls already waiting: lowering 500 ms to 50 ms frees a call that has waited 100
// ms, and raising it keeps them longer. A negative delay counts as 0.
void TestGateway::SetCallDelay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(delay_mu_);
    call_delay_ms_ = std::max<int64_t>(delay.count(), 0);
  }
  delay_cut_.notify_all();
}

std::chrono::milliseconds TestGateway::CallDelay() const {
  return std::chrono::milliseconds(call_delay_ms_.load());
}

void TestGateway::SetUpdateJobTimeout(bool offered) {
  update_job_timeout_ = offered;
}

bool TestGateway::UpdateJobTimeoutOffered() const {
  return update_job_timeout_;
}

// Replaces the method's pending fault and does not add to it: 3 over a remaining 2 gives 3. A
// count of 0 or less clears it.
void TestGateway::FailNextCalls(std::string_view method, int count, grpc::StatusCode code,
                                std::string message) {
  std::lock_guard lock(mu_);
  if (count <= 0) {
    if (auto fault = faults_.find(method); fault != faults_.end()) faults_.erase(fault);
    return;
  }
  faults_.insert_or_assign(std::string(method), InjectedFault{count, code, std::move(message)});
}

// A used-up fault has been erased, so an absent entry reads as 0.
int TestGateway::FailuresLeft(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto fault = faults_.find(method);
  return fault == faults_.end() ? 0 : fault->second.count;
}

size_t TestGateway::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto found = calls_.find(method);
  return found == calls_.end() ? 0 : found->second;
}

// Returns a copy, so a test can look through it while calls keep arriving. It stays empty when
// recording is off in the options.
std::vector<GatewayRequest> TestGateway::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<GatewayRequest> TestGateway::Requests(std::string_view method) const {
  std::vector<GatewayRequest> matching;
  std::lock_guard lock(mu_);
  for (const auto& request : requests_) {
    if (request.method == method) matching.push_back(request);
  }
  return matching;
}

// The condition is tested before the deadline, so it is tried at least once, even with a timeout
// of 0, and once more after the last sleep. It runs without a lock held, so it may take mu_
// itself.
bool TestGateway::WaitUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) const {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits for exactly this state and returns the copy that matched, not a later reading. An unknown
// key just waits out the timeout.
std::optional<StoredJob> TestGateway::WaitForJob(int64_t key, JobState state,
                                                 std::chrono::milliseconds timeout) {
  std::optional<StoredJob> job;
  bool reached = WaitUntil(
      [&] {
        job = store_.Get(key);
        return job && job->state == state;
      },
      timeout);
  if (!reached) return std::nullopt;
  return job;
}

// Counts recorded requests, so it needs recording switched on. A request counts from its arrival,
// before its delay and handling; one refused for a limit does not count.
bool TestGateway::WaitForRequests(std::string_view method, size_t count,
                                  std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& request : requests_) n += request.method == method ? 1 : 0;
        return n >= count;
      },
      timeout);
}

namespace {

// Serves both directions, and also decides which numbers StatusCodeFromName accepts.
constexpr std::pair<grpc::StatusCode, std::string_view> kStatusNames[] = {
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED"},
    {grpc::StatusCode::UNKNOWN, "UNKNOWN"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND"},
    {grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS"},
    {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION"},
    {grpc::StatusCode::ABORTED, "ABORTED"},
    {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE"},
    {grpc::StatusCode::DATA_LOSS, "DATA_LOSS"},
    {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED"},
};

}  // namespace

// Tries the exact, case-sensitive name first, then a number: "UNAVAILABLE" and "14" give the same
// code, while "17" is in range for an int but not in the table and gives nothing.
std::optional<grpc::StatusCode> StatusCodeFromName(std::string_view name) {
  for (const auto& [code, text] : kStatusNames) {
    if (text == name) return code;
  }
  int number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The whole text must be the number, so "14x" is refused.
  if (error == std::errc() && end == name.data() + name.size() && !name.empty()) {
    for (const auto& [code, text] : kStatusNames) {
      if (static_cast<int>(code) == number) return code;
    }
  }
  return std::nullopt;
}

// A code outside the table reads the same as a real UNKNOWN.
std::string_view StatusCodeName(grpc::StatusCode code) {
  for (const auto& [known, text] : kStatusNames) {
    if (known == code) return text;
  }
  return "UNKNOWN";
}

// Binds to port 0 so that the system picks a port, reads it back and closes the socket. The port
// is not reserved afterwards, so bind it soon. Returns 0 on failure.
int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace marrick::testing
