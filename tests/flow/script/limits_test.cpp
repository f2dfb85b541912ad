#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <latch>
#include <thread>
#include <vector>

#include "clock/counting_clock.h"
#include "flow/script/result_tree.h"
#include "flow/script/script_engine.h"
#include "script_test_support.h"

namespace marrick::flow {
namespace {

using ::marrick::flow::testing::Eval;
using namespace std::chrono_literals;

// Every limit fails the fragment with its reason, and the same thread's next evaluation
// works as if nothing had happened.
void ExpectServesOn(ScriptEngine& engine) {
  auto next = Eval(engine, "_.sum([c.a, 1])", json::Object{{"a", 41}});
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->text, "42");
}

TEST(ScriptLimitsTest, TimeLimitEndsLoopsInTheProgramAndInTheHandler) {
  // Long enough that the check after each case never runs into it on a busy machine.
  ScriptEngine engine(ScriptSettings{.timeout = 1000ms});
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"function handler(c) { while (true) {} }",
       "脚本函数执行错误,RangeError: script time limit of 1000 ms exceeded"},
      // Catching the limit's error does not stop it.
      {"function handler(c) { for (;;) { try { while (true) {} } catch (e) {} } }",
       "脚本函数执行错误,RangeError: script time limit of 1000 ms exceeded"},
      {"while (true) {} function handler(c) { return 1 }",
       "脚本执行错误,RangeError: script time limit of 1000 ms exceeded"},
      // Backtracking inside the regular-expression engine never reaches the interpreter's
      // own check: the backstop ends it.
      {R"(function handler(c) { return /(a+)+b/.test(new Array(40).join("a") + "c") })",
       "脚本函数执行错误,RangeError: script time limit of 1000 ms exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = engine.DoScript(c.script, json::Object{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    ExpectServesOn(engine);
  }
}

using marrick::testing::CountingClock;

// Scripts that would run into a one-minute limit end soon after Interrupt from another
// thread, each with the kCanceled error, whether the interpreter's own check runs (loops)
// or not (backtracking in the regular-expression engine: the backstop). Later scripts are
// refused at once.
TEST(ScriptLimitsTest, InterruptEndsRunningScriptsAndRefusesLaterOnes) {
  CountingClock clock;
  ScriptEngine engine(ScriptSettings{.timeout = 60s, .clock = &clock});
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"function handler(c) { Date.now(); while (true) {} }",
       "脚本函数执行错误,RangeError: script interrupted: the service is stopping"},
      {"function handler(c) { Date.now(); for (;;) { try { while (true) {} } catch (e) {} } }",
       "脚本函数执行错误,RangeError: script interrupted: the service is stopping"},
      {"Date.now(); while (true) {} function handler(c) { return 1 }",
       "脚本执行错误,RangeError: script interrupted: the service is stopping"},
      {R"(function handler(c) { Date.now(); return /(a+)+b/.test(new Array(40).join("a") + "c") })",
       "脚本函数执行错误,RangeError: script interrupted: the service is stopping"},
  };
  const int n = static_cast<int>(std::size(cases));
  std::vector<std::optional<Result<ScriptValue>>> results(n);
  std::atomic<int> ended = 0;
  // The libraries read the clock while an interpreter is built: build them all first, then
  // count only the scripts' reads.
  std::latch warmed(n), go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(engine.Warm());
      warmed.count_down();
      go.wait();
      results[i] = engine.DoScript(cases[i].script, json::Object{});
      ++ended;
    });
  }
  warmed.wait();
  const int before = clock.reads();
  go.count_down();
  auto poll = [](auto done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
  };
  ASSERT_TRUE(poll([&] { return clock.reads() >= before + n; }, 30s)) << "no script started";
  EXPECT_EQ(ended, 0);

  const auto interrupted_at = std::chrono::steady_clock::now();
  engine.Interrupt();
  const bool all_ended = poll([&] { return ended == n; }, 10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - interrupted_at);
  std::cout << "all scripts ended " << took.count() << " ms after Interrupt\n";
  EXPECT_TRUE(all_ended);
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].script);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_FALSE(results[i]->has_value());
    EXPECT_EQ(results[i]->error().text(), cases[i].error);
    EXPECT_TRUE(results[i]->error().Is(ErrorKind::kCanceled));
  }

  auto later = engine.DoScript("function handler(c) { return 1 }", json::Object{});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(),
            "脚本执行错误,RangeError: script interrupted: the service is stopping");
  EXPECT_TRUE(later.error().Is(ErrorKind::kCanceled));
}

TEST(ScriptLimitsTest, MemoryLimitEndsAGrowingScript) {
  ScriptEngine engine(ScriptSettings{.memory_limit = size_t{16} << 20});
  const char* scripts[] = {
      "function handler(c) { var a = []; for (;;) a.push({i: a.length, s: 'x' + a.length}) }",
      "function handler(c) { var s = 'x'; for (;;) s = s + s }",
      "function handler(c) { return new ArrayBuffer(64 * 1024 * 1024) }",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto result = engine.DoScript(script, json::Object{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "脚本函数执行错误,RangeError: script memory limit of 16 MiB exceeded");
    ExpectServesOn(engine);
  }
}

// Growing an array copies it to a larger block each time; the old blocks must not count
// against the limit (8 MiB live, the copies left behind would add up to over 64 MiB).
TEST(ScriptLimitsTest, MemoryLimitCountsLiveDataNotTheCopiesLeftByGrowth) {
  ScriptEngine engine;
  auto result = engine.DoScript(
      "function handler(c) { var a = []; for (var i = 0; i < 500000; i++) a.push(i); "
      "return a.length }",
      json::Object{});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->text, "500000");
  ExpectServesOn(engine);
}

// A result is spliced into the configuration: a longer one than kMaxScriptResultBytes fails
// the fragment, as text or as the tree it is exported from.
TEST(ScriptLimitsTest, ResultsLongerThanTheBoundFail) {
  ScriptEngine engine(ScriptSettings{.timeout = 60s, .memory_limit = size_t{256} << 20});
  const char* too_long[] = {
      "_.repeat('x', 16 * 1024 * 1024 + 1)",
      // Short as text ("[object Object]"), long as a tree.
      "{a: _.repeat('x', 9 * 1024 * 1024), b: _.repeat('y', 9 * 1024 * 1024)}",
  };
  for (const char* expression : too_long) {
    SCOPED_TRACE(expression);
    auto result = Eval(engine, expression);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "脚本函数执行错误,RangeError: script result longer than 16 MiB");
    ExpectServesOn(engine);
  }
  auto fits = Eval(engine, "_.repeat('x', 16 * 1024 * 1024 - 3)");
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->text.size(), (size_t{16} << 20) - 3);

  // An error text is cut after 64 KiB, saying by how much.
  auto thrown = Eval(engine, "(function () { throw new Error(_.repeat('e', 100000)) })()");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text(),
            "脚本函数执行错误,Error: " + std::string(65536 - 7, 'e') + " ... (34471 more bytes)");
}

// Integers beyond 2^53 in the argument (ids) come back exact through a script, and are
// matched in time linear in their number: collecting sixteen times as many and finding each
// again takes about 16–25 times as long (the larger table leaves the faster caches), where
// matching one against all (as before: 300,000 ids took about a minute) takes 256 times as
// long. The matcher is timed alone: the interpreter's own conversions of the same arrays grow
// faster than linearly (plain integers too) and would hide the difference. The best of many
// alternating runs, and a bound far from both, keep a loaded machine's noise out (it falls
// more often on the longer runs); a ratio rather than a time keeps the check the same on a
// fast machine and a slow one.
TEST(ScriptLimitsTest, ManyExactIntegersAreMatchedInLinearTime) {
  auto ids = [](int64_t count) {
    json::Array array;
    for (int64_t i = 0; i < count; ++i) array.emplace_back((int64_t{1} << 60) + i * 1024);
    return json::Value(json::Object{{"ids", json::Value(std::move(array))}});
  };

  ScriptEngine engine(ScriptSettings{.timeout = 60s});
  const json::Value fifty_thousand = ids(50'000);
  auto result = Eval(engine, "c.ids", fifty_thousand);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->exported, *fifty_thousand.Find("ids"));

  auto time_matching = [](const json::Value& argument) {
    const auto start = std::chrono::steady_clock::now();
    script::ExactIntegers exact(argument);
    size_t found = 0;
    for (const json::Value& id : argument.Find("ids")->AsArray()) {
      const json::Value* match = exact.Find(static_cast<double>(id.AsInt()));
      found += match != nullptr && *match == id;
    }
    EXPECT_EQ(found, argument.Find("ids")->AsArray().size());
    return std::chrono::steady_clock::now() - start;
  };
  const json::Value n_ids = ids(1'000), many_ids = ids(16'000);
  auto n = std::chrono::steady_clock::duration::max(), many = n;
  for (int run = 0; run < 15; ++run) {
    n = std::min(n, time_matching(n_ids));
    many = std::min(many, time_matching(many_ids));
  }
  std::cout << "1,000 ids matched in " << std::chrono::duration<double, std::micro>(n).count()
            << " µs, 16,000 in " << std::chrono::duration<double, std::micro>(many).count()
            << " µs\n";
  EXPECT_LT(many, 64 * n);
}

TEST(ScriptMemoryTest, TooSmallALimitForTheLibrariesIsReported) {
  ScriptEngine engine(ScriptSettings{.memory_limit = size_t{1} << 20});
  auto warm = engine.Warm();
  ASSERT_FALSE(warm.has_value());
  EXPECT_EQ(warm.error().text(),
            "the script memory limit of 1 MiB is too small for the script libraries");
  auto result = Eval(engine, "1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "脚本执行错误,the script memory limit of 1 MiB is too small for the script libraries");
}

}  // namespace
}  // namespace marrick::flow
