// The figures of the delay worker's job path with deadline records on, each beside its
// baseline measured in the same run, on the real marrick executable (Release) against the
// gateway test server in this process and a redis-server, both on loopback:
//
//   throughput  zero-delay jobs, records on, against the minimal worker: median of five
//               alternating rounds, with the spread
//   lateness    100k "date" waits over 60 s: p99 lateness against a thread that only sleeps
//               until the same times
//   burst       10k jobs due at the same instant, due time to the last completion, against
//               the minimal worker's time for 10k jobs created at once
//   stall       zero-delay throughput while Redis is paused (SIGSTOP) for 15 s (120k jobs,
//               created as the stall begins), against the same without a stall: median of
//               three alternating rounds
//   redis       Redis round trips per activation batch, and commands per waiting job
//   timeouts    activations and bytes of variables per waiting job and hour for 10k
//               2-minute waits on a 10 s job time-out, with UpdateJobTimeout against
//               without, side by side; and the same scaled to a million day-long waits on
//               the engine's 5-minute time-out
//
//   jobpath_bench [figure ...] [--scale F]    (no figure: all of them)
// Progress goes to standard error, the table rows (bench/support/table_row.h) to standard
// output.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

const std::string_view kProgram = "jobpath";

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::JobState;
using testing::NewJob;
using testing::TestGateway;

// "median (min–max)" of a ratio's rounds.
std::string Spread(const std::vector<double>& v) {
  return fmt::format("{:.2f} ({:.2f}–{:.2f})", Percentile(v, 0.5),
                     *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

const std::string kZeroDelay = Headers(R"({"delay_type":"period"})");

// When each job was completed, as the gateway saw it.
class Outcomes {
 public:
  explicit Outcomes(TestGateway& gateway) {
    gateway.jobs().SetOutcomeListener([this](const testing::StoredJob& job) {
      const auto now = system_clock::now();
      std::lock_guard lock(mu_);
      if (job.state == JobState::kCompleted) {
        at_[job.job.key] = now;
        last_ = now;
      } else {
        ++failed_;
      }
    });
  }
  size_t Completed() const {
    std::lock_guard lock(mu_);
    return at_.size();
  }
  size_t Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  system_clock::time_point Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::map<int64_t, system_clock::time_point> At() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, system_clock::time_point> at_;  // guarded by mu_
  system_clock::time_point last_;                   // guarded by mu_
  size_t failed_ = 0;                               // guarded by mu_
};

class Bench {
 public:
  Bench() {
    auto redis = testing::RedisServer::Launch();
    if (!redis) Die("redis-server: " + redis.error().text());
    redis_ = std::move(*redis);
    char dir[] = "/tmp/marrick-jobpath-XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("cannot make a working directory");
    dir_ = dir;
  }
  ~Bench() {
    redis_->Resume();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<TestGateway> NewGateway(std::chrono::milliseconds job_timeout = {}) {
    auto gateway = std::make_unique<TestGateway>(
        testing::TestGatewayOptions{.record_requests = false, .job_timeout = job_timeout});
    if (auto started = gateway->Start(); !started) Die(started.error().text());
    return gateway;
  }

  ServiceProcess StartMarrick(const TestGateway& gateway, const std::string& type,
                              const std::string& extra = "", bool flush = true) {
    if (flush) (void)redis_->Command({"FLUSHALL"});  // each figure's records of its own
    const std::string config = fmt::format("{}/{}.yaml", dir_, type);
    std::ofstream(config) << fmt::format(
        "RunMode: bench\nFlowTypeName: {}\nMaxDelayInHour: 48\nMaxWaitingJobs: 2000000\n"
        "DurableDeadlines: true\nLog:\n  Level: 2\nZeebe:\n  GatewayAddress: {}\n"
        "  UsePlaintextConnection: true\nRedis:\n  Addrs: [{}]\n{}",
        type, gateway.address(), redis_->address(), extra);
    return Launch({MARRICK_BIN, "-c", config}, type + ".marrick.log");
  }
  ServiceProcess StartMinimalWorker(const TestGateway& gateway, const std::string& type) {
    return Launch({MINIMAL_WORKER_BIN, "--gateway", gateway.address(), "--type", type},
                  type + ".minimal.log");
  }

  testing::RedisServer& redis() { return *redis_; }

  // Calls of each Redis command so far (INFO commandstats).
  std::map<std::string, int64_t> CommandCalls() const {
    auto calls = RedisCommandCalls(*redis_);
    if (calls.empty()) Die("redis INFO commandstats did not answer");
    return calls;
  }

 private:
  ServiceProcess Launch(const std::vector<std::string>& argv, const std::string& log) {
    auto process = ServiceProcess::Start(argv, dir_ + "/" + log);
    if (!process) Die(process.error().text());
    return std::move(*process);
  }

  std::unique_ptr<testing::RedisServer> redis_;
  std::string dir_;
};

void WarmUp(TestGateway& gateway, ServiceProcess& process, const std::string& type, int count) {
  const size_t before = gateway.jobs().Counts().completed;
  for (int i = 0; i < count; ++i) {
    gateway.CreateJob(
        NewJob{.type = type, .custom_headers = kZeroDelay, .variables = R"({"#project":"p"})"});
  }
  if (!PollUntil(
          process, [&] { return gateway.jobs().Counts().completed >= before + count; },
          steady_clock::now() + 60s)) {
    Die("warm-up jobs were not completed:\n" + process.OutputTail());
  }
  process.WaitIdle(30s);
}

// Seconds from creating `count` zero-delay jobs at once to the last completion.
double CreateAndComplete(TestGateway& gateway, Outcomes& outcomes, ServiceProcess& process,
                         const std::string& type, size_t count) {
  const size_t before = outcomes.Completed();
  std::vector<NewJob> jobs;
  jobs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    jobs.push_back(NewJob{.type = type,
                          .custom_headers = kZeroDelay,
                          .variables = fmt::format(R"({{"#project":"p","i":{}}})", i)});
  }
  const auto start = system_clock::now();
  for (auto& job : jobs) gateway.CreateJob(std::move(job));
  if (!PollUntil(
          process, [&] { return outcomes.Completed() >= before + count; },
          steady_clock::now() + 180s)) {
    Die(fmt::format("{}: {} of {} jobs completed\n{}", type, outcomes.Completed() - before, count,
                    process.OutputTail()));
  }
  if (outcomes.Failed() != 0) Die(type + ": jobs failed\n" + process.OutputTail());
  return std::chrono::duration<double>(outcomes.Last() - start).count();
}

// One round of `count` zero-delay jobs on a worker of its own; `during` runs just before the
// jobs are created and returns what to do once they are done.
double Round(Bench& bench, bool minimal, const std::string& type, size_t count,
             const std::function<std::function<void()>()>& during = nullptr) {
  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  auto process =
      minimal ? bench.StartMinimalWorker(*gateway, type) : bench.StartMarrick(*gateway, type);
  WarmUp(*gateway, process, type, 2000);
  std::function<void()> after = during ? during() : nullptr;
  const double seconds = CreateAndComplete(*gateway, outcomes, process, type, count);
  if (after) after();
  process.Stop(30s);
  return seconds;
}

// ---- zero-delay throughput, records on ----

void Throughput(Bench& bench, double scale) {
  const size_t count = static_cast<size_t>(std::lround(30'000 * scale));
  std::vector<double> ratios, marrick_rates, minimal_rates;
  for (int round = 0; round < 5; ++round) {
    const double minimal =
        static_cast<double>(count) / Round(bench, true, fmt::format("jp-min-{}", round), count);
    const double marrick =
        static_cast<double>(count) / Round(bench, false, fmt::format("jp-rec-{}", round), count);
    Progress("throughput: round {}: marrick {:.0f} jobs/s, minimal worker {:.0f} jobs/s", round,
             marrick, minimal);
    marrick_rates.push_back(marrick);
    minimal_rates.push_back(minimal);
    ratios.push_back(marrick / minimal);
  }
  PrintRow({.figure = "zero-delay throughput, deadline records on (median of 5 rounds)",
            .value = fmt::format("{:.0f} jobs/s", Percentile(marrick_rates, 0.5)),
            .baseline = fmt::format("minimal worker {:.0f} jobs/s", Percentile(minimal_rates, 0.5)),
            .ratio = Spread(ratios),
            .goal = "≥ 0.95",
            .met = Percentile(ratios, 0.5) >= 0.95});
}

// ---- lateness and burst ----

struct Wakes {
  std::vector<double> late_ms;  // completion minus wake time, per job
  size_t missing = 0;
  std::vector<double> probe_ms;  // a thread that only sleeps until each wake time
};

Wakes RunWakes(Bench& bench, const std::string& type,
               const std::vector<system_clock::time_point>& wakes, bool probe) {
  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  auto marrick = bench.StartMarrick(*gateway, type);
  WarmUp(*gateway, marrick, type, 200);
  std::map<int64_t, system_clock::time_point> wake_of;
  for (auto wake : wakes) {
    const int64_t key = gateway->CreateJob(
        NewJob{.type = type,
               .custom_headers =
                   Headers(fmt::format(R"({{"delay_type":"date","date":"{}"}})", LocalDate(wake))),
               .variables = R"({"#project":"p","i":123})"});
    wake_of[key] = wake;
  }
  const auto first_wake = *std::min_element(wakes.begin(), wakes.end());
  if (!PollUntil(
          marrick, [&] { return gateway->jobs().Counts().activated >= wakes.size(); },
          steady_clock::now() +
              std::chrono::duration_cast<steady_clock::duration>(first_wake - system_clock::now()),
          10ms)) {
    Die(fmt::format("{}: only {} of {} jobs were waiting at the first wake-up", type,
                    gateway->jobs().Counts().activated, wakes.size()));
  }
  Wakes result;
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
  const auto last_wake = *std::max_element(wakes.begin(), wakes.end());
  PollUntil(
      marrick, [&] { return outcomes.Completed() >= 200 + wakes.size(); },
      steady_clock::now() +
          std::chrono::duration_cast<steady_clock::duration>(last_wake + 30s - system_clock::now()),
      50ms);
  if (prober.joinable()) prober.join();
  for (const auto& [key, at] : outcomes.At()) {
    if (auto wake = wake_of.find(key); wake != wake_of.end()) {
      result.late_ms.push_back(Millis(at - wake->second));
    }
  }
  result.missing = wakes.size() - result.late_ms.size();
  marrick.Stop(30s);
  return result;
}

void Lateness(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(100'000 * scale));
  const auto spread = std::chrono::milliseconds(std::lround(60'000 * scale));
  const auto first = system_clock::now() + 4s + std::chrono::milliseconds(jobs / 10);
  std::vector<system_clock::time_point> wakes;
  wakes.reserve(jobs);
  for (size_t i = 0; i < jobs; ++i) {
    wakes.push_back(std::chrono::floor<std::chrono::milliseconds>(
        first + spread * static_cast<int64_t>(i) / static_cast<int64_t>(jobs)));
  }
  auto wakes_seen = RunWakes(bench, "jp-lateness", wakes, /*probe=*/true);
  const auto& late = wakes_seen.late_ms;
  const auto& probe = wakes_seen.probe_ms;
  const double p99 = Percentile(late, 0.99), probe_p99 = Percentile(probe, 0.99);
  Progress(
      "lateness: p50 {:.3f} ms, p99 {:.3f} ms; sleeping thread p50 {:.3f} ms, p99 {:.3f} ms; "
      "{} not completed",
      Percentile(late, 0.5), p99, Percentile(probe, 0.5), probe_p99, wakes_seen.missing);
  PrintRow({.figure = fmt::format("wake-up lateness p99, {}k waits over {} s, records on",
                                  jobs / 1000, spread.count() / 1000.0),
            .value = fmt::format("p50 {:.2f} ms, p99 {:.2f} ms", Percentile(late, 0.5), p99),
            .baseline = fmt::format("sleeping thread: p50 {:.2f} ms, p99 {:.2f} ms",
                                    Percentile(probe, 0.5), probe_p99),
            .ratio = fmt::format("p99 {:.1f}x", probe_p99 > 0 ? p99 / probe_p99 : 0),
            .goal = "p99 ≤ 2x",
            .met = wakes_seen.missing == 0 && p99 <= 2 * probe_p99});
}

void Burst(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(10'000 * scale));
  // The baseline: the minimal worker completing as many jobs created at once.
  std::vector<double> minimal_s;
  for (int round = 0; round < 3; ++round) {
    minimal_s.push_back(Round(bench, true, fmt::format("jp-burst-min-{}", round), jobs));
  }
  std::vector<double> burst_s;
  for (int round = 0; round < 3; ++round) {
    const auto due = std::chrono::floor<std::chrono::milliseconds>(
        system_clock::now() + 4s + std::chrono::milliseconds(jobs / 10));
    auto seen = RunWakes(bench, fmt::format("jp-burst-{}", round),
                         std::vector<system_clock::time_point>(jobs, due), false);
    if (seen.missing != 0) Die(fmt::format("burst: {} jobs not completed", seen.missing));
    burst_s.push_back(*std::max_element(seen.late_ms.begin(), seen.late_ms.end()) / 1000);
    Progress("burst: round {}: last completed {:.3f} s after due; minimal worker {:.3f} s", round,
             burst_s.back(), minimal_s[round]);
  }
  const double burst = Percentile(burst_s, 0.5), minimal = Percentile(minimal_s, 0.5);
  PrintRow(
      {.figure = fmt::format("burst of {}k due at once, records on (median of 3)", jobs / 1000),
       .value = fmt::format("last completed {:.0f} ms after due", burst * 1000),
       .baseline = fmt::format("minimal worker, {}k created at once: {:.0f} ms", jobs / 1000,
                               minimal * 1000),
       .ratio = fmt::format("{:.2f}", burst / minimal),
       .goal = "≤ 1.2",
       .met = burst / minimal <= 1.2});
}

// ---- throughput during a Redis stall ----

void Stall(Bench& bench, double scale) {
  // Enough jobs to keep marrick busy for about the stall's 15 s.
  const size_t count = static_cast<size_t>(std::lround(120'000 * scale));
  const auto stall = std::chrono::milliseconds(std::lround(15'000 * scale));
  std::vector<double> ratios, stalled_rates, plain_rates;
  for (int round = 0; round < 3; ++round) {
    const double plain =
        static_cast<double>(count) / Round(bench, false, fmt::format("jp-plain-{}", round), count);
    const double stalled =
        static_cast<double>(count) /
        Round(bench, false, fmt::format("jp-stall-{}", round), count, [&] {
          bench.redis().Pause();
          const auto resume_at = steady_clock::now() + stall;
          return std::function<void()>([&bench, resume_at] {
            std::this_thread::sleep_until(resume_at);  // the stall lasts its 15 s
            bench.redis().Resume();
          });
        });
    Progress("stall: round {}: {:.0f} jobs/s during the stall, {:.0f} jobs/s without", round,
             stalled, plain);
    stalled_rates.push_back(stalled);
    plain_rates.push_back(plain);
    ratios.push_back(stalled / plain);
  }
  PrintRow({.figure = fmt::format("zero-delay throughput during a {} s Redis stall (median of 3)",
                                  stall.count() / 1000.0),
            .value = fmt::format("{:.0f} jobs/s", Percentile(stalled_rates, 0.5)),
            .baseline = fmt::format("no stall {:.0f} jobs/s", Percentile(plain_rates, 0.5)),
            .ratio = Spread(ratios),
            .goal = "≥ 0.9",
            .met = Percentile(ratios, 0.5) >= 0.9});
}

// ---- Redis round trips and commands ----

void RedisCost(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(10'000 * scale));
  const std::string type = "jp-redis";
  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  const std::string admin = fmt::format("127.0.0.1:{}", testing::PickFreePort());
  auto marrick = bench.StartMarrick(*gateway, type, fmt::format("Admin:\n  Address: {}\n", admin));
  WarmUp(*gateway, marrick, type, 200);
  auto scrape = [&] {
    auto reply = testing::Get(admin, "/metrics");
    if (!reply || reply->status != 200) Die("redis: /metrics failed");
    return testing::ParseExposition(reply->body).value();
  };
  const auto before = scrape();
  const auto calls_before = bench.CommandCalls();
  const char* kGatewayCommands[] = {"ActivateJobs", "CompleteJob", "FailJob", "UpdateJobTimeout"};
  std::map<std::string, size_t> gateway_before;
  for (const char* method : kGatewayCommands) gateway_before[method] = gateway->Calls(method);
  // Jobs that wait two seconds: each one's record is written, then ended by its tombstone.
  for (size_t i = 0; i < jobs; ++i) {
    gateway->CreateJob(
        NewJob{.type = type,
               .custom_headers = Headers(R"({"delay_type":"date","date":")" +
                                         LocalDate(system_clock::now() + 3s) + "\"}"),
               .variables = R"({"#project":"p"})"});
  }
  if (!PollUntil(
          marrick, [&] { return outcomes.Completed() >= 200 + jobs; },
          steady_clock::now() + 120s)) {
    Die("redis: jobs not completed\n" + marrick.OutputTail());
  }
  marrick.WaitIdle(30s);
  const auto after = scrape();
  const auto calls_after = bench.CommandCalls();
  auto delta = [&](const std::string& series) {
    auto at = [&](const testing::Samples& samples) {
      auto value = testing::Find(samples, series);
      if (!value) Die("no series " + series + " in the scrape");
      return *value;
    };
    return at(after) - at(before);
  };
  const double batches = delta("marrick_job_batches_total");
  const double reads = delta("marrick_deadline_redis_round_trips_total{op=\"read\"}");
  const double writes = delta("marrick_deadline_redis_round_trips_total{op=\"write\"}");
  const double heartbeats = delta("marrick_deadline_redis_round_trips_total{op=\"heartbeat\"}");
  int64_t commands = 0;
  std::string by_command;
  for (const auto& [name, calls] : calls_after) {
    const int64_t n = calls - (calls_before.contains(name) ? calls_before.at(name) : 0);
    if (n <= 0 || name == "info") continue;
    commands += n;
    by_command += fmt::format("{}{} {}", by_command.empty() ? "" : ", ", name, n);
  }
  commands -= static_cast<int64_t>(heartbeats);
  Progress("redis: {} batches, {} read and {} write round trips, {} heartbeats; commands: {}",
           batches, reads, writes, heartbeats, by_command);
  PrintRow({.figure = "Redis round trips per activation batch, records on",
            .value = fmt::format("{:.2f} ({} batches, {:.1f} jobs each)", reads / batches, batches,
                                 static_cast<double>(jobs) / batches),
            .baseline = "one per job before (GET on each routine)",
            .ratio = fmt::format("{:.3f} per job", reads / static_cast<double>(jobs)),
            .goal = "≤ 1 per batch without holders to check",
            .met = reads / batches <= 1.01});
  // Gateway commands per waiting job: its share of the activation requests, its time-out
  // moved to its wake-up, its completion.
  std::string by_method;
  double gateway_commands = 0;
  for (const char* method : kGatewayCommands) {
    const double n = static_cast<double>(gateway->Calls(method) - gateway_before[method]);
    gateway_commands += n;
    by_method += fmt::format("{}{} {:.0f}", by_method.empty() ? "" : ", ", method, n);
  }
  PrintRow(
      {.figure = "gateway commands per waiting job (a 3-second date, records on)",
       .value = fmt::format("{:.2f} ({})", gateway_commands / static_cast<double>(jobs), by_method),
       .baseline = "a zero-delay job: an activation's share and a CompleteJob",
       .ratio = "+1 UpdateJobTimeout",
       .goal = "—",
       .met = true});
  PrintRow({.figure = "Redis commands per waiting job (admission to tombstone)",
            .value = fmt::format("{:.2f} ({})", static_cast<double>(commands) / jobs, by_command),
            .baseline = "—",
            .ratio = fmt::format("{:.1f} jobs per write round trip", jobs / std::max(writes, 1.0)),
            .goal = "—",
            .met = true});
  marrick.Stop(30s);
}

// ---- long waits: re-activations with and without UpdateJobTimeout ----

void Timeouts(Bench& bench, double scale) {
  const size_t jobs = static_cast<size_t>(std::lround(10'000 * scale));
  constexpr auto kWait = 120s;
  constexpr auto kJobTimeout = 10s;
  // Variables of a modest size, as a flow's would be, sent with each activation.
  const std::string variables = fmt::format(
      R"({{"#project":"p","device":"{}","reading":{{"t":21.5,"h":40}}}})", std::string(160, 'd'));
  struct Side {
    std::string type;
    bool update;
    std::unique_ptr<TestGateway> gateway;
    std::unique_ptr<Outcomes> outcomes;
    std::optional<ServiceProcess> marrick;
  };
  Side sides[] = {{.type = "timeouts-on", .update = true},
                  {.type = "timeouts-off", .update = false}};
  (void)bench.redis().Command({"FLUSHALL"});
  for (Side& side : sides) {
    side.gateway = bench.NewGateway(kJobTimeout);
    side.outcomes = std::make_unique<Outcomes>(*side.gateway);
    // Each side's records apart: the two gateways hand out the same job keys.
    side.marrick.emplace(bench.StartMarrick(
        *side.gateway, side.type,
        fmt::format("UpdateJobTimeout: {}\nDeadlineKeyPrefix: '{}:'\n", side.update, side.type),
        /*flush=*/false));
    WarmUp(*side.gateway, *side.marrick, side.type, 200);
  }
  // The waits end spread over 10 s, two minutes from now, on both sides alike.
  const auto start = system_clock::now();
  for (size_t i = 0; i < jobs; ++i) {
    const auto wake = start + kWait + std::chrono::milliseconds(i * 10'000 / jobs);
    const std::string headers =
        Headers(fmt::format(R"({{"delay_type":"date","date":"{}"}})", LocalDate(wake)));
    for (Side& side : sides) {
      side.gateway->CreateJob(
          NewJob{.type = side.type, .custom_headers = headers, .variables = variables});
    }
  }
  Progress("timeouts: {} jobs on each side, waiting {} s", jobs, kWait.count());
  for (Side& side : sides) {
    if (!PollUntil(
            *side.marrick, [&] { return side.outcomes->Completed() >= 200 + jobs; },
            steady_clock::now() + kWait + 120s, 200ms)) {
      Die(fmt::format("{}: {} of {} jobs completed\n{}", side.type,
                      side.outcomes->Completed() - 200, jobs, side.marrick->OutputTail()));
    }
  }
  struct Per {
    double activations = 0, bytes = 0, late_max_s = 0;
  };
  std::map<std::string, Per> per;  // per waiting job, over its wait
  for (Side& side : sides) {
    Per& p = per[side.type];
    size_t counted = 0;
    for (const auto& job : side.gateway->jobs().All()) {
      if (job.job.variables != variables) continue;  // a warm-up job
      p.activations += job.activations;
      p.bytes += static_cast<double>(job.variable_bytes_sent);
      ++counted;
    }
    p.activations /= static_cast<double>(counted);
    p.bytes /= static_cast<double>(counted);
    p.late_max_s =
        std::chrono::duration<double>(side.outcomes->Last() - start - kWait - 10s).count();
    const size_t completes = side.gateway->Calls("CompleteJob");
    Progress(
        "timeouts: {}: {:.2f} activations and {:.0f} bytes of variables per job, "
        "UpdateJobTimeout calls {}, CompleteJob calls {} for {} jobs, last completion "
        "{:.2f} s after the last wake-up",
        side.type, p.activations, p.bytes, side.gateway->Calls("UpdateJobTimeout"), completes,
        200 + jobs, p.late_max_s);
    if (completes != 200 + jobs) Die(side.type + ": a job was completed more than once");
    side.marrick->Stop(30s);
  }
  const Per& on = per["timeouts-on"];
  const Per& off = per["timeouts-off"];
  const double per_hour = 3600.0 / std::chrono::duration<double>(kWait).count();
  PrintRow({.figure = "activations per waiting job and hour, 10k 2-minute waits, 10 s job "
                      "time-out, UpdateJobTimeout on",
            .value = fmt::format("{:.1f}", on.activations * per_hour),
            .baseline = fmt::format("off: {:.1f}", off.activations * per_hour),
            .ratio = fmt::format("{:.3f}", on.activations / off.activations),
            .goal = "one activation per wait",
            .met = on.activations <= 1.0});
  PrintRow({.figure = "bytes of variables sent per waiting job and hour, same waits",
            .value = fmt::format("{:.0f}", on.bytes * per_hour),
            .baseline = fmt::format("off: {:.0f}", off.bytes * per_hour),
            .ratio = fmt::format("{:.3f}", on.bytes / off.bytes),
            .goal = "—",
            .met = std::nullopt});
  // Scaled: a million waits of a day each on the engine's 5-minute time-out. Without the
  // call a job is activated once per time-out it waits through (as measured: activations
  // per 10 s of wait); with it, as often per wait as measured, plus one UpdateJobTimeout.
  constexpr double kWaits = 1e6, kDay = 86400, kEngineTimeout = 300;
  const double off_per_timeout =
      off.activations / (std::chrono::duration<double>(kWait).count() /
                         std::chrono::duration<double>(kJobTimeout).count());
  const double off_rate = kWaits * off_per_timeout / kEngineTimeout;
  const double on_rate = kWaits * on.activations / kDay;
  PrintRow({.figure = "engine commands per second for 1M day-long waits, 5-minute time-out "
                      "(scaled from the above)",
            .value = fmt::format("{:.1f} activations/s + {:.1f} UpdateJobTimeout/s", on_rate,
                                 kWaits / kDay),
            .baseline = fmt::format("off: {:.0f} activations/s", off_rate),
            .ratio = fmt::format("{:.4f}", (on_rate + kWaits / kDay) / off_rate),
            .goal = "—",
            .met = std::nullopt});
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  using namespace marrick::bench;
  return RunFigures<Bench>(argc, argv, "jobpath_bench",
                           {{"throughput", Throughput},
                            {"lateness", Lateness},
                            {"burst", Burst},
                            {"stall", Stall},
                            {"redis", RedisCost},
                            {"timeouts", Timeouts}});
}
