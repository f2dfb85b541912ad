// The resource, data and command operations: method, service, path, parameters and body of
// each, and the operations that report a status.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "api_fixture.h"

namespace marrick::api {
namespace {

using Call = std::function<Status(Client&, Headers&, json::Value*)>;

// One row of the operations table: how to call an operation and the request that call must
// produce. AllOperations fills rows by position, so a field moved or inserted here shifts the
// values of each row. Two tests walk the table: EveryOperationOnTheWire compares the whole
// request, EveryOperationReachesItsService uses only service, path and call.
struct Operation {
  // Used only to label failure messages, so it need not be a method's name: "DelExtAll number" is
  // a second row for DelExtAll.
  std::string name;
  // Doubles as an index: EveryOperationReachesItsService casts it to size_t to find the one server
  // that may receive the request.
  Service service;
  std::string method;
  std::string path;   // as the server receives it
  std::string query;  // the raw query text; empty for none
  std::string body;   // as the server receives it; empty for none
  // Headers go in by reference because the client adds to them. The result pointer may be null,
  // which the per-service test relies on.
  Call call;
};

// The one query that the table's rows pass. It ends up either in the URL, as kQ, or as a JSON
// body, as PostLatest and PostQuery do with {"id":"x"}.
const json::Value kQuery = json::Object{{"id", "x"}};
// kQuery as it must appear in the URL: the compact JSON {"id":"x"} percent-encoded under the key
// "query", with %7B for the opening brace, %22 for a quote, %3A for the colon and %7D for the
// closing brace. Change it together with kQuery.
const std::string kQ = "query=%7B%22id%22%3A%22x%22%7D";
const Body kData = json::Object{{"v", 1}};
// The exact bytes expected for kData, with no spaces and no trailing newline, since bodies are
// compared as text and not as parsed JSON.
const std::string kD = R"({"v":1})";
// Written out again as "i1" in the expected paths, so a new value here must be changed there too.
// It needs no escaping; the escaping of a path segment is checked in the DriverConfig test with "d
// 1".
const std::string kId = "i1";
const std::string kTable = "t1";

// Every operation of the client with its expected request.
std::vector<Operation> AllOperations() {
  using S = Service;
  using H = Headers;
  using V = json::Value;
  // A new row is picked up by both table tests. The lambdas capture nothing because the constants
  // they use are at namespace scope. Rows that break the common pattern deserve care: updating or
  // replacing a setting takes no id and leaves it out of the path, FindNodeById goes through
  // "/_id/", SaveManyExt puts "many" after the table while DelManyExt and UpdateManyExt put it
  // before, and UpdateManyExt alone sends both a query and a body. FindFlowTaskById returns a
  // StatusReply, so its row takes .status to fit Call. DelExtAll takes a JSON value, and the
  // number 12 must become the path segment "12".
  return {
      // Event
      {"FindEventQuery", S::kEvent, "GET", "/event/event", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindEventQuery(h, kQuery, r); }},
      {"FindEventById", S::kEvent, "GET", "/event/event/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindEventById(h, kId, r); }},
      {"SaveEvent", S::kEvent, "POST", "/event/event", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveEvent(h, kData, r); }},
      {"DelEventById", S::kEvent, "DELETE", "/event/event/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelEventById(h, kId, r); }},
      {"UpdateEventById", S::kEvent, "PATCH", "/event/event/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateEventById(h, kId, kData, r); }},
      {"ReplaceEventById", S::kEvent, "PUT", "/event/event/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceEventById(h, kId, kData, r); }},
      // Handler
      {"FindHandlerQuery", S::kEvent, "GET", "/event/eventHandler", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindHandlerQuery(h, kQuery, r); }},
      {"FindHandlerById", S::kEvent, "GET", "/event/eventHandler/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindHandlerById(h, kId, r); }},
      {"SaveHandler", S::kEvent, "POST", "/event/eventHandler", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveHandler(h, kData, r); }},
      {"DelHandlerById", S::kEvent, "DELETE", "/event/eventHandler/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelHandlerById(h, kId, r); }},
      {"UpdateHandlerById", S::kEvent, "PATCH", "/event/eventHandler/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateHandlerById(h, kId, kData, r); }},
      {"ReplaceHandlerById", S::kEvent, "PUT", "/event/eventHandler/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceHandlerById(h, kId, kData, r); }},
      // Model
      {"FindModelQuery", S::kCore, "GET", "/core/model", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindModelQuery(h, kQuery, r); }},
      {"FindModelById", S::kCore, "GET", "/core/model/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindModelById(h, kId, r); }},
      {"SaveModel", S::kCore, "POST", "/core/model", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveModel(h, kData, r); }},
      {"DelModelById", S::kCore, "DELETE", "/core/model/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelModelById(h, kId, r); }},
      {"UpdateModelById", S::kCore, "PATCH", "/core/model/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateModelById(h, kId, kData, r); }},
      {"ReplaceModelById", S::kCore, "PUT", "/core/model/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceModelById(h, kId, kData, r); }},
      // Node: FindNodeById on its own path, and FindTagsById
      {"FindNodeQuery", S::kCore, "GET", "/core/node", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindNodeQuery(h, kQuery, r); }},
      {"FindNodeById", S::kCore, "GET", "/core/node/_id/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindNodeById(h, kId, r); }},
      {"FindTagsById", S::kCore, "GET", "/core/node/tag/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindTagsById(h, kId, r); }},
      {"SaveNode", S::kCore, "POST", "/core/node", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveNode(h, kData, r); }},
      {"DelNodeById", S::kCore, "DELETE", "/core/node/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelNodeById(h, kId, r); }},
      {"UpdateNodeById", S::kCore, "PATCH", "/core/node/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateNodeById(h, kId, kData, r); }},
      {"ReplaceNodeById", S::kCore, "PUT", "/core/node/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceNodeById(h, kId, kData, r); }},
      // Setting: update and replace without id
      {"FindSettingQuery", S::kCore, "GET", "/core/setting", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindSettingQuery(h, kQuery, r); }},
      {"FindSettingById", S::kCore, "GET", "/core/setting/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindSettingById(h, kId, r); }},
      {"SaveSetting", S::kCore, "POST", "/core/setting", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveSetting(h, kData, r); }},
      {"DelSettingById", S::kCore, "DELETE", "/core/setting/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelSettingById(h, kId, r); }},
      {"UpdateSettingById", S::kCore, "PATCH", "/core/setting", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateSettingById(h, kData, r); }},
      {"ReplaceSettingById", S::kCore, "PUT", "/core/setting", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceSettingById(h, kData, r); }},
      // Table
      {"FindTableQuery", S::kExt, "GET", "/ext/table", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindTableQuery(h, kQuery, r); }},
      {"FindTableById", S::kExt, "GET", "/ext/table/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindTableById(h, kId, r); }},
      {"SaveTable", S::kExt, "POST", "/ext/table", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveTable(h, kData, r); }},
      {"DelTableById", S::kExt, "DELETE", "/ext/table/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelTableById(h, kId, r); }},
      {"UpdateTableById", S::kExt, "PATCH", "/ext/table/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateTableById(h, kId, kData, r); }},
      {"ReplaceTableById", S::kExt, "PUT", "/ext/table/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceTableById(h, kId, kData, r); }},
      // User
      {"FindUserQuery", S::kCore, "GET", "/core/user", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindUserQuery(h, kQuery, r); }},
      {"FindUserById", S::kCore, "GET", "/core/user/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindUserById(h, kId, r); }},
      {"SaveUser", S::kCore, "POST", "/core/user", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveUser(h, kData, r); }},
      {"DelUserById", S::kCore, "DELETE", "/core/user/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelUserById(h, kId, r); }},
      {"UpdateUserById", S::kCore, "PATCH", "/core/user/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateUserById(h, kId, kData, r); }},
      {"ReplaceUserById", S::kCore, "PUT", "/core/user/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceUserById(h, kId, kData, r); }},
      // Warn: "archive" on every operation, before "query"
      {"FindWarnQuery", S::kWarning, "GET", "/warning/warning", "archive=true&" + kQ, "",
       [](Client& c, H& h, V* r) { return c.FindWarnQuery(h, true, kQuery, r); }},
      {"FindWarnById", S::kWarning, "GET", "/warning/warning/i1", "archive=false", "",
       [](Client& c, H& h, V* r) { return c.FindWarnById(h, kId, false, r); }},
      {"SaveWarn", S::kWarning, "POST", "/warning/warning", "archive=true", kD,
       [](Client& c, H& h, V* r) { return c.SaveWarn(h, kData, true, r); }},
      {"DelWarnById", S::kWarning, "DELETE", "/warning/warning/i1", "archive=false", "",
       [](Client& c, H& h, V* r) { return c.DelWarnById(h, kId, false, r); }},
      {"UpdateWarnById", S::kWarning, "PATCH", "/warning/warning/i1", "archive=true", kD,
       [](Client& c, H& h, V* r) { return c.UpdateWarnById(h, kId, true, kData, r); }},
      {"ReplaceWarnById", S::kWarning, "PUT", "/warning/warning/i1", "archive=false", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceWarnById(h, kId, false, kData, r); }},
      // Gateway, and FindGatewayByType
      {"FindGatewayQuery", S::kGateway, "GET", "/gateway/gateway", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindGatewayQuery(h, kQuery, r); }},
      {"FindGatewayById", S::kGateway, "GET", "/gateway/gateway/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindGatewayById(h, kId, r); }},
      {"FindGatewayByType", S::kGateway, "GET", "/gateway/gateway/type/mqtt", "", "",
       [](Client& c, H& h, V* r) { return c.FindGatewayByType(h, "mqtt", r); }},
      {"SaveGateway", S::kGateway, "POST", "/gateway/gateway", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveGateway(h, kData, r); }},
      {"DelGatewayById", S::kGateway, "DELETE", "/gateway/gateway/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelGatewayById(h, kId, r); }},
      {"UpdateGatewayById", S::kGateway, "PATCH", "/gateway/gateway/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateGatewayById(h, kId, kData, r); }},
      {"ReplaceGatewayById", S::kGateway, "PUT", "/gateway/gateway/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceGatewayById(h, kId, kData, r); }},
      // Log
      {"FindLogQuery", S::kCore, "GET", "/core/log", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindLogQuery(h, kQuery, r); }},
      {"FindLogById", S::kCore, "GET", "/core/log/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindLogById(h, kId, r); }},
      {"SaveLog", S::kCore, "POST", "/core/log", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveLog(h, kData, r); }},
      {"DelLogById", S::kCore, "DELETE", "/core/log/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelLogById(h, kId, r); }},
      {"UpdateLogById", S::kCore, "PATCH", "/core/log/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateLogById(h, kId, kData, r); }},
      {"ReplaceLogById", S::kCore, "PUT", "/core/log/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceLogById(h, kId, kData, r); }},
      // Flow
      {"FindFlowQuery", S::kFlow, "GET", "/flow/flow", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindFlowQuery(h, kQuery, r); }},
      {"FindFlowById", S::kFlow, "GET", "/flow/flow/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindFlowById(h, kId, r); }},
      {"SaveFlow", S::kFlow, "POST", "/flow/flow", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveFlow(h, kData, r); }},
      {"DelFlowById", S::kFlow, "DELETE", "/flow/flow/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelFlowById(h, kId, r); }},
      {"UpdateFlowById", S::kFlow, "PATCH", "/flow/flow/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateFlowById(h, kId, kData, r); }},
      {"ReplaceFlowById", S::kFlow, "PUT", "/flow/flow/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceFlowById(h, kId, kData, r); }},
      // SystemVariable
      {"FindSystemVariableQuery", S::kCore, "GET", "/core/systemVariable", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindSystemVariableQuery(h, kQuery, r); }},
      {"FindSystemVariableById", S::kCore, "GET", "/core/systemVariable/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindSystemVariableById(h, kId, r); }},
      {"SaveSystemVariable", S::kCore, "POST", "/core/systemVariable", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveSystemVariable(h, kData, r); }},
      {"DelSystemVariableById", S::kCore, "DELETE", "/core/systemVariable/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelSystemVariableById(h, kId, r); }},
      {"UpdateSystemVariableById", S::kCore, "PATCH", "/core/systemVariable/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateSystemVariableById(h, kId, kData, r); }},
      {"ReplaceSystemVariableById", S::kCore, "PUT", "/core/systemVariable/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceSystemVariableById(h, kId, kData, r); }},
      // Department
      {"FindDepartmentById", S::kCore, "GET", "/core/department/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindDepartmentById(h, kId, r); }},
      // FlowTask
      {"FindFlowTaskQuery", S::kFlow, "GET", "/flow/flowTask", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindFlowTaskQuery(h, kQuery, r); }},
      {"FindFlowTaskById", S::kFlow, "GET", "/flow/flowTask/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindFlowTaskById(h, kId, r).status; }},
      {"SaveFlowTask", S::kFlow, "POST", "/flow/flowTask", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveFlowTask(h, kData, r); }},
      {"DelFlowTaskById", S::kFlow, "DELETE", "/flow/flowTask/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelFlowTaskById(h, kId, r); }},
      {"UpdateFlowTaskById", S::kFlow, "PATCH", "/flow/flowTask/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateFlowTaskById(h, kId, kData, r); }},
      {"ReplaceFlowTaskById", S::kFlow, "PUT", "/flow/flowTask/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceFlowTaskById(h, kId, kData, r); }},
      // Ext: the two placements of "many"
      {"FindExtQuery", S::kExt, "GET", "/ext/ext/t1", kQ, "",
       [](Client& c, H& h, V* r) { return c.FindExtQuery(h, kTable, kQuery, r); }},
      {"FindExtById", S::kExt, "GET", "/ext/ext/t1/i1", "", "",
       [](Client& c, H& h, V* r) { return c.FindExtById(h, kTable, kId, r); }},
      {"SaveExt", S::kExt, "POST", "/ext/ext/t1", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveExt(h, kTable, kData, r); }},
      {"SaveManyExt", S::kExt, "POST", "/ext/ext/t1/many", "", kD,
       [](Client& c, H& h, V* r) { return c.SaveManyExt(h, kTable, kData, r); }},
      {"DelExtById", S::kExt, "DELETE", "/ext/ext/t1/i1", "", "",
       [](Client& c, H& h, V* r) { return c.DelExtById(h, kTable, kId, r); }},
      {"DelExtAll", S::kExt, "DELETE", "/ext/ext/t1", "", "",
       [](Client& c, H& h, V* r) { return c.DelExtAll(h, json::Value(kTable), r); }},
      {"DelExtAll number", S::kExt, "DELETE", "/ext/ext/12", "", "",
       [](Client& c, H& h, V* r) { return c.DelExtAll(h, json::Value(12), r); }},
      {"DelManyExt", S::kExt, "DELETE", "/ext/ext/many/t1", kQ, "",
       [](Client& c, H& h, V* r) { return c.DelManyExt(h, kTable, kQuery, r); }},
      {"UpdateExtById", S::kExt, "PATCH", "/ext/ext/t1/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.UpdateExtById(h, kTable, kId, kData, r); }},
      {"UpdateManyExt", S::kExt, "PATCH", "/ext/ext/many/t1", kQ, kD,
       [](Client& c, H& h, V* r) { return c.UpdateManyExt(h, kTable, kQuery, kData, r); }},
      {"ReplaceExtById", S::kExt, "PUT", "/ext/ext/t1/i1", "", kD,
       [](Client& c, H& h, V* r) { return c.ReplaceExtById(h, kTable, kId, kData, r); }},
      // Data and command operations
      {"GetLatest", S::kCore, "GET", "/core/data/latest", kQ, "",
       [](Client& c, H& h, V* r) { return c.GetLatest(h, kQuery, r); }},
      {"PostLatest", S::kCore, "POST", "/core/data/latest", "", R"({"id":"x"})",
       [](Client& c, H& h, V* r) { return c.PostLatest(h, kQuery, r); }},
      {"GetQuery", S::kCore, "GET", "/core/data/query", kQ, "",
       [](Client& c, H& h, V* r) { return c.GetQuery(h, kQuery, r); }},
      {"PostQuery", S::kCore, "POST", "/core/data/query", "", R"({"id":"x"})",
       [](Client& c, H& h, V* r) { return c.PostQuery(h, kQuery, r); }},
      {"ChangeCommand", S::kDriver, "POST", "/driver/driver/d1/command", "", kD,
       [](Client& c, H& h, V* r) { return c.ChangeCommand(h, "d1", kData, r); }},
      {"BatchCommand", S::kDriver, "POST", "/driver/driver/batchRun", "", kD,
       [](Client& c, H& h, V* r) { return c.BatchCommand(h, kData, r); }},
  };
}

using OperationsTest = ApiTest;

// Runs each row against the fixture's one server and compares the recorded request field by field.
// Which service a request belongs to shows here only as the path prefix; the choice of endpoint is
// the next test's concern.
TEST_F(OperationsTest, EveryOperationOnTheWire) {
  // The token is filed under the project that the headers name below, so "Bearer t7" on the wire
  // proves that the lookup went by x-request-project and did not fall back to the default project.
  StoreToken("p7", TokenJson("Bearer", "t7"));
  // A default answer for any path lets a request to a wrong path still complete, so the mismatch
  // is reported by the path comparison and not as a failed call.
  server_.RespondByDefault({200, "application/json", R"({"ok":1})"});
  for (const auto& op : AllOperations()) {
    // Without this the count would grow by one per row and the check for exactly one request would
    // fail from the second row on.
    server_.ClearRequests();
    // Built anew for each row, because the client writes Authorization and other entries into the
    // caller's headers; reused headers could hide an operation that fails to add them itself.
    Headers headers{{"x-request-project", "p7"}};
    json::Value result;
    auto s = op.call(*client_, headers, &result);
    // A fatal check: the first operation to fail ends the test and the rows after it are not run.
    // The error text is read only on failure, when there is an error to read.
    ASSERT_TRUE(s) << op.name << ": " << s.error().text();
    // Holds for the deletes and the saves as well: a 200 answer is decoded into the result
    // whatever the method.
    EXPECT_EQ(result, (json::Object{{"ok", 1}})) << op.name;
    // Must come before Last(), which needs a recorded request. It also catches an operation that
    // sends its request twice.
    ASSERT_EQ(server_.RequestCount(), 1u) << op.name;
    auto request = server_.Last();
    EXPECT_EQ(request.method, op.method) << op.name;
    EXPECT_EQ(request.path, op.path) << op.name;
    // Compared undecoded, which pins both the escaping and the order of parameters: FindWarnQuery
    // must give "archive=true&query=%7B...", not the two the other way round.
    EXPECT_EQ(request.raw_query, op.query) << op.name;
    // Checked apart from the text, because a URL ending in a bare "?" also has an empty query
    // text.
    EXPECT_EQ(request.has_query, !op.query.empty()) << op.name;
    // Empty for the GET and DELETE rows, so a query that strayed into the body of such a request
    // fails here.
    EXPECT_EQ(request.body, op.body) << op.name;
    EXPECT_EQ(request.Header("Authorization"), "Bearer t7") << op.name;
    EXPECT_EQ(request.Header("x-request-project"), "p7") << op.name;
  }
}

// Without a Host each operation goes to its service's endpoint: here one local server per
// service.
TEST_F(OperationsTest, EveryOperationReachesItsService) {
  // Declared before the client, so the servers are destroyed after it. Slot i belongs to the
  // Service whose numeric value is i, and the same index is used for endpoints and for the owner
  // check below.
  std::vector<std::unique_ptr<testing::PlatformApiServer>> services;
  Endpoints endpoints;
  // Relies on the Service enumerators running from 0 to kServiceCount - 1 without gaps; otherwise
  // a row's service would point to another server or past the end.
  for (size_t i = 0; i < kServiceCount; ++i) {
    services.push_back(std::make_unique<testing::PlatformApiServer>(2));
    // The host is read a few lines down, after the start has succeeded. A server that cannot start
    // ends the test here, before a client is built on its endpoint.
    ASSERT_TRUE(services.back()->Start());
    // A 204 without a body counts as success for the table's operations and leaves nothing to
    // decode, which suits the null result passed below.
    services.back()->RespondByDefault({204, "", ""});
    endpoints[i] = services.back()->host();
  }
  // The configuration is left empty on purpose: with a Host set, as in the client that the timeout
  // test of DataSourceProxy builds, the endpoints would not decide where a request goes.
  auto client = MakeClient({}, endpoints);
  for (const auto& op : AllOperations()) {
    // Clears all servers, not just the owner's, since the counts of all of them are checked after
    // each call.
    for (auto& service : services) service->ClearRequests();
    // No project is named, so the client uses the default one and its token.
    Headers headers;
    ASSERT_TRUE(op.call(*client, headers, nullptr)) << op.name;
    for (size_t i = 0; i < kServiceCount; ++i) {
      const bool owner = i == static_cast<size_t>(op.service);
      // Checking the other servers for zero matters as much as the owner's one: for FindWarnQuery
      // the kWarning server must hold 1 request and the rest 0, so a request sent to two services
      // fails even though the right one got it.
      ASSERT_EQ(services[i]->RequestCount(), owner ? 1u : 0u)
          << op.name << " at " << ServiceName(static_cast<Service>(i));
      // Only the owner has a request to look at. The path still starts with the service's own
      // prefix, such as "/core/model", even though the endpoint already belongs to that service.
      if (owner) {
        EXPECT_EQ(services[i]->Last().path, op.path) << op.name;
      }
    }
  }

  // The three operations with rules of their own.
  StoreToken(std::string(kBaseToken), TokenJson("Bearer", "base"));
  // Shared by the three calls below, so the later ones start with what DriverConfig has added. The
  // base token stored just above is needed by FindProjectQuery: without it that call reports 200
  // and sends nothing, and the kSpm server would stay at 0 requests.
  Headers headers;
  // The loop clears before each call, not after, so its last row, BatchCommand, has left one
  // request on the kDriver server. Kept, it would make 2 with DriverConfig's and fail the count of
  // 1.
  for (auto& service : services) service->ClearRequests();
  EXPECT_FALSE(client->DriverConfig(headers, "d1", "s1"));  // 204 is not 200
  // Unlike DriverConfig, this call takes the 204 as a success.
  EXPECT_TRUE(client->DataSourceProxy(headers, "op", json::Object{}));
  // Only the code is compared: it is the server's own 204, which shows that the request was really
  // made, as the call skipped for want of a token would report 200.
  EXPECT_EQ(client->FindProjectQuery(headers, {}, json::Object{}, nullptr).code, 204);
  // kDataSource and kSpm have no row in the table, so these calls are the ones that check their
  // endpoints.
  const std::pair<Service, std::string> proxied[] = {
      {Service::kDriver, "/driver/driver/d1/s1/config"},
      {Service::kDataSource, "/ds/p/op"},
      {Service::kSpm, "/spm/project"},
  };
  for (const auto& [service, path] : proxied) {
    const auto& server = *services[static_cast<size_t>(service)];
    ASSERT_EQ(server.RequestCount(), 1u) << path;
    EXPECT_EQ(server.Last().path, path);
  }
}

// NaN has no JSON form, so writing the query fails. The operations must then give back the
// writer's error before they touch the headers or the network.
TEST_F(OperationsTest, UnwritableQuerySendsNothing) {
  const json::Value nan_query = json::Object{{"f", std::nan("")}};
  // The operations here send their query in the URL, alone or beside an archive flag, a table or a
  // body. The lambdas capture by reference because nan_query is local to the test; the vector does
  // not outlive it.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"FindModelQuery",
       [&](Client& c, Headers& h, json::Value* r) { return c.FindModelQuery(h, nan_query, r); }},
      {"FindWarnQuery", [&](Client& c, Headers& h,
                            json::Value* r) { return c.FindWarnQuery(h, true, nan_query, r); }},
      {"DelManyExt", [&](Client& c, Headers& h,
                         json::Value* r) { return c.DelManyExt(h, kTable, nan_query, r); }},
      {"UpdateManyExt",
       [&](Client& c, Headers& h, json::Value* r) {
         // kData can be written, so the error can come only from the query.
         return c.UpdateManyExt(h, kTable, nan_query, kData, r);
       }},
      {"GetLatest",
       [&](Client& c, Headers& h, json::Value* r) { return c.GetLatest(h, nan_query, r); }},
      {"GetQuery",
       [&](Client& c, Headers& h, json::Value* r) { return c.GetQuery(h, nan_query, r); }},
  };
  // Taken from the writer itself, so the test requires the text to pass through unchanged without
  // fixing its wording. Reading error() is valid because marshalling NaN fails.
  const std::string writer_error = json::Marshal(nan_query).error().text();
  for (const auto& [name, call] : calls) {
    Headers headers;
    auto s = call(*client_, headers, nullptr);
    // Fatal, as the next line reads an error that exists only on failure.
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), writer_error) << name;
    // Fixes the order of steps: the query is written before the project and token are put into the
    // caller's headers, so a failed call leaves them as they were.
    EXPECT_TRUE(headers.empty()) << name;
  }
  // One check after the loop is enough, because a request from any of the calls would leave the
  // count above zero.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The code and the status are reported side by side: the server's own code when the answer could
// be used or was refused, and 400 when the failure arose on the client's side.
TEST_F(OperationsTest, FindFlowTaskByIdReportsTheStatus) {
  struct Case {
    CannedResponse response;
    int code;
    // Three meanings: nullopt expects success, "*" expects a failure with any text, and anything
    // else is the exact error text.
    std::optional<std::string> error;
  };
  // 200, 201 and 204 succeed, but 205 does not although it is a 2xx: its body {"a":1} comes back
  // as the error text with code 205. The 404 body " \n task gone \n" is trimmed to "task gone".
  // The last case arrives as 200 but cannot be decoded, so the code becomes 400.
  const Case cases[] = {
      {{200, "application/json", R"({"id":"i1"})"}, 200, std::nullopt},
      {{201, "application/json", "{}"}, 201, std::nullopt},
      {{204, "", ""}, 204, std::nullopt},
      {{404, "text/plain", " \n task gone \n"}, 404, "task gone"},
      {{205, "application/json", R"({"a":1})"}, 205, R"({"a":1})"},
      {{200, "application/json", "{broken"}, 400, "*"},
  };
  for (const auto& c : cases) {
    // Each turn registers a new answer for the same method and path, which has to take the place
    // of the one before.
    server_.Respond("GET", "/flow/flowTask/i1", c.response);
    Headers headers;
    json::Value result;
    StatusReply reply = client_->FindFlowTaskById(headers, "i1", &result);
    EXPECT_EQ(reply.code, c.code) << c.response.body;
    if (!c.error) {
      EXPECT_TRUE(reply.status) << c.response.body;
    } else {
      ASSERT_FALSE(reply.status) << c.response.body;
      // The decoder's message for broken JSON is left open, so that a change in its wording does
      // not fail this test.
      if (*c.error != "*") {
        EXPECT_EQ(reply.status.error().text(), *c.error);
      }
    }
  }

  // The loop has left requests on the server; they must go before the count of 0 below can mean
  // anything.
  server_.ClearRequests();
  // No token is stored for this project, so the lookup fails with "redis: nil" and the call ends
  // with 400 before a request is sent.
  Headers headers{{"x-request-project", "nobody"}};
  StatusReply reply = client_->FindFlowTaskById(headers, "i1", nullptr);
  EXPECT_EQ(reply.code, 400);
  ASSERT_FALSE(reply.status);
  EXPECT_EQ(reply.status.error().text(), "redis: nil");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// For an operation that returns a plain Status the server's code is not reported, only the body as
// error text, with the white space at both ends removed: "\t in use \n" becomes "in use" and the
// inner space stays.
TEST_F(OperationsTest, UnsuccessfulStatusIsTheOperationsError) {
  server_.Respond("DELETE", "/ext/ext/t1/i1", {409, "text/plain", "\t in use \n"});
  Headers headers;
  auto s = client_->DelExtById(headers, kTable, kId, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "in use");
}

}  // namespace
}  // namespace marrick::api
