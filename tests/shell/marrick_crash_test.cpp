// Several instances of the real marrick executable serving one gateway test server and one
// redis-server, crashed one after another: every job is completed exactly once, none early,
// none failed, and none later than a dead holder's heartbeat expiry plus the job time-out
// allow (plus the Redis stall, for jobs whose take-over falls into it).
//
// The schedule: one-minute periods and dates created in waves, an instance killed with
// SIGKILL and a new one started every few seconds, CompleteJob answered UNAVAILABLE now and
// then, and Redis paused (SIGSTOP) for 15 s once. About 90 s; MARRICK_SOAK_MINUTES=<n> runs
// the same schedule for n minutes (scripts/soak.sh), and the report goes to standard output
// either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "delay/deadline_record.h"
#include "delay/heartbeat.h"
#include "json/json.h"
#include "marrick_process.h"
#include "redis/poll_until.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::JobState;
using testing::NewJob;

constexpr int kInstances = 3;
constexpr auto kJobTimeout = 5s;           // the gateway's, shortened
constexpr auto kHeartbeatPeriod = 2000ms;  // the instances', shortened alike
constexpr auto kKillEvery = 7s;
constexpr auto kWaveEvery = 5s;
constexpr auto kBlipEvery = 10s;
constexpr auto kPeriod = 60s;  // the jobs' one-minute periods
constexpr auto kStallAt = 30s;
constexpr auto kStall = 15s;
// The job time-out margin asked for: below the heartbeat's expiry, so the instances raise it
// to that and a second (8 s). A job whose wait outlasts its activation has its time-out
// moved to its wake-up plus that margin.
constexpr auto kMarginAsked = 1000ms;
// A job may be this late: its holder killed right after its wake-up is noticed once the
// heartbeat expired and the activation timed out, and then taken over at once. A job whose
// time-out was moved comes back at its wake-up plus the margin (8 s), within this too.
constexpr auto kLateAllowed =
    delay::Heartbeat::Expiry(kHeartbeatPeriod) + kJobTimeout + kHeartbeatPeriod + 3s;

std::chrono::seconds RunLength() {
  const char* minutes = std::getenv("MARRICK_SOAK_MINUTES");
  if (minutes == nullptr || std::atoi(minutes) <= 0) return 90s;
  return std::chrono::minutes(std::atoi(minutes));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

double Seconds(std::chrono::system_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(MarrickCrashTest, InstancesKilledOneAfterAnotherLoseNoJobAndCompleteNoneTwice) {
  const auto length = RunLength();
  auto redis = testing::RedisServer::Launch();
  ASSERT_TRUE(redis) << redis.error().text();
  testing::TestGateway gateway({.job_timeout = kJobTimeout});
  ASSERT_TRUE(gateway.Start());

  // When each job was completed, as the gateway saw it.
  std::mutex mu;
  std::map<int64_t, std::chrono::system_clock::time_point> completed;  // guarded by mu
  gateway.jobs().SetOutcomeListener([&](const testing::StoredJob& job) {
    if (job.state != JobState::kCompleted) return;
    std::lock_guard lock(mu);
    completed.emplace(job.job.key, std::chrono::system_clock::now());
  });

  const std::string config = "Log: {Level: 3}\nFlowTypeName: crash\nJobTimeoutMarginMs: " +
                             std::to_string(kMarginAsked.count()) +
                             "\nDeadlineHeartbeatMs: " + std::to_string(kHeartbeatPeriod.count()) +
                             "\nZeebe: {GatewayAddress: '" + gateway.address() +
                             "', UsePlaintextConnection: true}\nRedis: {Addrs: '" +
                             (*redis)->address() + "'}\n";
  auto start_one = [&] {
    auto m = std::make_unique<Marrick>();
    m->Write("app.yaml", config);
    m->Start({"-c", "./app.yaml"});
    return m;
  };
  std::vector<std::unique_ptr<Marrick>> alive;
  for (int i = 0; i < kInstances; ++i) alive.push_back(start_one());

  struct Created {
    int64_t key;
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point due;  // at the earliest
  };
  std::vector<Created> jobs;
  std::mt19937 random(12345);
  auto create_wave = [&] {
    for (int i = 0; i < 5; ++i) {
      json::Object period;
      period.Set("config", R"({"delay_type":"period","minutes":1})");
      const int64_t key = gateway.CreateJob(
          NewJob{.type = "crash",
                 .custom_headers = json::Marshal(json::Value(std::move(period))).value(),
                 .variables = R"({"#project":"p1"})",
                 .process_instance_key = 100 + static_cast<int64_t>(jobs.size()),
                 .element_instance_key = 200 + static_cast<int64_t>(jobs.size())});
      const auto now = std::chrono::system_clock::now();
      jobs.push_back({key, now, now + kPeriod});

      auto [date, at] = LocalDate(std::chrono::seconds(20 + random() % 40));
      json::Object dated;
      dated.Set("config", R"({"delay_type":"date","date":")" + date + "\"}");
      const int64_t dated_key = gateway.CreateJob(
          NewJob{.type = "crash",
                 .custom_headers = json::Marshal(json::Value(std::move(dated))).value(),
                 .variables = R"({"#project":"p1"})",
                 .process_instance_key = 100 + static_cast<int64_t>(jobs.size()),
                 .element_instance_key = 200 + static_cast<int64_t>(jobs.size())});
      jobs.push_back({dated_key, std::chrono::system_clock::now(), at});
    }
  };

  // The schedule, on this thread.
  const auto begin = Steady::now();
  const auto last_wave = begin + length - kPeriod - 10s;
  const auto last_kill = begin + length - 20s;
  auto next_wave = begin, next_kill = begin + 5s, next_blip = begin + 3s;
  std::optional<Steady::time_point> stalled_until;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> stalls;
  int kills = 0;
  for (Steady::time_point now = Steady::now(); now < last_kill || now < last_wave;
       now = Steady::now()) {
    if (now >= next_wave && now <= last_wave) {
      create_wave();
      next_wave += kWaveEvery;
    }
    if (now >= next_kill) {
      std::uniform_int_distribution<size_t> pick(0, alive.size() - 1);
      auto victim = alive.begin() + static_cast<std::ptrdiff_t>(pick(random));
      (*victim)->Signal(SIGKILL);
      (*victim)->Wait();
      *victim = start_one();
      ++kills;
      next_kill += kKillEvery;
    }
    // An instance started while Redis stalls gives up at start-up (it cannot PING Redis);
    // another one replaces it once Redis answers.
    if (!stalled_until) {
      for (auto& m : alive) {
        if (!m->Running()) m = start_one();
      }
    }
    if (now >= next_blip) {
      gateway.FailNextCalls("CompleteJob", 2, grpc::StatusCode::UNAVAILABLE);
      next_blip += kBlipEvery;
    }
    // One stall per 90 s of run.
    if (!stalled_until && now >= begin + kStallAt + std::chrono::seconds(90) * stalls.size()) {
      (*redis)->Pause();
      stalled_until = now + kStall;
    } else if (stalled_until && now >= *stalled_until) {
      (*redis)->Resume();
      stalls.emplace_back(*stalled_until - kStall, now);
      stalled_until.reset();
    }
    std::this_thread::sleep_for(20ms);  // the schedule's tick, not a wait for a result
  }
  if (stalled_until) {
    (*redis)->Resume();
    stalls.emplace_back(*stalled_until - kStall, Steady::now());
  }

  // Every job completed, none later than allowed.
  std::chrono::system_clock::time_point last_due{};
  for (const auto& job : jobs) last_due = std::max(last_due, job.due);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      last_due - std::chrono::system_clock::now() + kLateAllowed + kStall + 10s);
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return completed.size() == jobs.size();
      },
      std::max(wait, std::chrono::milliseconds(1000))));
  for (auto& m : alive) m->Signal(SIGTERM);
  for (auto& m : alive) EXPECT_EQ(m->Wait(), 0);

  // A stall counts against a job whose road to completion crossed it.
  const auto steady_to_system = [&](Steady::time_point t) {
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Steady::now() - t);
  };
  std::map<int64_t, std::chrono::system_clock::time_point> done;
  {
    std::lock_guard lock(mu);
    done = completed;
  }
  std::vector<double> lateness;
  size_t missing = 0, early = 0, too_late = 0;
  for (const auto& job : jobs) {
    auto it = done.find(job.key);
    if (it == done.end()) {
      ++missing;
      ADD_FAILURE() << "job " << job.key << " was never completed";
      continue;
    }
    const auto late = it->second - job.due;
    lateness.push_back(Seconds(late));
    if (it->second < job.due) {
      ++early;
      ADD_FAILURE() << "job " << job.key << " completed " << -Seconds(late) << " s early";
    }
    auto allowed = std::chrono::duration_cast<std::chrono::system_clock::duration>(kLateAllowed);
    // While Redis stalls, waits live in memory: an instance killed then takes its records
    // owed with it, and the job's next holder starts its period again.
    for (const auto& [from, to] : stalls) {
      if (steady_to_system(from) < it->second && steady_to_system(to) > job.created) {
        allowed += std::chrono::duration_cast<std::chrono::system_clock::duration>(to - from);
      }
    }
    if (late > allowed) {
      ++too_late;
      ADD_FAILURE() << "job " << job.key << " completed " << Seconds(late) << " s late";
    }
  }
  // A completion that reached the gateway after the job was completed is a second one.
  size_t duplicates = 0;
  for (const auto& request : gateway.Requests("CompleteJob")) {
    auto it = done.find(request.complete.jobkey());
    if (it != done.end() && steady_to_system(request.received) > it->second + 1ms) {
      ++duplicates;
      ADD_FAILURE() << "job " << it->first << " completed again "
                    << Seconds(steady_to_system(request.received) - it->second)
                    << " s after its completion";
    }
  }
  size_t failed = 0;
  for (const auto& request : gateway.Requests("FailJob")) {
    failed += request.fail.retries() != 3;  // the hand-back keeps three; a failure counts down
  }
  EXPECT_EQ(failed, 0u);

  std::printf(
      "crash report: %.0f s, %zu instances at once, %d kills, %zu stall(s) of %lld s\n"
      "crash report: %zu jobs, %zu completed, %zu missing, %zu early, %zu too late, %zu "
      "duplicates, %zu failed\n"
      "crash report: lateness p50 %.2f s, p90 %.2f s, p99 %.2f s, max %.2f s (allowed %.1f s, "
      "more across a stall)\n",
      Seconds(Steady::now() - begin), static_cast<size_t>(kInstances), kills, stalls.size(),
      static_cast<long long>(kStall.count()), jobs.size(), done.size(), missing, early, too_late,
      duplicates, failed, Percentile(lateness, 0.5), Percentile(lateness, 0.9),
      Percentile(lateness, 0.99),
      lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()),
      Seconds(kLateAllowed));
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
  const std::string config = "Log: {Level: 4}\nFlowTypeName: killed\nZeebe: {GatewayAddress: '" +
                             gateway.address() + "', UsePlaintextConnection: true}\nRedis: {Addrs: '" +
                             (*redis)->address() + "'}\n";
  Marrick a, b;
  for (Marrick* m : {&a, &b}) {
    m->Write("app.yaml", config);
    m->Start({"-c", "./app.yaml"});
    ASSERT_TRUE(m->WaitForStderr("服务启动"));
  }
  json::Object headers;
  headers.Set("config", R"({"delay_type":"period","minutes":1})");
  const int64_t key =
      gateway.CreateJob(NewJob{.type = "killed",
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

  const auto wake = std::chrono::system_clock::time_point(std::chrono::milliseconds(record->wake_ms));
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
