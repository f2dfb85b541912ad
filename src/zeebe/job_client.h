#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "zeebe/job.h"

namespace marrick::zeebe {

// When a call to the gateway gives up. kNoDeadline lets the call wait as long as the
// transport does.
using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A job command, as sent by SendAsync (and FailJobs, for fail commands).
struct CompleteCommand {
  int64_t key = 0;
  std::string variables;  // a JSON object's text; empty sends none
};
struct FailCommand {
  int64_t key = 0;
  int32_t retries = 0;
  std::string message;
  // How long the engine waits before it offers the job again; zero: at once. A gateway that
  // does not know the field offers it at once.
  std::chrono::milliseconds retry_backoff{0};
};
// Moves an activated job's time-out to `timeout` from now (UpdateJobTimeout).
struct UpdateTimeoutCommand {
  int64_t key = 0;
  std::chrono::milliseconds timeout{0};
};
using JobCommand = std::variant<CompleteCommand, FailCommand, UpdateTimeoutCommand>;

// A command sent by SendAsync whose answer may still be on its way.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // Ends the call early if it has not ended: its outcome is then kCanceled (the gateway may
  // still have carried the command out). Safe from any thread, any number of times.
  virtual void Cancel() = 0;
};

// Receives the outcome of an asynchronous command, exactly once. It runs on a thread of the
// client's and must not block.
using CommandDone = std::move_only_function<void(Status)>;

// The commands a job handler sends about its job. Safe for use from any number of threads.
// A failed call's error reads "rpc error: code = <Code> desc = <message>" and carries
// ErrorKind kDeadlineExceeded, kUnavailable, kCanceled, kResourceExhausted, kNotFound or
// kUnimplemented when the call ended that way.
class JobClient {
 public:
  virtual ~JobClient() = default;

  // Completes the job with the given variables (a JSON object's text; empty sends none).
  [[nodiscard]] virtual Status CompleteJob(int64_t key, std::string_view variables_json,
                                           Deadline deadline) = 0;
  // Fails the job, leaving it `retries` retries; the message is sent as given.
  [[nodiscard]] virtual Status FailJob(int64_t key, int32_t retries, std::string_view message,
                                       Deadline deadline) = 0;
  // Moves the activated job's time-out to `timeout` from now: the engine hands the job out
  // again only after that, whatever time-out it was activated with. Errors: kNotFound for a
  // job the engine does not know (finished, or never there); FailedPrecondition (kGeneric)
  // for a job that is not activated; kUnimplemented from a gateway older than 8.4, which will
  // never offer the call. This default answers kUnimplemented, as such a gateway would.
  [[nodiscard]] virtual Status UpdateJobTimeout(int64_t key, std::chrono::milliseconds timeout,
                                                Deadline deadline);

  // Sends one command without holding the calling thread for the gateway's answer; `done`
  // gets the outcome. Any unary job command goes this way, so that a caller can keep many of
  // them in flight from one thread. Returns the call, for a caller that may want to cancel
  // it; null when it has ended already (done has run). This default sends the command
  // synchronously on the calling thread; the gRPC client overrides it.
  virtual std::shared_ptr<AsyncCall> SendAsync(JobCommand command, Deadline deadline,
                                               CommandDone done);

  using FailCommand = zeebe::FailCommand;
  // Sends many fail commands at once, all bounded by the one deadline, and returns one
  // status per command in the order given, by the deadline. Commands start in the order
  // given; a command not yet sent when the deadline passes fails with kDeadlineExceeded.
  // This default sends them one after another; a client that can have many calls in flight
  // overrides it.
  [[nodiscard]] virtual std::vector<Status> FailJobs(std::span<const FailCommand> commands,
                                                     Deadline deadline);
  // The same, with one command for every key (the command's own key is not used), so that
  // a batch of one message holds it once: a stop's hand-back. `retry_backoffs`, unless
  // empty, gives each key a back-off of its own in place of the command's. The default
  // sends them one after another, as the other default does.
  [[nodiscard]] virtual std::vector<Status> FailJobs(
      std::span<const int64_t> keys, const FailCommand& command,
      std::span<const std::chrono::milliseconds> retry_backoffs, Deadline deadline);
};

// Fails the job with one retry fewer than it has and the message exactly as given ("%" signs
// and braces included). The error, if any, reads "fail job <key>: <client error>" and keeps
// the client error's kind.
[[nodiscard]] Status FailJob(Deadline deadline, JobClient& client, const Job& job,
                             std::string_view message);

// The retries a fail command leaves a job that has `retries`: one fewer (the lowest int32
// has no "one fewer" and is sent unchanged rather than wrapping around).
int32_t OneRetryFewer(int32_t retries);

}  // namespace marrick::zeebe
