#include "flow/job_envelope.h"

#include "flow/convert_variable.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::flow {

namespace {

// What reporting the outcome needs once the handler is done. The variables are kept as
// their JSON text, not as a parsed document: a job may wait for a long time, and the text
// is the smaller form.
struct Completion {
  zeebe::JobClient* client;
  int64_t key;
  int32_t retries;
  std::string process_id;
  std::string element_id;
  std::string variables;  // the variables' JSON text as re-encoded by the envelope
};

// Reports a failure of the envelope: logged, then the job is failed with the text as is.
void Report(const Completion& c, const Error& error) {
  logging::Errorf("流程 [{}] {}", c.process_id, error.text());
  metrics::JobFailed(c.key, error.text());
  zeebe::Job job;
  job.Key = c.key;
  job.Retries = c.retries;
  if (auto failed = zeebe::FailJob(zeebe::kNoDeadline, *c.client, job, error.text()); !failed) {
    logging::Errorf("流程 [{}] 失败请求错误,{}", c.process_id, failed.error().text());
  }
}

// Steps after the handler: store a non-empty result under the element id and complete
// the job with all its variables.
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
  if (auto sent = c.client->CompleteJob(c.key, variables, zeebe::kNoDeadline); !sent) {
    return Fail("发请求错误," + sent.error().text());
  }
  metrics::JobCompleted(c.key);
  return {};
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
                   Completion completion) {
  std::map<std::string, std::string> headers;
  auto parsed_headers = json::Parse(job.CustomHeaders);
  if (!parsed_headers) return Fail("获取header错误," + parsed_headers.error().text());
  if (auto s = json::FromValue(*parsed_headers, headers); !s) {
    return Fail("获取header错误," + s.error().text());
  }
  auto config_header = headers.find("config");
  if (config_header == headers.end()) return Fail("未找到配置字段");
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, json::FormatValue(*parsed_headers));
  }

  auto parsed_variables = json::Parse(job.Variables);
  if (!parsed_variables) return Fail("获取变量错误," + parsed_variables.error().text());
  json::Value variables = std::move(*parsed_variables);
  if (variables.IsNull()) variables = json::Object();  // "null" holds no variables
  if (!variables.IsObject()) {
    return Fail("获取变量错误,json: cannot unmarshal " + std::string(json::KindName(variables)) +
                " into value of type object");
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, json::FormatValue(variables));
  }

  auto text = json::Marshal(variables);
  if (!text) return Fail(text.error());
  completion.variables = std::move(*text);

  auto project = ProjectId(variables.AsObject());
  if (!project) return Fail("未找到项目ID");

  auto config = json::Parse(config_header->second);
  if (!config) return Fail("转换配置信息错误," + config.error().text());

  auto resolved = ConvertVariable(ctx, variables, std::move(*config));
  if (!resolved) return Fail("变量替换错误," + resolved.error().text());
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debugf("处理后的数据: {}", json::FormatValue(*resolved));
  }

  // From here on the handler's done callback reports the outcome, also a failure.
  handler.Handle(*project, std::move(*resolved),
                 [c = std::move(completion)](Result<HandlerResult> result) {
                   if (auto s = Complete(c, std::move(result)); !s) {
                     Report(c, s.error());
                     return;
                   }
                   logging::Debugf("执行任务 [{}] 成功", c.process_id);
                 });
  return {};
}

}  // namespace

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, Handler& handler) {
  Completion completion{.client = &client,
                        .key = job.Key,
                        .retries = job.Retries,
                        .process_id = job.BpmnProcessId,
                        .element_id = job.ElementId};
  Completion for_errors = completion;
  if (auto s = flowHandler(ctx, job, handler, std::move(completion)); !s) {
    Report(for_errors, s.error());
  }
}

}  // namespace marrick::flow
