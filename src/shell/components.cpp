#include "shell/components.h"

#include "shell/injector.h"

namespace marrick::shell {

Result<CleanFunc> InitComponents(const Config& config) {
  auto built = BuildInjector(config);
  if (!built) return Fail(built.error());

  auto exec = built->injector.DelayExecBll;
  auto workCleanFunc = exec->Start();
  if (!workCleanFunc) {
    built->injectorCleanFunc();
    return Fail(workCleanFunc.error());
  }
  // The worker first (it fails the waiting jobs back and stops), then Redis, then the
  // engine client; the delay worker itself is released last, when nothing runs in it.
  return [exec = std::move(exec), work = std::move(*workCleanFunc),
          injector = std::move(built->injectorCleanFunc)]() mutable {
    work();
    injector();
    exec.reset();
  };
}

}  // namespace marrick::shell
