// How fast one FailJobs batch (the stop's hand-back) gets its fail commands accepted, against
// the gateway test server in this process on loopback (recording nothing): with a gateway
// that answers at once, with one that takes 5 ms per command, and with one that takes 5 ms
// and pushes back past 100 commands in flight (RESOURCE_EXHAUSTED, as the engine's
// back-pressure does). The baseline, in the same run, is the previous design of the batch:
// one connection, 128 commands in flight, a refused command not sent again.
//
//   fail_jobs_bench [--scale F]
// --scale multiplies the job counts for a quicker look; the table is only comparable with
// the goals at 1. Progress goes to standard error, the table rows to standard output.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_server.h"
#include "table_row.h"
#include "zeebe/fail_batch.h"
#include "zeebe/grpc_client.h"
#include "zeebe/rpc_error.h"

namespace marrick::bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct Outcome {
  size_t done = 0;     // commands the gateway accepted within 10 s of the start
  double seconds = 0;  // until the batch returned
  size_t refused = 0;  // calls the gateway refused for its limit
};

// One batch of `jobs` fail commands against a fresh gateway with the given call delay and
// limit of calls in flight (0: none), sent by the client (`previous` false) or by the
// previous design.
Outcome RunBatch(size_t jobs, std::chrono::milliseconds call_delay, size_t limit, bool previous) {
  testing::TestGateway gateway({.record_requests = false});
  if (auto started = gateway.Start(); !started) {
    fmt::print(stderr, "fail_jobs_bench: {}\n", started.error().text());
    std::exit(1);
  }
  std::vector<int64_t> keys;
  keys.reserve(jobs);
  for (size_t i = 0; i < jobs; ++i) keys.push_back(gateway.CreateJob({.type = "delay"}));
  const zeebe::FailCommand command{.retries = 3, .message = "延时节点停止工作"};
  gateway.SetCallDelay(call_delay);
  gateway.LimitCallsInFlight("FailJob", limit);
  // Counted where the commands arrive, so that "within 10 s" is what the gateway saw by then,
  // whenever the batch itself returns.
  std::atomic<size_t> within{0};
  std::atomic<steady_clock::time_point> until{steady_clock::time_point::max()};
  gateway.jobs().SetOutcomeListener([&](const testing::StoredJob&) {
    if (steady_clock::now() <= until.load()) ++within;
  });
  auto client = zeebe::NewGrpcClient({.gateway_address = gateway.address(), .use_plaintext = true});
  if (!client) std::exit(1);
  // The previous design: one connection of its own, 128 in flight, no second attempt.
  zeebe::FailConnection one;
  one.channel = grpc::CreateChannel(gateway.address(), grpc::InsecureChannelCredentials());
  one.stub = std::make_shared<gateway_protocol::Gateway::Stub>(one.channel);
  // Connections open first, as a running service has its main one open already.
  (void)(*client)->GetTopology(std::chrono::system_clock::now() + 5s);
  (void)one.channel->WaitForConnected(std::chrono::system_clock::now() + 5s);

  auto deadline = std::chrono::system_clock::now() + 10s;
  auto start = steady_clock::now();
  until = start + 10s;
  std::vector<Status> results;
  if (previous) {
    results = zeebe::SendFailBatch(
        std::span<const zeebe::FailConnection>(&one, 1), zeebe::FailBatchCommands(keys, command),
        deadline, "", [](const grpc::Status& status) { return zeebe::RpcError(status); },
        zeebe::FailBatchPolicy{.in_flight = 128, .resend_refused = false});
  } else {
    results = (*client)->FailJobs(keys, command, {}, deadline);
  }
  Outcome outcome{.seconds = std::chrono::duration<double>(steady_clock::now() - start).count(),
                  .refused = gateway.RefusedForLimit("FailJob")};
  (void)(*client)->Close();
  gateway.jobs().SetOutcomeListener(nullptr);
  outcome.done = within;
  // The client's answers agree with the gateway's count unless answers arrived after 10 s.
  size_t answered = 0;
  std::map<std::string, size_t> errors;
  for (const Status& result : results) {
    answered += result.has_value() ? 1 : 0;
    if (!result) ++errors[result.error().text()];
  }
  for (const auto& [text, count] : errors) {
    fmt::print(stderr, "fail_jobs_bench:   {} answered {}\n", count, text);
  }
  if (answered != outcome.done) {
    fmt::print(stderr, "fail_jobs_bench: {} answered, {} of them within 10 s\n", answered,
               outcome.done);
  }
  return outcome;
}

struct Figure {
  std::string_view name;
  size_t jobs;
  std::chrono::milliseconds delay;
  size_t limit;
  std::optional<double> rate_goal;  // commands a second, besides all within 10 s
};

void Measure(const Figure& f) {
  fmt::print(stderr, "fail_jobs_bench: {} ...\n", f.name);
  Outcome batch = RunBatch(f.jobs, f.delay, f.limit, false);
  Outcome previous = RunBatch(f.jobs, f.delay, f.limit, true);
  const double rate = static_cast<double>(batch.done) / std::min(batch.seconds, 10.0);
  const double previous_rate =
      static_cast<double>(previous.done) / std::min(previous.seconds, 10.0);
  fmt::print(stderr,
             "fail_jobs_bench: batch {} in {:.2f} s ({} refusals), previous design {} in {:.2f} s "
             "({} refusals)\n",
             batch.done, batch.seconds, batch.refused, previous.done, previous.seconds,
             previous.refused);
  const bool all = batch.done == f.jobs;
  PrintRow({.figure = std::string(f.name),
            .value = fmt::format(
                "{} of {} within 10 s, returned after {:.2f} s ({:.0f}/s{})", batch.done, f.jobs,
                batch.seconds, rate,
                f.limit > 0 ? fmt::format(", {} refusals sent again", batch.refused) : ""),
            .baseline = fmt::format("one connection, 128 in flight, no second attempt: {} in "
                                    "{:.2f} s ({:.0f}/s)",
                                    previous.done, previous.seconds, previous_rate),
            .ratio = previous.done == 0
                         ? "—"
                         : fmt::format("{:.2f}x the rate, {:.2f}x accepted", rate / previous_rate,
                                       static_cast<double>(batch.done) /
                                           static_cast<double>(previous.done)),
            .goal = f.rate_goal ? fmt::format("all within 10 s, ≥ {:.0f}/s", *f.rate_goal)
                                : "all within 10 s",
            .met = all && (!f.rate_goal || rate >= *f.rate_goal)});
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
  }
  auto scaled = [&](double n) { return static_cast<size_t>(std::max(1.0, n * scale)); };
  // 100k handed back with the 3 s exit's pause and steps left out need 50,000 a second.
  marrick::bench::Measure({.name = "hand-back batch (client FailJobs), 100k, loopback",
                           .jobs = scaled(100'000),
                           .delay = 0ms,
                           .limit = 0,
                           .rate_goal = 50'000});
  marrick::bench::Measure({.name = "hand-back batch (client FailJobs), 100k, 5 ms per command",
                           .jobs = scaled(100'000),
                           .delay = 5ms,
                           .limit = 0});
  marrick::bench::Measure(
      {.name = "hand-back batch (client FailJobs), 100k, 5 ms per command, 100 in flight at most "
               "(RESOURCE_EXHAUSTED past them)",
       .jobs = scaled(100'000),
       .delay = 5ms,
       .limit = 100});
  return 0;
}
