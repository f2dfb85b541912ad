#include "zeebe/job_client.h"

#include <fmt/format.h>

#include <limits>

namespace marrick::zeebe {

std::vector<Status> JobClient::FailJobs(std::span<const FailCommand> commands, Deadline deadline) {
  std::vector<Status> results;
  results.reserve(commands.size());
  for (const FailCommand& command : commands) {
    // Once the deadline has passed the rest are not sent: each would only fail at once.
    if (deadline != kNoDeadline && std::chrono::system_clock::now() >= deadline) {
      results.push_back(Fail("rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
                             ErrorKind::kDeadlineExceeded));
      continue;
    }
    results.push_back(FailJob(command.key, command.retries, command.message, deadline));
  }
  return results;
}

Status JobClient::UpdateJobTimeout(int64_t, std::chrono::milliseconds, Deadline) {
  return Fail("rpc error: code = Unimplemented desc = the client cannot move job time-outs",
              ErrorKind::kUnimplemented);
}

Status FailJob(Deadline deadline, JobClient& client, const Job& job, std::string_view message) {
  // The lowest int32 has no "one fewer"; it is sent unchanged rather than wrapping around.
  int32_t retries =
      job.Retries == std::numeric_limits<int32_t>::min() ? job.Retries : job.Retries - 1;
  Status sent = client.FailJob(job.Key, retries, message, deadline);
  if (!sent) {
    return Fail(fmt::format("fail job {}: {}", job.Key, sent.error().text()), sent.error().kind());
  }
  return {};
}

}  // namespace marrick::zeebe
