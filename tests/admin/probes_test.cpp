// The probes' judgements as functions of the reported stamps and the time.

#include "admin/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marrick::admin {
namespace {

using metrics::GatewayStamp;
using metrics::LoopStamp;
using ::testing::HasSubstr;

// Stamps and the clock are in nanoseconds, so an offset such as 61 * kSecond is 61 s.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1000 * kSecond;

// In a LoopStamp the second value decides and the first is reported. The stuck poller is 41 s past
// its promised time and fails, but the text says 61 s, the age of the first. A promise missed by
// 29 s still passes.
struct LivenessCase {
  const char* name;
  LoopStamp wake_up;
  LoopStamp poller;
  bool ok;
  const char* reason;
};

TEST(ProbesTest, LivenessFailsOnlyForALoopPastItsPromisedTime) {
  const LivenessCase cases[] = {
      {"no loop started yet", {}, {}, true, ""},
      {"both on time", {kNow - kSecond, kNow + 5 * kSecond}, {kNow - kSecond, kNow}, true, ""},
      {"idle wake-up thread, promised nothing",
       {kNow - 3600 * kSecond, INT64_MAX},
       {kNow, kNow},
       true,
       ""},
      {"poller late, but within the slack",
       {},
       {kNow - 40 * kSecond, kNow - 29 * kSecond},
       true,
       ""},
      {"poller stuck",
       {},
       {kNow - 61 * kSecond, kNow - 41 * kSecond},
       false,
       "job poller stuck: no progress for 61 s"},
      {"wake-up thread stuck past a due wake-up",
       {kNow - 100 * kSecond, kNow - 90 * kSecond},
       {kNow, kNow},
       false,
       "wake-up thread stuck: no progress for 100 s"},
  };
  for (const auto& c : cases) {
    // CheckLiveness sees only positions, so the wake-up thread must stay first and the poller
    // second for the reasons to name the right loop.
    const std::array<LoopStamp, metrics::kLoopCount> loops = {c.wake_up, c.poller};
    const ProbeResult result = CheckLiveness(loops, kNow);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
  }
}

struct ReadinessCase {
  const char* name;
  bool started;
  bool stopping;
  // The second value marks when the gateway became unreachable, 0 if it is not. Both outage rows
  // have a first value 20 s old. The one unreachable for 9 s passes and the one for 11 s fails,
  // with 11 s in its text.
  GatewayStamp gateway;
  // A default ProbeResult counts as ok, which is why rows not about Redis leave it empty.
  ProbeResult redis;
  bool ok;
  const char* reason;
};

TEST(ProbesTest, ReadinessNeedsStartAGatewayAndRedis) {
  const ProbeResult redis_down{false, "redis: PING failed: connection refused"};
  const ReadinessCase cases[] = {
      {"starting", false, false, {}, {}, false, "starting"},
      {"stopping", true, true, {kNow, 0}, {}, false, "stopping"},
      {"started, gateway not yet called", true, false, {}, {}, true, ""},
      {"gateway answered", true, false, {kNow - 2 * kSecond, 0}, {}, true, ""},
      {"gateway unreachable for a moment",
       true,
       false,
       {kNow - 20 * kSecond, kNow - 9 * kSecond},
       {},
       true,
       ""},
      {"gateway unreachable for too long",
       true,
       false,
       {kNow - 20 * kSecond, kNow - 11 * kSecond},
       {},
       false,
       "gateway unreachable for 11 s"},
      {"redis down",
       true,
       false,
       {kNow, 0},
       redis_down,
       false,
       "redis: PING failed: connection refused"},
  };
  for (const auto& c : cases) {
    const ProbeResult result = CheckReadiness(c.started, c.stopping, c.gateway, c.redis, kNow);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace marrick::admin
