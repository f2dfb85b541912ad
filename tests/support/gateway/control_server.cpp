/*
 * Lets a test steer a running TestGateway with JSON: text becomes jobs and faults for it, and its
 * stored jobs, counters and faults become JSON again. Input is parsed in full before the gateway
 * is touched, so a malformed body or option changes nothing. The HTTP handlers are thin: they
 * parse, call the gateway or its job store, and turn a failed Result into an error status. The
 * command-line form of a fault goes through the same final check as the JSON form. The handlers
 * run on the HTTP server's threads while the gateway serves calls, so an answer shows the moment
 * it was put together.
 */
#include "control_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace marrick::testing {
namespace {

// Maximum copies one "count" may ask for, so that a typo cannot eat the machine.
constexpr int64_t kMaxCount = 10'000'000;

// A text passes through unparsed, so a test can hand out malformed JSON on purpose. An object or a
// list is written back as JSON text; a number, a boolean or null is refused.
Result<std::string> JsonText(const json::Value& v, std::string_view field) {
  if (v.IsString()) return v.AsString();
  if (v.IsObject() || v.IsArray()) return json::Marshal(v);
  return Fail(fmt::format("{} must be an object or a text", field));
}

// The target type comes from the field being filled, through the integer lambda in ParseOne.
template <class I>
Result<I> Integer(const json::Value& v, std::string_view field) {
  if (v.type() == json::Type::kInt) return static_cast<I>(v.AsInt());
  return Fail(fmt::format("{} must be an integer", field));
}

// Appends to `out` only after the whole object has passed, so a refused job adds no copies of
// itself.
Status ParseOne(const json::Value& v, std::vector<NewJob>& out) {
  if (!v.IsObject()) return Fail("a job must be a JSON object");
  NewJob job;
  int64_t count = 1;
  for (const auto& [name, value] : v.AsObject()) {
    // Fresh for each field: the lambdas report through it, and the test after the name chain stops
    // at the first bad value.
    Status status;
    auto text = [&](std::string& field) {
      if (!value.IsString())
        status = Fail(fmt::format("{} must be a text", name));
      else
        field = value.AsString();
    };
    auto json_text = [&](std::string& field) {
      auto t = JsonText(value, name);
      if (!t)
        status = Fail(t.error());
      else
        field = *t;
    };
    auto integer = [&]<class I>(I& field) {
      auto i = Integer<I>(value, name);
      if (!i)
        status = Fail(i.error());
      else
        field = *i;
    };
    if (name == "type")
      text(job.type);
    else if (name == "key")
      integer(job.key);
    else if (name == "bpmnProcessId")
      text(job.bpmn_process_id);
    else if (name == "elementId")
      text(job.element_id);
    else if (name == "customHeaders")
      json_text(job.custom_headers);
    else if (name == "variables")
      json_text(job.variables);
    else if (name == "retries")
      integer(job.retries);
    else if (name == "processInstanceKey")
      integer(job.process_instance_key);
    else if (name == "processDefinitionKey")
      integer(job.process_definition_key);
    else if (name == "processDefinitionVersion")
      integer(job.process_definition_version);
    else if (name == "elementInstanceKey")
      integer(job.element_instance_key);
    else if (name == "tenantId")
      text(job.tenant_id);
    else if (name == "count")
      integer(count);
    else
      return Fail(fmt::format("unknown job field \"{}\"", name));
    if (!status) return status;
  }
  // Checked after the loop because fields may come in any order.
  if (job.type.empty()) return Fail("a job needs a \"type\"");
  if (count < 1 || count > kMaxCount) return Fail(fmt::format("count must be 1 to {}", kMaxCount));
  // Copies would all carry the one key given. Key 0 counts as no key here.
  if (count > 1 && job.key != 0) return Fail("count and key cannot go together");
  for (int64_t i = 0; i < count; ++i) out.push_back(job);
  return {};
}

// A text that holds JSON as that JSON, anything else as the text.
json::Value JsonOrText(const std::string& text) {
  // A parse failure is no error at this point, since JsonText accepts texts that are not JSON;
  // they are shown as plain strings.
  auto parsed = json::Parse(text);
  return parsed ? std::move(*parsed) : json::Value(text);
}

// Ends the body with a newline. If the value cannot be written as JSON, the status still goes out,
// with an empty object as the body.
void Answer(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  auto text = json::Marshal(body);
  res.set_content(text ? *text + "\n" : "{}\n", "application/json");
}

void AnswerError(httplib::Response& res, int status, std::string_view message) {
  Answer(res, status, json::Object{{"error", json::Value(message)}});
}

// These must match the method names the gateway's handlers put in a GatewayRequest: faults and
// call counts are looked up by that text, and FaultsToJson reports just the methods listed here.
constexpr std::string_view kMethods[] = {"ActivateJobs", "CompleteJob", "FailJob",
                                         "UpdateJobTimeout", "Topology"};
// Longest call delay accepted: an hour is a stalled gateway already.
constexpr int64_t kMaxCallDelayMs = 3'600'000;

bool KnownMethod(std::string_view method) {
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

// The defaults describe a request to clear: count 0 and code OK, which stands for "no code given".
struct FailSpec {
  std::string method;
  int count = 0;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message = "injected fault";
};

// The final check for both the JSON and the command-line form. OK is accepted with count 0, where
// the code is unused; with a positive count it would report success for a CompleteJob that never
// reached the store.
Result<FailSpec> CheckFailSpec(FailSpec spec) {
  if (!KnownMethod(spec.method)) {
    return Fail(
        fmt::format("unknown method \"{}\" (ActivateJobs, CompleteJob, FailJob, "
                    "UpdateJobTimeout or Topology)",
                    spec.method));
  }
  if (spec.count < 0) return Fail("count must not be negative");
  if (spec.code == grpc::StatusCode::OK && spec.count > 0) return Fail("code must not be OK");
  return spec;
}

// The type test is part of each branch, so a known name with a value of the wrong type ends in the
// same "bad fault field" error as an unknown name.
Result<FailSpec> ParseFailSpec(const json::Value& v) {
  if (!v.IsObject()) return Fail("a fault must be a JSON object");
  FailSpec spec;
  bool has_code = false;
  for (const auto& [name, value] : v.AsObject()) {
    if (name == "method" && value.IsString()) {
      spec.method = value.AsString();
    } else if (name == "count" && value.type() == json::Type::kInt) {
      // The upper bound is tested before the cast to int, which could otherwise wrap.
      if (value.AsInt() > kMaxCount) return Fail(fmt::format("count must be 0 to {}", kMaxCount));
      // Any negative count becomes -1: -5000000000 would not fit an int, but as -1 it still
      // reaches CheckFailSpec as negative and is refused there.
      spec.count = static_cast<int>(std::max<int64_t>(value.AsInt(), -1));
    } else if (name == "code" && (value.IsString() || value.type() == json::Type::kInt)) {
      // A number is turned into text so that one lookup serves both forms: 14 becomes "14", which
      // StatusCodeFromName resolves to UNAVAILABLE.
      std::string text = value.IsString() ? value.AsString() : std::to_string(value.AsInt());
      auto code = StatusCodeFromName(text);
      if (!code) return Fail(fmt::format("unknown status code \"{}\"", text));
      spec.code = *code;
      has_code = true;
    } else if (name == "message" && value.IsString()) {
      spec.message = value.AsString();
    } else {
      return Fail(fmt::format("bad fault field \"{}\"", name));
    }
  }
  // Without a positive count no code is needed, so {"method":"FailJob"} alone clears that method's
  // fault.
  if (!has_code && spec.count > 0) return Fail("a fault needs a \"code\"");
  return CheckFailSpec(std::move(spec));
}

}  // namespace

// Works in two passes: the loop checks and collects, and the gateway is changed only after the
// last field has passed.
Status ApplyFaults(TestGateway& gateway, std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsObject()) return Fail("faults must be a JSON object");
  // Optional, to tell a field that is absent (leave the setting alone) from one that is 0 or
  // false.
  std::optional<int64_t> delay_ms;
  std::optional<bool> update_job_timeout;
  std::vector<FailSpec> fails;
  for (const auto& [name, value] : parsed->AsObject()) {
    if (name == "callDelayMs") {
      if (value.type() != json::Type::kInt || value.AsInt() < 0 ||
          value.AsInt() > kMaxCallDelayMs) {
        return Fail(fmt::format("callDelayMs must be 0 to {}", kMaxCallDelayMs));
      }
      delay_ms = value.AsInt();
    } else if (name == "updateJobTimeout") {
      if (!value.IsBool()) return Fail("updateJobTimeout must be true or false");
      update_job_timeout = value.AsBool();
    } else if (name == "fail") {
      // A single fault is wrapped in a list so that one loop handles both forms; an empty list
      // changes nothing.
      const json::Array one{value};
      for (const auto& v : value.IsArray() ? value.AsArray() : one) {
        auto spec = ParseFailSpec(v);
        if (!spec) return Fail(spec.error());
        fails.push_back(std::move(*spec));
      }
    } else {
      return Fail(fmt::format("unknown fault \"{}\"", name));
    }
  }
  // From here nothing can be refused. Each setter locks on its own, so a call arriving in between
  // may see some of the new settings without the others.
  if (delay_ms) gateway.SetCallDelay(std::chrono::milliseconds(*delay_ms));
  if (update_job_timeout) gateway.SetUpdateJobTimeout(*update_job_timeout);
  // Applied in list order, and a later fault for the same method replaces an earlier one:
  // UNAVAILABLE twice, then INTERNAL once, leaves one INTERNAL.
  for (auto& spec : fails) {
    gateway.FailNextCalls(spec.method, spec.count, spec.code, std::move(spec.message));
  }
  return {};
}

// In "CompleteJob:UNAVAILABLE:2" the colons are at 11 and 23, so the code is the 11 characters
// from 12 and the count is "2".
Status ApplyFailOption(TestGateway& gateway, std::string_view option) {
  auto first = option.find(':');
  // A missing first colon is carried over as npos, so the next test catches either colon missing.
  auto second = first == std::string_view::npos ? first : option.find(':', first + 1);
  if (second == std::string_view::npos) return Fail("a fault reads METHOD:CODE:COUNT");
  auto code = StatusCodeFromName(option.substr(first + 1, second - first - 1));
  if (!code) return Fail(fmt::format("unknown status code in \"{}\"", option));
  std::string_view count_text = option.substr(second + 1);
  int count = 0;
  auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // The number must fill the rest of the option: "2x", an empty count, an overflow or a third
  // colon is refused.
  if (error != std::errc() || end != count_text.data() + count_text.size()) {
    return Fail(fmt::format("bad count in \"{}\"", option));
  }
  auto spec = CheckFailSpec(
      {.method = std::string(option.substr(0, first)), .count = count, .code = *code});
  if (!spec) return Fail(spec.error());
  gateway.FailNextCalls(spec->method, spec->count, spec->code, std::move(spec->message));
  return {};
}

// Methods without a pending fault are left out of "failuresLeft", while "calls" names each method
// in kMethods, even at 0.
json::Value FaultsToJson(const TestGateway& gateway) {
  json::Object left;
  json::Object calls;
  for (std::string_view method : kMethods) {
    if (int n = gateway.FailuresLeft(method); n > 0) left.Set(std::string(method), n);
    calls.Set(std::string(method), gateway.Calls(method));
  }
  return json::Object{{"callDelayMs", gateway.CallDelay().count()},
                      {"updateJobTimeout", gateway.UpdateJobTimeoutOffered()},
                      {"failuresLeft", std::move(left)},
                      {"calls", std::move(calls)}};
}

Result<std::vector<NewJob>> ParseNewJobs(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<NewJob> jobs;
  if (parsed->IsArray()) {
    for (const auto& v : parsed->AsArray()) {
      // One bad job drops the whole list, as the jobs parsed so far are local to this function.
      if (Status s = ParseOne(v, jobs); !s) return Fail(s.error());
    }
  } else if (Status s = ParseOne(*parsed, jobs); !s) {
    return Fail(s.error());
  }
  return jobs;
}

// "retries" is read from the stored record, not from the NewJob it was created from.
json::Value JobToJson(const StoredJob& s) {
  const NewJob& j = s.job;
  json::Object o{
      {"key", j.key},
      {"type", j.type},
      {"bpmnProcessId", j.bpmn_process_id},
      {"elementId", j.element_id},
      {"customHeaders", JsonOrText(j.custom_headers)},
      {"variables", JsonOrText(j.variables)},
      {"processInstanceKey", j.process_instance_key},
      {"processDefinitionKey", j.process_definition_key},
      {"processDefinitionVersion", j.process_definition_version},
      {"elementInstanceKey", j.element_instance_key},
      {"tenantId", j.tenant_id},
      {"state", JobStateName(s.state)},
      {"retries", s.retries},
      {"activations", s.activations},
      {"variableBytesSent", s.variable_bytes_sent},
      {"worker", s.worker},
      {"deadline", s.deadline_ms},
  };
  if (s.state == JobState::kCompleted)
    o.Set("completedVariables", JsonOrText(s.completed_variables));
  if (!s.error_message.empty()) o.Set("errorMessage", s.error_message);
  return o;
}

// A state other than kCompleted is printed as a failure, so call it only for a job that was just
// completed or failed.
std::string OutcomeLine(const StoredJob& s) {
  json::Object o{{"key", s.job.key}, {"elementId", s.job.element_id}};
  if (s.state == JobState::kCompleted) {
    o.Set("event", "completed");
    o.Set("variables", JsonOrText(s.completed_variables));
  } else {
    o.Set("event", "failed");
    o.Set("retries", s.retries);
    o.Set("message", s.error_message);
  }
  auto text = json::Marshal(json::Value(std::move(o)));
  return text ? *text : "{}";
}

// The routes capture `this` and use the gateway by reference, so the gateway must outlive this
// server. Nothing listens before Start.
ControlServer::ControlServer(TestGateway& gateway)
    : gateway_(gateway), http_(std::make_unique<httplib::Server>()) {
  http_->Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    auto jobs = ParseNewJobs(req.body);
    if (!jobs) return AnswerError(res, 400, jobs.error().text());
    json::Array keys;
    keys.reserve(jobs->size());
    // Jobs are created one by one. When the store refuses one, the answer is 409 and the jobs
    // created before it stay.
    for (auto& job : *jobs) {
      auto key = gateway_.jobs().Create(std::move(job));
      if (!key) return AnswerError(res, 409, key.error().text());
      keys.emplace_back(*key);
    }
    Answer(res, 200, json::Object{{"keys", std::move(keys)}});
  });
  http_->Get("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    // An absent parameter reads as empty and means no filter; an unknown state matches no job and
    // gives an empty list.
    std::string state = req.get_param_value("state");
    json::Array out;
    for (const auto& job : gateway_.jobs().All()) {
      if (state.empty() || JobStateName(job.state) == state) out.push_back(JobToJson(job));
    }
    Answer(res, 200, std::move(out));
  });
  http_->Get(R"(/jobs/(-?\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto job = gateway_.jobs().Get(std::strtoll(req.matches[1].str().c_str(), nullptr, 10));
    if (!job) return AnswerError(res, 404, "no such job");
    Answer(res, 200, JobToJson(*job));
  });
  http_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    if (Status applied = ApplyFaults(gateway_, req.body); !applied) {
      return AnswerError(res, 400, applied.error().text());
    }
    Answer(res, 200, FaultsToJson(gateway_));
  });
  http_->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, FaultsToJson(gateway_));
  });
  http_->Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    JobCounts c = gateway_.jobs().Counts();
    Answer(res, 200,
           json::Object{{"activatable", c.activatable},
                        {"activated", c.activated},
                        {"completed", c.completed},
                        {"failed", c.failed},
                        {"activations", c.activations},
                        {"variableBytesSent", c.variable_bytes_sent}});
  });
}

// A thread still joinable at destruction would terminate the program, so it is joined here.
ControlServer::~ControlServer() {
  Stop();
}

// Binds on the caller's thread and only then starts the accept loop, so a taken port is reported
// as an error and port() is valid once Start returns. Call Stop before starting again: assigning
// over a joinable thread terminates the program.
Status ControlServer::Start(int port) {
  port_ = port == 0 ? http_->bind_to_any_port("127.0.0.1")
                    : (http_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return Fail(fmt::format("control port cannot listen on 127.0.0.1:{}", port));
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  return {};
}

// Does nothing before a successful Start or on a second call. stop() makes the accept loop return,
// which lets the join finish.
void ControlServer::Stop() {
  if (!thread_.joinable()) return;
  http_->stop();
  thread_.join();
}

}  // namespace marrick::testing
