#include "zeebe/grpc_client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "metrics/metrics.h"
#include "zeebe/fail_batch.h"
#include "zeebe/gateway.grpc.pb.h"
#include "zeebe/oauth_token.h"
#include "zeebe/rpc_error.h"

namespace marrick::zeebe {
namespace {

namespace pb = gateway_protocol;
using Stub = pb::Gateway::Stub;

// Where Debian and its relatives keep the system's trusted certificate authorities. gRPC's
// own default is a bundle of its own, not the system's.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

Result<std::shared_ptr<grpc::ChannelCredentials>> TransportCredentials(
    const ClientSettings& settings) {
  if (settings.use_plaintext) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;  // gRPC speaks TLS 1.2 or 1.3 only
  if (!settings.ca_certificate_path.empty()) {
    auto pem = ReadFile(settings.ca_certificate_path);
    if (!pem) return Fail(fmt::format("CA certificate: {}", pem.error().text()));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Fail(
          fmt::format("CA certificate: no certificate in {}", settings.ca_certificate_path));
    }
    tls.pem_root_certs = std::move(*pem);
  } else if (auto system = ReadFile(kSystemCaBundle)) {
    tls.pem_root_certs = std::move(*system);
  }
  return grpc::SslCredentials(tls);
}

Job FromProto(pb::ActivatedJob& job) {
  return Job{
      .Key = job.key(),
      .Type = std::move(*job.mutable_type()),
      .ProcessInstanceKey = job.processinstancekey(),
      .BpmnProcessId = std::move(*job.mutable_bpmnprocessid()),
      .ProcessDefinitionVersion = job.processdefinitionversion(),
      .ProcessDefinitionKey = job.processdefinitionkey(),
      .ElementId = std::move(*job.mutable_elementid()),
      .ElementInstanceKey = job.elementinstancekey(),
      .CustomHeaders = std::move(*job.mutable_customheaders()),
      .Worker = std::move(*job.mutable_worker()),
      .Retries = job.retries(),
      .Deadline = job.deadline(),
      .Variables = std::move(*job.mutable_variables()),
      .TenantId = std::move(*job.mutable_tenantid()),
  };
}

pb::UpdateJobTimeoutRequest UpdateJobTimeoutProto(int64_t key, std::chrono::milliseconds timeout) {
  pb::UpdateJobTimeoutRequest request;
  request.set_jobkey(key);
  request.set_timeout(timeout.count());
  return request;
}

Error ClosedError() {
  return Error("rpc error: code = Canceled desc = client is closed", ErrorKind::kCanceled);
}

// The error of a failed call. A refused token is forgotten so that the next call fetches a
// fresh one.
Error CallError(const grpc::Status& status, OAuthTokenSource* oauth) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && oauth != nullptr) {
    oauth->Invalidate();
  }
  return RpcError(status);
}

// One ActivateJobs call. The call starts with the first Next, so that Cancel works even
// while the connection is still being opened.
class GrpcJobStream final : public JobStream {
 public:
  GrpcJobStream(std::shared_ptr<OAuthTokenSource> oauth, std::shared_ptr<Stub> stub,
                std::unique_ptr<grpc::ClientContext> context, pb::ActivateJobsRequest request)
      : oauth_(std::move(oauth)),
        stub_(std::move(stub)),
        context_(std::move(context)),
        request_(std::move(request)) {}

  ~GrpcJobStream() override {
    if (reader_ && !finished_) {
      context_->TryCancel();
      pb::ActivateJobsResponse ignored;
      while (reader_->Read(&ignored)) {
      }
      (void)reader_->Finish();
    }
  }

  Result<std::optional<std::vector<Job>>> Next() override;
  void Cancel() override { context_->TryCancel(); }

 private:
  std::shared_ptr<OAuthTokenSource> oauth_;
  std::shared_ptr<Stub> stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  pb::ActivateJobsRequest request_;
  std::unique_ptr<grpc::ClientReader<pb::ActivateJobsResponse>> reader_;
  bool finished_ = false;
};

// One asynchronous unary call: what it needs lives here until its callback has run, which
// holds it.
template <class Request, class Response>
struct UnaryCall final : AsyncCall {
  grpc::ClientContext context;
  Request request;
  Response response;
  CommandDone done;
  void Cancel() override { context.TryCancel(); }
};

class GrpcClient final : public Client, public std::enable_shared_from_this<GrpcClient> {
 public:
  // `connect` makes a channel on a connection of its own, for the hand-back's batches.
  GrpcClient(std::shared_ptr<grpc::Channel> channel,
             std::function<std::shared_ptr<grpc::Channel>()> connect,
             std::shared_ptr<OAuthTokenSource> oauth, std::vector<std::string> tenant_ids,
             std::string worker_name)
      : stub_(std::make_shared<Stub>(std::move(channel))),
        connect_(std::move(connect)),
        oauth_(std::move(oauth)),
        tenant_ids_(std::move(tenant_ids)),
        worker_name_(std::move(worker_name)) {}

  const std::string& WorkerName() const override { return worker_name_; }

  Status CompleteJob(int64_t key, std::string_view variables_json, Deadline deadline) override {
    pb::CompleteJobRequest request;
    request.set_jobkey(key);
    request.set_variables(std::string(variables_json));
    pb::CompleteJobResponse response;
    return Unary(deadline, [&](Stub& stub, grpc::ClientContext* context) {
      return metrics::GatewayCall("CompleteJob", stub.CompleteJob(context, request, &response));
    });
  }

  Status FailJob(int64_t key, int32_t retries, std::string_view message,
                 Deadline deadline) override {
    pb::FailJobRequest request;
    request.set_jobkey(key);
    request.set_retries(retries);
    request.set_errormessage(std::string(message));
    pb::FailJobResponse response;
    return Unary(deadline, [&](Stub& stub, grpc::ClientContext* context) {
      return metrics::GatewayCall("FailJob", stub.FailJob(context, request, &response));
    });
  }

  std::vector<Status> FailJobs(std::span<const FailCommand> commands, Deadline deadline) override {
    return failBatch(FailBatchCommands(commands), deadline);
  }
  std::vector<Status> FailJobs(std::span<const int64_t> keys, const FailCommand& command,
                               std::span<const std::chrono::milliseconds> retry_backoffs,
                               Deadline deadline) override {
    return failBatch(FailBatchCommands(keys, command, retry_backoffs), deadline);
  }

  Status UpdateJobTimeout(int64_t key, std::chrono::milliseconds timeout,
                          Deadline deadline) override {
    const pb::UpdateJobTimeoutRequest request = UpdateJobTimeoutProto(key, timeout);
    pb::UpdateJobTimeoutResponse response;
    return Unary(deadline, [&](Stub& stub, grpc::ClientContext* context) {
      return metrics::GatewayCall("UpdateJobTimeout",
                                  stub.UpdateJobTimeout(context, request, &response));
    });
  }

  std::shared_ptr<AsyncCall> SendAsync(JobCommand command, Deadline deadline,
                                       CommandDone done) override {
    if (auto* complete = std::get_if<CompleteCommand>(&command)) {
      pb::CompleteJobRequest request;
      request.set_jobkey(complete->key);
      request.set_variables(std::move(complete->variables));
      return StartUnary<pb::CompleteJobResponse>(
          "CompleteJob", std::move(request), deadline, std::move(done),
          [](Stub& stub, auto* context, auto* request, auto* response, auto callback) {
            stub.async()->CompleteJob(context, request, response, std::move(callback));
          });
    }
    if (auto* update = std::get_if<UpdateTimeoutCommand>(&command)) {
      return StartUnary<pb::UpdateJobTimeoutResponse>(
          "UpdateJobTimeout", UpdateJobTimeoutProto(update->key, update->timeout), deadline,
          std::move(done),
          [](Stub& stub, auto* context, auto* request, auto* response, auto callback) {
            stub.async()->UpdateJobTimeout(context, request, response, std::move(callback));
          });
    }
    pb::FailJobRequest request = FailRequest(std::get<FailCommand>(command));
    return StartUnary<pb::FailJobResponse>(
        "FailJob", std::move(request), deadline, std::move(done),
        [](Stub& stub, auto* context, auto* request, auto* response, auto callback) {
          stub.async()->FailJob(context, request, response, std::move(callback));
        });
  }

  Result<Topology> GetTopology(Deadline deadline) override {
    pb::TopologyResponse response;
    Status called = Unary(deadline, [&](Stub& stub, grpc::ClientContext* context) {
      return metrics::GatewayCall("Topology",
                                  stub.Topology(context, pb::TopologyRequest(), &response));
    });
    if (!called) return Fail(called.error());
    return Topology{response.clustersize(), response.partitionscount(),
                    response.replicationfactor(), response.gatewayversion()};
  }

  Result<std::unique_ptr<JobStream>> ActivateJobs(const ActivationRequest& request,
                                                  Deadline deadline) override {
    auto stub = CurrentStub();
    if (!stub) return Fail(ClosedError());
    auto context = NewContext(deadline);
    if (!context) return Fail(context.error());
    pb::ActivateJobsRequest proto;
    proto.set_type(request.type);
    proto.set_worker(request.worker.empty() ? worker_name_ : request.worker);
    proto.set_timeout(request.timeout.count());
    proto.set_maxjobstoactivate(request.max_jobs);
    for (const auto& name : request.fetch_variables) proto.add_fetchvariable(name);
    proto.set_requesttimeout(request.request_timeout.count());
    for (const auto& id : request.tenant_ids.empty() ? tenant_ids_ : request.tenant_ids) {
      proto.add_tenantids(id);
    }
    return std::make_unique<GrpcJobStream>(oauth_, std::move(stub), std::move(*context),
                                           std::move(proto));
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (!stub_) return Fail("zeebe client is already closed");
    // Calls in flight keep their own reference; the channel goes when the last one ends.
    stub_.reset();
    fail_connections_.clear();
    return {};
  }

 private:
  std::shared_ptr<Stub> CurrentStub() {
    std::lock_guard lock(mu_);
    return stub_;
  }

  // The hand-back's connections, made on first use: a client that never hands back never
  // opens them. Empty once closed.
  std::vector<FailConnection> FailConnections() {
    std::lock_guard lock(mu_);
    if (!stub_) return {};
    while (fail_connections_.size() < kFailJobsConnections) {
      auto channel = connect_();
      auto stub = std::make_shared<Stub>(channel);
      fail_connections_.push_back({.channel = std::move(channel), .stub = std::move(stub)});
    }
    return fail_connections_;
  }

  std::vector<Status> failBatch(const FailBatchCommands& commands, Deadline deadline);

  Result<std::unique_ptr<grpc::ClientContext>> NewContext(Deadline deadline) {
    auto context = std::make_unique<grpc::ClientContext>();
    if (deadline != kNoDeadline) context->set_deadline(deadline);
    if (oauth_) {
      auto authorization = oauth_->Authorization(deadline);
      if (!authorization) return Fail(authorization.error());
      context->AddMetadata("authorization", *authorization);
    }
    return context;
  }

  // Starts one call of the callback API. The authorization comes from the token cache
  // without waiting; when there is no usable token, the call waits for the one fetch in
  // flight on a thread of that fetch, never on the caller's.
  template <class Response, class Request, class Begin>
  std::shared_ptr<AsyncCall> StartUnary(std::string_view method, Request request, Deadline deadline,
                                        CommandDone done, Begin begin) {
    auto stub = CurrentStub();
    if (!stub) {
      done(Fail(ClosedError()));
      return nullptr;
    }
    auto call = std::make_shared<UnaryCall<Request, Response>>();
    call->request = std::move(request);
    call->done = std::move(done);
    if (deadline != kNoDeadline) call->context.set_deadline(deadline);
    auto start = [call, stub, method, begin, oauth = oauth_](Result<std::string> authorization) {
      if (!authorization) return call->done(Fail(authorization.error()));
      if (!authorization->empty()) call->context.AddMetadata("authorization", *authorization);
      begin(*stub, &call->context, &call->request, &call->response,
            [call, method, oauth](grpc::Status status) {
              metrics::GatewayCall(method, status);
              call->done(status.ok() ? Status() : Status(Fail(CallError(status, oauth.get()))));
            });
    };
    if (!oauth_) {
      start(std::string());
    } else if (auto cached = oauth_->Cached()) {
      start(std::move(*cached));
    } else {
      AwaitToken(std::move(start));
    }
    return call;
  }

  // Runs `start` with a token once the one fetch in flight (started here if none is) ends.
  void AwaitToken(std::function<void(Result<std::string>)> start) {
    {
      std::lock_guard lock(mu_);
      token_waiters_.push_back(std::move(start));
      if (token_fetching_) return;
      token_fetching_ = true;
    }
    std::thread([self = shared_from_this()] {
      auto authorization = self->oauth_->Authorization(std::chrono::system_clock::now() +
                                                       OAuthTokenSource::kMaxFetchTime);
      std::vector<std::function<void(Result<std::string>)>> waiters;
      {
        std::lock_guard lock(self->mu_);
        waiters.swap(self->token_waiters_);
        self->token_fetching_ = false;
      }
      for (auto& waiter : waiters) waiter(authorization);
    }).detach();
  }

  static pb::FailJobRequest FailRequest(const FailCommand& command) {
    pb::FailJobRequest request;
    request.set_jobkey(command.key);
    request.set_retries(command.retries);
    request.set_errormessage(command.message);
    request.set_retrybackoff(command.retry_backoff.count());
    return request;
  }

  template <class Call>
  Status Unary(Deadline deadline, Call call) {
    auto stub = CurrentStub();
    if (!stub) return Fail(ClosedError());
    auto context = NewContext(deadline);
    if (!context) return Fail(context.error());
    grpc::Status status = call(*stub, context->get());
    if (!status.ok()) return Fail(CallError(status, oauth_.get()));
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<Stub> stub_;  // guarded by mu_; null once closed
  const std::function<std::shared_ptr<grpc::Channel>()> connect_;
  std::vector<FailConnection> fail_connections_;   // guarded by mu_; the hand-back's
  const std::shared_ptr<OAuthTokenSource> oauth_;  // null without OAuth
  const std::vector<std::string> tenant_ids_;      // for requests that name no tenant
  const std::string worker_name_;                  // for requests that name no worker
  // Calls waiting for a token, and whether a thread fetches one; guarded by mu_.
  std::vector<std::function<void(Result<std::string>)>> token_waiters_;
  bool token_fetching_ = false;
};

std::vector<Status> GrpcClient::failBatch(const FailBatchCommands& commands, Deadline deadline) {
  if (commands.size() == 0) return {};
  auto connections = FailConnections();
  if (connections.empty()) {
    return std::vector<Status>(commands.size(), Status(Fail(ClosedError())));
  }
  std::string authorization;
  if (oauth_) {
    auto header = oauth_->Authorization(deadline);
    if (!header) return std::vector<Status>(commands.size(), Status(Fail(header.error())));
    authorization = std::move(*header);
  }
  return SendFailBatch(
      connections, commands, deadline, authorization,
      [oauth = oauth_.get()](const grpc::Status& status) { return CallError(status, oauth); },
      FailBatchPolicy{.in_flight = kFailJobsInFlight});
}

Result<std::optional<std::vector<Job>>> GrpcJobStream::Next() {
  if (finished_) return std::nullopt;
  if (!reader_) reader_ = stub_->ActivateJobs(context_.get(), request_);
  pb::ActivateJobsResponse response;
  if (reader_->Read(&response)) {
    std::vector<Job> jobs;
    jobs.reserve(response.jobs_size());
    for (auto& job : *response.mutable_jobs()) jobs.push_back(FromProto(job));
    return jobs;
  }
  finished_ = true;
  grpc::Status status = metrics::GatewayCall("ActivateJobs", reader_->Finish());
  if (!status.ok()) return Fail(CallError(status, oauth_.get()));
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Client>> NewGrpcClient(const ClientSettings& settings, const Clock& clock) {
  auto credentials = TransportCredentials(settings);
  if (!credentials) return Fail(credentials.error());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::min<int64_t>(settings.keep_alive.count(), INT32_MAX)));
  // A long-poll stream may carry no data for a while; keep pinging it all the same.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // After an outage, jobs flow again at most this long after the gateway is back (gRPC's
  // own limit is two minutes).
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  // Both ways: a job's variables come in its activation and go back in its completion.
  args.SetMaxReceiveMessageSize(settings.max_message_size);
  args.SetMaxSendMessageSize(settings.max_message_size);
  auto channel = grpc::CreateCustomChannel(settings.gateway_address, *credentials, args);
  // Channels with the same arguments share one connection (gRPC's global subchannel pool);
  // a pool of its own gives each hand-back channel a connection of its own.
  grpc::ChannelArguments own = args;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The hand-back's calls need none of the optional filters, which cost about a third of the
  // client's CPU per command (measured on loopback): the deadline is still sent, and the
  // batch cancels what is left at it; without retries, a refused command is the batch's to
  // send again (fail_batch.h); short unary calls need no bandwidth probing.
  own.SetInt(GRPC_ARG_MINIMAL_STACK, 1);
  own.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  own.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto connect = [address = settings.gateway_address, credentials = *credentials, own] {
    return grpc::CreateCustomChannel(address, credentials, own);
  };
  std::shared_ptr<OAuthTokenSource> oauth;
  if (settings.oauth) oauth = std::make_shared<OAuthTokenSource>(*settings.oauth, clock);
  return std::make_shared<GrpcClient>(std::move(channel), std::move(connect), std::move(oauth),
                                      settings.tenant_ids, settings.worker_name);
}

}  // namespace marrick::zeebe
