/*
 * Turns a delay job into its inputs and a wake-up time. Resolve prepares the job through the flow
 * context, then passes the resulting configuration to ComputeWakeUp, which picks the date or the
 * period rule and checks the result against the maximum. Failures travel back as Result values,
 * and Resolve puts its own prefix on those of the delay rule only.
 */
#include "delay/resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/line_format.h"

namespace marrick::delay {

std::chrono::nanoseconds MaxDelay(int64_t max_delay_in_hour) {
  constexpr int64_t kDefaultHours = 24000;
  // A setting of 0 gives 24000 hours. The cap applies while the value is still in hours, because
  // 64-bit nanoseconds overflow beyond about 2.56 million hours.
  return std::chrono::hours(
      max_delay_in_hour < 1 ? kDefaultHours : std::min(max_delay_in_hour, kLargestMaxDelayHours));
}

Result<WakeUp> ComputeWakeUp(const logging::JobRef& job, const json::Value& config,
                             std::chrono::nanoseconds max_delay, const Clock& clock) {
  const logging::AboutJob about(job);
  const int64_t key = job.job_key;
  WakeUp out;
  if (auto copied = json::CopyByJson(&out.config, &config); !copied) {
    return Fail("格式转换错误:" + copied.error().text());
  }
  const DelayConfig& delay = out.config;

  Result<TimePoint> wake = Fail("");
  if (json::EqualFold(delay.DelayType, "date")) {
    wake = timeFromDate(delay);
    if (!wake) {
      about.Warnf("解析时间出错: date={}, err={}", delay.DateStr, wake.error().text());
      return Fail(wake.error());
    }
    about.Debugf("key={},即将开始指定日期延时：str={}", key, delay.DateStr);
  } else if (json::EqualFold(delay.DelayType, "period")) {
    wake = timeFromPeriod(delay, clock);
    if (!wake) return Fail(wake.error());
    about.Debugf("key={},即将开始时间段延时：{}天{}时{}分", key, delay.Days, delay.Hours,
                 delay.Minutes);
  } else {
    return Fail("未知延时类型:" + delay.DelayType);
  }

  out.wake = *wake;
  out.remaining = RemainingTime(out.wake, clock.Now());
  // Only the upper end is checked: a date already past gives a negative remaining time and passes
  // as due now.
  if (out.remaining > max_delay) {
    return Fail(fmt::format("延时时间超过最大延时时间:{}小时",
                            std::chrono::duration_cast<std::chrono::hours>(max_delay).count()));
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    about.Debugf("key={}, 预计延时结束时间: {}", key, logging::FormatRfc3339(out.wake));
  }
  return out;
}

Result<Resolution> Resolve(const flow::Context& ctx, const zeebe::Job& job,
                           std::chrono::nanoseconds max_delay,
                           std::optional<flow::PreparedJob>* inputs) {
  auto prepared = flow::PrepareJob(ctx, job);
  // The error is passed on whole, without a prefix, so that its kind survives.
  if (!prepared) return Fail(prepared.error());
  // Copied, not moved: the rule below still reads the configuration, and the result takes the
  // original at the end.
  if (inputs != nullptr) *inputs = *prepared;
  Result<WakeUp> wake_up = Fail("");
  try {
    wake_up = ComputeWakeUp(zeebe::LogRef(job), prepared->config, max_delay, *ctx.clock);
  } catch (const std::exception& e) {
    // The delay rule's own failure, like its errors.
    wake_up = Fail(std::string("任务处理异常:") + e.what());
  }
  if (!wake_up) return Fail("处理结果错误," + wake_up.error().text());
  return Resolution{.job = std::move(*prepared), .wake_up = std::move(*wake_up)};
}

}  // namespace marrick::delay
