// DriverConfig, DataSourceProxy and FindProjectQuery: how each varies the verbs' rules.

#include <gtest/gtest.h>

#include <cmath>

#include "api_fixture.h"

namespace marrick::api {
namespace {

using namespace std::chrono_literals;

using ProxyTest = ApiTest;

// The body of a 200 comes back as plain text, never decoded; any other status tried here is an
// error, even 201 and 204.
TEST_F(ProxyTest, DriverConfig) {
  // The server is matched on the escaped path: the driver id "d 1" must be sent as "d%201".
  server_.Respond("GET", "/driver/driver/d%201/s1/config",
                  {200, "application/json", "not json, sent back as is"});
  // The lower-case spelling is deliberate: the default Content-Type must replace this entry, not
  // stand beside it, while an unrelated header stays.
  Headers headers{{"content-type", "text/plain"}, {"X-Other", "kept"}};
  auto body = client_->DriverConfig(headers, "d 1", "s1");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "not json, sent back as is");

  // The default headers replace the caller's; the project and token are the verbs'.
  EXPECT_EQ(headers, (Headers{{"Authorization", "Bearer t-default"},
                              {"Content-Type", "application/json"},
                              {"Request-Type", "service"},
                              {"X-Other", "kept"},
                              {"x-request-project", "default"}}));
  auto request = server_.Last();
  EXPECT_EQ(request.method, "GET");
  // Header names ignore case in HTTP, so two spellings in the map would show up here as 2.
  EXPECT_EQ(request.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("X-Other"), "kept");
  EXPECT_EQ(request.Header("x-request-project"), "default");

  struct Case {
    CannedResponse response;
    std::string error;
  };
  // The error text joins the status and the trimmed body, so "  no such driver \n" loses its outer
  // white space. With 204 nothing follows the last colon.
  const Case failures[] = {
      {{404, "text/plain", "  no such driver \n"}, "请求状态:404,响应:no such driver"},
      {{201, "application/json", R"({"id":1})"}, R"(请求状态:201,响应:{"id":1})"},
      {{204, "", ""}, "请求状态:204,响应:"},
  };
  for (const auto& c : failures) {
    server_.Respond("GET", "/driver/driver/d1/s1/config", c.response);
    Headers h;
    auto failed = client_->DriverConfig(h, "d1", "s1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
  }

  // A project without a token fails at the lookup, and the error keeps its kind so callers can
  // tell it from a refused request.
  Headers nobody{{"x-request-project", "nobody"}};
  auto no_token = client_->DriverConfig(nobody, "d1", "s1");
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(no_token.error().Is(ErrorKind::kRedisNil));
}

TEST_F(ProxyTest, DataSourceProxy) {
  struct Case {
    CannedResponse response;
    std::optional<std::string> error;  // nullopt: the response comes back
  };
  // Statuses below 400 come back as responses, including the 302, which is not followed. The "%s"
  // must survive untouched, so a body must not be treated as a format string. An empty 503 is
  // still a failure, with an empty text.
  const Case cases[] = {
      {{200, "application/json", R"({"rows":[]})"}, std::nullopt},
      {{201, "text/plain", "made"}, std::nullopt},
      {{204, "", ""}, std::nullopt},
      {{302, "text/plain", "elsewhere"}, std::nullopt},
      {{400, "text/plain", " \n bad 100%s input \n"}, "bad 100%s input"},
      {{503, "", ""}, ""},
  };
  for (const auto& c : cases) {
    server_.Respond("POST", "/ds/p/op1", c.response);
    Headers headers{{"Content-Type", "application/x-custom"}};
    auto response = client_->DataSourceProxy(headers, "op1", json::Object{{"q", "<x>"}});
    auto request = server_.Last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"q":"\u003cx\u003e"})");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-custom");  // the caller's kept
    EXPECT_EQ(request.Header("Request-Type"), "service");
    EXPECT_EQ(request.Header("Authorization"), "Bearer t-default");
    // The default project is also written back into the caller's headers, not only sent.
    EXPECT_EQ(headers["x-request-project"], "default");
    if (!c.error) {
      ASSERT_TRUE(response) << c.response.status << ": " << response.error().text();
      EXPECT_EQ(response->status, c.response.status);
      EXPECT_EQ(response->body, c.response.body);  // never decoded
    } else {
      ASSERT_FALSE(response) << c.response.status;
      EXPECT_EQ(response.error().text(), *c.error);
    }
  }
}

TEST_F(ProxyTest, DataSourceProxyIsBoundedByTheClientTimeout) {
  // The answer is held back for 60 s, so the call can end early only through the client's Timeout.
  server_.Respond("POST", "/ds/p/slow", {200, "application/json", "{}", 60s});
  auto client = MakeClient({.Host = server_.host(), .Timeout = 1});
  Headers headers;
  auto response = client->DataSourceProxy(headers, "slow", json::Object{});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(ErrorKind::kDeadlineExceeded)) << response.error().text();
}

// A missing base token is not an error here: the call reports 200 and success but leaves the
// result and headers alone, so callers cannot tell it from a real answer by the code.
TEST_F(ProxyTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
  Headers headers;
  // A value no server would send, so that any write to the result, even of null, is noticed.
  json::Value result = "untouched";
  StatusReply reply = client_->FindProjectQuery(headers, 0s, json::Object{}, &result);
  EXPECT_EQ(reply.code, 200);
  EXPECT_TRUE(reply.status);
  EXPECT_EQ(result, json::Value("untouched"));
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProxyTest, FindProjectQuery) {
  StoreToken(std::string(kBaseToken), TokenJson("Bearer", "base"));
  server_.Respond("GET", "/spm/project", {200, "application/json", R"([{"id":"p1"}])"});
  Headers headers{{"X-Trace", "1"}};
  json::Value result;
  StatusReply reply =
      client_->FindProjectQuery(headers, 5s, json::Object{{"filter", json::Object{}}}, &result);
  EXPECT_EQ(reply.code, 200);
  EXPECT_TRUE(reply.status);
  EXPECT_EQ(result, json::Value(json::Array{json::Object{{"id", "p1"}}}));
  // Only Authorization is added: no project, no default headers.
  EXPECT_EQ(headers, (Headers{{"Authorization", "Bearer base"}, {"X-Trace", "1"}}));
  auto request = server_.Last();
  // The percent-encoded form of {"filter":{}}.
  EXPECT_EQ(request.raw_query, "query=%7B%22filter%22%3A%7B%7D%7D");
  EXPECT_FALSE(request.HasHeader("x-request-project"));
  EXPECT_FALSE(request.HasHeader("Request-Type"));
  EXPECT_FALSE(request.HasHeader("Content-Type"));
  EXPECT_EQ(request.Header("Authorization"), "Bearer base");

  struct Case {
    CannedResponse response;
    int code;
    std::string error;  // "*": any
  };
  // Only 200 succeeds; a 201 keeps its code and hands over its body as the error. Broken JSON in a
  // 200 gives 500, where FindFlowTaskById gives 400.
  const Case failures[] = {
      {{403, "text/plain", "  denied\n"}, 403, "denied"},
      {{201, "application/json", "{}"}, 201, "{}"},
      {{200, "application/json", "[broken"}, 500, "*"},
  };
  for (const auto& c : failures) {
    server_.Respond("GET", "/spm/project", c.response);
    Headers h;
    // The result is null, yet the broken body must still be reported, so decoding may not be
    // skipped when nobody wants the value.
    StatusReply failed = client_->FindProjectQuery(h, 5s, json::Object{}, nullptr);
    EXPECT_EQ(failed.code, c.code);
    ASSERT_FALSE(failed.status);
    if (c.error != "*") {
      EXPECT_EQ(failed.status.error().text(), c.error);
    }
  }
}

TEST_F(ProxyTest, FindProjectQueryFailuresBeforeAndDuringTheExchange) {
  Headers headers;
  // No base token is stored yet, and that alone would give 200. Getting 400 shows that the query
  // is written before the token is looked up.
  StatusReply unwritable =
      client_->FindProjectQuery(headers, 0s, json::Object{{"x", std::nan("")}}, nullptr);
  EXPECT_EQ(unwritable.code, 400);
  EXPECT_FALSE(unwritable.status);

  // A token that is present but unreadable is an error, unlike a missing one. Only the prefix of
  // the text is fixed; the rest depends on the parser.
  StoreToken(std::string(kBaseToken), "{not json");
  StatusReply unreadable = client_->FindProjectQuery(headers, 0s, json::Object{}, nullptr);
  EXPECT_EQ(unreadable.code, 400);
  ASSERT_FALSE(unreadable.status);
  EXPECT_TRUE(unreadable.status.error().text().starts_with("token解析错误: "));
  // Covers both failures above, neither of which may reach the server.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The given time limit, exactly; the client's own Timeout plays no part.
  StoreToken(std::string(kBaseToken), TokenJson("Bearer", "base"));
  server_.Respond("GET", "/spm/project", {200, "application/json", "[]", 60s});
  StatusReply late = client_->FindProjectQuery(headers, 300ms, json::Object{}, nullptr);
  // 500 marks a failure during the exchange, against 400 for those before it.
  EXPECT_EQ(late.code, 500);
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace marrick::api
