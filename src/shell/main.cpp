// The marrick executable: the command line, then the service's life (shell/lifecycle.h), or
// one of its commands: explain (explain/explain.h), waits (waits/waits.h), the configuration
// check (shell/check_config.h).

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <string>

#include "explain/explain.h"
#include "logging/logger.h"
#include "shell/check_config.h"
#include "shell/lifecycle.h"
#include "shell/signals.h"
#include "shell/version.h"
#include "waits/due_within.h"
#include "waits/waits.h"

namespace {

// `marrick explain ...`: its options into `options`.
CLI::App* AddExplain(CLI::App& app, marrick::explain::ExplainOptions& options) {
  CLI::App* explain = app.add_subcommand(
      "explain",
      "resolves a delay node's configuration as a job of the node would be, and shows "
      "how (the fragments evaluated, the wake-up time or the failure)");
  explain->footer(
      "Exit status: 0 the job would complete, 1 it would be failed, 2 a usage or "
      "configuration error.");
  explain->add_option("-c,--conf", options.conf, "the service's configuration file")->required();
  explain
      ->add_option("--node", options.node,
                   "the node's configuration, as the custom header \"config\" carries it "
                   "(- reads standard input)")
      ->required();
  explain
      ->add_option("--variables", options.variables,
                   "the process variables, a JSON object with \"#project\" "
                   "(- reads standard input)")
      ->required();
  explain->add_option("--at", options.at,
                      "the local time the clock stands at, \"YYYY-MM-DD HH:mm:ss\" "
                      "(default: now)");
  explain->add_flag("--json", options.json, "one JSON object instead of text");
  explain->add_flag("--no-lookups", options.no_lookups,
                    "answer every platform look-up with an error; needs neither Redis nor the "
                    "platform");
  return explain;
}

// `marrick waits ...`: its options into `options`.
CLI::App* AddWaits(CLI::App& app, marrick::waits::WaitsOptions& options) {
  CLI::App* waits = app.add_subcommand(
      "waits",
      "lists the waits recorded in Redis, whichever instance holds them, soonest first: "
      "each job's keys, wake-up, time remaining, holder and whether the holder is alive");
  waits->footer(
      "Durations of --due-within: a whole number and a unit, d, h, m or s (90s, 15m, 2h, 1d), "
      "or several from the largest unit down (1h30m); at most " +
      std::to_string(marrick::waits::kMaxDueWithin.count()) +
      "d.\n"
      "Exit status: 0 listed, 2 a usage or configuration error, or a Redis that does not "
      "answer.");
  waits->add_option("-c,--conf", options.conf, "the service's configuration file")->required();
  waits->add_option("--process-instance", options.process_instance,
                    "only the waits of this process instance (its key)");
  waits->add_option("--job", options.job, "only the wait of this job (its key)");
  waits->add_option("--due-within", options.due_within,
                    "only the waits due within this duration from now, overdue ones included "
                    "(90s, 15m, 2h, 1d, 1h30m)");
  waits->add_option("--limit", options.limit,
                    "the soonest N waits (default 1000, at most " +
                        std::to_string(marrick::waits::kMaxLimit) +
                        "); 0 lists every record, unsorted, as it is found");
  waits->add_flag("--json", options.json, "one JSON array of objects instead of the table");
  return waits;
}

// `marrick check-config --conf F`: the file into `conf`.
CLI::App* AddCheckConfig(CLI::App& app, std::string& conf) {
  CLI::App* check = app.add_subcommand(
      "check-config",
      "loads the configuration as the service would, runs the start-up's checks that need no "
      "other service, and prints what it would run with (secrets masked) and the time zone");
  check->footer(
      "Exit status: 0 the configuration can be used, 2 it cannot (the reason on "
      "standard error) or a usage error.");
  check->add_option("-c,--conf", conf, "the service's configuration file")->required();
  return check;
}

int RunCheckConfig(const std::string& conf) {
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  return marrick::shell::CheckConfig(conf, error ? "/" : cwd, marrick::shell::GetEnv, stdout,
                                     stderr);
}

}  // namespace

int main(int argc, char** argv) {
  namespace logging = marrick::logging;
  namespace shell = marrick::shell;
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  shell::BlockSignals();
  // A peer that closes its connection (Redis, the platform API) must cost an error on that
  // call, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  logging::SetVersion(std::string(shell::VERSION));
  const logging::Context root = logging::NewTagContext({}, "__main__");

  CLI::App app("Quarnel流程延时执行服务", "marrick");
  app.set_version_flag("-v,--version", std::string(shell::VERSION));
  std::string conf;
  // Required for the service, not for a command: checked after parsing.
  CLI::Option* conf_option = app.add_option(
      "-c,--conf", conf, "配置文件(.json,.yaml,.yml,.toml,.env,.dotenv,.properties,.props,.prop)");
  app.failure_message(CLI::FailureMessage::help);
  marrick::explain::ExplainOptions explain_options;
  CLI::App* explain = AddExplain(app, explain_options);
  marrick::waits::WaitsOptions waits_options;
  CLI::App* waits = AddWaits(app, waits_options);
  std::string check_conf;
  CLI::App* check = AddCheckConfig(app, check_conf);
  try {
    app.parse(argc, argv);
    if (!explain->parsed() && !waits->parsed() && !check->parsed() && conf_option->count() == 0) {
      throw CLI::RequiredError(conf_option->get_name());
    }
  } catch (const CLI::ParseError& e) {
    // A usage error of a command is shown with the command's help and ends with status 2;
    // its help ends with 0.
    if (explain->parsed()) return explain->exit(e) == 0 ? 0 : marrick::explain::kExitUsage;
    if (waits->parsed()) return waits->exit(e) == 0 ? 0 : marrick::waits::kExitUsage;
    if (check->parsed()) return check->exit(e) == 0 ? 0 : marrick::shell::kCheckFailed;
    // Help and version end here with nothing logged; a command-line error is shown with
    // the help text and logged. Either way the exit status is 0.
    if (app.exit(e) != 0) logging::WithContext(root).Error(e.what());
    return 0;
  }
  if (explain->parsed()) return marrick::explain::RunExplain(explain_options);
  if (waits->parsed()) return marrick::waits::RunWaits(waits_options);
  if (check->parsed()) return RunCheckConfig(check_conf);

  const shell::Option opts[] = {shell::SetConfigFile(conf),
                                shell::SetVersion(std::string(shell::VERSION))};
  if (auto status = shell::Run(root, opts); !status) {
    logging::WithContext(root).Error(status.error().text());
  }
  return 0;
}
