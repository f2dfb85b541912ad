// The reading of deadline records and heartbeats, from a real redis-server and a real
// cluster, with records written as instances write them.

#include "waits/wait_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "redis/new_redis_db.h"
#include "redis/redis_cluster.h"
#include "redis/redis_server.h"
#include "waits/waits.h"

namespace marrick::waits {
namespace {

using namespace std::chrono_literals;
using delay::DeadlineKeys;
using delay::DeadlineRecord;

// Short time-outs, so that a paused server fails a call in a quarter second.
constexpr redis::RedisTimeouts kTestTimeouts{
    .connect = 250ms, .read = 250ms, .write = 250ms, .pool_wait = 250ms, .pool_size = 1};

std::string Show(const RecordedWait& w) {
  return fmt::format("{} wake={} holder={} pi={} ei={}{}", w.job_key, w.wake_ms, w.holder,
                     w.process_instance_key, w.element_instance_key, w.legacy ? " legacy" : "");
}

// Everything a reading handed on, by job key, and how many batches it came in.
struct Read {
  Status status;
  std::map<int64_t, std::string> waits;
  int batches = 0;
  ReadCounts counts;
};

Read ReadAll(redis::Client& redis, const DeadlineKeys& keys, const WaitFilter& filter = {},
             int scan_count = kScanCount) {
  Read read;
  WaitReader reader(redis, keys, scan_count);
  read.status = reader.Read(filter, [&](std::vector<RecordedWait>& waits) -> Status {
    ++read.batches;
    for (const auto& wait : waits) read.waits[wait.job_key] = Show(wait);
    return {};
  });
  read.counts = reader.counts();
  return read;
}

// Writes what two instances, "a" and "b", and an earlier version leave in Redis.
class Deployment {
 public:
  Deployment(redis::Client& redis, DeadlineKeys keys) : redis_(redis), keys_(std::move(keys)) {}

  void Wait(int64_t job, int64_t wake_ms, std::string holder, int64_t pi, int64_t ei) {
    Put(keys_.Record(job), delay::FormatDeadlineRecord({.wake_ms = wake_ms,
                                                        .holder = std::move(holder),
                                                        .process_instance_key = pi,
                                                        .element_instance_key = ei}));
  }
  void Legacy(int64_t job, int64_t wake_ms, std::string holder) {
    Put(keys_.Record(job), delay::FormatDeadlineRecord(
                               {.wake_ms = wake_ms, .holder = std::move(holder), .legacy = true}));
  }
  void Tombstone(int64_t job, int64_t pi, int64_t ei) {
    Put(keys_.Record(job),
        delay::FormatDeadlineRecord(
            {.process_instance_key = pi, .element_instance_key = ei, .completed = true}));
  }
  void Heartbeat(const std::string& instance, const std::string& host_pid) {
    Put(keys_.Heartbeat(instance), host_pid);
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(redis_.Set(key, value, 0s)) << key;
  }

 private:
  redis::Client& redis_;
  const DeadlineKeys keys_;
};

class WaitReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RedisServer::Launch();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto client =
        redis::OpenRedis({.Addrs = std::vector<std::string>{server_->address()}}, kTestTimeouts);
    ASSERT_TRUE(client);
    redis_ = std::move(*client);
  }
  void TearDown() override {
    if (redis_) (void)redis_->Close();
  }

  int64_t Calls(const std::string& command) {
    auto info = server_->Command({"INFO", "commandstats"});
    const std::string prefix = "cmdstat_" + command + ":calls=";
    auto at = info->text.find(prefix);
    return at == std::string::npos ? 0 : std::stoll(info->text.substr(at + prefix.size()));
  }

  std::unique_ptr<testing::RedisServer> server_;
  std::shared_ptr<redis::CommandClient> redis_;
  const DeadlineKeys keys_;
};

TEST_F(WaitReaderTest, ReadsEveryWaitOfTheDeploymentAndLeavesTheRestOut) {
  Deployment d(*redis_, keys_);
  d.Wait(101, 5000, "aaaaaaaaaaaaaaaa", 1, 11);
  d.Wait(102, 3000, "aaaaaaaaaaaaaaaa", 2, 12);
  d.Wait(103, 9000, "bbbbbbbbbbbbbbbb", 3, 13);
  d.Wait(104, 1000, "", 4, 14);  // held by nobody
  d.Legacy(105, 7000, "cccc");
  d.Tombstone(106, 6, 16);
  // Under the records' prefix, but no record: a name that is no job key, a value that is
  // none, and a record's form longer than any record.
  d.Put("marrick:deadline:abc", "1000 x 1 2");
  d.Put("marrick:deadline:0107", "1000 x 1 2");
  d.Put("marrick:deadline:108", "soon");
  d.Put("marrick:deadline:109", "1000 " + std::string(300, 'h'));
  // Another deployment's, and keys that only look alike.
  d.Put("other:deadline:110", "1000 x 1 2");
  d.Put("marrick:deadlines:111", "1000 x 1 2");
  d.Put("marrick:instance:aaaaaaaaaaaaaaaa", "host-a 11");
  // Enough for several scan steps.
  for (int64_t job = 1000; job < 1100; ++job) d.Wait(job, job, "bbbbbbbbbbbbbbbb", job, job);

  Read read = ReadAll(*redis_, keys_, {}, 10);
  ASSERT_TRUE(read.status) << read.status.error().text();
  EXPECT_GT(read.batches, 5);
  EXPECT_EQ(read.waits.size(), 105u);
  EXPECT_EQ(read.waits[101], "101 wake=5000 holder=aaaaaaaaaaaaaaaa pi=1 ei=11");
  EXPECT_EQ(read.waits[102], "102 wake=3000 holder=aaaaaaaaaaaaaaaa pi=2 ei=12");
  EXPECT_EQ(read.waits[103], "103 wake=9000 holder=bbbbbbbbbbbbbbbb pi=3 ei=13");
  EXPECT_EQ(read.waits[104], "104 wake=1000 holder= pi=4 ei=14");
  EXPECT_EQ(read.waits[105], "105 wake=7000 holder=cccc pi=0 ei=0 legacy");
  EXPECT_EQ(read.waits[1042], "1042 wake=1042 holder=bbbbbbbbbbbbbbbb pi=1042 ei=1042");
  for (int64_t left_out : {106, 107, 108, 109, 110, 111})
    EXPECT_FALSE(read.waits.contains(left_out));
  EXPECT_EQ(read.counts.waits, 105u);
  EXPECT_EQ(read.counts.tombstones, 1u);
  EXPECT_EQ(read.counts.not_records, 4u);
  EXPECT_EQ(read.counts.keys, 108u);  // the names that are job keys
}

// A prefix with the characters a pattern reads as special reads its own deployment's
// records, not those of a prefix the unquoted pattern would match.
TEST_F(WaitReaderTest, APrefixIsTakenLiterally) {
  const DeadlineKeys special("env[1]*:");
  Deployment(*redis_, special).Wait(1, 100, "a", 1, 1);
  Deployment(*redis_, DeadlineKeys("env1xyz:")).Wait(2, 100, "a", 2, 2);
  Deployment(*redis_, DeadlineKeys("env1:")).Wait(3, 100, "a", 3, 3);
  Read read = ReadAll(*redis_, special);
  ASSERT_TRUE(read.status) << read.status.error().text();
  EXPECT_EQ(read.waits.size(), 1u);
  EXPECT_TRUE(read.waits.contains(1));
}

TEST_F(WaitReaderTest, FiltersNarrowTheWaits) {
  Deployment d(*redis_, keys_);
  d.Wait(1, 1000, "a", 10, 100);
  d.Wait(2, 2000, "a", 10, 101);
  d.Wait(3, 3000, "b", 20, 102);
  d.Legacy(4, 500, "c");
  struct Case {
    std::string name;
    WaitFilter filter;
    std::vector<int64_t> jobs;
  } cases[] = {
      {"none", {}, {1, 2, 3, 4}},
      {"process instance", {.process_instance = 10}, {1, 2}},
      // The earlier form names no process instance, not process instance 0.
      {"process instance 0", {.process_instance = 0}, {}},
      {"job", {.job = 3}, {3}},
      {"job of the earlier form", {.job = 4}, {4}},
      {"job not recorded", {.job = 99}, {}},
      {"due by", {.due_by_ms = 2000}, {1, 2, 4}},
      {"all three", {.process_instance = 10, .job = 2, .due_by_ms = 2000}, {2}},
      {"disjoint", {.process_instance = 20, .due_by_ms = 2000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t scans = Calls("scan");
    Read read = ReadAll(*redis_, keys_, c.filter);
    ASSERT_TRUE(read.status) << read.status.error().text();
    std::vector<int64_t> jobs;
    for (const auto& [job, shown] : read.waits) jobs.push_back(job);
    EXPECT_EQ(jobs, c.jobs);
    // One job's record is read by its key, without a scan.
    EXPECT_EQ(Calls("scan") == scans, c.filter.job.has_value());
  }
}

TEST_F(WaitReaderTest, HoldersAreLookedUpOnceAndTheirHeartbeatsRead) {
  Deployment d(*redis_, keys_);
  d.Heartbeat("aaaa", "host-a 11");
  d.Heartbeat("cccc", "");
  const std::vector<RecordedWait> waits = {
      {.job_key = 1, .holder = "aaaa"}, {.job_key = 2, .holder = "bbbb"},
      {.job_key = 3, .holder = "aaaa"}, {.job_key = 4, .holder = ""},
      {.job_key = 5, .holder = "cccc"},
  };
  HolderLookup holders(*redis_, keys_);
  ASSERT_TRUE(holders.Lookup(waits));
  ASSERT_TRUE(holders.Lookup(waits));
  EXPECT_EQ(Calls("exists"), 3);  // a, b and c, once each
  ASSERT_NE(holders.Find("aaaa"), nullptr);
  EXPECT_TRUE(holders.Find("aaaa")->alive);
  EXPECT_EQ(holders.Find("aaaa")->host, "host-a 11");
  ASSERT_NE(holders.Find("bbbb"), nullptr);
  EXPECT_FALSE(holders.Find("bbbb")->alive);
  // A heartbeat that exists is alive, whatever it holds.
  ASSERT_NE(holders.Find("cccc"), nullptr);
  EXPECT_TRUE(holders.Find("cccc")->alive);
  EXPECT_EQ(holders.Find(""), nullptr);
  EXPECT_EQ(holders.Find("dddd"), nullptr);

  // Beyond what it keeps, the lookup starts afresh, and still knows its own holders.
  HolderLookup small(*redis_, keys_, 2);
  ASSERT_TRUE(small.Lookup(std::span(waits).first(2)));
  ASSERT_TRUE(small.Lookup(std::span(waits).subspan(4)));
  EXPECT_EQ(small.Find("aaaa"), nullptr);
  ASSERT_NE(small.Find("cccc"), nullptr);
}

// A refused command is a failure with the server's text, never "no record" or "holder
// dead"; so is a server that does not answer.
TEST_F(WaitReaderTest, ErrorRepliesAndSilenceAreFailures) {
  Deployment d(*redis_, keys_);
  d.Wait(1, 1000, "aaaa", 1, 1);
  d.Heartbeat("aaaa", "host-a 11");
  const std::vector<RecordedWait> held = {{.job_key = 1, .holder = "aaaa"}};
  struct Case {
    std::string name;
    std::vector<redis::Command> fault, cure;
    bool lookup;  // the fault is met by the holders' lookup, else by the reading
    std::string error;
  } cases[] = {
      {"scan refused",
       {{"ACL", "SETUSER", "default", "-scan"}},
       {{"ACL", "SETUSER", "default", "+scan"}},
       false,
       "scanning marrick:deadline:*: NOPERM"},
      {"record read refused",
       {{"ACL", "SETUSER", "default", "-getrange"}},
       {{"ACL", "SETUSER", "default", "+getrange"}},
       false,
       "reading marrick:deadline:1: NOPERM"},
      {"a record key of another type",
       {{"HSET", "marrick:deadline:2", "f", "v"}},
       {{"DEL", "marrick:deadline:2"}},
       false,
       "reading marrick:deadline:2: WRONGTYPE"},
      {"heartbeat existence refused",
       {{"ACL", "SETUSER", "default", "-exists"}},
       {{"ACL", "SETUSER", "default", "+exists"}},
       true,
       "reading marrick:instance:aaaa: NOPERM"},
      {"heartbeat read refused",
       {{"ACL", "SETUSER", "default", "-getrange"}},
       {{"ACL", "SETUSER", "default", "+getrange"}},
       true,
       "reading marrick:instance:aaaa: NOPERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& command : c.fault) ASSERT_TRUE(server_->Command(command));
    Status status;
    if (c.lookup) {
      HolderLookup holders(*redis_, keys_);
      status = holders.Lookup(held);
    } else {
      status = ReadAll(*redis_, keys_).status;
    }
    for (const auto& command : c.cure) ASSERT_TRUE(server_->Command(command));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().text().starts_with(c.error)) << status.error().text();
  }

  server_->Pause();
  Read read = ReadAll(*redis_, keys_);
  HolderLookup holders(*redis_, keys_);
  Status looked_up = holders.Lookup(held);
  server_->Resume();
  ASSERT_FALSE(read.status);
  EXPECT_TRUE(read.status.error().Is(ErrorKind::kDeadlineExceeded)) << read.status.error().text();
  ASSERT_FALSE(looked_up);
  EXPECT_TRUE(looked_up.error().Is(ErrorKind::kDeadlineExceeded)) << looked_up.error().text();
}

// In a cluster the records and heartbeats lie on every master; all are read.
TEST(WaitReaderClusterTest, ReadsTheRecordsOfEveryMaster) {
  auto cluster = testing::RedisCluster::Launch();
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto client =
      redis::OpenRedis({.Type = "cluster", .Addrs = (*cluster)->addresses()}, kTestTimeouts);
  ASSERT_TRUE(client);
  const DeadlineKeys keys;
  Deployment d(**client, keys);
  std::set<int> masters;
  for (int64_t job = 1; job <= 300; ++job) {
    d.Wait(job, job, job % 2 ? "aaaa" : "bbbb", job, job);
    masters.insert((*cluster)->OwnerOf((*cluster)->KeySlot(keys.Record(job)).value()).value());
  }
  EXPECT_EQ(masters.size(), 3u);
  d.Heartbeat("aaaa", "host-a 11");
  d.Heartbeat("bbbb", "host-b 22");

  Read read = ReadAll(**client, keys, {}, 50);
  ASSERT_TRUE(read.status) << read.status.error().text();
  EXPECT_EQ(read.waits.size(), 300u);
  const std::vector<RecordedWait> held = {{.job_key = 1, .holder = "aaaa"},
                                          {.job_key = 2, .holder = "bbbb"}};
  HolderLookup holders(**client, keys);
  ASSERT_TRUE(holders.Lookup(held));
  EXPECT_EQ(holders.Find("aaaa")->host, "host-a 11");
  EXPECT_EQ(holders.Find("bbbb")->host, "host-b 22");
  (void)(*client)->Close();
}

}  // namespace
}  // namespace marrick::waits
