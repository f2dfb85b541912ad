/*
 * Checks how records are read from and written to JSON by way of the kJsonFields tuple that each
 * record declares. Unmarshal and FromValue fill a record, the second from an already parsed Value
 * and with optional lenient conversions; Marshal and ToValue go the other way, and CopyByJson
 * joins both directions. The tests fix which member reaches which field, what an absent, null or
 * empty member does, and the exact error texts, which name the field by its JSON path.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace marrick::json {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto kJsonFields = std::make_tuple(Field{"name", &Inner::Name});
};

// Covers the kinds of field the tests need: plain values, containers, an optional, a nested record
// and a free-form Value.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::optional<std::vector<int>> Maybe;
  std::map<std::string, int> Weights;
  Inner Child;
  Value Any;
  uint32_t Small = 0;
  // The tuple, not the struct, drives the mapping: a member missing here would be neither read nor
  // written, and the entries' order is the order of writing.
  static constexpr auto kJsonFields = std::make_tuple(
      Field{"name", &Sample::Name}, Field{"count", &Sample::Count}, Field{"ratio", &Sample::Ratio},
      Field{"on", &Sample::On}, Field{"tags", &Sample::Tags}, Field{"maybe", &Sample::Maybe},
      Field{"weights", &Sample::Weights}, Field{"child", &Sample::Child}, Field{"any", &Sample::Any},
      Field{"small", &Sample::Small});
};

// The third Field argument leaves the member out of the output when the field is empty.
struct Sparse {
  std::optional<int64_t> Limit;
  Value Filter;
  std::map<std::string, int> Sort;
  static constexpr auto kJsonFields =
      std::make_tuple(Field{"limit", &Sparse::Limit, true}, Field{"filter", &Sparse::Filter, true},
                      Field{"sort", &Sparse::Sort, true});
};

TEST(RecordTest, ReadsMembersRegardlessOfCaseAndSkipsUnknownOnes) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"NAME":"n","Count":3,"ratio":1.5,"on":true,"tags":["a","b"],
      "weights":{"x":1},"child":{"Name":"c"},"any":{"k":[1]},"unknown":5,"small":7})",
                        s));
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Ratio, 1.5);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  // The text has no "maybe", so the optional stays without a value.
  EXPECT_FALSE(s.Maybe);
  EXPECT_EQ(s.Weights.at("x"), 1);
  EXPECT_EQ(s.Child.Name, "c");
  EXPECT_EQ(s.Any, Parse(R"({"k":[1]})").value());
  EXPECT_EQ(s.Small, 7u);
}

TEST(RecordTest, ExactNameWinsOverOneThatDiffersInCase) {
  Inner i;
  ASSERT_TRUE(Unmarshal(R"({"NAME":"upper","name":"exact"})", i));
  EXPECT_EQ(i.Name, "exact");
}

// A number of the right kind that does not fit is quoted in the error, as 1.5 for an int64 or -1
// for a uint32; for a wrong kind only the kind is named. A nested field is given with its path,
// child.name.
TEST(RecordTest, WrongKindsAreErrors) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {R"({"count":"3"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint32"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"child":{"name":[]}})", "json: cannot unmarshal array into field child.name of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so nothing read by an earlier one is left in it.
    Sample s;
    auto status = Unmarshal(c.in, s);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().text(), c.error) << c.in;
  }
}

TEST(RecordTest, NullLeavesTheFieldAsItWas) {
  Sample s;
  s.Name = "kept";
  ASSERT_TRUE(Unmarshal(R"({"name":null,"count":1e3})", s));
  EXPECT_EQ(s.Name, "kept");
  // 1e3 is accepted for an integer because its value is whole, unlike the 1.5 refused above.
  EXPECT_EQ(s.Count, 1000);
}

TEST(RecordTest, WritesFieldsInDeclarationOrder) {
  Sample s;
  s.Name = "<n>";
  s.Tags = {"t"};
  s.Weights = {{"b", 2}, {"a", 1}};
  // Fields keep the tuple's order, but "weights" comes out as a, b because std::map sorts its
  // keys. Without the omit flag, an optional without a value and an unset Value are written as
  // null.
  EXPECT_EQ(Marshal(s).value(),
            R"({"name":"\u003cn\u003e","count":0,"ratio":0,"on":false,"tags":["t"],"maybe":null,)"
            R"("weights":{"a":1,"b":2},"child":{"name":""},"any":null,"small":0})");
}

TEST(RecordTest, OmitsEmptyMembersWhenAsked) {
  Sparse empty;
  EXPECT_EQ(Marshal(empty).value(), "{}");
  // Empty means having no value, not being zero: Limit holds 0 and is written, while the map
  // without entries is left out.
  Sparse some{.Limit = 0, .Filter = Object{{"uid", "x"}}, .Sort = {}};
  EXPECT_EQ(Marshal(some).value(), R"({"limit":0,"filter":{"uid":"x"}})");
}

// Lenient reading converts between kinds: "0x10" is read in base 16 and gives 16, the number 12
// becomes the text "12", "a,b" is split at the comma, and the single 3 becomes a list of one.
TEST(RecordTest, LenientReadConvertsKindsForConfiguration) {
  Sample s;
  Value v = Object{{"count", "0x10"}, {"on", "true"}, {"name", 12},  {"ratio", "2.5"},
                   {"tags", "a,b"},   {"small", "7"},  {"maybe", 3}};
  ASSERT_TRUE(FromValue(v, s, DecodeOptions{.lenient = true}));
  EXPECT_EQ(s.Count, 16);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Name, "12");
  EXPECT_EQ(s.Ratio, 2.5);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Small, 7u);
  EXPECT_EQ(s.Maybe, (std::vector<int>{3}));

  Sample bad;
  // Lenient reading still refuses a text that is no number, with a message of its own that quotes
  // the text.
  auto status = FromValue(Value(Object{{"count", "abc"}}), bad, DecodeOptions{.lenient = true});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), R"(cannot parse 'count' as int64: parsing "abc": invalid syntax)");
}

TEST(CopyByJsonTest, ChecksAbsentValuesFirst) {
  Inner dst;
  Value src = Object{{"name", "x"}};
  // Typed variables rather than a bare nullptr, so that the call knows which types it copies
  // between.
  Inner* no_dst = nullptr;
  const Value* no_src = nullptr;
  // With both pointers null the destination is the one reported, so it is checked first.
  EXPECT_EQ(CopyByJson(no_dst, no_src).error().text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(no_dst, &src).error().text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, no_src).error().text(), "src cannot be nil");
  Value null;
  // A Value holding JSON null counts as an absent source, even though the pointer is valid.
  EXPECT_EQ(CopyByJson(&dst, &null).error().text(), "src cannot be nil");
}

TEST(CopyByJsonTest, CopiesThroughJsonText) {
  Inner dst;
  // "NAME" reaches the field "name" because the copy follows the same case rule as Unmarshal.
  Value src = Object{{"NAME", "x"}};
  ASSERT_TRUE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst.Name, "x");

  Sample record;
  record.Count = 2;
  Value map;
  ASSERT_TRUE(CopyByJson(&map, &record));
  // The count comes back from the text "2", and numbers compare by value, so it equals 2.0
  // whichever form it was stored in.
  EXPECT_EQ(*map.Find("count"), Value(2.0));

  // The error's beginning tells which half failed: this source can be written but does not fit the
  // record, while the NaN below cannot even be written.
  Value bad = Object{{"name", 1}};
  EXPECT_EQ(CopyByJson(&dst, &bad).error().text(),
            "unable to unmarshal into dst: json: cannot unmarshal number into field name of type "
            "string");
  Value nan = Object{{"name", std::nan("")}};
  EXPECT_EQ(CopyByJson(&dst, &nan).error().text(),
            "unable to marshal src: json: unsupported value: NaN");
}

}  // namespace
}  // namespace marrick::json

namespace marrick::json {
namespace {

TEST(ToValueTest, GivesWhatTheJsonTextReadsBackAs) {
  Sparse some{.Limit = 3, .Filter = Object{{"uid", "x"}}, .Sort = {}};
  Value v = ToValue(some);
  // A Value sorts its members, so "filter" precedes "limit" here although Marshal(some) writes
  // them in the tuple's order. The empty "sort" is left out in both cases.
  EXPECT_EQ(Marshal(v).value(), R"({"filter":{"uid":"x"},"limit":3})");
  EXPECT_EQ(v, Parse(Marshal(some).value()).value());
}

}  // namespace
}  // namespace marrick::json
