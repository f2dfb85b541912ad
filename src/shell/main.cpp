// The marrick executable: the command line, then the service's life (shell/lifecycle.h).

#include <CLI/CLI.hpp>
#include <csignal>
#include <string>

#include "logging/logger.h"
#include "shell/lifecycle.h"
#include "shell/signals.h"
#include "shell/version.h"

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
  app.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->required();
  app.failure_message(CLI::FailureMessage::help);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here with nothing logged; a command-line error is shown with
    // the help text and logged. Either way the exit status is 0.
    if (app.exit(e) != 0) logging::WithContext(root).Error(e.what());
    return 0;
  }

  const shell::Option opts[] = {shell::SetConfigFile(conf),
                                shell::SetVersion(std::string(shell::VERSION))};
  if (auto status = shell::Run(root, opts); !status) {
    logging::WithContext(root).Error(status.error().text());
  }
  return 0;
}
