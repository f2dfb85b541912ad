#include "delay/delay_handler.h"

#include "delay/delay_exec.h"
#include "delay/delay_time.h"
#include "logging/line_format.h"
#include "logging/logger.h"

namespace marrick::delay {

void DelayHandler::LogWakeUp(int64_t key) {
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::Debugf("key={},延时结束 time={}", key,
                  logging::FormatRfc3339(std::chrono::system_clock::now()));
}

void DelayHandler::Handle(const std::string& /*project*/, json::Value config,
                          flow::HandlerDone done) {
  called_ = true;
  WaitSet& waits = exec_.wailList();
  auto fail = [&](Error error) { waits.Finish(jobKey_, std::move(done), Fail(std::move(error))); };

  DelayConfig delay;
  if (auto copied = json::CopyByJson(&delay, &config); !copied) {
    return fail(Error("格式转换错误:" + copied.error().text()));
  }

  Result<TimePoint> wake = Fail("");
  if (json::EqualFold(delay.DelayType, "date")) {
    wake = timeFromDate(delay);
    if (!wake) {
      logging::Warnf("解析时间出错: date={}, err={}", delay.DateStr, wake.error().text());
      return fail(wake.error());
    }
    logging::Debugf("key={},即将开始指定日期延时：str={}", jobKey_, delay.DateStr);
  } else if (json::EqualFold(delay.DelayType, "period")) {
    wake = timeFromPeriod(delay, exec_.clock());
    if (!wake) return fail(wake.error());
    logging::Debugf("key={},即将开始时间段延时：{}天{}时{}分", jobKey_, delay.Days, delay.Hours,
                    delay.Minutes);
  } else {
    return fail(Error("未知延时类型:" + delay.DelayType));
  }

  if (RemainingTime(*wake, exec_.clock().Now()) > exec_.maxDelay()) {
    return fail(Error(
        fmt::format("延时时间超过最大延时时间:{}小时",
                    std::chrono::duration_cast<std::chrono::hours>(exec_.maxDelay()).count())));
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debugf("key={}, 预计延时结束时间: {}", jobKey_, logging::FormatRfc3339(*wake));
  }

  // The remaining time is measured again now and counted on the steady clock, as a
  // one-shot timer would; zero or less finishes at once, on this routine.
  auto remaining = RemainingTime(*wake, exec_.clock().Now());
  if (remaining <= std::chrono::nanoseconds::zero()) {
    LogWakeUp(jobKey_);
    waits.Finish(jobKey_, std::move(done), flow::HandlerResult{});
    return;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
  if (waits.WaitUntil(jobKey_, deadline, std::move(done)) == WaitSet::WaitOutcome::kStopping) {
    // The worker began stopping after the waiting jobs were handed back: this job waits at
    // shutdown too, so it is handed back the same way.
    exec_.failBack(jobKey_, std::chrono::system_clock::now() + std::chrono::seconds(10));
  }
}

}  // namespace marrick::delay
