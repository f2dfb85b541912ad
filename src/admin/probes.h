#pragma once

// The judgements behind /healthz and /readyz, as functions of what the service reported and
// of the time, so that they can be checked without waiting out real seconds.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "metrics/metrics.h"

namespace marrick::admin {

struct ProbeResult {
  bool ok = true;
  std::string reason;  // one line, empty when ok
};

// A loop that promised to be back by some time and has not begun a round for this long
// after it is stuck. Its rounds are bounded by their own deadlines (the poller's
// activation request by 20 s, the wake-up thread's by its next wake-up), so a loop past
// this slack is not slow but hung.
inline constexpr std::chrono::seconds kStuckAfter{30};

// How long the gateway may go unreached before the service is not ready.
inline constexpr std::chrono::seconds kGatewayGrace{10};

// Liveness: fails when a loop that has begun at least one round is past its promised time
// by more than kStuckAfter. `now` is steady nanoseconds, as the stamps are.
ProbeResult CheckLiveness(std::span<const metrics::LoopStamp, metrics::kLoopCount> loops,
                          int64_t now);

// Readiness: started and not stopping, the gateway not unreachable for more than
// kGatewayGrace, and Redis answering (the result of the last PING).
ProbeResult CheckReadiness(bool started, bool stopping, const metrics::GatewayStamp& gateway,
                           const ProbeResult& redis, int64_t now);

}  // namespace marrick::admin
