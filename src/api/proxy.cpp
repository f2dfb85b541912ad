// The operations that send their own requests, each varying the conventions of the verbs.

#include <fmt/format.h>

#include "api/client_impl.h"
#include "api/trim_space.h"

namespace marrick::api {

Result<std::string> ClientImpl::DriverConfig(Headers& headers, const std::string& driverId,
                                             const std::string& serviceId) {
  auto url =
      MakeURL(Service::kDriver, fmt::format("driver/driver/{}/{}/config", driverId, serviceId));
  if (!url) return Fail(url.error());
  auto token = FindToken(ProjectOf(headers));
  if (!token) return Fail(token.error());
  AddDefaultHeaders(headers, /*replace=*/true);
  SetAuthorization(headers, **token);
  RespResult reply = Send("GET", *url, headers, nullptr, RequestTimeout(), Decode::kNo, nullptr);
  if (reply.error) return Fail(*reply.error);
  if (reply.response.status == 200) return std::move(reply.response.body);
  return Fail(
      fmt::format("请求状态:{},响应:{}", reply.response.status, TrimSpace(reply.response.body)));
}

// The request is bounded by the client's Timeout like the verbs: an unbounded request to
// a data source that never answers would hold its caller, and the job it serves, forever.
Result<Response> ClientImpl::DataSourceProxy(Headers& headers, const std::string& opName,
                                             const Body& data) {
  auto url = MakeURL(Service::kDataSource, "/ds/p/" + opName);
  if (!url) return Fail(url.error());
  auto token = FindToken(ProjectOf(headers));
  if (!token) return Fail(token.error());
  SetAuthorization(headers, **token);
  AddDefaultHeaders(headers, /*replace=*/false);
  RespResult reply = Send("POST", *url, headers, &data, RequestTimeout(), Decode::kNo, nullptr);
  if (reply.error) return Fail(*reply.error);
  if (reply.response.status < 400) return std::move(reply.response);
  return Fail(New(TrimSpace(reply.response.body)));
}

StatusReply ClientImpl::FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout,
                                         const json::Value& query, json::Value* result) {
  auto params = WithQuery(query);
  if (!params) return {400, Fail(params.error())};
  auto url = MakeURL(Service::kSpm, "spm/project", *params);
  if (!url) return {400, Fail(url.error())};
  auto token = FindToken(std::string(kBaseToken));
  if (!token) {
    // No base token stored: nothing to query under, which is not an error.
    if (token.error().Is(ErrorKind::kRedisNil)) return {200, {}};
    return {400, Fail(token.error())};
  }
  SetAuthorization(headers, **token);
  RespResult reply = Send("GET", *url, headers, nullptr, timeout, Decode::kInto, result);
  if (reply.error) return {500, Fail(*reply.error)};
  if (reply.response.status == 200) return {200, {}};
  return {reply.response.status, Fail(New(TrimSpace(reply.response.body)))};
}

}  // namespace marrick::api
