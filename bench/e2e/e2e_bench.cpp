// The end-to-end figures of the benchmark table, each measured on the real marrick
// executable (Release) against a gateway that speaks the engine's protocol over real gRPC
// (the TestGateway of the tests, in this process, recording nothing) and a redis-server,
// both on loopback:
//
//   waits       concurrent waits held, the admin listener on as deployed: RSS growth per
//               job waiting one hour, N = 10k, 100k, 1M in one marrick process (cumulative),
//               beside the same process's RSS with none waiting
//   lateness    100k "date" waits spread over 60 s: completion at the gateway minus wake time
//   burst       10k jobs due at the same instant: due time to the last completion
//   throughput  zero-delay jobs with five template fragments, jobs/s, against the minimal
//               worker (bench/e2e/minimal_worker.cpp) on the same gateway
//   startup     exec to the first activation request, and RSS when idle; the minimal worker
//               alongside for reference
//   admin       the throughput figure's jobs with the admin listener on and /metrics,
//               /healthz and /readyz fetched every second, against the same with it off
//   handback    the stop of a marrick holding 100k waits, with a gateway answering at once
//               and one taking 5 ms per command: jobs handed back, the time to the exit and
//               each side's CPU per command, three rounds each, against the stop of a marrick
//               holding none
//
//   e2e_bench [figure ...] [--scale F]    (no figure: all of them)
// --scale multiplies the job counts (and the lateness spread) for a quicker look; the table
// is only comparable with the goals at 1. Progress goes to standard error, the table rows
// (bench/support/table_row.h) to standard output.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "gateway_server.h"
#include "json/json.h"
#include "metrics/scrape.h"
#include "redis/redis_server.h"
#include "service_process.h"
#include "table_row.h"

namespace marrick::bench {

const std::string_view kProgram = "e2e";

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::JobState;
using testing::NewJob;
using testing::TestGateway;

// What every figure runs against: a redis-server, a gateway and a working directory.
class Bench {
 public:
  Bench() {
    auto redis = testing::RedisServer::Launch();
    if (!redis) Die("redis-server: " + redis.error().text());
    redis_ = std::move(*redis);
    char dir[] = "/tmp/marrick-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("cannot make a working directory");
    dir_ = dir;
  }
  ~Bench() { std::filesystem::remove_all(dir_); }

  // A gateway of its own for one figure, so that its job store starts empty. Its job keys
  // start where every gateway's do, so the deadline records an earlier figure left in
  // Redis (jobs killed while waiting, or not handed back in time) are removed with it: a new
  // job would otherwise find an old record under its key and wait an hour.
  std::unique_ptr<TestGateway> NewGateway(bool record_requests = false) {
    FlushRedis();
    auto gateway = std::make_unique<TestGateway>(
        testing::TestGatewayOptions{.record_requests = record_requests});
    if (auto started = gateway->Start(); !started) Die(started.error().text());
    return gateway;
  }

  // Starts marrick serving `type` on the gateway, logging errors only; `extra` is added to
  // its configuration (YAML lines).
  ServiceProcess StartMarrick(const TestGateway& gateway, const std::string& type,
                              bool durable_deadlines = true, const std::string& extra = "") {
    const std::string config = fmt::format("{}/{}.yaml", dir_, type);
    std::ofstream(config) << fmt::format(
        "RunMode: bench\nFlowTypeName: {}\nMaxDelayInHour: 48\nMaxWaitingJobs: 2000000\n"
        "DurableDeadlines: {}\n"
        "Log:\n  Level: 2\nZeebe:\n  GatewayAddress: {}\n  UsePlaintextConnection: true\n"
        "Redis:\n  Addrs: [{}]\n{}",
        type, durable_deadlines, gateway.address(), redis_->address(), extra);
    return Launch({MARRICK_BIN, "-c", config}, type + ".marrick.log");
  }

  ServiceProcess StartMinimalWorker(const TestGateway& gateway, const std::string& type) {
    return Launch({MINIMAL_WORKER_BIN, "--gateway", gateway.address(), "--type", type},
                  type + ".minimal.log");
  }

  // Bytes the Redis server uses now (INFO memory, used_memory).
  int64_t RedisUsedMemory() const {
    auto reply = redis_->Command({"INFO", "memory"});
    if (!reply) Die("redis INFO: " + reply.error().text());
    auto at = reply->text.find("used_memory:");
    if (at == std::string::npos) Die("redis INFO without used_memory");
    return std::stoll(reply->text.substr(at + 12));
  }
  void FlushRedis() const { (void)redis_->Command({"FLUSHALL"}); }

 private:
  ServiceProcess Launch(const std::vector<std::string>& argv, const std::string& log) {
    auto process = ServiceProcess::Start(argv, dir_ + "/" + log);
    if (!process) Die(process.error().text());
    return std::move(*process);
  }

  std::unique_ptr<testing::RedisServer> redis_;
  std::string dir_;
};

// Creates `count` zero-delay jobs and waits until they are completed: the process has then
// served jobs on every path once.
void WarmUp(TestGateway& gateway, ServiceProcess& process, const std::string& type,
            const std::string& headers, const std::string& variables = R"({"#project":"p"})",
            int count = 200) {
  if (!ServeWarmUp(gateway, process, type, headers, variables, count)) {
    Die("warm-up jobs were not completed:\n" + process.OutputTail());
  }
}

const std::string kPastDate = Headers(R"({"delay_type":"date","date":"2020-01-01 00:00:00"})");

// ---- concurrent waits held ----

void Waits(Bench& bench, double scale) {
  const std::string type = "bench-waits";
  auto gateway = bench.NewGateway();
  // As deployed: the admin listener on (not scraped), so metrics are collected.
  auto marrick =
      bench.StartMarrick(*gateway, type, true,
                         fmt::format("Admin:\n  Address: 127.0.0.1:{}\n", testing::PickFreePort()));
  WarmUp(*gateway, marrick, type, kPastDate);
  marrick.WaitIdle(30s);
  const int64_t rss_idle = marrick.RssBytes();
  const size_t completed_before = gateway->jobs().Counts().completed;
  Progress("waits: idle RSS {:.1f} MB", rss_idle / 1e6);

  const std::string hour = Headers(R"({"delay_type":"period","hours":1})");
  const auto first_created = steady_clock::now();
  size_t created = 0;
  double variables_bytes = 0;  // total size of the variables texts
  struct Step {
    size_t n;
    std::optional<double> goal;  // bytes per wait
  };
  for (const Step& step :
       {Step{10'000, std::nullopt}, Step{100'000, 250.0}, Step{1'000'000, 200.0}}) {
    const size_t target = static_cast<size_t>(std::lround(static_cast<double>(step.n) * scale));
    const auto stage_start = steady_clock::now();
    const size_t stage_jobs = target - created;
    for (; created < target; ++created) {
      std::string variables = fmt::format(R"({{"#project":"p","i":{}}})", created);
      variables_bytes += static_cast<double>(variables.size());
      gateway->CreateJob(
          NewJob{.type = type, .custom_headers = hour, .variables = std::move(variables)});
    }
    // Each activation stays with marrick for 5 minutes; past that the gateway hands the
    // jobs out again and the count no longer says how many marrick holds.
    const auto give_up = first_created + 290s;
    if (!PollUntil(
            marrick, [&] { return gateway->jobs().Counts().activated >= target; }, give_up, 50ms)) {
      Die(fmt::format("waits: only {} of {} jobs were activated in time\n{}",
                      gateway->jobs().Counts().activated, target, marrick.OutputTail()));
    }
    const double accept_s = Seconds(steady_clock::now() - stage_start);
    // The last jobs handed out may still be resolving: done once marrick is idle.
    marrick.WaitIdle(30s);
    const auto counts = gateway->jobs().Counts();
    if (counts.completed != completed_before || counts.failed != 0 || counts.activated != target) {
      Die(
          fmt::format("waits: jobs ended or came back while they should wait ({} completed, {} "
                      "failed, {} activated)",
                      counts.completed - completed_before, counts.failed, counts.activated));
    }
    const int64_t rss = marrick.RssBytes();
    const double n = static_cast<double>(target);
    const double raw = static_cast<double>(rss - rss_idle) / n;
    const double per_job = raw - variables_bytes / n;
    Progress(
        "waits: {} held, RSS {:.1f} MB, {:.0f} B/job beyond {:.0f} B of variables ({:.0f} B "
        "with them); accepted at {:.0f} jobs/s",
        target, rss / 1e6, per_job, variables_bytes / n, raw,
        static_cast<double>(stage_jobs) / accept_s);
    PrintRow(
        {.figure = fmt::format("concurrent waits held, N={}, admin listener on", Count(n)),
         .value = fmt::format("{} held, {:.0f} B/job beyond the variables ({:.0f} B with them)",
                              Count(n), per_job, raw),
         .baseline = fmt::format("idle RSS {:.1f} MB, none waiting", rss_idle / 1e6),
         .ratio = "—",
         .goal = step.goal ? fmt::format("≤ {:.0f} B/job", *step.goal) : "—",
         .met = step.goal ? std::optional<bool>(per_job <= *step.goal && n >= step.n * scale)
                          : std::nullopt});
  }
  // Handing a million jobs back one by one is not what this figure measures.
  marrick.Kill();
}

// ---- wake-up lateness and burst ----

struct Lateness {
  std::vector<double> ms;  // completion minus wake time, per job
  size_t missing = 0;      // jobs not completed
  // The baseline: how late a thread of this driver that only sleeps until each wake time
  // wakes up, over the same window. It shows what the machine's scheduling alone adds.
  std::vector<double> probe_ms;
};

// Creates one "date" job per wake time, waits until marrick holds them all, then until every
// one is completed (or `deadline`), and returns each job's lateness.
Lateness RunWakes(Bench& bench, const std::string& type,
                  const std::vector<system_clock::time_point>& wakes,
                  system_clock::time_point deadline, bool probe) {
  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  outcomes.Reserve(wakes.size() + 256);
  auto marrick = bench.StartMarrick(*gateway, type);
  WarmUp(*gateway, marrick, type, kPastDate);
  const size_t warm = outcomes.CompletedCount();

  std::map<int64_t, system_clock::time_point> wake_of;
  for (auto wake : wakes) {
    int64_t key = gateway->CreateJob(
        NewJob{.type = type,
               .custom_headers =
                   Headers(fmt::format(R"({{"delay_type":"date","date":"{}"}})", LocalDate(wake))),
               .variables = R"({"#project":"p","i":123})"});
    wake_of[key] = wake;
  }
  const auto first_wake = *std::min_element(wakes.begin(), wakes.end());
  // Every job must be waiting before the first wake-up, or its lateness would tell how fast
  // jobs are accepted rather than how exactly they wake.
  const auto all_held = [&] { return gateway->jobs().Counts().activated >= wakes.size(); };
  if (!PollUntil(marrick, all_held,
                 steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                           first_wake - system_clock::now()),
                 10ms)) {
    Die(fmt::format("{}: only {} of {} jobs were waiting at the first wake-up", type,
                    gateway->jobs().Counts().activated, wakes.size()));
  }
  Progress("{}: {} jobs waiting, {:.1f} s before the first wake-up", type, wakes.size(),
           Millis(first_wake - system_clock::now()) / 1000);
  Lateness result;
  std::thread prober;
  if (probe) {
    result.probe_ms.reserve(wakes.size());
    prober = std::thread([&] {
      for (auto wake : wakes) {
        std::this_thread::sleep_until(wake);
        result.probe_ms.push_back(Millis(system_clock::now() - wake));
      }
    });
  }
  PollUntil(
      marrick,
      [&] { return outcomes.CompletedCount() + outcomes.FailedCount() >= warm + wakes.size(); },
      steady_clock::now() +
          std::chrono::duration_cast<steady_clock::duration>(deadline - system_clock::now()),
      50ms);
  if (prober.joinable()) prober.join();
  for (const auto& c : outcomes.Completed()) {
    auto wake = wake_of.find(c.key);
    if (wake != wake_of.end()) result.ms.push_back(Millis(c.at - wake->second));
  }
  result.missing = wakes.size() - result.ms.size();
  marrick.Stop(30s);
  return result;
}

void WakeLateness(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(100'000 * scale));
  const auto spread = std::chrono::milliseconds(std::lround(60'000 * scale));
  // Enough lead for marrick to accept every job before the first one is due.
  const auto first = system_clock::now() + 4s + std::chrono::milliseconds(jobs / 10);
  std::vector<system_clock::time_point> wakes;
  wakes.reserve(jobs);
  for (size_t i = 0; i < jobs; ++i) {
    auto at = first + spread * static_cast<int64_t>(i) / static_cast<int64_t>(jobs);
    wakes.push_back(std::chrono::floor<std::chrono::milliseconds>(at));
  }
  auto late = RunWakes(bench, "bench-lateness", wakes, wakes.back() + 30s, /*probe=*/true);
  const double p50 = Percentile(late.ms, 0.5), p99 = Percentile(late.ms, 0.99),
               max = late.ms.empty() ? 0 : *std::max_element(late.ms.begin(), late.ms.end()),
               min = late.ms.empty() ? 0 : *std::min_element(late.ms.begin(), late.ms.end());
  const auto& probe = late.probe_ms;
  const double probe_p50 = Percentile(probe, 0.5), probe_p99 = Percentile(probe, 0.99),
               probe_max = probe.empty() ? 0 : *std::max_element(probe.begin(), probe.end());
  Progress(
      "lateness: min {:.3f} ms, p50 {:.3f}, p90 {:.3f}, p99 {:.3f}, p99.9 {:.3f}, max {:.3f}, "
      "{} not completed",
      min, p50, Percentile(late.ms, 0.9), p99, Percentile(late.ms, 0.999), max, late.missing);
  Progress(
      "lateness: a thread sleeping until the same times: p50 {:.3f} ms, p90 {:.3f}, p99 "
      "{:.3f}, p99.9 {:.3f}, max {:.3f}",
      probe_p50, Percentile(probe, 0.9), probe_p99, Percentile(probe, 0.999), probe_max);
  PrintRow(
      {.figure = fmt::format("wake-up lateness, {} waits over {} s", Count(jobs),
                             spread.count() / 1000.0),
       .value = fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms", p50, p99, max),
       .baseline = fmt::format("sleeping thread: p50 {:.2f}, p99 {:.2f}, max {:.2f} ms", probe_p50,
                               probe_p99, probe_max),
       .ratio = fmt::format("p99 {:.1f}x", probe_p99 > 0 ? p99 / probe_p99 : 0),
       .goal = "p99 ≤ 2x the sleeping thread's, max ≤ 20 ms",
       .met = late.missing == 0 && min >= 0 && probe_p99 > 0 && p99 <= 2 * probe_p99 && max <= 20});
}

void Burst(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(10'000 * scale));
  const auto due = std::chrono::floor<std::chrono::milliseconds>(
      system_clock::now() + 4s + std::chrono::milliseconds(jobs / 10));
  std::vector<system_clock::time_point> wakes(jobs, due);
  auto late = RunWakes(bench, "bench-burst", wakes, due + 30s, /*probe=*/false);
  const double last = late.ms.empty() ? 0 : *std::max_element(late.ms.begin(), late.ms.end());
  Progress(
      "burst: first {:.1f} ms, median {:.1f} ms, last {:.1f} ms after the due time, {} not "
      "completed",
      late.ms.empty() ? 0 : *std::min_element(late.ms.begin(), late.ms.end()),
      Percentile(late.ms, 0.5), last, late.missing);
  PrintRow({.figure = fmt::format("burst of wake-ups, {} due at once", Count(jobs)),
            .value = fmt::format("last completed {:.0f} ms after due (median {:.0f} ms)", last,
                                 Percentile(late.ms, 0.5)),
            .baseline = "—",
            .ratio = "—",
            .goal = "all within 1 s",
            .met = late.missing == 0 && last <= 1000});
}

// ---- zero-delay throughput ----

// Five template fragments, resolved for every job; the date is long past, so the job is
// completed as soon as it is resolved.
const std::string kFiveFragments = Headers(
    R"({"delay_type":"{{kind}}","date":"${when}","note":"order {{order.id}} for ${customer.name}","minutes":"${wait.minutes}"})");

std::string FiveFragmentVariables(size_t i) {
  return fmt::format(
      R"({{"#project":"p","kind":"date","when":"2020-01-01 00:00:00","order":{{"id":{},"lines":[1,2,3]}},"customer":{{"name":"customer {}","city":"Lyon"}},"wait":{{"minutes":0}}}})",
      i, i % 97);
}

// Jobs per second from creating `count` jobs at once to the last completion.
double MeasureThroughput(TestGateway& gateway, Outcomes& outcomes, ServiceProcess& process,
                         const std::string& type, size_t count) {
  const size_t before = outcomes.CompletedCount();
  std::vector<NewJob> jobs;
  jobs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    jobs.push_back(NewJob{
        .type = type, .custom_headers = kFiveFragments, .variables = FiveFragmentVariables(i)});
  }
  const auto start = system_clock::now();
  for (auto& job : jobs) gateway.CreateJob(std::move(job));
  if (!PollUntil(
          process, [&] { return outcomes.CompletedCount() >= before + count; },
          steady_clock::now() + 120s)) {
    Die(fmt::format("throughput: {} of {} jobs completed\n{}", outcomes.CompletedCount() - before,
                    count, process.OutputTail()));
  }
  if (outcomes.FailedCount() != 0) Die("throughput: jobs failed\n" + process.OutputTail());
  const auto last = outcomes.Completed().back().at;
  return static_cast<double>(count) / std::chrono::duration<double>(last - start).count();
}

void Throughput(Bench& bench, double scale) {
  const size_t count = static_cast<size_t>(std::lround(30'000 * scale));
  // Rounds alternate, so that a noisy moment of the shared machine hits both sides.
  std::vector<double> marrick_rates, minimal_rates;
  for (int round = 0; round < kRatioRounds; ++round) {
    for (bool minimal : {true, false}) {
      const std::string type =
          fmt::format("bench-throughput-{}-{}", minimal ? "min" : "marrick", round);
      auto gateway = bench.NewGateway();
      Outcomes outcomes(*gateway);
      outcomes.Reserve(count + 256);
      auto process =
          minimal ? bench.StartMinimalWorker(*gateway, type) : bench.StartMarrick(*gateway, type);
      WarmUp(*gateway, process, type, kFiveFragments, FiveFragmentVariables(0), 2000);
      double rate = MeasureThroughput(*gateway, outcomes, process, type, count);
      Progress("throughput: {} {:.0f} jobs/s", minimal ? "minimal worker" : "marrick", rate);
      (minimal ? minimal_rates : marrick_rates).push_back(rate);
      process.Stop(30s);
    }
  }
  const double marrick = Percentile(marrick_rates, 0.5);
  const double minimal = Percentile(minimal_rates, 0.5);
  const RoundRatios ratio = Ratios(marrick_rates, minimal_rates);
  PrintRow({.figure = "zero-delay throughput, five template fragments",
            .value = fmt::format("{:.0f} jobs/s (median)", marrick),
            .baseline = fmt::format("minimal worker {:.0f} jobs/s (median)", minimal),
            .ratio = ratio.Text(),
            .goal = "≥ 5,000 jobs/s, ≥ 0.7",
            .met = marrick >= 5000 && ratio.median >= 0.7});
}

// ---- hand-back at the stop ----

// Starts marrick, lets `jobs` jobs wait an hour, and returns once all are held; `rss_idle`,
// when given, receives the process's RSS once warmed up, before the first wait.
ServiceProcess HoldWaits(Bench& bench, TestGateway& gateway, const std::string& type, size_t jobs,
                         bool durable_deadlines = true, int64_t* rss_idle = nullptr) {
  auto marrick = bench.StartMarrick(gateway, type, durable_deadlines);
  WarmUp(gateway, marrick, type, kPastDate);
  if (rss_idle != nullptr) *rss_idle = marrick.RssBytes();
  const std::string hour = Headers(R"({"delay_type":"period","hours":1})");
  for (size_t i = 0; i < jobs; ++i) {
    gateway.CreateJob(NewJob{.type = type,
                             .custom_headers = hour,
                             .variables = fmt::format(R"({{"#project":"p","i":{}}})", i)});
  }
  if (!PollUntil(
          marrick, [&] { return gateway.jobs().Counts().activated >= jobs; },
          steady_clock::now() + 280s, 50ms)) {
    Die(fmt::format("{}: only {} of {} jobs were activated in time\n{}", type,
                    gateway.jobs().Counts().activated, jobs, marrick.OutputTail()));
  }
  marrick.WaitIdle(60s);
  return marrick;
}

// One stop of a marrick holding `jobs` one-hour waits, the gateway's commands delayed by
// `command_delay`.
struct StopOutcome {
  size_t handed_back = 0;
  double seconds = 0;        // SIGTERM to the exit
  int status = -1;           // the exit status
  double marrick_cpu_s = 0;  // the stopping process's CPU time from SIGTERM to its exit
  double gateway_cpu_s = 0;  // this driver's over the same time: the gateway test server's
};

StopOutcome MeasureStop(Bench& bench, size_t jobs, std::chrono::milliseconds command_delay,
                        const std::string& type) {
  auto gateway = bench.NewGateway();
  auto marrick = HoldWaits(bench, *gateway, type, jobs);
  gateway->SetCallDelay(command_delay);
  StopOutcome outcome;
  const auto cpu_before = marrick.CpuTime();
  const auto driver_before = SelfCpuTime();
  std::chrono::microseconds cpu_last = cpu_before;
  const auto start = steady_clock::now();
  marrick.Terminate();
  // The process's CPU time can be read only while it lives; it uses none in the pause
  // before its exit, so the last reading is its stop's.
  while (marrick.running() && steady_clock::now() - start < 60s) {
    cpu_last = std::max(cpu_last, marrick.CpuTime());
    std::this_thread::sleep_for(10ms);
  }
  outcome.status = marrick.exit_status() ? *marrick.exit_status() : marrick.WaitExit(10s);
  outcome.seconds = Seconds(steady_clock::now() - start);
  outcome.marrick_cpu_s = static_cast<double>((cpu_last - cpu_before).count()) / 1e6;
  outcome.gateway_cpu_s = static_cast<double>((SelfCpuTime() - driver_before).count()) / 1e6;
  gateway->SetCallDelay(0ms);
  // Handed back: failed with the hand-back's three retries, activatable again or in the
  // back-off of a wait due later.
  for (const auto& job : gateway->jobs().All()) {
    outcome.handed_back += job.state != JobState::kCompleted && job.retries == 3 &&
                           job.error_message == "延时节点停止工作";
  }
  Progress(
      "handback: {} of {} handed back in {:.2f} s (command delay {} ms), exit status {}; CPU "
      "{:.2f} s in marrick, {:.2f} s in the gateway",
      outcome.handed_back, jobs, outcome.seconds, command_delay.count(), outcome.status,
      outcome.marrick_cpu_s, outcome.gateway_cpu_s);
  return outcome;
}

void HandBack(Bench& bench, double scale) {
  struct Case {
    std::chrono::milliseconds command_delay;
    double exit_goal_s;  // from SIGTERM, the one-second pause before the exit included
    std::string_view goal;
  };
  // On loopback, the hand-back's own goal; with a slow gateway, everything within the stop's
  // 10-second budget and the pause.
  const Case cases[] = {{0ms, 3.0, "all handed back, exit 0 ≤ 3 s"},
                        {5ms, 11.0, "all handed back within the budget, exit 0 ≤ 11 s"}};
  const size_t jobs = static_cast<size_t>(std::lround(100'000 * scale));
  constexpr int kRounds = 3;
  // The baseline: the stop of a marrick holding no wait, in the same run.
  std::vector<double> idle_stops;
  for (int round = 0; round < kRounds; ++round) {
    auto gateway = bench.NewGateway();
    auto idle = HoldWaits(bench, *gateway, "bench-handback-idle", 0);
    const auto start = steady_clock::now();
    const int status = idle.Stop(60s);
    idle_stops.push_back(Seconds(steady_clock::now() - start));
    if (status != 0) Die(fmt::format("handback: the idle stop ended with status {}", status));
    Progress("handback: the stop with nothing waiting took {:.2f} s", idle_stops.back());
  }
  const double idle_stop = Percentile(idle_stops, 0.5);
  for (const auto& c : cases) {
    std::vector<StopOutcome> rounds;
    for (int round = 0; round < kRounds; ++round) {
      rounds.push_back(
          MeasureStop(bench, jobs, c.command_delay,
                      fmt::format("bench-handback-{}-{}", c.command_delay.count(), round)));
    }
    std::vector<double> seconds, handed, marrick_cpu, gateway_cpu;
    bool all = true;
    for (const auto& r : rounds) {
      seconds.push_back(r.seconds);
      handed.push_back(static_cast<double>(r.handed_back));
      marrick_cpu.push_back(r.marrick_cpu_s);
      gateway_cpu.push_back(r.gateway_cpu_s);
      all = all && r.handed_back == jobs && r.status == 0;
    }
    const double took = Percentile(seconds, 0.5);
    const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
    const double per_command_us = 1e6 / static_cast<double>(jobs);
    PrintRow({.figure = fmt::format("hand-back at the stop, {} waiting, {} ms per command",
                                    Count(static_cast<double>(jobs)), c.command_delay.count()),
              .value = fmt::format(
                  "{} handed back (median of {}, lowest {}), exit 0 after {:.2f} s (median, "
                  "{:.2f}–{:.2f}); CPU per command {:.0f} µs in marrick, {:.0f} µs in the gateway",
                  Count(Percentile(handed, 0.5)), kRounds,
                  Count(*std::min_element(handed.begin(), handed.end())), took, *low, *high,
                  Percentile(marrick_cpu, 0.5) * per_command_us,
                  Percentile(gateway_cpu, 0.5) * per_command_us),
              .baseline =
                  fmt::format("stop with none waiting {:.2f} s (median of {})", idle_stop, kRounds),
              .ratio = fmt::format("{:.1f}x", took / idle_stop),
              .goal = std::string(c.goal),
              .met = all && took <= c.exit_goal_s});
  }
}

// ---- cost of the deadline records ----

void Deadlines(Bench& bench, double scale) {
  // Zero-delay throughput: every activation reads the job's record.
  const size_t count = static_cast<size_t>(std::lround(30'000 * scale));
  std::map<bool, std::vector<double>> rates;
  for (int round = 0; round < kRatioRounds; ++round) {
    for (bool durable : {false, true}) {
      const std::string type = fmt::format("bench-deadlines-{}-{}", durable, round);
      auto gateway = bench.NewGateway();
      Outcomes outcomes(*gateway);
      outcomes.Reserve(count + 256);
      auto process = bench.StartMarrick(*gateway, type, durable);
      WarmUp(*gateway, process, type, kFiveFragments, FiveFragmentVariables(0), 2000);
      const double rate = MeasureThroughput(*gateway, outcomes, process, type, count);
      Progress("deadlines: throughput with records {} {:.0f} jobs/s", durable ? "on" : "off", rate);
      rates[durable].push_back(rate);
      process.Stop(30s);
    }
  }
  const RoundRatios ratio = Ratios(rates[true], rates[false]);
  PrintRow(
      {.figure = "zero-delay throughput, deadline records on",
       .value = fmt::format("{:.0f} jobs/s (median)", Percentile(rates[true], 0.5)),
       .baseline = fmt::format("records off {:.0f} jobs/s (median)", Percentile(rates[false], 0.5)),
       .ratio = ratio.Text(),
       .goal = "≥ 0.7 of records off",
       .met = ratio.median >= 0.7});

  // Bytes per waiting job, in marrick and in Redis.
  const size_t waiting = static_cast<size_t>(std::lround(100'000 * scale));
  // Each configuration's growth is measured in its own process against that process's idle
  // figure: two processes' idle figures differ by more than the records cost.
  std::map<bool, double> per_job, redis_per_job;
  for (bool durable : {false, true}) {
    bench.FlushRedis();
    const int64_t redis_before = bench.RedisUsedMemory();
    const std::string type = fmt::format("bench-deadlines-waits-{}", durable);
    auto gateway = bench.NewGateway();
    int64_t rss_idle = 0;
    auto held = HoldWaits(bench, *gateway, type, waiting, durable, &rss_idle);
    double variables_bytes = 0;
    for (size_t i = 0; i < waiting; ++i) {
      variables_bytes += static_cast<double>(fmt::format(R"({{"#project":"p","i":{}}})", i).size());
    }
    const double n = static_cast<double>(waiting);
    per_job[durable] = static_cast<double>(held.RssBytes() - rss_idle) / n - variables_bytes / n;
    redis_per_job[durable] = static_cast<double>(bench.RedisUsedMemory() - redis_before) / n;
    Progress("deadlines: {} B per waiting job in marrick with records {}", per_job[durable],
             durable ? "on" : "off");
    held.Kill();
  }
  PrintRow({.figure = "bytes per waiting job in marrick, deadline records on",
            .value = fmt::format("{:.0f} B/job", per_job[true]),
            .baseline = fmt::format("records off {:.0f} B/job", per_job[false]),
            .ratio = fmt::format("{:.2f}", per_job[true] / per_job[false]),
            .goal = "≤ 600 B/job",
            .met = per_job[true] <= 600});
  PrintRow({.figure = "Redis memory per waiting job (deadline record)",
            .value = fmt::format("{:.0f} B/job", redis_per_job[true]),
            .baseline = fmt::format("records off {:.0f} B/job", redis_per_job[false]),
            .ratio = "—",
            .goal = "—",
            .met = std::nullopt});
}

// ---- start-up and idle ----

struct StartUp {
  double ms = 0;    // exec to the first activation request
  int64_t rss = 0;  // once idle
};

StartUp MeasureStartUp(Bench& bench, bool minimal, int round) {
  const std::string type = fmt::format("bench-startup-{}-{}", minimal ? "min" : "marrick", round);
  auto gateway = bench.NewGateway(/*record_requests=*/true);
  auto process =
      minimal ? bench.StartMinimalWorker(*gateway, type) : bench.StartMarrick(*gateway, type);
  if (!PollUntil(
          process, [&] { return !gateway->Requests("ActivateJobs").empty(); },
          steady_clock::now() + 30s, 500us)) {
    Die("start-up: no activation request\n" + process.OutputTail());
  }
  StartUp result{.ms = Seconds(steady_clock::now() - process.started()) * 1000};
  process.WaitIdle(30s);
  result.rss = process.RssBytes();
  process.Stop(30s);
  return result;
}

void StartUpAndIdle(Bench& bench, double) {
  std::vector<double> marrick_ms, minimal_ms;
  int64_t marrick_rss = 0, minimal_rss = 0;
  for (int round = 0; round < 3; ++round) {
    for (bool minimal : {true, false}) {
      auto s = MeasureStartUp(bench, minimal, round);
      Progress("start-up: {} {:.1f} ms, idle RSS {:.1f} MB", minimal ? "minimal worker" : "marrick",
               s.ms, s.rss / 1e6);
      (minimal ? minimal_ms : marrick_ms).push_back(s.ms);
      int64_t& rss = minimal ? minimal_rss : marrick_rss;
      rss = std::max(rss, s.rss);
    }
  }
  const double ms = Percentile(marrick_ms, 0.5), min_ms = Percentile(minimal_ms, 0.5);
  PrintRow(
      {.figure = "start-up (median of 3) and idle RSS",
       .value = fmt::format("{:.0f} ms, {:.1f} MB", ms, marrick_rss / 1e6),
       .baseline = fmt::format("minimal worker {:.0f} ms, {:.1f} MB", min_ms, minimal_rss / 1e6),
       .ratio = fmt::format("{:.1f}x, {:.1f}x", ms / min_ms,
                            static_cast<double>(marrick_rss) / minimal_rss),
       .goal = "≤ 100 ms, ≤ 30 MB",
       .met = ms <= 100 && marrick_rss <= 30'000'000});
}

// ---- the admin listener's cost ----

// Fetches the three admin paths once a second until stopped, as Prometheus and a
// Kubernetes prober would; counts the scrapes that parsed.
class Scraper {
 public:
  explicit Scraper(std::string address)
      : address_(std::move(address)), thread_([this] { Run(); }) {}
  ~Scraper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  int scrapes() const { return scrapes_; }
  int failures() const { return failures_; }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      auto metrics = testing::Get(address_, "/metrics");
      auto health = testing::Get(address_, "/healthz");
      auto ready = testing::Get(address_, "/readyz");
      const bool ok = metrics && metrics->status == 200 &&
                      testing::ParseExposition(metrics->body).has_value() && health &&
                      health->status == 200 && ready && ready->status == 200;
      (ok ? scrapes_ : failures_)++;
      lock.lock();
      stop_.wait_for(lock, 1s, [&] { return stopping_; });
    }
  }

  const std::string address_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by mu_
  std::atomic<int> scrapes_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

void AdminListener(Bench& bench, double scale) {
  const size_t count = static_cast<size_t>(std::lround(30'000 * scale));
  // Rounds alternate, so that a noisy moment of the shared machine hits both sides; the goal
  // is a 5 % difference, well within the spread of single rounds, so the median decides.
  std::vector<double> off_rates, on_rates;
  int scrapes = 0;
  for (int round = 0; round < kRatioRounds; ++round) {
    for (bool on : {false, true}) {
      const std::string type = fmt::format("bench-admin-{}-{}", on ? "on" : "off", round);
      auto gateway = bench.NewGateway();
      Outcomes outcomes(*gateway);
      outcomes.Reserve(count + 256);
      const std::string address = fmt::format("127.0.0.1:{}", testing::PickFreePort());
      auto process = bench.StartMarrick(*gateway, type, true,
                                        on ? fmt::format("Admin:\n  Address: {}\n", address) : "");
      WarmUp(*gateway, process, type, kFiveFragments, FiveFragmentVariables(0), 2000);
      std::optional<Scraper> scraper;
      if (on) scraper.emplace(address);
      double rate = MeasureThroughput(*gateway, outcomes, process, type, count);
      if (scraper) {
        if (scraper->failures() > 0 || scraper->scrapes() == 0) {
          Die(fmt::format("admin: {} scrapes failed, {} succeeded\n{}", scraper->failures(),
                          scraper->scrapes(), process.OutputTail()));
        }
        scrapes += scraper->scrapes();
      }
      Progress("admin: listener {} {:.0f} jobs/s", on ? "on" : "off", rate);
      (on ? on_rates : off_rates).push_back(rate);
      scraper.reset();
      process.Stop(30s);
    }
  }
  const RoundRatios ratio = Ratios(on_rates, off_rates);
  PrintRow(
      {.figure = "zero-delay throughput, admin listener on, scraped every second",
       .value =
           fmt::format("{:.0f} jobs/s (median; {} scrapes)", Percentile(on_rates, 0.5), scrapes),
       .baseline = fmt::format("listener off {:.0f} jobs/s (median)", Percentile(off_rates, 0.5)),
       .ratio = ratio.Text(),
       .goal = "≥ 0.95",
       .met = ratio.median >= 0.95});
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  using namespace marrick::bench;
  // The burst late: it is the figure nearest its limit, and the first minutes after a build
  // run slower on the machines this was written on.
  return RunFigures<Bench>(argc, argv, "e2e_bench",
                           {{"startup", StartUpAndIdle},
                            {"throughput", Throughput},
                            {"admin", AdminListener},
                            {"lateness", WakeLateness},
                            {"waits", Waits},
                            {"burst", Burst},
                            {"handback", HandBack},
                            {"deadlines", Deadlines}});
}
