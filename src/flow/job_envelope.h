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
// The handler object itself need only live until Handle returns.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const std::string& project, json::Value config, HandlerDone done) = 0;
};

// Runs `handler` for `job` and reports the outcome through `client`, which must outlive the
// handler's call of `done`. Failures are logged ("流程 [<process>] <error>") and the job is
// failed with the error text unchanged.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, Handler& handler);

}  // namespace marrick::flow
