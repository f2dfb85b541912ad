/*
 * Checks the way from a list of paths to a filled Config, stage by stage and then as a whole.
 * PlanSearch turns paths into a name, a type and directories, FindConfigFile looks for that plan
 * on disk, ParseConfig makes a JSON tree of the text, and ApplyEnvOverrides changes that tree in
 * place. The LoadConfig tests run the whole chain and add the decoding into typed fields. Files
 * live in a TempDir that goes away with its object, and variables come from a lookup over a map,
 * so the process environment is left alone.
 */
#include "shell/config_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace marrick::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be an array of its own.
    char pattern[] = "/tmp/marrick-config-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, std::string_view text) const {
    // A name may hold directories, as in conf/app.json; they are made first because opening a
    // stream does not create them. Directories that already exist are no error.
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name) << text;
  }

 private:
  std::string path_;
};

EnvLookup Env(std::map<std::string, std::string> vars) {
  // The closure owns the map. A name that is not in it gives no value, which callers can tell from
  // a variable set to an empty text.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Name and type are settled separately. In the last case the name z is the last path's, but z and
// "b/." have no extension, so the type stays yaml from a/y.yaml. The directory /work/a is named by
// three paths and listed once. An empty stem becomes config, a type no path gives becomes env, and
// a bare file name adds no directory.
TEST(PlanSearch, NameTypeAndDirectoriesFromPaths) {
  struct Case {
    std::vector<std::string> paths;
    std::string name, type;
    std::vector<std::string> dirs;
  } cases[] = {
      {{"config.yaml"}, "config", "yaml", {}},
      {{"./config.yaml"}, "config", "yaml", {"/work"}},
      {{"./conf/app.yaml"}, "app", "yaml", {"/work/conf"}},
      {{"./conf/.yaml"}, "config", "yaml", {"/work/conf"}},
      {{"./conf/app."}, "app", "env", {"/work/conf"}},
      {{"./conf/app"}, "app", "env", {"/work/conf"}},
      {{"conf/"}, "config", "env", {"/work/conf"}},
      {{"/etc/x/../y//app.prod.toml"}, "app.prod", "toml", {"/etc/y"}},
      {{"../../../up.json"}, "up", "json", {"/"}},
      {{"/app.json"}, "app", "json", {"/"}},
      {{"./a/x.json", "a/y.yaml", "b/.", "/work/a/z"}, "z", "yaml", {"/work/a", "/work/b"}},
  };
  for (const Case& c : cases) {
    // The plan is worked out from the texts with /work as the base; going up past the root stays
    // at the root, so ../../../up.json is looked for in /.
    const SearchPlan plan = PlanSearch(c.paths, "/work");
    EXPECT_EQ(plan.name, c.name) << c.paths[0];
    EXPECT_EQ(plan.type, c.type) << c.paths[0];
    EXPECT_EQ(plan.dirs, c.dirs) << c.paths[0];
  }
}

TEST(FindConfigFile, FirstExtensionInListOrderThenBareName) {
  struct Case {
    std::vector<std::string> files;  // "dir/" makes a directory
    std::string path;
    std::string found;
  } cases[] = {
      {{"conf/app.json", "conf/app.yaml"}, "conf/app.yaml", "conf/app.json"},
      {{"conf/config.yaml", "conf/config.toml"}, "conf/.yaml", "conf/config.toml"},
      {{"conf/app", "conf/app.ini", "conf/app.env"}, "conf/app", "conf/app.env"},
      {{"conf/app", "conf/app.ini"}, "conf/app.toml", "conf/app.ini"},
      {{"conf/app", "conf/other.json"}, "conf/app.json", "conf/app"},
      {{"conf/app.json/", "conf/app.yml"}, "conf/app.json", "conf/app.yml"},
  };
  for (const Case& c : cases) {
    // Each case gets a new directory; a file left from an earlier case could come first in the
    // extension order and be found instead.
    TempDir dir;
    for (const std::string& file : c.files) {
      if (file.ends_with('/')) {
        fs::create_directories(dir.path() + "/" + file);
      } else {
        dir.Write(file, "x");
      }
    }
    const std::string paths[] = {c.path};
    auto found = FindConfigFile(PlanSearch(paths, dir.path()));
    ASSERT_TRUE(found.has_value()) << c.path << ": " << found.error().text();
    EXPECT_EQ(*found, dir.path() + "/" + c.found) << c.path;
  }
}

// The order of directories outranks the order of extensions: b/app.env is found although
// c/app.json has the earlier extension. Directory a does not exist and is simply passed over.
TEST(FindConfigFile, SearchesDirectoriesInOrderAndNamesThemWhenNothingIsFound) {
  TempDir dir;
  dir.Write("b/app.env", "x");
  dir.Write("c/app.json", "x");
  const std::string paths[] = {"a/app.yaml", "b/app.yaml", "c/app.yaml"};
  auto found = FindConfigFile(PlanSearch(paths, dir.path()));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.path() + "/b/app.env");

  // This relies on the machine having no such files under /a and /b.
  const std::string missing[] = {"/a/app.yaml", "/b/app.yaml"};
  auto none = FindConfigFile(PlanSearch(missing, "/"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), R"(Config File "app" Not Found in "[/a /b]")");

  // A bare name plans no directories, so nowhere is searched and the list in the message is empty.
  const std::string bare[] = {"config.yaml"};
  EXPECT_EQ(FindConfigFile(PlanSearch(bare, "/")).error().text(),
            R"(Config File "config" Not Found in "[]")");
}

// The expected Level is the text "5", and the YAML cases write a plain 5: YAML scalars stay texts
// in the tree and become numbers only when decoded.
TEST(ParseConfig, FormatsGiveTheSameTree) {
  const auto expected = json::Parse(
      R"({"RunMode":"debug","Log":{"Level":"5","Output":"file"},"Redis":{"Addrs":["a:1","b:2"]}})");
  ASSERT_TRUE(expected.has_value());
  struct Case {
    std::string_view type;
    std::string_view text;
  } cases[] = {
      {"json",
       R"({"RunMode":"debug","Log":{"Level":"5","Output":"file"},"Redis":{"Addrs":["a:1","b:2"]}})"},
      {"yaml", "RunMode: debug\nLog:\n  Level: 5\n  Output: file\nRedis:\n  Addrs: [a:1, b:2]\n"},
      {"yml",
       "RunMode: debug\nLog: {Level: 5, Output: 'file'}\nRedis:\n  Addrs:\n  - a:1\n  - b:2\n"},
      {"toml",
       "RunMode = \"debug\"\n[Log]\nLevel = \"5\"\nOutput = \"file\"\n"
       "[Redis]\nAddrs = [\"a:1\", \"b:2\"]\n"},
      {"env",
       "# comment\n\nRunMode=debug\r\nexport LOG.LEVEL = 5\nLog.Output=\"file\"\n"
       "REDIS.ADDRS=a:1\nredis.addrs='a:1,b:2'\n"},
  };
  for (const Case& c : cases) {
    auto tree = ParseConfig(c.text, c.type);
    ASSERT_TRUE(tree.has_value()) << c.type << ": " << tree.error().text();
    // Keys match without regard to case, so Log.Output joins the section opened by LOG.LEVEL.
    // REDIS.ADDRS is given twice and the later value wins. The text also covers a comment, a blank
    // line, a carriage return, export, spaces around the sign and both kinds of quotes.
    if (c.type == "env") {
      // Env values are texts (the list is split when decoded); a key keeps the spelling it
      // was first written with.
      EXPECT_EQ(json::Marshal(*tree).value(),
                R"({"LOG":{"LEVEL":"5","Output":"file"},"REDIS":{"ADDRS":"a:1,b:2"},)"
                R"("RunMode":"debug"})");
    } else if (c.type == "json" || c.type == "toml") {
      EXPECT_EQ(*tree, *expected) << c.type;
    } else {
      EXPECT_EQ(*tree, *expected) << c.type << ": " << json::Marshal(*tree).value();
    }
  }
}

TEST(ParseConfig, TypedAndNullValues) {
  // Unlike YAML, TOML keeps its numbers and booleans typed; a date becomes text.
  auto toml = ParseConfig("a = 5\nb = true\nc = 1.5\nd = 2024-05-01T08:00:00+08:00\n", "toml");
  ASSERT_TRUE(toml.has_value());
  EXPECT_EQ(json::Marshal(*toml).value(),
            R"({"a":5,"b":true,"c":1.5,"d":"2024-05-01T08:00:00+08:00"})");
  // A tilde, nothing at all and a plain null are all null, while the quoted forms are texts.
  auto yaml = ParseConfig("a: ~\nb:\nc: null\nd: 'null'\ne: \"\"\n", "yaml");
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(json::Marshal(*yaml).value(), R"({"a":null,"b":null,"c":null,"d":"null","e":""})");
  // An empty YAML text is an empty configuration, whereas empty JSON is among the errors below.
  auto empty = ParseConfig("", "yaml");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, json::Value(json::Object()));
}

// Only the start of each message is compared, which leaves the parsers free in their wording after
// it. LOG and LOG.LEVEL clash in either order, since a key cannot be both a value and a section,
// and the error names the second line, where the clash shows. Empty key parts, as in A..B, are
// refused too.
TEST(ParseConfig, Errors) {
  struct Case {
    std::string_view type;
    std::string_view text;
    std::string_view error_start;
  } cases[] = {
      {"hcl", "a = 1", R"(Unsupported Config Type "hcl")"},
      {"ini", "[a]\nb=1", R"(Unsupported Config Type "ini")"},
      {"xml", "<a/>", R"(Unsupported Config Type "xml")"},
      {"json", "{\"a\":", "While parsing config: "},
      {"json", "[1]", "While parsing config: the top level is not an object"},
      {"json", "", "While parsing config: "},
      {"yaml", "a: [1", "While parsing config: yaml-cpp: error at line"},
      {"yaml", "- a\n- b\n", "While parsing config: the top level is not a mapping"},
      {"yaml", "a: &x [*x]\n", "While parsing config: "},
      {"toml", "a = ", "While parsing config: line 1 column"},
      {"toml", "a = 1\na = 2\n", "While parsing config: line 2"},
      {"env", "JUSTAKEY\n", R"(While parsing config: line 1: "JUSTAKEY" is not KEY=VALUE)"},
      {"env", "LOG=1\nLOG.LEVEL=2\n", "While parsing config: line 2: "},
      {"env", "LOG.LEVEL=2\nLOG=1\n", "While parsing config: line 2: "},
      {"env", "A..B=1\n", "While parsing config: line 1: "},
      {"env", "=1\n", "While parsing config: line 1: "},
  };
  for (const Case& c : cases) {
    auto tree = ParseConfig(c.text, c.type);
    ASSERT_FALSE(tree.has_value()) << c.type << ": " << c.text;
    EXPECT_THAT(tree.error().text(), StartsWith(std::string(c.error_start))) << c.text;
  }
}

// Each line holds ten aliases of the line before, so sizes grow tenfold: a0 has 10 values, a1 has
// 100 and a8 would have 1,000,000,000. The refusal has to come before such a tree is built.
TEST(ParseConfig, AliasBombIsRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    // In the format, {0} is the previous level and {1} the one being defined.
    text += fmt::format(
        "a{1}: &a{1} [*a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, *a{0}, "
        "*a{0}, *a{0}]\n",
        i - 1, i);
  }
  auto tree = ParseConfig(text, "yaml");
  ASSERT_FALSE(tree.has_value());
  EXPECT_THAT(tree.error().text(), HasSubstr("more than"));
}

// Every use of an anchor copies it: a large anchor used often is refused by its bytes even
// when the number of values stays small.
TEST(ParseConfig, AliasesOfALargeAnchorAreRefused) {
  std::string text = "big: &big " + std::string(1 << 20, 'x') + "\nuses: [";
  // Forty aliases of 1 MiB each make 40 MiB of text, past the limit of 32 MiB, from only some
  // forty values.
  for (int i = 0; i < 40; ++i) text += i == 0 ? "*big" : ", *big";
  text += "]\n";
  auto tree = ParseConfig(text, "yaml");
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().text(),
            "While parsing config: more than 32 MiB of text once aliases are expanded");
}

// Each dot of an env-file key nests a section; a million of them would overflow the stack
// of whatever walks the tree next.
TEST(ParseConfig, EnvKeysNestAtMost64Levels) {
  // Levels are the parts between dots: ok has 1 + 63 = 64 and is the deepest key accepted, one
  // more part gives 65 and is refused, and deep has 1,000,001.
  std::string deep = "A";
  for (int i = 0; i < 1'000'000; ++i) deep += ".A";
  std::string ok = "A";
  for (int i = 0; i < 63; ++i) ok += ".A";
  // A failure prints the key's length, as the longest key is about two million characters.
  for (const auto& [key, accepted] : {std::pair{ok, true}, {ok + ".A", false}, {deep, false}}) {
    auto tree = ParseConfig("X=1\n" + key + "=1\n", "env");
    EXPECT_EQ(tree.has_value(), accepted) << key.size();
    // The error is read only if there is one; a tree that parsed against expectation has already
    // failed the line above.
    if (!accepted && !tree) {
      EXPECT_EQ(tree.error().text(),
                "While parsing config: line 2: key nests deeper than 64 levels");
    }
  }
}

// A key's variable is its dotted path in capitals, so level inside Log answers to LOG.LEVEL and
// not to Log.level. HookLevels is null but present, hence set. LOG.OUTPUT and REDIS.PASSWORD name
// keys the tree lacks and add nothing, and the empty FLOWTYPENAME leaves "a" in place.
TEST(ApplyEnvOverrides, OnlyKeysPresentAndOnlyNonEmptyValues) {
  auto tree = json::Parse(
      R"({"RunMode":"debug","flowTypeName":"a","Log":{"level":2,"HookLevels":null},"Redis":{}})");
  ASSERT_TRUE(tree.has_value());
  ApplyEnvOverrides(*tree, Env({{"RUNMODE", "release"},
                                {"FLOWTYPENAME", ""},
                                {"LOG.LEVEL", "5"},
                                {"LOG.HOOKLEVELS", "info,warn"},
                                {"LOG.OUTPUT", "stdout"},
                                {"REDIS.PASSWORD", "p"},
                                {"Log.level", "6"}}));
  // The number 2 has become the text "5": overrides are put in as texts. Marshal sorts the keys,
  // capitals before small letters, so the order differs from the input.
  EXPECT_EQ(json::Marshal(*tree).value(),
            R"({"Log":{"HookLevels":"info,warn","level":"5"},"Redis":{},"RunMode":"release",)"
            R"("flowTypeName":"a"})");
}

class LoadConfigTest : public ::testing::Test {
 protected:
  // Without an argument the lookup knows no variables, so a variable set on the machine cannot
  // change a result.
  Result<Config> Load(const std::string& path, const EnvLookup& env = Env({})) {
    const std::string paths[] = {path};
    return LoadConfig(paths, dir_.path(), env);
  }
  TempDir dir_;
};

TEST_F(LoadConfigTest, YamlInAJsonFileIsReadAsThePathSays) {
  dir_.Write("conf/app.json",
             "runmode: debug\n"
             "PRINTCONFIG: 'true'\n"
             "FlowTypeName: 12\n"
             "MaxDelayInHour: '-3'\n"
             "Unknown: [1, 2]\n"
             "log: {level: '5', rotationSize: 1048576, RotationCount: 3, HookLevels: info}\n"
             "Zeebe: {GatewayAddress: 'gw:26500', UsePlaintextConnection: 1, TenantIds: [t1]}\n"
             "Redis: {Addrs: 'a:1,b:2', Password: secret, PoolSize: 10}\n"
             "API: {Timeout: 30}\n"
             "MaxWaitingJobs: 7\n");
  // The directory holds only app.json, so the search for app.yaml finds that file, but its text is
  // still parsed as yaml, the type from the path. As JSON it would not parse.
  auto config = Load("./conf/app.yaml",
                     Env({{"LOG.LEVEL", "6"}, {"API.HOST", "h"}, {"ZEEBE.TENANTIDS", "t2,t3"}}));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->RunMode, "debug");
  EXPECT_TRUE(config->IsDebugMode());
  EXPECT_TRUE(config->PrintConfig);
  // Decoding converts between types: the 12 becomes text here, the texts 'true' and '-3' a boolean
  // and a number, and the 1 of UsePlaintextConnection true. Field names match in any case.
  EXPECT_EQ(config->FlowTypeName, "12");
  EXPECT_EQ(config->MaxDelayInHour, -3);
  EXPECT_EQ(config->Log.Level, 6);
  EXPECT_EQ(config->Log.RotationSize, 1048576);
  EXPECT_EQ(config->Log.RotationCount, 3u);
  // A text decodes into a list by splitting at commas, so one word gives one entry and 'a:1,b:2'
  // gives two.
  EXPECT_EQ(config->Log.HookLevels, std::vector<std::string>{"info"});
  EXPECT_EQ(config->Zeebe.GatewayAddress, "gw:26500");
  EXPECT_TRUE(config->Zeebe.UsePlaintextConnection);
  // The override replaces the file's list [t1] as a whole and does not add to it.
  EXPECT_EQ(config->Zeebe.TenantIds, (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(config->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(config->Redis.Password, "secret");
  EXPECT_EQ(config->Redis.PoolSize, 10);
  EXPECT_EQ(config->API.Timeout, 30);
  EXPECT_EQ(config->API.Host, "") << "absent keys cannot be set from the environment";
  EXPECT_EQ(config->MaxWaitingJobs, 7);
  // A key that is absent leaves the optional field without a value, which is different from 0.
  EXPECT_FALSE(config->Log.MaxAge);
}

TEST_F(LoadConfigTest, RunModeOverride) {
  dir_.Write("app.toml", "RunMode = \"debug\"\n");
  // No variable and an empty one are separate cases with the same outcome: the file's value
  // stands.
  struct Case {
    std::optional<std::string> runmode;
    std::string expected;
  } cases[] = {{std::nullopt, "debug"}, {"release", "release"}, {"", "debug"}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.runmode) vars["RUNMODE"] = *c.runmode;
    auto config = Load("./app.toml", Env(vars));
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->RunMode, c.expected);
    EXPECT_EQ(config->IsDebugMode(), c.expected == "debug");
  }
}

TEST_F(LoadConfigTest, EnvFileByNameWithoutDot) {
  // The path has no extension, so the type is env and the bare name is the file that is found. The
  // settings come from its lines, not from variables.
  dir_.Write("conf/service", "RUNMODE=release\nLOG.LEVEL=4\nREDIS.ADDRS=a:1\n");
  auto config = Load(dir_.path() + "/conf/service");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->RunMode, "release");
  EXPECT_EQ(config->Log.Level, 4);
  EXPECT_EQ(config->Redis.Addrs, std::vector<std::string>{"a:1"});
}

TEST_F(LoadConfigTest, FatalMessages) {
  dir_.Write("bad.json", "{\"RunMode\": ");
  dir_.Write("typed.json", R"({"Log": {"Level": "abc"}})");
  dir_.Write("section.json", R"({"Log": 5})");
  dir_.Write("big.json", R"({"MaxDelayInHour": 99999999999})");
  dir_.Write("app.hcl", "a = 1");
  struct Case {
    std::string path;
    std::string message_start;
  } cases[] = {
      {"./missing.json",
       "Fatal error config file:  Config File \"missing\" Not Found in \"[" + dir_.path() + "]\""},
      {"./bad.json", "Fatal error config file:  While parsing config: "},
      {"./app.hcl", "Fatal error config file:  Unsupported Config Type \"hcl\""},
      {"./typed.json",
       "unable to decode into struct:  cannot parse 'Log.Level' as int32: parsing \"abc\": "
       "invalid syntax"},
      {"./section.json",
       "unable to decode into struct:  json: cannot unmarshal number into "
       "field Log of type object"},
      {"./big.json", "unable to decode into struct:  json: cannot unmarshal number 99999999999"},
  };
  for (const Case& c : cases) {
    auto config = Load(c.path);
    ASSERT_FALSE(config.has_value()) << c.path;
    EXPECT_THAT(config.error().text(), StartsWith(c.message_start)) << c.path;
  }
}

}  // namespace
}  // namespace marrick::shell
