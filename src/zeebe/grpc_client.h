#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "errors/error.h"
#include "zeebe/client.h"
#include "zeebe/client_settings.h"

namespace marrick::zeebe {

// The fail commands of one FailJobs batch in flight at once. Enough to hide a slow gateway's
// time per command (128 commands of 5 ms each make 25,000 a second); beyond it, measured on
// loopback, the CPU rather than the round trip limits the rate, and more calls at once only
// cost memory and gateway threads.
inline constexpr size_t kFailJobsInFlight = 128;

// The gateway client over gRPC. Making it does not contact the gateway: the connection is
// opened by the first call and re-opened as needed. Fails when the settings cannot work (a
// CA certificate file that cannot be read or holds no certificate). The clock times the
// OAuth token's expiry.
[[nodiscard]] Result<std::shared_ptr<Client>> NewGrpcClient(const ClientSettings& settings,
                                                            const Clock& clock = DefaultClock());

}  // namespace marrick::zeebe
