#include "explain/inputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace marrick::explain {
namespace {

TEST(ExplainInputs, JsonErrorsNameFileLineAndCharacterColumn) {
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"{\"delay_type\": \"date\",\n  \"date\": 2020-01-01}",
       "node.json:2:15: invalid character '-' after object key:value pair"},
      // Columns count characters: each Chinese character is one, not three bytes.
      {"{\"名字\": \"值\" x}", "node.json:1:12: invalid character 'x' after object key:value pair"},
      {"\n\n", "node.json:3:1: unexpected end of JSON input"},
      {"{\"a\": 1}\r\n{}", "node.json:2:1: there are bytes left after unmarshal"},
      // A byte that is not UTF-8 is one character too.
      {"[\"\xff\", x]", "node.json:1:7: invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseInput("node.json", c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
  EXPECT_TRUE(ParseInput("node.json", R"({"a": "名字"})"));
}

TEST(ExplainInputs, AFileLongerThanTheBoundIsRefused) {
  const std::string path = ::testing::TempDir() + "explain-input-bound.json";
  {
    std::ofstream file(path);
    file << std::string(kMaxInputBytes, ' ');
  }
  auto at_bound = ReadInput(path);
  ASSERT_TRUE(at_bound) << at_bound.error().text();
  EXPECT_EQ(at_bound->size(), kMaxInputBytes);
  {
    std::ofstream file(path, std::ios::app);
    file << ' ';
  }
  auto beyond = ReadInput(path);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), path + ": longer than 16 MiB");
  std::filesystem::remove(path);

  EXPECT_EQ(ReadInput("/nonexistent/vars.json").error().text(),
            "/nonexistent/vars.json: No such file or directory");
}

}  // namespace
}  // namespace marrick::explain
