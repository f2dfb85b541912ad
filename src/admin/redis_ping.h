#pragma once

#include <chrono>
#include <memory>

#include "admin/probes.h"
#include "redis/client.h"

namespace marrick::admin {

// Whether Redis answers PING, for the readiness probe. A result is kept for kFresh, so that
// probes and scrapes do not each send a PING; at most one PING is in flight, on a thread
// of its own, and a probe waits for it at most kWait. The PING itself is bounded by the
// client's connect and read time-outs; a probe does not wait that long but reports Redis as
// not answering, and the PING goes on to refresh the result when it ends.
class RedisPing {
 public:
  static constexpr std::chrono::milliseconds kFresh{1500};
  static constexpr std::chrono::milliseconds kWait{1000};

  explicit RedisPing(std::shared_ptr<redis::Client> client);
  // Never waits for a PING in flight: that one finishes on its own and is then dropped.
  ~RedisPing();
  RedisPing(const RedisPing&) = delete;
  RedisPing& operator=(const RedisPing&) = delete;

  ProbeResult Check();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace marrick::admin
