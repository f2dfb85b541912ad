/*
 * Runs authenticated HTTP requests for a project and decodes JSON replies. The five verb methods
 * funnel into Exchange, which picks the project from the headers, looks up its token, completes
 * the header map and hands over to Send. Send validates, encodes, transmits and decodes, stopping
 * at the first failure. The configuration, endpoints and default headers are fixed at
 * construction, while the token cache and transport are shared by the calls and cancelled
 * together.
 */
#include "api/client_impl.h"

#include <fmt/format.h>

#include "api/media_type.h"

namespace marrick::api {

namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kDefaultProject = "default";

// 204 is left out because it carries no body, and parsing an empty one as JSON would fail a
// successful call.
bool DecodesBody(int status) {
  return status >= 200 && status <= 299 && status != 204;
}

}  // namespace

// Writing the default back into the caller's map keeps the project header sent equal to the
// project whose token is used.
std::string ClientImpl::ProjectOf(Headers& headers) {
  if (const std::string* project = FindHeader(headers, kProjectHeader)) return *project;
  headers[std::string(kProjectHeader)] = std::string(kDefaultProject);
  return std::string(kDefaultProject);
}

void ClientImpl::SetAuthorization(Headers& headers, const AuthToken& token) {
  SetHeader(headers, "Authorization", fmt::format("{} {}", token.TokenType, token.AccessToken));
}

ClientImpl::ClientImpl(std::shared_ptr<redis::Client> redis, Config cfg, const Clock& clock,
                       Endpoints endpoints)
    : cfg_(std::move(cfg)),
      endpoints_(std::move(endpoints)),
      default_headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      tokens_(std::move(redis), clock) {}

std::unique_ptr<ClientImpl> NewClient(std::shared_ptr<redis::Client> redis, const Config& cfg,
                                      const Clock& clock, Endpoints endpoints) {
  // The defaults go into a copy because the client's own configuration is const once built. A
  // Timeout of 0 becomes 60, while -1 passes through.
  Config applied = cfg;
  if (applied.Schema.empty()) applied.Schema = "http";
  if (applied.Timeout == 0) applied.Timeout = 60;
  return std::make_unique<ClientImpl>(std::move(redis), std::move(applied), clock,
                                      std::move(endpoints));
}

Result<std::shared_ptr<const AuthToken>> ClientImpl::FindToken(const std::string& project) {
  return tokens_.Find(project);
}

void ClientImpl::Cancel() {
  transport_.Cancel();
  tokens_.Cancel();
}

URL ClientImpl::Endpoint(Service service) const {
  URL url;
  url.scheme = cfg_.Schema;
  // A configured Host overrides the endpoint of every service. Otherwise the enum value is the
  // index, so the table must follow the order of Service.
  url.host = cfg_.Host.empty() ? endpoints_[static_cast<size_t>(service)] : cfg_.Host;
  return url;
}

std::chrono::nanoseconds ClientImpl::RequestTimeout() const {
  if (cfg_.Timeout <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(cfg_.Timeout);
}

void ClientImpl::AddDefaultHeaders(Headers& headers, bool replace) const {
  for (const auto& [name, value] : default_headers_) {
    if (replace) {
      SetHeader(headers, name, value);
    } else if (FindHeader(headers, name) == nullptr) {
      headers[name] = value;
    }
  }
}

RespResult ClientImpl::Exchange(Verb verb, const URL& url, Headers& headers, const Body* data,
                                json::Value* result) {
  // The token comes first, so a failed lookup sends nothing and leaves the map without defaults or
  // Authorization. On success the caller's map keeps what is added here.
  auto token = FindToken(ProjectOf(headers));
  if (!token) return {{}, token.error()};
  AddDefaultHeaders(headers, /*replace=*/false);
  SetAuthorization(headers, **token);
  return Send(MethodName(verb), url, headers, data, RequestTimeout(), Decode::kInto, result);
}

RespResult ClientImpl::Send(std::string_view method, const URL& url, const Headers& headers,
                            const Body* data, std::chrono::nanoseconds timeout, Decode decode,
                            json::Value* result) {
  if (auto s = CheckHeaders(headers); !s) return {{}, s.error()};
  std::optional<std::string> body;
  if (data != nullptr) {
    auto encoded = data->Encode();
    if (!encoded) return {{}, encoded.error()};
    body = std::move(*encoded);
  }
  auto response = transport_.Send(method, url.String(), headers, body, timeout);
  if (!response) return {{}, response.error()};
  // From here on the response is returned even if decoding fails, so the caller still has its
  // status and body. A 404 comes back with no error set and *result untouched, so callers must
  // check the status themselves.
  RespResult reply{std::move(*response), std::nullopt};
  if (decode == Decode::kInto && DecodesBody(reply.response.status) &&
      IsJsonMediaType(reply.response.Header("Content-Type"))) {
    // Parsing happens even when result is null, so malformed JSON is still reported.
    auto value = json::Parse(reply.response.body);
    if (!value) {
      reply.error = value.error();
    } else if (result != nullptr) {
      *result = std::move(*value);
    }
  }
  return reply;
}

RespResult ClientImpl::GetResp(const URL& url, Headers& headers, json::Value* result) {
  return Exchange(Verb::kGet, url, headers, nullptr, result);
}

RespResult ClientImpl::PostResp(const URL& url, Headers& headers, const Body& data,
                                json::Value* result) {
  return Exchange(Verb::kPost, url, headers, &data, result);
}

RespResult ClientImpl::PutResp(const URL& url, Headers& headers, const Body& data,
                               json::Value* result) {
  return Exchange(Verb::kPut, url, headers, &data, result);
}

RespResult ClientImpl::PatchResp(const URL& url, Headers& headers, const Body& data,
                                 json::Value* result) {
  return Exchange(Verb::kPatch, url, headers, &data, result);
}

// No body is passed, yet the default Content-Type is still added if missing.
RespResult ClientImpl::DeleteResp(const URL& url, Headers& headers, json::Value* result) {
  return Exchange(Verb::kDelete, url, headers, nullptr, result);
}

}  // namespace marrick::api
