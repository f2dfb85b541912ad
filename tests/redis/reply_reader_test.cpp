// The reply reader: replies decoded from a server's bytes as they arrive, and the bound on
// the elements an array may announce.
#include "redis/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrick::redis {
namespace {

TEST(ReplyReaderTest, DecodesRepliesFedInPieces) {
  using namespace std::string_literals;
  const std::string bytes = "+OK\r\n-ERR no\r\n:-7\r\n$3\r\na\0b\r\n$-1\r\n*2\r\n*1\r\n:1\r\n$0\r\n\r\n"s;
  ReplyReader reader;
  std::vector<Reply> replies;
  for (char c : bytes) {
    ASSERT_TRUE(reader.Feed(std::string_view(&c, 1)));
    auto next = reader.Next();
    ASSERT_TRUE(next) << next.error().text();
    if (next->has_value()) replies.push_back(**next);
  }
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].type, Reply::Type::kStatus);
  EXPECT_EQ(replies[1].type, Reply::Type::kError);
  EXPECT_EQ(replies[1].text, "ERR no");
  EXPECT_EQ(replies[2].integer, -7);
  EXPECT_EQ(replies[3].text, std::string("a\0b", 3));
  EXPECT_TRUE(replies[4].IsNil());
  ASSERT_EQ(replies[5].elements.size(), 2u);
  EXPECT_EQ(replies[5].elements[0].elements[0].integer, 1);
  EXPECT_EQ(replies[5].elements[1].text, "");
}

// hiredis allocates room for the announced count at once: 2^31 elements would be 16 GB.
TEST(ReplyReaderTest, ArrayAnnouncingTooManyElementsIsAProtocolError) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"*" + std::to_string(kMaxReplyElements) + "\r\n", true},  // waits for its elements
      {"*" + std::to_string(kMaxReplyElements + 1) + "\r\n", false},
      {"*2147483647\r\n", false},
      {"*x\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyReader reader;
    ASSERT_TRUE(reader.Feed(c.bytes));
    auto next = reader.Next();
    EXPECT_EQ(next.has_value(), c.ok);
    if (c.ok) {
      EXPECT_FALSE(next->has_value());
    }
  }
  ReplyReader reader;
  ASSERT_TRUE(reader.Feed("*2147483647\r\n"));
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(),
            "redis: reply array of 2147483647 elements refused: more than 1048576");
}

}  // namespace
}  // namespace marrick::redis
