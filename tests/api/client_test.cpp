// The client core: the verbs' project, token and header rules, statuses and decoding, the
// body rules, the time limit and concurrent use.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "redis/redis_server.h"

namespace marrick::api {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ApiTest {
 protected:
  // The URL comes from client_, yet TimeLimit also hands it to other clients. That works because
  // they are configured with the same host.
  URL Url(std::string path) {
    auto url = client_->MakeURL(Service::kCore, std::move(path));
    EXPECT_TRUE(url);
    return url.value_or(URL{});
  }
};

// An absent project header and an empty one are different cases. Absent selects "default" and is
// written into the map, while empty text is a project of its own, whose token is stored under the
// empty field name.
TEST_F(ClientTest, ProjectRule) {
  StoreToken("p1", TokenJson("Bearer", "t-p1"));
  StoreToken("", TokenJson("Bearer", "t-empty"));
  struct Case {
    std::string name;
    Headers headers;
    std::string authorization;  // as the server receives it
    Headers after;              // the project entries of the map afterwards
  };
  const Case cases[] = {
      {"absent", {}, "Bearer t-default", {{"x-request-project", "default"}}},
      {"given", {{"x-request-project", "p1"}}, "Bearer t-p1", {{"x-request-project", "p1"}}},
      {"empty text", {{"x-request-project", ""}}, "Bearer t-empty", {{"x-request-project", ""}}},
      {"other spelling",
       {{"X-Request-Project", "p1"}},
       "Bearer t-p1",
       {{"X-Request-Project", "p1"}}},
  };
  for (const auto& c : cases) {
    // The call writes into the map it is given, so each row works on a copy.
    Headers headers = c.headers;
    ASSERT_TRUE(client_->Get(Url("core/x"), headers, nullptr)) << c.name;
    auto request = server_.Last();
    EXPECT_EQ(request.Header("Authorization"), c.authorization) << c.name;
    // The test server drops headers whose value is empty; the token shows the project.
    const std::string& project = c.after.begin()->second;
    EXPECT_EQ(request.HeaderCount("x-request-project"), project.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(request.Header("x-request-project"), project) << c.name;
    for (const auto& [name, value] : c.after) EXPECT_EQ(headers[name], value) << c.name;
  }
}

TEST_F(ClientTest, HeaderRule) {
  StoreToken("typeless", TokenJson("", "tok"));
  Headers headers{{"x-request-project", "typeless"},
                  {"content-type", "application/vnd.x+json"},
                  {"Authorization", "Basic caller"},
                  {"X-Custom", "kept"}};
  ASSERT_TRUE(client_->Post(Url("core/x"), headers, json::Object{{"a", 1}}, nullptr));

  // The map holds what was sent: the caller's Content-Type under its own spelling, the
  // default Request-Type, and Authorization replaced (a blank first, as the type is empty).
  EXPECT_EQ(headers, (Headers{{"x-request-project", "typeless"},
                              {"content-type", "application/vnd.x+json"},
                              {"Authorization", " tok"},
                              {"Request-Type", "service"},
                              {"X-Custom", "kept"}}));
  auto request = server_.Last();
  EXPECT_EQ(request.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(request.Header("Content-Type"), "application/vnd.x+json");
  // Accept follows the Content-Type in use rather than a fixed default, so the caller's own type
  // appears in both.
  EXPECT_EQ(request.Header("Accept"), "application/vnd.x+json");
  EXPECT_EQ(request.Header("Request-Type"), "service");
  EXPECT_EQ(request.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(request.Header("Authorization"), "tok");  // leading blank dropped on the wire
  EXPECT_EQ(request.Header("X-Custom"), "kept");
  EXPECT_TRUE(request.HasHeader("User-Agent"));
  EXPECT_FALSE(request.HasHeader("Expect"));
  EXPECT_FALSE(request.HasHeader("Cookie"));

  // An empty map shows what the client fills in by itself: four entries, with Accept sent but not
  // stored in the map.
  Headers defaults;
  ASSERT_TRUE(client_->Delete(Url("core/x"), defaults, nullptr));
  EXPECT_EQ(defaults, (Headers{{"x-request-project", "default"},
                               {"Content-Type", "application/json"},
                               {"Authorization", "Bearer t-default"},
                               {"Request-Type", "service"}}));
  EXPECT_EQ(server_.Last().Header("Accept"), "application/json");
}

TEST_F(ClientTest, HeaderValuesCannotSmuggleHeaders) {
  // The rows are a CR LF and a bare LF in a value, then a blank in a name and an empty name. The
  // loop variable is a copy because list elements are const and Get needs a map it can change.
  for (Headers headers : {Headers{{"X-A", "v\r\nX-Evil: 1"}}, Headers{{"X-A", "v\nx"}},
                          Headers{{"Bad Name", "v"}}, Headers{{"", "v"}}}) {
    auto s = client_->Get(Url("core/x"), headers, nullptr);
    ASSERT_FALSE(s);
    // The error may describe the bad header but must not repeat its line break, which would split
    // the message wherever it is logged.
    EXPECT_EQ(s.error().text().find("v\r\n"), std::string::npos);
  }
  // The server is new for this test, so zero means that none of the four calls got as far as
  // sending.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClientTest, StatusesAndDecoding) {
  // A recognisable starting value, so that a result left alone can be told from one overwritten
  // with null or an empty object.
  const json::Value before = json::Object{{"before", true}};
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    // Presence and text are separate here: the 500 row holds an empty string, which is still an
    // error, only one without text.
    std::optional<std::string> error;   // nullopt: success; "*": any error
    std::optional<json::Value> result;  // nullopt: left as it was
  };
  // Of these statuses, 200, 201 and 204 succeed. The 205 row fails with its body as the text and
  // yet fills the result, whereas the JSON body of a 404 is not decoded. Error texts are trimmed,
  // the 302 is reported instead of followed, and an empty body is an error for a JSON 200 but not
  // for a 204.
  const Case cases[] = {
      {200, "application/json", R"({"Name":"x"})", std::nullopt, json::Object{{"Name", "x"}}},
      {201, "text/json; charset=utf-8", "[1]", std::nullopt, json::Array{1}},
      {204, "application/json", "", std::nullopt, std::nullopt},
      {205, "application/json", R"({"a":1})", R"({"a":1})", json::Object{{"a", 1}}},
      {404, "text/plain", "  \n not found \n", "not found", std::nullopt},
      {404, "application/json", R"( {"e":1} )", R"({"e":1})", std::nullopt},
      {500, "", "", "", std::nullopt},
      {302, "text/html", "moved", "moved", std::nullopt},
      {200, "application/json", "not json", "*", std::nullopt},
      {200, "application/json", "", "*", std::nullopt},
      {200, "text/plain", "hello", std::nullopt, std::nullopt},
      {200, "application/xml", "<a/>", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.status) + " " + c.content_type + " " + c.body;
    server_.Respond("GET", "/core/status", {c.status, c.content_type, c.body});
    Headers headers;
    json::Value result = before;
    auto s = client_->Get(Url("core/status"), headers, &result);
    // Tests whether an error is expected at all, not whether its text is empty.
    if (!c.error) {
      EXPECT_TRUE(s) << name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << name;
      if (*c.error != "*") {
        EXPECT_EQ(s.error().text(), *c.error) << name;
      }
    }
    // Checked after failures too, because a failed call may still have to fill the result, as for
    // 205, or must leave it alone, as for broken JSON.
    EXPECT_EQ(result, c.result.value_or(before)) << name;
  }
}

TEST_F(ClientTest, RespFormsReturnTheResponseUntouched) {
  server_.Respond("GET", "/core/r",
                  {404, "text/plain", " gone \n", {}, {{"Set-Cookie", "s=1"}, {"X-Extra", "e"}}});
  Headers headers;
  json::Value result;
  RespResult reply = client_->GetResp(Url("core/r"), headers, &result);
  // Unlike Get, which turns a 404 into an error with trimmed text, the Resp form reports the
  // status as data and keeps the blanks and the line break of the body.
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.response.status, 404);
  EXPECT_EQ(reply.response.body, " gone \n");
  EXPECT_EQ(reply.response.Header("content-type"), "text/plain");
  EXPECT_EQ(reply.response.Header("X-Extra"), "e");
  EXPECT_EQ(reply.response.Header("Set-Cookie"), "s=1");

  // The cookie is not sent back, on the same connection or another.
  ASSERT_TRUE(client_->Get(Url("core/next"), headers, nullptr));
  EXPECT_FALSE(server_.Last().HasHeader("Cookie"));

  // A decoding failure comes beside the whole response.
  server_.Respond("POST", "/core/r", {201, "application/json", "{bad"});
  reply = client_->PostResp(Url("core/r"), headers, json::Object{}, &result);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.response.status, 201);
  EXPECT_EQ(reply.response.body, "{bad");
  // The result was null from the start, and neither the plain-text 404 nor the broken JSON may
  // change that.
  EXPECT_TRUE(result.IsNull());
}

TEST_F(ClientTest, BodiesAsSent) {
  struct Case {
    std::string name;
    Body body;
    std::string sent;
  };
  // JSON bodies have <, > and & escaped, while text goes out as it is, without quotes. The object
  // row is therefore 28 bytes long, not the 13 it would be unescaped.
  const Case cases[] = {
      {"object", json::Object{{"k", "<a&b>"}}, R"({"k":"\u003ca\u0026b\u003e"})"},
      {"list", json::Array{1, "x"}, R"([1,"x"])"},
      {"text", "raw <text>", "raw <text>"},
      {"absent", Body(), ""},
  };
  for (const auto& c : cases) {
    Headers headers;
    ASSERT_TRUE(client_->Put(Url("core/b"), headers, c.body, nullptr)) << c.name;
    auto request = server_.Last();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, c.sent) << c.name;
    // The length counts the encoded bytes. The absent body must still announce a length of 0
    // rather than omit the header.
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(c.sent.size())) << c.name;
  }
  // Forgets the PUT requests above, so that the count of zero below speaks for the Patch alone.
  server_.ClearRequests();
  Headers headers;
  // A bare number is neither an object, a list nor text, and is refused before anything is sent.
  auto s = client_->Patch(Url("core/b"), headers, json::Value(7), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unsupported 'Body' type/value");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClientTest, TokenErrorsSendNothing) {
  StoreToken("broken", "not json");
  struct Case {
    std::string project;
    std::string error_prefix;
  };
  // "nobody" has no field in the token hash, so the Redis nil error comes through; "broken" has
  // one that does not parse. Only prefixes are compared, since the parser's own message follows
  // the second.
  for (const Case& c : {Case{"nobody", "redis: nil"}, Case{"broken", "token解析错误: "}}) {
    Headers headers{{"x-request-project", c.project}};
    auto s = client_->Get(Url("core/x"), headers, nullptr);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.error_prefix)) << s.error().text();
    // A failed look-up must not leave a half-made Authorization entry in the caller's map.
    EXPECT_FALSE(headers.contains("Authorization"));
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ClientTest, TimeLimit) {
  server_.Respond("GET", "/core/slow", {200, "application/json", "{}", 60s});
  // Timeout is in seconds, so the call has to give up long before the 60 s the server waits.
  auto limited = MakeClient({.Host = server_.host(), .Timeout = 1});
  Headers headers;
  auto s = limited->Get(Url("core/slow"), headers, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kDeadlineExceeded)) << s.error().text();
  EXPECT_EQ(s.error().text().find("t-default"), std::string::npos);

  // A negative Timeout is kept and means no limit at all.
  server_.Respond("GET", "/core/late", {200, "application/json", R"({"ok":1})", 1200ms});
  auto unlimited = MakeClient({.Host = server_.host(), .Timeout = -1});
  EXPECT_EQ(unlimited->config().Timeout, -1);
  json::Value result;
  ASSERT_TRUE(unlimited->Get(Url("core/late"), headers, &result));
  EXPECT_EQ(result, (json::Object{{"ok", 1}}));
}

TEST_F(ClientTest, ConfigurationDefaults) {
  // An empty Schema and a zero Timeout both count as unset, unlike the negative Timeout in
  // TimeLimit.
  auto client = MakeClient({.Schema = "", .Host = server_.host(), .Timeout = 0});
  EXPECT_EQ(client->config().Schema, "http");
  EXPECT_EQ(client->config().Timeout, 60);
  Headers headers;
  EXPECT_TRUE(client->FindUserById(headers, "u1", nullptr));
  EXPECT_EQ(server_.Last().path, "/core/user/u1");
}

TEST_F(ClientTest, UnreachableServer) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port);
  // The token is still found, because this client shares the fixture's Redis; only the connection
  // to the API fails. That is why the checks below can ask that the error names the path but not
  // the token.
  auto client = MakeClient({.Host = "127.0.0.1:" + std::to_string(*port)});
  Headers headers;
  auto s = client->FindModelById(headers, "m1", nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kUnavailable)) << s.error().text();
  EXPECT_NE(s.error().text().find("/core/model/m1"), std::string::npos);
  EXPECT_EQ(s.error().text().find("t-default"), std::string::npos);
}

// Many threads on one client, each for its own project: every request carries its own
// project's token, and none is lost.
TEST_F(ClientTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kCalls = 25;
  for (int t = 0; t < kThreads; ++t) {
    // Project and token share a number, p7 with t7, which lets the checks at the end derive one
    // from the other.
    StoreToken("p" + std::to_string(t), TokenJson("Bearer", "t" + std::to_string(t)));
  }
  server_.RespondByDefault({200, "application/json", R"({"ok":true})"});
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each call has its own map: the client writes Authorization into it, so threads sharing
        // one would race.
        Headers headers{{"x-request-project", "p" + std::to_string(t)}};
        json::Value result;
        auto s =
            client_->FindNodeById(headers, std::to_string(t) + "-" + std::to_string(i), &result);
        if (!s || result != json::Value(json::Object{{"ok", true}}) ||
            headers["Authorization"] != "Bearer t" + std::to_string(t)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto requests = server_.Requests();
  // 12 threads with 25 calls each make 300 requests. All threads have been joined by now, so the
  // list is complete.
  ASSERT_EQ(requests.size(), size_t{kThreads * kCalls});
  for (const auto& request : requests) {
    const std::string project = request.Header("x-request-project");
    EXPECT_EQ(request.Header("Authorization"), "Bearer t" + project.substr(1));
    // Removing the "p" from "p1" gives "1", and ids look like "1-24". The hyphen in the prefix
    // keeps project 1 from matching an id of project 11, such as "11-3".
    EXPECT_TRUE(request.path.starts_with("/core/node/_id/" + project.substr(1) + "-"));
  }
}

}  // namespace
}  // namespace marrick::api
