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
// returns, or later from another thread (a delay handler calls it when its wait is over).
// Handle must not throw. The handler object itself need only live until Handle returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const std::string& project, json::Value config, HandlerDone done) = 0;
  // Called when the envelope fails the job before Handle ran, before the fail command goes
  // out: the handler gives up what it holds for the job, so that the engine, which offers
  // the job again as soon as it is failed, finds it free.
  virtual void Release() {}
  // Called by Resume instead of Handle: the handler carries on with work begun for this job
  // earlier (a delay recorded by an earlier activation) and calls `done` exactly once, as
  // Handle does. Must not throw. The default fails the job.
  virtual void Resume(HandlerDone done);
};

// How the envelope's commands about a job reach the engine. The envelope hands each command
// over as an attempt function; the sender calls it, each time with that attempt's deadline,
// as often as it sees fit (again after a transient error, say), and then `sent` with the
// last attempt's status, exactly once, on any thread. Neither function may throw.
class CommandSender {
 public:
  enum class Command { kComplete, kFail };
  using Attempt = std::move_only_function<Status(zeebe::Deadline deadline)>;
  using Sent = std::move_only_function<void(Status status)>;
  virtual ~CommandSender() = default;
  // `activation_deadline_ms`: when the job's activation times out (epoch ms).
  virtual void Send(Command command, int64_t key, int64_t activation_deadline_ms,
                    Attempt attempt, Sent sent) = 0;
};

// Sends each command once, on the calling thread, with a 10-second deadline.
CommandSender& SendOnce();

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

// Runs `handler` for `job` and reports the outcome through `client`, which must outlive the
// handler's call of `done`. Failures are logged ("流程 [<process>] <error>") and the job is
// failed with the error text unchanged. An exception thrown while the job is decoded or
// resolved, or while the outcome is reported, fails the job ("任务处理异常:<what>") instead
// of leaving it unanswered; none leaves this function or `done`.
//
// The commands go out through `sender`. A completion that fails is logged ("流程 [<process>]
// 发请求错误,<error>") and ends the job's handling: a failed completion never becomes a
// fail command (the sender decides whether to try again).
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, Handler& handler,
          CommandSender& sender = SendOnce());

// As Flow, for a job whose configuration was settled by an earlier activation: the headers,
// the project and the configuration are neither read nor resolved; the variables are decoded
// as Flow does (the completion carries them), and then handler.Resume runs.
void Resume(zeebe::JobClient& client, const zeebe::Job& job, Handler& handler,
            CommandSender& sender = SendOnce());

}  // namespace marrick::flow
