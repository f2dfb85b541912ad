/*
 * Checks which text an error shows and when it carries a response. An error made from a response
 * exposes it through response(), with its code, status and message, while one made from plain text
 * has none.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

namespace marrick {
namespace {

TEST(ResponseErrorTest, ReadsAsUnderlyingErrorWhenPresentElseMessage) {
  ResponseError with_err{.Code = 1, .Message = "message", .ERR = Error("inner")};
  EXPECT_EQ(with_err.Text(), "inner");
  ResponseError without{.Code = 1, .Message = "message"};
  EXPECT_EQ(without.Text(), "message");
}

TEST(ResponseErrorTest, New400ResponseFormatsItsMessage) {
  Error err = New400Response("第{}行", 5);
  ASSERT_NE(err.response(), nullptr);
  EXPECT_EQ(err.response()->Message, "第5行");
  EXPECT_EQ(err.response()->Code, 400);
  EXPECT_EQ(err.response()->StatusCode, 400);
  EXPECT_EQ(err.text(), "第5行");
}

TEST(ResponseErrorTest, PredefinedErrorsAreSharedValues) {
  EXPECT_EQ(ErrNotFound().text(), "资源不存在");
  EXPECT_EQ(ErrNotFound().response()->Code, 404);
  EXPECT_EQ(ErrNotFound().response()->StatusCode, 404);
  EXPECT_EQ(ErrUserDisable().response()->StatusCode, 400);
  EXPECT_EQ(ErrTooManyRequests().response()->StatusCode, 429);
  // Identity, not text, tells a predefined error apart.
  Error copy = ErrNotFound();
  EXPECT_EQ(copy.response(), ErrNotFound().response());
  // Equal code, status and text still make a separate response, so the pointers differ.
  EXPECT_NE(NewResponse(404, 404, "资源不存在").response(), ErrNotFound().response());
}

TEST(ResponseErrorTest, NewKeepsTextUnformatted) {
  // The percent sign and d must come through untouched, which they would not if the text were used
  // as a format.
  EXPECT_EQ(New("100%d done").text(), "100%d done");
  EXPECT_EQ(New("").text(), "");
  EXPECT_EQ(New("x").response(), nullptr);
}

}  // namespace
}  // namespace marrick
