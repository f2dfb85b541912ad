#include "shell/components.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "shell/injector.h"

namespace marrick::shell {

namespace {

// Kept for closing the clients after the delay worker's stop.
constexpr auto kCloseReserve = std::chrono::milliseconds(800);

}  // namespace

bool RunBounded(std::function<void()> work, std::chrono::steady_clock::time_point until) {
  struct State {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;  // guarded by mutex
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)] {
    work();
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  return state->ended_cv.wait_until(lock, until, [&] { return state->ended; });
}

Result<StopFunc> InitComponents(const Config& config, admin::AdminServer* admin) {
  auto built = BuildInjector(config);
  if (!built) return Fail(built.error());

  auto exec = built->injector.DelayExecBll;
  if (admin != nullptr) admin->SetRedis(built->injector.Redis);
  // Every job held counts against MaxWaitingJobs: resolving, waiting or completing.
  metrics::WatchHeldJobs([held = exec.get()] { return held->wailList().Size(); });
  metrics::WatchWaitsDue([held = exec.get()] { return held->CountWaitsDue(); });
  if (admin != nullptr) {
    admin->SetWaits([held = exec.get()](const admin::WaitsQuery& query) {
      return delay::WaitRowsJson(
          held->ListWaits({.process_instance = query.process_instance, .limit = query.limit}));
    });
  }
  // What reads the worker lets go of it before the worker goes.
  auto unwatch = [admin] {
    metrics::WatchHeldJobs(nullptr);
    metrics::WatchWaitsDue(nullptr);
    if (admin != nullptr) {
      admin->SetWaits(nullptr);
      admin->SetRedis(nullptr);
    }
  };
  auto workCleanFunc = exec->Start();
  if (!workCleanFunc) {
    unwatch();
    built->injectorCleanFunc();
    return Fail(workCleanFunc.error());
  }
  // The worker first (it hands the waiting jobs back and stops), then Redis, then the
  // engine client, all within one budget whatever hangs. The delay worker itself is released
  // last, when nothing runs in it; when something still does (a call that could not be
  // cut), nothing it uses is closed or released: the process ends right after.
  return [exec = std::move(exec), injector = std::move(built->injectorCleanFunc),
          unwatch](std::chrono::steady_clock::time_point until) mutable {
    const bool stopped = exec->Stop(until - kCloseReserve);
    unwatch();
    if (!stopped) {
      (void)new std::shared_ptr<delay::DelayExec>(std::move(exec));  // kept for the routines left
      return;
    }
    if (!RunBounded(std::move(injector), until)) {
      logging::Warnf("关闭客户端超时");
      (void)new std::shared_ptr<delay::DelayExec>(std::move(exec));
      return;
    }
    exec.reset();
  };
}

}  // namespace marrick::shell
