// Every operation of the client against a real server: the words it sends (as MONITOR sees
// them) and what it makes of the reply.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "redis/new_redis_db.h"
#include "redis/redis_server.h"

namespace marrick::redis {
namespace {

using namespace std::chrono_literals;

// The [nil] mark lets a row tell a missing key from other failures: Get on a missing key prints
// "error[nil]: redis: nil", a wrong type prints "error: WRONGTYPE ...".
std::string ShowError(const Error& e) {
  return fmt::format("error{}: {}", e.Is(ErrorKind::kRedisNil) ? "[nil]" : "", e.text());
}
std::string ShowValue(const std::string& v) {
  return v;
}
std::string ShowValue(int64_t v) {
  return std::to_string(v);
}
std::string ShowValue(bool v) {
  return v ? "true" : "false";
}
// An absent entry prints as <nil>, so it can't be confused with an empty string, which prints as
// nothing.
std::string ShowValue(const std::vector<std::optional<std::string>>& v) {
  std::vector<std::string> parts;
  for (const auto& e : v) parts.push_back(e ? *e : "<nil>");
  return fmt::format("[{}]", fmt::join(parts, " "));
}
// The map iterates in key order, so the text is the same whatever order the server listed the
// fields in.
std::string ShowValue(const std::map<std::string, std::string>& v) {
  std::vector<std::string> parts;
  for (const auto& [k, val] : v) parts.push_back(k + ":" + val);
  return fmt::format("{{{}}}", fmt::join(parts, " "));
}
// Calls itself for nested arrays. An error inside a reply prints in angle brackets, which keeps
// one failed command of a pipeline apart from a failed Exec, printed by ShowError as "error: ...".
std::string ShowValue(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kNil:
      return "<nil>";
    case Reply::Type::kInteger:
      return std::to_string(r.integer);
    case Reply::Type::kError:
      return "<" + r.text + ">";
    case Reply::Type::kArray: {
      std::vector<std::string> parts;
      for (const auto& e : r.elements) parts.push_back(ShowValue(e));
      return fmt::format("[{}]", fmt::join(parts, " "));
    }
    default:
      return r.text;
  }
}
// Wrapped as an array reply so that pipeline results print through the same recursion.
std::string ShowValue(const std::vector<Reply>& v) {
  return ShowValue(Reply{.type = Reply::Type::kArray, .elements = v});
}
// Stays below the ShowValue overloads: for bool, int64_t and plain std types, the call inside
// finds only overloads declared before the template.
template <class T>
std::string Show(const Result<T>& r) {
  return r ? ShowValue(*r) : ShowError(r.error());
}

// The command words of one MONITOR line: 1700000000.000000 [0 127.0.0.1:5000] "SET" "k" "v".
std::string MonitoredWords(const std::string& line) {
  std::vector<std::string> words;
  // Skips the time stamp and the client's address. A line without "] " comes back marked as
  // unparsed, so the comparison fails with the line in view.
  size_t i = line.find("] ");
  if (i == std::string::npos) return "unparsed: " + line;
  for (i += 2; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string word;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      word += line[i];
    }
    words.push_back(word);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// Pairs the client under test with a second connection in MONITOR mode, so a test can check both
// the reply and the words that were sent.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::RedisServer::Launch({.password = "pw"});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    db_ = NewRedisDB({.Addrs = std::vector<std::string>{server_->address()}, .Password = "pw"});
    ASSERT_FALSE(db_.error) << db_.error->text();
    // Opened after NewRedisDB, so the ping made while opening is not in the stream.
    auto monitor = server_->Connect();
    ASSERT_TRUE(monitor);
    monitor_ = std::move(*monitor);
    // MONITOR is answered once with OK. After that the server pushes a line per command, so
    // NextMonitored uses Read and sends nothing.
    auto ok = monitor_->Do({"MONITOR"});
    ASSERT_TRUE(ok && ok->text == "OK");
  }
  void TearDown() override {
    if (db_.cleanFunc) db_.cleanFunc();
  }

  // The next command the server saw.
  std::string NextMonitored() {
    // Takes one line off the stream. Lines come in the order the server ran the commands, and any
    // left unread are met by the next call.
    auto line = monitor_->Read();
    return line ? MonitoredWords(line->text) : "monitor failed: " + line.error().text();
  }

  // Members are destroyed in reverse order, so the monitor and the client go before the server
  // they talk to.
  std::unique_ptr<testing::RedisServer> server_;
  RedisDB db_;
  std::unique_ptr<Connection> monitor_;
};

TEST_F(OperationsTest, EachOperationSendsItsCommandAndReadsItsReply) {
  struct Row {
    std::string name;
    std::function<std::string(Client&)> op;
    std::string want;               // the reply as Show prints it
    std::vector<std::string> sent;  // the commands the server saw, words joined by blanks
  };
  // The rows run in order against one server; each sees what the rows before it left.
  const Row rows[] = {
      {"Set", [](Client& c) { return Show(c.Set("s", "v", 0s)); }, "OK", {"SET s v"}},
      {"Set EX", [](Client& c) { return Show(c.Set("s", "v", 10s)); }, "OK", {"SET s v EX 10"}},
      {"Set PX",
       [](Client& c) { return Show(c.Set("s", "v", 1500ms)); },
       "OK",
       {"SET s v PX 1500"}},
      {"Set below 1ms",
       [](Client& c) { return Show(c.Set("s", "v", 500us)); },
       "OK",
       {"SET s v PX 1"}},
      {"Set KEEPTTL",
       [](Client& c) { return Show(c.Set("s", "v", kKeepTTL)); },
       "OK",
       {"SET s v KEEPTTL"}},
      {"Set negative", [](Client& c) { return Show(c.Set("s", "v", -5s)); }, "OK", {"SET s v"}},
      {"SetNX new", [](Client& c) { return Show(c.SetNX("n", "1", 0s)); }, "true", {"SETNX n 1"}},
      {"SetNX taken",
       [](Client& c) { return Show(c.SetNX("n", "2", 0s)); },
       "false",
       {"SETNX n 2"}},
      {"SetNX EX new",
       [](Client& c) { return Show(c.SetNX("x", "1", 20s)); },
       "true",
       {"SET x 1 EX 20 NX"}},
      {"SetNX PX taken",
       [](Client& c) { return Show(c.SetNX("x", "2", 250ms)); },
       "false",
       {"SET x 2 PX 250 NX"}},
      {"Get", [](Client& c) { return Show(c.Get("s")); }, "v", {"GET s"}},
      {"Get missing",
       [](Client& c) { return Show(c.Get("nokey")); },
       "error[nil]: redis: nil",
       {"GET nokey"}},
      {"HSet",
       [](Client& c) {
         // The reply counts fields that were new: h did not exist, so both count.
         return Show(c.HSet("h", {{"f1", "a"}, {"f2", "b"}}));
       },
       "2",
       {"HSET h f1 a f2 b"}},
      {"HMSet",
       [](Client& c) {
         return Show(c.HMSet("h", {{"f2", "B"}, {"f3", "c"}}));
       },
       "true",
       {"HMSET h f2 B f3 c"}},
      {"HSetNX taken",
       [](Client& c) { return Show(c.HSetNX("h", "f1", "z")); },
       "false",
       {"HSETNX h f1 z"}},
      {"HSetNX new",
       [](Client& c) { return Show(c.HSetNX("h", "f4", "d")); },
       "true",
       {"HSETNX h f4 d"}},
      {"HGet", [](Client& c) { return Show(c.HGet("h", "f2")); }, "B", {"HGET h f2"}},
      {"HGet missing field",
       [](Client& c) { return Show(c.HGet("h", "nope")); },
       "error[nil]: redis: nil",
       {"HGET h nope"}},
      {"HGet missing key",
       [](Client& c) { return Show(c.HGet("nokey", "f")); },
       "error[nil]: redis: nil",
       {"HGET nokey f"}},
      {"HMGet",
       [](Client& c) {
         // The missing field keeps its place in the list, so values still line up with the fields
         // asked for.
         return Show(c.HMGet("h", {"f1", "nope", "f3"}));
       },
       "[a <nil> c]",
       {"HMGET h f1 nope f3"}},
      {"HGetAll",
       [](Client& c) { return Show(c.HGetAll("h")); },
       "{f1:a f2:B f3:c f4:d}",
       {"HGETALL h"}},
      {"HGetAll missing",
       [](Client& c) { return Show(c.HGetAll("nokey")); },
       "{}",
       {"HGETALL nokey"}},
      {"HDel",
       [](Client& c) {
         return Show(c.HDel("h", {"f1", "nope"}));
       },
       "1",
       {"HDEL h f1 nope"}},
      {"Exists",
       [](Client& c) {
         // EXISTS counts a key as often as it is named: s twice and h once make 3, and nokey adds
         // nothing.
         return Show(c.Exists({"s", "h", "nokey", "s"}));
       },
       "3",
       {"EXISTS s h nokey s"}},
      {"Del",
       [](Client& c) {
         return Show(c.Del({"s", "h", "nokey"}));
       },
       "2",
       {"DEL s h nokey"}},
      {"wrong type",
       [](Client& c) { return Show(c.HGet("n", "f")); },
       "error: WRONGTYPE Operation against a key holding the wrong kind of value",
       {"HGET n f"}},
      {"Pipeline",
       [](Client& c) {
         // Replies come back in queue order. The failing HGET is just the fourth element: Exec as
         // a whole still succeeds.
         auto p = c.MakePipeline();
         p->Queue({"SET", "p", "1"});
         p->Queue({"GET", "p"});
         p->Queue({"GET", "nokey"});
         p->Queue({"HGET", "p", "f"});
         // The first Exec has a statement of its own because the operands of + may be evaluated in
         // either order, and the second must find the queue already empty.
         auto first = Show(p->Exec());
         return first + " " + Show(p->Exec());  // the queue is empty after Exec
       },
       "[OK 1 <nil> <WRONGTYPE Operation against a key holding the wrong kind of value>] []",
       {"SET p 1", "GET p", "GET nokey", "HGET p f"}},
      {"TxPipeline",
       [](Client& c) {
         // The row before left p at 1, so INCR gives 2 and the GET inside the same transaction
         // already reads 2.
         auto p = c.MakeTxPipeline();
         p->Queue({"INCR", "p"});
         p->Queue({"GET", "p"});
         return Show(p->Exec());
       },
       "[2 2]",
       {"MULTI", "INCR p", "GET p", "EXEC"}},
      {"TxPipeline discarded",
       [](Client& c) {
         auto p = c.MakeTxPipeline();
         p->Queue({"INCR", "p"});
         // GET without a key is refused while queueing, which makes the server drop the whole
         // transaction. The INCR before it is lost too, so p reads 2 and not 3, whichever operand
         // below is evaluated first.
         p->Queue({"GET"});
         return Show(p->Exec()) + " " + Show(c.Get("p"));
       },
       // A discarded transaction never runs, so MONITOR never shows it.
       "error: ERR wrong number of arguments for 'get' command 2",
       {"GET p"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(*db_.client), row.want);
    // Reads just as many lines as the row lists. A command missing from the list would turn up as
    // a mismatch in the next row.
    for (const auto& want : row.sent) EXPECT_EQ(NextMonitored(), want);
  }
}

TEST_F(OperationsTest, ExpirationReachesTheServer) {
  struct Case {
    std::chrono::nanoseconds expiration;
    int64_t min_pttl, max_pttl;  // -1: no time to live
  };
  // PTTL answers in milliseconds, with -1 for a key that does not expire. The ranges leave room
  // for a slow run: 100s may have lost up to ten seconds, and 2500ms only has to be unexpired.
  const Case cases[] = {{0s, -1, -1}, {100s, 90'000, 100'000}, {2500ms, 1, 2500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiration.count());
    ASSERT_TRUE(db_.client->Set("t", "v", c.expiration));
    auto pttl = server_->Command({"PTTL", "t"});
    ASSERT_TRUE(pttl);
    EXPECT_GE(pttl->integer, c.min_pttl);
    EXPECT_LE(pttl->integer, c.max_pttl);
  }
  // KEEPTTL keeps the time to live a value had.
  ASSERT_TRUE(db_.client->Set("t", "v", 100s));
  ASSERT_TRUE(db_.client->Set("t", "w", kKeepTTL));
  // A plain SET would have removed the time to live, and PTTL would answer -1.
  EXPECT_GT(server_->Command({"PTTL", "t"})->integer, 90'000);
  EXPECT_EQ(server_->Command({"GET", "t"})->text, "w");
}

TEST_F(OperationsTest, ValuesAreBinarySafe) {
  // The length is given because a string built from the bare literal would stop at its first zero
  // byte. It also takes in the literal's closing zero: six characters and that one make 7.
  const std::string key("k\0\r\n y", 7);
  const std::string value("\0\xff\"\\ \r\n", 8);
  ASSERT_TRUE(db_.client->HSet(key, {{value, value}}));
  EXPECT_EQ(db_.client->HGet(key, value).value_or("<failed>"), value);
}

// Every key of the pattern, however many steps it takes; a step fails as the server or the
// connection does, and the scan does not go on after a failure.
TEST_F(OperationsTest, ScanReturnsEveryMatchingKeyInSteps) {
  // A set, because SCAN may return the same key more than once.
  std::set<std::string> want;
  auto pipeline = db_.client->MakePipeline();
  for (int i = 0; i < 250; ++i) {
    want.insert(fmt::format("scan:{}", i));
    pipeline->Queue({"SET", fmt::format("scan:{}", i), "v"});
    pipeline->Queue({"SET", fmt::format("other:{}", i), "v"});
  }
  // A literal part with the pattern's special characters matches itself alone.
  pipeline->Queue({"SET", "lit*[x]?\\:1", "v"});
  // This key and the next fit the pattern if it is left unescaped: * takes the "-" or "*", [x] the
  // x, ? one character and \: the colon. The key with the literal text would not fit, so missing
  // escapes show up as wrong keys.
  pipeline->Queue({"SET", "lit-x-:2", "v"});
  pipeline->Queue({"SET", "lit*x?:3", "v"});
  ASSERT_TRUE(pipeline->Exec());

  // Drives a scan to its end and gathers the keys, stopping at the first failed step. It adds to
  // *steps without resetting it, so callers set it to zero first.
  auto collect = [&](std::string pattern, int count, int* steps) -> Result<std::set<std::string>> {
    auto scan = db_.client->Scan(std::move(pattern), count);
    std::set<std::string> found;
    while (!scan->done()) {
      auto keys = scan->Next();
      if (!keys) return Fail(keys.error());
      found.insert(keys->begin(), keys->end());
      ++*steps;
    }
    // Done: nothing more, and no command sent.
    auto after = scan->Next();
    if (!after || !after->empty()) return Fail("a step after the end returned keys");
    return found;
  };
  int steps = 0;
  auto found = collect("scan:*", 50, &steps);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, want);
  // COUNT is a hint, so the exact number of steps isn't fixed. With 503 keys stored and about 50
  // looked at per step, more than two are needed.
  EXPECT_GT(steps, 2);
  // The stream still holds the SET commands of the pipeline, which have to be read past to reach
  // the first SCAN.
  std::string first;
  while (!first.starts_with("SCAN")) first = NextMonitored();
  EXPECT_EQ(first, "SCAN 0 MATCH scan:* COUNT 50");

  steps = 0;
  // The closing * is added outside GlobEscape, so it stays a wildcard.
  found = collect(GlobEscape("lit*[x]?\\:") + "*", 1000, &steps);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, std::set<std::string>{"lit*[x]?\\:1"});

  // A refused SCAN is the scan's failure with the server's text, not an empty listing.
  ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "-scan"}));
  auto refused = db_.client->Scan("scan:*", 50);
  auto step = refused->Next();
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().text().starts_with("NOPERM")) << step.error().text();
  // A failed scan does not count as done, so a loop on done() has to leave on the error itself, as
  // collect does.
  EXPECT_FALSE(refused->done());
  EXPECT_FALSE(refused->Next());
  ASSERT_TRUE(server_->Command({"ACL", "SETUSER", "default", "+scan"}));

  // A server that went away fails the step in progress.
  auto scan = db_.client->Scan("scan:*", 50);
  // One step covers only part of the 503 keys, so the server stops with the scan half way.
  ASSERT_TRUE(scan->Next());
  ASSERT_TRUE(server_->Stop());
  EXPECT_FALSE(scan->Next());
}

}  // namespace
}  // namespace marrick::redis
