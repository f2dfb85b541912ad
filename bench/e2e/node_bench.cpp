// marrick beside a job worker written with the workflow engine's official Node client
// (bench/node/worker.js, on zeebe-node at the exact version of bench/node/package.json),
// both serving the same delay jobs on the gateway test server in this process, one after
// the other in alternating rounds, each round on a gateway of its own:
//
//   throughput  20k zero-delay jobs ({"delay_type":"period"}) created at once: jobs/s from
//               creation to the last completion, and the user+system CPU seconds the
//               worker's process used over that interval (/proc/<pid>/stat) per job;
//               median of five rounds each, with the spread
//   waits       one-hour waits ({"delay_type":"period","hours":1}) held: RSS with N waits
//               minus the same process's RSS with none (after a warm-up), N = 10k, then
//               100k in the same process; median of three rounds each, with the spread
//
// marrick runs as deployed (deadline records in the redis-server of this driver, the admin
// listener on, not scraped); the Node worker with the client's defaults but a 5 ms poll
// interval (see worker.js).
//
//   node_bench [figure ...] [--scale F]    (no figure: all of them)
// --scale multiplies the job counts for a quicker look; the table is only comparable with
// the goals at 1. Progress goes to standard error, the table rows (bench/support/table_row.h)
// to standard output. The Node client must be installed: scripts/setup.sh --bench.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "gateway_server.h"
#include "redis/redis_server.h"
#include "service_process.h"
#include "table_row.h"

namespace marrick::bench {

const std::string_view kProgram = "node";

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::NewJob;
using testing::TestGateway;

const std::string kZeroDelay = Headers(R"({"delay_type":"period"})");
const std::string kHour = Headers(R"({"delay_type":"period","hours":1})");

std::string Variables(size_t i) {
  return fmt::format(R"({{"#project":"p","i":{}}})", i);
}

enum class Side { kMarrick, kNode };
constexpr Side kSides[] = {Side::kNode, Side::kMarrick};
std::string_view Name(Side side) {
  return side == Side::kMarrick ? "marrick" : "zeebe-node";
}

// The version of the Node client installed beside worker.js, or "" when it is missing.
std::string NodeClientVersion() {
  const auto manifest =
      std::filesystem::path(NODE_WORKER_JS).parent_path() / "node_modules/zeebe-node/package.json";
  std::ifstream in(manifest);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::Parse(text);
  if (!parsed) return "";
  const json::Value* version = parsed->Find("version");
  return version != nullptr && version->IsString() ? version->AsString() : "";
}

class Bench {
 public:
  Bench() {
    node_client_ = NodeClientVersion();
    if (node_client_.empty()) {
      Die(fmt::format("zeebe-node is not installed beside {}: run scripts/setup.sh --bench",
                      NODE_WORKER_JS));
    }
    auto redis = testing::RedisServer::Launch();
    if (!redis) Die("redis-server: " + redis.error().text());
    redis_ = std::move(*redis);
    char dir[] = "/tmp/marrick-node-XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("cannot make a working directory");
    dir_ = dir;
  }
  ~Bench() { std::filesystem::remove_all(dir_); }

  // "zeebe-node 8.3.2": what the baseline column names.
  std::string BaselineName() const { return "zeebe-node " + node_client_; }

  // A gateway of its own for one round, its job store empty; Redis is emptied with it, since
  // every gateway's job keys start at the same number.
  std::unique_ptr<TestGateway> NewGateway() {
    (void)redis_->Command({"FLUSHALL"});
    auto gateway =
        std::make_unique<TestGateway>(testing::TestGatewayOptions{.record_requests = false});
    if (auto started = gateway->Start(); !started) Die(started.error().text());
    return gateway;
  }

  ServiceProcess Start(Side side, const TestGateway& gateway, const std::string& type) {
    if (side == Side::kNode) {
      return Launch({NODE_BIN, NODE_WORKER_JS, "--gateway", gateway.address(), "--type", type},
                    type + ".node.log");
    }
    const std::string config = fmt::format("{}/{}.yaml", dir_, type);
    std::ofstream(config) << fmt::format(
        "RunMode: bench\nFlowTypeName: {}\nMaxDelayInHour: 48\nMaxWaitingJobs: 2000000\n"
        "Log:\n  Level: 2\nZeebe:\n  GatewayAddress: {}\n  UsePlaintextConnection: true\n"
        "Redis:\n  Addrs: [{}]\nAdmin:\n  Address: 127.0.0.1:0\n",
        type, gateway.address(), redis_->address());
    return Launch({MARRICK_BIN, "-c", config}, type + ".marrick.log");
  }

 private:
  ServiceProcess Launch(const std::vector<std::string>& argv, const std::string& log) {
    auto process = ServiceProcess::Start(argv, dir_ + "/" + log);
    if (!process) Die(process.error().text());
    return std::move(*process);
  }

  std::string node_client_;
  std::unique_ptr<testing::RedisServer> redis_;
  std::string dir_;
};

// The worker has served jobs on every path once, and its JIT (Node) has seen them.
void WarmUp(TestGateway& gateway, ServiceProcess& process, const std::string& type, int count) {
  if (!ServeWarmUp(gateway, process, type, kZeroDelay, Variables(0), count)) {
    Die(type + ": warm-up jobs were not completed:\n" + process.OutputTail());
  }
}

std::string MedianAndSpread(const std::vector<double>& v, std::string_view unit) {
  return fmt::format("{:.0f} {} (median of {}, {:.0f}–{:.0f})", Percentile(v, 0.5), unit, v.size(),
                     *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

// ---- zero-delay throughput and CPU per job ----

struct ThroughputRound {
  double jobs_per_second = 0;
  double cpu_us_per_job = 0;
  // This driver's CPU over the same interval per job: the gateway test server's share of the
  // two cores, which bounds both sides.
  double gateway_cpu_us_per_job = 0;
};

ThroughputRound MeasureThroughput(Bench& bench, Side side, const std::string& type, size_t count) {
  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  outcomes.Reserve(count + 2048);
  auto process = bench.Start(side, *gateway, type);
  WarmUp(*gateway, process, type, 2000);
  const size_t before = outcomes.CompletedCount();
  std::vector<NewJob> jobs;
  jobs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    jobs.push_back(NewJob{.type = type, .custom_headers = kZeroDelay, .variables = Variables(i)});
  }
  const auto cpu_before = process.CpuTime();
  const auto driver_before = SelfCpuTime();
  const auto start = system_clock::now();
  for (auto& job : jobs) gateway->CreateJob(std::move(job));
  if (!PollUntil(
          process, [&] { return outcomes.CompletedCount() >= before + count; },
          steady_clock::now() + 180s, 5ms)) {
    Die(fmt::format("{}: {} of {} jobs completed\n{}", type, outcomes.CompletedCount() - before,
                    count, process.OutputTail()));
  }
  const auto cpu_after = process.CpuTime();
  const auto driver_after = SelfCpuTime();
  if (outcomes.FailedCount() != 0) Die(type + ": jobs failed\n" + process.OutputTail());
  const auto last = outcomes.Completed().back().at;
  process.Stop(30s);
  const double n = static_cast<double>(count);
  return {
      .jobs_per_second = n / std::chrono::duration<double>(last - start).count(),
      .cpu_us_per_job = static_cast<double>((cpu_after - cpu_before).count()) / n,
      .gateway_cpu_us_per_job = static_cast<double>((driver_after - driver_before).count()) / n};
}

void Throughput(Bench& bench, double scale) {
  const size_t count = static_cast<size_t>(std::lround(20'000 * scale));
  std::map<Side, std::vector<double>> rates, cpu;
  for (int round = 0; round < kRatioRounds; ++round) {
    for (Side side : kSides) {
      const auto r =
          MeasureThroughput(bench, side, fmt::format("node-tp-{}-{}", Name(side), round), count);
      Progress(
          "throughput: round {}: {} {:.0f} jobs/s, {:.0f} µs CPU per job; the gateway (this "
          "process) {:.0f} µs per job",
          round, Name(side), r.jobs_per_second, r.cpu_us_per_job, r.gateway_cpu_us_per_job);
      rates[side].push_back(r.jobs_per_second);
      cpu[side].push_back(r.cpu_us_per_job);
    }
  }
  const RoundRatios rate_ratio = Ratios(rates[Side::kMarrick], rates[Side::kNode]);
  PrintRow(
      {.figure = fmt::format("zero-delay throughput, {} jobs, against the official Node client",
                             Count(static_cast<double>(count))),
       .value = MedianAndSpread(rates[Side::kMarrick], "jobs/s"),
       .baseline = bench.BaselineName() + " " + MedianAndSpread(rates[Side::kNode], "jobs/s"),
       .ratio = rate_ratio.Text(),
       .goal = "≥ 4× its throughput",
       .met = rate_ratio.median >= 4});
  const RoundRatios cpu_ratio = Ratios(cpu[Side::kMarrick], cpu[Side::kNode]);
  PrintRow({.figure = "CPU per zero-delay job (user+system), against the official Node client",
            .value = MedianAndSpread(cpu[Side::kMarrick], "µs/job"),
            .baseline = bench.BaselineName() + " " + MedianAndSpread(cpu[Side::kNode], "µs/job"),
            .ratio = cpu_ratio.Text(),
            .goal = "—",
            .met = std::nullopt});
}

// ---- bytes per one-hour wait ----

// Bytes per wait at each of `targets` (cumulative) in one process of the side.
std::vector<double> MeasureWaits(Bench& bench, Side side, const std::string& type,
                                 const std::vector<size_t>& targets) {
  auto gateway = bench.NewGateway();
  auto process = bench.Start(side, *gateway, type);
  WarmUp(*gateway, process, type, 200);
  const int64_t rss_idle = process.RssBytes();
  const size_t completed_before = gateway->jobs().Counts().completed;
  std::vector<double> per_wait;
  size_t created = 0;
  const auto first_created = steady_clock::now();
  for (size_t target : targets) {
    for (; created < target; ++created) {
      gateway->CreateJob(
          NewJob{.type = type, .custom_headers = kHour, .variables = Variables(created)});
    }
    // marrick's activations last 5 minutes (it moves each one's time-out to its wake-up);
    // past that the count would no longer say how many it holds.
    if (!PollUntil(
            process, [&] { return gateway->jobs().Counts().activated >= target; },
            first_created + 280s, 50ms)) {
      Die(fmt::format("{}: only {} of {} jobs were activated in time\n{}", type,
                      gateway->jobs().Counts().activated, target, process.OutputTail()));
    }
    process.WaitIdle(30s);
    const auto counts = gateway->jobs().Counts();
    if (counts.completed != completed_before || counts.failed != 0 || counts.activated != target) {
      Die(
          fmt::format("{}: jobs ended or came back while they should wait ({} completed, {} "
                      "failed, {} activated)",
                      type, counts.completed - completed_before, counts.failed, counts.activated));
    }
    const int64_t rss = process.RssBytes();
    per_wait.push_back(static_cast<double>(rss - rss_idle) / static_cast<double>(target));
    Progress("waits: {}: idle RSS {:.1f} MB, {} waits {:.1f} MB, {:.0f} B/wait", Name(side),
             rss_idle / 1e6, target, rss / 1e6, per_wait.back());
  }
  // Handing the waits back is not what is measured.
  process.Kill();
  return per_wait;
}

void Waits(Bench& bench, double scale) {
  std::vector<size_t> targets;
  for (size_t n : {10'000, 100'000}) {
    targets.push_back(static_cast<size_t>(std::lround(static_cast<double>(n) * scale)));
  }
  constexpr int kRounds = 3;
  // bytes[side][target index] over the rounds
  std::map<Side, std::vector<std::vector<double>>> bytes;
  for (int round = 0; round < kRounds; ++round) {
    for (Side side : kSides) {
      auto per_wait =
          MeasureWaits(bench, side, fmt::format("node-waits-{}-{}", Name(side), round), targets);
      bytes[side].resize(targets.size());
      for (size_t i = 0; i < targets.size(); ++i) bytes[side][i].push_back(per_wait[i]);
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    const RoundRatios ratio = Ratios(bytes[Side::kMarrick][i], bytes[Side::kNode][i]);
    PrintRow(
        {.figure = fmt::format("bytes per one-hour wait, N={}, against the official Node client",
                               Count(static_cast<double>(targets[i]))),
         .value = MedianAndSpread(bytes[Side::kMarrick][i], "B/wait"),
         .baseline = bench.BaselineName() + " " + MedianAndSpread(bytes[Side::kNode][i], "B/wait"),
         .ratio = ratio.Text(),
         .goal = "≤ ¼ of its memory per wait",
         .met = ratio.median <= 0.25});
  }
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  using namespace marrick::bench;
  return RunFigures<Bench>(argc, argv, "node_bench",
                           {{"throughput", Throughput}, {"waits", Waits}});
}
