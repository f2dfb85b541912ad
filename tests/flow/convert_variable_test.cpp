#include "flow/convert_variable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <latch>
#include <optional>
#include <thread>

#include "clock/counting_clock.h"
#include "flow/script/script_engine.h"
#include "local_platform.h"

namespace marrick::flow {
namespace {

class ConvertVariableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto platform = testing::LocalPlatform::Start({"p1"});
    ASSERT_TRUE(platform) << platform.error().text();
    platform_ = std::move(*platform);
    ctx_.api = &platform_->client();
    platform_->Respond("/core/node/_id/A7", 200, R"({"name": "pump"})");
  }

  // The resolved configuration as JSON text, or "error: <text>".
  std::string convert(std::string_view config) {
    auto r = ConvertVariable(ctx_, variables_, json::Parse(config).value());
    if (!r) return "error: " + r.error().text();
    return json::Marshal(*r).value();
  }

  std::unique_ptr<testing::LocalPlatform> platform_;
  Context ctx_;
  json::Value variables_ = json::Parse(R"({
    "#project": "p1", "count": 3, "s": "str", "dollar": "p@#$q", "t": "${count}",
    "obj": {"k@#$": "v@#$", "f": "${count}"},
    "#$n": {"id": "A7", "_tableName": "node"}
  })")
                               .value();
};

TEST_F(ConvertVariableTest, WalksObjectsAndArrays) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"3.5", "3.5"},
      {"true", "true"},
      {"null", "null"},
      {R"("x${s}")", R"("xstr")"},
      {R"({"a@#$b": "x@#$y"})", R"({"a$b":"x$y"})"},
      {R"({"n": "${count}", "m": "n=${count}"})", R"({"m":"n=3","n":3})"},
      {R"({"d": "${dollar}", "e": "|${dollar}|"})", R"({"d":"p$q","e":"|p$q|"})"},
      // A value that a whole-string fragment produced is not walked again.
      {R"({"o": "${obj}", "t": "${t}"})", R"({"o":{"f":"${count}","k@#$":"v@#$"},"t":"${count}"})"},
      {R"([{"x": [{"y@#$": ["${s}", 1, {"z": "{{count}}"}]}]}])",
       R"([{"x":[{"y$":["str",1,{"z":3}]}]}])"},
      // Of two names that become equal, the one that sorts last before renaming wins.
      {R"({"a$b": 1, "a@#$b": 2})", R"({"a$b":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.in), c.out) << c.in;
}

TEST_F(ConvertVariableTest, RenamedMembersAreConvertedOnce) {
  EXPECT_EQ(convert(R"({"name@#$": "{{#$n.name}}", "k@#$@#$": "${count}"})"),
            R"({"k$$":3,"name$":"pump"})");
  EXPECT_EQ(platform_->Seen().size(), 1u);
}

TEST_F(ConvertVariableTest, FirstFailingStringEndsTheWalk) {
  EXPECT_EQ(convert(R"({"a": {"b": [1, "x ${missing} y", "{{#$n.name}}"]}, "z": "{{#$n.name}}"})"),
            "error: 替换模版[x ${missing} y]数据错误,变量值[missing]不存在或格式不正确");
  EXPECT_TRUE(platform_->Seen().empty());
  platform_->Respond("/core/node/_id/A7", 401, R"({"code":401})");
  EXPECT_EQ(
      convert(R"([["{{#$n.name}}"]])"),
      R"(error: 替换模版[{{#$n.name}}]数据错误,项目[p1]变量[#$n.name]查询资产错误,{"code":401})");
}

TEST_F(ConvertVariableTest, VariablesAsText) {
  auto r = ConvertVariable(ctx_, std::string_view(R"({"count": 3})"),
                           json::Parse(R"({"n": "${count}"})").value());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(*r).value(), R"({"n":3})");
  // Text that is not JSON holds no variables; strings without fragments still resolve.
  r = ConvertVariable(ctx_, std::string_view("{not json"),
                      json::Parse(R"({"n": "${count}"})").value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "替换模版[${count}]数据错误,变量值[count]不存在或格式不正确");
  r = ConvertVariable(ctx_, std::string_view(""), json::Parse(R"(["a@#$"])").value());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(*r).value(), R"(["a$"])");
}

TEST_F(ConvertVariableTest, DeeplyNestedConfigurationsAndValues) {
  constexpr int kDepth = 999;  // the JSON reader takes 1000 levels, the variables one more
  std::string deep = std::string(kDepth, '[') + "\"${s}\"" + std::string(kDepth, ']');
  EXPECT_TRUE(convert(deep) == std::string(kDepth, '[') + "\"str\"" + std::string(kDepth, ']'));

  std::string deep_value = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  variables_ = json::Parse(R"({"d": )" + deep_value + "}").value();
  EXPECT_TRUE(convert(R"({"whole": "${d}"})") == R"({"whole":)" + deep_value + "}");
  EXPECT_TRUE(convert(R"({"text": "|${d}|"})") == R"({"text":"|)" + deep_value + R"(|"})");
}

using marrick::testing::CountingClock;

// A resolution cut short by the stop (Cancel of the API client, Interrupt of the script
// engine) fails with kCanceled: the kind survives the texts that wrap the cause, which
// stay as they are.
TEST(ConvertVariableStopTest, ResolutionCutByTheStopFailsAsCanceled) {
  const json::Value variables = json::Parse(R"({
    "#project": "p1", "count": 3, "#$h": {"id": "H1", "_tableName": "user"}
  })")
                                    .value();
  struct Case {
    std::string name;
    std::string config;
    std::string hanging_path;  // empty: nothing hangs on the platform
    std::string error_prefix;
    std::string error_cause;
  };
  const Case cases[] = {
      {"record look-up", R"({"a": "${#$h.name}"})", "/core/user/H1",
       "替换模版[${#$h.name}]数据错误,项目[p1]变量[#$h.name]查询用户错误,GET \"",
       "request cancelled: the service is stopping"},
      {"system variable", R"({"a": "x${#$systemVariable.speed}"})", "/core/systemVariable",
       "替换模版[x${#$systemVariable.speed}]数据错误,项目[p1]查询系统变量[#$systemVariable.speed]"
       "错误,GET \"",
       "request cancelled: the service is stopping"},
      {"script", R"({"a": "{#Date.now() + ${count} + (function () { for (;;) {} })()#}"})", "",
       "替换模版[{#Date.now() + ${count} + (function () { for (;;) {} })()#}]数据错误,",
       "脚本函数执行错误,RangeError: script interrupted: the service is stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = testing::LocalPlatform::Start({"p1"});
    ASSERT_TRUE(platform) << platform.error().text();
    if (!c.hanging_path.empty()) {
      (*platform)->server().Respond("GET", c.hanging_path, {.body = "{}", .hang = true});
    }
    CountingClock clock;
    ScriptEngine scripts(ScriptSettings{.timeout = std::chrono::seconds(60), .clock = &clock});
    Context ctx{.api = &(*platform)->client(), .scripts = &scripts};

    // The interpreter is built first, as it reads the clock; then the resolution starts.
    std::latch warmed(1), go(1);
    std::optional<Result<json::Value>> result;
    std::atomic<bool> ended = false;
    std::thread resolving([&] {
      EXPECT_TRUE(scripts.Warm());
      warmed.count_down();
      go.wait();
      result = ConvertVariable(ctx, variables, json::Parse(c.config).value());
      ended = true;
    });
    warmed.wait();
    const int reads_before = clock.reads();
    go.count_down();
    auto poll = [](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return done();
    };
    const bool started = poll(
        [&] {
          return c.hanging_path.empty() ? clock.reads() > reads_before
                                        : (*platform)->server().HeldCount() == 1;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(started);
    EXPECT_FALSE(ended);

    const auto stopped_at = std::chrono::steady_clock::now();
    (*platform)->client().Cancel();
    scripts.Interrupt();
    const bool all_ended = poll([&] { return ended.load(); }, std::chrono::seconds(5));
    std::cout << c.name << ": ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - stopped_at)
                     .count()
              << " ms after the stop\n";
    EXPECT_TRUE(all_ended);
    resolving.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const Error& error = result->error();
    EXPECT_TRUE(error.Is(ErrorKind::kCanceled)) << error.text();
    EXPECT_TRUE(error.text().starts_with(c.error_prefix)) << error.text();
    EXPECT_TRUE(error.text().ends_with(c.error_cause)) << error.text();
  }
}

// Each string is bounded on its own; many strings that each name a large value are bounded
// together (64 MiB in all), or a small configuration could still ask for gigabytes.
TEST_F(ConvertVariableTest, EvaluatedStringsAreBoundedTogether) {
  variables_ = json::Value(json::Object{{"v", std::string(1 << 20, 'x')}});
  auto config = [](int strings, const char* text) {
    json::Array array;
    for (int i = 0; i < strings; ++i) array.push_back(json::Value(text));
    return json::Value(std::move(array));
  };
  struct Case {
    int strings;
    const char* text;
    bool fits;
  } cases[] = {
      {60, "${v}", true},
      {70, "${v}", false},  // whole values
      {30, "<${v}>", true},
      {70, "<${v}>", false},  // texts
      {2, "${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}${v}", false},
  };
  for (const Case& c : cases) {
    auto r = ConvertVariable(ctx_, variables_, config(c.strings, c.text));
    EXPECT_EQ(r.has_value(), c.fits) << c.strings << " x " << c.text;
    if (!r && !c.fits) {
      EXPECT_TRUE(
          r.error().text().starts_with(std::string("替换模版[") + c.text + "]数据错误,the "))
          << r.error().text();
    }
  }
}

}  // namespace
}  // namespace marrick::flow
