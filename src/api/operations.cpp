// The operations that Client builds on its virtual core: the status rule of the plain
// verbs, URLs, the six operation kinds and the operations that depart from them.

#include "api/client.h"
#include "api/trim_space.h"
#include "metrics/metrics.h"

namespace marrick::api {

namespace {

// The range ends at 204, so a 206 or a 302 is a failure to CheckStatus.
bool IsSuccess(int status) {
  return status >= 200 && status <= 204;
}

Error NotImplemented(std::string_view operation) {
  return Error(std::string(operation) + " is not implemented");
}

}  // namespace

// Defaults of the virtual core, for fakes that serve only some operations.
RespResult Client::GetResp(const URL&, Headers&, json::Value*) {
  // The reply's error is set, so CheckStatus reports it without looking at the empty response
  // beside it.
  return {{}, NotImplemented("GetResp")};
}
RespResult Client::PostResp(const URL&, Headers&, const Body&, json::Value*) {
  return {{}, NotImplemented("PostResp")};
}
RespResult Client::PutResp(const URL&, Headers&, const Body&, json::Value*) {
  return {{}, NotImplemented("PutResp")};
}
RespResult Client::PatchResp(const URL&, Headers&, const Body&, json::Value*) {
  return {{}, NotImplemented("PatchResp")};
}
RespResult Client::DeleteResp(const URL&, Headers&, json::Value*) {
  return {{}, NotImplemented("DeleteResp")};
}
Result<std::shared_ptr<const AuthToken>> Client::FindToken(const std::string&) {
  return Fail(NotImplemented("FindToken"));
}
Result<std::string> Client::DriverConfig(Headers&, const std::string&, const std::string&) {
  return Fail(NotImplemented("DriverConfig"));
}
Result<Response> Client::DataSourceProxy(Headers&, const std::string&, const Body&) {
  return Fail(NotImplemented("DataSourceProxy"));
}
StatusReply Client::FindProjectQuery(Headers&, std::chrono::nanoseconds, const json::Value&,
                                     json::Value*) {
  // This operation returns a status of its own, so the default pairs the error with 400, as
  // FindFlowTaskById does when it has no URL.
  return {400, Fail(NotImplemented("FindProjectQuery"))};
}
URL Client::Endpoint(Service service) const {
  // The enum value is the index into the table, so the order of DefaultEndpoints must follow the
  // order of Service.
  return URL{.scheme = "http", .host = DefaultEndpoints()[static_cast<size_t>(service)]};
}

Status Client::CheckStatus(const RespResult& reply) {
  // The error goes first: when it is set, the response need not hold a status worth judging.
  if (reply.error) return Fail(*reply.error);
  if (IsSuccess(reply.response.status)) return {};
  // For a status outside 200 to 204 the response body, trimmed, becomes the error text.
  return Fail(New(TrimSpace(reply.response.body)));
}

// Every path built in these operations passes through here. The segment check comes before the
// metric and before the path is moved into the URL, so a refused path is neither counted nor sent.
// The metric counts URLs built, not replies received.
Result<URL> Client::MakeURL(Service service, std::string path, const Params& params) const {
  if (auto s = CheckPathSegments(path); !s) return Fail(s.error());
  metrics::ApiService(ServiceName(service));
  URL url = Endpoint(service);
  url.path = std::move(path);
  url.raw_query = EncodeParams(params);
  return url;
}

Result<Params> Client::WithQuery(const json::Value& query, Params params) {
  auto text = json::Marshal(query);
  if (!text) return Fail(text.error());
  // Replaces a "query" entry the caller already put in params; the other entries stay. Params is
  // taken by value, so the caller's own copy is untouched.
  params.insert_or_assign("query", std::move(*text));
  return params;
}

// Both states are spelled out, so false sends archive=false instead of leaving the parameter out.
Params Client::Archive(bool archive) {
  return {{"archive", archive ? "true" : "false"}};
}

// The common path of the plain operations: build the URL, then hand it to the verb. A failed URL
// returns before any verb runs, leaving headers and result as they were. Data is passed on for
// POST, PUT and PATCH and ignored for GET and DELETE.
Status Client::Request(Verb verb, Service service, std::string path, const Params& params,
                       Headers& headers, const Body& data, json::Value* result) {
  auto url = MakeURL(service, std::move(path), params);
  if (!url) return Fail(url.error());
  switch (verb) {
    case Verb::kGet:
      return Get(*url, headers, result);
    case Verb::kPost:
      return Post(*url, headers, data, result);
    case Verb::kPut:
      return Put(*url, headers, data, result);
    case Verb::kPatch:
      return Patch(*url, headers, data, result);
    case Verb::kDelete:
      return Delete(*url, headers, result);
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new Verb is not handled.
  return Fail("unknown request verb");
}

Status Client::FindQuery(const Resource& resource, Headers& headers, const json::Value& query,
                         json::Value* result, Params params) {
  // The query joins the caller's extra parameters, such as those from Archive, and a query that
  // cannot be marshalled ends the call before a request is made.
  auto with_query = WithQuery(query, std::move(params));
  if (!with_query) return Fail(with_query.error());
  return Request(Verb::kGet, resource.service, resource.collection, *with_query, headers, {},
                 result);
}

Status Client::FindById(const Resource& resource, Headers& headers, const std::string& id,
                        json::Value* result, const Params& params) {
  return Request(Verb::kGet, resource.service, resource.Item(id), params, headers, {}, result);
}

Status Client::Save(const Resource& resource, Headers& headers, const Body& data,
                    json::Value* result, const Params& params) {
  // Posts to the collection path itself; the other writes on a Resource address one record through
  // Item.
  return Request(Verb::kPost, resource.service, resource.collection, params, headers, data, result);
}

Status Client::DelById(const Resource& resource, Headers& headers, const std::string& id,
                       json::Value* result, const Params& params) {
  return Request(Verb::kDelete, resource.service, resource.Item(id), params, headers, {}, result);
}

Status Client::UpdateById(const Resource& resource, Headers& headers, const std::string& id,
                          const Body& data, json::Value* result, const Params& params) {
  // Differs from ReplaceById in the verb alone: PATCH here, PUT there.
  return Request(Verb::kPatch, resource.service, resource.Item(id), params, headers, data, result);
}

Status Client::ReplaceById(const Resource& resource, Headers& headers, const std::string& id,
                           const Body& data, json::Value* result, const Params& params) {
  return Request(Verb::kPut, resource.service, resource.Item(id), params, headers, data, result);
}

// Calls GetResp directly instead of going through Request, because the caller gets the HTTP status
// as well as the outcome. A 404 reply comes back as 404 with the body as error; a bad URL or a
// reply carrying an error comes back as 400.
StatusReply Client::FindFlowTaskById(Headers& h, const std::string& id, json::Value* r) {
  auto url = MakeURL(resources::kFlowTask.service, resources::kFlowTask.Item(id));
  if (!url) return {400, Fail(url.error())};
  RespResult reply = GetResp(*url, h, r);
  if (reply.error) return {400, Fail(*reply.error)};
  return {reply.response.status, CheckStatus(reply)};
}

Status Client::DelExtAll(Headers& h, const json::Value& tableName, json::Value* r) {
  // A JSON string is used without its quotes, so "t1" gives the path ext/ext/t1; any other kind of
  // value goes in as its formatted text.
  std::string table = tableName.IsString() ? tableName.AsString() : json::FormatValue(tableName);
  return Request(Verb::kDelete, Service::kExt, resources::Ext(table).collection, {}, h, {}, r);
}

// The table is named in the path and the records are selected by the query parameter, so a query
// that fails to marshal must stop here rather than go out as a DELETE without a selection.
Status Client::DelManyExt(Headers& h, const std::string& tableName, const json::Value& query,
                          json::Value* r) {
  auto params = WithQuery(query);
  if (!params) return Fail(params.error());
  return Request(Verb::kDelete, Service::kExt, "ext/ext/many/" + tableName, *params, h, {}, r);
}

// The selection travels in the URL and the changes in the body, so the two cannot be mixed up on
// the way.
Status Client::UpdateManyExt(Headers& h, const std::string& tableName, const json::Value& query,
                             const Body& data, json::Value* r) {
  auto params = WithQuery(query);
  if (!params) return Fail(params.error());
  return Request(Verb::kPatch, Service::kExt, "ext/ext/many/" + tableName, *params, h, data, r);
}

Status Client::GetLatest(Headers& h, const json::Value& query, json::Value* r) {
  auto params = WithQuery(query);
  if (!params) return Fail(params.error());
  return Request(Verb::kGet, Service::kCore, "core/data/latest", *params, h, {}, r);
}

Status Client::GetQuery(Headers& h, const json::Value& query, json::Value* r) {
  auto params = WithQuery(query);
  if (!params) return Fail(params.error());
  return Request(Verb::kGet, Service::kCore, "core/data/query", *params, h, {}, r);
}

}  // namespace marrick::api
