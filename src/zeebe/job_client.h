#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "zeebe/job.h"

namespace marrick::zeebe {

// When a call to the gateway gives up. kNoDeadline lets the call wait as long as the
// transport does.
using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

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

  // One fail command of a batch.
  struct FailCommand {
    int64_t key = 0;
    int32_t retries = 0;
    std::string message;
  };
  // Sends many fail commands at once, all bounded by the one deadline, and returns one
  // status per command in the order given. Commands start in the order given; a command
  // not yet sent when the deadline passes fails with kDeadlineExceeded. This default sends
  // them one after another; a client that can have many calls in flight overrides it.
  [[nodiscard]] virtual std::vector<Status> FailJobs(std::span<const FailCommand> commands,
                                                     Deadline deadline);
};

// Fails the job with one retry fewer than it has and the message exactly as given ("%" signs
// and braces included). The error, if any, reads "fail job <key>: <client error>" and keeps
// the client error's kind.
[[nodiscard]] Status FailJob(Deadline deadline, JobClient& client, const Job& job,
                             std::string_view message);

}  // namespace marrick::zeebe
