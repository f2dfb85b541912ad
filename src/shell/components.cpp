#include "shell/components.h"

#include "metrics/metrics.h"
#include "shell/injector.h"

namespace marrick::shell {

Result<CleanFunc> InitComponents(const Config& config, admin::AdminServer* admin) {
  auto built = BuildInjector(config);
  if (!built) return Fail(built.error());

  auto exec = built->injector.DelayExecBll;
  if (admin != nullptr) admin->SetRedis(built->injector.Redis);
  // Every job held counts against MaxWaitingJobs: resolving, waiting or completing.
  metrics::WatchHeldJobs([held = exec.get()] { return held->wailList().Size(); });
  auto workCleanFunc = exec->Start();
  if (!workCleanFunc) {
    metrics::WatchHeldJobs(nullptr);
    if (admin != nullptr) admin->SetRedis(nullptr);
    built->injectorCleanFunc();
    return Fail(workCleanFunc.error());
  }
  // The worker first (it fails the waiting jobs back and stops), then Redis, then the
  // engine client; the delay worker itself is released last, when nothing runs in it.
  return [exec = std::move(exec), work = std::move(*workCleanFunc),
          injector = std::move(built->injectorCleanFunc), admin]() mutable {
    work();
    metrics::WatchHeldJobs(nullptr);
    if (admin != nullptr) admin->SetRedis(nullptr);
    injector();
    exec.reset();
  };
}

}  // namespace marrick::shell
