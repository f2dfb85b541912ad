/*
 * Judges liveness from the loops' stamps, and readiness from the two flags, the gateway stamp and
 * a Redis result. The functions read no clock and keep no state, so `now` must come from the same
 * steady clock as the stamps.
 */
#include "admin/probes.h"

#include <fmt/format.h>

namespace marrick::admin {

namespace {

int64_t Ns(std::chrono::nanoseconds d) {
  return d.count();
}

}  // namespace

ProbeResult CheckLiveness(std::span<const metrics::LoopStamp, metrics::kLoopCount> loops,
                          int64_t now) {
  for (size_t i = 0; i < loops.size(); ++i) {
    const metrics::LoopStamp& loop = loops[i];
    if (loop.at == 0 || loop.due == INT64_MAX) continue;  // not started, or idle until woken
    if (now - loop.due > Ns(kStuckAfter)) {
      // The seconds count from `at`, not `due`: with at 95 s, due 100 s and now 131 s, the text
      // says 36 s.
      return {false, fmt::format("{} stuck: no progress for {} s",
                                 metrics::LoopName(static_cast<metrics::Loop>(i)),
                                 (now - loop.at) / 1'000'000'000)};
    }
  }
  return {};
}

ProbeResult CheckReadiness(bool started, bool stopping, const metrics::GatewayStamp& gateway,
                           const ProbeResult& redis, int64_t now) {
  // The flags come first because Readiness passes blank stamps while either holds.
  if (stopping) return {false, "stopping"};
  if (!started) return {false, "starting"};
  if (gateway.unreachable != 0 && now - gateway.unreachable > Ns(kGatewayGrace)) {
    return {false, fmt::format("gateway unreachable for {} s",
                               (now - gateway.unreachable) / 1'000'000'000)};
  }
  if (!redis.ok) return {false, redis.reason};
  return {};
}

}  // namespace marrick::admin
