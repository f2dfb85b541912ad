/*
 * Pins down how a dotted path picks a value out of a JSON document and what the result then
 * reports. Each test walks a table of paths over one parsed document and prints the path on
 * failure, so a broken row names itself. The first table covers which paths resolve and their raw
 * JSON, the second the kind, the plain text and the whole value.
 */
#include "flow/path_result.h"

#include <gtest/gtest.h>

namespace marrick::flow {
namespace {

using Kind = PathResult::Kind;

// Takes the value without checking for an error, so the text must be valid JSON.
json::Value parse(std::string_view text) {
  return json::Parse(text).value();
}

TEST(GetPath, MembersIndexesAndHashComponents) {
  // "a" holds both an array "b" and a member named "0", so a digit component is tried as an index
  // and as a name. The member with the empty name shows that the empty path still finds nothing.
  const json::Value doc = parse(R"({
    "a": {"b": [10, {"c": "x"}], "0": "zero"},
    "#project": "p1",
    "#$n": {"id": "A7"},
    "list": [[1, 2], "s"],
    "nul": null,
    "": "empty name"
  })");
  struct Case {
    std::string_view path;
    bool exists;
    // Compact JSON, so strings keep their quotes. A missing value gives an empty text, which sets
    // it apart from a null member's "null".
    std::string_view raw;
  } cases[] = {
      {"a.b.0", true, "10"},
      {"a.b.1.c", true, R"("x")"},
      {"a.0", true, R"("zero")"},  // on an object a digit component is a member name
      {"list.0.1", true, "2"},
      {"#project", true, R"("p1")"},
      {"#$n.id", true, R"("A7")"},
      {"nul", true, "null"},  // a null member exists
      {"a.b", true, R"([10,{"c":"x"}])"},
      {"a.b.2", false, ""},   // out of range
      {"a.b.-1", false, ""},  // not an index
      {"a.b.#", false, ""},   // "#" never selects from an array
      {"a.b.#0", false, ""},
      {"a.b.0.c", false, ""},  // into a number
      {"a.B", false, ""},      // letter case counts
      {"missing", false, ""},
      {"a.b.99999999999999999999", false, ""},
      {"", false, ""},
      {"a..b", false, ""},
  };
  for (const Case& c : cases) {
    PathResult r = GetPath(doc, c.path);
    EXPECT_EQ(r.Exists(), c.exists) << c.path;
    EXPECT_EQ(r.Raw(), c.raw) << c.path;
  }
}

TEST(PathResult, KindsTextsAndWholeValues) {
  // Some values are spelled differently from their expected text: 1.50 comes out as 1.5, 1e3 as
  // 1000, and the members of "o" in name order.
  const json::Value doc = parse(R"({"n": null, "f": false, "t": true, "i": 5, "neg": -3,
    "big": 9007199254740993, "u": 18446744073709551615, "frac": 1.50, "exp": 1e3,
    "huge": 1e21, "tiny": 1e-7, "s": "a\"b<", "o": {"b": 1, "a": [1, 2.5]}, "e": []})");
  struct Case {
    std::string_view path;
    // A missing member and a null one share kNull and an empty text; only Exists and Raw tell them
    // apart.
    Kind kind;
    std::string_view text;
  } cases[] = {
      {"missing", Kind::kNull, ""},
      {"n", Kind::kNull, ""},
      {"f", Kind::kFalse, "false"},
      {"t", Kind::kTrue, "true"},
      {"i", Kind::kNumber, "5"},
      {"neg", Kind::kNumber, "-3"},
      {"big", Kind::kNumber, "9007199254740993"},  // exact beyond 2^53
      {"u", Kind::kNumber, "18446744073709551615"},
      {"frac", Kind::kNumber, "1.5"},
      {"exp", Kind::kNumber, "1000"},
      {"huge", Kind::kNumber, "1000000000000000000000"},
      {"tiny", Kind::kNumber, "0.0000001"},
      {"s", Kind::kString, "a\"b<"},
      {"o", Kind::kJSON, R"({"a":[1,2.5],"b":1})"},
      {"e", Kind::kJSON, "[]"},
  };
  for (const Case& c : cases) {
    PathResult r = GetPath(doc, c.path);
    EXPECT_EQ(r.kind(), c.kind) << c.path;
    EXPECT_EQ(r.Text(), c.text) << c.path;
    // Find looks up one member name, which works here because every path in the table is a single
    // top-level name. For "missing" it returns null, and a default json::Value is expected.
    const json::Value* member = doc.Find(c.path);
    EXPECT_EQ(r.WholeValue(), member != nullptr ? *member : json::Value()) << c.path;
  }
  // 2^53 + 1 has no exact double: it would round to 9007199254740992, so this holds only if the
  // integer never passes through one.
  EXPECT_EQ(GetPath(doc, "big").WholeValue().AsInt(), 9007199254740993);
}

}  // namespace
}  // namespace marrick::flow
