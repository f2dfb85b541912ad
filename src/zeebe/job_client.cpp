#include "zeebe/job_client.h"

#include <fmt/format.h>

#include <limits>

namespace marrick::zeebe {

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
