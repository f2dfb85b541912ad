/*
 * Fixes the exact behaviour of the JSON reader and writer through texts. Most tests send a text
 * through Parse and compare what Marshal, MarshalIndent or FormatValue writes back, or compare the
 * error text and the byte offset at which reading stopped. The nesting limit is tested on a thread
 * with a small stack, because handling a deep document costs stack space. Numbers get the closest
 * attention: integers of up to 64 bits stay exact, others become doubles, and the two forms
 * compare by value.
 */
#include "json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <thread>

namespace marrick::json {
namespace {

// Turns a failure of either step into text, so a failing table row shows its reason and the loop
// goes on.
std::string RoundTrip(std::string_view text) {
  auto value = Parse(text);
  if (!value) return "error: " + value.error().text();
  auto out = Marshal(*value);
  if (!out) return "error: " + out.error().text();
  return *out;
}

// The number rows mark where the notation changes: 1e20 is written in full and 1e21 with an
// exponent, 0.000001 in full and 0.0000001 as 1e-7. 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so it would come back changed if integers went through one.
TEST(JsonTest, RoundTripsToTheCanonicalText) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})"},  // members sorted
      {R"({"a":1,"a":2})", R"({"a":2})"},                     // last duplicate wins
      {R"("<&>")", R"("\u003c\u0026\u003e")"},                 // HTML escaped
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("tab\there\u0001")", R"("tab\there\u0001")"},
      {R"("\/é\ud83d\ude00")", "\"/é\xF0\x9F\x98\x80\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},  // a lone surrogate is replaced
      {"1.50", "1.5"},
      {"1e3", "1000"},
      {"1E+2", "100"},
      {"-0.0", "-0"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"123456789.125", "123456789.125"},
      {"9007199254740993", "9007199254740993"},  // integers keep their exact value
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},  // beyond 64 bits: a double
      {" [ true , false , null , [] , {} ] ", "[true,false,null,[],{}]"},
      {R"({"x":{"y":[1,{"z":"w"}]}})", R"({"x":{"y":[1,{"z":"w"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(JsonTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literals are split after the hex escapes because "b" is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(RoundTrip("\"a\xFF" "b\""), "\"a\xEF\xBF\xBD" "b\"");
  std::string out;
  WriteString("a\xC0" "b", out);
  EXPECT_EQ(out, R"("a\ufffdb")");
}

// The offset is usually that of the offending byte: in "{} x" the blank is skipped and the "x" at
// 3 is reported. For a number too large for a double it is where the number starts, 4 in "[0,
// 1e999]".
TEST(JsonTest, RejectsMalformedInputWithAnErrorAndItsPlace) {
  struct Case {
    std::string_view in, error;
    size_t offset;  // of the byte where reading stopped
  };
  const Case cases[] = {
      {"{} x", "there are bytes left after unmarshal", 3},
      {"", "unexpected end of JSON input", 0},
      {"{\"a\":", "unexpected end of JSON input", 5},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string", 1},
      {"01", "there are bytes left after unmarshal", 1},
      {"-", "unexpected end of JSON input", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"nul", "unexpected end of JSON input", 3},
      {"tru e", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"[0, 1e999]", "cannot unmarshal number 1e999 into a 64-bit float", 4},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a Parse that left the offset unset would fail.
    size_t offset = 99;
    auto v = Parse(c.in, &offset);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.error) << c.in;
    EXPECT_EQ(offset, c.offset) << c.in;
    // The offset argument may be left out without changing the error.
    EXPECT_EQ(Parse(c.in).error().text(), c.error) << c.in;
  }
}

TEST(JsonTest, DeepNestingIsAnErrorNotACrash) {
  for (size_t depth : {1001, 20000}) {
    // These texts are also unfinished, so getting the depth error shows that the limit is met
    // before the end of input.
    auto v = Parse(std::string(depth, '['));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "exceeded max depth");
  }
  // The deepest accepted document is read, copied, compared, written and freed on a thread
  // with a 2 MiB stack, the least a thread gets by default. AddressSanitizer's frames are
  // several times larger (2 MiB is not enough for 1000 levels there); its builds get the
  // 8 MiB that the service's threads have.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kStack = size_t{8} << 20;
#else
  constexpr size_t kStack = size_t{2} << 20;
#endif
  // std::thread cannot be given a stack size, hence the pthread calls.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  auto body = [](void*) -> void* {
    // 998 arrays, the object and its inner array make exactly 1000 levels. One more bracket pair
    // around them makes 1001, which must be refused.
    std::string ok = std::string(998, '[') + "{\"k\":[1]}" + std::string(998, ']');
    auto parsed = Parse(ok);
    EXPECT_TRUE(parsed);
    // ASSERT_TRUE cannot be used here: it returns without a value, and this function returns a
    // pointer.
    if (!parsed) return nullptr;
    Value copy = *parsed;
    EXPECT_TRUE(copy == *parsed);
    EXPECT_EQ(Marshal(copy).value(), ok);
    EXPECT_FALSE(Parse("[" + ok + "]"));
    return nullptr;
  };
  // Must stop the test on failure, since joining a thread that was not created is undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, body, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(JsonTest, NumbersJsonCannotExpressFailToWrite) {
  auto nan = Marshal(Value(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "json: unsupported value: NaN");
  // An element that cannot be written fails the whole array.
  Array a{Value(1), Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(Marshal(Value(a)).error().text(), "json: unsupported value: -Inf");
}

TEST(JsonTest, MarshalIndentPutsEveryMemberOnItsOwnLine) {
  auto v = Parse(R"({"b":[1,2],"a":{},"c":{"d":null}})").value();
  // Each level adds one blank, and an empty object stays on one line as {}.
  EXPECT_EQ(MarshalIndent(v, "", " ").value(),
            "{\n \"a\": {},\n \"b\": [\n  1,\n  2\n ],\n \"c\": {\n  \"d\": null\n }\n}");
}

TEST(JsonTest, NumbersCompareByValueWhateverTheirForm) {
  EXPECT_EQ(Parse("1").value(), Value(1.0));
  EXPECT_EQ(Parse("1").value().type(), Type::kInt);
  EXPECT_EQ(Parse("1.0").value().type(), Type::kDouble);
  // As doubles both would be 9007199254740992 and compare equal, so two integers must be compared
  // as integers.
  EXPECT_NE(Parse("9007199254740993").value(), Parse("9007199254740992").value());
}

// The layout differs from Marshal's: 1e6 is printed as 1e+06, with an exponent of at least two
// digits, while 123456.0 stays plain and only loses its fraction.
TEST(JsonTest, FormatValuePrintsLikeGoVerbV) {
  auto v = Parse(R"({"b":[1,"x",null],"a":{"k":true},"c":1e6,"d":0.5,"e":123456.0,"f":1e-5})")
               .value();
  EXPECT_EQ(FormatValue(v), "map[a:map[k:true] b:[1 x <nil>] c:1e+06 d:0.5 e:123456 f:1e-05]");
}

}  // namespace
}  // namespace marrick::json
