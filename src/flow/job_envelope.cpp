#include "flow/job_envelope.h"

#include <exception>

#include "flow/convert_variable.h"
#include "flow/wrapped_error.h"
#include "logging/job_entry.h"
#include "metrics/metrics.h"

namespace marrick::flow {

namespace {

constexpr std::string_view kExceptionPrefix = "任务处理异常:";

Error FromException(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error(std::string(kExceptionPrefix) + e.what());
  } catch (...) {
    return Error(std::string(kExceptionPrefix) + "unknown exception");
  }
}

// What reporting the outcome needs once the handler is done. The variables are kept as
// their JSON text, not as a parsed document: a job may wait for a long time, and the text
// is the smaller form.
struct Completion {
  zeebe::JobClient* client;
  int64_t key;
  int32_t retries;
  int64_t process_instance_key;
  std::string process_id;
  std::string element_id;
  std::string variables;  // the variables' JSON text as re-encoded by the envelope
};

// Each command's deadline.
constexpr auto kCommandTimeout = std::chrono::seconds(10);

zeebe::Deadline CommandDeadline() {
  return std::chrono::system_clock::now() + kCommandTimeout;
}

logging::AboutJob Log(const Completion& c) {
  return logging::AboutJob({.job_key = c.key,
                            .process_instance_key = c.process_instance_key,
                            .element_id = c.element_id,
                            .bpmn_process_id = c.process_id});
}

// Reports a failure of the envelope: logged, then the job is failed with the text as is.
void Report(const Completion& c, const Error& error) {
  Log(c).Errorf("流程 [{}] {}", c.process_id, error.text());
  // A resolution cut short by the stop is not the job's failure.
  if (!error.Is(ErrorKind::kCanceled)) metrics::JobFailed(error.text());
  zeebe::Job job;
  job.Key = c.key;
  job.Retries = c.retries;
  if (auto failed = zeebe::FailJob(CommandDeadline(), *c.client, job, error.text()); !failed) {
    Log(c).Errorf("流程 [{}] 失败请求错误,{}", c.process_id, failed.error().text());
  }
}

// Steps after the handler: store a non-empty result under the element id and complete
// the job with all its variables. An error here is reported as the job's failure.
Status Complete(const Completion& c, Result<HandlerResult> result) {
  if (!result) return Fail("处理结果错误," + result.error().text());
  std::string variables = c.variables;
  if (!result->empty()) {
    auto parsed = json::Parse(c.variables);
    if (!parsed) return Fail("创建请求错误," + parsed.error().text());
    parsed->AsObject().Set(c.element_id, json::Value(std::move(*result)));
    auto text = json::Marshal(*parsed);
    if (!text) return Fail("创建请求错误," + text.error().text());
    variables = std::move(*text);
  }
  if (auto sent = c.client->CompleteJob(c.key, variables, CommandDeadline()); !sent) {
    metrics::JobFailed("发请求错误," + sent.error().text());
    Log(c).Errorf("流程 [{}] 发请求错误,{}", c.process_id, sent.error().text());
    return {};
  }
  metrics::JobCompleted();
  Log(c).Debugf("执行任务 [{}] 成功", c.process_id);
  return {};
}

// The handler's done callback: reports the outcome; nothing is thrown out of it.
HandlerDone MakeDone(Completion completion) {
  return [c = std::move(completion)](Result<HandlerResult> result) noexcept {
    try {
      if (auto s = Complete(c, std::move(result)); !s) Report(c, s.error());
    } catch (...) {
      // Whatever was sent before the exception, the job is answered once more with a
      // failure: a second answer is refused by the engine, a missing one would strand it.
      try {
        Report(c, FromException(std::current_exception()));
      } catch (...) {
      }
    }
  };
}

// Decodes the job's variables ("null" holds none) and re-encodes them, as the completion
// carries them.
Result<json::Value> DecodeVariables(const zeebe::Job& job, std::string& text) {
  auto parsed_variables = json::Parse(job.Variables);
  if (!parsed_variables) return Fail("获取变量错误," + parsed_variables.error().text());
  json::Value variables = std::move(*parsed_variables);
  if (variables.IsNull()) variables = json::Object();
  if (!variables.IsObject()) {
    return Fail("获取变量错误,json: cannot unmarshal " + std::string(json::KindName(variables)) +
                " into value of type object");
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::AboutJob(zeebe::LogRef(job))
        .Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, json::FormatValue(variables));
  }
  auto marshalled = json::Marshal(variables);
  if (!marshalled) return Fail(marshalled.error());
  text = std::move(*marshalled);
  return variables;
}

// The project id: the text form of the top-level member "#project" (the name taken
// literally). Absent when there is no such member.
std::optional<std::string> ProjectId(const json::Object& variables) {
  const json::Value* project = variables.Find("#project");
  if (project == nullptr) return std::nullopt;
  switch (project->type()) {
    case json::Type::kNull:
      return std::string();
    case json::Type::kString:
      return project->AsString();
    default: {
      std::string text;
      if (!json::Write(*project, text)) return std::string();
      return text;
    }
  }
}

// The envelope up to the handler call. On success the handler has been called and owns
// the rest of the outcome; on error nothing has been reported yet.
Status flowHandler(const Context& ctx, const zeebe::Job& job, Handler& handler,
                   Completion completion, bool& handler_called) {
  auto prepared = PrepareJob(ctx, job);
  if (!prepared) return Fail(prepared.error());
  completion.variables = std::move(prepared->variables);
  // From here on the handler's done callback reports the outcome, also a failure.
  handler_called = true;
  handler.Handle(prepared->project, std::move(prepared->config), MakeDone(std::move(completion)));
  return {};
}

// Runs `step` (the envelope up to the handler call) and answers for its errors and
// exceptions: before the handler ran, the job is failed.
template <class Step>
void Run(const zeebe::Job& job, const Completion& for_errors, Step step) {
  bool handler_called = false;
  Status status;
  try {
    status = step(handler_called);
  } catch (...) {
    // An exception out of Handle breaks its contract: the handler may or may not have
    // passed `done` on, so the envelope cannot answer for it.
    if (handler_called) {
      logging::AboutJob(zeebe::LogRef(job))
          .Errorf("流程 [{}] {}", job.BpmnProcessId,
                  FromException(std::current_exception()).text());
      return;
    }
    status = Fail(FromException(std::current_exception()));
  }
  if (!status) Report(for_errors, status.error());
}

Completion NewCompletion(zeebe::JobClient& client, const zeebe::Job& job) {
  return Completion{.client = &client,
                    .key = job.Key,
                    .retries = job.Retries,
                    .process_instance_key = job.ProcessInstanceKey,
                    .process_id = job.BpmnProcessId,
                    .element_id = job.ElementId};
}

}  // namespace

Result<PreparedJob> PrepareJob(const Context& ctx, const zeebe::Job& job) {
  std::map<std::string, std::string> headers;
  auto parsed_headers = json::Parse(job.CustomHeaders);
  if (!parsed_headers) return Fail("获取header错误," + parsed_headers.error().text());
  if (auto s = json::FromValue(*parsed_headers, headers); !s) {
    return Fail("获取header错误," + s.error().text());
  }
  auto config_header = headers.find("config");
  if (config_header == headers.end()) return Fail("未找到配置字段");
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::AboutJob(zeebe::LogRef(job))
        .Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, json::FormatValue(*parsed_headers));
  }

  PreparedJob prepared;
  auto variables = DecodeVariables(job, prepared.variables);
  if (!variables) return Fail(variables.error());

  auto project = ProjectId(variables->AsObject());
  if (!project) return Fail("未找到项目ID");
  prepared.project = std::move(*project);

  auto config = json::Parse(config_header->second);
  if (!config) return Fail("转换配置信息错误," + config.error().text());

  auto resolved = ConvertVariable(ctx, *variables, std::move(*config));
  if (!resolved) return Fail(Wrapped("变量替换错误," + resolved.error().text(), resolved.error()));
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::AboutJob(zeebe::LogRef(job)).Debugf("处理后的数据: {}", json::FormatValue(*resolved));
  }
  prepared.config = std::move(*resolved);
  return prepared;
}

Result<std::string> EncodeVariables(const zeebe::Job& job) {
  std::string text;
  if (auto variables = DecodeVariables(job, text); !variables) return Fail(variables.error());
  return text;
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, Handler& handler) {
  Completion completion = NewCompletion(client, job);
  const Completion for_errors = completion;
  Run(job, for_errors, [&](bool& handler_called) {
    return flowHandler(ctx, job, handler, std::move(completion), handler_called);
  });
}

}  // namespace marrick::flow
