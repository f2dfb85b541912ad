/*
 * Checks which modules a script can load with require and which ids are refused, and with what
 * message. For each fixture test a fresh directory tree is written to disk and an engine is
 * pointed at its modules directory; the tree is removed afterwards. The last test uses an engine
 * without such a directory, where only the built-in modules remain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "flow/script/script_engine.h"
#include "script_test_support.h"

namespace marrick::flow {
namespace {

using ::marrick::flow::testing::Eval;
namespace fs = std::filesystem;

// Creates the parent directories first, because opening a stream does not. The temporary stream
// closes at the end of its statement, so the text is on disk when the function returns.
void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A modules directory beside a file that must stay out of reach:
//   <tmp>/secret.js
//   <tmp>/modules/{lib.js, data.json, dir/index.js, sub/a.js, sub/b.js}
//   <tmp>/modules/link.js -> ../secret.js, <tmp>/modules/linkdir -> ..
class RequireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/marrick-require-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::path modules = root_ / "modules";
    WriteFile(root_ / "secret.js", "module.exports = 'secret';");
    WriteFile(
        modules / "lib.js",
        "exports.twice = function (x) { return 2 * x }; exports.loads = (exports.loads || 0) + 1;");
    WriteFile(modules / "data.json", R"({"k": [1, 2]})");
    WriteFile(modules / "dir" / "index.js", "module.exports = {name: __filename};");
    // Reaches the same library as '../lib' and as 'lib', and './b' relative to sub. The result is
    // twice(21) = 42; if the two ids gave different objects, 100 would be added and the text would
    // be 142.
    WriteFile(modules / "sub" / "a.js",
              "var lib = require('../lib'), b = require('./b');"
              "module.exports = lib.twice(b.value) + (require('lib') === lib ? 0 : 100);");
    WriteFile(modules / "sub" / "b.js", "exports.value = 21;");
    // A link's target is resolved from the directory that holds the link, so this one reaches the
    // existing secret.js. A refusal in the tests therefore comes from the link itself and not from
    // a missing file.
    fs::create_symlink("../secret.js", modules / "link.js");
    fs::create_directory_symlink("..", modules / "linkdir");
    engine_ = std::make_unique<ScriptEngine>(ScriptSettings{.modules_dir = modules.string()});
  }
  // remove_all deletes symbolic links without following them, so linkdir, which points back at its
  // own parent, causes no loop.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::unique_ptr<ScriptEngine> engine_;
};

TEST_F(RequireTest, LoadsBuiltInsAndModulesOfTheDirectory) {
  struct Case {
    const char* expression;
    const char* text;
  };
  // Arrays are compared in their joined text form, so [1, 2] reads "1,2". The last case shows that
  // __filename is given relative to the modules directory.
  const Case cases[] = {
      {R"(require("util").format("%s-%d", "n", c.n))", "n-3"},
      {R"(require("console") === console)", "true"},
      {"require('lib').twice(c.n)", "6"},
      {"require('./lib.js').twice(c.n)", "6"},
      {"[require('lib').loads, require('lib').loads]", "1,1"},  // loaded once per evaluation
      {"require('sub/a')", "42"},
      {"require('data').k", "1,2"},
      {"require('./dir').name", "dir/index.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto result = Eval(*engine_, c.expression, json::Object{{"n", 3}});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->text, c.text);
  }
}

TEST_F(RequireTest, NeverReadsOutsideTheModulesDirectory) {
  struct Case {
    const char* id;
    const char* error;
  };
  // "sub/../../secret" starts inside the directory and leaves it only at the second "..", so
  // looking at the first component would not be enough. "missing" stays inside and gets the
  // ordinary not-found message.
  const Case cases[] = {
      {"../secret", "Cannot load module '../secret': the path leaves the modules directory"},
      {"sub/../../secret",
       "Cannot load module 'sub/../../secret': the path leaves the modules directory"},
      {"/etc/passwd", "Cannot load module '/etc/passwd': absolute paths are not allowed"},
      {"link", "Cannot load module 'link': symbolic links are not followed"},
      {"linkdir/secret", "Cannot load module 'linkdir/secret': symbolic links are not followed"},
      {"missing", "Cannot find module 'missing'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = Eval(*engine_, std::string("require('") + c.id + "')");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), std::string("脚本函数执行错误,Error: ") + c.error);
  }
}

TEST(RequireWithoutDirectoryTest, ReadsNoFilesButServesTheBuiltIns) {
  // Default settings name no modules directory. util still loads because it does not come from
  // one, and "%j" formats its argument as JSON.
  ScriptEngine engine;
  auto file = Eval(engine, "require('lib')");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(),
            "脚本函数执行错误,Error: Cannot find module 'lib': no modules directory is configured");
  auto util = Eval(engine, "require('util').format('%j', [1])");
  ASSERT_TRUE(util.has_value()) << util.error().text();
  EXPECT_EQ(util->text, "[1]");
}

}  // namespace
}  // namespace marrick::flow
