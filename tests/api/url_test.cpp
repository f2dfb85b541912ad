/*
 * Checks the text rules for request paths, queries, bodies and media types: tables of inputs and
 * expected texts go straight to the functions first, then awkward ids and queries go through the
 * client to a test server. The later tests take client_ and server_ from the ApiTest fixture and
 * compare what the server recorded, so they cover the joining of path and query as well as the
 * escaping.
 */
#include "api/url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/body.h"
#include "api/media_type.h"
#include "api/trim_space.h"
#include "api_fixture.h"

namespace marrick::api {
namespace {

// Takes an unsigned char so that c >> 4 stays within 0 to 15; a negative char would index before
// the table. 0xE9 gives "%E9".
std::string Hex(unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 0xF]};
}

TEST(EscapeTest, EveryByteOfPathAndQuery) {
  const std::string unreserved =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~";
  // Kept literally in a path but escaped in a query. "/" is among them, so PathEscape leaves "a/b"
  // as two segments.
  const std::string path_marks = "$&+,/:;=@";
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    // The count-and-character constructor keeps byte 0 as a one-byte string.
    const std::string byte(1, static_cast<char>(c));
    const bool plain = unreserved.find(static_cast<char>(c)) != std::string::npos;
    const bool path_kept = plain || path_marks.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(PathEscape(byte), path_kept ? byte : Hex(c)) << "byte " << i;
    // Only a space becomes "+"; a real "+" turns into %2B, so the two stay distinct.
    EXPECT_EQ(QueryEscape(byte), plain ? byte : c == ' ' ? "+" : Hex(c)) << "byte " << i;
  }
}

TEST(EscapeTest, UrlText) {
  struct Case {
    URL url;
    std::string text;
  };
  // A missing leading "/" is added but never doubled, and "?" appears only with a non-empty query.
  // "é" is two UTF-8 bytes, each escaped by itself.
  const Case cases[] = {
      {{"http", "h:1", "core/model", ""}, "http://h:1/core/model"},
      {{"http", "h:1", "/ds/p/op", ""}, "http://h:1/ds/p/op"},
      {{"https", "h", "a b/é", "x=1"}, "https://h/a%20b/%C3%A9?x=1"},
      {{"http", "h", "", ""}, "http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.text);
}

TEST(EscapeTest, ParamsInNameOrder) {
  EXPECT_EQ(EncodeParams({{"query", R"({"id":"x"})"}, {"archive", "true"}}),
            "archive=true&query=%7B%22id%22%3A%22x%22%7D");
  EXPECT_EQ(EncodeParams({}), "");
}

// What counts is the part of a segment before its first ";": "..;jsessionid=1" reduces to ".." and
// is refused, while ";.." reduces to an empty name and passes.
TEST(EscapeTest, DotSegmentsAreRefused) {
  for (std::string_view path :
       {"core/user/..", "core/user/.", "core/user/../admin", "ext/ext/a/./b", "/ds/p/..", "..",
        // Servers that drop a segment's ";" parameters read these as dot segments.
        "core/user/..;/..;/x", "core/user/..;", "core/user/.;a=b/x", "..;jsessionid=1"}) {
    auto s = CheckPathSegments(path);
    ASSERT_FALSE(s) << path;
    EXPECT_NE(s.error().text().find("segments are refused"), std::string::npos);
  }
  for (std::string_view path :
       {"core/user/...", "core/user/.a", "core/user/a..", "core/user/", "core//user", "/ds/p/x",
        "core/user/...;x", "core/user/;..", "core/user/a;..", "core/user/;"}) {
    EXPECT_TRUE(CheckPathSegments(path)) << path;
  }
}

TEST(TrimSpaceTest, GoWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // Multi-byte spaces have to match as whole sequences: U+200A and U+200B differ only in their
  // last byte, 8A against 8B.
  const Case cases[] = {
      {"  \n not found \r\n\t", "not found"},
      {"", ""},
      {" \v\f ", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\x8Ax y\xC2\x85", "x y"},  // U+200A, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},           // é kept
      {"50% off", "50% off"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(MediaTypeTest, JsonTypes) {
  for (std::string_view type :
       {"application/json", "Application/JSON; charset=utf-8", "text/json",
        "application/vnd.api+json", "application/json-patch", " application/json ;q=1"}) {
    EXPECT_TRUE(IsJsonMediaType(type)) << type;
  }
  // Near misses: "json" running on into another letter, a "+json" suffix with nothing before it,
  // and a top-level type other than application or text.
  for (std::string_view type : {"text/plain", "", "application/xml", "application/jsonx",
                                "image/json", "application/+json", "json"}) {
    EXPECT_FALSE(IsJsonMediaType(type)) << type;
  }
}

struct Record {
  std::string Name;
  static constexpr auto kJsonFields = std::make_tuple(json::Field{"name", &Record::Name});
};

TEST(BodyTest, Encoding) {
  auto text = [](const Body& b) { return b.Encode(); };
  // No body and a JSON null both succeed with nullopt, which is neither an error nor an empty
  // text.
  EXPECT_EQ(text(Body()).value(), std::nullopt);
  EXPECT_EQ(text(json::Value()).value(), std::nullopt);
  EXPECT_EQ(text(json::Object{{"k", "<a&b>"}}).value(), R"({"k":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(text(json::Array{1, "x"}).value(), R"([1,"x"])");
  EXPECT_EQ(text(Record{"a<b"}).value(), R"({"name":"a\u003cb"})");
  EXPECT_EQ(text("raw <text> & more").value(), "raw <text> & more");
  EXPECT_EQ(text(json::Value("as is")).value(), "as is");
  EXPECT_EQ(text(std::string("\x00\xFF", 2)).value(), std::string("\x00\xFF", 2));
  for (const json::Value& v : {json::Value(5), json::Value(true), json::Value(1.5)}) {
    auto encoded = text(v);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().text(), "unsupported 'Body' type/value");
  }
  // JSON has no NaN, so one bad member fails the whole object.
  EXPECT_FALSE(text(json::Object{{"nan", std::nan("")}}));
}

// Awkward ids and queries through the whole client: what reaches the server is the path
// and query that the URL rule made, byte for byte.
using UrlOnTheWireTest = ApiTest;

TEST_F(UrlOnTheWireTest, AwkwardIds) {
  struct Case {
    std::string id;
    std::string path;  // as the server receives it
  };
  // Ids are taken as plain text, never as already escaped: the "%" of "%2F" becomes %25, giving
  // %252F. The explicit length 4 keeps the NUL inside its id.
  const Case cases[] = {
      {"a b", "/core/user/a%20b"},
      {"é中", "/core/user/%C3%A9%E4%B8%AD"},
      {"50%", "/core/user/50%25"},
      {"%2F", "/core/user/%252F"},
      {"a/b", "/core/user/a/b"},  // a "/" adds a segment
      {"a?b=c&d", "/core/user/a%3Fb=c&d"},
      {"a#frag", "/core/user/a%23frag"},
      {"x\r\nHost: evil", "/core/user/x%0D%0AHost:%20evil"},
      {std::string("n\0ul", 4), "/core/user/n%00ul"},
      {"$&+,:;=@~", "/core/user/$&+,:;=@~"},
      {"...", "/core/user/..."},
      {"\\..\\", "/core/user/%5C..%5C"},
  };
  for (const auto& c : cases) {
    // Makes the count below cover this case's request alone.
    server_.ClearRequests();
    Headers headers;
    json::Value result;
    ASSERT_TRUE(client_->FindUserById(headers, c.id, &result)) << c.path;
    ASSERT_EQ(server_.RequestCount(), 1u);
    auto request = server_.Last();
    EXPECT_EQ(request.path, c.path);
    EXPECT_FALSE(request.has_query) << c.path;
  }
}

TEST_F(UrlOnTheWireTest, DotSegmentIdsAreRefusedBeforeSending) {
  for (std::string id : {"..", ".", "../admin", "a/../../core/user", "x/.", "..;/..;/x"}) {
    Headers headers;
    auto s = client_->DelUserById(headers, id, nullptr);
    ASSERT_FALSE(s) << id;
    EXPECT_NE(s.error().text().find("segments are refused"), std::string::npos);
    // Here the dots are in the earlier of two arguments, so the refused segment is not the last
    // one.
    auto ext = client_->FindExtById(headers, "..", "x", nullptr);
    EXPECT_FALSE(ext);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(UrlOnTheWireTest, AwkwardQueries) {
  struct Case {
    json::Value query;
    std::string raw_query;
  };
  const Case cases[] = {
      {json::Object{{"id", "x"}}, "query=%7B%22id%22%3A%22x%22%7D"},
      {json::Object{{"filter", json::Object{{"name", "a b"}}}},
       "query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%22%7D%7D"},
      {json::Object{{"n", "é&=?#%+"}}, "query=%7B%22n%22%3A%22%C3%A9%5Cu0026%3D%3F%23%25%2B%22%7D"},
      {json::Object{{"t", "<b>"}}, "query=%7B%22t%22%3A%22%5Cu003cb%5Cu003e%22%7D"},
      {json::Value(), "query=null"},
  };
  for (const auto& c : cases) {
    Headers headers;
    ASSERT_TRUE(client_->FindModelQuery(headers, c.query, nullptr));
    auto request = server_.Last();
    EXPECT_EQ(request.path, "/core/model");
    EXPECT_EQ(request.raw_query, c.raw_query);
  }
}

}  // namespace
}  // namespace marrick::api
