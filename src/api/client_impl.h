#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/config.h"
#include "api/http_transport.h"
#include "api/service.h"
#include "api/token_cache.h"
#include "base/clock.h"
#include "redis/client.h"

namespace marrick::api {

// The API client: tokens from Redis, requests over HTTP.
class ClientImpl final : public Client {
 public:
  // `cfg` must already have its defaults applied (NewClient does that).
  ClientImpl(std::shared_ptr<redis::Client> redis, Config cfg, const Clock& clock,
             Endpoints endpoints);

  RespResult GetResp(const URL& url, Headers& headers, json::Value* result) override;
  RespResult PostResp(const URL& url, Headers& headers, const Body& data,
                      json::Value* result) override;
  RespResult PutResp(const URL& url, Headers& headers, const Body& data,
                     json::Value* result) override;
  RespResult PatchResp(const URL& url, Headers& headers, const Body& data,
                       json::Value* result) override;
  RespResult DeleteResp(const URL& url, Headers& headers, json::Value* result) override;

  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                   const std::string& serviceId) override;
  Result<Response> DataSourceProxy(Headers& headers, const std::string& opName,
                                   const Body& data) override;
  StatusReply FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout,
                               const json::Value& query, json::Value* result) override;

  URL Endpoint(Service service) const override;

  // Aborts the exchanges in flight, releases the callers waiting for a token read, and
  // refuses every later call (kCanceled, nothing sent). A token read already at Redis runs
  // on until Redis answers; its caller then gets the kCanceled error too.
  void Cancel() override;

  // The configuration in use, defaults applied.
  const Config& config() const { return cfg_; }
  // Token reads at Redis right now; for tests.
  size_t TokenReadsInFlight() { return tokens_.ReadsInFlight(); }
  // Callers waiting for another's token read right now; for tests.
  size_t TokenWaiters() { return tokens_.Waiting(); }

 private:
  // Where the decoded body of a response goes, if anywhere.
  enum class Decode { kNo, kInto };

  // Steps shared by the verbs: project, token, default headers where missing,
  // Authorization; then the exchange with the client's time limit.
  RespResult Exchange(Verb verb, const URL& url, Headers& headers, const Body* data,
                      json::Value* result);
  // Sends the header map as it stands and reads the response, decoding a JSON body into
  // *result (or a scratch value) when asked to.
  RespResult Send(std::string_view method, const URL& url, const Headers& headers, const Body* data,
                  std::chrono::nanoseconds timeout, Decode decode, json::Value* result);
  // The limit of the verbs, DriverConfig and DataSourceProxy: Timeout seconds; a negative
  // Timeout means none.
  std::chrono::nanoseconds RequestTimeout() const;
  // Copies the default headers into the map: where missing, or replacing the caller's.
  void AddDefaultHeaders(Headers& headers, bool replace) const;
  // The map's "x-request-project", else "default", which is then set in the map.
  static std::string ProjectOf(Headers& headers);
  // "Authorization: <TokenType> <AccessToken>", replacing the caller's value.
  static void SetAuthorization(Headers& headers, const AuthToken& token);

  const Config cfg_;
  const Endpoints endpoints_;
  const Headers default_headers_;
  TokenCache tokens_;
  HttpTransport transport_;
};

// The API client with the configuration's defaults applied: an empty Schema becomes
// "http" and a Timeout of 0 becomes 60 seconds (a negative one stays: no time limit).
// With no Host configured each service is reached at its endpoint in `endpoints`.
std::unique_ptr<ClientImpl> NewClient(std::shared_ptr<redis::Client> redis, const Config& cfg,
                                      const Clock& clock = DefaultClock(),
                                      Endpoints endpoints = DefaultEndpoints());

}  // namespace marrick::api
