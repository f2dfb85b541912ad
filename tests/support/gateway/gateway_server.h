#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "job_store.h"
#include "zeebe/gateway.pb.h"

namespace marrick::testing {

struct TestGatewayOptions {
  // Keep a copy of every request; switch off for long runs with many jobs.
  bool record_requests = true;
  // Both set: serve TLS with this certificate chain and private key (PEM).
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Long-poll time for a request whose requestTimeout is 0.
  std::chrono::milliseconds default_long_poll{10000};
  // How long an activation lasts, whatever time-out the request asks for; zero: the
  // request's. A short one makes the engine's re-activation of a waiting job show in seconds.
  std::chrono::milliseconds job_timeout{0};
  // false: UpdateJobTimeout answers UNIMPLEMENTED, as a gateway before 8.4 does.
  bool update_job_timeout = true;
  // The largest message the gateway takes and sends, in bytes, as a gateway configured for
  // large variables; 0: gRPC's own limits (4 MiB received, no limit sent).
  int max_message_size = 0;
};

// One request as the gateway received it.
struct GatewayRequest {
  // "ActivateJobs", "CompleteJob", "FailJob", "UpdateJobTimeout" or "Topology"
  std::string method;
  std::string authorization;  // the "authorization" header; empty when absent
  std::string peer;           // the caller's address, "ipv4:127.0.0.1:<port>": its connection
  gateway_protocol::ActivateJobsRequest activate;
  gateway_protocol::CompleteJobRequest complete;
  gateway_protocol::FailJobRequest fail;
  gateway_protocol::UpdateJobTimeoutRequest update_timeout;
  std::chrono::steady_clock::time_point received;  // when the call arrived
};

// A gateway of our own for tests, the demo and the benchmarks: it speaks the engine's
// gateway protocol over real gRPC on the loopback address, keeps its jobs in a JobStore, and
// answers ActivateJobs with long polling: at once when jobs are there, else when one
// arrives or the long-poll time (requestTimeout; 0: the default; negative: none) is over.
// Stop and Start again on the same port simulate an outage; the jobs survive it.
class TestGateway {
 public:
  explicit TestGateway(TestGatewayOptions options = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Listens on 127.0.0.1:port; 0 picks a free port. After a Stop, Start(port()) listens on
  // the same port again.
  [[nodiscard]] Status Start(int port = 0);
  // Ends the calls in progress and stops listening. The jobs stay.
  void Stop();
  bool running() const;

  int port() const { return port_.load(); }
  std::string address() const;  // 127.0.0.1:port

  JobStore& jobs() { return store_; }
  // Shorthand for jobs().Create that aborts the test program on a taken key.
  int64_t CreateJob(NewJob job);

  // Every call waits this long before it is handled: a slow gateway; a long delay is a
  // stalled one. The wait ends early when the caller gives up (its deadline passes or it
  // cancels) and when the gateway stops, so a stall never holds up Stop.
  void SetCallDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds CallDelay() const;

  // Whether UpdateJobTimeout is served; when not, it answers UNIMPLEMENTED after the call
  // delay and any injected fault, as a gateway before 8.4 does. Starts as the options say.
  void SetUpdateJobTimeout(bool offered);
  bool UpdateJobTimeoutOffered() const;

  // The next `count` calls of `method` ("ActivateJobs", "CompleteJob", "FailJob",
  // "UpdateJobTimeout", "Topology") are answered with `code` after the call delay, without
  // reaching the job store. Calls count in the order they arrive; a count of 0 clears the
  // method's fault.
  void FailNextCalls(std::string_view method, int count, grpc::StatusCode code,
                     std::string message = "injected fault");
  // The injected answers of the method still to come.
  int FailuresLeft(std::string_view method) const;
  // The engine's back-pressure: at most `limit` calls of the job command `method`
  // ("CompleteJob", "FailJob", "UpdateJobTimeout") are handled at once, from their arrival to
  // their answer (the call delay included); one more is answered at once with
  // RESOURCE_EXHAUSTED, before any injected fault. 0 lifts the limit.
  void LimitCallsInFlight(std::string_view method, size_t limit);
  // The calls of the method refused so far for its limit.
  size_t RefusedForLimit(std::string_view method) const;
  // The calls of the method received so far, recorded or not, refused ones included.
  size_t Calls(std::string_view method) const;

  // Calls whose "authorization" header is not exactly this are refused with UNAUTHENTICATED;
  // empty: no check.
  void SetRequiredAuthorization(std::string authorization);

  std::vector<GatewayRequest> Requests() const;
  std::vector<GatewayRequest> Requests(std::string_view method) const;

  // Waiting helpers: poll until the condition holds or the timeout passes.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The job once it is in this state; nullopt when it did not get there in time.
  std::optional<StoredJob> WaitForJob(int64_t key, JobState state,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether at least `count` requests of the method arrived in time.
  bool WaitForRequests(std::string_view method, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Service;
  friend class Service;
  // Counts and records the request; the answer it gets whatever the job store says: an
  // injected fault, or UNAUTHENTICATED for a wrong authorization. With `slot` (a callback
  // call), a method's limit of calls in flight applies: the call is refused with
  // RESOURCE_EXHAUSTED (kRefused), or takes a slot (kTaken) that ReleaseSlot gives back.
  enum class Slot { kNone, kTaken, kRefused };
  std::optional<grpc::Status> Screen(GatewayRequest request, Slot* slot);
  void ReleaseSlot(std::string_view method);
  // A synchronous call's admission: Screen, then the call delay.
  grpc::Status Admit(const grpc::ServerContext& context, GatewayRequest request);
  // Waits the call delay; false when the caller gave up or the gateway stopped first.
  bool WaitCallDelay(const grpc::ServerContext& context);
  // A callback call: Screen, then, after the call delay (on the delay thread, or at once
  // without one), `handle` answers it unless Screen did.
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* context, GatewayRequest request,
                                  std::function<grpc::Status()> handle);
  // The delay thread: ends the callback calls that wait out the call delay.
  void RunDelays();
  static grpc::Status CallEndedStatus();

  struct InjectedFault {
    int count = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
  };

  const TestGatewayOptions options_;
  JobStore store_;
  std::unique_ptr<Service> service_;
  std::atomic<int64_t> call_delay_ms_{0};
  std::atomic<bool> update_job_timeout_;
  std::atomic<bool> stopping_{false};
  // A callback call waiting out the call delay.
  struct Delayed {
    std::chrono::steady_clock::time_point start;
    grpc::CallbackServerContext* context;
    grpc::ServerUnaryReactor* reactor;
    std::string method;                  // when it holds a slot of its method's limit
    std::optional<grpc::Status> answer;  // Screen's
    std::function<grpc::Status()> handle;
  };
  std::mutex delay_mu_;
  // stopping_ became true, the delay changed, a call began waiting or exiting_ was set.
  std::condition_variable delay_cut_;
  std::deque<Delayed> delayed_;  // guarded by delay_mu_, in arrival order
  bool exiting_ = false;         // guarded by delay_mu_
  std::thread delay_thread_;

  mutable std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_
  std::atomic<int> port_{0};
  std::vector<GatewayRequest> requests_;                      // guarded by mu_
  std::string required_authorization_;                        // guarded by mu_
  std::map<std::string, InjectedFault, std::less<>> faults_;  // guarded by mu_
  std::map<std::string, size_t, std::less<>> calls_;          // guarded by mu_
  struct CallLimit {
    size_t limit = 0;
    size_t in_flight = 0;
    size_t refused = 0;
  };
  std::map<std::string, CallLimit, std::less<>> limits_;  // guarded by mu_
};

// A gRPC status code by its name ("UNAVAILABLE", "NOT_FOUND", ...) or its number.
std::optional<grpc::StatusCode> StatusCodeFromName(std::string_view name);
std::string_view StatusCodeName(grpc::StatusCode code);

// A port on the loopback address that was free a moment ago.
int PickFreePort();

}  // namespace marrick::testing
