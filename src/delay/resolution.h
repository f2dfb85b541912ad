#pragma once

// Resolution: what a delay job asks for. The envelope's steps turn the job into its
// resolved configuration; the delay rule turns that into a wake-up time, refusing one
// beyond the worker's maximum delay. Nothing here waits or talks to Redis or the gateway:
// the platform and the script engine are reached only through the flow context.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "delay/delay_config.h"
#include "delay/delay_time.h"
#include "errors/error.h"
#include "flow/context.h"
#include "flow/job_envelope.h"
#include "json/json.h"
#include "logging/job_entry.h"
#include "zeebe/job.h"

namespace marrick::delay {

// The delay rule applied to a resolved configuration.
struct WakeUp {
  DelayConfig config;
  TimePoint wake;  // when the job is due
  // wake minus the clock's time when the wake-up was computed (zero or less: due now).
  std::chrono::nanoseconds remaining{0};
};

// Reads `config` into a DelayConfig and computes the wake-up time: a local date-time, or the
// clock's now plus a period. Errors carry the rule's own texts ("格式转换错误:…",
// "未知延时类型:…", the date parser's text, "延时时间超过最大延时时间:<h>小时"); the progress
// lines of a job ("key=<key>,即将开始…", "key=<key>, 预计延时结束时间: …") and the warning
// of a date that does not parse are lines about `job`.
[[nodiscard]] Result<WakeUp> ComputeWakeUp(const logging::JobRef& job, const json::Value& config,
                                           std::chrono::nanoseconds max_delay, const Clock& clock);

// The longest delay a job may ask for under the setting MaxDelayInHour: below 1 means 24000
// hours, more than kLargestMaxDelayHours means that.
std::chrono::nanoseconds MaxDelay(int64_t max_delay_in_hour);

// A job resolved: its inputs and its wake-up.
struct Resolution {
  flow::PreparedJob job;
  WakeUp wake_up;
};

// The whole resolution of one job, as the job's handling does it. The error's text is the
// one the job is failed with: the envelope's texts (flow::PrepareJob), or "处理结果错误,"
// followed by the delay rule's text (an exception in the rule reads "处理结果错误,任务处理异常:
// <what>"); a resolution cut short by a stop keeps ErrorKind::kCanceled. `inputs`, when not
// null, receives a copy of the job's inputs as soon as they are prepared, so that a caller sees
// the resolved configuration also when the delay rule then refuses it.
[[nodiscard]] Result<Resolution> Resolve(const flow::Context& ctx, const zeebe::Job& job,
                                         std::chrono::nanoseconds max_delay,
                                         std::optional<flow::PreparedJob>* inputs = nullptr);

}  // namespace marrick::delay
