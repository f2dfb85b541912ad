#include "flow/template.h"

#include <gtest/gtest.h>

#include "flow/convert_variable.h"
#include "flow/fragment_patterns.h"
#include "local_platform.h"

namespace marrick::flow {
namespace {

TEST(FragmentPatterns, MatchesAndTrims) {
  struct Case {
    const re2::RE2& pattern;
    std::string_view text;
    std::vector<std::string_view> matches;
  } cases[] = {
      {Reg(), "${a}}", {"${a}"}},  // the last "}" stays text
      {Reg(), "${a}${b} ${a}", {"${a}", "${b}", "${a}"}},
      {Reg(), "${}", {}},                       // an empty body is no fragment
      {Reg(), "${a\nb}", {}},                   // nor one across lines
      {Reg(), "${${a}}", {"${${a}"}},           // lazy: up to the first "}"
      {Reg(), "${\xff\xfe}", {"${\xff\xfe}"}},  // bytes that are not UTF-8 are characters too
      {Reg(), "${变量}", {"${变量}"}},
      {RegTemplate(), "{{a}}}", {"{{a}}"}},
      {RegTemplate(), "{{}}}", {"{{}}}"}},  // the body is the shortest non-empty run: "}"
      {RegTemplate(), "{a}", {}},
      {RegScripts(), "{#1#}#} {#2#}", {"{#1#}", "{#2#}"}},
      {RegJS(), "<js>1</js></js>", {"<js>1</js>"}},
      {RegJS(), "<js></js>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindAll(c.pattern, c.text), c.matches) << c.text;

  EXPECT_EQ(TrimSymbol("${a}"), "a");
  EXPECT_EQ(TrimSymbol("${a"), "a");  // each delimiter is removed on its own
  EXPECT_EQ(TrimSymbol("a}"), "a");
  EXPECT_EQ(TrimSymbol("{a}"), "{a");
  EXPECT_EQ(TrimTemplateSymbol("{{a}}"), "a");
  EXPECT_EQ(TrimScriptSymbol("{#a#}"), "a");
  EXPECT_EQ(TrimJsSymbol("<js>a</js>"), "a");
  EXPECT_EQ(TrimJsSymbol("<js>"), "");
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "aab"), "aaba");  // the replacement is not searched again
  EXPECT_EQ(ReplaceAll("xyz", "q", "r"), "xyz");
}

class TemplateTest : public ::testing::Test {
 protected:
  // The evaluation's result as JSON text, or "error: <text>".
  std::string parse(std::string_view text) {
    auto r = TemplateParse(ctx_, text, variables_);
    if (!r) return "error: " + r.error().text();
    return json::Marshal(*r).value();
  }

  Context ctx_;  // no platform, no script engine
  json::Value variables_ = json::Parse(R"({
    "#project": "p1", "a": 5, "b": true, "s": "str", "f": 1.5, "n": null,
    "big": 9007199254740993, "o": {"k": [1, "@#$"]}, "t": "${a}", "u": "{{b}}"
  })")
                               .value();
};

TEST_F(TemplateTest, VariableFragments) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"${a}", "5"},  // a whole-string fragment keeps its kind
      {"{{a}}", "5"},
      {"${big}", "9007199254740993"},
      {"${b}", "true"},
      {"${s}", R"("str")"},
      {"${n}", "null"},
      {"${o}", R"({"k":[1,"@#$"]})"},
      {"x${a}", R"("x5")"},
      {"${a}${a}", R"("55")"},  // one fragment, but not the whole string
      {"[${o}]", R"("[{\"k\":[1,\"@#$\"]}]")"},
      {"x${n}y", R"("xy")"},
      {"${f}%", R"("1.5%")"},
      {"${a} ${s} {{b}}", R"("5 str true")"},
      {"${a} and {{a}}", R"("${a} and 5")"},  // the later notation wins the path
      {"${a}}", R"("5}")"},
      {"${}", R"("${}")"},
      {"${a\n}", R"("${a\n}")"},
      {"${t}", R"("${a}")"},  // a variable's value is not evaluated again
      // Distinct fragments are replaced in order of appearance, each in the text the
      // previous ones left: t's text brings a "${a}" that the next replacement meets.
      {"${t}-${a}", R"("5-5")"},
      {"${missing}", "error: 变量值[missing]不存在或格式不正确"},
      {"${a} ${missing} ${s}", "error: 变量值[missing]不存在或格式不正确"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

TEST_F(TemplateTest, ScriptFragmentsWithoutVariablesAreNotRun) {
  // No script engine is configured: any script run would fail.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"{#1 + 2#}", R"("1 + 2")"},
      {"<js>1 + 2</js>", R"("1 + 2")"},
      {"x{#1 + 2#}", R"("x1 + 2")"},
      {"{#1#}{#2#}", R"("12")"},
      {"{#x#} <js>x</js>", R"("{#x#} x")"},  // the JS notation wins the body
      {"{#a\nb#}", R"("{#a\nb#}")"},
      // A script's text takes part in the variable replacement, and can complete a
      // variable fragment that then makes up the whole working text.
      {"<js>{{a</js>}}", "5"},
      {"{#${missing} + 1#}", "error: 变量值[missing]不存在或格式不正确"},
      {"{#{{missing}}#} ${a}", "error: 变量值[missing]不存在或格式不正确"},
      {"{#${a} + 1#}", "error: 脚本执行错误,script engine not configured"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

TEST_F(TemplateTest, ExtraVariablesGoToThePlatformOncePerDistinctFragment) {
  auto platform = testing::LocalPlatform::Start({"p1"});
  ASSERT_TRUE(platform) << platform.error().text();
  ctx_.api = &(*platform)->client();
  variables_ =
      json::Parse(R"({"#project": "p1", "#$n": {"id": "A7", "_tableName": "node"}})").value();
  (*platform)->Respond("/core/node/_id/A7", 200, R"({"name": "pump", "speed": 3})");
  EXPECT_EQ(parse("{{#$n.name}}: ${#$n.speed} ${#$n.speed}"), R"("pump: 3 3")");
  EXPECT_EQ((*platform)->Seen().size(), 2u);
  EXPECT_EQ(parse("${#$n.speed}"), "3");
  (*platform)->Respond("/core/node/_id/A7", 504, "gateway timeout");
  EXPECT_EQ(parse("x ${#$n.speed}"), "error: 项目[p1]变量[#$n.speed]查询资产错误,gateway timeout");
}

TEST_F(TemplateTest, ManyFragmentsAndLargeValues) {
  json::Object vars;
  std::string text;
  std::string want;
  for (size_t i = 0; i < kMaxFragments; ++i) {
    vars.Set(fmt::format("v{}", i), static_cast<int64_t>(i));
    text += fmt::format("${{v{}}},", i);
    want += fmt::format("{},", i);
  }
  std::string large(1 << 20, 'x');
  vars.Set("large", large);
  variables_ = json::Value(std::move(vars));
  auto r = TemplateParse(ctx_, text, variables_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsString(), want);

  r = TemplateParse(ctx_, "<${large}>${large}", variables_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsString(), "<" + large + ">" + large);
}

// Every distinct fragment is replaced in the whole text, so the work grows with text x
// fragments; one more than the bound fails the string before anything is looked up.
TEST_F(TemplateTest, FragmentsPerStringAreBounded) {
  json::Object vars;
  std::string variables, scripts, script_body, repeated;
  for (int i = 0; i < 5000; ++i) repeated += "${v0}";
  for (size_t i = 0; i <= kMaxFragments; ++i) {
    vars.Set(fmt::format("v{}", i), static_cast<int64_t>(i));
    variables += fmt::format("${{v{}}}", i);
    scripts += fmt::format("{{#{}#}}", i);  // names no variable: never run
    script_body += "${v0}+";
  }
  variables_ = json::Value(std::move(vars));
  const std::string too_many = "error: the string holds more than 1000 distinct fragments";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {variables, too_many},
      {scripts, too_many},
      // In a script body every occurrence is looked up, so occurrences count.
      {"{#" + script_body + "1#}", "error: the script holds more than 1000 variable fragments"},
      // One fragment repeated is one distinct fragment.
      {repeated, "\"" + std::string(5000, '0') + "\""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in.substr(0, 40);

  // The job's failure names the string, as for any fragment that fails.
  auto walked = ConvertVariable(ctx_, variables_, json::Value(variables));
  ASSERT_FALSE(walked);
  EXPECT_EQ(
      walked.error().text(),
      "替换模版[" + variables + "]数据错误,the string holds more than 1000 distinct fragments");
}

// Each replacement runs on the text the previous ones left, so a value that holds another
// fragment is copied once per occurrence: "${a} ${b}" with a = "${b}" x 20,000 and b of
// 100 KB asks for 2 GB. The bound fails such a string at once, before anything is copied.
TEST_F(TemplateTest, EvaluatedTextsAreBounded) {
  std::string many_b;
  for (int i = 0; i < 20'000; ++i) many_b += "${b}";
  json::Object vars;
  vars.Set("b", std::string(100'000, 'x'));
  vars.Set("a", many_b);
  vars.Set("few", many_b.substr(0, 4 * 160));  // 160 copies of b: 16,000,000 bytes
  variables_ = json::Value(std::move(vars));
  const std::string too_long = "error: the evaluated text would be longer than 16 MiB";
  EXPECT_EQ(parse("${a} ${b}"), too_long);
  EXPECT_EQ(parse("-${a}-"), "\"-" + many_b + "-\"");  // the value alone is short

  auto r = TemplateParse(ctx_, "${few}|${b}", variables_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->AsString().size(), 160u * 100'000u + 1u + 100'000u);

  auto replaced = ReplaceAllWithin("aXbX", "X", "123", 10);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "a123b123");
  EXPECT_FALSE(ReplaceAllWithin("aXbX", "X", "123", 7));
  EXPECT_FALSE(ReplaceAllWithin("long text", "q", "", 4));
}

}  // namespace
}  // namespace marrick::flow
