// How many fail commands one FailJobs batch gets done within a 10 s deadline, against the
// gateway test server in this process on loopback (recording nothing): with a gateway that
// answers at once, and with one that takes 5 ms per command. The baseline is the same batch
// sent one command after another (JobClient's default FailJobs) in the same run.
//
//   fail_jobs_bench [--scale F]
// --scale multiplies the job counts for a quicker look; the table is only comparable with
// the goals at 1. Progress goes to standard error, the table rows to standard output.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_server.h"
#include "table_row.h"
#include "zeebe/grpc_client.h"

namespace marrick::bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct Outcome {
  size_t done = 0;     // commands the gateway accepted within 10 s of the start
  double seconds = 0;  // until the batch returned
};

// One batch of `jobs` fail commands against a fresh gateway with the given call delay.
Outcome RunBatch(size_t jobs, std::chrono::milliseconds call_delay, bool one_by_one) {
  testing::TestGateway gateway({.record_requests = false});
  if (auto started = gateway.Start(); !started) {
    fmt::print(stderr, "fail_jobs_bench: {}\n", started.error().text());
    std::exit(1);
  }
  std::vector<zeebe::JobClient::FailCommand> commands;
  commands.reserve(jobs);
  for (size_t i = 0; i < jobs; ++i) {
    commands.push_back(
        {.key = gateway.CreateJob({.type = "delay"}), .retries = 3, .message = "延时节点停止工作"});
  }
  gateway.SetCallDelay(call_delay);
  // Counted where the commands arrive, so that "within 10 s" is what the gateway saw by then,
  // whenever the batch itself returns.
  std::atomic<size_t> within{0};
  std::atomic<steady_clock::time_point> until{steady_clock::time_point::max()};
  gateway.jobs().SetOutcomeListener([&](const testing::StoredJob&) {
    if (steady_clock::now() <= until.load()) ++within;
  });
  auto client = zeebe::NewGrpcClient({.gateway_address = gateway.address(), .use_plaintext = true});
  if (!client) std::exit(1);
  // Open the connection first, as a running service has it open already.
  (void)(*client)->GetTopology(std::chrono::system_clock::now() + 5s);

  auto deadline = std::chrono::system_clock::now() + 10s;
  auto start = steady_clock::now();
  until = start + 10s;
  std::vector<Status> results = one_by_one ? (*client)->JobClient::FailJobs(commands, deadline)
                                           : (*client)->FailJobs(commands, deadline);
  Outcome outcome{.seconds = std::chrono::duration<double>(steady_clock::now() - start).count()};
  (void)(*client)->Close();
  gateway.jobs().SetOutcomeListener(nullptr);
  outcome.done = within;
  // The client's answers agree with the gateway's count unless answers arrived after 10 s.
  size_t answered = 0;
  for (const Status& result : results) answered += result.has_value() ? 1 : 0;
  if (answered != outcome.done) {
    fmt::print(stderr, "fail_jobs_bench: {} answered, {} of them within 10 s\n", answered,
               outcome.done);
  }
  return outcome;
}

void Figure(std::string_view name, size_t jobs, std::chrono::milliseconds delay, size_t goal) {
  fmt::print(stderr, "fail_jobs_bench: {} ...\n", name);
  Outcome batch = RunBatch(jobs, delay, false);
  Outcome serial = RunBatch(jobs, delay, true);
  fmt::print(stderr, "fail_jobs_bench: batch {} in {:.2f} s, one by one {} in {:.2f} s\n",
             batch.done, batch.seconds, serial.done, serial.seconds);
  PrintRow({.figure = std::string(name),
            .value = fmt::format("{} of {} within 10 s (returned after {:.1f} s)", batch.done, jobs,
                                 batch.seconds),
            .baseline = fmt::format("{} within 10 s one by one", serial.done),
            .ratio = serial.done == 0
                         ? "—"
                         : fmt::format("{:.1f}x", static_cast<double>(batch.done) /
                                                      static_cast<double>(serial.done)),
            .goal = fmt::format("≥ {} within 10 s", goal),
            .met = batch.done >= goal});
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
  marrick::bench::Figure("hand-back batch (client FailJobs), loopback", scaled(100'000), 0ms,
                         scaled(100'000));
  marrick::bench::Figure("hand-back batch (client FailJobs), 5 ms per command", scaled(100'000),
                         5ms, scaled(10'000));
  return 0;
}
