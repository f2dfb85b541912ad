#include "delay/delay_handler.h"

#include <exception>

#include "delay/delay_exec.h"
#include "delay/delay_time.h"
#include "delay/resolution.h"
#include "logging/line_format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace marrick::delay {

void DelayHandler::LogWakeUp(int64_t key) {
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::Debugf("key={},延时结束 time={}", key,
                  logging::FormatRfc3339(std::chrono::system_clock::now()));
}

void DelayHandler::Release() {
  if (!holds_key_) return;
  holds_key_ = false;
  exec_.wailList().Finish(jobKey_, [](Result<flow::HandlerResult>) {}, {});
}

void DelayHandler::finish(flow::HandlerDone& done, Result<flow::HandlerResult> result) {
  holds_key_ = false;
  exec_.wailList().Finish(jobKey_, std::move(done), std::move(result));
}

template <class Body>
void DelayHandler::guarded(flow::HandlerDone& done, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (holds_key_) finish(done, Fail(std::string("任务处理异常:") + e.what()));
  } catch (...) {
    if (holds_key_) finish(done, Fail("任务处理异常:unknown exception"));
  }
}

void DelayHandler::Handle(const std::string& /*project*/, json::Value config,
                          flow::HandlerDone done) {
  guarded(done, [&] { handle(std::move(config), done); });
}

void DelayHandler::Resume(flow::HandlerDone done) {
  guarded(done, [&] {
    const auto wake = std::chrono::system_clock::time_point(std::chrono::milliseconds(resumeAt_));
    if (logging::Enabled(logging::Level::kDebug)) {
      logging::Debugf("key={}, 接管延时任务, 预计延时结束时间: {}", jobKey_,
                      logging::FormatRfc3339(wake));
    }
    waitUntil(wake, done, /*record=*/false);
  });
}

void DelayHandler::handle(json::Value config, flow::HandlerDone& done) {
  auto wake_up = ComputeWakeUp(jobKey_, config, exec_.maxDelay(), exec_.clock());
  if (!wake_up) return finish(done, Fail(wake_up.error()));
  waitUntil(wake_up->wake, done, /*record=*/true);
}

void DelayHandler::waitUntil(std::chrono::system_clock::time_point wake, flow::HandlerDone& done,
                             bool record) {
  // The remaining time is measured again now and counted on the steady clock, as a
  // one-shot timer would; zero or less finishes at once, on this routine.
  auto remaining = RemainingTime(wake, exec_.clock().Now());
  metrics::WakeUpAt(jobKey_, remaining);
  if (remaining <= std::chrono::nanoseconds::zero()) {
    LogWakeUp(jobKey_);
    return finish(done, flow::HandlerResult{});
  }
  // The record is written before the wait begins: once waiting, the job may be handed
  // back at any moment, and its next holder must find the wake-up.
  if (record && exec_.deadlines() != nullptr) {
    exec_.deadlines()->Save(
        jobKey_,
        std::chrono::duration_cast<std::chrono::milliseconds>(wake.time_since_epoch()).count());
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
  holds_key_ = false;
  if (exec_.wailList().WaitUntil(jobKey_, deadline, std::move(done)) ==
      WaitSet::WaitOutcome::kStopping) {
    // The worker began stopping after the waiting jobs were handed back: this job waits at
    // shutdown too, so it is handed back the same way.
    exec_.failBack(jobKey_);
  }
}

}  // namespace marrick::delay
