// OAuth client credentials against a token endpoint on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "clock/manual_clock.h"
#include "gateway_server.h"
#include "map_env.h"
#include "zeebe/grpc_client.h"
#include "zeebe/job_worker.h"
#include "zeebe/new_zeebe.h"

namespace marrick::zeebe {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// A token endpoint that hands out "tok-1", "tok-2", ... valid for an hour, and refuses
// everything on /denied.
class TokenEndpoint {
 public:
  // Routes are registered and the port is bound before the constructor returns, so url() is usable
  // at once, although the listening thread may still be starting.
  TokenEndpoint() {
    http_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      // The request body was pushed just above, so size() already counts this request and the
      // first reply carries tok-1. The doubled braces are fmt escapes for literal JSON braces.
      res.set_content(
          fmt::format(R"({{"access_token":"tok-{}","expires_in":3600,"token_type":"Bearer"}})",
                      bodies_.size()),
          "application/json");
    });
    http_.Post("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content("denied", "text/plain");
    });
    // Holds every request until Release: a token endpoint that hangs.
    http_.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // The wait gives up mu_ while it blocks, so hung() can be read and further requests counted
      // while earlier ones are held. The predicate also lets a request through at once if it
      // arrives after Release.
      std::unique_lock lock(mu_);
      ++hung_;
      released_cv_.wait(lock, [&] { return released_; });
      res.status = 503;
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  // Release has to come first: a handler still waiting in /hang would keep the server from winding
  // down, and the join would then never return.
  ~TokenEndpoint() {
    Release();
    http_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The flag is never set back, so from here on /hang answers 503 straight away.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }
  int hung() {
    std::lock_guard lock(mu_);
    return hung_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_;         // guarded by mu_
  std::vector<std::string> content_types_;  // guarded by mu_
  int hung_ = 0;                            // guarded by mu_
  bool released_ = false;                   // guarded by mu_
  std::condition_variable released_cv_;
};

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway_.Start()); }

  // Returns the authorization value of each request the gateway recorded, whatever its method, in
  // the order Requests() gives them.
  std::vector<std::string> Authorizations() {
    std::vector<std::string> out;
    for (const auto& request : gateway_.Requests()) out.push_back(request.authorization);
    return out;
  }

  // Tests create their clients as locals of the test body, so those are destroyed before the
  // clock, gateway and endpoint they were given.
  TokenEndpoint endpoint_;
  marrick::testing::TestGateway gateway_;
  marrick::testing::ManualClock clock_;
};

TEST_F(OAuthTest, EveryCallCarriesACachedBearerToken) {
  // The id and secret hold a space, an ampersand and an equals sign to exercise form encoding: "my
  // id" must arrive as my%20id and "s&cret=" as s%26cret%3D.
  ClientSettings settings{
      .gateway_address = gateway_.address(),
      .use_plaintext = true,
      .oauth = OAuthSettings{.client_id = "my id",
                             .client_secret = "s&cret=",
                             .authorization_server_url = endpoint_.url("/oauth/token"),
                             .audience = "zeebe-api"}};
  auto client = NewGrpcClient(settings, clock_);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(endpoint_.bodies().empty());  // nothing is fetched before the first call

  int64_t key = gateway_.CreateJob({.type = "delay"});
  ASSERT_TRUE((*client)->GetTopology(kNoDeadline));
  ASSERT_TRUE((*client)->CompleteJob(key, "{}", kNoDeadline));
  JobWorkerOptions options{.job_type = "delay"};
  auto worker = (*client)->OpenJobWorker(options, [](JobClient&, Job) {});
  ASSERT_TRUE(worker);
  // Opening the worker does not prove that its stream has reached the gateway. Without this wait
  // the third authorization expected below could still be absent.
  ASSERT_TRUE(gateway_.WaitForRequests("ActivateJobs", 1));
  (*worker)->Close();
  // One entry each for the topology call, the job completion and the worker's stream. All three
  // carry tok-1, and the endpoint saw a single fetch.
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer tok-1", "Bearer tok-1", "Bearer tok-1"));
  EXPECT_THAT(endpoint_.bodies(),
              ElementsAre("grant_type=client_credentials&client_id=my%20id&client_secret=s%26cret%"
                          "3D&audience=zeebe-api"));
  EXPECT_THAT(endpoint_.content_types(), ElementsAre("application/x-www-form-urlencoded"));

  // The token is replaced 30 s before its hour is over.
  clock_.Advance(3569s);
  // The clock stands 3569 s after the fetch, one second short of 3600 - 30 = 3570, so this call
  // still uses tok-1.
  ASSERT_TRUE((*client)->GetTopology(kNoDeadline));
  clock_.Advance(2s);
  // Now 3571 s have passed, which is beyond the 3570 s limit, so this call fetches tok-2 first.
  ASSERT_TRUE((*client)->GetTopology(kNoDeadline));
  EXPECT_EQ(Authorizations().back(), "Bearer tok-2");
  EXPECT_EQ(Authorizations().at(Authorizations().size() - 2), "Bearer tok-1");
  EXPECT_EQ(endpoint_.bodies().size(), 2u);
}

TEST_F(OAuthTest, NewZeebeTakesTheCredentialsFromTheEnvironment) {
  auto zb = NewZeebe({.GatewayAddress = gateway_.address()},
                     MapEnv({{"ZEEBE_CLIENT_ID", "id"},
                             {"ZEEBE_CLIENT_SECRET", "secret"},
                             {"ZEEBE_AUTHORIZATION_SERVER_URL", endpoint_.url("/oauth/token")},
                             {"ZEEBE_INSECURE_CONNECTION", "true"}}));
  ASSERT_TRUE(zb) << zb.error().text();
  ASSERT_TRUE(zb->client->GetTopology(kNoDeadline));
  zb->cleanup();
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer tok-1"));
  EXPECT_THAT(endpoint_.bodies(),
              ElementsAre(MatchesRegex(".*client_id=id&client_secret=secret&audience=127.0.0.1")));
}

TEST_F(OAuthTest, RefusedTokenFailsTheCallsAndIsPrinted) {
  ClientSettings settings{
      .gateway_address = gateway_.address(),
      .use_plaintext = true,
      .oauth = OAuthSettings{.client_id = "id",
                             .client_secret = "secret",
                             .authorization_server_url = endpoint_.url("/denied"),
                             .audience = "a"}};
  auto client = NewGrpcClient(settings, clock_);
  ASSERT_TRUE(client);
  // The expected error names the endpoint's URL, the HTTP status and the response body. The direct
  // call and the worker must both report this same text.
  const std::string refused =
      fmt::format("oauth token request to {}: status 401: denied", endpoint_.url("/denied"));
  // Job 1 was never created on the gateway, which does not matter because the call ends at the
  // token request.
  Status failed = (*client)->CompleteJob(1, "{}", kNoDeadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), refused);

  // The callback captures both by reference, so they are declared before the worker and outlive
  // it. The mutex is needed because lines may be printed from another thread while the test polls.
  std::mutex mu;
  std::vector<std::string> printed;
  JobWorkerOptions options{.job_type = "delay"};
  options.print_error = [&](std::string_view line) {
    std::lock_guard lock(mu);
    printed.emplace_back(line);
  };
  auto worker = (*client)->OpenJobWorker(options, [](JobClient&, Job) {});
  ASSERT_TRUE(worker);
  ASSERT_TRUE(gateway_.WaitUntil([&] {
    std::lock_guard lock(mu);
    return !printed.empty();
  }));
  (*worker)->Close();
  // The options set no worker name, so the line shows 'default'. Just the first line is compared,
  // however many were printed before Close.
  EXPECT_EQ(printed[0], "worker 'default' failed to open job stream: " + refused + "\n");
  EXPECT_TRUE(gateway_.Requests().empty());  // nothing went out without a token
}

TEST_F(OAuthTest, TokenRefusedByTheGatewayIsFetchedAgain) {
  ClientSettings settings{
      .gateway_address = gateway_.address(),
      .use_plaintext = true,
      .oauth = OAuthSettings{.client_id = "id",
                             .client_secret = "secret",
                             .authorization_server_url = endpoint_.url("/oauth/token"),
                             .audience = "a"}};
  auto client = NewGrpcClient(settings, clock_);
  ASSERT_TRUE(client);
  gateway_.SetRequiredAuthorization("Bearer tok-2");  // as if tok-1 had been revoked
  // The first call fetches tok-1, is turned down and reports that error to its caller rather than
  // repeating itself. The next call fetches tok-2. The manual clock never moves here, so expiry
  // cannot explain the new token.
  auto refused = (*client)->GetTopology(kNoDeadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rpc error: code = Unauthenticated desc = invalid token");
  EXPECT_TRUE((*client)->GetTopology(kNoDeadline));
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer tok-1", "Bearer tok-2"));
}

// Calls that need a token while its endpoint hangs: each returns by its own deadline, or by
// the fetch's own limit without one, and all of them share the one request.
TEST_F(OAuthTest, HangingTokenEndpointHoldsNoCallPastItsDeadline) {
  ClientSettings settings{.gateway_address = gateway_.address(),
                          .use_plaintext = true,
                          .oauth = OAuthSettings{.client_id = "id",
                                                 .client_secret = "secret",
                                                 .authorization_server_url = endpoint_.url("/hang"),
                                                 .audience = "a"}};
  auto made = NewGrpcClient(settings, clock_);
  ASSERT_TRUE(made);
  std::shared_ptr<Client> client = *made;
  using Call = std::function<Status()>;
  // Invoked inside each call's lambda, so the two seconds count from when that call starts, not
  // from when the table is built.
  auto in = [](auto d) { return std::chrono::system_clock::now() + d; };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"FailJob", [&] { return client->FailJob(1, 2, "x", in(2s)); }},
      {"CompleteJob", [&] { return client->CompleteJob(1, "{}", in(2s)); }},
      {"FailJobs",
       [&] {
         // The three commands go out as one batch. The first failed result stands for all of them;
         // if none failed, the success returned here trips the ASSERT_FALSE below.
         std::vector<JobClient::FailCommand> commands(3, {.key = 1, .retries = 2, .message = "x"});
         auto results = client->FailJobs(commands, in(2s));
         for (auto& result : results) {
           if (!result) return result;
         }
         return Status();
       }},
      {"FailJob without a deadline", [&] { return client->FailJob(1, 2, "x", kNoDeadline); }},
  };
  // Both result vectors get their full size before any thread starts, and each thread writes just
  // its own element, so no lock is needed. The index is captured by copy because the loop goes on
  // changing it.
  std::vector<std::thread> threads;
  std::vector<Status> results(calls.size());
  std::vector<std::chrono::steady_clock::duration> took(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      results[i] = calls[i].second();
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_FALSE(results[i]) << calls[i].first;
    EXPECT_TRUE(results[i].error().Is(ErrorKind::kDeadlineExceeded))
        << calls[i].first << ": " << results[i].error().text();
    // The client secret is literally "secret", so this checks that it does not leak into the error
    // text.
    EXPECT_THAT(results[i].error().text(), ::testing::Not(::testing::HasSubstr("secret")));
    // Bounds that only a call held past its deadline (2 s), or past the fetch's own limit
    // (5 s) without one, would break.
    EXPECT_LT(took[i], i + 1 == calls.size() ? 8s : 4s) << calls[i].first;
  }
  EXPECT_EQ(endpoint_.hung(), 1);
  EXPECT_TRUE(gateway_.Requests().empty());
}

}  // namespace
}  // namespace marrick::zeebe
