#pragma once

// The platform API client: authenticated REST access to the platform's services.
//
// Layout of the interface:
//  - The virtual core, implemented by ClientImpl (client_impl.h; made with NewClient): the
//    Resp forms of the five verbs, FindToken, the proxy and project operations and
//    Endpoint. Get, Post, Put, Patch and Delete are their Resp forms plus the status rule.
//    Each core operation has a default that fails with "<name> is not implemented", so
//    that a test's fake overrides only what it serves; ClientImpl overrides them all.
//  - The resource operations are driven by one table (resource.h): a row names a resource's
//    service and collection path, and six generic kinds (FindQuery, FindById, Save,
//    DelById, UpdateById, ReplaceById) do the work for any row. The named operations that
//    callers use (FindModelQuery, SaveEvent, ...) are one-line forwards to a kind with a
//    row, or to Request for the paths that depart from the kinds; they hold no logic of
//    their own, so adding a resource is one table row (plus its forwards, if callers want
//    names). Forwards rather than a macro keep every name greppable and documented.
//  - The five look-ups of the flow language (FindSystemVariableQuery, FindNodeById,
//    FindUserById, FindModelById, FindDepartmentById) are virtual, with the table-driven
//    body as default, so that a test can substitute canned records.
//
// Every operation takes the request's header map (header_map.h), which it fills in place,
// and returns the error of the request unchanged: the token's (FindToken), the exchange's,
// or an error made with New from the trimmed response body for a status outside 200-204.
// A `result` receives the decoded JSON body (a response whose Content-Type is JSON and
// whose status is 2xx but not 204 replaces *result; any other response leaves it as it
// was); a null `result` still decodes, so a malformed body is still an error.
//
// Safe for use from any number of threads at once; token look-ups of one project wait for
// each other's Redis read (token_cache.h).

#include <chrono>
#include <memory>
#include <string>

#include "api/auth_token.h"
#include "api/body.h"
#include "api/header_map.h"
#include "api/resource.h"
#include "api/response.h"
#include "api/service.h"
#include "api/url.h"
#include "errors/error.h"
#include "json/json.h"

namespace marrick::api {

class Client {
 public:
  virtual ~Client() = default;

  // For the stop: aborts the exchanges in flight and refuses every later call with a
  // kCanceled error, token look-ups included. Safe to call from any thread, more than once.
  virtual void Cancel() {}

  // ---- Request verbs -------------------------------------------------------------------
  // Project: the header map's "x-request-project", whatever it holds (the empty text too),
  // else "default", which is then set in the map. The project's token (FindToken) goes
  // into "Authorization" as "<TokenType> <AccessToken>", replacing a caller's value; the
  // default headers "Content-Type: application/json" and "Request-Type: service" are
  // added where the caller set none. Nothing is sent when the token look-up fails.
  //
  // The Resp forms return the response and the exchange's error as they are, whatever the
  // status.
  [[nodiscard]] virtual RespResult GetResp(const URL& url, Headers& headers, json::Value* result);
  [[nodiscard]] virtual RespResult PostResp(const URL& url, Headers& headers, const Body& data,
                                            json::Value* result);
  [[nodiscard]] virtual RespResult PutResp(const URL& url, Headers& headers, const Body& data,
                                           json::Value* result);
  [[nodiscard]] virtual RespResult PatchResp(const URL& url, Headers& headers, const Body& data,
                                             json::Value* result);
  [[nodiscard]] virtual RespResult DeleteResp(const URL& url, Headers& headers,
                                              json::Value* result);

  // The Resp form, then: its error when it has one, success for statuses 200 to 204, and
  // New(trimmed body) for any other status.
  [[nodiscard]] Status Get(const URL& url, Headers& headers, json::Value* result) {
    return CheckStatus(GetResp(url, headers, result));
  }
  [[nodiscard]] Status Post(const URL& url, Headers& headers, const Body& data,
                            json::Value* result) {
    return CheckStatus(PostResp(url, headers, data, result));
  }
  [[nodiscard]] Status Put(const URL& url, Headers& headers, const Body& data,
                           json::Value* result) {
    return CheckStatus(PutResp(url, headers, data, result));
  }
  [[nodiscard]] Status Patch(const URL& url, Headers& headers, const Body& data,
                             json::Value* result) {
    return CheckStatus(PatchResp(url, headers, data, result));
  }
  [[nodiscard]] Status Delete(const URL& url, Headers& headers, json::Value* result) {
    return CheckStatus(DeleteResp(url, headers, result));
  }

  // Turns a Resp form's outcome into the plain verbs' status.
  [[nodiscard]] static Status CheckStatus(const RespResult& reply);

  // ---- Access tokens (token_cache.h) ------------------------------------------------------
  [[nodiscard]] virtual Result<std::shared_ptr<const AuthToken>> FindToken(
      const std::string& project);

  // ---- Proxy and project operations ------------------------------------------------------
  // GET driver/driver/<driverId>/<serviceId>/config (driver service), the project as for
  // the verbs, the default headers replacing a caller's values, the client's time limit.
  // Returns the body bytes on status 200, else "请求状态:<status>,响应:<trimmed body>".
  [[nodiscard]] virtual Result<std::string> DriverConfig(Headers& headers,
                                                         const std::string& driverId,
                                                         const std::string& serviceId);
  // POST /ds/p/<opName> (data-source service), project, token and default headers as for
  // the verbs, the client's time limit. Any status below 400 returns the response; 400 and
  // above give New(trimmed body).
  [[nodiscard]] virtual Result<Response> DataSourceProxy(Headers& headers,
                                                         const std::string& opName,
                                                         const Body& data);
  // GET spm/project?query=<query as JSON> (spm service) under the token "baseToken", with
  // "Authorization" the only header added and `timeout` as the time limit (zero or less:
  // none). Returns {200, ok} without sending anything when no base token is stored;
  // {400, error} when the query cannot be written or the base token cannot be read;
  // {500, error} when the exchange fails; {200, ok} on status 200 (result filled); else
  // {status, New(trimmed body)}.
  [[nodiscard]] virtual StatusReply FindProjectQuery(Headers& headers,
                                                     std::chrono::nanoseconds timeout,
                                                     const json::Value& query, json::Value* result);

  // ---- URLs ------------------------------------------------------------------------------
  // The scheme and host of requests to a service: the configured Host, else the service's
  // endpoint. Path and query empty.
  [[nodiscard]] virtual URL Endpoint(Service service) const;

  // The URL of `path` on `service` with the given parameters. Fails on a path with a "."
  // or ".." segment (see CheckPathSegments).
  [[nodiscard]] Result<URL> MakeURL(Service service, std::string path,
                                    const Params& params = {}) const;

  // `params` plus "query" holding the compact JSON of `query`; fails with the JSON
  // writer's error.
  [[nodiscard]] static Result<Params> WithQuery(const json::Value& query, Params params = {});
  // {"archive": "true" or "false"}.
  static Params Archive(bool archive);

  // Sends `verb` to `path` on `service`; `data` only goes out with POST, PUT and PATCH.
  [[nodiscard]] Status Request(Verb verb, Service service, std::string path, const Params& params,
                               Headers& headers, const Body& data, json::Value* result);

  // ---- The six operation kinds, for any resource row ------------------------------------
  // GET collection?query=...
  [[nodiscard]] Status FindQuery(const Resource& resource, Headers& headers,
                                 const json::Value& query, json::Value* result, Params params = {});
  // GET item
  [[nodiscard]] Status FindById(const Resource& resource, Headers& headers, const std::string& id,
                                json::Value* result, const Params& params = {});
  // POST collection
  [[nodiscard]] Status Save(const Resource& resource, Headers& headers, const Body& data,
                            json::Value* result, const Params& params = {});
  // DELETE item
  [[nodiscard]] Status DelById(const Resource& resource, Headers& headers, const std::string& id,
                               json::Value* result, const Params& params = {});
  // PATCH item
  [[nodiscard]] Status UpdateById(const Resource& resource, Headers& headers, const std::string& id,
                                  const Body& data, json::Value* result, const Params& params = {});
  // PUT item
  [[nodiscard]] Status ReplaceById(const Resource& resource, Headers& headers,
                                   const std::string& id, const Body& data, json::Value* result,
                                   const Params& params = {});

  // ---- The look-ups of the flow language -----------------------------------------------
  // GET core/systemVariable?query=<query as JSON>.
  [[nodiscard]] virtual Status FindSystemVariableQuery(Headers& headers, const json::Value& query,
                                                       json::Value* result) {
    return FindQuery(resources::kSystemVariable, headers, query, result);
  }
  // GET core/node/_id/<id>.
  [[nodiscard]] virtual Status FindNodeById(Headers& headers, const std::string& id,
                                            json::Value* result) {
    return Request(Verb::kGet, Service::kCore, "core/node/_id/" + id, {}, headers, {}, result);
  }
  // GET core/user/<id>.
  [[nodiscard]] virtual Status FindUserById(Headers& headers, const std::string& id,
                                            json::Value* result) {
    return FindById(resources::kUser, headers, id, result);
  }
  // GET core/model/<id>.
  [[nodiscard]] virtual Status FindModelById(Headers& headers, const std::string& id,
                                             json::Value* result) {
    return FindById(resources::kModel, headers, id, result);
  }
  // GET core/department/<id>.
  [[nodiscard]] virtual Status FindDepartmentById(Headers& headers, const std::string& id,
                                                  json::Value* result) {
    return FindById(resources::kDepartment, headers, id, result);
  }

  // ---- Named resource operations ---------------------------------------------------------
  // Event (event service)
  [[nodiscard]] Status FindEventQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kEvent, h, query, r);
  }
  [[nodiscard]] Status FindEventById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kEvent, h, id, r);
  }
  [[nodiscard]] Status SaveEvent(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kEvent, h, data, r);
  }
  [[nodiscard]] Status DelEventById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kEvent, h, id, r);
  }
  [[nodiscard]] Status UpdateEventById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return UpdateById(resources::kEvent, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceEventById(Headers& h, const std::string& id, const Body& data,
                                        json::Value* r) {
    return ReplaceById(resources::kEvent, h, id, data, r);
  }

  // Handler (event service)
  [[nodiscard]] Status FindHandlerQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kHandler, h, query, r);
  }
  [[nodiscard]] Status FindHandlerById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kHandler, h, id, r);
  }
  [[nodiscard]] Status SaveHandler(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kHandler, h, data, r);
  }
  [[nodiscard]] Status DelHandlerById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kHandler, h, id, r);
  }
  [[nodiscard]] Status UpdateHandlerById(Headers& h, const std::string& id, const Body& data,
                                         json::Value* r) {
    return UpdateById(resources::kHandler, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceHandlerById(Headers& h, const std::string& id, const Body& data,
                                          json::Value* r) {
    return ReplaceById(resources::kHandler, h, id, data, r);
  }

  // Model (core service); FindModelById above
  [[nodiscard]] Status FindModelQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kModel, h, query, r);
  }
  [[nodiscard]] Status SaveModel(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kModel, h, data, r);
  }
  [[nodiscard]] Status DelModelById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kModel, h, id, r);
  }
  [[nodiscard]] Status UpdateModelById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return UpdateById(resources::kModel, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceModelById(Headers& h, const std::string& id, const Body& data,
                                        json::Value* r) {
    return ReplaceById(resources::kModel, h, id, data, r);
  }

  // Node (core service); FindNodeById above, on its own path
  [[nodiscard]] Status FindNodeQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kNode, h, query, r);
  }
  // GET core/node/tag/<id>.
  [[nodiscard]] Status FindTagsById(Headers& h, const std::string& id, json::Value* r) {
    return Request(Verb::kGet, Service::kCore, "core/node/tag/" + id, {}, h, {}, r);
  }
  [[nodiscard]] Status SaveNode(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kNode, h, data, r);
  }
  [[nodiscard]] Status DelNodeById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kNode, h, id, r);
  }
  [[nodiscard]] Status UpdateNodeById(Headers& h, const std::string& id, const Body& data,
                                      json::Value* r) {
    return UpdateById(resources::kNode, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceNodeById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return ReplaceById(resources::kNode, h, id, data, r);
  }

  // Setting (core service); update and replace act on the collection path, without id
  [[nodiscard]] Status FindSettingQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kSetting, h, query, r);
  }
  [[nodiscard]] Status FindSettingById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kSetting, h, id, r);
  }
  [[nodiscard]] Status SaveSetting(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kSetting, h, data, r);
  }
  [[nodiscard]] Status DelSettingById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kSetting, h, id, r);
  }
  [[nodiscard]] Status UpdateSettingById(Headers& h, const Body& data, json::Value* r) {
    return Request(Verb::kPatch, resources::kSetting.service, resources::kSetting.collection, {}, h,
                   data, r);
  }
  [[nodiscard]] Status ReplaceSettingById(Headers& h, const Body& data, json::Value* r) {
    return Request(Verb::kPut, resources::kSetting.service, resources::kSetting.collection, {}, h,
                   data, r);
  }

  // Table (ext service)
  [[nodiscard]] Status FindTableQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kTable, h, query, r);
  }
  [[nodiscard]] Status FindTableById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kTable, h, id, r);
  }
  [[nodiscard]] Status SaveTable(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kTable, h, data, r);
  }
  [[nodiscard]] Status DelTableById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kTable, h, id, r);
  }
  [[nodiscard]] Status UpdateTableById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return UpdateById(resources::kTable, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceTableById(Headers& h, const std::string& id, const Body& data,
                                        json::Value* r) {
    return ReplaceById(resources::kTable, h, id, data, r);
  }

  // User (core service); FindUserById above
  [[nodiscard]] Status FindUserQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kUser, h, query, r);
  }
  [[nodiscard]] Status SaveUser(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kUser, h, data, r);
  }
  [[nodiscard]] Status DelUserById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kUser, h, id, r);
  }
  [[nodiscard]] Status UpdateUserById(Headers& h, const std::string& id, const Body& data,
                                      json::Value* r) {
    return UpdateById(resources::kUser, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceUserById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return ReplaceById(resources::kUser, h, id, data, r);
  }

  // Warn (warning service); every operation sends the parameter "archive"
  [[nodiscard]] Status FindWarnQuery(Headers& h, bool archive, const json::Value& query,
                                     json::Value* r) {
    return FindQuery(resources::kWarn, h, query, r, Archive(archive));
  }
  [[nodiscard]] Status FindWarnById(Headers& h, const std::string& id, bool archive,
                                    json::Value* r) {
    return FindById(resources::kWarn, h, id, r, Archive(archive));
  }
  [[nodiscard]] Status SaveWarn(Headers& h, const Body& data, bool archive, json::Value* r) {
    return Save(resources::kWarn, h, data, r, Archive(archive));
  }
  [[nodiscard]] Status DelWarnById(Headers& h, const std::string& id, bool archive,
                                   json::Value* r) {
    return DelById(resources::kWarn, h, id, r, Archive(archive));
  }
  [[nodiscard]] Status UpdateWarnById(Headers& h, const std::string& id, bool archive,
                                      const Body& data, json::Value* r) {
    return UpdateById(resources::kWarn, h, id, data, r, Archive(archive));
  }
  [[nodiscard]] Status ReplaceWarnById(Headers& h, const std::string& id, bool archive,
                                       const Body& data, json::Value* r) {
    return ReplaceById(resources::kWarn, h, id, data, r, Archive(archive));
  }

  // Gateway (gateway service)
  [[nodiscard]] Status FindGatewayQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kGateway, h, query, r);
  }
  [[nodiscard]] Status FindGatewayById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kGateway, h, id, r);
  }
  // GET gateway/gateway/type/<typeName>.
  [[nodiscard]] Status FindGatewayByType(Headers& h, const std::string& typeName, json::Value* r) {
    return Request(Verb::kGet, Service::kGateway, "gateway/gateway/type/" + typeName, {}, h, {}, r);
  }
  [[nodiscard]] Status SaveGateway(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kGateway, h, data, r);
  }
  [[nodiscard]] Status DelGatewayById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kGateway, h, id, r);
  }
  [[nodiscard]] Status UpdateGatewayById(Headers& h, const std::string& id, const Body& data,
                                         json::Value* r) {
    return UpdateById(resources::kGateway, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceGatewayById(Headers& h, const std::string& id, const Body& data,
                                          json::Value* r) {
    return ReplaceById(resources::kGateway, h, id, data, r);
  }

  // Log (core service)
  [[nodiscard]] Status FindLogQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kLog, h, query, r);
  }
  [[nodiscard]] Status FindLogById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kLog, h, id, r);
  }
  [[nodiscard]] Status SaveLog(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kLog, h, data, r);
  }
  [[nodiscard]] Status DelLogById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kLog, h, id, r);
  }
  [[nodiscard]] Status UpdateLogById(Headers& h, const std::string& id, const Body& data,
                                     json::Value* r) {
    return UpdateById(resources::kLog, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceLogById(Headers& h, const std::string& id, const Body& data,
                                      json::Value* r) {
    return ReplaceById(resources::kLog, h, id, data, r);
  }

  // Flow (flow service)
  [[nodiscard]] Status FindFlowQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kFlow, h, query, r);
  }
  [[nodiscard]] Status FindFlowById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kFlow, h, id, r);
  }
  [[nodiscard]] Status SaveFlow(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kFlow, h, data, r);
  }
  [[nodiscard]] Status DelFlowById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kFlow, h, id, r);
  }
  [[nodiscard]] Status UpdateFlowById(Headers& h, const std::string& id, const Body& data,
                                      json::Value* r) {
    return UpdateById(resources::kFlow, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceFlowById(Headers& h, const std::string& id, const Body& data,
                                       json::Value* r) {
    return ReplaceById(resources::kFlow, h, id, data, r);
  }

  // SystemVariable (core service); FindSystemVariableQuery above
  [[nodiscard]] Status FindSystemVariableById(Headers& h, const std::string& id, json::Value* r) {
    return FindById(resources::kSystemVariable, h, id, r);
  }
  [[nodiscard]] Status SaveSystemVariable(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kSystemVariable, h, data, r);
  }
  [[nodiscard]] Status DelSystemVariableById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kSystemVariable, h, id, r);
  }
  [[nodiscard]] Status UpdateSystemVariableById(Headers& h, const std::string& id, const Body& data,
                                                json::Value* r) {
    return UpdateById(resources::kSystemVariable, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceSystemVariableById(Headers& h, const std::string& id,
                                                 const Body& data, json::Value* r) {
    return ReplaceById(resources::kSystemVariable, h, id, data, r);
  }

  // FlowTask (flow service)
  [[nodiscard]] Status FindFlowTaskQuery(Headers& h, const json::Value& query, json::Value* r) {
    return FindQuery(resources::kFlowTask, h, query, r);
  }
  // GET flow/flowTask/<id>, reporting the status: {400, error} when nothing was received
  // (no token, failed exchange), {status, ok} for 200-204, else {status, New(trimmed body)}.
  [[nodiscard]] StatusReply FindFlowTaskById(Headers& h, const std::string& id, json::Value* r);
  [[nodiscard]] Status SaveFlowTask(Headers& h, const Body& data, json::Value* r) {
    return Save(resources::kFlowTask, h, data, r);
  }
  [[nodiscard]] Status DelFlowTaskById(Headers& h, const std::string& id, json::Value* r) {
    return DelById(resources::kFlowTask, h, id, r);
  }
  [[nodiscard]] Status UpdateFlowTaskById(Headers& h, const std::string& id, const Body& data,
                                          json::Value* r) {
    return UpdateById(resources::kFlowTask, h, id, data, r);
  }
  [[nodiscard]] Status ReplaceFlowTaskById(Headers& h, const std::string& id, const Body& data,
                                           json::Value* r) {
    return ReplaceById(resources::kFlowTask, h, id, data, r);
  }

  // Ext: the records of an extension table (ext service). Note the two placements of
  // "many": after the table name for SaveManyExt, before it for UpdateManyExt and
  // DelManyExt.
  [[nodiscard]] Status FindExtQuery(Headers& h, const std::string& tableName,
                                    const json::Value& query, json::Value* r) {
    return FindQuery(resources::Ext(tableName), h, query, r);
  }
  [[nodiscard]] Status FindExtById(Headers& h, const std::string& tableName, const std::string& id,
                                   json::Value* r) {
    return FindById(resources::Ext(tableName), h, id, r);
  }
  [[nodiscard]] Status SaveExt(Headers& h, const std::string& tableName, const Body& data,
                               json::Value* r) {
    return Save(resources::Ext(tableName), h, data, r);
  }
  // POST ext/ext/<tableName>/many.
  [[nodiscard]] Status SaveManyExt(Headers& h, const std::string& tableName, const Body& data,
                                   json::Value* r) {
    return Request(Verb::kPost, Service::kExt, resources::Ext(tableName).Item("many"), {}, h, data,
                   r);
  }
  [[nodiscard]] Status DelExtById(Headers& h, const std::string& tableName, const std::string& id,
                                  json::Value* r) {
    return DelById(resources::Ext(tableName), h, id, r);
  }
  // DELETE ext/ext/<tableName>: a text is written unchanged, any other value in its
  // json::FormatValue form.
  [[nodiscard]] Status DelExtAll(Headers& h, const json::Value& tableName, json::Value* r);
  // DELETE ext/ext/many/<tableName>?query=...
  [[nodiscard]] Status DelManyExt(Headers& h, const std::string& tableName,
                                  const json::Value& query, json::Value* r);
  [[nodiscard]] Status UpdateExtById(Headers& h, const std::string& tableName,
                                     const std::string& id, const Body& data, json::Value* r) {
    return UpdateById(resources::Ext(tableName), h, id, data, r);
  }
  // PATCH ext/ext/many/<tableName>?query=...
  [[nodiscard]] Status UpdateManyExt(Headers& h, const std::string& tableName,
                                     const json::Value& query, const Body& data, json::Value* r);
  [[nodiscard]] Status ReplaceExtById(Headers& h, const std::string& tableName,
                                      const std::string& id, const Body& data, json::Value* r) {
    return ReplaceById(resources::Ext(tableName), h, id, data, r);
  }

  // ---- Data and command operations ------------------------------------------------------
  // GET core/data/latest?query=<query as JSON>.
  [[nodiscard]] Status GetLatest(Headers& h, const json::Value& query, json::Value* r);
  // POST core/data/latest with the query as the body.
  [[nodiscard]] Status PostLatest(Headers& h, const json::Value& query, json::Value* r) {
    return Request(Verb::kPost, Service::kCore, "core/data/latest", {}, h, query, r);
  }
  // GET core/data/query?query=<query as JSON>.
  [[nodiscard]] Status GetQuery(Headers& h, const json::Value& query, json::Value* r);
  // POST core/data/query with the query as the body.
  [[nodiscard]] Status PostQuery(Headers& h, const json::Value& query, json::Value* r) {
    return Request(Verb::kPost, Service::kCore, "core/data/query", {}, h, query, r);
  }
  // POST driver/driver/<id>/command (driver service).
  [[nodiscard]] Status ChangeCommand(Headers& h, const std::string& id, const Body& data,
                                     json::Value* r) {
    return Request(Verb::kPost, Service::kDriver, "driver/driver/" + id + "/command", {}, h, data,
                   r);
  }
  // POST driver/driver/batchRun (driver service).
  [[nodiscard]] Status BatchCommand(Headers& h, const Body& data, json::Value* r) {
    return Request(Verb::kPost, Service::kDriver, "driver/driver/batchRun", {}, h, data, r);
  }
};

}  // namespace marrick::api
