// `marrick waits` over a million deadline records in a redis-server on loopback: the time
// and peak RSS of listing the 1,000 soonest, and of listing every record with --limit 0,
// beside a plain SCAN loop measured the same way in the same run.
//
//   waits_bench [--scale F]         F times a million records (default 1)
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "delay/deadline_record.h"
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

}  // namespace
}  // namespace marrick::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "scan-loop") {
    return marrick::bench::ScanLoop(argv[2], argv[3]);
  }
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--scale" && i + 1 < argc) {
      scale = std::strtod(argv[++i], nullptr);
    } else {
      fmt::print(stderr, "usage: {} [--scale F]\n", argv[0]);
      return 2;
    }
  }
  if (scale <= 0) scale = 1;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return marrick::bench::Figure(self, scale);
}
