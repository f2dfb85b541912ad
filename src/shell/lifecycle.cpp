#include "shell/lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logging/new_logger.h"
#include "shell/components.h"
#include "shell/config.h"
#include "shell/signals.h"

namespace marrick::shell {

Option SetConfigFile(std::string s) {
  return [s = std::move(s)](options& o) { o.ConfigFile = s; };
}

Option SetVersion(std::string s) {
  return [s = std::move(s)](options& o) { o.Version = s; };
}

Result<CleanFunc> InitLogger() {
  return logging::NewLogger(C().Log);
}

Result<CleanFunc> Init(const logging::Context& ctx, std::span<const Option> opts) {
  options o;
  for (const Option& option : opts) option(o);

  const std::string paths[] = {o.ConfigFile};
  MustLoad(paths);
  PrintWithJSON();
  // Written before the logger is configured: it goes to standard error as text.
  logging::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", C().RunMode,
                                  o.Version, getpid());

  auto logger_clean = InitLogger();
  if (!logger_clean) return Fail(logger_clean.error());
  // The component wiring (shell/components.cpp) is the one place that creates and starts
  // the engine client, Redis, the API client and the delay worker.
  auto components_clean = InitComponents(C());
  if (!components_clean) return Fail(components_clean.error());

  return [components = std::move(*components_clean), logger = std::move(*logger_clean)] {
    components();
    logger();
  };
}

Status Run(const logging::Context& ctx, std::span<const Option> opts) {
  auto clean = Init(ctx, opts);
  if (!clean) return Fail(clean.error());
  const auto entry = logging::WithContext(ctx);
  for (;;) {
    const int signal = WaitSignal();
    entry.Infof("接收到信号[{}]", SignalName(signal));
    if (signal != SIGHUP) break;
  }
  (*clean)();
  entry.Info("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Ends at once: everything has been released, and static destructors could race with
  // threads that libraries are still winding down.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace marrick::shell
