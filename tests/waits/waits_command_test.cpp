// `marrick waits` through the real executable: usage errors, a Redis that stalls, refuses or
// is away, the listing of many records (the soonest, or all of them streamed), and the waits
// of two real instances serving the gateway test server, one of them then killed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "delay/deadline_record.h"
#include "json/json.h"
#include "json/record.h"
#include "marrick_process.h"
#include "metrics/scrape.h"
#include "redis/poll_until.h"

namespace marrick::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::JobState;
using testing::NewJob;
using ::testing::StartsWith;

// One row of the JSON listing.
struct Row {
  // The keys arrive as JSON strings. The two instance keys are empty for a record that does not
  // carry them.
  std::string job_key, process_instance_key, element_instance_key, wake_up;
  int64_t wake_up_ms = 0;
  int64_t remaining_ms = 0;
  // Null in the JSON becomes an empty optional, which keeps "no holder" apart from a holder that
  // is dead.
  std::optional<std::string> holder, holder_host;
  std::optional<bool> holder_alive;

  // json::Unmarshal fills a Row through this table, which pairs each JSON name with the member
  // that receives its value.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"job_key", &Row::job_key},
      json::Field{"process_instance_key", &Row::process_instance_key},
      json::Field{"element_instance_key", &Row::element_instance_key},
      json::Field{"wake_up", &Row::wake_up}, json::Field{"wake_up_ms", &Row::wake_up_ms},
      json::Field{"remaining_ms", &Row::remaining_ms}, json::Field{"holder", &Row::holder},
      json::Field{"holder_host", &Row::holder_host},
      json::Field{"holder_alive", &Row::holder_alive});
};

// One row of an instance's GET /waits: the same fields and three more.
struct HeldRow : Row {
  std::string bpmn_process_id, element_id, state;

  // Pointers to members of Row also apply to the derived HeldRow, so the base table can be joined
  // on unchanged instead of being repeated.
  static constexpr auto kJsonFields = std::tuple_cat(
      Row::kJsonFields, std::make_tuple(json::Field{"bpmn_process_id", &HeldRow::bpmn_process_id},
                                        json::Field{"element_id", &HeldRow::element_id},
                                        json::Field{"state", &HeldRow::state}));
};

// The result of one run. The rows stay empty after a failed run or one without --json, so a test
// should check status before it relies on an empty list.
struct Listing {
  int status = -1;
  std::string out, err;
  std::vector<Row> rows;  // with --json
};

// Runs `marrick waits -c app.yaml <args>` with the configuration `yaml`.
Listing Waits(const std::string& yaml, std::vector<std::string> args) {
  Marrick marrick;
  marrick.Write("app.yaml", yaml);
  // args is the function's own copy, so the subcommand and configuration can be put in front
  // without touching the caller's list.
  args.insert(args.begin(), {"waits", "-c", "app.yaml"});
  Listing listing;
  listing.status = marrick.Run(args);
  listing.out = marrick.Stdout();
  listing.err = marrick.Stderr();
  // Output is parsed only after exit status 0, because a failed run has no JSON to read. A
  // successful run with unreadable output fails the test even when the call is made inside a
  // polling loop.
  if (listing.status == 0 && std::find(args.begin(), args.end(), "--json") != args.end()) {
    auto parsed = json::Unmarshal(listing.out, listing.rows);
    EXPECT_TRUE(parsed) << parsed.error().text() << "\n" << listing.out;
  }
  return listing;
}

// Splits at newlines and drops them. Text after the last newline is left out, so the count is that
// of completed lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The extra text goes on a line of its own, so it has to be top-level YAML.
std::string RedisYaml(const testing::RedisServer& redis, const std::string& more = "") {
  return "Redis: {Addrs: '" + redis.address() + "'}\n" + more;
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(WaitsCommand, UsageAndConfigurationErrorsAndAnAbsentRedisExitTwo) {
  // The port was free when picked and nothing is started on it, so a dial to it is refused at
  // once.
  const int port = testing::PickFreePort();
  const std::string absent = "Redis: {Addrs: '127.0.0.1:" + std::to_string(port) + "'}\n";
  // Each message is matched as a substring, so a case can give just the flag's name or the whole
  // line. The limits are tried one step outside the range: 36501d against 36500d, and -1 and
  // 100001 against 0 to 100000.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"waits"}, "--conf is required"},
      {{"waits", "-c", "app.yaml", "--bogus"}, "--bogus"},
      {{"waits", "-c", "app.yaml", "--job", "abc"}, "--job"},
      {{"waits", "-c", "app.yaml", "--process-instance", "1.5"}, "--process-instance"},
      {{"waits", "-c", "app.yaml", "--due-within", "5x"},
       "marrick waits: --due-within: \"5x\" is no duration: a whole number and a unit (d, h, "
       "m or s)"},
      {{"waits", "-c", "app.yaml", "--due-within", "36501d"},
       "marrick waits: --due-within: \"36501d\" is longer than 36500d\n"},
      {{"waits", "-c", "app.yaml", "--limit", "-1"},
       "marrick waits: --limit: -1 is not between 0 and 100000 (0 lists every record)\n"},
      {{"waits", "-c", "app.yaml", "--limit", "100001"},
       "marrick waits: --limit: 100001 is not between 0 and 100000"},
      {{"waits", "-c", "missing.yaml"},
       "marrick waits: Fatal error config file:  Config File \"missing\" Not Found in \"["},
      {{"waits", "-c", "app.yaml"},
       "marrick waits: scanning marrick:deadline:*: dial 127.0.0.1:" + std::to_string(port) +
           ": Connection refused\n"},
      {{"waits", "-c", "app.yaml", "--job", "5"},
       "marrick waits: reading marrick:deadline:5: dial 127.0.0.1:" + std::to_string(port) +
           ": Connection refused\n"},
  };
  for (const Case& c : cases) {
    Marrick marrick;
    // app.yaml is written for each case, also where it is not used, so missing.yaml fails because
    // that name is absent.
    marrick.Write("app.yaml", absent);
    EXPECT_EQ(marrick.Run(c.args), 2) << c.message;
    EXPECT_THAT(marrick.Stderr(), HasSubstr(c.message));
    // Errors go to standard error alone, so a script reading the listing gets nothing from a
    // failed run.
    EXPECT_EQ(marrick.Stdout(), "") << c.message;
  }
  Marrick help;
  EXPECT_EQ(help.Run({"waits", "--help"}), 0);
  for (const char* text : {"--conf", "--process-instance", "--job", "--due-within", "--limit",
                           "--json", "90s, 15m, 2h, 1d", "1h30m"}) {
    EXPECT_THAT(help.Stdout(), HasSubstr(text));
  }
}

// A Redis that stalls, or that refuses a command, ends the command with the reason and
// nothing listed, never with waits shown as absent or holders as dead.
TEST(WaitsCommand, ARedisThatStallsOrRefusesEndsWithExitTwo) {
  auto redis = testing::RedisServer::Launch();
  ASSERT_TRUE(redis) << redis.error().text();
  // The record names the holder aaaa, and the key set next is that holder's heartbeat. Both are
  // needed for the command to go through all the reads that are refused below.
  ASSERT_TRUE((*redis)->Command({"SET", "marrick:deadline:1", "1000 aaaa 2 3"}));
  ASSERT_TRUE((*redis)->Command({"SET", "marrick:instance:aaaa", "host-a 11"}));
  const std::string yaml = RedisYaml(**redis);
  // Shows that the listing works before any fault is set; otherwise the failures below could have
  // another cause.
  ASSERT_EQ(Waits(yaml, {"--json"}).rows.size(), 1u);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The fault takes one command away from Redis's default user and the cure gives it back. Each
    // fault hits a different step: the scan for keys, the reading of records, or the check of
    // heartbeats.
    redis::Command fault, cure;
    std::string message;
  } cases[] = {
      {"heartbeats refused",
       {"--json"},
       {"ACL", "SETUSER", "default", "-exists"},
       {"ACL", "SETUSER", "default", "+exists"},
       "marrick waits: reading marrick:instance:aaaa: NOPERM"},
      {"heartbeats refused, streamed",
       {"--limit", "0"},
       {"ACL", "SETUSER", "default", "-exists"},
       {"ACL", "SETUSER", "default", "+exists"},
       "marrick waits: reading marrick:instance:aaaa: NOPERM"},
      {"records refused",
       {},
       {"ACL", "SETUSER", "default", "-getrange"},
       {"ACL", "SETUSER", "default", "+getrange"},
       "marrick waits: reading marrick:deadline:1: NOPERM"},
      {"scan refused",
       {},
       {"ACL", "SETUSER", "default", "-scan"},
       {"ACL", "SETUSER", "default", "+scan"},
       "marrick waits: scanning marrick:deadline:*: NOPERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*redis)->Command(c.fault));
    Listing listing = Waits(yaml, c.args);
    // The right is restored before the results are judged, so the next case starts with its own
    // fault only.
    ASSERT_TRUE((*redis)->Command(c.cure));
    EXPECT_EQ(listing.status, 2);
    EXPECT_THAT(listing.err, StartsWith(c.message));
    // This holds for the streamed table too: its heading must not be out before the first
    // heartbeats have been read.
    EXPECT_EQ(listing.out, "");
  }

  (*redis)->Pause();
  // A steady clock measures the wait, so a change of the system time cannot distort it.
  const auto began = std::chrono::steady_clock::now();
  Listing stalled = Waits(yaml, {});
  const auto took = std::chrono::steady_clock::now() - began;
  (*redis)->Resume();
  EXPECT_EQ(stalled.status, 2);
  // The paused server still has its port open, so the failure is a timeout and not a refused
  // connection.
  EXPECT_EQ(stalled.err, "marrick waits: scanning marrick:deadline:*: redis " +
                             (*redis)->address() + ": i/o timeout\n");
  EXPECT_EQ(stalled.out, "");
  EXPECT_LT(took, 5s);
}

// More records than one scan step holds, under the configuration's own prefix: the soonest
// N sorted, or every one as found; other deployments' records are not listed.
TEST(WaitsCommand, TheSoonestOrEveryRecordOfTheDeployment) {
  auto redis = testing::RedisServer::Launch();
  ASSERT_TRUE(redis) << redis.error().text();
  const delay::DeadlineKeys keys("staging:");
  // The wake-ups begin an hour ahead, so none of them falls due while the test runs.
  const int64_t base = UnixMillis(std::chrono::system_clock::now()) + 3'600'000;
  constexpr int kRecords = 2500;
  std::vector<int64_t> jobs;
  for (int64_t job = 1; job <= kRecords; ++job) jobs.push_back(job);
  // The fixed seed gives the same shuffle on each run with the same library. After it, jobs is the
  // expected order by wake-up.
  std::shuffle(jobs.begin(), jobs.end(), std::mt19937(3));
  std::string pipe;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Wake-ups in an order of their own, unrelated to the job keys.
    const std::string record =
        delay::FormatDeadlineRecord({.wake_ms = base + static_cast<int64_t>(i) * 1000,
                                     .holder = jobs[i] % 2 ? "aaaa" : "bbbb",
                                     .process_instance_key = 10'000 + jobs[i],
                                     .element_instance_key = 20'000 + jobs[i]});
    ASSERT_TRUE((*redis)->Command({"SET", keys.Record(jobs[i]), record}));
    // The same records under the default prefix act as another deployment's. If they were counted,
    // the totals below would be 5000 and not 2500.
    ASSERT_TRUE((*redis)->Command({"SET", "marrick:deadline:" + std::to_string(jobs[i]), record}));
  }
  // Only aaaa gets a heartbeat, so the odd jobs have a live holder and the even ones a dead one.
  ASSERT_TRUE((*redis)->Command({"SET", "staging:instance:aaaa", "host-a 11"}));
  const std::string yaml = RedisYaml(**redis, "DeadlineKeyPrefix: 'staging:'\n");

  Listing soonest = Waits(yaml, {"--json", "--limit", "3"});
  ASSERT_EQ(soonest.status, 0) << soonest.err;
  ASSERT_EQ(soonest.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(soonest.rows[i].job_key, std::to_string(jobs[i]));
    EXPECT_EQ(soonest.rows[i].wake_up_ms, base + static_cast<int64_t>(i) * 1000);
    EXPECT_EQ(soonest.rows[i].process_instance_key, std::to_string(10'000 + jobs[i]));
    EXPECT_EQ(soonest.rows[i].holder_alive, jobs[i] % 2 == 1);
  }

  // By default the soonest thousand, sorted, with the total line.
  Listing table = Waits(yaml, {});
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = Lines(table.out);
  // 1002 lines are the heading, 1000 rows and the total.
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_THAT(lines.front(), StartsWith("JOB KEY  "));
  EXPECT_EQ(lines.back(), "1000 waits shown, the soonest of 2500");
  // The space after the key keeps a longer key with the same leading digits, such as 120 for 12,
  // from matching.
  EXPECT_THAT(lines[1], StartsWith(std::to_string(jobs[0]) + " "));
  EXPECT_THAT(lines[1000], StartsWith(std::to_string(jobs[999]) + " "));

  Listing all = Waits(yaml, {"--json", "--limit", "0"});
  ASSERT_EQ(all.status, 0) << all.err;
  // A Redis scan may return a key more than once. 2500 rows together with 2500 distinct keys show
  // that none is repeated and none is missing.
  std::set<std::string> listed;
  for (const Row& row : all.rows) listed.insert(row.job_key);
  EXPECT_EQ(all.rows.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(listed.size(), static_cast<size_t>(kRecords));
  Listing streamed = Waits(yaml, {"--limit", "0"});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  lines = Lines(streamed.out);
  // The two lines besides the records are the heading and the total.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords) + 2);
  EXPECT_EQ(lines.back(), "2500 waits, in the order found");
}

// Two real instances hold waits of their own job types; the listing names each job's keys,
// its wake-up and its holder, as each instance's GET /waits does from its memory. Killed, an
// instance's heartbeat expires (3.5 periods of 300 ms) and its waits show a dead holder.
TEST(WaitsCommand, WaitsOfTwoInstancesAndOneKilled) {
  Backends& backends = Backends::Get();
  ASSERT_TRUE(backends.redis);
  auto start = [&](Marrick& m, const std::string& type) {
    // Port 0 lets the system choose a free admin port, so both instances can run side by side;
    // AdminAddress supplies the actual address later. The short heartbeat period keeps the wait
    // after the kill short.
    m.Write("app.yaml",
            "Log: {Level: 4}\nDeadlineHeartbeatMs: 300\nAdmin: {Address: '127.0.0.1:0'}\n" +
                backends.Yaml(type));
    m.Start({"-c", "./app.yaml"});
    // Both log lines must have appeared before the test goes on: one tells that the service has
    // started, the other that the admin interface is listening.
    ASSERT_TRUE(m.WaitForStderr("服务启动")) << m.Stderr();
    ASSERT_TRUE(m.WaitForStderr("管理接口监听地址")) << m.Stderr();
  };
  Marrick a, b;
  start(a, "waits-a");
  start(b, "waits-b");
  // The zeroed array and the length one short of its size leave a terminating zero even if the
  // name is cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

  struct Created {
    std::string type;
    int64_t key, pi, ei;
    int64_t wake_min_ms, wake_max_ms;  // the wake-up lies in this range
    std::string date;                  // of a date job: its text
  };
  std::vector<Created> created;
  // The config header's value is itself JSON text, so it is set as a string and escaped when the
  // outer object is marshalled.
  auto headers = [](const std::string& config) {
    json::Object h;
    h.Set("config", config);
    return json::Marshal(json::Value(std::move(h))).value();
  };
  for (int i = 0; i < 3; ++i) {
    // Taken before the job exists, so the period cannot have started earlier. Adding the hour
    // gives the lower bound of the wake-up.
    const int64_t before = UnixMillis(std::chrono::system_clock::now());
    Created c{.type = "waits-a", .pi = 100 + i, .ei = 200 + i};
    c.key = backends.gateway.CreateJob(
        NewJob{.type = c.type,
               .bpmn_process_id = "order",
               .element_id = "remind-" + std::to_string(i),
               .custom_headers = headers(R"({"delay_type":"period","hours":1})"),
               .variables = R"({"#project":"p1"})",
               .process_instance_key = c.pi,
               .element_instance_key = c.ei});
    ASSERT_TRUE(backends.gateway.WaitForJob(c.key, JobState::kActivated));
    // A period starts when marrick admits the job, which is before its record is listed.
    c.wake_min_ms = before + 3'600'000;
    created.push_back(c);
  }
  for (int i = 0; i < 2; ++i) {
    // The two dates are 10 and 20 minutes ahead. LocalDate returns both the text for the job and
    // the instant it stands for.
    auto [date, at] = LocalDate(std::chrono::minutes(10 + 10 * i));
    Created c{.type = "waits-b", .pi = 300 + i, .ei = 400 + i, .date = date};
    c.key = backends.gateway.CreateJob(
        NewJob{.type = c.type,
               .bpmn_process_id = "order",
               .element_id = "remind-" + std::to_string(3 + i),
               .custom_headers = headers(R"({"delay_type":"date","date":")" + date + "\"}"),
               .variables = R"({"#project":"p1"})",
               .process_instance_key = c.pi,
               .element_instance_key = c.ei});
    ASSERT_TRUE(backends.gateway.WaitForJob(c.key, JobState::kActivated));
    // A date names an exact instant, so both ends of the range are the same.
    c.wake_min_ms = c.wake_max_ms = UnixMillis(at);
    created.push_back(c);
  }

  const std::string yaml = backends.Yaml();
  // Records are written a moment after each wait begins.
  Listing listing;
  // The listing that ends the poll is kept and used by the checks that follow, so they all see one
  // snapshot.
  ASSERT_TRUE(testing::PollUntil([&] {
    listing = Waits(yaml, {"--json"});
    return listing.rows.size() == created.size();
  })) << listing.out
      << listing.err;
  // Each period had begun by the time its record was listed, so this instant plus an hour is the
  // upper bound that could not be known at creation.
  const int64_t listed_ms = UnixMillis(std::chrono::system_clock::now());
  for (Created& c : created) {
    if (c.date.empty()) c.wake_max_ms = listed_ms + 3'600'000;
  }
  std::map<std::string, Row> by_key;
  for (const Row& row : listing.rows) by_key[row.job_key] = row;
  // Soonest first: the dates (10 and 20 minutes), then the periods (an hour).
  EXPECT_EQ(listing.rows[0].job_key, std::to_string(created[3].key));
  EXPECT_EQ(listing.rows[1].job_key, std::to_string(created[4].key));
  std::map<std::string, std::string> holder_of_type;
  for (const Created& c : created) {
    SCOPED_TRACE(c.key);
    // The check comes first because operator[] on the map would insert an empty row for a missing
    // key.
    ASSERT_TRUE(by_key.contains(std::to_string(c.key)));
    const Row& row = by_key[std::to_string(c.key)];
    EXPECT_EQ(row.process_instance_key, std::to_string(c.pi));
    EXPECT_EQ(row.element_instance_key, std::to_string(c.ei));
    EXPECT_GE(row.wake_up_ms, c.wake_min_ms);
    EXPECT_LE(row.wake_up_ms, c.wake_max_ms);
    if (!c.date.empty()) EXPECT_EQ(row.wake_up, c.date);
    EXPECT_GT(row.remaining_ms, 0);
    // An hour is the longest wait here and it was already running when the command worked out what
    // remained.
    EXPECT_LE(row.remaining_ms, 3'600'000);
    ASSERT_TRUE(row.holder);
    EXPECT_EQ(row.holder->size(), 16u);
    // emplace keeps the holder first seen for a type and returns it on later calls, so each
    // further job is compared with the first.
    auto [known, fresh] = holder_of_type.emplace(c.type, *row.holder);
    EXPECT_EQ(known->second, *row.holder);  // one holder per instance
    EXPECT_EQ(row.holder_alive, true);
    const pid_t pid = c.type == "waits-a" ? a.pid() : b.pid();
    // The heartbeat's value is the host name and process id, which ties the holder to the very
    // process the test started.
    EXPECT_EQ(row.holder_host, std::string(host) + " " + std::to_string(pid));
  }
  EXPECT_NE(holder_of_type["waits-a"], holder_of_type["waits-b"]);

  // Each instance lists from memory the waits it holds, soonest first, as their records say.
  for (auto [m, type] : {std::pair{&a, "waits-a"}, std::pair{&b, "waits-b"}}) {
    SCOPED_TRACE(type);
    auto reply = testing::Get(AdminAddress(*m), "/waits");
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_EQ(reply->status, 200) << reply->body;
    std::vector<HeldRow> held;
    auto parsed = json::Unmarshal(reply->body, held);
    ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << reply->body;
    // Both lists keep the order they were read in, so comparing them checks the order as well as
    // which waits are there.
    std::vector<std::string> recorded_keys, held_keys;
    for (const Row& row : listing.rows) {
      if (row.holder == holder_of_type[type]) recorded_keys.push_back(row.job_key);
    }
    for (const HeldRow& row : held) {
      SCOPED_TRACE(row.job_key);
      held_keys.push_back(row.job_key);
      const Row& recorded = by_key[row.job_key];
      EXPECT_EQ(row.process_instance_key, recorded.process_instance_key);
      EXPECT_EQ(row.element_instance_key, recorded.element_instance_key);
      EXPECT_EQ(row.wake_up_ms, recorded.wake_up_ms);
      EXPECT_EQ(row.wake_up, recorded.wake_up);
      EXPECT_EQ(row.holder, recorded.holder);
      EXPECT_EQ(row.holder_host, recorded.holder_host);
      EXPECT_EQ(row.holder_alive, true);
      EXPECT_EQ(row.bpmn_process_id, "order");
      EXPECT_EQ(row.element_id.substr(0, 7), "remind-");
      EXPECT_EQ(row.state, "waiting");
    }
    EXPECT_EQ(held_keys, recorded_keys);
  }

  // The filters narrow the list.
  struct Filter {
    // Filters combine: process instance 102 exists but wakes in an hour, so adding 30m leaves
    // nothing. An empty result is still a success with exit status 0. The dates at 10 and 20
    // minutes fall on either side of the 15m bound.
    std::vector<std::string> args;
    std::vector<int64_t> jobs;  // soonest first
  } filters[] = {
      {{"--process-instance", "301"}, {created[4].key}},
      {{"--process-instance", "999"}, {}},
      {{"--job", std::to_string(created[1].key)}, {created[1].key}},
      {{"--due-within", "15m"}, {created[3].key}},
      {{"--due-within", "30m"}, {created[3].key, created[4].key}},
      {{"--due-within", "1d"},
       {created[3].key, created[4].key, created[0].key, created[1].key, created[2].key}},
      {{"--limit", "2"}, {created[3].key, created[4].key}},
      {{"--process-instance", "102", "--due-within", "30m"}, {}},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.args[0] + " " + f.args[1]);
    std::vector<std::string> args = f.args;
    args.push_back("--json");
    Listing narrowed = Waits(yaml, args);
    ASSERT_EQ(narrowed.status, 0) << narrowed.err;
    std::vector<int64_t> jobs;
    for (const Row& row : narrowed.rows) jobs.push_back(std::stoll(row.job_key));
    EXPECT_EQ(jobs, f.jobs);
  }
  Listing table = Waits(yaml, {"--limit", "2"});
  ASSERT_EQ(table.status, 0) << table.err;
  auto lines = Lines(table.out);
  ASSERT_EQ(lines.size(), 4u) << table.out;
  // The total counts the matching records before the limit is applied, hence 2 of 5.
  EXPECT_EQ(lines.back(), "2 waits shown, the soonest of 5");

  // SIGKILL gives the process no chance to remove its records or its heartbeat. The heartbeat runs
  // out after 3.5 x 300 = 1050 ms, and the records stay.
  a.Signal(SIGKILL);
  a.Wait();
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        listing = Waits(yaml, {"--json"});
        // All five rows must still be there; a listing that dropped the dead instance's waits
        // would not end the poll.
        return listing.rows.size() == created.size() &&
               std::all_of(listing.rows.begin(), listing.rows.end(), [&](const Row& row) {
                 return row.holder != holder_of_type["waits-a"] || row.holder_alive == false;
               });
      },
      10s))
      << listing.out;
  for (const Row& row : listing.rows) {
    SCOPED_TRACE(row.job_key);
    const bool of_a = row.holder == holder_of_type["waits-a"];
    EXPECT_EQ(row.holder_alive, !of_a);
    // The host is known only from the heartbeat, so it goes when the heartbeat does, while the
    // record still names the holder.
    EXPECT_EQ(row.holder_host.has_value(), !of_a);
    if (!of_a) EXPECT_EQ(row.holder, holder_of_type["waits-b"]);
  }
  // Unlike the killed instance, this one is asked to stop and must exit with status 0.
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
}

}  // namespace
}  // namespace marrick::shell
