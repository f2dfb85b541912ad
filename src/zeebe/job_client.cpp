/*
 * Builds the batch and asynchronous job commands out of the blocking CompleteJob and FailJob, so a
 * client with only those two still offers the whole interface. Everything runs on the calling
 * thread: SendAsync reports through its callback before it returns, and both FailJobs overloads go
 * through one sequential loop. The free FailJob adds the retry arithmetic and the job's key in the
 * error text.
 */
#include "zeebe/job_client.h"

#include <fmt/format.h>

#include <limits>

namespace marrick::zeebe {

std::shared_ptr<AsyncCall> JobClient::SendAsync(JobCommand command, Deadline deadline,
                                                CommandDone done) {
  if (auto* complete = std::get_if<CompleteCommand>(&command)) {
    done(CompleteJob(complete->key, complete->variables, deadline));
  } else if (auto* fail = std::get_if<FailCommand>(&command)) {
    done(FailJob(fail->key, fail->retries, fail->message, deadline));
  } else {
    // The two tests above leave only this alternative; a new command type needs its own branch, or
    // std::get throws here.
    const auto& update = std::get<UpdateTimeoutCommand>(command);
    done(UpdateJobTimeout(update.key, update.timeout, deadline));
  }
  return nullptr;
}

namespace {

// Sends `count` fail commands one after another; `at(i)` gives the i-th command's key and
// its other fields.
template <class At>
std::vector<Status> FailOneByOne(JobClient& client, size_t count, At at, Deadline deadline) {
  std::vector<Status> results;
  results.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Once the deadline has passed the rest are not sent: each would only fail at once.
    if (deadline != kNoDeadline && std::chrono::system_clock::now() >= deadline) {
      results.push_back(Fail("rpc error: code = DeadlineExceeded desc = Deadline Exceeded",
                             ErrorKind::kDeadlineExceeded));
      // Carries on rather than stopping, so there is one status per command: if the deadline
      // passes after three of five, the last two get this error.
      continue;
    }
    // The command is bound by reference, so a message shared by every key is not copied per job.
    const auto [key, command] = at(i);
    results.push_back(client.FailJob(key, command.retries, command.message, deadline));
  }
  return results;
}

}  // namespace

std::vector<Status> JobClient::FailJobs(std::span<const FailCommand> commands, Deadline deadline) {
  return FailOneByOne(
      *this, commands.size(),
      [&](size_t i) -> std::pair<int64_t, const FailCommand&> {
        return {commands[i].key, commands[i]};
      },
      deadline);
}

std::vector<Status> JobClient::FailJobs(std::span<const int64_t> keys, const FailCommand& command,
                                        std::span<const std::chrono::milliseconds>,
                                        Deadline deadline) {
  return FailOneByOne(
      *this, keys.size(),
      [&](size_t i) -> std::pair<int64_t, const FailCommand&> {
        return {keys[i], command};
      },
      deadline);
}

Status JobClient::UpdateJobTimeout(int64_t, std::chrono::milliseconds, Deadline) {
  return Fail("rpc error: code = Unimplemented desc = the client cannot move job time-outs",
              ErrorKind::kUnimplemented);
}

int32_t OneRetryFewer(int32_t retries) {
  // 3 becomes 2 and 0 becomes -1; subtracting from the lowest value would be signed overflow,
  // which is undefined.
  return retries == std::numeric_limits<int32_t>::min() ? retries : retries - 1;
}

Status FailJob(Deadline deadline, JobClient& client, const Job& job, std::string_view message) {
  Status sent = client.FailJob(job.Key, OneRetryFewer(job.Retries), message, deadline);
  if (!sent) {
    return Fail(fmt::format("fail job {}: {}", job.Key, sent.error().text()), sent.error().kind());
  }
  return {};
}

}  // namespace marrick::zeebe
