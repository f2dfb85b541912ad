#include "explain/explain.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>

#include "api/client_impl.h"
#include "delay/resolution.h"
#include "explain/inputs.h"
#include "explain/no_lookups.h"
#include "explain/report.h"
#include "flow/script/script_engine.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "redis/new_redis_db.h"
#include "shell/config_loader.h"
#include "shell/injector.h"

namespace marrick::explain {
namespace {

// The clock of the whole resolution ("#$time", periods, the scripts' Date and moment()):
// it stands at one instant.
class StillClock final : public Clock {
 public:
  explicit StillClock(time_point at) : at_(at) {}
  time_point Now() const override { return at_; }

 private:
  const time_point at_;
};

int Usage(std::string_view message) {
  fmt::print(stderr, "marrick explain: {}\n", message);
  return kExitUsage;
}

// "YYYY-MM-DD HH:mm:ss" in the local time zone, as dates of the configuration are written.
std::string LocalText(Clock::time_point t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// The job the engine would hand out for the node: the node's file is the header "config",
// the variables file the job's variables.
zeebe::Job NodeJob(const std::string& node, const std::string& variables) {
  json::Object headers;
  headers.Set("config", node);
  zeebe::Job job;
  job.BpmnProcessId = "explain";
  job.CustomHeaders = json::Marshal(json::Value(std::move(headers))).value_or("{}");
  job.Variables = variables;
  return job;
}

}  // namespace

int Explain(const ExplainOptions& options, std::FILE* out) {
  if (options.node == "-" && options.variables == "-") {
    return Usage("--node and --variables cannot both read standard input");
  }
  auto node = ReadInput(options.node);
  if (!node) return Usage(node.error().text());
  auto variables = ReadInput(options.variables);
  if (!variables) return Usage(variables.error().text());
  // Variables that are not JSON are a mistake of the command's input (the engine always
  // sends JSON): shown where it is, before anything runs. A node that is not JSON is what a
  // job of that node would fail on: the job's failure is reported, with where it is.
  if (auto parsed = ParseInput(InputName(options.variables), *variables); !parsed) {
    return Usage(parsed.error().text());
  }
  std::optional<std::string> node_error;
  if (auto parsed = ParseInput(InputName(options.node), *node); !parsed) {
    node_error = parsed.error().text();
  }

  Clock::time_point at = std::chrono::system_clock::now();
  if (!options.at.empty()) {
    // Read as a "date" delay's date is.
    delay::DelayConfig date;
    date.DateStr = options.at;
    auto parsed = delay::timeFromDate(date);
    if (!parsed) return Usage("--at: " + parsed.error().text());
    at = *parsed;
  }
  const StillClock clock(at);

  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  const std::string conf = shell::CommandLinePath(options.conf);
  auto config = shell::LoadConfig(std::span(&conf, 1), cwd_error ? "/" : cwd, shell::GetEnv);
  if (!config) return Usage(config.error().text());
  // The result is the output; the log shows warnings and errors on standard error only,
  // whatever the Log section says.
  logging::SetLevel(static_cast<uint32_t>(logging::Level::kWarning));
  logging::SetOutput(logging::StderrSink());

  flow::ScriptSettings settings = shell::ScriptSettingsOf(*config);
  settings.clock = &clock;
  flow::ScriptEngine scripts(std::move(settings));
  redis::RedisDB redis;
  std::unique_ptr<api::Client> api;
  if (options.no_lookups) {
    api = std::make_unique<NoLookups>();
  } else {
    // As at the service's start: Redis must answer, and holds the projects' tokens.
    redis = redis::NewRedisDB(config->Redis);
    if (redis.error) {
      redis.cleanFunc();
      return Usage(redis.error->text());
    }
    // Tokens expire by the real clock, not by --at.
    api = api::NewClient(redis.client, config->API);
  }

  FragmentTrace trace;
  const flow::Context ctx{
      .api = api.get(), .scripts = &scripts, .clock = &clock, .observer = &trace};
  const std::chrono::nanoseconds max_delay = delay::MaxDelay(config->MaxDelayInHour);
  std::optional<flow::PreparedJob> inputs;
  auto resolved = delay::Resolve(ctx, NodeJob(*node, *variables), max_delay, &inputs);
  api.reset();
  if (redis.cleanFunc) redis.cleanFunc();

  Report report{
      .outcome = resolved ? "complete" : "fail",
      .at = LocalText(at),
      .max_delay_hours = std::chrono::duration_cast<std::chrono::hours>(max_delay).count(),
      .fragments = trace.Take(),
      .fragments_cut = trace.cut(),
      .location = std::move(node_error)};
  if (inputs) {
    report.project = inputs->project;
    report.configuration = Displayable(std::move(inputs->config));
  }
  if (resolved) {
    const delay::WakeUp& wake = resolved->wake_up;
    report.delay_kind = json::EqualFold(wake.config.DelayType, "date") ? "date" : "period";
    report.wake_up = LocalText(wake.wake);
    report.remaining_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake.remaining).count();
  } else {
    report.error = resolved.error().text();
    report.stage = metrics::FailureKindName(metrics::ClassifyFailure(*report.error));
  }

  if (options.json) {
    if (auto written = WriteJson(report, out); !written) return Usage(written.error().text());
  } else {
    WriteText(report, out);
  }
  std::fflush(out);
  return resolved ? kExitComplete : kExitFail;
}

int RunExplain(const ExplainOptions& options) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  std::fflush(stdout);
  const int result_fd = dup(STDOUT_FILENO);
  std::FILE* out = result_fd < 0 ? nullptr : fdopen(result_fd, "w");
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return Usage("cannot set standard output aside for the result");
  }
  const int status = Explain(options, out);
  std::fclose(out);
  return status;
}

}  // namespace marrick::explain
