// The job envelope's decoding of headers and variables. The first line is the job's custom
// headers, the rest its variables, both as the gateway hands them over (JSON texts of any
// content). Whatever they hold, the job is answered exactly once: completed with variables
// that are a JSON object, or failed with one retry fewer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.h"
#include "flow/job_envelope.h"
#include "fuzz_check.h"
#include "json/json.h"
#include "logging/logger.h"
#include "zeebe/job.h"
#include "zeebe/job_client.h"

using namespace marrick;

namespace {

class RecordingClient final : public zeebe::JobClient {
 public:
  Status CompleteJob(int64_t key, std::string_view variables, zeebe::Deadline) override {
    ++answers;
    FUZZ_CHECK(key == 42);
    if (!variables.empty()) {
      auto parsed = json::Parse(variables);
      FUZZ_CHECK(parsed && parsed->IsObject(), "completed with %s\n",
                 std::string(variables).c_str());
    }
    return {};
  }
  Status FailJob(int64_t key, int32_t retries, std::string_view, zeebe::Deadline) override {
    ++answers;
    FUZZ_CHECK(key == 42 && retries == 2);
    return {};
  }
  int answers = 0;
};

// Answers at once with a result, so that the completion stores it under the element id.
class EchoHandler final : public flow::Handler {
 public:
  void Handle(const std::string& project, json::Value config, flow::HandlerDone done) override {
    flow::HandlerResult result;
    result.Set("project", project);
    result.Set("config", std::move(config));
    done(std::move(result));
  }
};

class NullSink final : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // Debug level: the envelope's debug lines format hostile values too.
    logging::SetOutput(std::make_shared<NullSink>());
    logging::SetLevel(5);
    return true;
  }();
  (void)quiet;

  auto [headers, variables] =
      fuzz::SplitFirstLine(std::string_view(reinterpret_cast<const char*>(data), size));
  zeebe::Job job;
  job.Key = 42;
  job.Retries = 3;
  job.BpmnProcessId = "fuzz";
  job.ElementId = "delay-1";
  job.CustomHeaders = headers;
  job.Variables = variables;

  RecordingClient client;
  EchoHandler handler;
  flow::Context ctx{.api = nullptr, .scripts = nullptr};
  flow::Flow(ctx, client, job, handler);
  FUZZ_CHECK(client.answers == 1, "answers: %d\n", client.answers);
  return 0;
}
