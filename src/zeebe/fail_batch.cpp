#include "zeebe/fail_batch.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <queue>
#include <random>
#include <system_error>
#include <thread>

namespace marrick::zeebe {

namespace {

namespace pb = gateway_protocol;
using SystemTime = std::chrono::system_clock::time_point;

// What the connections of one batch share.
struct Shared {
  const FailBatchCommands& commands;
  // Each entry is written by the one connection that sent its command, and read once every
  // connection has ended.
  std::vector<Status>& results;
  const Deadline deadline;
  const SystemTime last_start;
  const std::string& authorization;
  const std::function<Error(const grpc::Status&)>& error_of;
  const FailBatchPolicy& policy;
  std::atomic<size_t> next{0};  // the first command no connection has taken yet
};

// One connection's share of the batch, driven by one thread.
class Connection {
 public:
  Connection(const FailConnection& connection, Shared& shared, uint32_t seed)
      : channel_(*connection.channel),
        stub_(*connection.stub),
        shared_(shared),
        calls_(std::make_unique<Call[]>(shared.policy.in_flight)),
        window_(shared.policy.in_flight),
        random_(seed) {
    idle_.reserve(shared.policy.in_flight);
    for (size_t i = shared.policy.in_flight; i > 0; --i) idle_.push_back(&calls_[i - 1]);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Run();

 private:
  // A call slot. Its request is kept from one command to the next and only the fields that
  // differ are set again, so a batch of one message copies it once per slot, not per command.
  struct Call {
    size_t index = 0;
    int attempt = 0;  // refusals of this command so far
    pb::FailJobRequest request;
    pb::FailJobResponse response;
    grpc::Status status;
    std::optional<grpc::ClientContext> context;
    // Lives in the context's call, so it goes first.
    std::unique_ptr<grpc::ClientAsyncResponseReader<pb::FailJobResponse>> reader;
  };
  // A refused command waiting for its next attempt.
  struct Retry {
    SystemTime ready;
    size_t index;
    int attempt;
    bool operator>(const Retry& other) const {
      return ready != other.ready ? ready > other.ready : index > other.index;
    }
  };

  void startBurst(SystemTime now);
  void start(Call& call, size_t index, int attempt);
  void landed(Call& call);
  std::chrono::milliseconds backoff(int attempt);

  grpc::Channel& channel_;
  pb::Gateway::Stub& stub_;
  Shared& shared_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<Call[]> calls_;
  std::vector<Call*> idle_;
  size_t in_flight_ = 0;
  size_t window_;
  size_t grown_ = 0;  // commands accepted since the window last changed
  SystemTime pause_until_{};
  SystemTime next_cut_{};  // the window halves again no earlier than this
  std::priority_queue<Retry, std::vector<Retry>, std::greater<Retry>> retries_;
  bool drained_ = false;  // the shared cursor has passed the last command
  bool cancelled_ = false;
  std::minstd_rand random_;
};

void Connection::start(Call& call, size_t index, int attempt) {
  const FailCommand& command = shared_.commands.command(index);
  call.index = index;
  call.attempt = attempt;
  pb::FailJobRequest& request = call.request;
  request.set_jobkey(shared_.commands.key(index));
  request.set_retries(command.retries);
  if (request.errormessage() != command.message) request.set_errormessage(command.message);
  request.set_retrybackoff(shared_.commands.retry_backoff(index).count());
  call.response.Clear();
  grpc::ClientContext& context = call.context.emplace();
  if (shared_.deadline != kNoDeadline) context.set_deadline(shared_.deadline);
  if (!shared_.authorization.empty()) context.AddMetadata("authorization", shared_.authorization);
  call.reader = stub_.PrepareAsyncFailJob(&context, request, &queue_);
  call.reader->StartCall();
  call.reader->Finish(&call.response, &call.status, &call);
  ++in_flight_;
}

void Connection::startBurst(SystemTime now) {
  if (now >= shared_.last_start || now < pause_until_) return;
  while (in_flight_ < window_ && !idle_.empty()) {
    size_t index;
    int attempt = 0;
    if (!retries_.empty() && retries_.top().ready <= now) {
      // A refused command goes before every command not yet sent: it came sooner.
      index = retries_.top().index;
      attempt = retries_.top().attempt;
      retries_.pop();
    } else if (!drained_) {
      index = shared_.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= shared_.commands.size()) {
        drained_ = true;
        continue;
      }
    } else {
      return;
    }
    Call* call = idle_.back();
    idle_.pop_back();
    start(*call, index, attempt);
  }
}

std::chrono::milliseconds Connection::backoff(int attempt) {
  const FailBatchPolicy& policy = shared_.policy;
  double pause = static_cast<double>(policy.first_backoff.count());
  for (int i = 0; i < attempt && pause < static_cast<double>(policy.max_backoff.count()); ++i) {
    pause *= 2;
  }
  pause = std::min(pause, static_cast<double>(policy.max_backoff.count()));
  std::uniform_real_distribution<double> scale(1 - policy.jitter, 1 + policy.jitter);
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(pause * scale(random_))));
}

void Connection::landed(Call& call) {
  --in_flight_;
  const size_t index = call.index;
  const int attempt = call.attempt;
  const grpc::Status status = std::move(call.status);
  call.reader.reset();
  call.context.reset();
  idle_.push_back(&call);
  Status& result = shared_.results[index];
  if (status.ok()) {
    result = Status();
    if (window_ < shared_.policy.in_flight && ++grown_ >= window_) {
      ++window_;
      grown_ = 0;
    }
    return;
  }
  if (cancelled_ && status.error_code() == grpc::StatusCode::CANCELLED) {
    result = Fail(FailBatchNotSentError());  // cut at the deadline, like gRPC's own
    return;
  }
  result = Fail(shared_.error_of(status));
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || cancelled_ ||
      !shared_.policy.resend_refused) {
    return;
  }
  // Back-pressure: this connection pauses and narrows its window; the command is sent
  // again after its back-off if that still leaves it time to start. Until then its result
  // is the refusal.
  const SystemTime now = std::chrono::system_clock::now();
  const auto pause = backoff(attempt);
  if (now + pause < shared_.last_start) retries_.push({now + pause, index, attempt + 1});
  pause_until_ = std::max(pause_until_, now + pause);
  if (now >= next_cut_) {
    window_ = std::max(window_ / 2, shared_.policy.min_in_flight);
    grown_ = 0;
    next_cut_ = now + pause;
  }
}

void Connection::Run() {
  const SystemTime connect_by = std::min(
      shared_.last_start, std::chrono::system_clock::now() + shared_.policy.connect_within);
  if (!channel_.WaitForConnected(connect_by)) return;
  const gpr_timespec at_once = gpr_time_0(GPR_CLOCK_MONOTONIC);
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    const SystemTime now = std::chrono::system_clock::now();
    startBurst(now);
    // Whether anything may still start: a pause that outlasts the last start ends it all.
    const bool may_start = now < shared_.last_start && pause_until_ < shared_.last_start &&
                           !(drained_ && retries_.empty());
    if (in_flight_ == 0 && !may_start) break;
    // Until an answer comes, the deadline passes (the calls in flight are then cut), or the
    // next refused command or the end of a pause lets something start.
    SystemTime wake = SystemTime::max();
    if (in_flight_ > 0 && !cancelled_ && shared_.deadline != kNoDeadline) {
      wake = shared_.deadline;
    }
    if (may_start) {
      if (!retries_.empty()) {
        wake = std::min(wake, std::max(retries_.top().ready, pause_until_));
      } else if (!drained_ && in_flight_ < window_ && now < pause_until_) {
        wake = std::min(wake, pause_until_);
      }
    }
    grpc::CompletionQueue::NextStatus event;
    if (wake == SystemTime::max()) {
      event = queue_.Next(&tag, &ok) ? grpc::CompletionQueue::GOT_EVENT
                                     : grpc::CompletionQueue::SHUTDOWN;
    } else {
      event = queue_.AsyncNext(&tag, &ok, wake);
    }
    if (event == grpc::CompletionQueue::SHUTDOWN) break;
    if (event == grpc::CompletionQueue::TIMEOUT) {
      // A guard against a transport that overruns the deadline: the calls still in flight
      // are cancelled, which ends them at once.
      if (in_flight_ > 0 && !cancelled_ && shared_.deadline != kNoDeadline &&
          std::chrono::system_clock::now() >= shared_.deadline) {
        for (size_t i = 0; i < shared_.policy.in_flight; ++i) {
          if (calls_[i].reader) calls_[i].context->TryCancel();
        }
        cancelled_ = true;
      }
      continue;
    }
    landed(*static_cast<Call*>(tag));
    // Every answer already there is taken before the next burst starts.
    while (queue_.AsyncNext(&tag, &ok, at_once) == grpc::CompletionQueue::GOT_EVENT) {
      landed(*static_cast<Call*>(tag));
    }
  }
  queue_.Shutdown();
  while (queue_.Next(&tag, &ok)) {
  }
}

}  // namespace

Error FailBatchNotSentError() {
  return Error("rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
               ErrorKind::kDeadlineExceeded);
}

std::vector<Status> SendFailBatch(std::span<const FailConnection> connections,
                                  const FailBatchCommands& commands, Deadline deadline,
                                  const std::string& authorization,
                                  const std::function<Error(const grpc::Status&)>& error_of,
                                  const FailBatchPolicy& policy) {
  std::vector<Status> results(commands.size(), Status(Fail(FailBatchNotSentError())));
  if (commands.size() == 0 || connections.empty()) return results;
  Shared shared{.commands = commands,
                .results = results,
                .deadline = deadline,
                .last_start = deadline == kNoDeadline ? deadline : deadline - policy.start_margin,
                .authorization = authorization,
                .error_of = error_of,
                .policy = policy};
  // No more connections than a full window of commands each needs.
  const size_t used = std::clamp<size_t>(
      (commands.size() + policy.in_flight - 1) / policy.in_flight, 1, connections.size());
  std::random_device seeds;
  std::vector<std::unique_ptr<Connection>> drivers;
  for (size_t i = 0; i < used; ++i) {
    drivers.push_back(std::make_unique<Connection>(connections[i], shared, seeds()));
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < used; ++i) {
    try {
      threads.emplace_back([driver = drivers[i].get()] { driver->Run(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the connections running take the rest
    }
  }
  drivers[0]->Run();
  for (std::thread& thread : threads) thread.join();
  return results;
}

}  // namespace marrick::zeebe
