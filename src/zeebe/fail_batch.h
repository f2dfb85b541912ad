#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "zeebe/gateway.grpc.pb.h"
#include "zeebe/job_client.h"

namespace marrick::zeebe {

// The commands of one FailJobs batch: one command per job, or one command (its key aside)
// for every key of a list, which a stop's hand-back sends without a copy of its message
// per job, each key with its own retry back-off where `backoffs` (as long as `keys`) says.
class FailBatchCommands {
 public:
  explicit FailBatchCommands(std::span<const FailCommand> each) : each_(each) {}
  FailBatchCommands(std::span<const int64_t> keys, const FailCommand& shared,
                    std::span<const std::chrono::milliseconds> backoffs = {})
      : keys_(keys), backoffs_(backoffs), shared_(&shared) {}

  size_t size() const { return shared_ ? keys_.size() : each_.size(); }
  int64_t key(size_t i) const { return shared_ ? keys_[i] : each_[i].key; }
  // The command's fields other than its key and back-off.
  const FailCommand& command(size_t i) const { return shared_ ? *shared_ : each_[i]; }
  std::chrono::milliseconds retry_backoff(size_t i) const {
    return backoffs_.empty() ? command(i).retry_backoff : backoffs_[i];
  }

 private:
  std::span<const FailCommand> each_;
  std::span<const int64_t> keys_;
  std::span<const std::chrono::milliseconds> backoffs_;
  const FailCommand* shared_ = nullptr;
};

// One of a batch's connections: a channel of its own and its stub.
struct FailConnection {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<gateway_protocol::Gateway::Stub> stub;
};

// How a batch spreads and paces its commands.
struct FailBatchPolicy {
  // Commands in flight at once on one connection, at most. The window starts there, halves
  // when the gateway pushes back (RESOURCE_EXHAUSTED, at most once per back-off) and grows
  // again by one per window of accepted commands.
  size_t in_flight = 256;
  size_t min_in_flight = 8;
  // The pause before a command refused with RESOURCE_EXHAUSTED is sent again, doubled per
  // refusal of that command up to the maximum, each scaled by a random factor in
  // [1 - jitter, 1 + jitter]. The connection that saw the refusal starts nothing new
  // during that pause either.
  std::chrono::milliseconds first_backoff{10};
  std::chrono::milliseconds max_backoff{320};
  double jitter = 0.2;
  // false: a refusal is the command's outcome, with no pause and no narrower window (the
  // batch before back-pressure was handled, which the benchmark compares with).
  bool resend_refused = true;
  // Nothing starts closer to the deadline than this: a call that could hardly be answered
  // in time would only take the room of one that can.
  std::chrono::milliseconds start_margin{10};
  // How long a connection may take to connect; one that has not by then takes no command.
  // A command on a connection that cannot connect fails at once, so such a connection would
  // otherwise take the commands of the others and fail them all.
  std::chrono::milliseconds connect_within{1000};
};

// Sends the batch over the given connections, one thread per connection with a completion
// queue of its own; the calling thread drives the first. Each connection first connects
// (within FailBatchPolicy::connect_within, and before the deadline); one that cannot takes
// no command. Every connection takes the next command not yet sent from one shared cursor,
// so the
// commands start in the order given whatever connection sends them; each connection
// drains its answers in bulk and then starts a burst to refill its window. A command
// refused with RESOURCE_EXHAUSTED is sent again after its back-off, before any command
// not yet sent, as long as its new attempt can start before the deadline; every other
// outcome is final. Returns one status per command in the order given, by the deadline:
// a command never sent reads kDeadlineExceeded, as a call whose deadline passed does.
// `authorization`: the header each call carries (empty: none). `error_of` turns a failed
// call's status into its error.
std::vector<Status> SendFailBatch(std::span<const FailConnection> connections,
                                  const FailBatchCommands& commands, Deadline deadline,
                                  const std::string& authorization,
                                  const std::function<Error(const grpc::Status&)>& error_of,
                                  const FailBatchPolicy& policy = {});

// The error of a command that was never sent because the batch's deadline came first.
Error FailBatchNotSentError();

}  // namespace marrick::zeebe
