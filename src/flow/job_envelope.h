#pragma once

// The job envelope: runs one node handler for one activated job. It turns the job into the
// handler's inputs (the configuration from the custom header "config", resolved against
// the process variables; the project id from the variable "#project"), calls the handler,
// and reports the outcome to the engine: the job is completed with every variable it
// carried (plus a non-empty handler result under the element id), or failed with the error
// text and one retry fewer.

#include <functional>
#include <string>

#include "errors/error.h"
#include "flow/context.h"
#include "json/json.h"
#include "zeebe/job.h"
#include "zeebe/job_client.h"

namespace marrick::flow {

// Process variables a handler adds; stored under the job's element id when not empty.
using HandlerResult = json::Object;

// Receives a handler's outcome. Called exactly once, on any thread.
using HandlerDone = std::move_only_function<void(Result<HandlerResult>)>;

// The node logic the envelope runs. Handle must call `done` exactly once: before it
// returns, or later from another thread. Handle must not throw. The handler object itself
// need only live until Handle returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const std::string& project, json::Value config, HandlerDone done) = 0;
};

// A job's inputs as the envelope reads them before the handler runs.
struct PreparedJob {
  std::string project;    // the text form of the variable "#project"
  json::Value config;     // the "config" header, resolved against the variables
  std::string variables;  // the variables' JSON text, as the completion sends them back
};

// The envelope's steps before the handler: decodes the custom headers, finds "config",
// decodes the variables and "#project", parses the configuration and resolves it with
// ConvertVariable. The error's text is the one the job is failed with ("获取header错误,…",
// "未找到配置字段", "获取变量错误,…", "未找到项目ID", "转换配置信息错误,…", "变量替换错误,…");
// a resolution cut short by a stop keeps ErrorKind::kCanceled.
[[nodiscard]] Result<PreparedJob> PrepareJob(const Context& ctx, const zeebe::Job& job);

// The job's variables decoded ("null" holds none) and encoded again, as a completion sends
// them back; the error's text is the one the job is failed with ("获取变量错误,…").
[[nodiscard]] Result<std::string> EncodeVariables(const zeebe::Job& job);

// Runs `handler` for `job` and reports the outcome through `client`, which must outlive the
// handler's call of `done`: the job is completed, or failed with the error text unchanged
// (logged as "流程 [<process>] <error>"), each command sent once with a 10-second deadline.
// An exception thrown while the job is decoded or resolved, or while the outcome is
// reported, fails the job ("任务处理异常:<what>") instead of leaving it unanswered; none
// leaves this function or `done`. A completion that fails is logged ("流程 [<process>]
// 发请求错误,<error>") and ends the job's handling: it never becomes a fail command.
//
// The delay worker runs its jobs through its own stages (src/delay) and uses PrepareJob and
// EncodeVariables from here; Flow is the envelope for a node that answers at once.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, Handler& handler);

}  // namespace marrick::flow
