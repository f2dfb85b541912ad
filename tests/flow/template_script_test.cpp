/*
 * Runs template strings whose script fragments are evaluated by a real engine, with a local
 * platform answering the asset look-ups. Variables inside a script body are looked up first and
 * handed to the script as members of its argument c; the script's result then either becomes the
 * whole value or is put into the surrounding text. The cases pin down that order, the count of
 * look-ups, the error texts and what an observer is told.
 */
#include "flow/template_script.h"

#include <gtest/gtest.h>

#include "flow/fragment_observer.h"
#include "flow/script/script_engine.h"
#include "flow/template.h"
#include "local_platform.h"

namespace marrick::flow {
namespace {

// The context holds plain pointers to the platform's client and the engine, so both are declared
// before it and outlive it.
class TemplateScriptTest : public ::testing::Test {
 protected:
  // The platform serves project "p1", the one named by "#project" in the variables. Its single
  // prepared answer is the asset that "#$n" points to, so "${#$n.speed}" gives 3.
  void SetUp() override {
    auto platform = testing::LocalPlatform::Start({"p1"});
    ASSERT_TRUE(platform) << platform.error().text();
    platform_ = std::move(*platform);
    ctx_.api = &platform_->client();
    ctx_.scripts = &scripts_;
    platform_->Respond("/core/node/_id/A7", 200, R"({"speed": 3})");
  }

  // TemplateParse's result as JSON text, or "error: <text>".
  std::string parse(std::string_view text) {
    auto r = TemplateParse(ctx_, text, variables_);
    if (!r) return "error: " + r.error().text();
    return json::Marshal(*r).value();
  }

  std::unique_ptr<testing::LocalPlatform> platform_;
  ScriptEngine scripts_;
  Context ctx_;
  json::Value variables_ = json::Parse(R"({
    "#project": "p1", "a": 2, "b": 7, "s": "$", "n": null, "big": 9007199254740993,
    "o": {"k": [1, "x"]}, "t": "2024-05-01T08:30:00",
    "#$n": {"id": "A7", "_tableName": "node"}
  })")
                               .value();
};

// A script that is the whole string keeps the kind of its result, so 2 + 1 is the number 3, while
// in "x{#...#}" its text is inserted and gives "x3". Variables reach the script as typed values,
// not as pasted text: typeof sees a number, a string and objects, null included.
TEST_F(TemplateScriptTest, WholeAndEmbeddedResults) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"{#${a} + 1#}", "3"},
      {"<js>${a} + 1</js>", "3"},
      {"x{#${a} + 1#}", R"("x3")"},
      {"{#{{a}} * ${b}#}", "14"},
      {"{#_.max([${a}, ${b}])#}", "7"},
      {R"({#moment(${t}).format("YYYY")#})", R"("2024")"},
      {"{#${o}#}", R"({"k":[1,"x"]})"},
      {"x{#${o}#}", R"("x[object Object]")"},
      {"{#${o}.k#} {#${a} / 4#}", R"("1,x 0.5")"},
      {"{#[typeof ${a}, typeof ${s}, typeof ${o}, typeof ${n}].join()#}",
       R"("number,string,object,object")"},
      // The path is the member name as written, "#$" and "," included.
      {"{#${#$time,date}.length#}", "10"},
      // An embedded script's text takes part in the variable replacement; a whole-string
      // script's value does not.
      {R"(x{#${s} + "{a}"#})", R"("x2")"},
      {R"({#${s} + "{a}"#})", R"("${a}")"},
      {"{#${missing} + 1#}", "error: 变量值[missing]不存在或格式不正确"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

// Only the prefixes are compared: a body that does not parse fails at loading, the others fail
// inside the call. Text before the fragment, as in "ok ", does not get into the error.
TEST_F(TemplateScriptTest, ScriptErrorsPassThroughUnchanged) {
  EXPECT_TRUE(parse("{#${o}.x.y#}").starts_with("error: 脚本函数执行错误,"))
      << parse("{#${o}.x.y#}");
  EXPECT_TRUE(parse("{#if (${a}) 1#}").starts_with("error: 脚本执行错误,"))
      << parse("{#if (${a}) 1#}");
  EXPECT_TRUE(parse("ok {#${a}.toFixed(-1)#}").starts_with("error: 脚本函数执行错误,"));
}

TEST_F(TemplateScriptTest, SamePathTwiceIsOneMemberAndTwoLookUps) {
  auto r =
      TemplateScript(ctx_, "Object.keys(c).length * 10 + ${#$n.speed} + {{#$n.speed}}", variables_);
  ASSERT_TRUE(r) << r.error().text();
  // Both notations name the path "#$n.speed", so c has one member: 1 * 10 + 3 + 3 = 16. Two
  // members would give 26.
  EXPECT_EQ(r->exported, json::Value(16));
  EXPECT_EQ(r->text, "16");
  // The value is still requested once per occurrence, not once per member.
  EXPECT_EQ(platform_->Seen().size(), 2u);
}

// The body is an endless loop, so this test could not finish if a body without variables were run.
TEST_F(TemplateScriptTest, BodyWithoutVariablesIsReturnedAsText) {
  auto r = TemplateScript(ctx_, "while (true) {}", variables_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exported, json::Value("while (true) {}"));
  EXPECT_EQ(r->text, "while (true) {}");
}

// Writes each fragment it is told of as "<notation> <fragment> = <value>" or
// "<notation> <fragment> ! <error>".
class TraceLines final : public FragmentObserver {
 public:
  void Evaluated(Notation notation, std::string_view fragment, const json::Value& value) override {
    // The value is written as JSON, so a string shows in quotes and differs from a number with the
    // same digits.
    lines.push_back(
        fmt::format("{} {} = {}", NotationName(notation), fragment, json::Marshal(value).value()));
  }
  void Failed(Notation notation, std::string_view fragment, const Error& error) override {
    lines.push_back(fmt::format("{} {} ! {}", NotationName(notation), fragment, error.text()));
  }
  std::vector<std::string> lines;
};

// In the second case {#${a}#} is finished first, then the <js> body has its three look-ups and
// yields 2 * 2 - 2 = 2, and only then is ${s} looked up. A variable missing inside a script is
// reported twice, for the variable and for the script around it, and the ${a} after it is not
// reached.
TEST_F(TemplateScriptTest, TheObserverIsToldOfEachFragmentInEvaluationOrder) {
  const std::string missing = "变量值[missing]不存在或格式不正确";
  struct Case {
    std::string_view in;
    std::vector<std::string> trace;
  } cases[] = {
      // Each distinct fragment once, template notation over variable notation.
      {"${a} {{b}} ${a} ${b}", {"${} ${a} = 2", "{{}} {{b}} = 7"}},
      // A script's variables (every occurrence) before the script, scripts before the
      // string's variables, the {#..#} notation's scripts before the <js> notation's.
      {"${s} <js>${a} * {{a}} - ${a}</js> {#${a}#}",
       {"${} ${a} = 2", "{##} {#${a}#} = 2", "${} ${a} = 2", "${} ${a} = 2", "{{}} {{a}} = 2",
        "<js></js> <js>${a} * {{a}} - ${a}</js> = 2", R"(${} ${s} = "$")"}},
      {"{#1 + 2#}", {R"({##} {#1 + 2#} = "1 + 2")"}},
      {"${#$n.speed}", {"${} ${#$n.speed} = 3"}},
      {"${o}", {R"(${} ${o} = {"k":[1,"x"]})"}},
      // A failure ends the string's trace.
      {"${a} ${missing} ${b}", {"${} ${a} = 2", "${} ${missing} ! " + missing}},
      {"{#${missing} + 1#} ${a}",
       {"${} ${missing} ! " + missing, "{##} {#${missing} + 1#} ! " + missing}},
      {"{#${o}.x.y#}",
       {R"(${} ${o} = {"k":[1,"x"]})",
        "{##} {#${o}.x.y#} ! 脚本函数执行错误,TypeError: cannot read property 'y' of undefined"}},
  };
  for (const Case& c : cases) {
    TraceLines trace;
    // The observer lives for one iteration, so the pointer is set anew before each evaluation and
    // the lines of one case do not mix with another's.
    ctx_.observer = &trace;
    (void)TemplateParse(ctx_, c.in, variables_);
    EXPECT_EQ(trace.lines, c.trace) << c.in;
  }
}

}  // namespace
}  // namespace marrick::flow
