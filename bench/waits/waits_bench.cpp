// The waits of a million, listed two ways.
//
// `marrick waits` over a million deadline records in a redis-server on loopback: the time
// and peak RSS of listing the 1,000 soonest, and of listing every record with --limit 0,
// beside a plain SCAN loop measured the same way in the same run.
//
// The admin listener's GET /waits and the gauge marrick_waits_due over a million waits held
// in a wait set of this process, served by a real admin listener over HTTP on loopback: how
// long one request takes, and how long a prober thread that takes the wait set's lock (as
// the wake-up thread and the admission do) waits for it meanwhile, beside the same prober
// with nothing scraped and during the stop's hand-back, which holds the lock over the whole
// table once.
//
//   waits_bench [--scale F] [records|held]
//                                   F times a million records and waits (default 1); both
//                                   figures unless one is named
//   waits_bench scan-loop <address> <pattern>
//                                   the baseline: SCAN ... COUNT 1000 and one pipeline of
//                                   GET per step, each key and value printed
//
// Each command runs as a child process whose standard output the driver reads and counts
// in lines (a listing that is not complete stops the benchmark); its time is from the start
// to the exit, its peak RSS the kernel's (wait4's ru_maxrss). The executable's own floor is
// `marrick waits --job` reading one record. Three rounds, each running the four commands in
// turn; the medians of the times and the largest RSS are shown.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_server.h"
#include "delay/deadline_record.h"
#include "delay/wait_listing.h"
#include "metrics/metrics.h"
#include "metrics/scrape.h"
#include "redis/new_redis_db.h"
#include "redis/redis_server.h"
#include "table_row.h"

extern char** environ;

namespace marrick::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int kScanCount = 1000;  // as marrick waits asks for
// Goals: at most twice the time of the plain loop, and memory bounded whatever the count of
// records: at most this much above the executable's own floor (marrick waits reading one
// record), where holding a million rows would take a few hundred MB.
constexpr double kMaxTimeRatio = 2;
constexpr double kMaxRssAboveFloorMb = 16;

struct Measured {
  double seconds = 0;
  double peak_rss_mb = 0;
  uint64_t lines = 0;
  int status = -1;
};

// Runs argv[0] with standard output read (and counted) here, standard error to `log`.
Measured RunMeasured(const std::vector<std::string>& args, const std::string& dir,
                     const std::string& log) {
  Measured m;
  int out[2];
  if (pipe(out) != 0) return m;
  std::vector<char*> argv;
  std::vector<std::string> words = args;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return m;
  }
  char buffer[1 << 16];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    m.lines += static_cast<uint64_t>(std::count(buffer, buffer + n, '\n'));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  m.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

// The baseline: what any listing must do at least, with the same client: every key of the
// pattern and its value, read a step at a time.
int ScanLoop(const std::string& address, const std::string& pattern) {
  auto client = redis::OpenRedis({.Addrs = std::vector<std::string>{address}}, {});
  if (!client) return 1;
  auto scan = (*client)->Scan(pattern, kScanCount);
  std::string out;
  while (!scan->done()) {
    auto keys = scan->Next();
    if (!keys) {
      fmt::print(stderr, "scan-loop: {}\n", keys.error().text());
      return 1;
    }
    auto pipeline = (*client)->MakePipeline();
    for (const auto& key : *keys) pipeline->Queue({"GET", key});
    auto values = pipeline->Exec();
    if (!values) {
      fmt::print(stderr, "scan-loop: {}\n", values.error().text());
      return 1;
    }
    out.clear();
    for (size_t i = 0; i < keys->size(); ++i) {
      out += (*keys)[i];
      out += ' ';
      out += (*values)[i].text;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Figure(const char* self, double scale) {
  const int64_t records = std::max<int64_t>(1000, static_cast<int64_t>(1'000'000 * scale));
  auto server = testing::RedisServer::Launch();
  if (!server) {
    fmt::print(stderr, "waits_bench: {}\n", server.error().text());
    return 1;
  }
  auto client = redis::OpenRedis({.Addrs = std::vector<std::string>{(*server)->address()}},
                                 {.read = 60s, .write = 60s});
  if (!client) return 1;

  // Records as four instances leave them, two of them alive; wake-ups over the next day.
  const delay::DeadlineKeys keys;
  const std::string holders[] = {"3f9c0a71d2b84e65", "0123456789abcdef", "fedcba9876543210",
                                 "00000000deadbeef"};
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::mt19937_64 random(11);
  const auto load_start = std::chrono::steady_clock::now();
  for (int64_t first = 0; first < records; first += 10'000) {
    auto pipeline = (*client)->MakePipeline();
    for (int64_t i = first; i < std::min(records, first + 10'000); ++i) {
      const int64_t job = 2251799813685248 + i;
      pipeline->Queue({"SET", keys.Record(job),
                       delay::FormatDeadlineRecord(
                           {.wake_ms = now_ms + static_cast<int64_t>(random() % 86'400'000),
                            .holder = holders[i % 4],
                            .process_instance_key = job - 7,
                            .element_instance_key = job - 3})});
    }
    auto written = pipeline->Exec();
    if (!written) {
      fmt::print(stderr, "waits_bench: loading: {}\n", written.error().text());
      return 1;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!(*client)->Set(keys.Heartbeat(holders[i]), "bench-host " + std::to_string(1000 + i), 0s)) {
      return 1;
    }
  }
  fmt::print(stderr, "waits_bench: {} records loaded in {:.1f} s\n", records,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count());

  char pattern[] = "/tmp/marrick-waits-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/app.yaml") << "Redis: {Addrs: '" << (*server)->address() << "'}\n";
  const std::string log = dir + "/stderr.log";

  struct Command {
    std::string name;
    std::vector<std::string> argv;
    uint64_t lines;  // what a complete listing prints
    std::vector<double> seconds, rss;
  };
  Command commands[] = {
      {"scan loop",
       {self, "scan-loop", (*server)->address(), "marrick:deadline:*"},
       static_cast<uint64_t>(records)},
      {"soonest", {MARRICK_BIN, "waits", "-c", "app.yaml", "--json"}, 1002},
      {"all",
       {MARRICK_BIN, "waits", "-c", "app.yaml", "--json", "--limit", "0"},
       static_cast<uint64_t>(records) + 2},
      // The floor: the executable reading one record, without a scan.
      {"one", {MARRICK_BIN, "waits", "-c", "app.yaml", "--json", "--job", "2251799813685248"}, 3},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (Command& c : commands) {
      const Measured m = RunMeasured(c.argv, dir, log);
      if (m.status != 0 || m.lines != c.lines) {
        fmt::print(stderr, "waits_bench: {} exited with {} after {} lines (want {}); see {}\n",
                   c.name, m.status, m.lines, c.lines, log);
        return 1;
      }
      fmt::print(stderr, "waits_bench: round {} {}: {:.2f} s, {:.1f} MB\n", round + 1, c.name,
                 m.seconds, m.peak_rss_mb);
      c.seconds.push_back(m.seconds);
      c.rss.push_back(m.peak_rss_mb);
    }
  }
  std::filesystem::remove_all(dir);

  const Command& loop = commands[0];
  const double loop_s = Median(loop.seconds);
  const double floor_mb = *std::max_element(commands[3].rss.begin(), commands[3].rss.end());
  const std::string scale_text = records % 1'000'000 == 0 ? fmt::format("{}M", records / 1'000'000)
                                                          : fmt::format("{}k", records / 1000);
  for (int i = 1; i <= 2; ++i) {
    const Command& c = commands[i];
    const double s = Median(c.seconds);
    const double mb = *std::max_element(c.rss.begin(), c.rss.end());
    const double time_ratio = s / loop_s;
    const double above_floor = mb - floor_mb;
    PrintRow(
        {.figure =
             fmt::format("marrick waits, {} records: {}", scale_text,
                         i == 1 ? "the 1,000 soonest (--json)" : "every record (--limit 0 --json)"),
         .value = fmt::format("{:.2f} s, peak RSS {:.1f} MB", s, mb),
         .baseline =
             fmt::format("SCAN + GET loop {:.2f} s; one record read {:.1f} MB", loop_s, floor_mb),
         .ratio = fmt::format("{:.2f}x time, {:+.1f} MB", time_ratio, above_floor),
         .goal = fmt::format("≤ {:.0f}x time, ≤ +{:.0f} MB", kMaxTimeRatio, kMaxRssAboveFloorMb),
         .met = time_ratio <= kMaxTimeRatio && above_floor <= kMaxRssAboveFloorMb});
  }
  return 0;
}

// Takes the wait set's lock over and over (WaitSet::Size), about every 50 µs, as the wake-up
// thread and the admission do, and keeps how long each take waited for it.
class LockProber {
 public:
  explicit LockProber(const delay::WaitSet& waits) : waits_(waits) {
    thread_ = std::thread([this] { run(); });
  }
  ~LockProber() {
    stop_ = true;
    thread_.join();
  }

  struct Seen {
    double max_ms = 0;
    double p999_ms = 0;
    size_t probes = 0;
  };
  // What was seen since the last call.
  Seen Take() {
    std::vector<int64_t> waits;
    {
      std::lock_guard lock(mutex_);
      waits.swap(waits_ns_);
    }
    Seen seen{.probes = waits.size()};
    if (waits.empty()) return seen;
    std::sort(waits.begin(), waits.end());
    seen.max_ms = static_cast<double>(waits.back()) / 1e6;
    seen.p999_ms = static_cast<double>(waits[waits.size() * 999 / 1000]) / 1e6;
    return seen;
  }

 private:
  void run() {
    while (!stop_) {
      const auto began = std::chrono::steady_clock::now();
      (void)waits_.Size();
      const auto waited = std::chrono::steady_clock::now() - began;
      {
        std::lock_guard lock(mutex_);
        waits_ns_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
      }
      std::this_thread::sleep_for(50us);
    }
  }

  const delay::WaitSet& waits_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<int64_t> waits_ns_;  // guarded by mutex_
  std::thread thread_;
};

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// GET <path> `times` times over HTTP; the median time of a request. Fails (0) when an answer
// is not 200 or does not hold `lines` lines (0: not checked).
double MedianGet(const std::string& address, const std::string& path, int times, size_t lines) {
  std::vector<double> took;
  for (int i = 0; i < times; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto reply = testing::Get(address, path);
    took.push_back(Ms(std::chrono::steady_clock::now() - began));
    if (!reply || reply->status != 200 ||
        (lines != 0 &&
         static_cast<size_t>(std::count(reply->body.begin(), reply->body.end(), '\n')) != lines)) {
      fmt::print(stderr, "waits_bench: GET {} failed: {}\n", path,
                 reply ? std::to_string(reply->status) : reply.error().text());
      return 0;
    }
  }
  return Median(took);
}

int HeldFigure(double scale) {
  const int64_t count = std::max<int64_t>(1000, static_cast<int64_t>(1'000'000 * scale));
  const std::string scale_text = count % 1'000'000 == 0 ? fmt::format("{}M", count / 1'000'000)
                                                        : fmt::format("{}k", count / 1000);
  // Waits of a day, with the ids of a few processes and elements, none due while measured.
  delay::WaitSet waits([](delay::HeldJob) {});
  waits.Start();
  std::vector<delay::InternedText> processes, elements;
  for (int i = 0; i < 20; ++i) processes.emplace_back(fmt::format("process-{}", i));
  for (int i = 0; i < 50; ++i) elements.emplace_back(fmt::format("wait-{}", i));
  const auto steady_now = std::chrono::steady_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::mt19937_64 random(13);
  const auto load_start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < count; ++i) {
    const int64_t key = 2251799813685248 + i;
    const int64_t in_ms = 600'000 + static_cast<int64_t>(random() % 86'400'000);
    if (!waits.TryAdd({.key = key}) ||
        waits.Wait(delay::HeldJob{.key = key,
                                  .process_instance_key = key - 7,
                                  .element_instance_key = key - 3,
                                  .wake_ms = now_ms + in_ms,
                                  .process_id = processes[i % processes.size()],
                                  .element_id = elements[i % elements.size()],
                                  .variables = R"({"#project":"p"})"},
                   steady_now + std::chrono::milliseconds(in_ms)) !=
            delay::WaitSet::WaitOutcome::kWaiting) {
      fmt::print(stderr, "waits_bench: wait {} not held\n", key);
      return 1;
    }
  }
  fmt::print(stderr, "waits_bench: {} waits held in {:.1f} s\n", count,
             Ms(std::chrono::steady_clock::now() - load_start) / 1000);

  auto server = admin::AdminServer::Start("127.0.0.1:0");
  if (!server) {
    fmt::print(stderr, "waits_bench: {}\n", server.error().text());
    return 1;
  }
  const delay::ListingHolder holder{.id = "3f9c0a71d2b84e65", .host = "bench-host 1"};
  (*server)->SetWaits([&](const admin::WaitsQuery& query) {
    return delay::WaitRowsJson(delay::ListWaits(
        waits, {.process_instance = query.process_instance, .limit = query.limit}, holder));
  });
  metrics::WatchWaitsDue([&] { return delay::CountWaitsDue(waits); });
  const std::string address = (*server)->address();

  // Served over HTTP while a prober takes the lock as the wake-up thread does.
  LockProber prober(waits);
  std::this_thread::sleep_for(2s);
  const LockProber::Seen idle = prober.Take();
  const double waits_ms = MedianGet(address, "/waits", 20, 102);
  const double waits_10k_ms = MedianGet(address, "/waits?limit=10000", 5, 10002);
  const LockProber::Seen listed = prober.Take();
  const double metrics_ms = MedianGet(address, "/metrics", 20, 0);
  const LockProber::Seen scraped = prober.Take();
  metrics::WatchWaitsDue(nullptr);
  const double bare_metrics_ms = MedianGet(address, "/metrics", 20, 0);
  (void)prober.Take();

  // Each chunk's hold, driven here: from the chunk's first wait visited (every chunk is full)
  // to the end of the chunk, the chunk's waits visited as GET /waits and the gauge visit
  // them and the lock released; in wall time, and in the visiting thread's CPU time, which
  // leaves out the moments the machine gave the thread's core to another (two cores,
  // shared). The pause between chunks, where the lock is free, is not part of it.
  using Steady = std::chrono::steady_clock;
  auto cpu_us = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  struct Holds {
    std::vector<double> wall_us, cpu_us;  // sorted once measured
    std::vector<double> visits_ms;        // whole visits
    double Max(const std::vector<double>& v) const { return v.back(); }
    double P999(const std::vector<double>& v) const { return v[v.size() * 999 / 1000]; }
  };
  auto time_holds = [&](Holds& holds, auto&& visit, auto&& after_chunk) {
    const auto began = Steady::now();
    bool in_chunk = false;
    Steady::time_point first;
    double first_cpu = 0;
    waits.VisitWaits(
        [&](const delay::HeldJob& job, Steady::time_point wake, delay::WaitState state) {
          if (!in_chunk) {
            in_chunk = true;
            first = Steady::now();
            first_cpu = cpu_us();
          }
          visit(job, wake, state);
        },
        [&] {
          const auto now = Steady::now();
          const double now_cpu = cpu_us();
          holds.wall_us.push_back(std::chrono::duration<double, std::micro>(now - first).count());
          holds.cpu_us.push_back(now_cpu - first_cpu);
          in_chunk = false;
          after_chunk();
        });
    holds.visits_ms.push_back(Ms(Steady::now() - began));
  };
  auto sorted = [](Holds& holds) {
    std::sort(holds.wall_us.begin(), holds.wall_us.end());
    std::sort(holds.cpu_us.begin(), holds.cpu_us.end());
  };
  auto listing = [&](size_t limit, int rounds) {
    Holds holds;
    for (int round = 0; round < rounds; ++round) {
      delay::WaitLister lister({.limit = limit});
      time_holds(
          holds,
          [&](const delay::HeldJob& job, Steady::time_point wake, delay::WaitState state) {
            lister.Visit(job, wake, state);
          },
          [&] { lister.AfterChunk(); });
      if (lister.Rows(holder, delay::ListedAt::Now()).size() != limit) return Holds{};
    }
    sorted(holds);
    return holds;
  };
  Holds list_holds = listing(100, 10);
  Holds list_10k_holds = listing(10000, 3);
  Holds count_holds;
  metrics::WaitsDue due;
  const Steady::time_point counted_at = Steady::now();
  for (int round = 0; round < 10; ++round) {
    time_holds(
        count_holds,
        [&](const delay::HeldJob&, Steady::time_point wake, delay::WaitState state) {
          delay::CountWait(due, wake, state, counted_at);
        },
        [] {});
  }
  sorted(count_holds);
  const uint64_t counted = due.counts[0] + due.counts[1] + due.counts[2] + due.counts[3];
  (void)prober.Take();

  // The baseline of a hold: the stop's hand-back takes every waiting job under one lock.
  const delay::WaitSet::HandedBack order =
      waits.HandBack(std::chrono::steady_clock::time_point::max());
  const size_t handed_back = order.first.size() + order.later.size();
  const LockProber::Seen handback = prober.Take();
  (*server)->SetWaits(nullptr);
  (*server)->Stop();
  waits.Stop();
  if (waits_ms == 0 || waits_10k_ms == 0 || metrics_ms == 0 || bare_metrics_ms == 0 ||
      list_holds.wall_us.empty() || list_10k_holds.wall_us.empty() ||
      counted != 10 * static_cast<uint64_t>(count) || handed_back != static_cast<size_t>(count)) {
    fmt::print(stderr, "waits_bench: a listing or a count was not whole\n");
    return 1;
  }
  for (const auto& [name, h] :
       {std::pair{"limit 100", &list_holds}, std::pair{"limit 10000", &list_10k_holds},
        std::pair{"count", &count_holds}}) {
    fmt::print(stderr,
               "waits_bench: {} chunk holds over {} chunks: wall max {:.1f} µs, p99.9 {:.1f} "
               "µs; CPU max {:.1f} µs, p99.9 {:.1f} µs; a visit {:.1f} ms (median)\n",
               name, h->wall_us.size(), h->Max(h->wall_us), h->P999(h->wall_us), h->Max(h->cpu_us),
               h->P999(h->cpu_us), Median(h->visits_ms));
  }
  fmt::print(stderr,
             "waits_bench: a prober's waits for the lock (max / p99.9 ms, probes): nothing "
             "served {:.3f}/{:.3f} {}; /waits {:.3f}/{:.3f} {}; /metrics {:.3f}/{:.3f} {}; "
             "the hand-back {:.3f}/{:.3f} {}\n",
             idle.max_ms, idle.p999_ms, idle.probes, listed.max_ms, listed.p999_ms, listed.probes,
             scraped.max_ms, scraped.p999_ms, scraped.probes, handback.max_ms, handback.p999_ms,
             handback.probes);

  // The goal judges the work done under the lock (its CPU time); the wall time beside it
  // adds whatever the machine's scheduling added.
  constexpr double kMaxHoldUs = 1000;
  constexpr double kMaxRequestMs = 250;
  const double list_cpu_us =
      std::max(list_holds.Max(list_holds.cpu_us), list_10k_holds.Max(list_10k_holds.cpu_us));
  PrintRow(
      {.figure = fmt::format("GET /waits, {} waits held", scale_text),
       .value =
           fmt::format("{:.1f} ms a request (median of 20; limit 10000: {:.1f} ms); the wait set's "
                       "lock held {:.0f} µs at most at a time on CPU (limits 100 and 10000), wall "
                       "p99.9 {:.0f} µs, max {:.0f} µs",
                       waits_ms, waits_10k_ms, list_cpu_us, list_holds.P999(list_holds.wall_us),
                       std::max(list_holds.Max(list_holds.wall_us),
                                list_10k_holds.Max(list_10k_holds.wall_us))),
       .baseline = fmt::format("the stop's hand-back: held {:.1f} ms at once", handback.max_ms),
       .ratio = fmt::format("{:.4f}", list_cpu_us / 1000 / handback.max_ms),
       .goal = fmt::format("request ≤ {:.0f} ms, lock held ≤ {:.0f} µs at a time", kMaxRequestMs,
                           kMaxHoldUs),
       .met = std::max(waits_ms, waits_10k_ms) <= kMaxRequestMs && list_cpu_us <= kMaxHoldUs});
  PrintRow(
      {.figure = fmt::format("GET /metrics with marrick_waits_due, {} waits held", scale_text),
       .value = fmt::format(
           "{:.1f} ms a scrape (median of 20); the lock held {:.0f} µs at most at a time "
           "on CPU, wall p99.9 {:.0f} µs, max {:.0f} µs",
           metrics_ms, count_holds.Max(count_holds.cpu_us), count_holds.P999(count_holds.wall_us),
           count_holds.Max(count_holds.wall_us)),
       .baseline = fmt::format("without the gauge {:.1f} ms", bare_metrics_ms),
       .ratio = fmt::format("{:.1f}x", metrics_ms / bare_metrics_ms),
       .goal = fmt::format("scrape ≤ {:.0f} ms, lock held ≤ {:.0f} µs at a time", kMaxRequestMs,
                           kMaxHoldUs),
       .met = metrics_ms <= kMaxRequestMs && count_holds.Max(count_holds.cpu_us) <= kMaxHoldUs});
  PrintRow({.figure = fmt::format("a thread taking the wait set's lock while GET /waits and "
                                  "/metrics are served, {} waits held",
                                  scale_text),
            .value = fmt::format("waited {:.3f} ms at most (p99.9 {:.3f} ms, {} takes)",
                                 std::max(listed.max_ms, scraped.max_ms),
                                 std::max(listed.p999_ms, scraped.p999_ms),
                                 listed.probes + scraped.probes),
            .baseline = fmt::format("nothing served: {:.3f} ms at most; during the hand-back: "
                                    "{:.1f} ms",
                                    idle.max_ms, handback.max_ms),
            .ratio = "—",
            .goal = "—"});
  return 0;
}

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "scan-loop") {
    return marrick::bench::ScanLoop(argv[2], argv[3]);
  }
  double scale = 1;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::strtod(argv[++i], nullptr);
    } else if ((arg == "records" || arg == "held") && only.empty()) {
      only = arg;
    } else {
      fmt::print(stderr, "usage: {} [--scale F] [records|held]\n", argv[0]);
      return 2;
    }
  }
  if (scale <= 0) scale = 1;
  if (only != "held") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    if (const int failed = marrick::bench::Figure(self, scale)) return failed;
  }
  return only == "records" ? 0 : marrick::bench::HeldFigure(scale);
}
