// Several instances of the real marrick executable serving one gateway test server and one
// Redis, crashed one after another while Redis fails now and then: no job is lost, none is
// early or failed, and each ends within the bound of its class:
//   - its first holder lived until the job was completed: within 1 s of its wake-up,
//     whatever Redis did (the wait ends from memory);
//   - its first holder was killed, Redis up meanwhile: within 3 s (its activation ends 2 s
//     after its wake-up, and the copy activated then completes it at once from its record);
//   - its first holder was killed and its life crossed a Redis fault: what the docs say such
//     a crash costs (a record owed at the crash, lost with Redis's data, or unreadable when
//     the job came back, so its period begins again): a period, the fault and a job time-out
//     for each fault its life crossed, and 3 s.
// Second completions (a copy completed while its holder's completion was on its way) are
// counted and reported; none is expected.
//
// The schedule: one-minute periods and dates created in waves, an instance killed with
// SIGKILL and a new one started every 7 s (never just after a wave: a job's record is written
// within milliseconds of its activation, and one killed before that loses its period as in a
// fault), CompleteJob answered UNAVAILABLE now and then, and Redis faults that outlast the
// heartbeat's expiry, in turn: a stall (SIGSTOP), a read-only episode (REPLICAOF a port
// nobody serves), a restart without its data. About 90 s; MARRICK_SOAK_MINUTES=<n> runs the
// same schedule for n minutes (scripts/soak.sh), MARRICK_SOAK_CLUSTER=1 runs it on a cluster
// of three masters with replicas whose masters are killed in turn instead, and the report
// goes to standard output either way.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "delay/deadline_record.h"
#include "delay/heartbeat.h"
#include "delay/redis_breaker.h"
#include "json/json.h"
#include "marrick_process.h"
#include "redis/poll_until.h"
#include "redis/redis_cluster.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;
using testing::JobState;
using testing::NewJob;

constexpr int kInstances = 3;
constexpr auto kJobTimeout = 5s;           // the gateway's, shortened
constexpr auto kHeartbeatPeriod = 2000ms;  // the instances', shortened alike (expiry 7 s)
constexpr auto kKillEvery = 7s;
constexpr auto kFirstKill = 2500ms;  // half a wave after one
constexpr auto kWaveEvery = 5s;
constexpr auto kBlipEvery = 10s;
constexpr auto kPeriod = 60s;  // the jobs' one-minute periods
constexpr auto kFaultEvery = 20s;
constexpr auto kFirstFault = 12s;
constexpr auto kFault = 9s;  // longer than the heartbeat's expiry
// How long after a fault the records' breaker may stay open: its probe's pause.
constexpr auto kBreakerPause = delay::RedisBreaker::kDefaultPause;

// The bounds of the classes above.
constexpr auto kOnTime = 1s;
constexpr auto kAfterCrash = 3s;

std::chrono::seconds RunLength() {
  const char* minutes = std::getenv("MARRICK_SOAK_MINUTES");
  if (minutes == nullptr || std::atoi(minutes) <= 0) return 90s;
  return std::chrono::minutes(std::atoi(minutes));
}

bool OnCluster() {
  const char* cluster = std::getenv("MARRICK_SOAK_CLUSTER");
  return cluster != nullptr && std::string_view(cluster) == "1";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double Seconds(System::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The Redis the instances share, and its faults.
class Faults {
 public:
  enum class Kind { kStall, kReadOnly, kRestart, kMasterKilled };
  static std::string_view Name(Kind kind) {
    constexpr std::string_view kNames[] = {"stall", "read-only", "restart without data",
                                           "master killed"};
    return kNames[static_cast<int>(kind)];
  }

  [[nodiscard]] Status Launch() {
    if (OnCluster()) {
      auto cluster = testing::RedisCluster::Launch({.replicas = true, .node_timeout_ms = 2000});
      if (!cluster) return Fail(cluster.error());
      cluster_ = std::move(*cluster);
      return {};
    }
    auto single = testing::RedisServer::Launch();
    if (!single) return Fail(single.error());
    single_ = std::move(*single);
    return {};
  }
  // The Redis section of the instances' configuration.
  std::string Yaml() const {
    if (!cluster_) return "Redis: {Addrs: '" + single_->address() + "'}\n";
    std::string addrs;
    for (const auto& address : cluster_->addresses())
      addrs += (addrs.empty() ? "" : ", ") + address;
    return "Redis: {Type: cluster, Addrs: [" + addrs + "]}\n";
  }
  // The next fault in turn.
  Kind Begin() {
    if (cluster_) {
      // A master in turn: its replica takes over; it comes back as a replica.
      victim_ = -1;
      for (int tries = 0; tries < cluster_->size() && victim_ < 0; ++tries) {
        const int node = next_++ % cluster_->size();
        if (cluster_->node(node).running() && IsMaster(node)) victim_ = node;
      }
      if (victim_ >= 0) (void)cluster_->node(victim_).Stop();
      return Kind::kMasterKilled;
    }
    // A restart without data has a test of its own; the soak has it in turn with the others.
    const Kind kind = static_cast<Kind>(next_++ % (std::getenv("MARRICK_SOAK_MINUTES") ? 3 : 2));
    switch (kind) {
      case Kind::kStall:
        single_->Pause();
        break;
      case Kind::kReadOnly:
        (void)single_->Command(
            {"REPLICAOF", "127.0.0.1", std::to_string(testing::FreePort().value())});
        break;
      case Kind::kRestart:
        (void)single_->Stop();
        break;
      case Kind::kMasterKilled:
        break;
    }
    last_ = kind;
    return kind;
  }
  void End() {
    if (cluster_) {
      if (victim_ >= 0) (void)cluster_->node(victim_).Start();
      return;
    }
    switch (last_) {
      case Kind::kStall:
        single_->Resume();
        break;
      case Kind::kReadOnly:
        (void)single_->Command({"REPLICAOF", "NO", "ONE"});
        break;
      case Kind::kRestart:
        (void)single_->Start();
        break;
      case Kind::kMasterKilled:
        break;
    }
  }
  // Whether an instance may start: it needs Redis to answer PING.
  bool Answering() const { return cluster_ || last_ != Kind::kRestart || single_->running(); }

 private:
  bool IsMaster(int node) const {
    auto role = cluster_->node(node).Command({"ROLE"});
    return role && role->type == redis::Reply::Type::kArray && !role->elements.empty() &&
           role->elements[0].text == "master";
  }

  std::unique_ptr<testing::RedisServer> single_;
  std::unique_ptr<testing::RedisCluster> cluster_;
  int next_ = 0;
  int victim_ = -1;
  Kind last_ = Kind::kStall;
};

struct FaultWindow {
  Faults::Kind kind;
  System::time_point from, to;
};

// Whether a holder killed at `killed`, whose job was due at `due`, met a Redis fault in a way
// that costs the job its period (the docs' "a crash during a Redis outage"): killed during a
// fault or before its owed records were written after it (the breaker's next probe, up to
// 2 s, and the writer's round), or before it wrote its records again after Redis lost its
// data (a renewal later); Redis lost its data while the job had no live holder; or the job
// came back (its activation ends 2 s after its wake-up) while Redis could not be read.
bool CrashMetAFault(System::time_point killed, System::time_point due,
                    const std::vector<FaultWindow>& faults) {
  const auto back = due + 2s;
  for (const auto& fault : faults) {
    const bool loses_data =
        fault.kind == Faults::Kind::kRestart || fault.kind == Faults::Kind::kMasterKilled;
    const auto rewritten = fault.to + kBreakerPause + 1s + (loses_data ? kHeartbeatPeriod : 0s);
    if (killed >= fault.from && killed <= rewritten) return true;
    if (loses_data && fault.from >= killed && fault.from <= back) return true;
    // Even a read-only Redis cannot be read then: the refused writes open the records'
    // breaker, and reads pause with it.
    if (back >= fault.from && back <= fault.to + kBreakerPause + 1s) return true;
  }
  return false;
}

TEST(MarrickCrashTest, InstancesKilledOneAfterAnotherWhileRedisFailsLoseNoJob) {
  const auto length = RunLength();
  Faults redis;
  ASSERT_TRUE(redis.Launch());
  testing::TestGateway gateway({.job_timeout = kJobTimeout});
  ASSERT_TRUE(gateway.Start());

  // When each job was completed, as the gateway saw it, and by whose first activation.
  std::mutex mu;
  std::map<int64_t, System::time_point> completed;  // guarded by mu
  gateway.jobs().SetOutcomeListener([&](const testing::StoredJob& job) {
    if (job.state != JobState::kCompleted) return;
    std::lock_guard lock(mu);
    completed.emplace(job.job.key, System::now());
  });

  int started = 0;
  std::map<std::string, System::time_point> killed;  // by worker name
  auto start_one = [&] {
    auto m = std::make_unique<Marrick>();
    const std::string worker = "crash-" + std::to_string(started++);
    // MARRICK_SOAK_LOGS=<dir> keeps each instance's debug log there, as <worker name>.log.
    const char* logs = std::getenv("MARRICK_SOAK_LOGS");
    const std::string log =
        logs == nullptr
            ? "Log: {Level: 3}\n"
            : fmt::format("Log: {{Level: 5, Output: file, OutputFile: {}/{}.log}}\n", logs, worker);
    m->Write("app.yaml", log + "FlowTypeName: crash\nDeadlineHeartbeatMs: " +
                             std::to_string(kHeartbeatPeriod.count()) +
                             "\nZeebe: {GatewayAddress: '" + gateway.address() +
                             "', UsePlaintextConnection: true, WorkerName: " + worker + "}\n" +
                             redis.Yaml());
    m->Start({"-c", "./app.yaml"});
    return std::make_pair(worker, std::move(m));
  };
  std::vector<std::pair<std::string, std::unique_ptr<Marrick>>> alive;
  for (int i = 0; i < kInstances; ++i) alive.push_back(start_one());

  struct Created {
    int64_t key;
    System::time_point created;
    System::time_point due;  // at the earliest
  };
  std::vector<Created> jobs;
  std::mt19937 random(12345);
  auto create = [&](std::string config, System::time_point due) {
    json::Object headers;
    headers.Set("config", std::move(config));
    const int64_t key = gateway.CreateJob(
        NewJob{.type = "crash",
               .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
               .variables = R"({"#project":"p1"})",
               .process_instance_key = 100 + static_cast<int64_t>(jobs.size()),
               .element_instance_key = 200 + static_cast<int64_t>(jobs.size())});
    jobs.push_back({key, System::now(), due});
  };
  auto create_wave = [&] {
    for (int i = 0; i < 5; ++i) {
      create(R"({"delay_type":"period","minutes":1})", System::now() + kPeriod);
      auto [date, at] = LocalDate(std::chrono::seconds(20 + random() % 40));
      create(R"({"delay_type":"date","date":")" + date + "\"}", at);
    }
  };

  // A period counts from its activation, the lateness here from the job's creation: the
  // schedule begins once every instance polls.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        std::set<std::string> polling;
        for (const auto& request : gateway.Requests("ActivateJobs")) {
          polling.insert(request.activate.worker());
        }
        return std::all_of(alive.begin(), alive.end(),
                           [&](const auto& one) { return polling.contains(one.first); });
      },
      30s));

  // The schedule, on this thread.
  const auto begin = Steady::now();
  const auto last_wave = begin + length - kPeriod - 10s;
  const auto last_kill = begin + length - 20s;
  auto next_wave = begin, next_kill = begin + kFirstKill, next_blip = begin + 3s;
  auto next_fault = begin + kFirstFault;
  std::optional<Steady::time_point> fault_until;
  std::vector<FaultWindow> faults;
  int kills = 0;
  for (Steady::time_point now = Steady::now(); now < last_kill || now < last_wave;
       now = Steady::now()) {
    if (now >= next_wave && now <= last_wave) {
      create_wave();
      next_wave += kWaveEvery;
    }
    if (now >= next_kill) {
      std::uniform_int_distribution<size_t> pick(0, alive.size() - 1);
      auto& victim = alive[pick(random)];
      victim.second->Signal(SIGKILL);
      victim.second->Wait();
      killed.emplace(victim.first, System::now());
      victim = start_one();
      ++kills;
      next_kill += kKillEvery;
    }
    // An instance started while Redis does not answer gives up at start-up (it cannot PING
    // Redis); another one replaces it once Redis answers.
    if (redis.Answering()) {
      for (auto& [worker, m] : alive) {
        if (!m->Running()) std::tie(worker, m) = start_one();
      }
    }
    if (now >= next_blip) {
      gateway.FailNextCalls("CompleteJob", 2, grpc::StatusCode::UNAVAILABLE);
      next_blip += kBlipEvery;
    }
    if (!fault_until && now >= next_fault && now + kFault < last_kill) {
      faults.push_back({redis.Begin(), System::now(), {}});
      fault_until = now + kFault;
    } else if (fault_until && now >= *fault_until) {
      redis.End();
      faults.back().to = System::now();
      fault_until.reset();
      next_fault = now + kFaultEvery - kFault;
    }
    std::this_thread::sleep_for(20ms);  // the schedule's tick, not a wait for a result
  }
  if (fault_until) {
    redis.End();
    faults.back().to = System::now();
  }

  // Every job completed, none later than the largest bound allows.
  System::time_point last_due{};
  for (const auto& job : jobs) last_due = std::max(last_due, job.due);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      last_due - System::now() + kPeriod + kFault + kJobTimeout + kAfterCrash + 10s);
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return completed.size() == jobs.size();
      },
      std::max(wait, std::chrono::milliseconds(1000))));
  for (auto& [worker, m] : alive) m->Signal(SIGTERM);
  for (auto& [worker, m] : alive) EXPECT_EQ(m->Wait(), 0);

  std::map<int64_t, System::time_point> done;
  {
    std::lock_guard lock(mu);
    done = completed;
  }
  struct Class {
    std::string name;
    std::vector<double> lateness;
    size_t too_late = 0;
  };
  Class classes[] = {{"holder lived (bound 1 s)"},
                     {"holder killed, Redis up (bound 3 s)"},
                     {"holder killed across a Redis fault (a period, the fault and a job "
                      "time-out per fault crossed, and 3 s)"}};
  size_t missing = 0, early = 0;
  for (const auto& job : jobs) {
    auto it = done.find(job.key);
    if (it == done.end()) {
      ++missing;
      ADD_FAILURE() << "job " << job.key << " was never completed";
      continue;
    }
    const auto late = it->second - job.due;
    if (it->second < job.due) {
      ++early;
      ADD_FAILURE() << "job " << job.key << " completed " << -Seconds(late) << " s early";
    }
    const std::string holder = gateway.jobs().Get(job.key)->first_worker;
    auto kill = killed.find(holder);
    const bool crashed = kill != killed.end() && kill->second < it->second;
    const int cls = !crashed ? 0 : CrashMetAFault(kill->second, job.due, faults) ? 2 : 1;
    // Each fault its life crossed may have cost the job its period once more, when its
    // holder of the moment was killed then too (the soak's schedule makes that common).
    int crossed = 0;
    for (const auto& fault : faults) crossed += fault.from < it->second && fault.to > job.created;
    const System::duration bound =
        cls == 0   ? System::duration(kOnTime)
        : cls == 1 ? System::duration(kAfterCrash)
                   : System::duration(crossed * (kPeriod + kFault + kJobTimeout) + kAfterCrash);
    classes[cls].lateness.push_back(Seconds(late));
    if (late > bound) {
      ++classes[cls].too_late;
      ADD_FAILURE() << "job " << job.key << " (" << classes[cls].name << ", first holder " << holder
                    << ", killed " << (crashed ? Seconds(kill->second - job.created) : 0.0)
                    << " s after the job's creation; " << gateway.jobs().Get(job.key)->activations
                    << " activations) completed " << Seconds(late) << " s late";
    }
  }
  // A completion that reached the gateway after the job was completed is a second one: the
  // engine refused it. Counted and reported, not a failure.
  size_t seconds = 0;
  const auto steady_to_system = [&](Steady::time_point t) {
    return System::now() - std::chrono::duration_cast<System::duration>(Steady::now() - t);
  };
  for (const auto& request : gateway.Requests("CompleteJob")) {
    auto it = done.find(request.complete.jobkey());
    if (it != done.end() && steady_to_system(request.received) > it->second + 1ms) ++seconds;
  }
  size_t failed = 0;
  for (const auto& request : gateway.Requests("FailJob")) {
    failed += request.fail.retries() != 3;  // the hand-back keeps three; a failure counts down
  }
  EXPECT_EQ(failed, 0u);

  std::string fault_text;
  for (const auto& fault : faults) {
    fault_text += fmt::format("{}{} {:.0f} s", fault_text.empty() ? "" : ", ",
                              Faults::Name(fault.kind), Seconds(fault.to - fault.from));
  }
  std::printf(
      "crash report: %.0f s, %d instances at once, %d kills, %zu Redis faults (%s)\n"
      "crash report: %zu jobs, %zu completed, %zu missing, %zu early, %zu failed, %zu second "
      "completions\n",
      Seconds(std::chrono::duration_cast<System::duration>(Steady::now() - begin)), kInstances,
      kills, faults.size(), fault_text.c_str(), jobs.size(), done.size(), missing, early, failed,
      seconds);
  for (const auto& c : classes) {
    std::printf(
        "crash report: %s: %zu jobs, %zu too late; lateness p50 %.2f s, p99 %.2f s, max %.2f s\n",
        c.name.c_str(), c.lateness.size(), c.too_late, Percentile(c.lateness, 0.5),
        Percentile(c.lateness, 0.99),
        c.lateness.empty() ? 0.0 : *std::max_element(c.lateness.begin(), c.lateness.end()));
  }
}

// Two instances with the default settings (heartbeat 10 s, time-out margin 2 s, the job
// time-out the worker asks for): the holder of a one-minute wait is killed ten seconds in,
// and the other instance completes the job within three seconds of its wake-up: the job's
// activation ends just after its wake-up, and a copy activated then completes it at once
// from its record, though the dead holder's heartbeat may not have expired yet.
TEST(MarrickCrashTest, AKilledHoldersJobIsCompletedWithinThreeSecondsOfItsWakeUp) {
  auto redis = testing::RedisServer::Launch();
  ASSERT_TRUE(redis) << redis.error().text();
  testing::TestGateway gateway;
  ASSERT_TRUE(gateway.Start());
  const std::string config =
      "Log: {Level: 4}\nFlowTypeName: killed\nZeebe: {GatewayAddress: '" + gateway.address() +
      "', UsePlaintextConnection: true}\nRedis: {Addrs: '" + (*redis)->address() + "'}\n";
  Marrick a, b;
  for (Marrick* m : {&a, &b}) {
    m->Write("app.yaml", config);
    m->Start({"-c", "./app.yaml"});
    ASSERT_TRUE(m->WaitForStderr("服务启动"));
  }
  json::Object headers;
  headers.Set("config", R"({"delay_type":"period","minutes":1})");
  const int64_t key = gateway.CreateJob(
      NewJob{.type = "killed",
             .custom_headers = json::Marshal(json::Value(std::move(headers))).value(),
             .variables = R"({"#project":"p1"})"});
  const delay::DeadlineKeys keys;
  std::optional<delay::DeadlineRecord> record;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        auto text = (*redis)->Command({"GET", keys.Record(key)});
        if (text && text->type == redis::Reply::Type::kString) {
          record = delay::ParseDeadlineRecord(text->text);
        }
        return record.has_value();
      },
      10s));
  auto heartbeat = (*redis)->Command({"GET", keys.Heartbeat(record->holder)});
  ASSERT_TRUE(heartbeat && heartbeat->type == redis::Reply::Type::kString);
  Marrick& holder = heartbeat->text.ends_with(" " + std::to_string(a.pid())) ? a : b;
  Marrick& other = &holder == &a ? b : a;
  std::this_thread::sleep_for(10s);  // the schedule: ten seconds into the wait
  holder.Signal(SIGKILL);
  holder.Wait();

  const auto wake =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(record->wake_ms));
  auto done = gateway.WaitForJob(key, JobState::kCompleted, 60s);
  ASSERT_TRUE(done);
  const auto at = std::chrono::system_clock::now();
  EXPECT_GE(at, wake);
  EXPECT_LT(at, wake + 3s) << Seconds(at - wake) << " s after the wake-up";
  EXPECT_EQ(gateway.Calls("CompleteJob"), 1u);
  other.Signal(SIGTERM);
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace marrick::shell
