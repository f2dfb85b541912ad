// A rolling restart, as operators redeploy: three marrick instances (the real executable,
// Release) on one gateway test server (in this process, recording nothing, its job time-out
// the request's) and one redis-server hold 300k waits between them; each instance in turn
// gets SIGTERM and a replacement is started at the same moment, and the next instance's turn
// comes once the replacement answers /readyz with 200 and the stopped one has exited.
//
//   roll          MaxWaitingJobs 200k, so that two survivors can take a third instance's
//                 waits; rows: the roll's length (against the same roll holding no wait),
//                 waits lost, waits due during the roll that ended more than 1 s late, their
//                 lateness, gateway and Redis commands per wait (against what taking the
//                 waits on cost at the start)
//   roll-default  the same roll with the default MaxWaitingJobs (100k): one row of what it
//                 does
//
// The waits: 90 % one-hour periods, 10 % "date" waits whose wake-ups are spread evenly over
// the roll's expected length from its start (kStepBase + kStepPerScale × scale per
// instance). Every instance runs with the default settings but for MaxWaitingJobs, the
// admin listener (for /readyz and the held count) and error-only logging. The end: once the
// waits due during the roll are completed, no job waits at the gateway for an instance and
// the instances hold every job not completed; or a minute after the roll (and after the last
// wake-up), whichever comes first.
//
//   roll_bench [roll|roll-default ...] [--scale F]    (no figure: both)
// --scale multiplies the job counts (and the roll's expected length with them) for a
// quicker look: --scale 0.01 runs in about a minute. Progress goes to standard error, the
// table rows (bench/support/table_row.h) to standard output.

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
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "figures.h"
#include "gateway_server.h"
#include "metrics/scrape.h"
#include "redis/redis_server.h"
#include "service_process.h"
#include "table_row.h"

namespace marrick::bench {

const std::string_view kProgram = "roll";

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::NewJob;
using testing::TestGateway;

constexpr size_t kInstances = 3;
constexpr size_t kWaits = 300'000;  // at scale 1
constexpr size_t kDueShare = 10;    // one wait in kDueShare is due during the roll
// A step's expected length: a stop takes its pause (about 1 s) and the hand-back of the
// instance's waits, which uses the whole 10 s budget at 100k; the replacement is ready in a
// fraction of a second, while the stop runs.
constexpr auto kStepBase = 1500ms;
constexpr auto kStepPerScale = 10s;
// A wait due during the roll whose completion reaches the gateway later than this after its
// wake-up is late.
constexpr auto kLate = 1s;
const std::vector<std::string> kMethods = {"ActivateJobs", "CompleteJob", "FailJob",
                                           "UpdateJobTimeout", "Topology"};

struct Instance {
  ServiceProcess process;
  std::string admin;  // host:port of its admin listener
};

class Bench {
 public:
  Bench() {
    auto redis = testing::RedisServer::Launch();
    if (!redis) Die("redis-server: " + redis.error().text());
    redis_ = std::move(*redis);
    char dir[] = "/tmp/marrick-roll-XXXXXX";
    if (mkdtemp(dir) == nullptr) Die("cannot make a working directory");
    dir_ = dir;
  }
  ~Bench() { std::filesystem::remove_all(dir_); }

  // A gateway of its own for one roll, its job store empty, and Redis emptied with it, since
  // every gateway's job keys start at the same number.
  std::unique_ptr<TestGateway> NewGateway() {
    (void)redis_->Command({"FLUSHALL"});
    auto gateway =
        std::make_unique<TestGateway>(testing::TestGatewayOptions{.record_requests = false});
    if (auto started = gateway->Start(); !started) Die(started.error().text());
    return gateway;
  }

  // An instance serving `type`; `max_waiting` 0 leaves MaxWaitingJobs at its default.
  std::unique_ptr<Instance> StartInstance(const TestGateway& gateway, const std::string& type,
                                          const std::string& name, size_t max_waiting) {
    const std::string admin = fmt::format("127.0.0.1:{}", testing::PickFreePort());
    const std::string config = fmt::format("{}/{}.yaml", dir_, name);
    std::ofstream(config) << fmt::format(
        "RunMode: bench\nFlowTypeName: {}\n{}Log:\n  Level: 2\nZeebe:\n  GatewayAddress: {}\n"
        "  UsePlaintextConnection: true\nRedis:\n  Addrs: [{}]\nAdmin:\n  Address: {}\n",
        type, max_waiting > 0 ? fmt::format("MaxWaitingJobs: {}\n", max_waiting) : "",
        gateway.address(), redis_->address(), admin);
    auto process = ServiceProcess::Start({MARRICK_BIN, "-c", config}, dir_ + "/" + name + ".log");
    if (!process) Die(process.error().text());
    return std::make_unique<Instance>(Instance{std::move(*process), admin});
  }

  std::map<std::string, int64_t> RedisCalls() const {
    auto calls = RedisCommandCalls(*redis_);
    if (calls.empty()) Die("redis INFO commandstats did not answer");
    return calls;
  }

 private:
  std::unique_ptr<testing::RedisServer> redis_;
  std::string dir_;
};

bool Ready(const Instance& instance) {
  auto reply = testing::Get(instance.admin, "/readyz");
  return reply && reply->status == 200;
}

void WaitReady(Instance& instance, std::chrono::seconds timeout) {
  if (!PollUntil(
          instance.process, [&] { return Ready(instance); }, steady_clock::now() + timeout)) {
    Die(fmt::format("an instance was not ready within {} s\n{}", timeout.count(),
                    instance.process.OutputTail()));
  }
}

// The jobs the instance holds (waiting or being completed, and resolving), from its metrics;
// nullopt when it does not answer.
std::optional<int64_t> Held(const Instance& instance) {
  auto reply = testing::Get(instance.admin, "/metrics");
  if (!reply || reply->status != 200) return std::nullopt;
  auto samples = testing::ParseExposition(reply->body);
  if (!samples) return std::nullopt;
  auto waiting = testing::Find(*samples, "marrick_jobs_waiting");
  auto resolving = testing::Find(*samples, "marrick_jobs_resolving");
  if (!waiting || !resolving) return std::nullopt;
  return std::llround(*waiting + *resolving);
}

struct Fleet {
  std::vector<std::unique_ptr<Instance>> instances;

  // The held counts of the instances, and their sum; nullopt when one does not answer.
  std::optional<std::vector<int64_t>> HeldEach() const {
    std::vector<int64_t> held;
    for (const auto& instance : instances) {
      auto n = Held(*instance);
      if (!n) return std::nullopt;
      held.push_back(*n);
    }
    return held;
  }
  int64_t HeldSum() const {
    auto held = HeldEach();
    if (!held) return -1;
    int64_t sum = 0;
    for (int64_t n : *held) sum += n;
    return sum;
  }
};

std::string Joined(const std::vector<int64_t>& v) {
  std::string text;
  for (int64_t n : v) text += fmt::format("{}{}", text.empty() ? "" : "/", n);
  return text;
}

// Counts of what crossed the gateway and Redis up to a moment.
struct Traffic {
  std::map<std::string, int64_t> gateway;  // calls per method, and "activations" (jobs handed out)
  std::map<std::string, int64_t> redis;    // calls per command

  static Traffic Take(TestGateway& gateway, const Bench& bench) {
    Traffic t;
    for (const auto& method : kMethods) {
      t.gateway[method] = static_cast<int64_t>(gateway.Calls(method));
    }
    t.gateway["activations"] = gateway.jobs().Counts().activations;
    t.redis = bench.RedisCalls();
    return t;
  }
};

// Per wait between two readings: the sum of the gateway's calls and a breakdown, and the
// same of Redis's commands (the driver's own INFO excluded).
struct Cost {
  double gateway = 0, redis = 0;
  std::string gateway_parts, redis_parts;
};

Cost CostPerWait(const Traffic& from, const Traffic& to, double waits) {
  Cost cost;
  for (const auto& method : kMethods) {
    const double n = static_cast<double>(to.gateway.at(method) - from.gateway.at(method));
    cost.gateway += n / waits;
    if (n > 0) {
      cost.gateway_parts +=
          fmt::format("{}{} {:.3f}", cost.gateway_parts.empty() ? "" : ", ", method, n / waits);
    }
  }
  cost.gateway_parts += fmt::format(
      "; jobs handed out {:.3f}",
      static_cast<double>(to.gateway.at("activations") - from.gateway.at("activations")) / waits);
  std::vector<std::pair<double, std::string>> commands;
  for (const auto& [command, calls] : to.redis) {
    if (command == "info") continue;
    auto before = from.redis.find(command);
    const double n = static_cast<double>(calls - (before == from.redis.end() ? 0 : before->second));
    if (n <= 0) continue;
    cost.redis += n / waits;
    commands.push_back({n / waits, command});
  }
  std::sort(commands.rbegin(), commands.rend());
  for (const auto& [n, command] : commands) {
    cost.redis_parts +=
        fmt::format("{}{} {:.3f}", cost.redis_parts.empty() ? "" : ", ", command, n);
  }
  return cost;
}

struct Step {
  double stop_s = 0;      // SIGTERM to the exit
  int status = -1;        // the stopped instance's exit status
  double ready_s = 0;     // SIGTERM to the replacement's 200 on /readyz
  double step_s = 0;      // both
  int64_t fail_jobs = 0;  // FailJob calls at the gateway during the step: the hand-back
  // CPU seconds used during the step by the stopping instance (until its last sample, 10 ms
  // before its exit at most), the survivors, the replacement and this driver (the gateway):
  // who the two cores served while the waits were handed back.
  double cpu_stopping = 0, cpu_survivors = 0, cpu_replacement = 0, cpu_gateway = 0;
};

// Stops each instance in turn with a replacement started at the same moment; returns once
// the last replacement is ready and the last stopped instance has exited.
std::vector<Step> RollOnce(Bench& bench, TestGateway& gateway, Fleet& fleet,
                           const std::string& type, const std::string& tag, size_t max_waiting) {
  std::vector<Step> steps;
  for (size_t i = 0; i < fleet.instances.size(); ++i) {
    Step step;
    const int64_t fails_before = static_cast<int64_t>(gateway.Calls("FailJob"));
    const auto survivors_cpu = [&] {
      std::chrono::microseconds sum{};
      for (size_t j = 0; j < fleet.instances.size(); ++j) {
        if (j != i) sum += fleet.instances[j]->process.CpuTime();
      }
      return sum;
    };
    const auto survivors_before = survivors_cpu();
    const auto stopping_before = fleet.instances[i]->process.CpuTime();
    auto stopping_last = stopping_before;
    const auto gateway_before = SelfCpuTime();
    const auto start = steady_clock::now();
    fleet.instances[i]->process.Terminate();
    auto replacement =
        bench.StartInstance(gateway, type, fmt::format("{}-{}-new", tag, i), max_waiting);
    bool exited = false, ready = false;
    while (!exited || !ready) {
      const auto now = steady_clock::now();
      if (!exited) {
        const auto cpu = fleet.instances[i]->process.CpuTime();
        if (cpu.count() > 0) stopping_last = cpu;
      }
      if (!exited && !fleet.instances[i]->process.running()) {
        exited = true;
        step.stop_s = Seconds(now - start);
        step.status = fleet.instances[i]->process.exit_status().value_or(-1);
      }
      if (!ready && Ready(*replacement)) {
        ready = true;
        step.ready_s = Seconds(now - start);
      }
      if (now - start > 60s) {
        Die(fmt::format("step {}: stopped {}, replacement ready {} after 60 s\n{}\n{}", i, exited,
                        ready, fleet.instances[i]->process.OutputTail(),
                        replacement->process.OutputTail()));
      }
      std::this_thread::sleep_for(10ms);
    }
    step.step_s = Seconds(steady_clock::now() - start);
    step.cpu_stopping = Seconds(stopping_last - stopping_before);
    step.cpu_survivors = Seconds(survivors_cpu() - survivors_before);
    step.cpu_replacement = Seconds(replacement->process.CpuTime());
    step.cpu_gateway = Seconds(SelfCpuTime() - gateway_before);
    step.fail_jobs = static_cast<int64_t>(gateway.Calls("FailJob")) - fails_before;
    fleet.instances[i] = std::move(replacement);
    steps.push_back(step);
  }
  return steps;
}

struct RollResult {
  size_t waits = 0, due = 0;
  double length_s = 0;
  std::vector<Step> steps;
  // At the end
  size_t completed = 0, failed = 0;
  int64_t held = 0;        // by the live instances
  size_t activatable = 0;  // waiting at the gateway for an instance with room
  int64_t not_held = 0;    // neither completed nor held: activatable, or activated by nobody
  size_t due_late = 0;     // due during the roll, more than kLate late or not completed
  size_t due_missing = 0;  // due during the roll and not completed by the end
  double late_p50_s = 0, late_p99_s = 0, late_max_s = 0;  // over the due waits
  double settle_s = 0;                                    // the roll's end to the end
  bool settled = false;
  Cost setup, roll;  // per wait: taking the waits on, and the roll to the end
};

RollResult RunRoll(Bench& bench, double scale, size_t max_waiting, const std::string& tag) {
  RollResult result;
  result.waits = static_cast<size_t>(std::lround(static_cast<double>(kWaits) * scale));
  result.due = result.waits / kDueShare;
  const size_t hours = result.waits - result.due;
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
      (kStepBase + std::chrono::duration<double>(kStepPerScale) * scale) * kInstances);
  const std::string type = "bench-roll-" + tag;

  auto gateway = bench.NewGateway();
  Outcomes outcomes(*gateway);
  outcomes.Reserve(result.waits);
  Fleet fleet;
  for (size_t i = 0; i < kInstances; ++i) {
    fleet.instances.push_back(
        bench.StartInstance(*gateway, type, fmt::format("{}-{}", tag, i), max_waiting));
  }
  for (auto& instance : fleet.instances) WaitReady(*instance, 60s);
  const Traffic start = Traffic::Take(*gateway, bench);

  // The waits. The one-hour ones first; the due ones once those are held, with wake-ups
  // from a start far enough ahead for the instances to take them on before it.
  const std::string hour = Headers(R"({"delay_type":"period","hours":1})");
  for (size_t i = 0; i < hours; ++i) {
    gateway->CreateJob(NewJob{.type = type,
                              .custom_headers = hour,
                              .variables = fmt::format(R"({{"#project":"p","i":{}}})", i)});
  }
  // Until every job is taken, or no more is taken for 10 s (the instances are full).
  const auto wait_taken = [&](size_t target, std::chrono::seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    size_t last = 0;
    auto last_change = steady_clock::now();
    for (;;) {
      const size_t activated = gateway->jobs().Counts().activated;
      if (activated >= target) return activated;
      if (activated != last) {
        last = activated;
        last_change = steady_clock::now();
      }
      if (steady_clock::now() - last_change > 10s || steady_clock::now() > deadline) {
        return activated;
      }
      std::this_thread::sleep_for(50ms);
    }
  };
  const auto setup_start = steady_clock::now();
  size_t taken = wait_taken(hours, 240s);
  Progress("{}: {} of {} one-hour waits taken in {:.1f} s", tag, taken, hours,
           Seconds(steady_clock::now() - setup_start));
  const auto lead = 5s + std::chrono::milliseconds(result.due / 2);  // 1 s per 2,000 due
  const auto roll_at = std::chrono::floor<std::chrono::milliseconds>(system_clock::now() + lead);
  std::unordered_map<int64_t, system_clock::time_point> wake_of;
  for (size_t i = 0; i < result.due; ++i) {
    const auto wake =
        roll_at + expected * static_cast<int64_t>(i) / static_cast<int64_t>(result.due);
    const int64_t key = gateway->CreateJob(
        NewJob{.type = type,
               .custom_headers =
                   Headers(fmt::format(R"({{"delay_type":"date","date":"{}"}})", LocalDate(wake))),
               .variables = fmt::format(R"({{"#project":"p","i":{}}})", hours + i)});
    wake_of[key] = wake;
  }
  taken = wait_taken(result.waits,
                     std::chrono::ceil<std::chrono::seconds>(roll_at - system_clock::now()));
  if (system_clock::now() >= roll_at) {
    Die(fmt::format("{}: only {} of {} waits were taken before the roll was due", tag, taken,
                    result.waits));
  }
  // The instances' counts settle once their last batches are admitted.
  std::optional<std::vector<int64_t>> held;
  PollUntil(
      fleet.instances[0]->process,
      [&] {
        held = fleet.HeldEach();
        int64_t sum = 0;
        for (int64_t n : held.value_or(std::vector<int64_t>{})) sum += n;
        return held && sum == static_cast<int64_t>(taken);
      },
      steady_clock::now() +
          std::chrono::duration_cast<steady_clock::duration>(roll_at - system_clock::now()));
  Progress("{}: {} of {} waits taken, held {} (MaxWaitingJobs {}); the roll starts in {:.1f} s",
           tag, taken, result.waits, held ? Joined(*held) : "?",
           max_waiting > 0 ? fmt::format("{}", max_waiting) : "default",
           std::chrono::duration<double>(roll_at - system_clock::now()).count());
  const Traffic before_roll = Traffic::Take(*gateway, bench);
  std::this_thread::sleep_until(roll_at);

  // The roll.
  const auto roll_start = steady_clock::now();
  result.steps = RollOnce(bench, *gateway, fleet, type, tag, max_waiting);
  const auto roll_end = steady_clock::now();
  result.length_s = Seconds(roll_end - roll_start);
  for (size_t i = 0; i < result.steps.size(); ++i) {
    const auto& s = result.steps[i];
    Progress(
        "{}: step {}: stop {:.2f} s (exit {}, {} FailJob calls), replacement ready after {:.2f} "
        "s; CPU s: stopping {:.2f}, survivors {:.2f}, replacement {:.2f}, gateway {:.2f}",
        tag, i, s.stop_s, s.status, s.fail_jobs, s.ready_s, s.cpu_stopping, s.cpu_survivors,
        s.cpu_replacement, s.cpu_gateway);
  }

  // The end: settled, or a minute after the roll and the last wake-up.
  const auto last_wake = steady_clock::now() + (roll_at + expected - system_clock::now());
  const auto give_up = std::max(roll_end, last_wake) + 60s;
  std::unordered_map<int64_t, system_clock::time_point> completed_at;
  const auto due_done = [&] {
    for (const auto& c : outcomes.Completed()) completed_at.emplace(c.key, c.at);
    size_t done = 0;
    for (const auto& [key, wake] : wake_of) done += completed_at.contains(key);
    return done == result.due;
  };
  for (;;) {
    const auto counts = gateway->jobs().Counts();
    const int64_t open =
        static_cast<int64_t>(result.waits) - static_cast<int64_t>(counts.completed);
    if (counts.activatable == 0 && due_done() && fleet.HeldSum() == open) {
      result.settled = true;
      break;
    }
    if (steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(200ms);
  }
  const auto end = steady_clock::now();
  const auto end_wall = system_clock::now();
  result.settle_s = Seconds(end - roll_end);
  const Traffic after = Traffic::Take(*gateway, bench);

  const auto counts = gateway->jobs().Counts();
  result.completed = counts.completed;
  // Failed for good: a hand-back's FailJob leaves retries, so it is not counted here.
  result.failed = counts.failed;
  result.activatable = counts.activatable;
  auto held_end = fleet.HeldEach();
  result.held = fleet.HeldSum();
  result.not_held =
      static_cast<int64_t>(result.waits) - static_cast<int64_t>(result.completed) - result.held;
  std::vector<double> lateness;
  std::vector<double> missing_at;        // wake-ups of the due waits not completed, from roll_at
  std::map<int, size_t> late_by_second;  // the late waits' wake-ups, whole seconds from roll_at
  due_done();
  for (const auto& [key, wake] : wake_of) {
    auto done = completed_at.find(key);
    if (done == completed_at.end()) {
      missing_at.push_back(std::chrono::duration<double>(wake - roll_at).count());
      ++result.due_missing;
      ++result.due_late;
      lateness.push_back(std::chrono::duration<double>(end_wall - wake).count());
      continue;
    }
    const double late = std::chrono::duration<double>(done->second - wake).count();
    lateness.push_back(late);
    if (late > std::chrono::duration<double>(kLate).count()) {
      ++result.due_late;
      ++late_by_second[static_cast<int>(std::chrono::duration<double>(wake - roll_at).count())];
    }
  }
  if (!late_by_second.empty()) {
    // When the late waits were due, against the steps' lengths above.
    std::string seconds;
    for (const auto& [second, count] : late_by_second) {
      seconds += fmt::format(" {}s:{}", second, count);
    }
    Progress(
        "{}: the waits more than {} s late by the second after the roll's start they were "
        "due:{}",
        tag, std::chrono::duration<double>(kLate).count(), seconds);
  }
  result.late_p50_s = Percentile(lateness, 0.5);
  result.late_p99_s = Percentile(lateness, 0.99);
  result.late_max_s = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
  if (!missing_at.empty()) {
    // Which stop left them: compare with the steps' lengths above.
    Progress("{}: the due waits not completed were due {:.1f}–{:.1f} s after the roll's start", tag,
             *std::min_element(missing_at.begin(), missing_at.end()),
             *std::max_element(missing_at.begin(), missing_at.end()));
  }
  result.setup = CostPerWait(start, before_roll, static_cast<double>(result.waits));
  result.roll = CostPerWait(before_roll, after, static_cast<double>(result.waits));
  Progress(
      "{}: roll {:.1f} s, then {} after {:.1f} s: {} completed, {} held ({}), {} at the gateway, "
      "{} failed; due during the roll: {} late by more than {} s ({} not completed), lateness "
      "p50 {:.3f} s, p99 {:.3f} s, max {:.3f} s",
      tag, result.length_s, result.settled ? "settled" : "gave up", result.settle_s,
      result.completed, result.held, held_end ? Joined(*held_end) : "?", result.activatable,
      result.failed, result.due_late, std::chrono::duration<double>(kLate).count(),
      result.due_missing, result.late_p50_s, result.late_p99_s, result.late_max_s);
  Progress("{}: per wait, taking them on: gateway {:.3f} ({}), Redis {:.3f} ({})", tag,
           result.setup.gateway, result.setup.gateway_parts, result.setup.redis,
           result.setup.redis_parts);
  Progress("{}: per wait, the roll to its end: gateway {:.3f} ({}), Redis {:.3f} ({})", tag,
           result.roll.gateway, result.roll.gateway_parts, result.roll.redis,
           result.roll.redis_parts);
  // Handing 300k waits back is not what is measured.
  for (auto& instance : fleet.instances) instance->process.Kill();
  return result;
}

// The same roll with no wait held: what the stops and starts alone take.
double IdleRoll(Bench& bench, size_t max_waiting) {
  auto gateway = bench.NewGateway();
  Fleet fleet;
  for (size_t i = 0; i < kInstances; ++i) {
    fleet.instances.push_back(
        bench.StartInstance(*gateway, "bench-roll-idle", fmt::format("idle-{}", i), max_waiting));
  }
  for (auto& instance : fleet.instances) WaitReady(*instance, 60s);
  const auto start = steady_clock::now();
  auto steps = RollOnce(bench, *gateway, fleet, "bench-roll-idle", "idle", max_waiting);
  const double length = Seconds(steady_clock::now() - start);
  for (const auto& s : steps) {
    if (s.status != 0) Die(fmt::format("idle roll: an instance exited with status {}", s.status));
  }
  Progress("idle: the roll with no wait held took {:.2f} s", length);
  return length;
}

std::string Waits(size_t n) {
  return Count(static_cast<double>(n));
}

void Roll(Bench& bench, double scale) {
  constexpr size_t kMaxWaiting = 200'000;
  const double idle = IdleRoll(bench, kMaxWaiting);
  const RollResult r = RunRoll(bench, scale, kMaxWaiting, "roll");
  const std::string what =
      fmt::format("rolling restart, 3 instances, {} waits, MaxWaitingJobs 200k", Waits(r.waits));
  std::string steps;
  for (const auto& s : r.steps) {
    steps += fmt::format("{}{:.1f}", steps.empty() ? "" : "/", s.step_s);
  }
  bool exits_clean = true;
  for (const auto& s : r.steps) exits_clean = exits_clean && s.status == 0;
  PrintRow({.figure = what + ": the roll's length",
            .value = fmt::format("{:.1f} s (steps {} s{})", r.length_s, steps,
                                 exits_clean ? "" : "; a stop did not exit 0"),
            .baseline = fmt::format("same roll, no wait held: {:.1f} s", idle),
            .ratio = fmt::format("{:.1f}x", r.length_s / idle),
            .goal = "—",
            .met = std::nullopt});
  PrintRow({.figure = what + ": waits lost",
            .value = fmt::format(
                "{} ({} completed, {} held; not held: {} at the gateway, {} activated by nobody; "
                "{} failed; {} {:.1f} s after the roll)",
                r.not_held + static_cast<int64_t>(r.failed), r.completed, r.held, r.activatable,
                r.not_held - static_cast<int64_t>(r.activatable), r.failed,
                r.settled ? "settled" : "counted", r.settle_s),
            .baseline = "—",
            .ratio = "—",
            .goal = "0",
            .met = r.not_held == 0 && r.failed == 0});
  PrintRow({.figure = what + ": waits due during the roll ended more than 1 s late",
            .value = fmt::format("{} of {} ({} not completed by the end)", r.due_late, Waits(r.due),
                                 r.due_missing),
            .baseline = "—",
            .ratio = "—",
            .goal = "0",
            .met = r.due_late == 0});
  PrintRow({.figure = what + ": lateness of the waits due during the roll",
            .value = fmt::format("p99 {:.2f} s, max {:.2f} s (p50 {:.3f} s)", r.late_p99_s,
                                 r.late_max_s, r.late_p50_s),
            .baseline = "—",
            .ratio = "—",
            .goal = "—",
            .met = std::nullopt});
  PrintRow({.figure = what + ": gateway commands per wait",
            .value = fmt::format("{:.2f} ({})", r.roll.gateway, r.roll.gateway_parts),
            .baseline = fmt::format("taking the waits on: {:.2f}", r.setup.gateway),
            .ratio = fmt::format("{:.2f}", r.roll.gateway / r.setup.gateway),
            .goal = "—",
            .met = std::nullopt});
  PrintRow({.figure = what + ": Redis commands per wait",
            .value = fmt::format("{:.2f} ({})", r.roll.redis, r.roll.redis_parts),
            .baseline = fmt::format("taking the waits on: {:.2f}", r.setup.redis),
            .ratio = fmt::format("{:.2f}", r.roll.redis / r.setup.redis),
            .goal = "—",
            .met = std::nullopt});
}

void RollDefault(Bench& bench, double scale) {
  const RollResult r = RunRoll(bench, scale, 0, "default");
  PrintRow(
      {.figure = fmt::format(
           "rolling restart, 3 instances, {} waits, default MaxWaitingJobs (100k)", Waits(r.waits)),
       .value = fmt::format(
           "roll {:.1f} s; {} not held at the end ({} at the gateway), {} failed; {} of {} due "
           "more than 1 s late (p99 {:.1f} s, max {:.1f} s); gateway {:.2f}, Redis {:.2f} "
           "commands per wait",
           r.length_s, r.not_held, r.activatable, r.failed, r.due_late, Waits(r.due), r.late_p99_s,
           r.late_max_s, r.roll.gateway, r.roll.redis),
       .baseline = "—",
       .ratio = "—",
       .goal = "0 lost, 0 more than 1 s late",
       .met = r.not_held == 0 && r.failed == 0 && r.due_late == 0});
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  using namespace marrick::bench;
  return RunFigures<Bench>(argc, argv, "roll_bench",
                           {{"roll", Roll}, {"roll-default", RollDefault}});
}
