#include "shell/lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "admin/admin_server.h"
#include "logging/new_logger.h"
#include "shell/components.h"
#include "shell/config.h"
#include "shell/signals.h"
#include "shell/time_zone.h"

namespace marrick::shell {

namespace {

// Kept for stopping the admin listener after the components, and for the logger after it.
constexpr auto kAdminStopReserve = std::chrono::milliseconds(500);
constexpr auto kLoggerReserve = std::chrono::milliseconds(200);

}  // namespace

Option SetConfigFile(std::string s) {
  return [s = std::move(s)](options& o) { o.ConfigFile = s; };
}

Option SetVersion(std::string s) {
  return [s = std::move(s)](options& o) { o.Version = s; };
}

Result<CleanFunc> InitLogger() {
  return logging::NewLogger(C().Log);
}

Result<std::shared_ptr<admin::AdminServer>> InitAdmin(const logging::Context& ctx,
                                                      const admin::AdminConfig& config) {
  if (config.Address.empty()) return nullptr;
  auto server = admin::AdminServer::Start(config.Address);
  if (!server) return Fail(server.error());
  logging::WithContext(ctx).Infof("管理接口监听地址：{}", (*server)->address());
  return std::shared_ptr<admin::AdminServer>(std::move(*server));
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
  // Every "date" delay is read in this zone, and a container runs in UTC unless told.
  if (auto zone = DescribeTimeZone(GetEnv); zone) {
    logging::WithContext(ctx).Infof("时区：{}", ToText(*zone));
  } else {
    logging::WithContext(ctx).Warnf("时区：{}", zone.error().text());
  }

  auto logger_clean = InitLogger();
  if (!logger_clean) return Fail(logger_clean.error());
  // Bound before the components start: an address that cannot be served ends start-up
  // before anything connects, and collection is on before the first job arrives.
  auto admin = InitAdmin(ctx, C().Admin);
  if (!admin) return Fail(admin.error());
  // The component wiring (shell/components.cpp) is the one place that creates and starts
  // the engine client, Redis, the API client and the delay worker.
  auto components_clean = InitComponents(C(), admin->get());
  if (!components_clean) return Fail(components_clean.error());
  if (*admin) (*admin)->SetStarted();

  // One 10-second budget for the whole stop. The admin listener serves until the
  // components have stopped (readiness says "stopping" meanwhile), so that the last scrape
  // sees the hand-back, and is stopped within the budget too: a scrape it still serves
  // (up to its 5-second read time-out) is left to the process's end.
  return [components = std::move(*components_clean), logger = std::move(*logger_clean),
          admin = std::move(*admin)] {
    const auto until = std::chrono::steady_clock::now() + kStopBudget;
    if (admin) admin->SetStopping();
    components(admin ? until - kAdminStopReserve : until);
    if (admin) RunBounded([admin] { admin->Stop(); }, until - kLoggerReserve);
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
  std::this_thread::sleep_for(kExitPause);
  // Ends at once: everything has been released, and static destructors could race with
  // threads that libraries are still winding down.
  std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
  // _Exit skips LeakSanitizer's check at exit, so it runs here, after the stop has released
  // everything: a leak ends the process with the sanitizer's failure status instead of 0.
  // Threads a stop left behind on a call it could not cut are still running and are roots
  // of the search; what they hold is not a leak.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

}  // namespace marrick::shell
